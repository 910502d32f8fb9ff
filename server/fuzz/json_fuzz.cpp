// The JSON reader and writer: the value reader, the ordered reader and the validator agree on
// every text (the same verdict, the same error text); what is read writes compactly and prettily
// to texts that read back to the same value and write back byte for byte; array spans read as
// their elements; any bytes written as a string read back as a string.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "check.hpp"

namespace {

using velk::fuzz::check;
namespace json = velk::json;

// The written text reads back to the value and writes back to the same bytes.
void check_round_trip(const json::Value& value, const std::string& written, bool pretty) {
  auto again = json::parse(written);
  check(again.has_value(), "a written text reads back", written);
  check(*again == value, "a written text reads back to the value it was written from", written);
  const std::string rewritten = pretty ? json::dump_pretty(*again) : json::dump(*again);
  check(rewritten == written, "a read-back value writes back byte for byte", written);
}

void check_spans(std::string_view text, const json::Value& value) {
  if (!value.is_object()) return;
  for (const auto& [key, member] : value.items()) {
    const auto spans = json::member_array_elements(text, key);
    if (!member.is_array()) {
      check(spans.empty(), "no spans for a member that is not an array");
      continue;
    }
    check(spans.size() == member.size(), "one span per element of the member's array");
    for (std::size_t i = 0; i < spans.size(); ++i) {
      check(spans[i].offset <= text.size() && spans[i].length <= text.size() - spans[i].offset,
            "a span lies inside the text");
      auto element = json::parse(text.substr(spans[i].offset, spans[i].length));
      check(element.has_value() && *element == member[i], "a span reads as its element");
    }
  }
}

// Any bytes written as a string give a JSON string; valid UTF-8 comes back unchanged and takes
// the size written_string_size promised; the pieces join to the same text.
void check_string_writer(std::string_view bytes) {
  std::string out;
  json::write_string(out, bytes);
  auto back = json::parse(out);
  check(back.has_value() && back->is_string(), "write_string always writes a JSON string", out);
  if (velk::text::is_valid_utf8(bytes)) {
    check(back->get_ref<const std::string&>() == bytes, "valid UTF-8 is written unchanged");
    check(json::written_string_size(bytes) == out.size(), "written_string_size is exact");
  }
  std::string joined;
  const std::size_t piece_bytes = 1 + bytes.size() % 17;
  json::write_string_pieces(bytes, piece_bytes, [&](std::string_view piece) { joined += piece; });
  check(joined == out, "the pieces of a string join to write_string's text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velk::fuzz::as_text(data, size);
  auto value = json::parse(text);
  auto node = json::parse_ordered(text);
  auto status = json::validate(text);

  check(value.has_value() == node.has_value() && value.has_value() == status.has_value(),
        "the three readers give one verdict");
  if (!value) {
    check(node.error().text == value.error().text && status.error().text == value.error().text,
          "the three readers give one error text", value.error().text);
    check(velk::fuzz::starts_with_one_of(value.error().text, velk::fuzz::kJsonReaderTexts),
          "a refusal is one of the documented texts", value.error().text);
    check(value.error().text.find(" at line ") != std::string::npos,
          "a refusal names its position", value.error().text);
    check_string_writer(text);
    return 0;
  }
  check(json::to_value(*node) == *value, "the ordered form is the value");
  check(json::to_value(json::to_node(*value)) == *value, "a value survives its ordered form");
  check_round_trip(*value, json::dump(*value), false);
  check_round_trip(*value, json::dump_pretty(*value), true);
  check_spans(text, *value);
  check_string_writer(text);
  return 0;
}
