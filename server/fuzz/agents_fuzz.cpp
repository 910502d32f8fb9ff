// agents.json: a text is either refused with one of the reader's or the persisted-record rule's
// texts, or gives a store whose file bytes read back to the same store (less the legacy scopes,
// which are never written) and write back byte for byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "access/agent_store.hpp"
#include "check.hpp"

namespace {

using velk::fuzz::check;
namespace access = velk::access;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto store = access::parse_agent_store(velk::fuzz::as_text(data, size));
  if (!store) {
    const std::string& text = store.error().text;
    check(velk::fuzz::starts_with_one_of(text, velk::fuzz::kJsonReaderTexts) ||
              velk::fuzz::starts_with_one_of(text, velk::fuzz::kRecordRuleTexts),
          "a refusal is one of the documented texts", text);
    return 0;
  }
  access::CoreAgentStore expected = *store;
  for (auto& binding : expected.bindings) binding.scopes_legacy.clear();
  const std::string written = access::serialize_agent_store(*store);
  auto again = access::parse_agent_store(written);
  check(again.has_value(), "a written store reads back", written);
  check(*again == expected, "a written store reads back equal, less its legacy scopes", written);
  check(access::serialize_agent_store(*again) == written,
        "a read-back store writes back byte for byte");
  return 0;
}
