#include "tenant/memory.hpp"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

namespace velk::tenant {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The next blank-separated field from `pos` on, or an empty view at the end.
std::string_view next_field(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && is_blank(text[pos])) ++pos;
  const std::size_t start = pos;
  while (pos < text.size() && !is_blank(text[pos])) ++pos;
  return text.substr(start, pos - start);
}

std::optional<std::uint64_t> parse_decimal(std::string_view field) {
  if (field.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<std::uint64_t> parse_statm_resident_pages(std::string_view statm) {
  std::size_t pos = 0;
  const std::string_view size = next_field(statm, pos);
  const std::string_view resident = next_field(statm, pos);
  if (!parse_decimal(size)) return std::nullopt;
  // The remaining fields are not used, but a damaged text is not trusted for the second one.
  for (std::string_view rest = next_field(statm, pos); !rest.empty();
       rest = next_field(statm, pos)) {
    if (!parse_decimal(rest)) return std::nullopt;
  }
  return parse_decimal(resident);
}

std::optional<std::uint64_t> resident_bytes(std::uint64_t pages, std::uint64_t page_size) {
  if (page_size != 0 && pages > std::numeric_limits<std::uint64_t>::max() / page_size) {
    return std::nullopt;
  }
  return pages * page_size;
}

std::optional<std::uint64_t> process_working_set_bytes() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[256];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (page_size <= 0) return std::nullopt;
  const std::optional<std::uint64_t> pages = parse_statm_resident_pages(text);
  if (!pages) return std::nullopt;
  return resident_bytes(*pages, static_cast<std::uint64_t>(page_size));
}

std::uint64_t process_working_set_mb() {
  const std::optional<std::uint64_t> bytes = process_working_set_bytes();
  return bytes ? *bytes >> 20 : 0;
}

WorkingSetSampler::WorkingSetSampler(std::function<std::uint64_t()> read,
                                     std::function<Clock::time_point()> now,
                                     Clock::duration period)
    : read_(std::move(read)), now_(std::move(now)), period_(period) {}

std::uint64_t WorkingSetSampler::mb() {
  const std::int64_t now = now_().time_since_epoch().count();
  std::int64_t taken = taken_at_.load(std::memory_order_acquire);
  const bool fresh = taken != kNever && now - taken < period_.count();
  if (fresh && has_value_.load(std::memory_order_acquire)) {
    return value_.load(std::memory_order_relaxed);
  }
  // Only the caller that moves the time stamp reads; the others keep the previous reading, which
  // is at most one period old, unless there is none yet.
  if (!fresh && !taken_at_.compare_exchange_strong(taken, now, std::memory_order_acq_rel) &&
      has_value_.load(std::memory_order_acquire)) {
    return value_.load(std::memory_order_relaxed);
  }
  const std::uint64_t value = read_();
  value_.store(value, std::memory_order_relaxed);
  has_value_.store(true, std::memory_order_release);
  return value;
}

void WorkingSetSampler::forget() { taken_at_.store(kNever, std::memory_order_release); }

namespace {

WorkingSetSampler& process_sampler() {
  static WorkingSetSampler sampler(
      [] { return process_working_set_mb(); }, [] { return WorkingSetSampler::Clock::now(); },
      std::chrono::milliseconds(100));
  return sampler;
}

}  // namespace

std::uint64_t sampled_working_set_mb() { return process_sampler().mb(); }

void forget_working_set_sample() { process_sampler().forget(); }

bool environment_chooses(const AllocatorSetting& setting, std::optional<std::string_view> variable,
                         std::optional<std::string_view> tunables) {
  if (variable) return true;
  if (!tunables) return false;
  std::string_view rest = *tunables;
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view item = rest.substr(0, colon);
    const std::size_t equals = item.find('=');
    // glibc ignores an item without a value; so does this.
    if (equals != std::string_view::npos && item.substr(0, equals) == setting.tunable) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

namespace {

std::optional<std::string_view> environment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

}  // namespace

void tune_allocator() {
  // A fixed threshold also stops glibc from moving it (and the trim threshold with it): every
  // block of 128 KiB or more, a table's index or a large body, gets pages of its own that go back
  // to the system when it is freed. The trim threshold is then set apart, or it stays at 128 KiB.
  const AllocatorSetting settings[] = {
      {M_MMAP_THRESHOLD, 128 * 1024, "MALLOC_MMAP_THRESHOLD_", "glibc.malloc.mmap_threshold"},
      {M_TRIM_THRESHOLD, 1024 * 1024, "MALLOC_TRIM_THRESHOLD_", "glibc.malloc.trim_threshold"},
  };
  const std::optional<std::string_view> tunables = environment("GLIBC_TUNABLES");
  for (const AllocatorSetting& setting : settings) {
    if (environment_chooses(setting, environment(setting.variable), tunables)) continue;
    (void)::mallopt(setting.parameter, setting.value);
  }
}

void return_freed_memory() {
  (void)::malloc_trim(0);
  forget_working_set_sample();
}

}  // namespace velk::tenant
