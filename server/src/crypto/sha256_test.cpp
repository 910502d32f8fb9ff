/*
 * Checks SHA-256 digests against fixed vectors and checks that hash objects open at the same time
 * do not mix. The first test sends one input through both one-shot functions and through `Sha256`
 * in pieces, expecting the same hex each time. The second interleaves updates, digests and
 * destruction of several objects on one thread.
 */
#include "crypto/sha256.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace velk::crypto {
namespace {

// `input` owns its bytes because one case holds a NUL and another is built at run time; the views
// point at literals.
struct DigestCase {
  std::string_view name;
  std::string input;
  std::string_view hex;
};

TEST(Sha256Test, MatchesStandardVectorsInEverySpellingAndPieceSize) {
  const std::vector<DigestCase> cases = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"embedded NUL", std::string("a\0b", 3),
       "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
      {"utf-8 euro sign", "\xE2\x82\xAC",
       "c4cc90ed3d26f12d4b08a75140970a7904035c31cbb4515a83f19b9003c00d1d"},
      {"million a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(sha256_hex(c.input), c.hex);
    EXPECT_EQ(sha256_hex_fmt(c.input), sha256_hex(c.input));
    // SHA-256 works on 64-byte blocks: 3 does not divide 64, so pieces straddle block ends, 64
    // fits exactly, and 1000 spans several blocks.
    for (const std::size_t piece : {std::size_t{3}, std::size_t{64}, std::size_t{1000}}) {
      SCOPED_TRACE(piece);
      Sha256 hash;
      // An empty input skips the loop, so the digest is then taken without any update.
      for (std::size_t at = 0; at < c.input.size(); at += piece) {
        hash.update(std::string_view(c.input).substr(at, piece));
      }
      EXPECT_EQ(hash.hex_digest(), c.hex);
    }
  }
}

// A thread may hold several hashes open at once and hash in one go meanwhile: none of them may
// see another's bytes, whichever was opened or finished first.
TEST(Sha256Test, HashesOpenAtOnceOnOneThreadKeepTheirOwnBytes) {
  const std::string_view abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::string_view empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Held by pointer so that it can be destroyed before `later`, against scope order.
    auto outer = std::make_unique<Sha256>();
    outer->update("a");
    {
      Sha256 inner;
      inner.update("ab");
      EXPECT_EQ(sha256_hex("abc"), abc);
      outer->update("b");
      inner.update("c");
      EXPECT_EQ(inner.hex_digest(), abc);
    }
    Sha256 later;  // opened after the inner one closed, while the outer one is still open
    outer->update("c");
    EXPECT_EQ(outer->hex_digest(), abc);
    outer.reset();
    EXPECT_EQ(later.hex_digest(), empty);
  }
}

}  // namespace
}  // namespace velk::crypto
