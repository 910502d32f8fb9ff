// full-index-log.jsonl: replaying a log counts at most one document per line, grows the index by
// exactly the lines that counted, keeps every term's ids normalised, and is the line reader and
// the merge rule applied line by line; a line is read only with a whole docId and gives the
// string elements of its tokens.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "check.hpp"
#include "search/full/index.hpp"
#include "search/full/index_log.hpp"
#include "search_checks.hpp"
#include "twig/twig.hpp"

namespace {

using velk::fuzz::check;
namespace json = velk::json;

void check_line(std::string_view line) {
  const auto read = velk::search::full::read_fsi_log_line(line);
  auto value = json::parse(line);
  if (!value || !value->is_object()) {
    check(!read, "a line that is no JSON object gives nothing");
    return;
  }
  auto doc_id = value->find("docId");
  const bool whole = doc_id != value->end() && doc_id->is_number_unsigned();
  check(read.has_value() == whole, "a line is read exactly when its docId is whole");
  if (!read) return;
  check(read->doc_id == doc_id->get<std::uint64_t>(), "the docId as written");
  std::vector<std::string> tokens;
  if (auto it = value->find("tokens"); it != value->end() && it->is_array()) {
    for (const auto& token : *it) {
      if (token.is_string()) tokens.push_back(token.get<std::string>());
    }
  }
  check(read->tokens == tokens, "the tokens are the array's string elements in order");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velk::fuzz::as_text(data, size);
  velk::search::full::FullSearchIndex base;
  base.inverted["seed"] = {1, 2};
  base.doc_lengths[1] = 1;
  base.total_docs = 2;

  velk::search::full::FullSearchIndex replayed = base;
  const std::uint64_t counted = velk::search::full::replay_fsi_log_text(replayed, text);
  const auto lines = velk::twig::split_lines(text);
  check(counted <= lines.size(), "at most one document per line");
  check(replayed.total_docs == base.total_docs + counted, "the index grows by the counted lines");
  velk::fuzz::check_postings(replayed.inverted);
  check(replayed.idf == base.idf && replayed.avg_doc_length == base.avg_doc_length,
        "a replay leaves idf and the average alone");

  velk::search::full::FullSearchIndex by_hand = base;
  std::uint64_t by_hand_counted = 0;
  for (std::string_view line : lines) {
    check_line(line);
    if (auto read = velk::search::full::read_fsi_log_line(line)) {
      by_hand_counted += velk::search::full::replay_fsi_log_line(by_hand, *read) ? 1 : 0;
    }
  }
  check(by_hand_counted == counted && by_hand == replayed,
        "the replay is the line reader and the merge rule, line by line");
  return 0;
}
