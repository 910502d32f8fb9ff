#include "search/window/twig_line_cache.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/testing.hpp"

namespace velk::search::window {
namespace {

TEST(TwigLineCacheTest, KeepsSettledFilesWithinItsBoundLeastRecentlyUsedFirstOut) {
  const auto facts = [](std::uint64_t inode, std::size_t lines, std::int64_t ctime_ns) {
    auto f = std::make_shared<TwigFileFacts>();
    f->identity =
        TwigFileIdentity{.device = 1, .inode = inode, .size = lines, .ctime_ns = ctime_ns};
    f->spans.resize(lines);
    f->facts.resize(lines);
    return f;
  };
  const std::chrono::nanoseconds clock(1'000);
  TwigLineCache cache(10, std::chrono::nanoseconds(100));
  cache.store("a", facts(1, 4, 800), clock);
  cache.store("b", facts(2, 4, 800), clock);
  EXPECT_EQ(cache.lines(), 8u);
  // Touching "a" makes "b" the oldest, so "c" pushes "b" out.
  EXPECT_NE(cache.find("a", facts(1, 4, 800)->identity), nullptr);
  cache.store("c", facts(3, 4, 800), clock);
  EXPECT_EQ(cache.find("b", facts(2, 4, 800)->identity), nullptr);
  EXPECT_NE(cache.find("a", facts(1, 4, 800)->identity), nullptr);
  EXPECT_EQ(cache.lines(), 8u);

  // Not kept: changed within the settle margin before the clock, or larger than the bound.
  cache.store("d", facts(4, 1, 901), clock);
  cache.store("e", facts(5, 11, 0), clock);
  EXPECT_EQ(cache.find("d", facts(4, 1, 901)->identity), nullptr);
  EXPECT_EQ(cache.find("e", facts(5, 11, 0)->identity), nullptr);

  // Another identity at the same path finds nothing and frees the old entry.
  EXPECT_EQ(cache.find("a", facts(9, 4, 800)->identity), nullptr);
  EXPECT_EQ(cache.files(), 1u);
  EXPECT_EQ(cache.lines(), 4u);
}

namespace stdfs = std::filesystem;

void write_text(const stdfs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Waits (polling, ten seconds at most) until the coarse clock that stamps file times has passed
// the change time of `path`, so that a change from now on stamps a later one.
void wait_past_change_time(const stdfs::path& path) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const std::chrono::nanoseconds changed(std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 +
                                         st.st_ctim.tv_nsec);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (TwigLineCache::coarse_now() <= changed && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GT(TwigLineCache::coarse_now(), changed);
}

// `size` bytes from the start of the file `handle` holds open.
std::string read_start(const OpenTwigHandle& handle, std::size_t size) {
  std::string bytes(size, '\0');
  if (!pread_all(handle.fd(), bytes, 0)) return "(short)";
  return bytes;
}

// A core's twig directory with one twig file, looked up as a search looks it up.
class TwigFileWatchTest : public ::testing::Test {
 public:
  void SetUp() override {
    stdfs::create_directory(twigs());
    write_text(file(), "{\"content\":\"eins\"}\n");
  }

  stdfs::path twigs() const { return root_.path() / "twigs"; }
  stdfs::path file() const { return twigs() / kName; }

  // directory() and then identity() of the file, as one search takes them.
  std::optional<TwigFileIdentity> look(TwigLineCache& cache) const {
    const std::shared_ptr<const OpenTwigHandle> dir = cache.directory(twigs());
    if (!dir) return std::nullopt;
    return cache.identity(twigs(), dir, kName, file().native());
  }

  static constexpr const char* kName = "twig_000000.jsonl";
  test_support::TempDir root_;
};

TEST_F(TwigFileWatchTest, AKnownIdentityHoldsOnlyUntilTheFileOrItsDirectoryIsReportedChanged) {
  struct Case {
    const char* name;
    std::function<void(const TwigFileWatchTest&)> change;
  };
  const Case cases[] = {
      {"unchanged", nullptr},
      {"appended to",
       [](const TwigFileWatchTest& t) {
         std::ofstream(t.file(), std::ios::binary | std::ios::app) << "{}\n";
       }},
      {"rewritten in place at the same size",
       [](const TwigFileWatchTest& t) {
         std::fstream f(t.file(), std::ios::binary | std::ios::in | std::ios::out);
         f.seekp(13);
         f << "zwei";
       }},
      {"truncated", [](const TwigFileWatchTest& t) { stdfs::resize_file(t.file(), 3); }},
      {"its mode changed",
       [](const TwigFileWatchTest& t) {
         stdfs::permissions(t.file(), stdfs::perms::owner_read, stdfs::perm_options::replace);
       }},
      {"replaced through a rename",
       [](const TwigFileWatchTest& t) {
         write_text(t.twigs() / "fresh", "{\"content\":\"drei\"}\n");
         stdfs::rename(t.twigs() / "fresh", t.file());
       }},
      {"removed and written anew",
       [](const TwigFileWatchTest& t) {
         stdfs::remove(t.file());
         write_text(t.file(), "{\"content\":\"vier\"}\n");
       }},
      {"another twig file added beside it",
       [](const TwigFileWatchTest& t) { write_text(t.twigs() / "twig_000001.jsonl", "{}\n"); }},
      {"its directory moved away and another put in its place",
       [](const TwigFileWatchTest& t) {
         stdfs::rename(t.twigs(), t.root_.path() / "old");
         stdfs::create_directory(t.twigs());
         write_text(t.file(), "{\"content\":\"fuenf\"}\n");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(twigs());
    stdfs::remove_all(root_.path() / "old");
    SetUp();
    TwigLineCache cache(1000, std::chrono::nanoseconds(0));
    const std::optional<TwigFileIdentity> first = look(cache);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(look(cache), first);
    ASSERT_EQ(cache.known_identities(), 1u) << "watched since the first look, known without stat()";
    if (c.change) c.change(*this);
    (void)cache.directory(twigs());
    EXPECT_EQ(cache.known_identities(), c.change ? 0u : 1u) << "what the change reported";
    // Whatever the change, the identity answered is the file's as it is now.
    EXPECT_EQ(look(cache), stat_twig_file(file()));
    EXPECT_EQ(cache.known_identities(), 1u) << "known again from that stat() on";
    // And watched still: the next change is reported too.
    stdfs::permissions(file(), stdfs::perms::owner_all, stdfs::perm_options::replace);
    (void)cache.directory(twigs());
    EXPECT_EQ(cache.known_identities(), 0u) << "a later change reported";
  }
}

TEST_F(TwigFileWatchTest, HeldDescriptorsStayWithinTheirBoundAndServeOnlyTheFileNamed) {
  TwigLineCache cache(1000, std::chrono::nanoseconds(0), TwigLineCache::kDefaultMaxRecallBytes,
                      /*max_open_files=*/2, /*max_open_directories=*/1);
  const std::string names[] = {"twig_000001.jsonl", "twig_000002.jsonl", "twig_000003.jsonl"};
  for (const std::string& name : names) write_text(twigs() / name, name);
  const std::shared_ptr<const OpenTwigHandle> dir = cache.directory(twigs());
  ASSERT_NE(dir, nullptr);
  const auto open = [&](const std::string& name, const TwigFileIdentity& identity) {
    return cache.open_file(dir.get(), (twigs() / name).native(), name, identity);
  };
  std::shared_ptr<const OpenTwigHandle> held[3];
  for (int i = 0; i < 3; ++i) {
    held[i] = open(names[i], *stat_twig_file(twigs() / names[i]));
    ASSERT_NE(held[i], nullptr);
    EXPECT_EQ(read_start(*held[i], names[i].size()), names[i]);
  }
  EXPECT_EQ(cache.open_files(), 2u);
  EXPECT_EQ(read_start(*held[0], names[0].size()), names[0])
      << "a descriptor let go by the cache stays open for its holder";
  EXPECT_EQ(open(names[2], *stat_twig_file(twigs() / names[2])), held[2]) << "held: no open()";

  // Replaced: the held descriptor of the old file is not handed out for the new one.
  wait_past_change_time(twigs());
  const TwigFileIdentity old = *stat_twig_file(twigs() / names[2]);
  write_text(twigs() / "fresh", "ersetzt__________");
  stdfs::rename(twigs() / "fresh", twigs() / names[2]);
  const std::shared_ptr<const OpenTwigHandle> fresh =
      open(names[2], *stat_twig_file(twigs() / names[2]));
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, held[2]);
  EXPECT_EQ(read_start(*fresh, 8), "ersetzt_");
  EXPECT_EQ(open(names[0], old), nullptr) << "an identity the file there does not have";

  // The directory's entries changed: its files are let go, so that a removed one frees its space.
  EXPECT_EQ(cache.directory(twigs()), dir);
  EXPECT_EQ(cache.open_files(), 0u);
  const test_support::TempDir other;
  EXPECT_NE(cache.directory(other.path()), nullptr);
  EXPECT_EQ(cache.open_directories(), 1u);
}

}  // namespace
}  // namespace velk::search::window
