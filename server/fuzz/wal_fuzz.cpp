// The WAL's readers of outside bytes: a log line and the names of segment files.
// - A line is either refused with one of the reader's or the persisted-record rule's texts, or an
//   entry whose compact line reads back equal and writes back byte for byte.
// - Each line of the input, taken as a file name: its sequence number is read exactly when the
//   text after the last "_" (less ".jsonl") is an optional "+" and decimal digits worth at most
//   4294967295, and the name's fields (the text before that "_", the number) format to a name
//   that reads back the number, the very name when it is spelled as the writer spells it.
//   Replay order over those names is a strict total order, and sorting by it is a permutation.
// - A day and a number taken from the input's first bytes format to a segment name that reads
//   back the day and the number (a number above 32 bits is refused, as documented), and two such
//   names replay by day, then by number.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <date/date.h>
#include <fmt/format.h>

#include "base/time.hpp"
#include "check.hpp"
#include "wal/wal.hpp"

namespace {

using velk::fuzz::check;
using velk::wal::WalEntry;
namespace wal = velk::wal;

constexpr std::initializer_list<std::string_view> kEntryTexts = {
    "invalid length ",   "invalid type for element ", "invalid type, expected struct WalEntry",
    "duplicate field `", "invalid type for field `",  "missing field `",
};

constexpr std::uint64_t kMaxNumber = 0xFFFFFFFFu;

void check_line(std::string_view line) {
  auto entry = WalEntry::deserialize(line);
  if (!entry) {
    const std::string& text = entry.error().text;
    check(velk::fuzz::starts_with_one_of(text, velk::fuzz::kJsonReaderTexts) ||
              velk::fuzz::starts_with_one_of(text, kEntryTexts),
          "a refusal is one of the documented texts", text);
    return;
  }
  const std::string written = entry->serialize_compact();
  check(entry->serialize() == written, "both names of the writer give one text");
  std::string appended = "x";
  entry->write_compact(appended);
  check(appended == "x" + written, "the appending writer gives the same text");
  check(written.find('\n') == std::string::npos, "a written entry is one line");
  auto again = WalEntry::deserialize(written);
  check(again.has_value(), "a written entry reads back", written);
  check(*again == *entry, "a written entry reads back equal", written);
  check(again->serialize_compact() == written, "a read-back entry writes back byte for byte");
}

// The documented number of a segment name, read digit by digit without the reader's parser:
// nothing unless the text is an optional "+" and decimal digits worth at most 4294967295.
std::optional<std::uint32_t> documented_number(std::string_view digits) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > kMaxNumber) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

void check_name(std::string_view name) {
  check(wal::is_segment_file(name) == (name.starts_with("wal_") && name.ends_with(".jsonl")),
        "a segment file is a name between \"wal_\" and \".jsonl\"", name);
  const std::string_view stem = name.ends_with(".jsonl") ? name.substr(0, name.size() - 6) : name;
  const std::size_t cut = stem.rfind('_');
  const std::string_view digits = cut == std::string_view::npos ? stem : stem.substr(cut + 1);
  const std::optional<std::uint32_t> number = wal::segment_number(name);
  check(number == documented_number(digits),
        "a sequence number is read exactly when it is an optional + and at most 32 bits of "
        "decimal digits",
        name);
  if (!number) return;

  const std::string_view prefix = cut == std::string_view::npos ? "" : stem.substr(0, cut);
  const std::string formatted = wal::segment_file_name(prefix, *number);
  check(wal::segment_number(formatted) == number, "a name's fields format to a name of its number",
        formatted);
  check(wal::is_segment_file(formatted) == (std::string(prefix) + "_").starts_with("wal_"),
        "a formatted name is a segment file when its prefix begins one", formatted);
  const bool written_form = name.ends_with(".jsonl") && cut != std::string_view::npos &&
                            digits == fmt::format("{:02}", *number);
  check((formatted == name) == written_form,
        "a name spelled as the writer spells it formats back to itself", formatted);
}

// The laws of a strict total order, over the table of every pair of `names`.
void check_order(std::vector<std::string> names) {
  const std::size_t n = names.size();
  std::vector<bool> less(n * n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j)
      less[i * n + j] = wal::segment_order_less(names[i], names[j]);
  }
  const auto joined = [&](std::initializer_list<std::size_t> at) {
    std::string out;
    for (const std::size_t i : at) out += (out.empty() ? "" : " / ") + names[i];
    return out;
  };
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t b = 0; b < n; ++b) {
      const bool ab = less[a * n + b];
      const bool ba = less[b * n + a];
      if (ab && ba)
        velk::fuzz::broken("replay order is asymmetric and irreflexive", joined({a, b}));
      if (!ab && !ba && names[a] != names[b]) {
        velk::fuzz::broken("replay order is total", joined({a, b}));
      }
      if (!ab) continue;
      for (std::size_t c = 0; c < n; ++c) {
        if (less[b * n + c] && !less[a * n + c]) {
          velk::fuzz::broken("replay order is transitive", joined({a, b, c}));
        }
      }
    }
  }
  std::vector<std::string> sorted = names;
  wal::sort_segments(sorted);
  check(std::is_sorted(sorted.begin(), sorted.end(), wal::segment_order_less),
        "sorted names are in replay order");
  std::sort(names.begin(), names.end());
  std::sort(sorted.begin(), sorted.end());
  check(sorted == names, "sorting keeps every name");
}

struct DayName {
  std::string name;
  date::sys_days day;
  std::uint32_t number = 0;
};

// "wal_<YYYYMMDD>__<NN>.jsonl" read back into its day and number.
std::optional<DayName> read_day_name(const std::string& name) {
  if (name.size() < 22 || !name.starts_with("wal_") || name.substr(12, 2) != "__" ||
      !name.ends_with(".jsonl")) {
    return std::nullopt;
  }
  const std::optional<std::uint32_t> year = documented_number(name.substr(4, 4));
  const std::optional<std::uint32_t> month = documented_number(name.substr(8, 2));
  const std::optional<std::uint32_t> day = documented_number(name.substr(10, 2));
  if (!year || !month || !day || name[4] == '+' || name[8] == '+' || name[10] == '+') {
    return std::nullopt;
  }
  const date::year_month_day ymd{date::year(static_cast<int>(*year)), date::month(*month),
                                 date::day(*day)};
  const std::optional<std::uint32_t> number =
      documented_number(std::string_view(name).substr(14, name.size() - 20));
  if (!ymd.ok() || !number) return std::nullopt;
  return DayName{name, date::sys_days(ymd), *number};
}

std::uint64_t word_at(std::string_view text, std::size_t at) {
  char bytes[8] = {};
  if (at < text.size())
    std::memcpy(bytes, text.data() + at, std::min<std::size_t>(8, text.size() - at));
  std::uint64_t word = 0;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

DayName check_formatted(std::uint64_t nanos, std::uint64_t n) {
  const velk::timeutil::SysNanos t{std::chrono::nanoseconds(static_cast<std::int64_t>(nanos))};
  const std::string prefix = wal::segment_day_prefix(t);
  const std::string name = wal::segment_file_name(prefix, n);
  check(name.starts_with(prefix) && wal::is_segment_file(name),
        "a formatted name is a segment file of its day", name);
  check(wal::segment_number(name) ==
            (n <= kMaxNumber ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(n))
                             : std::nullopt),
        "a formatted name reads back its number, or is refused above 32 bits", name);
  const auto number32 = static_cast<std::uint32_t>(n);
  const std::string written = wal::segment_file_name(prefix, number32);
  const std::optional<DayName> read = read_day_name(written);
  check(read.has_value() && read->day == date::floor<date::days>(t) && read->number == number32,
        "a formatted name reads back its day and number", written);
  return *read;
}

void check_day_order(const DayName& a, const DayName& b) {
  const bool earlier = a.day != b.day ? a.day < b.day : a.number < b.number;
  if (wal::segment_order_less(a.name, b.name) != earlier) {
    velk::fuzz::broken("segments replay by day, then by number", a.name + " / " + b.name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velk::fuzz::as_text(data, size);
  check_line(text);

  // A handful of names is enough for the order's laws, which are checked over all triples.
  std::vector<std::string> names;
  for (std::size_t start = 0; start <= text.size() && names.size() < 8;) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    names.emplace_back(text.substr(start, end - start));
    check_name(names.back());
    start = end + 1;
  }
  check_order(std::move(names));

  const DayName a = check_formatted(word_at(text, 0), word_at(text, 8));
  const DayName b = check_formatted(word_at(text, 16), word_at(text, 24));
  check_day_order(a, b);
  check_day_order(b, a);
  return 0;
}
