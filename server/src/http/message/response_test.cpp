/*
 * Checks the exact bytes of the JSON answers, because key order, spacing and omitted members are
 * part of the format. Values are built in an order other than the expected one, so the sorting
 * shows in the output.
 */
#include "http/message/response.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velk::http::message {
namespace {

TEST(JsonResponseTest, WritesCompactSortedJsonWithTheOneContentTypeHeader) {
  json::Value value = json::Value::object();
  value["status"] = "ok";
  value["service"] = "velk-core";
  value["version"] = "2.5.49-unified";
  value["initialized"] = true;
  // Keys sort by byte value: 'Z' (0x5A) comes before 'l' (0x6C), and at the fifth character 'C'
  // (0x43) comes before '_' (0x5F), hence Zeta, leafCount, leaf_count.
  value["nested"] = {{"leaf_count", 1}, {"leafCount", 2}, {"Zeta", "a b"}};

  for (const std::uint16_t status : {200, 400, 413, 500, 503}) {
    SCOPED_TRACE(status);
    const Response response = json_response(status, value);
    EXPECT_EQ(response.status, status);
    // Asserted, so that headers[0] is not read from an empty list.
    ASSERT_EQ(response.headers.size(), 1u);
    EXPECT_EQ(response.headers[0].name, "Content-Type");
    EXPECT_EQ(response.headers[0].value, "application/json");
    EXPECT_EQ(response.body,
              R"({"initialized":true,"nested":{"Zeta":"a b","leafCount":2,"leaf_count":1},)"
              R"("service":"velk-core","status":"ok","version":"2.5.49-unified"})");
  }
}

// Unset members are left out, not written as null. Sorting puts "detail" before "error", although
// the struct declares it last.
TEST(ErrorBodyTest, WritesOnlyTheMembersThatAreSetInSortedOrder) {
  struct Case {
    ErrorBody body;
    const char* expected;
  };
  const Case cases[] = {
      {{.error = "UNAUTHORIZED"}, R"({"error":"UNAUTHORIZED"})"},
      {{.error = "UNAUTHORIZED", .message = "Invalid or missing API key"},
       R"({"error":"UNAUTHORIZED","message":"Invalid or missing API key"})"},
      {{.error = "PERMISSION_DENIED",
        .hint = "shutdown is an owner operation",
        .reason = "owner_only"},
       R"({"error":"PERMISSION_DENIED","hint":"shutdown is an owner operation",)"
       R"("reason":"owner_only"})"},
      {{.error = "INVALID_JSON", .detail = "parse body: x"},
       R"({"detail":"parse body: x","error":"INVALID_JSON"})"},
      // A set member that is empty is still written.
      {{.error = "E", .message = ""}, R"({"error":"E","message":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const Response response = error_response(400, c.body);
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.body, c.expected);
  }
}

// Members added after to_json are sorted in with the rest: agentId is set last and written first.
TEST(ErrorBodyTest, CaseMembersJoinTheBodyInSortedOrder) {
  ErrorBody base;
  base.error = "PERMISSION_DENIED";
  base.reason = "missing_permission";
  json::Value body = to_json(base);
  body["required"] = "write";
  body["agentId"] = "agent-1";
  EXPECT_EQ(json_response(403, body).body,
            R"({"agentId":"agent-1","error":"PERMISSION_DENIED","reason":"missing_permission",)"
            R"("required":"write"})");
}

// The backslashes in the expected raw string are JSON escapes; a client that decodes them gets
// back the quotes and the final line break.
TEST(ErrorBodyTest, PlainTextErrorIsPassedOnUnchanged) {
  const Response response = error_response(500, "read body: \"partial\" message\n");
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, R"({"error":"read body: \"partial\" message\n"})");
}

}  // namespace
}  // namespace velk::http::message
