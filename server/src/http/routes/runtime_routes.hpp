#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "app/app_state.hpp"
#include "base/json.hpp"
#include "http/message/http_message.hpp"
#include "http/message/route_input.hpp"
#include "runtimecfg/mod.hpp"

// The owner's view and changes of the runtime settings while the server runs: the settings
// document, and the validation of a change request before the store sees it. A refused request
// changes nothing; changes run through the store, which serialises them end to end.
namespace velk::http::routes {

inline constexpr std::string_view kRuntimeSchemaVersionSuffix = "-runtime-v1";

// A validated POST /admin/runtime body.
struct RuntimeSetRequest {
  runtimecfg::ValueMap values;
  std::optional<std::uint64_t> temporary_for_seconds;  // none: stored overrides
};

// Checks a set body in this order, the first failure being the answer (status 400):
// {"error":"MISSING_VALUES"} without "values" (also for a body that is not an object);
// {"error":"INVALID_VALUES"} when "values" is not an object; then the members of "values" in
// byte order of their names: {"error":"UNKNOWN_PARAMETER:{name}","hint":…} for a name outside
// the table, {"error":"TYPE_MISMATCH","expected":"u64","parameter":name} for a value that is not
// a JSON unsigned integer (5000.0, 5e3, "5000", -1, true, null all fail); then
// {"error":"INVALID_TEMPORARY_FOR_SECONDS","hint":…} when "temporaryForSeconds" is present, not
// null and not an integer from 1 to 2^63-1. Pure.
[[nodiscard]] tl::expected<RuntimeSetRequest, message::Response> parse_runtime_set(
    const json::Value& body);

// Checks a reset body: "parameters" when present, else "ids" when present, else a global reset
// (nullopt; also for a body that is not an object). The list must be an array
// ({"error":"INVALID_PARAMETERS"}) with at least one text element ({"error":"EMPTY_PARAMETERS"};
// other elements are dropped), each text a setting name ({"error":"UNKNOWN_PARAMETER:{name}",
// "known":[the ten names in table order]}); the first two carry a hint only for "parameters".
// All refusals are status 400. Duplicates are kept. Pure.
[[nodiscard]] tl::expected<std::optional<std::vector<std::string>>, message::Response>
parse_runtime_reset(const json::Value& body);

// The settings document for `overrides` at `now` (Unix seconds): {"apiSchemaversion",
// "class":"R", "note", "params": one object per setting in table order, "schema"}. With
// `applied_after_restart` the object of fsi_build_parallelism carries "appliedAfterRestart":
// true. Reads the environment for settings without an override.
[[nodiscard]] json::Value settings_document(const runtimecfg::RuntimeOverrides& overrides,
                                            std::int64_t now, bool applied_after_restart = false);

// GET /admin/runtime: 200 with the document of the store's current overrides. Locks: the store's
// overrides (read), released.
boost::asio::awaitable<Result<message::Response>> runtime_get(message::RouteInput input);

// POST /admin/runtime: a refusal of parse_runtime_set, else runtimecfg::set_overrides; its
// failure text (out of range, file write) answers 400 {"error": text}, success 200 with the
// document of the new overrides. Locks: those of set_overrides.
boost::asio::awaitable<Result<message::Response>> runtime_set(message::RouteInput input);

// POST /admin/runtime/reset: a refusal of parse_runtime_reset, else
// runtimecfg::reset_overrides; its failure text answers 500 {"error": text}, success 200 with
// the document. Locks: those of reset_overrides.
boost::asio::awaitable<Result<message::Response>> runtime_reset(message::RouteInput input);

}  // namespace velk::http::routes
