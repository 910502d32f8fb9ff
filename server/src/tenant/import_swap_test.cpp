/*
 * Stops imports at chosen steps and checks what the next load makes of the core. The helpers write
 * an old core of 3 messages and stage a new one of two twig files, with session names "old" and
 * "new" telling them apart wherever they turn up. A hook that reads g_stop_at ends a commit after
 * one step, and loading the data directory then plays the restart. Two further tests cover a
 * staging begun over leftovers or under a marker, and a twig write that fails.
 */
#include "tenant/import_swap.hpp"

#include <cerrno>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "fs/testing.hpp"
#include "merkle/merkle.hpp"
#include "message/hash.hpp"
#include "message/record.hpp"
#include "rt/testing.hpp"
#include "state/tenant_state.hpp"
#include "tenant/load.hpp"
#include "tenant/registry.hpp"
#include "tenant/testing.hpp"
#include "twig/twig.hpp"

namespace velk::tenant {
namespace VELK_TEST_UNIT {

namespace asio = boost::asio;
using detail_step = import_swap::detail::Step;
using test_support::TempDir;
using testing::read_file;
using testing::write_file;

constexpr const char* kId = "team_01";
// One fixed time for every message: it goes into the entry hash, so equal arguments always give
// equal lines and a file can be compared with a fresh call of lines().
constexpr const char* kTs = "2024-05-01T12:00:00.000+00:00";

// Message n of `session` as its twig line, with its line feed.
std::string line(std::uint64_t n, const std::string& session) {
  message::TwigLine twig;
  twig.content = session + " note " + std::to_string(n);
  twig.session_id = session;
  twig.timestamp = kTs;
  twig.type = "user";
  twig.entry_hash = message::entry_hash(session, "user", twig.content, kTs);
  // Messages are numbered through the whole core: number kTwigCapacity + 2 lies in twig 1 at
  // position 2.
  twig.twig_id = n / twig::kTwigCapacity;
  twig.twig_pos = n % twig::kTwigCapacity;
  return twig.to_json() + "\n";
}

// Messages `first` up to but not including `first + count`, as the text of a twig file.
std::string lines(std::uint64_t first, std::uint64_t count, const std::string& session) {
  std::string text;
  for (std::uint64_t n = first; n < first + count; ++n) text += line(n, session);
  return text;
}

// Every regular file under `root` by its relative path, and every directory as "<dir>/".
std::map<std::string, std::string> tree(const stdfs::path& root) {
  // Directories are entered with a trailing slash and no content, so one that is empty, such as
  // "archive/", still counts in a comparison.
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (stdfs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = stdfs::relative(it->path(), root).string();
    if (it->is_directory()) {
      files[name + "/"] = "";
    } else {
      files[name] = read_file(it->path());
    }
  }
  return files;
}

// Leaves out the state file and everything under "wal/", which a load may rewrite even when the
// core stays the old one.
std::map<std::string, std::string> without_log(std::map<std::string, std::string> files) {
  std::erase_if(files, [](const auto& file) {
    return file.first == "state.json" || file.first.starts_with("wal/");
  });
  return files;
}

// A state whose single session owns all `total` messages, so the count and the session name both
// tell which core was loaded.
TenantState state_of(std::uint64_t total, const std::string& session) {
  TenantState state = TenantState::create();
  state.initialized = true;
  state.total_messages_on_disk = total;
  SessionInfo info;
  info.id = session;
  info.created_at = kTs;
  info.message_count = total;
  state.sessions.emplace_back(session, info);
  return state;
}

// A core of 3 messages of session "old", with a WAL segment and a window index file.
void write_old_core(const stdfs::path& root) {
  write_file(root / "twigs" / "twig_000000.jsonl", lines(0, 3, "old"));
  write_file(root / "wal" / "wal_20240501__00.jsonl",
             wal::WalEntry::create("session_end", "old", "{}").serialize() + "\n");
  write_file(root / "state.json", state_of(3, "old").serialize_pretty());
  write_file(root / "index.json", "{}");
  stdfs::create_directories(root / "archive");
}

// Five more than one twig file holds, so the new core needs a second file that the old one lacks.
constexpr std::uint64_t kNewCount = twig::kTwigCapacity + 5;

// Stages an import of kNewCount messages of session "new" in two twig files, with a WAL entry
// and a state whose Merkle fields describe the staged files.
asio::awaitable<void> stage_new(stdfs::path root, bool* done) {
  Result<import_swap::Staging> staging = co_await import_swap::begin(root, true);
  if (!staging) {
    ADD_FAILURE() << staging.error().text;
    co_return;
  }
  TenantState state = state_of(kNewCount, "new");
  std::vector<std::string> roots;
  for (std::uint64_t twig = 0; twig < 2; ++twig) {
    const std::uint64_t first = twig * twig::kTwigCapacity;
    const std::uint64_t count = twig == 0 ? twig::kTwigCapacity : 5;
    Result<TwigMerkleCacheEntry> entry =
        co_await import_swap::write_twig(*staging, twig, lines(first, count, "new"));
    if (!entry) {
      ADD_FAILURE() << entry.error().text;
      co_return;
    }
    // The roots are collected in twig order, since the core's root is computed from the sequence
    // of twig roots.
    roots.push_back(entry->root);
    state.twig_merkle_cache.emplace_back(twig, *entry);
  }
  state.merkle_root = merkle::merkle_root(roots);
  state.merkle_leaf_count = kNewCount;
  state.merkle_dirty = false;
  // The state is written last because it carries the cache entries and the root that come from the
  // twig files.
  write_file(staging->state, state.serialize_pretty());
  write_file(staging->wal / "wal_20240601__00.jsonl",
             wal::WalEntry::create("import", kId, "{}").serialize() + "\n");
  *done = true;
}

// The step at which the hook stops a commit; none: it runs through.
std::optional<detail_step> g_stop_at;

// Returns false, which ends the commit, only at the chosen step; with none chosen each step goes
// on.
bool stop_hook(detail_step step) { return !g_stop_at || *g_stop_at != step; }

struct CommitOutcome {
  bool committed = false;
  bool marked = false;
};

asio::awaitable<void> commit_into(stdfs::path root, CommitOutcome* out) {
  auto committed = co_await import_swap::commit(root);
  out->committed = committed.has_value();
  // A commit that succeeds has no failure to read `marked` from, and it did write the marker, so
  // it counts as marked.
  out->marked = committed ? true : committed.error().marked;
}

struct LoadedCore {
  std::optional<std::string> error;
  TenantState state;
  std::vector<std::string> sessions_in_window;
};

asio::awaitable<void> load_into(stdfs::path data_dir, LoadedCore* out) {
  Result<CoreHandle> handle = co_await load_core(data_dir, kId);
  if (!handle) {
    out->error = handle.error().text;
    co_return;
  }
  // The state is cloned and the session ids are copied under the read guard, so `out` stays usable
  // after the core is gone.
  CoreLock::ReadGuard core = co_await (*handle)->read();
  out->state = core->state.clone();
  for (const WindowMessage& m : *core->messages.window)
    out->sessions_in_window.push_back(m.session_id);
}

LoadedCore load(const stdfs::path& data_dir) {
  LoadedCore out;
  rt::testing::run(load_into(data_dir, &out));
  return out;
}

class ImportSwapTest : public ::testing::Test {
 protected:
  // The hook and the chosen step are globals of the process; left set, they would stop commits in
  // later tests.
  void TearDown() override {
    import_swap::detail::set_step_hook(nullptr);
    g_stop_at.reset();
  }

  // The order of these members matters: `data_` is built from `dir_`, and `root_` from `data_`.
  TempDir dir_;
  const stdfs::path data_ = dir_.path();
  const stdfs::path root_ = data_ / "tenants" / kId;
};

// A kill at any point of an import leaves, after the next load, all of the old core or all of the
// new one, whose stored Merkle root is that of its twig files; and the load after it changes
// nothing more.
TEST_F(ImportSwapTest, AnImportStoppedAtAnyStepLoadsAsTheOldCoreOrTheNewOneWhole) {
  // One point at which an import is stopped, and which core the loads after it must find.
  struct Case {
    const char* name;
    bool commit;                      // false: staged, never committed
    std::optional<detail_step> stop;  // where the commit stops; none: it completes
    bool new_core;
  };
  // The marker is the dividing line: the case that stops before it expects the old core, all those
  // from it on expect the new one.
  const std::vector<Case> cases = {
      {"staged only", false, std::nullopt, false},
      {"after the marker", true, detail_step::kMarked, true},
      {"after the index files", true, detail_step::kIndexesRemoved, true},
      {"old twigs aside", true, detail_step::kTwigsAside, true},
      {"new twigs in", true, detail_step::kTwigsIn, true},
      {"new wal in", true, detail_step::kWalIn, true},
      {"new state in", true, detail_step::kStateIn, true},
      {"before cleanup", true, detail_step::kUnmarked, true},
      {"complete", true, std::nullopt, true},
  };
  import_swap::detail::set_step_hook(&stop_hook);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a newly written old core, since the case before may have replaced its
    // files.
    stdfs::remove_all(data_);
    write_old_core(root_);
    // Taken before anything is staged, so the comparison at the end also catches files that an
    // abandoned import leaves behind.
    const std::map<std::string, std::string> old_tree = tree(root_);
    bool staged = false;
    rt::testing::run(stage_new(root_, &staged));
    ASSERT_TRUE(staged);
    if (c.commit) {
      g_stop_at = c.stop;
      CommitOutcome outcome;
      rt::testing::run(commit_into(root_, &outcome));
      // A stop counts as a failed commit even after the last step, where only the cleanup remains,
      // while the marker counts as written in every case that commits.
      EXPECT_EQ(outcome.committed, !c.stop);
      EXPECT_TRUE(outcome.marked);
      g_stop_at.reset();
    }

    // The first load does the recovery; the second must find nothing left to do and the same core.
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass == 0 ? "first load" : "second load");
      const LoadedCore loaded = load(data_);
      ASSERT_FALSE(loaded.error) << *loaded.error;
      EXPECT_FALSE(stdfs::exists(root_ / import_swap::kStagingDirName));
      EXPECT_FALSE(stdfs::exists(root_ / import_swap::kMarkerName));
      ASSERT_EQ(loaded.state.sessions.size(), 1u);
      const std::string session = c.new_core ? "new" : "old";
      EXPECT_EQ(loaded.state.sessions[0].first, session);
      EXPECT_EQ(loaded.state.total_messages_on_disk, c.new_core ? kNewCount : 3u);
      const std::string twigs = read_file(root_ / "twigs" / "twig_000000.jsonl");
      EXPECT_EQ(twigs, c.new_core ? lines(0, twig::kTwigCapacity, "new") : lines(0, 3, "old"));
      // The second twig file exists only in the new core, so this catches a mix of the two that
      // the first file alone would not show.
      EXPECT_EQ(stdfs::exists(root_ / "twigs" / "twig_000001.jsonl"), c.new_core);
      for (const std::string& s : loaded.sessions_in_window) EXPECT_EQ(s, session);
      if (c.new_core) {
        EXPECT_FALSE(stdfs::exists(root_ / "index.json"));
        EXPECT_FALSE(stdfs::exists(root_ / "wal" / "wal_20240501__00.jsonl"));
        // The cache starts empty, so the root is computed from the files on disk and not from
        // entries stored with the import.
        merkle::TwigMerkleCache cache;
        const merkle::CoreRoot recomputed = merkle::recompute_from_twigs(root_ / "twigs", cache);
        EXPECT_EQ(loaded.state.merkle_root, recomputed.root);
        EXPECT_EQ(loaded.state.merkle_leaf_count, recomputed.leaf_count);
        EXPECT_FALSE(loaded.state.merkle_dirty);
      } else {
        // Apart from the log, which the load replays into the state file and clears.
        EXPECT_EQ(without_log(tree(root_)), without_log(old_tree));
      }
    }
  }
}

TEST_F(ImportSwapTest, AStagingIsBegunAfreshAndRefusedWhileACommittedImportIsIncomplete) {
  write_old_core(root_);
  // Stands for a staging abandoned without a marker. Its file has the name of one that is staged
  // next, so stale content would show in the comparison below.
  write_file(root_ / import_swap::kStagingDirName / "twigs" / "twig_000000.jsonl", "stale\n");
  bool staged = false;
  rt::testing::run(stage_new(root_, &staged));
  ASSERT_TRUE(staged);
  EXPECT_EQ(read_file(root_ / import_swap::kStagingDirName / "twigs" / "twig_000000.jsonl"),
            lines(0, twig::kTwigCapacity, "new"));

  // Writing the marker by hand gives the situation of a commit stopped right after its first step;
  // begin must then refuse and leave the staged files alone.
  write_file(root_ / import_swap::kMarkerName, "import.staging\n");
  std::optional<Result<import_swap::Staging>> again;
  rt::testing::run(rt::testing::store_result(import_swap::begin(root_, true), &again));
  ASSERT_FALSE(*again);
  EXPECT_EQ(again->error().text, "import staging " +
                                     (root_ / import_swap::kStagingDirName).string() +
                                     ": an earlier import is not complete");
  EXPECT_EQ(again->error().kind, ErrorKind::kIo);
}

// A full disk while a twig file is staged fails the write with the system's text and kind.
TEST_F(ImportSwapTest, AStagedTwigWriteOnAFullDiskFailsAsAnIoError) {
  write_old_core(root_);
  std::optional<Result<import_swap::Staging>> staging;
  rt::testing::run(rt::testing::store_result(import_swap::begin(root_, true), &staging));
  ASSERT_TRUE(*staging);
  // Only `write` is replaced in a copy of the real calls. The staging directories were made before
  // that, so the failure comes from the twig file's content.
  fs::detail::SystemCalls calls = fs::detail::real_system_calls();
  calls.write = [](int, const void*, std::size_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  };
  std::optional<Result<TwigMerkleCacheEntry>> written;
  {
    // The replaced calls are in force only inside this block, which leaves the checks and the
    // clearing of the directory to the real ones.
    fs::testing::ScopedSystemCalls full(calls);
    rt::testing::run(rt::testing::store_result(
        import_swap::write_twig(**staging, 0, lines(0, 2, "new")), &written));
  }
  ASSERT_FALSE(*written);
  EXPECT_EQ(written->error().kind, ErrorKind::kIo);
  EXPECT_NE(written->error().text.find("No space left on device"), std::string::npos)
      << written->error().text;
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::tenant
