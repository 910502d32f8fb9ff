/*
 * Checks two helpers of the update command without a network: the lookup of a published digest in
 * a manifest value, and the hashing of a local file under a size bound. The lookup runs on JSON
 * built in the test, the hashing on files in a temporary directory of the test's own and on a
 * device that never ends. The long file's expected digest comes from one hash over the same bytes
 * in memory, so the read in pieces is compared with a hash taken in one go.
 */
#include "main/update.hpp"

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing.hpp"
#include "crypto/sha256.hpp"

namespace dorn_ctl {
namespace {

TEST(ManifestDigestTest, LooksTheDigestUpByPointerAndNeverThrowsOnOddPlatformText) {
  // "a/b" exists both as one key with a slash and as "b" nested under "a", so the result shows
  // which of the two the platform text reaches.
  const nlohmann::json latest = nlohmann::json::parse(R"({
    "artifacts": {
      "windows-x86_64": {"sha256": "aa"},
      "linux": {"sha256": 5},
      "a/b": {"sha256": "slash-key"},
      "a": {"b": {"sha256": "nested"}, "list": [{"sha256": "first"}]},
      "t~": {"sha256": "tilde"},
      "": {"sha256": "empty-platform"}
    }
  })");
  // In a JSON pointer "~0" stands for "~", so "t~0" finds the key "t~". An empty platform gives
  // "/artifacts//sha256", whose empty middle part names the key "". An array index may not have a
  // leading zero, and "-" means the place after the last element.
  const struct {
    nlohmann::json latest;
    std::string platform;
    std::string digest;
  } cases[] = {
      {latest, "windows-x86_64", "aa"},
      {latest, "macos", ""},
      {latest, "linux", ""},          // not a string
      {latest, "a/b", "nested"},      // inserted unescaped: "/" descends
      {latest, "a/list/0", "first"},  // and may index an array
      {latest, "a/list/1", ""},
      {latest, "a/list/00", ""},
      {latest, "a/list/-", ""},
      {latest, "t~", ""},  // a malformed pointer is no digest
      {latest, "t~0", "tilde"},
      {latest, "~2", ""},
      {latest, "", "empty-platform"},
      {nullptr, "windows-x86_64", ""},
      {nlohmann::json::array({1}), "0", ""},
      {nlohmann::json::parse(R"({"artifacts": []})"), "0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform);
    EXPECT_EQ(manifest_digest(c.latest, c.platform), c.digest);
  }
}

TEST(Sha256FileTest, HashesTheWholeFileOrNamesThePathAndTheOsError) {
  velk::test_support::TempDir dir;
  const std::string path = (dir.path() / "prog").string();
  std::ofstream(path, std::ios::binary) << "abc";
  auto digest = sha256_file(path);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  const std::string missing = (dir.path() / "none").string();
  auto failed = sha256_file(missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "read " + missing + ": No such file or directory");
  EXPECT_EQ(failed.error().exit_code, 1);
  // On Linux a directory can be opened for reading and fails only at the read, so this covers an
  // error that comes after a successful open.
  auto directory = sha256_file(dir.path().string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message, "read " + dir.path().string() + ": Is a directory");
}

TEST(Sha256FileTest, HashesAFileOfManyPiecesUpToItsBoundAndStopsAnEndlessOne) {
  velk::test_support::TempDir dir;
  // Pieces of the read cross a 64 KiB boundary and end with a short one.
  std::string bytes;
  // 3 * 65536 + 7 = 196615 bytes. The pattern repeats every 251 bytes, which does not divide
  // 65536, so the full pieces differ and a swapped or repeated one would change the digest.
  for (std::size_t i = 0; i < 3 * (1 << 16) + 7; ++i) bytes += static_cast<char>(i * 31 % 251);
  const std::string path = (dir.path() / "prog").string();
  std::ofstream(path, std::ios::binary) << bytes;
  const std::string whole = velk::crypto::sha256_hex(bytes);

  // The bound is inclusive: 196615 bytes pass with a bound of 196615 and fail with 196614. That
  // bound is no whole unit and is printed in bytes, while 1 << 20 is printed as "1 MiB".
  const struct {
    const char* name;
    std::string path;
    std::uint64_t max_bytes;
    std::string outcome;  // the digest, or the error
  } cases[] = {
      {"under the bound", path, bytes.size() + 1, whole},
      {"exactly the bound", path, bytes.size(), whole},
      {"one byte over the bound", path, bytes.size() - 1,
       "read " + path + ": larger than " + std::to_string(bytes.size() - 1) + " bytes"},
      {"an endless file", "/dev/zero", std::uint64_t{1} << 20, "read /dev/zero: larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto digest = sha256_file(c.path, c.max_bytes);
    if (digest) {
      EXPECT_EQ(*digest, c.outcome);
    } else {
      EXPECT_EQ(digest.error().message, c.outcome);
      EXPECT_EQ(digest.error().exit_code, 1);
    }
  }
}

}  // namespace
}  // namespace dorn_ctl
