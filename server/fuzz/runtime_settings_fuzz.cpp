// The runtime settings file: either refused with one of the reader's or the persisted-record
// rule's texts, or overrides whose file bytes read back equal and write back byte for byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "runtimecfg/mod.hpp"

namespace {

using velk::fuzz::check;
namespace runtimecfg = velk::runtimecfg;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto overrides = runtimecfg::parse_overrides(velk::fuzz::as_text(data, size));
  if (!overrides) {
    const std::string& text = overrides.error().text;
    check(velk::fuzz::starts_with_one_of(text, velk::fuzz::kJsonReaderTexts) ||
              velk::fuzz::starts_with_one_of(text, velk::fuzz::kRecordRuleTexts),
          "a refusal is one of the documented texts", text);
    return 0;
  }
  const std::string written = runtimecfg::write_overrides(*overrides);
  auto again = runtimecfg::parse_overrides(written);
  check(again.has_value(), "a written settings file reads back", written);
  check(*again == *overrides, "a written settings file reads back equal", written);
  check(runtimecfg::write_overrides(*again) == written,
        "a read-back settings file writes back byte for byte");
  return 0;
}
