/*
 * Recomputes entry hashes and Merkle roots from a core's twig files and decides whether they still
 * agree with the root the core has stored. verify copies the stored values under the read lock,
 * scans the files on the blocking pool with no lock held, then takes the write lock to keep the
 * twig roots and read the live counts. decide judges these facts; messages may arrive during the
 * scan, so snapshot and live counts are kept apart. After a pass the new root goes into the live
 * state, and it is written to disk only when no write is in flight.
 */
#include "core_read/verify.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/log.hpp"
#include "message/hash.hpp"
#include "storage/load.hpp"
#include "perf/registry.hpp"
#include "rt/runtime.hpp"
#include "tenant/core.hpp"
#include "tenant/registry.hpp"
#include "tenant/state_write.hpp"
#include "twig/twig.hpp"

namespace velk::core_read {
namespace {

constexpr auto logger = &velk::log::logger<"velk_core::http::router">;

// Counts over the whole pass, not per twig; position mismatches beyond it are not recorded.
constexpr std::size_t kMaxPositionDetails = 20;

// Null unless a hook was set. It is atomic because the setter and a running verify may be on
// different threads.
std::atomic<detail::AfterScanHook> g_after_scan_hook{nullptr};

// What the run starts from, copied under the core's read lock before any file is read.
struct Snapshot {
  // Empty when the core has no root yet; decide then has nothing to compare and goes by the entry
  // hashes alone.
  std::string stored_root = {};
  bool dirty = false;
  std::uint64_t stored_leaf_count = 0;
  // Compared with the live total later, to tell whether messages arrived during the run.
  std::uint64_t total = 0;
  std::uint64_t inflight = 0;
  std::uint64_t twig_count = 0;
  std::filesystem::path twigs = {};
  std::filesystem::path root = {};
};

// True for the UTF-8 bytes of the form 10xxxxxx, those that continue a character: 0xA9 & 0xC0 is
// 0x80, while 0x41 & 0xC0 is 0x40.
bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The groups being built, by twig id, and the position details found so far.
struct Grouping {
  // An ordered map, because the twig roots are combined in ascending id order and a Merkle root
  // depends on the order of its leaves.
  std::map<std::uint64_t, std::vector<std::string>> groups = {};
  std::vector<std::string> position_details = {};
};

// Must be called in line order, since the line index is taken from the number of hashes already in
// the group. The third hash of a twig has index 2, so a twigPos of 5 there is reported, and an
// absent one is not.
void add_to_group(Grouping& grouping, std::uint64_t twig_id, std::optional<std::uint64_t> twig_pos,
                  std::string hash) {
  std::vector<std::string>& group = grouping.groups[twig_id];
  const std::uint64_t physical = group.size() % twig::kTwigCapacity;
  if (twig_pos && *twig_pos != physical && grouping.position_details.size() < kMaxPositionDetails) {
    grouping.position_details.push_back(fmt::format(
        "twigPos field mismatch: twig {} entry {} has twigPos={} but physical line index is {}",
        twig_id, text_prefix(hash, 8), *twig_pos, physical));
  }
  // A wrong position is only reported; the hash still becomes a leaf at its physical place.
  group.push_back(std::move(hash));
}

// The core's twig cache entries replaced by, or extended with, those of a pass.
void store_twig_roots(merkle::TwigMerkleCache& cache,
                      merkle::TwigMerkleCache computed) {
  // Slots of twigs that are not in computed stay as they are. verify passes the live core's cache,
  // so it calls this under the write lock.
  for (auto& [twig_id, entry] : computed) {
    auto slot = std::find_if(cache.begin(), cache.end(),
                             [&](const TwigMerkleCacheSlot& s) { return s.first == twig_id; });
    if (slot != cache.end()) {
      slot->second = std::move(entry);
    } else {
      cache.emplace_back(twig_id, std::move(entry));
    }
  }
}

}  // namespace

namespace detail {
AfterScanHook set_after_scan_hook(AfterScanHook hook) noexcept {
  // Gives back the hook set before, so that a caller can restore it. The release half pairs with
  // the acquire load in verify.
  return g_after_scan_hook.exchange(hook, std::memory_order_acq_rel);
}
}  // namespace detail

TenantState snapshot_tenant_state(TenantState state, merkle::TwigMerkleCache cache,
                                  std::string root, std::uint64_t leaf_count) {
  // Root, leaf count and cache must come from the same pass, as the state is marked clean along
  // with them.
  state.merkle_root = std::move(root);
  state.merkle_leaf_count = leaf_count;
  state.merkle_dirty = false;
  state.twig_merkle_cache = std::move(cache);
  return state;
}

std::string text_prefix(std::string_view text, std::size_t bytes) {
  // A text shorter than the asked length gives the placeholder, not the short text: for 8 bytes,
  // "abc" becomes "?", while a text of exactly 8 bytes comes back whole.
  if (text.size() < bytes) return "?";
  // If the first byte left out continues a character, the cut would split it and yield broken
  // UTF-8. The size test comes first so that the index is in range.
  if (text.size() > bytes && continuation_byte(text[bytes])) return "?";
  return std::string(text.substr(0, bytes));
}

GroupedEntries group_entries(const std::vector<message::LoadedMessage>& entries) {
  Grouping grouping;
  for (const message::LoadedMessage& e : entries) {
    // Entries without a twig id belong to no group and are skipped. The input must be in line
    // order for the position check.
    if (e.twig_id) add_to_group(grouping, *e.twig_id, e.twig_pos, e.entry_hash);
  }
  GroupedEntries out{.position_details = std::move(grouping.position_details)};
  for (auto& [id, hashes] : grouping.groups) {
    out.groups.push_back(TwigGroup{.twig_id = id, .hashes = std::move(hashes)});
  }
  return out;
}

// Reads files and hashes their entries in the calling thread, so verify runs it on the blocking
// pool.
VerifyPass verify_pass_blocking(const std::filesystem::path& twigs_dir) {
  VerifyPass pass;
  Grouping grouping;
  std::map<std::uint64_t, std::string> keys_before_read;
  // Takes a file's cache key before its lines are read. A line appended meanwhile then leaves an
  // older key beside the root, not a newer key beside a root that lacks the line.
  const auto before_file = [&](const std::string& name) {
    const std::optional<std::uint64_t> id = twig::twig_id_from_name(name);
    // Only the exact name that belongs to the id counts, so a file with another spelling of the
    // same id cannot supply the key.
    if (!id || name != twig::file_name(*id)) return;
    if (std::optional<std::string> key = merkle::file_cache_key(twigs_dir / name)) {
      keys_before_read.insert_or_assign(*id, std::move(*key));
    }
  };
  const auto on_entry = [&](message::LoadedMessage&& e) {
    // Numbers the entries from 0 across all files, including those without a twig id, which add no
    // leaf later.
    const std::uint64_t doc = pass.total_messages++;
    const std::string expected = message::entry_hash(e.session_id, e.type, e.content, e.timestamp);
    if (expected != e.entry_hash) {
      pass.mismatch_details.push_back(fmt::format("doc {}: entryHash {} != expected {}", doc,
                                                  text_prefix(e.entry_hash, 16),
                                                  text_prefix(expected, 16)));
    }
    // The hash as stored is grouped, not the expected one: the roots describe what the files hold,
    // and a wrong entry hash is reported through its own detail.
    if (e.twig_id) add_to_group(grouping, *e.twig_id, e.twig_pos, std::move(e.entry_hash));
  };
  storage::for_each_twig_entry_blocking(twigs_dir, before_file, on_entry);

  pass.position_details = std::move(grouping.position_details);
  for (auto& [id, hashes] : grouping.groups) {
    pass.leaf_count += hashes.size();
    std::optional<std::string> key;
    if (auto found = keys_before_read.find(id); found != keys_before_read.end()) {
      key = std::move(found->second);
    } else {
      // Reached when no key was recorded ahead of the read, for example because the file gave none
      // at that moment.
      key = merkle::file_cache_key(twig::file_path(twigs_dir, id));
    }
    // Without a key the twig gets neither a cache entry nor a rooted group, although its leaves
    // are already in leaf_count.
    if (!key) continue;
    merkle::MerkleFrontier frontier;
    for (const std::string& hash : hashes) frontier.push(hash);
    std::string root = frontier.root();
    pass.cache.emplace_back(
        id,
        TwigMerkleCacheEntry{.key = std::move(*key), .root = root, .leaf_count = hashes.size()});
    pass.groups.push_back(
        RootedGroup{.twig_id = id, .root = std::move(root), .hashes = std::move(hashes)});
  }
  return pass;
}

// "full" means nothing is in flight and the files hold just the live total. "prefix" allows for a
// scan overtaken by writes: stored 100, scanned 105, live 107 qualifies, while live 104 is
// "invalid". The first test ignores the stored count, so "full" does not rule out fewer leaves
// than were stored.
std::string_view verify_scope(const VerifyFacts& facts) {
  if (facts.live_inflight == 0 && facts.live_total == facts.leaf_count) return "full";
  if (facts.stored_leaf_count <= facts.leaf_count && facts.leaf_count <= facts.live_total) {
    return "prefix";
  }
  return "invalid";
}

// Rebuilds the root over the first stored_leaf_count leaves, which must match the stored root if
// entries were only appended since. Twigs wholly inside that range reuse their root and the one
// cut by its end is hashed again. With two twigs of 4 leaves and a stored count of 6, the first
// root is taken as is and 2 hashes of the second are pushed.
std::string prefix_root(const VerifyFacts& facts) {
  std::uint64_t remaining = facts.stored_leaf_count;
  std::vector<std::string> taken;
  for (const RootedGroup& group : facts.groups) {
    if (remaining >= group.hashes.size()) {
      taken.push_back(group.root);
      remaining -= group.hashes.size();
      continue;
    }
    merkle::MerkleFrontier frontier;
    for (std::uint64_t i = 0; i < remaining; ++i) frontier.push(group.hashes[i]);
    // When the range ends exactly at a twig's end, nothing was pushed, and an empty tree's root
    // must not be added as one more leaf.
    if (frontier.leaf_count > 0) taken.push_back(frontier.root());
    break;
  }
  if (taken.empty()) return std::string(merkle::kEmptyRoot);
  return merkle::merkle_root(taken);
}

// Appends the reason to details for count, truncation and prefix failures. Each passing branch
// also requires details to be empty, so an entry hash mismatch found by the scan fails the run
// even when the roots agree.
bool decide(const VerifyFacts& facts, std::string_view computed_root,
            std::vector<std::string>& details) {
  if (facts.stored_root.empty()) return details.empty();
  const bool consistent = verify_scope(facts) != "invalid";
  const auto prefix_check = [&] {
    const std::string old_root = prefix_root(facts);
    if (old_root == facts.stored_root) return details.empty();
    details.push_back(fmt::format(
        "old root mismatch: existing entries modified or reordered (old_root {} != stored {})",
        text_prefix(old_root, 16), text_prefix(facts.stored_root, 16)));
    return false;
  };
  // A dirty state has moved on since its root was stored, so the computed root is not expected to
  // equal it; only the leaves the stored root covered are checked.
  if (facts.snapshot_dirty) {
    if (!consistent) {
      details.push_back(fmt::format(
          "missing append: twig has {} entries but live state says {} (live-in-flight: {}; "
          "snap-total: {}, snap-in-flight: {})",
          facts.leaf_count, facts.live_total, facts.live_inflight, facts.snapshot_total,
          facts.snapshot_inflight));
      return false;
    }
    // Still possible after the consistency test, through the "full" scope: stored 100, scanned 98,
    // live 98 and nothing in flight.
    if (facts.leaf_count < facts.stored_leaf_count) {
      details.push_back(fmt::format("truncated: {} entries < stored leaf count {}",
                                    facts.leaf_count, facts.stored_leaf_count));
      return false;
    }
    return prefix_check();
  }
  if (!consistent) {
    details.push_back(fmt::format(
        "count mismatch: twig has {} but live state says {} (live-in-flight: {}; snap-total: {}, "
        "snap-in-flight: {})",
        facts.leaf_count, facts.live_total, facts.live_inflight, facts.snapshot_total,
        facts.snapshot_inflight));
    return false;
  }
  // A clean state is checked by prefix too, because entries may have been appended while the scan
  // ran. With equal counts the prefix is the whole history.
  if (facts.stored_leaf_count > 0 && facts.leaf_count >= facts.stored_leaf_count) {
    return prefix_check();
  }
  // Left for a stored root without a leaf count, or for fewer leaves than stored under the "full"
  // scope: here the whole computed root has to match.
  return computed_root == facts.stored_root && details.empty();
}

boost::asio::awaitable<Result<VerifyReport>> verify(app::AppStateHandle state,
                                                    std::string core_id) {
  Result<tenant::CoreHandle> resolved = co_await tenant::get_or_load_core(state->tenants, core_id);
  if (!resolved) co_return fail(std::move(resolved.error()));
  const tenant::CoreHandle handle = std::move(*resolved);

  Snapshot snap;
  {
    // The guard ends with this block, so writers are not held up while the files are read.
    tenant::CoreLock::ReadGuard core = co_await handle->read();
    snap = Snapshot{.stored_root = core->state.merkle_root.value_or(""),
                    .dirty = core->state.merkle_dirty,
                    .stored_leaf_count = core->state.merkle_leaf_count,
                    .total = core->state.total_messages_on_disk,
                    .inflight = core->writes.inflight_writes,
                    .twig_count = core->state.twigs.size(),
                    .twigs = core->paths.twigs,
                    .root = core->paths.root};
  }

  VerifyPass pass;
  {
    // Owns a copy of the path, so the job does not depend on this frame's snapshot.
    auto job = [twigs = snap.twigs] { return verify_pass_blocking(twigs); };
    std::string failure;
    try {
      pass = co_await rt::run_blocking(std::move(job));
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown error";
    }
    if (!failure.empty()) {
      logger()->error("[verify] spawn_blocking join failed: {} — treating as load failure",
                      failure);
      // The single detail is enough to make decide refuse, so a failed scan cannot end as
      // verified.
      pass = VerifyPass{.mismatch_details = {"verify worker panicked"}};
    }
  }
  // Runs after the files are read and before the live values are, so what the hook changes counts
  // as having happened during the scan.
  if (const detail::AfterScanHook hook = g_after_scan_hook.load(std::memory_order_acquire)) {
    hook();
  }

  VerifyFacts facts{.stored_root = snap.stored_root,
                    .snapshot_dirty = snap.dirty,
                    .stored_leaf_count = snap.stored_leaf_count,
                    .snapshot_total = snap.total,
                    .snapshot_inflight = snap.inflight,
                    .leaf_count = pass.leaf_count};
  // One short hold for every twig's cache entry, the live values read in it: after the roots,
  // as the decision needs them.
  {
    tenant::CoreLock::WriteGuard core = co_await handle->write();
    // Kept whatever the verdict will be, since each entry carries the key of the file it was
    // computed from.
    store_twig_roots(core->state.twig_merkle_cache, std::move(pass.cache));
    facts.live_total = core->state.total_messages_on_disk;
    facts.live_inflight = core->writes.inflight_writes;
  }
  std::vector<std::string> twig_roots;
  twig_roots.reserve(pass.groups.size());
  for (const RootedGroup& group : pass.groups) twig_roots.push_back(group.root);
  facts.groups = std::move(pass.groups);
  const std::string computed_root = twig_roots.empty() ? std::string(merkle::kEmptyRoot)
                                                       : merkle::merkle_root(twig_roots);

  // Only growth since the snapshot counts as a race here; it is reported and does not by itself
  // decide the verdict.
  const bool raced = facts.live_total > snap.total;
  const std::string_view scope = verify_scope(facts);
  std::vector<std::string> details = std::move(pass.mismatch_details);
  const bool verified = decide(facts, computed_root, details);

  // The report names the old root unless the new one really reaches the state file below.
  std::string stored_root = snap.stored_root;
  if (verified) {
    // The state written is the live one as this commit leaves it, so that changes made while
    // the scan ran are kept and a raced root is never written as clean.
    std::shared_ptr<const tenant::CoreSnapshot> since;
    {
      tenant::CoreLock::WriteGuard core = co_await handle->write();
      core->state.merkle_root = computed_root;
      core->state.merkle_leaf_count = facts.leaf_count;
      // The dirty mark is cleared only if nothing moved since the first snapshot. If the total was
      // 100 then and is 101 now, the new root does not cover the last message and the mark stays
      // as it is.
      if (core->state.total_messages_on_disk != snap.total ||
          core->state.merkle_dirty != snap.dirty || core->writes.inflight_writes != 0) {
        logger()->info(
            "[verify] R306: write raced verify for {} — dirty kept, debounced persist recomputes",
            core_id);
      } else {
        core->state.merkle_dirty = false;
      }
      // Taken in the same hold that set the root, so both belong together. With a write in flight
      // it stays null and nothing is persisted by this run.
      if (core->writes.inflight_writes == 0) since = tenant::snapshot_core(*core);
    }
    if (since) {
      Result<tenant::StateWrite> persisted = co_await tenant::write_state_unless_changed(
          handle, snap.root, since, since->state.clone());
      // A failed write is counted and logged but does not change the verdict, which is about the
      // twig files.
      if (!persisted) {
        perf::registry().persist_failures_total.fetch_add(1, std::memory_order_relaxed);
        logger()->warn("[Velk] persist_state failed: {}", persisted.error().text);
      } else if (*persisted == tenant::StateWrite::kReplaced) {
        stored_root = computed_root;
      } else if (*persisted == tenant::StateWrite::kChanged) {
        // The mark may have been cleared above although this state did not replace the file, so
        // the core is kept dirty for a later write.
        co_await tenant::keep_state_dirty(handle);
      }
    }
  }

  // The live counts are those decide was given, read before the commit, so the report explains its
  // own verdict even if the core has moved on since.
  co_return VerifyReport{.computed_root = computed_root,
                         .mismatch_details = std::move(details),
                         .leaf_count = facts.leaf_count,
                         .live_inflight = facts.live_inflight,
                         .live_total = facts.live_total,
                         .position_details = std::move(pass.position_details),
                         .raced_write = raced,
                         .stored_root = std::move(stored_root),
                         .total_messages = pass.total_messages,
                         .twig_count = snap.twig_count,
                         .verified = verified,
                         .scope = scope};
}

}  // namespace velk::core_read
