// state.json and the records inside it: a text is either refused with one of the reader's or the
// persisted-record rule's texts, or gives a state whose file text reads back to an equal state
// and writes back byte for byte. The same for each record read alone, in its compact form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "check.hpp"
#include "state/records.hpp"
#include "state/tenant_state.hpp"

namespace {

using velk::fuzz::check;

void check_refusal(const std::string& text) {
  check(velk::fuzz::starts_with_one_of(text, velk::fuzz::kJsonReaderTexts) ||
            velk::fuzz::starts_with_one_of(text, velk::fuzz::kRecordRuleTexts),
        "a refusal is one of the documented texts", text);
}

template <class R>
void check_record(std::string_view text) {
  auto record = velk::parse_record<R>(text);
  if (!record) {
    check_refusal(record.error().text);
    return;
  }
  std::string written;
  velk::write_json(written, *record);
  auto again = velk::parse_record<R>(written);
  check(again.has_value(), "a written record reads back", written);
  check(*again == *record, "a written record reads back equal", written);
  std::string rewritten;
  velk::write_json(rewritten, *again);
  check(rewritten == written, "a read-back record writes back byte for byte", written);
  auto from_value = velk::record_from_value<R>(velk::to_value(*record));
  check(from_value.has_value() && *from_value == *record,
        "a record's generic value reads back equal");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velk::fuzz::as_text(data, size);
  auto state = velk::TenantState::deserialize(text);
  if (!state) {
    check_refusal(state.error().text);
  } else {
    const std::string written = state->serialize_pretty();
    auto again = velk::TenantState::deserialize(written);
    check(again.has_value(), "a written state reads back", written);
    check(*again == *state, "a written state reads back equal", written);
    check(again->serialize_pretty() == written, "a read-back state writes back byte for byte");
  }
  // The first byte picks the record, so that each one sees the whole corpus.
  switch (size == 0 ? 0 : data[0] % 4) {
    case 0: check_record<velk::SessionInfo>(text); break;
    case 1: check_record<velk::Checkpoint>(text); break;
    case 2: check_record<velk::TwigMeta>(text); break;
    default: check_record<velk::TwigMerkleCacheEntry>(text); break;
  }
  return 0;
}
