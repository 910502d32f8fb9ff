#pragma once

#include <string>
#include <vector>

// Request bodies that are not one JSON value by the strict reader's rules, for the routes that
// must refuse them with 400 INVALID_JSON. Test code only.
namespace velk::testing {

inline std::vector<std::string> non_json_bodies() {
  return {
      "{",
      "{} x",
      "{}{}",
      "[1,]",
      R"({"messages":[{"sessionId":"s1","content":"a"},]})",
      R"({"a":1,"a")",
      std::string(129, '[') + std::string(129, ']'),
      R"(["\ud800"])",
      R"(["\udc00\ud800"])",
      "\xEF\xBB\xBF{}",
      "[\"\xFF\"]",
      "{'a':1}",
      "[NaN]",
      "[01]",
      "[1e400]",
      "[\"tab\there\"]",
      "\v{}",
  };
}

}  // namespace velk::testing
