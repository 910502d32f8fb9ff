#include "http/routes/recall.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/scratch.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "core_read/window.hpp"
#include "http/routes/frame.hpp"
#include "http/message/response.hpp"
#include "http/routes/full_recall_mode.hpp"
#include "http/routes/message_names.hpp"
#include "perf/registry.hpp"

namespace velk::http::routes {
namespace {


using Clock = std::chrono::steady_clock;

json::Value optional_json(const std::optional<std::string>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

json::Value optional_json(const std::optional<std::uint64_t>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

json::Value message_json(const search::window::RecallMessageEntry& m) {
  json::Value object = json::Value::object();
  object["content"] = m.content;
  object["entryHash"] = m.entry_hash;
  object["from"] = optional_json(m.from);
  object["from_id"] = optional_json(m.from_id);
  object["model"] = optional_json(m.model);
  object["piAnchor"] = optional_json(m.pi_anchor);
  object["sessionId"] = m.session_id;
  object["timestamp"] = m.timestamp;
  object["twigId"] = optional_json(m.twig_id);
  object["twigPos"] = optional_json(m.twig_pos);
  object["type"] = m.type;
  return object;
}

}  // namespace

search::window::RecallParams RecallQuery::params() const {
  return search::window::RecallParams{.query = query,
                              .session_id = session_id,
                              .limit = limit,
                              .type = type,
                              .from = from,
                              .to = to};
}

std::optional<std::int64_t> parse_decimal_param(std::string_view value) {
  const std::string_view trimmed = text::trim(value);
  if (trimmed.empty()) return std::nullopt;
  std::string_view digits = trimmed;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (!digits.empty() && (digits.front() != '-' || digits.data() == trimmed.data())) {
    std::int64_t number = 0;
    const char* end = digits.data() + digits.size();
    const auto [ptr, ec] = std::from_chars(digits.data(), end, number);
    if (ec == std::errc() && ptr == end) return number;
  }
  return timeutil::parse_rfc3339_ms(trimmed);
}

RecallQuery read_recall_query(const QueryMap& query) {
  RecallQuery out;
  out.query = read_text_param(query);
  out.session_id = std::string(query_value(query, "sessionId").value_or(""));
  out.limit = query_u64(query_value(query, "limit")).value_or(20);
  out.type = std::string(query_value(query, "type").value_or(""));
  if (std::optional<std::string_view> from = query_value(query, "from")) {
    out.from = parse_decimal_param(*from);
  }
  if (std::optional<std::string_view> to = query_value(query, "to")) {
    out.to = parse_decimal_param(*to);
  }
  out.full = query_value(query, "full") == std::optional<std::string_view>("true");
  return out;
}

void window_recall_candidates(const tenant::Window& window, std::uint64_t window_start,
                              const search::window::EntryHashSet& deleted,
                              const search::window::EntryHashSet& restricted,
                              const access::SessionScope& allowed,
                              const tenant::DerivedTexts* derived,
                              std::vector<search::window::RecallCandidate>& candidates) {
  const bool use_derived = derived != nullptr && derived->size() == window.size();
  candidates.clear();
  candidates.reserve(window.size());
  for (std::size_t i = 0; i < window.size(); ++i) {
    const tenant::WindowMessage& m = window[i];
    search::window::RecallCandidate c;
    c.twig_id = m.twig_id;
    c.twig_pos = m.twig_pos;
    c.session_id = m.session_id;
    c.type = m.type;
    c.timestamp = m.timestamp;
    c.content = m.content;
    c.entry_hash = m.entry_hash;
    c.doc_id = window_start + i;
    c.deleted = deleted.contains(m.entry_hash);
    c.restricted = restricted.contains(m.entry_hash) || !allowed.admits(m.session_id);
    if (use_derived) c.derived = &(*derived)[i];
    candidates.push_back(c);
  }
}

void retain_hits_in_allowed_sessions(search::window::RecallResponse& response,
                                     const access::SessionScope& allowed) {
  if (!allowed.limited()) return;
  const std::uint64_t before = response.messages.size();
  std::erase_if(response.messages, [&allowed](const search::window::RecallMessageEntry& m) {
    return !allowed.admits(m.session_id);
  });
  const std::uint64_t kept = response.messages.size();
  const std::uint64_t removed = before - kept;
  const std::uint64_t rest =
      response.total_matches > removed ? response.total_matches - removed : 0;
  response.count = kept;
  response.total_matches = std::max(kept, rest);
}

json::Value search_response_json(const search::window::RecallResponse& response) {
  json::Value messages = json::Value::array();
  for (const search::window::RecallMessageEntry& m : response.messages) messages.push_back(message_json(m));
  json::Value body = json::Value::object();
  body["count"] = response.count;
  body["messages"] = std::move(messages);
  body["query"] = response.query;
  body["sessionId"] = optional_json(response.session_id);
  body["totalMatches"] = response.total_matches;
  body["type"] = optional_json(response.type);
  return body;
}

boost::asio::awaitable<Result<Response>> handle_recall(RouteInput input) {
  access::SessionScope allowed = access::session_scope(input.principal);
  app::AppStateHandle state = std::move(input.state);
  std::string core_id = std::move(input.core_id);
  QueryMap query = std::move(input.query);
  RecallQuery recall = read_recall_query(query);
  CoreOrAnswer resolved = co_await resolve_core(state, core_id);
  if (!resolved) co_return std::move(resolved.error());
  tenant::CoreHandle core = std::move(*resolved);

  search::window::RecallResponse response;
  if (recall.full) {
    Result<search::window::RecallResponse> found = co_await recall_full_history(
        allowed, std::move(state), std::move(core_id), std::move(core), std::move(recall));
    if (!found) co_return error_response(500, found.error().text);
    response = std::move(*found);
  } else {
    co_await core_read::prepare_window_index(state, core_id, core, recall.query);
    auto rank = [&](const core_read::WindowView& view) {
      const Clock::time_point start = Clock::now();
      // One candidate per window message: the computing thread's scratch, not a new block
      // every request.
      scratch::ThreadVector<search::window::RecallCandidate> candidates;
      window_recall_candidates(*view.window, view.window_start, view.hidden->deleted(),
                               view.hidden->restricted(), allowed, view.derived, *candidates);
      response = search::window::search(*view.index, *candidates, recall.params());
      perf::registry().query.record(static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
    };
    co_await core_read::read_window(state, core, std::move(rank));
  }
  retain_hits_in_allowed_sessions(response, allowed);
  co_return json_response(200, search_response_json(response));
}

}  // namespace velk::http::routes
