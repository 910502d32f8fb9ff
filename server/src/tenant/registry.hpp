#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "tenant/core.hpp"
#include "tenant/load.hpp"
#include "wal/buffer.hpp"

// The one road by which a request obtains its core, and the core-level operations beside it:
// loading under a held registry lock, listing the cores on disk and deleting a core.
//
// Invariant: at most one live core per id. A core is live while its handle is in
// CoreRegistry::cores and its `evicted` flag is clear; only a live core hands out message
// positions. Every insertion into `cores` happens while the inserter holds the id's load lock,
// and never replaces a handle whose core is not evicted.
//
// Locks, in this order: the id's load lock; the registry; one core. A load lock is waited for only
// with no registry or core lock held. A holder of the registry lock may take a load lock only with
// try_lock, which never waits (load_core_locked, eviction), so that order cannot close a cycle.
// The load-lock table's plain mutex (CoreRegistry::load_locks) nests inside all of them. A disk
// load holds only its id's load lock: the registry is taken for the lookups and the insertion.
namespace velk::tenant {

// An empty registry for `data_dir` behind a new lock, loading cores with `loader` (non-null).
[[nodiscard]] RegistryHandle make_registry(stdfs::path data_dir, CoreLoader loader = &load_core);

// The resident core `core_id`, loading it from disk (the registry's loader, tenant::load_core) when
// it is absent or its resident core is evicted. The id is validated first (validate_core_id's
// texts; nothing is locked then). Concurrent calls for one id run one load and all get the same
// handle; a load failure's text is returned and the next call tries again. The disk load holds no
// registry lock, so requests for other cores, and loads of other ids, go on meanwhile; a load
// that follows an eviction of the id starts after its write-back. The evicted flag is read
// without the core's lock. Locks: registry (read), the load-lock table; released; the id's load
// lock; then, holding it, registry (read), released before the load, and registry (write) for the
// insertion.
boost::asio::awaitable<Result<CoreHandle>> get_or_load_core(RegistryHandle registry,
                                                            std::string core_id);

// A write-locked live core for a writer. Members in this order, so the guard is released before
// the handle is dropped.
struct WritableCore {
  CoreHandle handle;
  CoreLock::WriteGuard core;
};

// get_or_load_core, then the core's write lock; a core found evicted under the write lock is
// dropped and the id resolved again, so the writer never changes a core that eviction has
// already taken away. Fails like get_or_load_core. The caller releases `core` before it waits
// for its group commit. Locks: those of get_or_load_core, released; then the core (write).
boost::asio::awaitable<Result<WritableCore>> lock_live_core(RegistryHandle registry,
                                                            std::string core_id);

// The same step for a caller that already holds a handle from an earlier resolution: the write
// lock of `handle`'s core when it is not evicted, else of the core that lock_live_core resolves
// for `core_id`.
boost::asio::awaitable<Result<WritableCore>> relock_live_core(RegistryHandle registry,
                                                              std::string core_id,
                                                              CoreHandle handle);

// get_or_load_core's steps for a caller that holds the registry write lock on `registry` (which
// must stay locked until this completes): the resident live core, or a core loaded with
// the registry's loader and inserted. Because the caller's lock keeps a loading request from
// finishing, this never waits for the id's load lock: when another request is loading the id (or
// an eviction is writing it back) it fails with "load_core_locked {id}: the core is being loaded
// by another request, retry" instead. Fails with validate_core_id's texts and the load's text.
// Callers that need not hold the write lock should use get_or_load_core. Locks: the caller's
// registry write lock; core (read); the load-lock table; the id's load lock (try_lock only).
boost::asio::awaitable<Result<CoreHandle>> load_core_locked(CoreRegistry& registry,
                                                            std::string core_id);

// Takes the core `core_id` out of the registry, for a caller that holds the registry write lock
// on `registry`: marks the resident core evicted under its write lock, so holders of its handle
// resolve the id again instead of changing it, removes the handle, and removes the id's load lock
// when nobody else holds it. An absent id changes nothing. Locks: the caller's registry write
// lock; core (write); the load-lock table.
boost::asio::awaitable<void> unregister_core(CoreRegistry& registry, std::string core_id);

// The core ids found on disk: the names of the directories (not symbolic links) in
// <data_dir>/tenants that is_valid_core_id accepts or that equal "default", in ascending byte
// order. A missing tenants directory gives an empty list; failing to read the next entry or an
// entry's type fails the listing with the system's text (kIo). Takes no lock. Blocking pool.
boost::asio::awaitable<Result<std::vector<std::string>>> list_core_ids(stdfs::path data_dir);

// Deletes the core's data, on a core whose write lock the caller holds (the reference must stay
// valid until this completes):
// 1. flushes what the core's group-commit buffer still holds, its writes applied under the
//    caller's lock to the state they were placed in (and answered from it), so no write queued
//    before the deletion lands in its files afterwards; a failure is logged "[tenant] Flush
//    before deleting {} failed: {}" (warn) and the deletion goes on;
// 2. marks it deleted at the current RFC 3339 UTC time and gives it a fresh TenantState (these
//    stay even when a later step fails), and retires the directory's guard once the index-file
//    writes holding it now have ended (search::window::dir_guard::retire), so none of those
//    scheduled before lands afterwards;
// 3. archives <root>/state.json, clears the WAL segments and removes the core's own files, so
//    that a later load finds nothing to bring back, never following a symbolic link
//    (remove_core_from_disk, on the blocking pool, which lists each step and its failure).
// "archive" and "deletion_certificates" stay, as do the window, lookup tables and indexes in
// memory; the core stays registered. Failures, all of kind kIo, are remove_core_from_disk's;
// later steps then do not run. Locks: the caller's core write lock; the directory guard;
// wal_buffers (inside the flush).
boost::asio::awaitable<Status> delete_core(Core& core, wal::buffer::WalBuffers buffers);

}  // namespace velk::tenant
