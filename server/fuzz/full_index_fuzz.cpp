// full-index.json: a text is either refused with one of the decoder's documented texts or gives
// an index whose lists are normalised and which, rendered again, decodes to an equal index and
// renders to the same bytes. The decoder's two ways agree on every text: where the one-pass
// reader takes a text (whole, or handed out in pieces as a file is read, which changes nothing),
// the strict decoder takes it too with the same document, and the decoder's answer is always the
// strict one's, refusal text included; the one-pass reader takes whatever the writer writes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "base/result.hpp"
#include "check.hpp"
#include "search/full/decode.hpp"
#include "search/full/persist.hpp"
#include "search_checks.hpp"

namespace {

using velk::fuzz::check;

constexpr velk::search::full::FullIndexFileFields kFields{
    .program_version = "0.0.0", .tenant_id = "fuzz", .persisted_at = "2026-01-01T00:00:00+00:00"};

// "... found {kind}": the kinds the decoder names.
bool names_a_kind(std::string_view text) {
  const std::size_t at = text.rfind("found ");
  if (at == std::string_view::npos) return false;
  const std::string_view kind = text.substr(at + 6);
  for (std::string_view known :
       {"null", "a boolean", "a string", "an array", "an object", "an unsigned integer",
        "a negative integer", "a floating-point number"}) {
    if (kind == known) return true;
  }
  return kind.starts_with("an array of ");
}

bool same_file(const velk::search::full::FullIndexFile& a,
               const velk::search::full::FullIndexFile& b) {
  // The rendering tells apart what == does not: -0.0 from 0.0.
  return a.strip_semantics == b.strip_semantics && a.last_doc_id == b.last_doc_id &&
         a.index == b.index &&
         velk::search::full::render_full_index_file(a.index, kFields) ==
             velk::search::full::render_full_index_file(b.index, kFields);
}

// The one-pass reader alone, whole and in pieces of a size the text picks (at least the 65 bytes
// it may ask to hold at once), and what the strict decoder makes of the same text.
void check_agreement(std::string_view text,
                     const velk::Result<velk::search::full::FullIndexFile>& decoded) {
  const auto strict = velk::search::full::detail::decode_strict(text);
  check(decoded.has_value() == strict.has_value(), "the decoder takes what the strict way takes");
  if (strict) {
    check(same_file(*decoded, *strict), "the decoder gives the strict way's document");
  } else {
    check(decoded.error().text == strict.error().text, "the decoder refuses as the strict way",
          decoded.error().text + " / " + strict.error().text);
  }
  const auto whole = velk::search::full::detail::decode_one_pass(text, 0);
  const std::size_t piece = 65 + text.size() % 67;
  const auto pieces = velk::search::full::detail::decode_one_pass(text, piece);
  check(whole.has_value() == pieces.has_value(), "reading in pieces takes what the whole takes",
        fmt::format("piece {}", piece));
  if (!whole) return;
  check(same_file(*whole, *pieces), "reading in pieces gives the same document");
  check(strict.has_value(), "what the one-pass reader takes the strict way takes",
        strict ? std::string() : strict.error().text);
  check(same_file(*whole, *strict), "the one-pass reader gives the strict way's document");
}

bool documented(const std::string& text) {
  if (velk::fuzz::starts_with_one_of(text, velk::fuzz::kJsonReaderTexts)) return true;
  if (text.ends_with(" of struct FullIndexDiskV2") ||
      text.ends_with(" of struct DiskDocLocation")) {
    return velk::fuzz::contains_one_of(text, {"missing field `", "duplicate field `"});
  }
  return text.find(": expected ") != std::string::npos || text.starts_with("expected struct ")
             ? names_a_kind(text)
             : false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velk::fuzz::as_text(data, size);
  auto file = velk::search::full::decode_full_index_file(text);
  check_agreement(text, file);
  if (!file) {
    check(documented(file.error().text), "a refusal is one of the documented texts",
          file.error().text);
    return 0;
  }
  velk::fuzz::check_postings(file->index.inverted);
  const std::string written = velk::search::full::render_full_index_file(file->index, kFields);
  check(velk::search::full::detail::decode_one_pass(written, 0).has_value() &&
            velk::search::full::detail::decode_one_pass(written, 65 + size % 67).has_value(),
        "the one-pass reader takes what the writer writes", written);
  auto again = velk::search::full::decode_full_index_file(written);
  check(again.has_value(), "a rendered full index reads back", written);
  check(again->index == file->index, "a rendered full index reads back equal", written);
  check(again->strip_semantics == "v3", "a rendered full index has the current generation");
  check(velk::search::full::render_full_index_file(again->index, kFields) == written,
        "a read-back full index renders byte for byte");
  return 0;
}
