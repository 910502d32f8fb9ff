/*
 * Checks how the session filter adjusts the count and the total of a recall response, with the
 * response built by hand and no core involved.
 */
#include "core_read/recall.hpp"

#include <string>

#include <gtest/gtest.h>

namespace velk::core_read {
namespace VELK_TEST_UNIT {


TEST(RecallDecisionTest, TheSessionFilterCountsOnlyWhatItRemoves) {
  struct Case {
    const char* name;
    access::SessionScope allowed;
    std::uint64_t total;
    std::uint64_t count;
    std::uint64_t want_total;
  };
  // Three messages go in. Keeping s1 removes one, so a total of 10 becomes 9; an empty list
  // removes three and leaves 7. A total of 1 would drop to 0 but is raised to the two kept.
  const Case cases[] = {
      {"absent keeps all", access::SessionScope{}, 10, 3, 10},
      {"one removed", access::SessionScope::only({"s1"}), 10, 2, 9},
      {"empty list", access::SessionScope::only({}), 10, 0, 7},
      {"never below the kept", access::SessionScope::only({"s1"}), 1, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    search::window::RecallResponse response;
    // The refused session stands in the middle, so the filter has to close a gap.
    for (const char* session : {"s1", "s2", "s1"}) {
      search::window::SearchHit hit;
      hit.session_id = session;
      response.messages.push_back(hit);
    }
    response.count = 3;
    response.total_matches = c.total;
    retain_hits_in_allowed_sessions(response, c.allowed);
    EXPECT_EQ(response.count, c.count);
    EXPECT_EQ(response.messages.size(), c.count);
    EXPECT_EQ(response.total_matches, c.want_total);
  }
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::core_read
