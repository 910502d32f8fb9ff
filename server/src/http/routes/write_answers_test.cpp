/*
 * Pins the exact text of the duplicate and conflict bodies, so a renamed key, a changed flag or a
 * different key order fails here.
 */
#include "http/routes/write_answers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/routes/message_names.hpp"

namespace velk::http::routes {
namespace VELK_TEST_UNIT {

TEST(RepeatAnswerTest, AnswersCarryTheirFlagsAndKeysInByteOrder) {
  EXPECT_EQ(json::dump(duplicate_by_source_answer("e1", 2, 7)),
            R"({"duplicate":true,"duplicateBySourceId":true,"entryHash":"e1","messageCount":2,)"
            R"("success":true,"totalMessagesOnDisk":7})");
  // A message count of 0 still has to be written out, not dropped as empty.
  EXPECT_EQ(json::dump(duplicate_by_content_answer("e1", 0, 7)),
            R"({"duplicate":true,"duplicateByContentHash":true,"entryHash":"e1",)"
            R"("messageCount":0,"success":true,"totalMessagesOnDisk":7})");
  // The hint is spelled out instead of taken from kTurnIdConflictHint, so changing that constant
  // fails this test.
  EXPECT_EQ(json::dump(turn_id_conflict_answer("e1", "c1", "t1")),
            R"({"conflict":true,"contentMismatch":true,"entryHash":"e1","error":)"
            R"("TURN_ID_CONFLICT","hint":"same turn id with different content — resend )"
            R"(identical content to dedup, or use a new turn id for a separate event",)"
            R"("originalContentHash":"c1","sourceId":"t1"})");
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::http::routes
