// One WAL line: either refused with one of the reader's or the persisted-record rule's texts, or
// an entry whose compact line reads back equal and writes back byte for byte.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "check.hpp"
#include "wal/wal.hpp"

namespace {

using velk::fuzz::check;
using velk::wal::WalEntry;

constexpr std::initializer_list<std::string_view> kEntryTexts = {
    "invalid length ",
    "invalid type for element ",
    "invalid type, expected struct WalEntry",
    "duplicate field `",
    "invalid type for field `",
    "missing field `",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto entry = WalEntry::deserialize(velk::fuzz::as_text(data, size));
  if (!entry) {
    const std::string& text = entry.error().text;
    check(velk::fuzz::starts_with_one_of(text, velk::fuzz::kJsonReaderTexts) ||
              velk::fuzz::starts_with_one_of(text, kEntryTexts),
          "a refusal is one of the documented texts", text);
    return 0;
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
  return 0;
}
