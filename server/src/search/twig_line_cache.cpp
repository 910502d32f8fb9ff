#include "search/twig_line_cache.hpp"

#include <cerrno>
#include <functional>
#include <limits>
#include <string_view>
#include <utility>

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "base/text.hpp"
#include "twig/twig.hpp"

namespace velk::search::engine {
namespace {

std::int64_t nanos_of(const struct timespec& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

TwigFileIdentity identity_of(const struct stat& st) {
  return TwigFileIdentity{.device = static_cast<std::uint64_t>(st.st_dev),
                          .inode = static_cast<std::uint64_t>(st.st_ino),
                          .size = static_cast<std::uint64_t>(st.st_size),
                          .mtime_ns = nanos_of(st.st_mtim),
                          .ctime_ns = nanos_of(st.st_ctim)};
}

}  // namespace

std::optional<TwigFileIdentity> stat_twig_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return identity_of(st);
}

std::optional<TwigFileIdentity> stat_twig_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return identity_of(st);
}

WholeTwigFile whole_twig_file(std::string_view text, std::optional<TwigFileIdentity> identity) {
  WholeTwigFile file{
      .facts = std::make_shared<TwigFileFacts>(), .lines = {}, .cacheable = identity.has_value()};
  if (identity) file.facts->identity = *identity;
  if (!velk::text::is_valid_utf8(text)) {
    file.facts->readable = false;
    return file;
  }
  file.lines = twig::split_lines(text);
  file.facts->spans.reserve(file.lines.size());
  for (const std::string_view line : file.lines) {
    if (line.size() > std::numeric_limits<std::uint32_t>::max()) file.cacheable = false;
    file.facts->spans.push_back(TwigLineSpan{static_cast<std::uint64_t>(line.data() - text.data()),
                                             static_cast<std::uint32_t>(line.size())});
  }
  file.facts->facts.resize(file.lines.size());
  return file;
}

bool pread_all(int fd, std::string& buffer, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n =
        ::pread(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

FdCloser::~FdCloser() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint64_t twig_hash_fingerprint(std::string_view entry_hash) noexcept {
  return std::hash<std::string_view>{}(entry_hash);
}

std::uint64_t recall_key_fingerprint(std::string_view session_id, std::string_view type,
                                     std::string_view content) noexcept {
  // FNV-1a over the bytes of the key text, fed part by part.
  std::uint64_t h = 14695981039346656037ULL;
  const auto feed = [&h](std::string_view part) {
    for (const char c : part) {
      h ^= static_cast<unsigned char>(c);
      h *= 1099511628211ULL;
    }
  };
  feed(session_id);
  feed("|");
  feed(type);
  feed("|");
  feed(content);
  return h;
}

bool HiddenHashes::may_contain(std::uint64_t fingerprint) {
  if (deleted_.empty() && restricted_.empty()) return false;
  if (!fingerprints_) {
    fingerprints_.emplace();
    for (const std::string& hash : deleted_) fingerprints_->insert(twig_hash_fingerprint(hash));
    for (const std::string& hash : restricted_) {
      fingerprints_->insert(twig_hash_fingerprint(hash));
    }
  }
  return fingerprints_->contains(fingerprint);
}

std::size_t recall_bytes(const TwigFileFacts& facts) noexcept {
  return facts.recall.size() * sizeof(TwigRecallFacts) + facts.recall_text.size();
}

TwigLineCache::TwigLineCache(std::size_t max_lines, std::chrono::nanoseconds settle,
                             std::size_t max_recall_bytes)
    : max_lines_(max_lines), settle_(settle), max_recall_bytes_(max_recall_bytes) {}

std::shared_ptr<const TwigFileFacts> TwigLineCache::find(const std::string& path,
                                                         const TwigFileIdentity& identity) {
  const std::lock_guard lock(mutex_);
  const auto it = slots_.find(path);
  if (it == slots_.end()) return nullptr;
  if (it->second.facts->identity != identity) {
    erase_locked(it);
    return nullptr;
  }
  recency_.splice(recency_.begin(), recency_, it->second.recency);
  return it->second.facts;
}

void TwigLineCache::store(const std::string& path, std::shared_ptr<const TwigFileFacts> facts,
                          std::chrono::nanoseconds stat_clock) {
  // A change time at or after the clock's tick could be shared by a later write of equal size.
  if (std::chrono::nanoseconds(facts->identity.ctime_ns) + settle_ >= stat_clock) return;
  const std::size_t count = facts->spans.size();
  const std::size_t bytes = recall_bytes(*facts);
  if (count > max_lines_ || bytes > max_recall_bytes_) return;
  const std::lock_guard lock(mutex_);
  if (const auto it = slots_.find(path); it != slots_.end()) erase_locked(it);
  while ((lines_ + count > max_lines_ || recall_bytes_ + bytes > max_recall_bytes_) &&
         !recency_.empty()) {
    erase_locked(slots_.find(recency_.back()));
  }
  recency_.push_front(path);
  lines_ += count;
  recall_bytes_ += bytes;
  slots_.emplace(path, Slot{std::move(facts), recency_.begin()});
}

std::size_t TwigLineCache::files() const {
  const std::lock_guard lock(mutex_);
  return slots_.size();
}

std::size_t TwigLineCache::lines() const {
  const std::lock_guard lock(mutex_);
  return lines_;
}

std::size_t TwigLineCache::recall_bytes_held() const {
  const std::lock_guard lock(mutex_);
  return recall_bytes_;
}

void TwigLineCache::clear() {
  const std::lock_guard lock(mutex_);
  slots_.clear();
  recency_.clear();
  lines_ = 0;
  recall_bytes_ = 0;
}

std::chrono::nanoseconds TwigLineCache::coarse_now() noexcept {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return std::chrono::nanoseconds(nanos_of(ts));
}

void TwigLineCache::erase_locked(std::unordered_map<std::string, Slot>::iterator it) {
  lines_ -= it->second.facts->spans.size();
  recall_bytes_ -= recall_bytes(*it->second.facts);
  recency_.erase(it->second.recency);
  slots_.erase(it);
}

TwigLineCache& shared_twig_line_cache() {
  static TwigLineCache* const cache =
      new TwigLineCache(std::size_t{1} << 20, std::chrono::seconds(1));
  return *cache;
}

}  // namespace velk::search::engine
