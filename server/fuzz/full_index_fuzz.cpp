// full-index.json: a text is either refused with one of the decoder's documented texts or gives
// an index whose lists are normalised and which, rendered again, decodes to an equal index and
// renders to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "search/full_index_disk.hpp"
#include "search_checks.hpp"

namespace {

using velk::fuzz::check;
namespace index = velk::search::index;

constexpr index::FullIndexFileFields kFields{
    .program_version = "0.0.0", .tenant_id = "fuzz", .persisted_at = "2026-01-01T00:00:00+00:00"};

// "... found {kind}": the kinds the decoder names.
bool names_a_kind(std::string_view text) {
  const std::size_t at = text.rfind("found ");
  if (at == std::string_view::npos) return false;
  const std::string_view kind = text.substr(at + 6);
  for (std::string_view known : {"null", "a boolean", "a string", "an array", "an object",
                                 "an unsigned integer", "a negative integer",
                                 "a floating-point number"}) {
    if (kind == known) return true;
  }
  return kind.starts_with("an array of ");
}

bool documented(const std::string& text) {
  if (velk::fuzz::starts_with_one_of(text, velk::fuzz::kJsonReaderTexts)) return true;
  if (text.ends_with(" of struct FullIndexDiskV2") || text.ends_with(" of struct DiskDocLocation")) {
    return velk::fuzz::contains_one_of(text, {"missing field `", "duplicate field `"});
  }
  return text.find(": expected ") != std::string::npos || text.starts_with("expected struct ")
             ? names_a_kind(text)
             : false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto file = index::decode_full_index_file(velk::fuzz::as_text(data, size));
  if (!file) {
    check(documented(file.error().text), "a refusal is one of the documented texts",
          file.error().text);
    return 0;
  }
  velk::fuzz::check_postings(file->index.inverted);
  const std::string written = index::render_full_index_file(file->index, kFields);
  auto again = index::decode_full_index_file(written);
  check(again.has_value(), "a rendered full index reads back", written);
  check(again->index == file->index, "a rendered full index reads back equal", written);
  check(again->strip_semantics == "v3", "a rendered full index has the current generation");
  check(index::render_full_index_file(again->index, kFields) == written,
        "a read-back full index renders byte for byte");
  return 0;
}
