// index.json: a text is either refused with an "index.json" text or decodes to a document whose
// lists are normalised (each term's ids ascending, no repeats) and which, rendered again, decodes
// to the same maps and numbers and renders to the same bytes; a usable document has the current
// token generation and at least one term.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "search/index_disk.hpp"
#include "search_checks.hpp"

namespace {

using velk::fuzz::check;
namespace index = velk::search::index;

std::string render(const index::PersistedIndex& doc) {
  index::WindowIndex window;
  window.inverted = doc.inverted;
  window.doc_lengths = doc.doc_lengths;
  window.idf = doc.idf;
  window.total_docs = doc.total_docs;
  window.avg_doc_length = doc.avg_doc_length;
  const auto last = doc.last_indexed_doc_id;
  const std::uint64_t count =
      last >= 0 && static_cast<std::uint64_t>(last) >= doc.index_start_idx
          ? static_cast<std::uint64_t>(last) - doc.index_start_idx + 1
          : 0;
  return index::render_index_file(window, {.program_version = "0.0.0",
                                           .tenant_id = doc.tenant_id,
                                           .persisted_at = doc.persisted_at,
                                           .index_start = doc.index_start_idx,
                                           .window_message_count = count,
                                           .window_days = doc.index_window_days});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velk::fuzz::as_text(data, size);
  auto doc = index::decode_index_file(text);
  auto usable = index::usable_index_file(text);
  if (!doc) {
    check(doc.error().text.starts_with("index.json"), "a refusal names the file", doc.error().text);
    check(!usable, "a refused text is not usable");
    return 0;
  }
  velk::fuzz::check_postings(doc->inverted);
  check(usable.has_value() == (doc->strip_semantics == "v3" && !doc->inverted.empty()),
        "usable exactly when the generation is current and a term is listed");

  const std::string written = render(*doc);
  auto again = index::decode_index_file(written);
  check(again.has_value(), "a rendered index reads back", written);
  check(again->inverted == doc->inverted && again->doc_lengths == doc->doc_lengths &&
            again->idf == doc->idf && again->total_docs == doc->total_docs &&
            again->avg_doc_length == doc->avg_doc_length &&
            again->index_start_idx == doc->index_start_idx &&
            again->index_window_days == doc->index_window_days &&
            again->tenant_id == doc->tenant_id && again->persisted_at == doc->persisted_at,
        "a rendered index reads back equal", written);
  if (doc->last_indexed_doc_id >= static_cast<std::int64_t>(doc->index_start_idx) ||
      doc->last_indexed_doc_id == -1) {
    check(again->last_indexed_doc_id == doc->last_indexed_doc_id, "lastIndexedDocId reads back");
  }
  check(render(*again) == written, "a read-back index renders byte for byte");
  return 0;
}
