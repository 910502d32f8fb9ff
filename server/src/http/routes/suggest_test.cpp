/*
 * Checks collect_prefix_suggestions directly on a small hand-built index, with no route, core or
 * runtime involved.
 */
#include "http/routes/suggest.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/routes/message_names.hpp"

namespace velk::http::routes {
namespace {

TEST(SuggestTest, PrefixSuggestionsAreLowercasedMatchesUpToTheLimitInByteOrder) {
  search::full::FullSearchIndex index;
  for (const char* term : {"garten", "hund", "hunde", "hundert", "hündin", "huhn", "über"}) {
    index.inverted[term] = {0};
  }
  struct Case {
    const char* prefix;
    std::uint64_t limit;
    std::vector<std::string> want;
  };
  // Matching goes by bytes: "hun" misses "hündin", whose second letter is a two-byte UTF-8
  // sequence. "HUN" and "Ü" show that lowercasing covers more than ASCII, and "hundes" that a
  // prefix longer than every candidate finds nothing.
  const Case cases[] = {
      {"hun", 10, {"hund", "hunde", "hundert"}},
      {"HUN", 10, {"hund", "hunde", "hundert"}},
      {"hun", 2, {"hund", "hunde"}},
      {"hun", 0, {}},
      {"hü", 10, {"hündin"}},
      {"Ü", 10, {"über"}},
      {"hundes", 10, {}},
      {"zz", 10, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    EXPECT_EQ(collect_prefix_suggestions(index, c.prefix, c.limit), c.want);
  }
}

}  // namespace
}  // namespace velk::http::routes
