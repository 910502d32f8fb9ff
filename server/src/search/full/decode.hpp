#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "search/full/index.hpp"

// The two readers of "full-index.json": a one-pass reader that takes the document this program
// writes straight into the maps, and a strict decoder that words every refusal of any other text.
namespace velk::search::full {

// The decoded document: the index it describes and the generation of its tokens.
struct FullIndexFile {
  // The empty text when the key is absent.
  std::string strip_semantics;
  FullSearchIndex index;
  // Checked, kept for the compaction; the load ignores it.
  std::int64_t last_doc_id = 0;
};

// Decodes the text of "full-index.json" strictly in one pass, straight into the maps (no value
// tree: the file can be hundreds of MB). One JSON object (white space around it allowed, keys in
// any order, unknown keys skipped); every key but stripSemantics required; version, tenantId and
// persistedAt are checked but not kept. Within a list a later entry for the same term
// or id replaces an earlier one; the ids of one term are sorted and repeats dropped. Failure
// texts: the JSON reader's syntax texts ("trailing characters at line 1 column 3", ...), and
//   "expected struct FullIndexDiskV2, found {kind}"
//   "missing field `{key}` of struct FullIndexDiskV2"
//   "duplicate field `{key}` of struct FullIndexDiskV2"
//   "{key}: expected {type}, found {kind}"
//   "{key}[{i}]: expected a pair, found {kind}"  ([term, ids] or [id, value]; {kind} "an array of
//       {n}" for a list of another length)
//   "{key}[{i}]: expected {type}, found {kind}"  (a pair's element)
//   "docLocations[{i}]: expected struct DiskDocLocation, found {kind}"
//   "docLocations[{i}]: missing field `{twigId|twigPos}` of struct DiskDocLocation"
//   "docLocations[{i}]: duplicate field `{twigId|twigPos}` of struct DiskDocLocation"
// where {type} is "a string", "an unsigned integer", "a signed 64-bit integer", "a number" or "an
// array", and {kind} one of "null", "a boolean", "a string", "an array", "an object", "an
// unsigned integer", "a negative integer", "a floating-point number".
[[nodiscard]] Result<FullIndexFile> decode_full_index_file(std::string_view text);

namespace detail {
// The two decoders behind decode_full_index_file(), each alone, for tests that hold them to one
// answer. decode_one_pass: the one-pass reader over `text` (0: held whole; else handed out
// `piece` bytes at a time, 65 at least, as a file is read), nothing where it gives up.
// decode_strict: the validating decoder that words every refusal.
[[nodiscard]] std::optional<FullIndexFile> decode_one_pass(std::string_view text,
                                                           std::size_t piece);
[[nodiscard]] Result<FullIndexFile> decode_strict(std::string_view text);
}  // namespace detail

}  // namespace velk::search::full
