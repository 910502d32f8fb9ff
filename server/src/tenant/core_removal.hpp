#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "tenant/core.hpp"

// The disk side of a core's deletion. A core directory is the owner's data directory joined with
// names the server chose, but what sits at those names can be anything, symbolic links included;
// a deletion that followed one would remove or move files the core never owned. So every step
// works on directory descriptors opened with O_NOFOLLOW and on names inside them (fstatat with
// AT_SYMLINK_NOFOLLOW, unlinkat, renameat, mkdirat): no path is resolved twice, and a link is
// only ever removed as a link, its target untouched.
namespace velk::tenant {

// Removes the core at `paths` from disk, without following a symbolic link anywhere:
// 1. opens <data dir>/tenants (a link there is refused: unlinking it would drop every core and
//    following it would delete outside the data directory) and the core directory in it; when
//    either is missing there is nothing to remove; a core directory that is a link is unlinked,
//    and that is the whole deletion (its target is not the core's to change);
// 2. makes <root>/archive a directory (a link there is unlinked first) and renames a regular
//    <root>/state.json into it as "archive_<unix ms>.json"; a state.json that is a link is
//    unlinked, not archived;
// 3. removes the WAL segment files "wal_*.jsonl" of <root>/wal (a link there is unlinked); a
//    failure is logged "[tenant] WAL clear after deleting {core id} failed: {}" (warn) and the
//    deletion goes on;
// 4. removes the twig files "twig_<digits>.jsonl" and the temporary files "*.tmp" of
//    <root>/twigs (a link there is unlinked); the root's "messages.jsonl", "index.json",
//    "full-index.json", "full-index-log.jsonl" and "agents.json" and the temporary files of those
//    and of "state.json"; and <root>/deletion_certificates when it is a link. Before these, an
//    import's marker, its staging directory and its body files (see import_swap.hpp) go whole, links in them
//    unlinked as links.
// Entries of those names are removed whether they are files or links; in twigs and wal one that
// is a directory is left. Entries of other names are not the core's and stay, and with them the
// directories that hold them: a later load reads none of them. Failures, all of kind kIo, end the
// deletion where they occur: "delete_tenant open {path}: a symbolic link is not followed" and
// "delete_tenant open {path}: {}" for step 1, "ensure_dir {path}: {}" and "delete_tenant archive
// state: {}" for step 2, "delete_tenant remove {path}: {}" for steps 1 and 4 (a root file of those
// names that is a directory fails so). Blocking; takes no lock.
[[nodiscard]] Status remove_core_from_disk(const CorePaths& paths, const std::string& core_id);

// How a deletion certificate's write ended.
struct CertificateWrite {
  enum class Step : std::uint8_t { kWritten, kDirFailed, kWriteFailed };
  Step step = Step::kWritten;
  std::string error;  // for a failure: its text
};

// Writes `bytes` as <root>/deletion_certificates/<file_name> (mode 0600, replacing a file of
// that name), without following a symbolic link: a link in the place of the core directory or of
// deletion_certificates is unlinked and a real directory made there, so that the certificate
// never lands outside the core; a link in the place of <base>/tenants is refused. Missing
// directories are made. Failure texts: "ensure_dir {path}: {}" and "ensure_dir {path}: a symbolic
// link is not followed" (kDirFailed), "write_certificate {path}: {}" (kWriteFailed, which may
// leave a partial file). Blocking; takes no lock.
[[nodiscard]] CertificateWrite write_deletion_certificate(const CorePaths& paths,
                                                          const std::string& file_name,
                                                          std::string_view bytes);

}  // namespace velk::tenant
