#include "merkle/merkle.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <fcntl.h>
#include <fmt/core.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "crypto/sha256.hpp"
#include "perf/registry.hpp"
#include "rt/runtime.hpp"
#include "twig/twig.hpp"

namespace velk::merkle {
namespace {

namespace stdfs = std::filesystem;

// The module's log target: the name operators filter its warnings by, which stays as it is.
constexpr auto logger = &velk::log::logger<"velk_core::crypto::merkle">;

// A node's hash in hex, without the heap allocation of a std::string.
using Hex = std::array<char, 64>;

// The two lowercase hex digits of every byte value, so a digest is encoded one byte per step.
constexpr std::array<std::array<char, 2>, 256> kHexPairs = [] {
  constexpr char kDigits[] = "0123456789abcdef";
  std::array<std::array<char, 2>, 256> pairs{};
  for (std::size_t b = 0; b < 256; ++b) pairs[b] = {kDigits[b >> 4], kDigits[b & 0x0F]};
  return pairs;
}();

// One SHA-256 context per thread, reset for every node. EVP_Digest would allocate and free a
// context and look the algorithm up on every call, which costs more than hashing the 128 bytes
// of a node; reusing a context with a fetched algorithm leaves only the three compressions.
class PairHasher {
 public:
  PairHasher() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr) std::abort();
  }
  ~PairHasher() { EVP_MD_CTX_free(ctx_); }
  PairHasher(const PairHasher&) = delete;
  PairHasher& operator=(const PairHasher&) = delete;

  // out = hex(SHA-256(left ‖ right)). `out` may overlap an input: it is written only after both
  // inputs have been hashed.
  void hash(std::string_view left, std::string_view right, char* out) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
    unsigned int length = 0;
    // A failing digest means OpenSSL itself is broken; a root that silently came out wrong would
    // be stored and later fail verification, so stop instead.
    if (EVP_DigestInit_ex2(ctx_, sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx_, left.data(), left.size()) != 1 ||
        EVP_DigestUpdate(ctx_, right.data(), right.size()) != 1 ||
        EVP_DigestFinal_ex(ctx_, digest.data(), &length) != 1 || length != 32) {
      std::abort();
    }
    for (unsigned int i = 0; i < 32; ++i) std::memcpy(out + 2 * i, kHexPairs[digest[i]].data(), 2);
  }

 private:
  static const EVP_MD* sha256() {
    // Fetched once for the process; an implicit fetch per call is what makes EVP_sha256() slow.
    static const EVP_MD* const md = [] {
      const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
      return fetched != nullptr ? fetched : EVP_sha256();
    }();
    return md;
  }

  EVP_MD_CTX* ctx_;
};

PairHasher& hasher() {
  thread_local PairHasher instance;
  return instance;
}

std::string_view view(const Hex& h) { return {h.data(), h.size()}; }

// H(left ‖ right) into `out`, which may be one of the inputs.
void combine_into(std::string_view left, std::string_view right, std::string& out) {
  Hex tmp;
  hasher().hash(left, right, tmp.data());
  out.assign(tmp.data(), tmp.size());
}

bool is_ascii_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The name as text, each byte that does not form valid UTF-8 replaced by U+FFFD.
std::string lossy_name(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t start = pos;
    if (text::decode_utf8(bytes, pos)) {
      out.append(bytes.substr(start, pos - start));
    } else {
      text::append_utf8(out, U'\uFFFD');
      ++pos;
    }
  }
  return out;
}

struct FileIdentity {
  std::uint64_t size = 0;
  std::uint64_t mtime_ms = 0;
};

// Size and modification time from a single stat, the only I/O spent on a cached twig.
std::optional<FileIdentity> identity_of(const stdfs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileIdentity id;
  id.size = static_cast<std::uint64_t>(st.st_size);
  if (st.st_mtim.tv_sec >= 0) {
    id.mtime_ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                  static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
  }
  return id;
}

// Pushes the valid entry hash of each line of `text` into `frontier`, in order.
void push_hashes(std::string_view text, MerkleFrontier& frontier) {
  for (const std::string_view line : twig::collect_lines(text)) {
    if (auto hash = find_entry_hash(text::trim(line))) frontier.push(*hash);
  }
}

// Closes the descriptor on every path out of a read.
struct OpenFile {
  int fd = -1;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// The bytes of `fd` from `offset` to its end into `out`, read on while the file grows (`size` is
// a hint only). False on a read error.
bool read_from(int fd, std::uint64_t offset, std::uint64_t size, std::string& out) {
  out.resize(size > offset ? static_cast<std::size_t>(size - offset) + 1 : 4096);
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    const ssize_t n =
        ::pread(fd, out.data() + used, out.size() - used, static_cast<off_t>(offset + used));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return true;
}

struct TwigRead {
  TwigProgress progress;
  std::string root;
  std::uint64_t leaf_count = 0;
};

// One twig file read for its root, resumed after `known` when the file still holds the bytes
// `known` was read from (TwigFrontiers says what is checked), read whole otherwise. Either way
// the root and leaf count are those of the whole file, a last line without LF included, and the
// progress ends at its last LF. nullopt, as for a whole read, when the file cannot be opened or
// read or its bytes are not UTF-8.
std::optional<TwigRead> read_twig(const stdfs::path& path, std::uint64_t twig_id,
                                  std::optional<TwigProgress> known) {
  const OpenFile file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);

  TwigProgress progress;
  progress.twig_id = twig_id;
  progress.device = static_cast<std::uint64_t>(st.st_dev);
  progress.inode = static_cast<std::uint64_t>(st.st_ino);
  std::string bytes;
  std::size_t added_from = 0;  // where in `bytes` the lines not yet in `progress` begin
  bool resumed = false;
  if (known && known->consumed > 0 && known->device == progress.device &&
      known->inode == progress.inode && known->consumed <= size) {
    if (!read_from(file.fd, known->last_line_start, size, bytes)) return std::nullopt;
    const std::size_t last_line = known->consumed - known->last_line_start;
    if (bytes.size() >= last_line &&
        crypto::sha256(std::string_view(bytes).substr(0, last_line)) == known->last_line_digest) {
      progress = std::move(*known);
      added_from = last_line;
      resumed = true;
    }
  }
  if (!resumed && !read_from(file.fd, 0, size, bytes)) return std::nullopt;

  // The bytes before `added_from` end in an LF, so the file is UTF-8 exactly when they and the
  // added bytes each are, and the added bytes cut into the same lines as in the whole file.
  const std::string_view added = std::string_view(bytes).substr(added_from);
  if (!text::is_valid_utf8(added)) return std::nullopt;
  const std::size_t last_lf = added.rfind('\n');
  const std::string_view complete =
      added.substr(0, last_lf == std::string_view::npos ? 0 : last_lf + 1);
  push_hashes(complete, progress.frontier);
  if (!complete.empty()) {
    const std::size_t lf_before =
        complete.size() >= 2 ? complete.rfind('\n', complete.size() - 2) : std::string_view::npos;
    const std::size_t line_start = lf_before == std::string_view::npos ? 0 : lf_before + 1;
    progress.last_line_start = progress.consumed + line_start;
    progress.last_line_digest = crypto::sha256(complete.substr(line_start));
    progress.consumed += complete.size();
  }

  // After the last LF there is one line at most, perhaps still being written: it counts in this
  // root but stays out of the progress, so that the next read takes it again.
  TwigRead read;
  const auto unfinished = find_entry_hash(text::trim(added.substr(complete.size())));
  if (!unfinished) {
    read.root = progress.frontier.root();
    read.leaf_count = progress.frontier.leaf_count;
  } else {
    MerkleFrontier whole = progress.frontier;
    whole.push(*unfinished);
    read.root = whole.root();
    read.leaf_count = whole.leaf_count;
  }
  read.progress = std::move(progress);
  return read;
}

struct TwigFile {
  std::uint64_t id = 0;
  stdfs::path path;
};

std::vector<TwigFile> list_twigs(const stdfs::path& twigs_dir) {
  std::vector<TwigFile> twigs;
  std::error_code ec;
  stdfs::directory_iterator it(twigs_dir, ec);
  if (ec) return twigs;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = lossy_name(it->path().filename().native());
    if (auto id = twig::twig_id_from_name(name)) {
      twigs.push_back({*id, it->path()});
    } else if (name.starts_with(twig::kFilePrefix)) {
      logger()->warn("[merkle-recompute] R306: ignoring foreign twig-lookalike file: {}", name);
    }
  }
  // Ties (twig_7 and twig_007) keep the listing order.
  std::stable_sort(twigs.begin(), twigs.end(),
                   [](const TwigFile& a, const TwigFile& b) { return a.id < b.id; });
  return twigs;
}

TwigMerkleCache::iterator find_cached(TwigMerkleCache& cache, std::uint64_t twig_id) {
  return std::find_if(cache.begin(), cache.end(),
                      [twig_id](const auto& pair) { return pair.first == twig_id; });
}

}  // namespace

std::string merkle_root(std::span<const std::string> hashes) {
  if (hashes.empty()) return std::string(kEmptyRoot);
  if (hashes.size() == 1) return hashes.front();

  // The leaves may be of any length; every level above them is fixed-size hex, reduced in place
  // (node i of the next level overwrites node i, which has already been consumed).
  PairHasher& h = hasher();
  std::vector<Hex> level((hashes.size() + 1) / 2);
  for (std::size_t i = 0; i < level.size(); ++i) {
    const std::string& left = hashes[2 * i];
    const std::string& right = 2 * i + 1 < hashes.size() ? hashes[2 * i + 1] : left;
    h.hash(left, right, level[i].data());
  }
  std::size_t n = level.size();
  while (n > 1) {
    const std::size_t parents = (n + 1) / 2;
    for (std::size_t i = 0; i < parents; ++i) {
      const Hex& left = level[2 * i];
      const Hex& right = 2 * i + 1 < n ? level[2 * i + 1] : left;
      h.hash(view(left), view(right), level[i].data());
    }
    n = parents;
  }
  return std::string(view(level.front()));
}

void MerkleFrontier::push(std::string_view hash) {
  ++leaf_count;
  std::string carry(hash);
  for (auto& slot : levels) {
    if (!slot) {
      slot = std::move(carry);
      return;
    }
    combine_into(*slot, carry, carry);
    slot.reset();
  }
  levels.emplace_back(std::move(carry));
}

std::string MerkleFrontier::root() const {
  std::optional<std::string> acc;
  for (const auto& slot : levels) {
    if (!slot) continue;
    if (!acc) {
      acc = *slot;
    } else {
      combine_into(*slot, *acc, *acc);
    }
  }
  return acc ? std::move(*acc) : std::string(kEmptyRoot);
}

FrontierRoot lines_frontier_root(std::string_view text) {
  MerkleFrontier frontier;
  push_hashes(text, frontier);
  return {.root = frontier.root(), .leaf_count = frontier.leaf_count};
}

std::optional<std::string_view> find_entry_hash(std::string_view line) {
  static constexpr std::string_view kKey = "\"entryHash\"";
  const std::size_t at = line.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t from = at + kKey.size() + 1;
  if (from > line.size()) return std::nullopt;
  if (from < line.size() && is_utf8_continuation(line[from])) return std::nullopt;
  const std::size_t open = line.find('"', from);
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t close = line.find('"', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view candidate = line.substr(open + 1, close - open - 1);
  if (candidate.size() != 64 || !std::all_of(candidate.begin(), candidate.end(), is_ascii_hex)) {
    return std::nullopt;
  }
  return candidate;
}

std::string cache_key(std::uint64_t size_bytes, std::uint64_t mtime_ms) {
  return fmt::format("{}:{}", size_bytes, mtime_ms);
}

std::optional<std::string> file_cache_key(const std::filesystem::path& path) {
  const auto id = identity_of(path);
  if (!id) return std::nullopt;
  return cache_key(id->size, id->mtime_ms);
}

TwigFrontiers& TwigFrontiers::shared() {
  static TwigFrontiers instance;
  return instance;
}

std::optional<TwigProgress> TwigFrontiers::find(const std::filesystem::path& twigs_dir,
                                                std::uint64_t twig_id) {
  const std::lock_guard lock(mutex_);
  const auto it = by_dir_.find(twigs_dir.native());
  if (it == by_dir_.end() || it->second.progress.twig_id != twig_id) return std::nullopt;
  it->second.used = ++clock_;
  return it->second.progress;
}

void TwigFrontiers::keep(const std::filesystem::path& twigs_dir, TwigProgress progress) {
  const std::lock_guard lock(mutex_);
  Slot& slot = by_dir_[twigs_dir.native()];
  slot.progress = std::move(progress);
  slot.used = ++clock_;
  if (by_dir_.size() <= capacity_) return;
  const auto oldest =
      std::min_element(by_dir_.begin(), by_dir_.end(),
                       [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
  by_dir_.erase(oldest);
}

CoreRoot recompute_from_twigs(const std::filesystem::path& twigs_dir, TwigMerkleCache& cache,
                              TwigFrontiers& frontiers) {
  std::vector<std::string> twig_roots;
  std::uint64_t total = 0;
  for (const TwigFile& twig : list_twigs(twigs_dir)) {
    // The key is taken before the read: a line appended in between makes the next run's key
    // differ, so a root that misses it is never kept under a key that claims it.
    const auto identity = identity_of(twig.path);
    if (!identity) continue;
    std::string key = cache_key(identity->size, identity->mtime_ms);

    auto cached = find_cached(cache, twig.id);
    if (cached != cache.end() && cached->second.key == key) {
      twig_roots.push_back(cached->second.root);
      total += cached->second.leaf_count;
      continue;
    }

    std::optional<TwigRead> read =
        read_twig(twig.path, twig.id, frontiers.find(twigs_dir, twig.id));
    if (!read) continue;
    if (read->progress.consumed > 0) frontiers.keep(twigs_dir, std::move(read->progress));
    if (read->leaf_count == 0) continue;

    TwigMerkleCacheEntry entry;
    entry.key = std::move(key);
    entry.root = std::move(read->root);
    entry.leaf_count = read->leaf_count;
    twig_roots.push_back(entry.root);
    total += entry.leaf_count;
    if (cached != cache.end()) {
      cached->second = std::move(entry);
    } else {
      cache.emplace_back(twig.id, std::move(entry));
    }
  }
  if (twig_roots.empty()) return {std::string(kEmptyRoot), 0};
  return {merkle_root(twig_roots), total};
}

CoreRoot recompute_from_twigs(const std::filesystem::path& twigs_dir, TwigMerkleCache& cache) {
  return recompute_from_twigs(twigs_dir, cache, TwigFrontiers::shared());
}

boost::asio::awaitable<Result<Recomputed>> recompute_task(std::filesystem::path twigs_dir,
                                                          TwigMerkleCache cache) {
  // The job is a named local, not a temporary of the co_await expression: g++ 12 destroys such
  // temporaries twice across the suspension.
  auto job = [dir = std::move(twigs_dir), cache = std::move(cache)]() mutable {
    CoreRoot core = recompute_from_twigs(dir, cache);
    return Recomputed{std::move(core.root), core.leaf_count, std::move(cache)};
  };
  try {
    Recomputed done = co_await rt::run_blocking(std::move(job));
    co_return done;
  } catch (const std::exception& e) {
    co_return fail("merkle recompute job failed: {}", e.what());
  } catch (...) {
    co_return fail("merkle recompute job failed");
  }
}

boost::asio::awaitable<std::optional<Recomputed>> recompute_async(std::filesystem::path twigs_dir,
                                                                  TwigMerkleCache cache) {
  const auto started = std::chrono::steady_clock::now();
  Result<Recomputed> result = co_await recompute_task(twigs_dir, std::move(cache));
  perf::registry().merkle_recompute.record(perf::elapsed_micros(started));
  if (!result) {
    logger()->warn("[merkle-recompute] Recompute failed for {}: {} — previous root kept",
                   twigs_dir.string(), result.error().text);
    co_return std::nullopt;
  }
  co_return std::move(*result);
}

boost::asio::awaitable<Result<FrontierRoot>> frontier_root_task(std::vector<std::string> hashes) {
  auto job = [hashes = std::move(hashes)] {
    MerkleFrontier frontier;
    for (const std::string& hash : hashes) frontier.push(hash);
    return FrontierRoot{frontier.root(), frontier.leaf_count};
  };
  try {
    FrontierRoot done = co_await rt::run_blocking(std::move(job));
    co_return done;
  } catch (const std::exception& e) {
    co_return fail("frontier root job failed: {}", e.what());
  } catch (...) {
    co_return fail("frontier root job failed");
  }
}

}  // namespace velk::merkle
