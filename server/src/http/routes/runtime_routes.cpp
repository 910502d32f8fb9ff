/*
 * Turns admin requests about the runtime settings into store calls and renders the resulting
 * overrides as one JSON document. The two parsers work on plain JSON and give back either typed
 * data or a finished 400 response, so the coroutines at the end only forward a refusal or go on to
 * the store. Each handler first moves what it needs out of its input, then awaits the store and
 * builds its answer from the overrides that this call returns. Nothing is kept here between
 * requests; the shared overrides live in the store.
 */
#include "http/routes/runtime_routes.hpp"

#include <limits>
#include <memory>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "http/message/response.hpp"
#include "runtimecfg/bridge.hpp"
#include "state/tenant_state.hpp"

namespace velk::http::routes {
namespace {

using message::ErrorBody;
using message::Response;

// Goes out verbatim as "note" in the settings document, so clients see a change to this text.
constexpr std::string_view kNote =
    "Einstellungen der Klasse S (Geheimnisse und Dauerhaftigkeit) haben keinen Setter; "
    "Klasse W wird nicht angeboten.";
constexpr std::string_view kUnknownSetHint =
    "S-class (secrets/durability/license) and W-class have no setter";
constexpr std::string_view kTemporaryHint = "temporaryForSeconds must be a positive integer";
constexpr std::string_view kInvalidParametersHint = "parameters must be an array of R-IDs";
constexpr std::string_view kEmptyParametersHint =
    "parameters: [] is ambiguous — omit the field for a global reset or name explicit R-IDs";

// A JSON integer from 0 to 2^64-1; the reader keeps every number written with a fraction or an
// exponent as a double, so those never pass.
std::optional<std::uint64_t> unsigned_integer(const json::Value& value) {
  // A 5 read from text is held as unsigned, while a Value built from a C++ int holds a signed
  // number, which the second test admits when it is not negative. A parsed -1 fails both and ends
  // as nullopt.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

// The pointer refers into `body` and is good only while that lives unchanged. A member that is
// present with the value null gives a non-null pointer, which lets callers tell it from a missing
// one.
const json::Value* member(const json::Value& body, std::string_view name) {
  if (!body.is_object()) return nullptr;
  const auto it = body.find(name);
  return it == body.end() ? nullptr : &*it;
}

Response refusal(const ErrorBody& body) { return message::error_response(400, body); }

json::Value param_object(const runtimecfg::RuntimeParamDef& param_def,
                         const runtimecfg::RuntimeOverrides& overrides, std::int64_t now) {
  // Resolved once, so that value, expiry and source below all describe the same moment.
  const runtimecfg::Effective effective = runtimecfg::resolve(overrides, param_def.name, now);
  json::Value param = json::Value::object();
  param["default"] = param_def.default_value;
  param["deploymentLocked"] = false;
  param["effect"] = std::string(param_def.effect);
  param["effective"] = effective.value;
  // Both branches are wrapped in a Value because the conditional operator needs one common type.
  param["expiresAt"] =
      effective.expires_at ? json::Value(*effective.expires_at) : json::Value(nullptr);
  param["hasConsumer"] = true;
  param["hotReload"] = param_def.hot_reload;
  param["id"] = std::string(param_def.name);
  param["max"] = param_def.max;
  param["min"] = param_def.min;
  // Looks at stored values only: a setting with just a temporary override reports false, even
  // while that override is in effect.
  param["persisted"] = overrides.values.contains(param_def.name);
  param["restartRequired"] = param_def.restart_required;
  param["source"] = std::string(runtimecfg::source_name(effective.source));
  param["type"] = std::string(param_def.type);
  param["unit"] = std::string(param_def.unit);
  return param;
}

}  // namespace

tl::expected<RuntimeSetRequest, Response> parse_runtime_set(const json::Value& body) {
  const json::Value* values = member(body, "values");
  if (values == nullptr) return tl::unexpected(message::error_response(400, "MISSING_VALUES"));
  if (!values->is_object()) {
    return tl::unexpected(message::error_response(400, "INVALID_VALUES"));
  }
  // Filled member by member, but a later failure returns without it, so no partly checked request
  // gets out.
  RuntimeSetRequest request;
  // Generic objects iterate in byte order of their names.
  for (const auto& [name, value] : values->items()) {
    // The name is looked up before the value is examined: {"zzz":"x"} is reported as unknown, not
    // as a type mismatch, and `param_def` is non-null by the time its type is read below.
    const runtimecfg::RuntimeParamDef* param_def = runtimecfg::find_param(name);
    if (param_def == nullptr) {
      return tl::unexpected(refusal(
          ErrorBody{.error = "UNKNOWN_PARAMETER:" + name, .hint = std::string(kUnknownSetHint)}));
    }
    const std::optional<std::uint64_t> number = unsigned_integer(value);
    if (!number) {
      json::Value answer = message::to_json(ErrorBody{.error = "TYPE_MISMATCH"});
      answer["expected"] = std::string(param_def->type);
      answer["parameter"] = name;
      return tl::unexpected(message::json_response(400, answer));
    }
    // Only the type has been checked. The setting's min and max are not consulted, so
    // persist_debounce_ms 0 passes here although its minimum is 50; the range is left to
    // set_overrides.
    request.values.emplace(name, *number);
  }
  if (const json::Value* seconds = member(body, "temporaryForSeconds");
      seconds != nullptr && !seconds->is_null()) {
    const std::optional<std::uint64_t> number = unsigned_integer(*seconds);
    // The upper end is that of the signed 64-bit type which also carries `now`:
    // 9223372036854775807 passes, one more is refused.
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!number || *number == 0 || *number > kMax) {
      return tl::unexpected(refusal(ErrorBody{.error = "INVALID_TEMPORARY_FOR_SECONDS",
                                              .hint = std::string(kTemporaryHint)}));
    }
    request.temporary_for_seconds = *number;
  }
  return request;
}

// There are three outcomes: a refusal, an empty optional for a reset of everything, or a list of
// known names. Callers must test the outer result before they touch the optional inside it.
tl::expected<std::optional<std::vector<std::string>>, Response> parse_runtime_reset(
    const json::Value& body) {
  const json::Value* list = member(body, "parameters");
  // Has to be taken before the fallback to "ids" overwrites `list`, because afterwards the pointer
  // no longer tells which member supplied it.
  const bool named_parameters = list != nullptr;
  if (list == nullptr) list = member(body, "ids");
  if (list == nullptr) return std::optional<std::vector<std::string>>();
  auto with_hint = [&](std::string error, std::string_view hint) {
    ErrorBody answer{.error = std::move(error)};
    if (named_parameters) answer.hint = std::string(hint);
    return tl::unexpected(refusal(answer));
  };
  // "parameters": null ends here too, since it is present but not an array; it must not turn into
  // a global reset.
  if (!list->is_array()) return with_hint("INVALID_PARAMETERS", kInvalidParametersHint);
  std::vector<std::string> names;
  for (const json::Value& element : *list) {
    if (element.is_string()) names.push_back(element.get<std::string>());
  }
  if (names.empty()) return with_hint("EMPTY_PARAMETERS", kEmptyParametersHint);
  // Goes through the names in the order of the request and stops at the first unknown one, so a
  // single bad name refuses the whole list.
  for (const std::string& name : names) {
    if (runtimecfg::is_known_key(name)) continue;
    json::Value answer = message::to_json(ErrorBody{.error = "UNKNOWN_PARAMETER:" + name});
    json::Value known = json::Value::array();
    for (std::string_view key : runtimecfg::all_keys()) known.push_back(std::string(key));
    answer["known"] = std::move(known);
    return tl::unexpected(message::json_response(400, answer));
  }
  return std::optional<std::vector<std::string>>(std::move(names));
}

json::Value settings_document(const runtimecfg::RuntimeOverrides& overrides, std::int64_t now,
                              bool applied_after_restart) {
  json::Value params = json::Value::array();
  for (const runtimecfg::RuntimeParamDef& param_def : runtimecfg::runtime_params()) {
    json::Value param = param_object(param_def, overrides, now);
    // The flag comes from the caller and is not derived from the overrides. Without it the member
    // is left out altogether instead of being false.
    if (applied_after_restart && param_def.name == runtimecfg::kFsiBuildParallelism) {
      param["appliedAfterRestart"] = true;
    }
    params.push_back(std::move(param));
  }
  json::Value document = json::Value::object();
  document["apiSchemaversion"] =
      std::string(kPackageVersion) + std::string(kRuntimeSchemaVersionSuffix);
  document["class"] = "R";
  document["note"] = std::string(kNote);
  document["params"] = std::move(params);
  document["schema"] = "kernel-runtime-v1";
  return document;
}

boost::asio::awaitable<Result<Response>> runtime_get(message::RouteInput input) {
  app::AppStateHandle state = std::move(input.state);
  // Holding the shared pointer keeps these overrides alive until the document is built.
  std::shared_ptr<const runtimecfg::RuntimeOverrides> current =
      co_await runtimecfg::snapshot(state->runtime_store);
  co_return message::json_response(200, settings_document(*current, runtimecfg::unix_now()));
}

boost::asio::awaitable<Result<Response>> runtime_set(message::RouteInput input) {
  app::AppStateHandle state = std::move(input.state);
  json::Box body = std::move(input.body);
  tl::expected<RuntimeSetRequest, Response> request = parse_runtime_set(body.get());
  if (!request) co_return std::move(request.error());
  // Must be read before the next statement moves the map away. It is true whenever the request
  // names the setting, even with an unchanged value.
  const bool names_build_parallelism = request->values.contains(runtimecfg::kFsiBuildParallelism);
  Result<std::shared_ptr<const runtimecfg::RuntimeOverrides>> changed =
      co_await runtimecfg::set_overrides(state->runtime_store, std::move(request->values),
                                         request->temporary_for_seconds);
  if (!changed) co_return message::error_response(400, changed.error().text);
  co_return message::json_response(
      200, settings_document(**changed, runtimecfg::unix_now(), names_build_parallelism));
}

boost::asio::awaitable<Result<Response>> runtime_reset(message::RouteInput input) {
  app::AppStateHandle state = std::move(input.state);
  json::Box body = std::move(input.body);
  tl::expected<std::optional<std::vector<std::string>>, Response> names =
      parse_runtime_reset(body.get());
  if (!names) co_return std::move(names.error());
  // An empty optional passes straight through and stands for the global reset.
  Result<std::shared_ptr<const runtimecfg::RuntimeOverrides>> changed =
      co_await runtimecfg::reset_overrides(state->runtime_store, std::move(*names));
  if (!changed) co_return message::error_response(500, changed.error().text);
  co_return message::json_response(200, settings_document(**changed, runtimecfg::unix_now()));
}

}  // namespace velk::http::routes
