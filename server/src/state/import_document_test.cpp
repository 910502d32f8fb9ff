/*
 * Writes JSON texts to a temporary file and reads them back through both passes, as an import
 * does: outline() first, then an ItemReader at the offset it found. One test compares the
 * remaining document and the element texts with a table, the other checks that malformed or too
 * deeply nested texts fail with kBadBody.
 */
#include "state/import_document.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing.hpp"

namespace velk::state::import_document {
namespace VELK_TEST_UNIT {

// `rest` is dumped from the parsed value, so its white space is gone and its names come sorted;
// `items` keep the text of the file.
struct Read {
  std::string rest;
  std::vector<std::string> items;
};

// The document read from a file in both passes, the items two at a time.
Result<Read> read_document(const std::string& text) {
  test_support::TempDir dir;
  const stdfs::path path = dir.path() / "body.json";
  // The temporary stream is closed at the end of this statement, so the whole text is in the file
  // before outline() opens it.
  std::ofstream(path, std::ios::binary) << text;
  Result<Outline> found = outline(path);
  if (!found) return fail(std::move(found.error()));
  Read read{.rest = json::dump(found->rest.get()), .items = {}};
  if (!found->items_at) return read;
  Result<std::unique_ptr<ItemReader>> reader = ItemReader::open(path, *found->items_at);
  if (!reader) return fail(std::move(reader.error()));
  for (;;) {
    Result<std::vector<std::string>> some = (*reader)->next(2);
    if (!some) return fail(std::move(some.error()));
    if (some->empty()) break;
    for (std::string& item : *some) read.items.push_back(std::move(item));
  }
  // Both passes must agree on the number of elements.
  EXPECT_EQ(read.items.size(), found->items);
  return read;
}

TEST(ImportDocumentTest, TheItemsOfTheLastMessagesArrayAreReadApartFromTheRestWhateverTheLayout) {
  struct Case {
    std::string text;
    std::string rest;
    std::vector<std::string> items;
  };
  // The "]" inside a string and the escaped quote before a "}" would end an element early if the
  // scan took them for structure.
  const std::vector<Case> cases = {
      {"", "null", {}},
      {R"({"exportedAt":"t","messages":[{"a":1},{"b":[2,"]"]}],"state":{"s":[]}})",
       R"({"exportedAt":"t","messages":[],"state":{"s":[]}})",
       {R"({"a":1})", R"({"b":[2,"]"]})"}},
      {"{\n  \"messages\" : [\n    {\"c\":\"x\\\"}\"} ,\n    7\n  ],\n  \"state\" : {}\n}\n",
       R"({"messages":[],"state":{}})",
       {R"({"c":"x\"}"})", "7"}},
      // A repeated key counts by its last occurrence.
      {R"({"messages":[1],"messages":[2,3]})", R"({"messages":[]})", {"2", "3"}},
      {R"({"messages":[1],"messages":{}})", R"({"messages":{}})", {}},
      {R"({"mess\u0061ges":[true],"st\u0061te":{}})", R"({"messages":[],"state":{}})", {"true"}},
      {R"({"messages":[]})", R"({"messages":[]})", {}},
      {R"({"state":{"a":{}},"messages":[{}],"z":[{}]})",
       R"({"messages":[],"state":{"a":{}},"z":[{}]})",
       {"{}"}},
      {R"([{"sessionId":"s1"}])", R"([{"sessionId":"s1"}])", {}},
      {" null ", "null", {}},
      {"{}", "{}", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Read> read = read_document(c.text);
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(read->rest, c.rest);
    EXPECT_EQ(read->items, c.items);
  }
}

TEST(ImportDocumentTest, ADocumentThatIsNotOneJsonValueIsABadBody) {
  // The object, the messages array and 127 more arrays make 129 levels, one too many; `shallow`
  // has one pair of brackets less.
  std::string deep = R"({"messages":[)";
  for (int i = 0; i < 127; ++i) deep += '[';
  for (int i = 0; i < 127; ++i) deep += ']';
  deep += "]}";
  std::string shallow = deep;
  shallow.erase(shallow.find('['), 1);
  shallow.erase(shallow.rfind(']'), 1);
  ASSERT_TRUE(read_document(shallow)) << "128 levels are allowed";
  for (const std::string& text :
       {std::string("{"), std::string("{} x"), std::string(" "),
        std::string(R"({"messages":[1,]})"), std::string(R"({"messages":[01]})"),
        std::string(R"({"a" 1})"), std::string(R"({a:1})"),
        std::string(R"({"messages":[1] "state":{}})"), std::string("{\"a\":\"\x01\"}"),
        std::string(R"({"messages":["\ud800"]})"), std::string(R"({"state":{"x":1e999}})"),
        std::string("\xef\xbb\xbf{}"), std::string("[1]]"), deep}) {
    SCOPED_TRACE(text.substr(0, 40));
    Result<Read> read = read_document(text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, ErrorKind::kBadBody);
    EXPECT_TRUE(read.error().text.starts_with("parse body: ")) << read.error().text;
  }
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::state::import_document
