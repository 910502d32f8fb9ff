/*
 * Checks how a single item becomes a stored line, then runs whole imports against a core on disk.
 * The item tests call import_item directly, with no state. The document test sends each body
 * through import_text, which loads the core, imports, and copies the resulting tables out under
 * the core's lock for comparison. Its cases share one state and one core, so their order matters:
 * each later case starts from what the one before it left.
 */
#include "core_write/import.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing.hpp"
#include "rt/testing.hpp"
#include "tenant/registry.hpp"

namespace velk::core_write {
namespace VELK_TEST_UNIT {

json::Value parse(std::string_view text) { return json::parse(text).value(); }

TEST(ImportTest, AnItemIsStoredWithItsDefaultsAtTheSequencePositionWhateverItNames) {
  struct Case {
    std::string item;
    std::uint64_t sequence;
    std::string line;
  };
  // The sequences sit on both sides of a twig boundary: 2047 is the last position of twig 0 (2047
  // / 2048 = 0, remainder 2047), and 2048 is position 0 of twig 1.
  const std::vector<Case> cases = {
      {R"({"sessionId":"s1"})", 0,
       R"({"content":"","entryHash":"","sessionId":"s1","sourceId":null,"timestamp":"",)"
       R"("twigId":0,"twigPos":0,"type":"unknown"})"},
      // Explicit positions are renumbered; unknown keys and values of another type are dropped.
      {R"({"sessionId":"s1","twigId":3,"twigPos":17,"content":5,"type":"user","sourceId":"src",)"
       R"("entryHash":"ab","timestamp":"2026-01-01T00:00:00Z","extra":true})",
       2047,
       R"({"content":"","entryHash":"ab","sessionId":"s1","sourceId":"src",)"
       R"("timestamp":"2026-01-01T00:00:00Z","twigId":0,"twigPos":2047,"type":"user"})"},
      {R"({"sessionId":"s2","content":"hi","sourceId":7})", 2048,
       R"({"content":"hi","entryHash":"","sessionId":"s2","sourceId":null,"timestamp":"",)"
       R"("twigId":1,"twigPos":0,"type":"unknown"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    std::optional<ImportItem> item = import_item(parse(c.item), c.sequence);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->line, c.line);
    EXPECT_EQ(item->twig_id, c.sequence / 2048);
    EXPECT_EQ(item->twig_pos, c.sequence % 2048);
  }
}

TEST(ImportTest, AnItemWithoutANonEmptyTextSessionIsRefused) {
  // The first four are objects whose session is missing, empty or not a text; the last three are
  // not objects, so the member lookup finds nothing in them.
  for (const char* item : {R"({"content":"x"})", R"({"sessionId":""})", R"({"sessionId":5})",
                           R"({"sessionId":null})", R"(["s1"])", R"("s1")", "null"}) {
    SCOPED_TRACE(item);
    EXPECT_FALSE(import_item(parse(item), 0));
  }
}

// What an import left in the core, as its tables show it.
struct Imported {
  // Starts as a success with zero sessions. An early return still fails every case, since the
  // importing ones expect one session and the other expects an error.
  Result<ImportOutcome> outcome = ImportOutcome{};
  std::vector<std::string> window_contents = {};
  std::vector<std::string> restricted = {};
  std::uint64_t total_on_disk = 0;
  bool has_session = false;
};

boost::asio::awaitable<Imported> import_text(app::AppStateHandle state, std::string body) {
  Imported imported;
  Result<tenant::CoreHandle> handle = co_await tenant::get_or_load_core(state->tenants, "team_01");
  if (!handle) co_return imported;
  // With no body file given, the text is first written to one, so the document is still read back
  // from disk.
  Result<ImportOutcome> outcome =
      co_await import_document(state, "team_01", *handle, std::nullopt, std::move(body));
  imported.outcome = std::move(outcome);
  // Taken only after the import has finished, because import_document holds the core's write lock
  // throughout. The fields below are copied while this lock is held.
  Result<tenant::WritableCore> writable =
      co_await tenant::lock_live_core(state->tenants, "team_01");
  if (!writable) co_return imported;
  const tenant::Core& core = *writable->core;
  for (const tenant::WindowMessage& message : *core.messages.window) {
    imported.window_contents.push_back(message.content);
  }
  imported.restricted = core.state.restricted_entries;
  imported.total_on_disk = core.state.total_messages_on_disk;
  imported.has_session = core.state.find_session("s1") != nullptr;
  co_return imported;
}

TEST(ImportDocumentTest, TheCoreHoldsTheDocumentAfterwardsOrNothingChanged) {
  struct Case {
    const char* name;
    std::string body;
    bool imported;
    std::vector<std::string> errors;
    std::vector<std::string> window;
    std::vector<std::string> restricted;
  };
  const std::string session = R"("sessions":[["s1",{"id":"s1","createdAt":"t","messageCount":0}]])";
  // In the first case "b" is refused and uses up no sequence number, so "c" is stored at position
  // 1. The second fails while the body is being outlined, before anything is staged. The third has
  // neither items nor "restricted_entries", so the twig files and the list ["h1"] from the first
  // case remain.
  const std::vector<Case> cases = {
      {"items, one without a session",
       R"({"messages":[{"sessionId":"s1","content":"a"},{"content":"b"},)"
       R"({"sessionId":"s1","content":"c"}],"state":{)" +
           session + R"(,"restricted_entries":["h1"]}})",
       true,
       {"missing sessionId"},
       {"a", "c"},
       {"h1"}},
      {"a body that is not JSON", R"({"messages":[)", false, {}, {"a", "c"}, {"h1"}},
      {"no items: the twig files stay",
       R"({"state":{)" + session + R"(}})",
       true,
       {},
       {"a", "c"},
       {"h1"}},
  };
  test_support::TempDir dir;
  const app::AppStateHandle state = app::AppState::create(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Imported after = rt::testing::run(import_text(state, c.body));
    // Stops the whole test on a mismatch, as the later cases build on this one's result.
    ASSERT_EQ(after.outcome.has_value(), c.imported);
    if (c.imported) {
      EXPECT_EQ(after.outcome->kind, ImportOutcome::Kind::kImported);
      EXPECT_EQ(after.outcome->errors, c.errors);
      // Counts the sessions in the document, not those newly added: the last case still gives 1
      // although the core already has "s1".
      EXPECT_EQ(after.outcome->sessions, 1u);
    } else {
      EXPECT_EQ(after.outcome.error().kind, ErrorKind::kBadBody);
    }
    EXPECT_EQ(after.window_contents, c.window);
    // Refused items are not counted: the first document has three items, but the total is 2.
    EXPECT_EQ(after.total_on_disk, c.window.size());
    EXPECT_EQ(after.restricted, c.restricted);
    EXPECT_TRUE(after.has_session);
  }
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::core_write
