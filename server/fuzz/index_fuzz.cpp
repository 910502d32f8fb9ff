// index.json: a text is either refused with one of the decoder's documented texts or decodes to
// a document whose lists are normalised (each term's ids ascending, no repeats) and which,
// rendered again, decodes to the same content (the version and lastIndexedDocId as far as the
// writer's fields can carry them, the current token generation) and renders to the same bytes; a
// usable document has the current token generation and at least one term.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "check.hpp"
#include "search/text/text.hpp"
#include "search/window/index.hpp"
#include "search/window/index_disk.hpp"
#include "search_checks.hpp"

namespace {

using velk::fuzz::check;

// Every refusal the decoder words, less the JSON reader's own (behind "index.json: "): each key's
// absence or repetition, and for each place what it must be.
const std::set<std::string, std::less<>>& refusal_texts() {
  static const std::set<std::string, std::less<>> texts = [] {
    std::set<std::string, std::less<>> out = {"index.json: not an object",
                                              "index.json indexWindowDays: above 4294967295",
                                              "index.json inverted ids: not an array"};
    for (const char* key : {"version", "stripSemantics", "tenantId", "persistedAt",
                            "lastIndexedDocId", "indexStartIdx", "indexWindowDays", "totalDocs",
                            "avgDocLength", "inverted", "docLengths", "idf"}) {
      out.insert(fmt::format("index.json: key {} given twice", key));
      if (std::string_view(key) != "stripSemantics") {
        out.insert(fmt::format("index.json: {} missing", key));
      }
    }
    const auto wrong = [&](std::initializer_list<const char*> places, const char* what) {
      for (const char* place : places) out.insert(fmt::format("index.json {}: {}", place, what));
    };
    wrong({"version", "stripSemantics", "tenantId", "persistedAt", "inverted term", "idf term"},
          "not a string");
    wrong({"indexStartIdx", "indexWindowDays", "totalDocs", "inverted id", "docLengths id",
           "docLengths length"},
          "not an unsigned integer");
    wrong({"lastIndexedDocId"}, "not a signed 64-bit integer");
    wrong({"avgDocLength", "idf weight"}, "not a number");
    wrong({"inverted", "docLengths", "idf"}, "not an array");
    wrong({"inverted", "docLengths", "idf"}, "an entry is not a pair");
    return out;
  }();
  return texts;
}

bool documented(std::string_view text) {
  constexpr std::string_view kSyntax = "index.json: ";
  if (text.starts_with(kSyntax) &&
      velk::fuzz::starts_with_one_of(text.substr(kSyntax.size()), velk::fuzz::kJsonReaderTexts)) {
    return true;
  }
  return refusal_texts().contains(text);
}

// The program version that gives back `version` when the writer appends its suffix, or the
// whole text when it does not end in the suffix.
std::string_view program_version_of(std::string_view version) {
  if (version.ends_with(velk::search::window::kIndexVersionSuffix)) {
    version.remove_suffix(velk::search::window::kIndexVersionSuffix.size());
  }
  return version;
}

std::string render(const velk::search::window::PersistedIndex& doc) {
  velk::search::window::WindowIndex window;
  window.inverted = doc.inverted;
  window.doc_lengths = doc.doc_lengths;
  window.idf = doc.idf;
  window.total_docs = doc.total_docs;
  window.avg_doc_length = doc.avg_doc_length;
  const auto last = doc.last_indexed_doc_id;
  const std::uint64_t count = last >= 0 && static_cast<std::uint64_t>(last) >= doc.index_start_idx
                                  ? static_cast<std::uint64_t>(last) - doc.index_start_idx + 1
                                  : 0;
  return velk::search::window::render_index_file(
      window, {.program_version = program_version_of(doc.version),
               .tenant_id = doc.tenant_id,
               .persisted_at = doc.persisted_at,
               .index_start = doc.index_start_idx,
               .window_message_count = count,
               .window_days = doc.index_window_days});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velk::fuzz::as_text(data, size);
  auto doc = velk::search::window::decode_index_file(text);
  auto usable = velk::search::window::usable_index_file(text);
  if (!doc) {
    check(documented(doc.error().text), "a refusal is one of the documented texts",
          doc.error().text);
    check(!usable, "a refused text is not usable");
    return 0;
  }
  velk::fuzz::check_postings(doc->inverted);
  check(usable.has_value() == (doc->strip_semantics == "v3" && !doc->inverted.empty()),
        "usable exactly when the generation is current and a term is listed");

  const std::string written = render(*doc);
  auto again = velk::search::window::decode_index_file(written);
  check(again.has_value(), "a rendered index reads back", written);
  check(again->inverted == doc->inverted && again->doc_lengths == doc->doc_lengths &&
            again->idf == doc->idf && again->total_docs == doc->total_docs &&
            again->avg_doc_length == doc->avg_doc_length &&
            again->index_start_idx == doc->index_start_idx &&
            again->index_window_days == doc->index_window_days &&
            again->tenant_id == doc->tenant_id && again->persisted_at == doc->persisted_at,
        "a rendered index reads back equal", written);
  check(again->version == std::string(program_version_of(doc->version)) +
                              std::string(velk::search::window::kIndexVersionSuffix),
        "the version reads back with the writer's suffix", written);
  check(again->strip_semantics == velk::search::text::kStripSemantics,
        "a rendered index has the current generation", written);
  // The writer takes the window as a start and a count, which spell every lastIndexedDocId from
  // indexStartIdx on, and -1 for an empty window.
  const bool expressible =
      doc->last_indexed_doc_id == -1 ||
      (doc->last_indexed_doc_id >= 0 &&
       static_cast<std::uint64_t>(doc->last_indexed_doc_id) >= doc->index_start_idx);
  check(again->last_indexed_doc_id == (expressible ? doc->last_indexed_doc_id : -1),
        "lastIndexedDocId reads back, or -1 where the writer cannot spell it", written);
  check(velk::search::window::usable_index_file(written).has_value() == !doc->inverted.empty(),
        "a rendered index is usable exactly when it lists a term", written);
  check(render(*again) == written, "a read-back index renders byte for byte", written);
  return 0;
}
