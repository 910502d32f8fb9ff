#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.hpp"
#include "base/result.hpp"
#include "merkle/merkle.hpp"
#include "message/record.hpp"
#include "state/tenant_state.hpp"

// The verification of a core: every twig line rehashed and position-checked, the core's Merkle
// root recomputed from the twig files and compared with the stored one, and a passing root
// recorded. It only reports and records: no twig file is ever repaired. Log target
// velk_core::http::router.
namespace velk::core_read {

// A copy of `state` with merkleRoot `root`, _merkleLeafCount `leaf_count`, _merkleDirty false
// and _twigMerkleCache `cache`; every other field as in `state`. Pure.
[[nodiscard]] TenantState snapshot_tenant_state(TenantState state,
                                                merkle::TwigMerkleCache cache,
                                                std::string root, std::uint64_t leaf_count);

// The first `bytes` bytes of `text`, or "?" when `text` is shorter or the cut would fall inside
// a UTF-8 character. Pure.
[[nodiscard]] std::string text_prefix(std::string_view text, std::size_t bytes);

// The entries that carry a twigId, grouped by it in ascending order (scan order within a group),
// and at most 20 "twigPos field mismatch: ..." details for entries whose twigPos is not their
// index within the group modulo 2048. Pure.
struct TwigGroup {
  std::uint64_t twig_id = 0;
  std::vector<std::string> hashes = {};
};
struct GroupedEntries {
  std::vector<TwigGroup> groups = {};
  std::vector<std::string> position_details = {};
};
[[nodiscard]] GroupedEntries group_entries(const std::vector<message::LoadedMessage>& entries);

// A group whose root was computed and whose file's metadata could be read.
struct RootedGroup {
  std::uint64_t twig_id = 0;
  std::string root = {};
  std::vector<std::string> hashes = {};
};

// One pass over a core's twig files (the listing of storage::list_twig_entries_blocking), holding
// one file's text and the entry hashes at a time, never the messages: one "doc {n}: entryHash
// {stored} != expected {computed}" detail (16-byte prefixes, text_prefix) per line whose stored
// entryHash is not the hash of its sessionId, type, content and timestamp; the entries grouped as
// group_entries groups them; each group's frontier root, and its twig file's cache key. The key
// of a file listed under its own name is taken just before that file is read, so that a line
// appended meanwhile makes the key differ and a root that misses the line is never cached under
// a key that claims it; other groups' files are looked up after the scan. A group whose file's
// metadata cannot be read keeps its leaves in the leaf count but has no root and no cache entry.
// Blocking; never fails.
struct VerifyPass {
  std::uint64_t total_messages = 0;  // parsed lines, with or without twigId
  std::vector<std::string> mismatch_details = {};
  std::vector<std::string> position_details = {};
  std::uint64_t leaf_count = 0;                // entries with a twigId
  std::vector<RootedGroup> groups = {};        // ascending twig id
  merkle::TwigMerkleCache cache = {};  // one entry per rooted group, in the same order
};
[[nodiscard]] VerifyPass verify_pass_blocking(const std::filesystem::path& twigs_dir);

// Everything the decision looks at, read from the core at the snapshot and after the roots.
struct VerifyFacts {
  std::string stored_root = {};  // "" when the core had none
  bool snapshot_dirty = false;
  std::uint64_t stored_leaf_count = 0;
  std::uint64_t snapshot_total = 0;
  std::uint64_t snapshot_inflight = 0;
  std::uint64_t leaf_count = 0;
  std::uint64_t live_total = 0;
  std::uint64_t live_inflight = 0;
  std::vector<RootedGroup> groups = {};  // ascending twig id
};

// "full" when nothing is in flight and the live total equals the leaf count; else "prefix"
// when stored leaf count <= leaf count <= live total; else "invalid". Pure.
[[nodiscard]] std::string_view verify_scope(const VerifyFacts& facts);

// The root the stored leaf count's first entries give: whole group roots while they fit, then
// the frontier root of the first remaining hashes of the next group, combined with
// merkle::merkle_root (kEmptyRoot when nothing was taken). Pure.
[[nodiscard]] std::string prefix_root(const VerifyFacts& facts);

// The decision over `facts` with the computed root: whether the core verifies, given the
// mismatch details so far, to which it may append one text. Pure.
[[nodiscard]] bool decide(const VerifyFacts& facts, std::string_view computed_root,
                          std::vector<std::string>& mismatch_details);

// What a verification found.
struct VerifyReport {
  std::string computed_root = {};
  std::vector<std::string> mismatch_details = {};
  std::uint64_t leaf_count = 0;
  std::uint64_t live_inflight = 0;
  std::uint64_t live_total = 0;
  std::vector<std::string> position_details = {};
  bool raced_write = false;  // the live total grew past the snapshot's
  std::string stored_root = {};
  std::uint64_t total_messages = 0;
  std::uint64_t twig_count = 0;
  bool verified = false;
  std::string_view scope = {};  // verify_scope: "full", "prefix" or "invalid"
};

// The verification of the core `core_id`. No lock is held while the scan, a group root, a
// metadata read or the state write is awaited, so writers go on meanwhile; the run compares what
// it saw first with the live values instead. The scan, the group roots and the metadata reads are
// one task on the blocking pool (verify_pass_blocking). Every run refreshes the core's twig cache
// entries. A verified run records the root and leaf count in the core, clears the dirty mark
// unless a write raced it (info line "[verify] R306: write raced verify for {id} — dirty kept,
// debounced persist recomputes"), and while no write is in flight writes "state.json" from the
// live state as that commit left it, through tenant::write_state_unless_changed: when the core
// changed before the rename nothing is written, the core is marked state-dirty for the debounced
// persistence and stored_root stays the snapshot's. A failed write logs "[Velk] persist_state
// failed: {error}" and counts persist_failures_total. A scan that cannot run logs "[verify]
// spawn_blocking join failed: {error} — treating as load failure" and fails the run. Fails with
// the text of a core that cannot be loaded. Locks: `tenants` (those of get_or_load_core), then
// the core (read or write) for each short step.
boost::asio::awaitable<Result<VerifyReport>> verify(app::AppStateHandle state, std::string core_id);

namespace detail {
// Test hook: while not null, called on the request's task once the scan and the group roots are
// done and before the core's twig cache or live values are touched, with no lock held. Returns the
// hook installed before.
using AfterScanHook = void (*)();
AfterScanHook set_after_scan_hook(AfterScanHook hook) noexcept;
}  // namespace detail

}  // namespace velk::core_read
