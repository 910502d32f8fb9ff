// The update check's reading of a release manifest: the first line is the platform text, the
// rest the manifest body. The digest is what a JSON pointer reader finds at
// "/artifacts/{platform}/sha256" of "latest" when that is a string, and nothing otherwise, for
// every platform text, malformed pointers included.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "check.hpp"
#include "main/update.hpp"

namespace {

using velk::fuzz::check;

std::string pointer_reading(const nlohmann::json& latest, const std::string& platform) {
  if (!latest.is_object()) return "";
  try {
    const nlohmann::json::json_pointer pointer("/artifacts/" + platform + "/sha256");
    const nlohmann::json& found = latest.at(pointer);
    return found.is_string() ? found.get<std::string>() : "";
  } catch (const nlohmann::json::exception&) {
    return "";
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velk::fuzz::as_text(data, size);
  const std::size_t line_end = text.find('\n');
  if (line_end == std::string_view::npos) return 0;
  const std::string platform(text.substr(0, line_end));
  auto manifest = velk::json::parse(text.substr(line_end + 1));
  if (!manifest) return 0;
  const nlohmann::json* latest = &*manifest;
  if (manifest->is_object()) {
    if (auto it = manifest->find("latest"); it != manifest->end()) latest = &*it;
  }
  const std::string digest = dorn_ctl::manifest_digest(*latest, platform);
  check(digest == pointer_reading(*latest, platform),
        "the digest is what a JSON pointer reader finds", platform);
  return 0;
}
