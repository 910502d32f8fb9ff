#include "tenant/core_removal.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include "access/agent_store.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "fs/fs.hpp"
#include "search/full/file.hpp"
#include "search/full/index.hpp"
#include "search/window/index_disk.hpp"
#include "state/tenant_state.hpp"
#include "storage/jsonl.hpp"
#include "tenant/import_swap.hpp"
#include "twig/twig.hpp"
#include "wal/wal.hpp"

namespace velk::tenant {

namespace {

constexpr auto logger = &velk::log::logger<"velk_core::tenant">;

// Files of the core root that a deletion removes, with their leftover temporary files.
constexpr std::array<std::string_view, 5> kDeletedRootFiles = {
    storage::jsonl::kFileName, search::window::kIndexFileName, search::full::kFullIndexFileName,
    search::full::kFullIndexLogFileName, access::kAgentStoreFileName};

std::string os_error(int error) { return std::system_category().message(error); }

// A directory held open by its descriptor, closed with the object.
class OpenDir {
 public:
  OpenDir() = default;
  explicit OpenDir(int fd) : fd_(fd) {}
  OpenDir(OpenDir&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OpenDir& operator=(OpenDir&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  OpenDir(const OpenDir&) = delete;
  OpenDir& operator=(const OpenDir&) = delete;
  ~OpenDir() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// What opening a directory by its name, without following a link, found there.
struct DirAt {
  enum class Kind : std::uint8_t { kAbsent, kLink, kDirectory, kUnopenable };
  Kind kind = Kind::kAbsent;
  OpenDir dir;    // open for kDirectory
  int error = 0;  // the system error for kUnopenable
};

// The directory `name` of the directory open as `parent` (AT_FDCWD with a whole path: then only
// its last component is not followed).
DirAt open_dir_at(int parent, const std::string& name) {
  DirAt at;
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    at.kind = DirAt::Kind::kDirectory;
    at.dir = OpenDir(fd);
    return at;
  }
  const int error = errno;
  if (error == ENOENT) return at;
  // O_NOFOLLOW refuses a link with ELOOP, or with ENOTDIR beside O_DIRECTORY on some systems;
  // the entry itself tells a link from a file.
  struct stat entry {};
  if ((error == ELOOP || error == ENOTDIR) &&
      ::fstatat(parent, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(entry.st_mode)) {
    at.kind = DirAt::Kind::kLink;
    return at;
  }
  at.kind = DirAt::Kind::kUnopenable;
  at.error = error;
  return at;
}

// The names in `dir` other than "." and "..", read through a descriptor of its own so that the
// listing starts at the beginning whatever was read before.
Result<std::vector<std::string>> names_in(const OpenDir& dir, const stdfs::path& shown) {
  const int fd = ::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail_io("delete_tenant remove {}: {}", shown.string(), os_error(errno));
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    const int error = errno;
    ::close(fd);
    return fail_io("delete_tenant remove {}: {}", shown.string(), os_error(error));
  }
  std::vector<std::string> names;
  int error = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(stream);
  if (error != 0) return fail_io("delete_tenant remove {}: {}", shown.string(), os_error(error));
  return names;
}

// Unlinks `name` from `dir`, a link as a link; a name that is already gone is no failure.
Status unlink_at(const OpenDir& dir, const std::string& name, const stdfs::path& shown) {
  if (::unlinkat(dir.fd(), name.c_str(), 0) == 0 || errno == ENOENT) return {};
  return fail_io("delete_tenant remove {}: {}", shown.string(), os_error(errno));
}

// Removes the entries of `dir` that `own` accepts, except directories, which stay.
Status remove_own_entries(const OpenDir& dir, const stdfs::path& shown,
                          const std::function<bool(std::string_view)>& own) {
  Result<std::vector<std::string>> names = names_in(dir, shown);
  if (!names) return fail(std::move(names.error()));
  for (const std::string& name : *names) {
    if (!own(name)) continue;
    if (::unlinkat(dir.fd(), name.c_str(), 0) == 0 || errno == ENOENT || errno == EISDIR) continue;
    return fail_io("delete_tenant remove {}: {}", (shown / name).string(), os_error(errno));
  }
  return {};
}

// Removes the entry `name` of `parent` and, when it is a directory, everything below it, without
// following a link anywhere: a link is unlinked as a link. Only for a tree that is wholly the
// core's own, such as an import's staging directory.
Status remove_tree_at(const OpenDir& parent, const std::string& name, const stdfs::path& shown) {
  DirAt at = open_dir_at(parent.fd(), name);
  switch (at.kind) {
    case DirAt::Kind::kAbsent:
      return {};
    case DirAt::Kind::kLink:
      return unlink_at(parent, name, shown);
    case DirAt::Kind::kUnopenable:
      // A file (ENOTDIR) is unlinked; anything else that cannot be opened fails.
      if (at.error == ENOTDIR) return unlink_at(parent, name, shown);
      return fail_io("delete_tenant remove {}: {}", shown.string(), os_error(at.error));
    case DirAt::Kind::kDirectory:
      break;
  }
  Result<std::vector<std::string>> names = names_in(at.dir, shown);
  if (!names) return fail(std::move(names.error()));
  for (const std::string& entry : *names) {
    if (Status removed = remove_tree_at(at.dir, entry, shown / entry); !removed) return removed;
  }
  if (::unlinkat(parent.fd(), name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
  return fail_io("delete_tenant remove {}: {}", shown.string(), os_error(errno));
}

// The subdirectory `name` of the core root: its own entries removed when it is a directory,
// unlinked when it is a link, nothing when it is missing.
Status clear_subdir(const OpenDir& root, const CorePaths& paths, std::string_view name,
                    const std::function<bool(std::string_view)>& own) {
  const std::string entry(name);
  const stdfs::path shown = paths.root / entry;
  DirAt at = open_dir_at(root.fd(), entry);
  switch (at.kind) {
    case DirAt::Kind::kAbsent:
      return {};
    case DirAt::Kind::kLink:
      return unlink_at(root, entry, shown);
    case DirAt::Kind::kDirectory:
      return remove_own_entries(at.dir, shown, own);
    case DirAt::Kind::kUnopenable:
      break;
  }
  return fail_io("delete_tenant remove {}: {}", shown.string(), os_error(at.error));
}

// The directory `name` of `parent` as a real directory: a link there goes first and a missing
// one is made, so that nothing put into it can land outside the core. Fails "ensure_dir {path}:
// {}".
Result<OpenDir> own_dir_at(int parent, const std::string& name, const stdfs::path& shown) {
  DirAt at = open_dir_at(parent, name);
  if (at.kind == DirAt::Kind::kDirectory) return std::move(at.dir);
  if (at.kind == DirAt::Kind::kUnopenable) {
    return fail_io("ensure_dir {}: {}", shown.string(), os_error(at.error));
  }
  if (at.kind == DirAt::Kind::kLink) {
    if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) {
      return fail_io("ensure_dir {}: {}", shown.string(), os_error(errno));
    }
  }
  if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) {
    return fail_io("ensure_dir {}: {}", shown.string(), os_error(errno));
  }
  at = open_dir_at(parent, name);
  if (at.kind == DirAt::Kind::kDirectory) return std::move(at.dir);
  return fail_io("ensure_dir {}: {}", shown.string(),
                 os_error(at.kind == DirAt::Kind::kUnopenable ? at.error : ELOOP));
}

// <root>/archive as a real directory, so that the archived state can never land outside.
Result<OpenDir> archive_dir(const OpenDir& root, const CorePaths& paths) {
  const std::string name(kArchiveDirName);
  return own_dir_at(root.fd(), name, paths.root / name);
}

// <base>/tenants opened without following a link: a link there is refused, since unlinking it
// would drop every core and following it would reach outside the data directory.
DirAt open_tenants_dir(const stdfs::path& tenants) {
  return open_dir_at(AT_FDCWD, tenants.string());
}

// Moves a regular state.json into the archive. One that is a link is no state of this core's:
// the link goes, and what it points to is left where it is.
Status archive_state(const OpenDir& root, const OpenDir& archive, const CorePaths& paths) {
  const std::string name(state::kStateFileName);
  struct stat entry {};
  if (::fstatat(root.fd(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail_io("delete_tenant archive state: {}", os_error(errno));
  }
  if (S_ISLNK(entry.st_mode)) return unlink_at(root, name, paths.root / name);
  if (!S_ISREG(entry.st_mode)) {
    return fail_io("delete_tenant archive state: {}",
                   os_error(S_ISDIR(entry.st_mode) ? EISDIR : EINVAL));
  }
  const std::string target = fmt::format("archive_{}.json", timeutil::unix_ms_now());
  if (::renameat(root.fd(), name.c_str(), archive.fd(), target.c_str()) != 0) {
    return fail_io("delete_tenant archive state: {}", os_error(errno));
  }
  return {};
}

bool is_twig_dir_own(std::string_view name) {
  return twig::is_twig_file(name) || name.ends_with(fs::kTempSuffix);
}

bool is_wal_dir_own(std::string_view name) { return wal::is_segment_file(name); }

bool is_root_temp_own(std::string_view name) {
  return fs::is_temp_file_of(name, state::kStateFileName) ||
         std::any_of(kDeletedRootFiles.begin(), kDeletedRootFiles.end(),
                     [name](std::string_view file) { return fs::is_temp_file_of(name, file); });
}

// Steps 2 to 4 on the opened core root.
Status remove_from_root(const OpenDir& root, const CorePaths& paths, const std::string& core_id) {
  // An import's marker first, then its staging and its spooled bodies: a marker left behind would
  // have a later core of this id complete an import of the deleted one.
  for (std::string_view entry :
       {import_swap::kMarkerName, import_swap::kStagingDirName, import_swap::kBodiesDirName}) {
    const std::string name(entry);
    if (Status removed = remove_tree_at(root, name, paths.root / name); !removed) return removed;
  }
  Result<OpenDir> archive = archive_dir(root, paths);
  if (!archive) return fail(std::move(archive.error()));
  if (Status archived = archive_state(root, *archive, paths); !archived) return archived;

  if (Status cleared = clear_subdir(root, paths, kWalDirName, is_wal_dir_own); !cleared) {
    logger()->warn("[tenant] WAL clear after deleting {} failed: {}", core_id,
                   cleared.error().text);
  }

  if (Status twigs = clear_subdir(root, paths, kTwigsDirName, is_twig_dir_own); !twigs) {
    return twigs;
  }
  for (std::string_view file : kDeletedRootFiles) {
    const std::string name(file);
    if (Status removed = unlink_at(root, name, paths.root / name); !removed) return removed;
  }
  Result<std::vector<std::string>> names = names_in(root, paths.root);
  if (!names) return fail(std::move(names.error()));
  for (const std::string& name : *names) {
    if (!is_root_temp_own(name)) continue;
    if (Status removed = unlink_at(root, name, paths.root / name); !removed) return removed;
  }
  // The certificates stay; only a link in their place goes, being none of them.
  return clear_subdir(root, paths, kDeletionCertificatesDirName,
                      [](std::string_view) { return false; });
}

}  // namespace

Status remove_core_from_disk(const CorePaths& paths, const std::string& core_id) {
  const stdfs::path tenants = paths.root.parent_path();
  DirAt tenants_dir = open_tenants_dir(tenants);
  switch (tenants_dir.kind) {
    case DirAt::Kind::kAbsent:
      return {};
    case DirAt::Kind::kLink:
      return fail_io("delete_tenant open {}: a symbolic link is not followed", tenants.string());
    case DirAt::Kind::kUnopenable:
      return fail_io("delete_tenant open {}: {}", tenants.string(), os_error(tenants_dir.error));
    case DirAt::Kind::kDirectory:
      break;
  }
  const std::string root_name = paths.root.filename().string();
  DirAt root = open_dir_at(tenants_dir.dir.fd(), root_name);
  switch (root.kind) {
    case DirAt::Kind::kAbsent:
      return {};
    case DirAt::Kind::kLink:
      return unlink_at(tenants_dir.dir, root_name, paths.root);
    case DirAt::Kind::kUnopenable:
      return fail_io("delete_tenant open {}: {}", paths.root.string(), os_error(root.error));
    case DirAt::Kind::kDirectory:
      break;
  }
  return remove_from_root(root.dir, paths, core_id);
}

CertificateWrite write_deletion_certificate(const CorePaths& paths, const std::string& file_name,
                                            std::string_view bytes) {
  using Step = CertificateWrite::Step;
  const auto dir_failed = [](std::string text) {
    return CertificateWrite{.step = Step::kDirFailed, .error = std::move(text)};
  };
  const stdfs::path tenants = paths.root.parent_path();
  if (::mkdir(tenants.c_str(), 0777) != 0 && errno != EEXIST) {
    return dir_failed(fmt::format("ensure_dir {}: {}", tenants.string(), os_error(errno)));
  }
  DirAt tenants_dir = open_tenants_dir(tenants);
  if (tenants_dir.kind == DirAt::Kind::kLink) {
    return dir_failed(
        fmt::format("ensure_dir {}: a symbolic link is not followed", tenants.string()));
  }
  if (tenants_dir.kind != DirAt::Kind::kDirectory) {
    return dir_failed(fmt::format(
        "ensure_dir {}: {}", tenants.string(),
        os_error(tenants_dir.kind == DirAt::Kind::kUnopenable ? tenants_dir.error : ENOENT)));
  }
  Result<OpenDir> root =
      own_dir_at(tenants_dir.dir.fd(), paths.root.filename().string(), paths.root);
  if (!root) return dir_failed(std::move(root.error().text));
  const std::string dir_name(kDeletionCertificatesDirName);
  const stdfs::path dir_path = paths.root / dir_name;
  Result<OpenDir> dir = own_dir_at(root->fd(), dir_name, dir_path);
  if (!dir) return dir_failed(std::move(dir.error().text));

  const stdfs::path shown = dir_path / file_name;
  const int fd = ::openat(dir->fd(), file_name.c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  const auto write_failed = [&shown](int error) {
    return CertificateWrite{
        .step = Step::kWriteFailed,
        .error = fmt::format("write_certificate {}: {}", shown.string(), os_error(error))};
  };
  if (fd < 0) return write_failed(errno);
  int error = 0;
  while (!bytes.empty() && error == 0) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(wrote));
    } else if (wrote == 0 || errno != EINTR) {
      error = wrote == 0 ? EIO : errno;
    }
  }
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  if (error != 0) return write_failed(error);
  return {};
}

}  // namespace velk::tenant
