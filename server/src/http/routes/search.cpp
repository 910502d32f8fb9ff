#include "http/routes/search.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <memory>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/scratch.hpp"
#include "core_read/window.hpp"
#include "http/routes/frame.hpp"
#include "http/message/response.hpp"
#include "http/routes/message_names.hpp"
#include "perf/registry.hpp"
#include "search/window/fuzzy.hpp"
#include "search/window/index.hpp"
#include "search/text/tokenizer.hpp"
#include "tenant/window.hpp"

namespace velk::http::routes {
namespace {


using Clock = std::chrono::steady_clock;

std::uint64_t micros_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
}

std::uint64_t limit_param(const QueryMap& query, std::uint64_t fallback) {
  return query_u64(query_value(query, "limit")).value_or(fallback);
}

json::Value results_json(std::span<const search::window::ScoredHit> hits, const tenant::Window& window,
                         std::uint64_t window_start, const access::SessionScope& allowed) {
  json::Value results = json::Value::array();
  for (const search::window::ScoredHit& hit : hits) {
    if (std::optional<json::Value> object =
            hit_to_json(hit.doc_id, window, window_start, allowed)) {
      results.push_back(std::move(*object));
    }
  }
  return results;
}

// What a window read ranks on while it holds the core's read lock, and when its ranking began.
// The candidates, one per window message, are the computing thread's scratch: a whole window's
// worth every request.
struct LockedRanking {
  LockedRanking(const core_read::WindowView& locked, const access::SessionScope& allowed)
      : view(locked), start(Clock::now()) {
    search_candidate_iter(*view.window, view.derived, view.hidden->deleted(),
                          view.hidden->restricted(), allowed, *candidates);
  }

  core_read::WindowView view;
  scratch::ThreadVector<search::window::SalienceCandidate> candidates;
  Clock::time_point start;
};

}  // namespace

std::string effective_search_session(std::optional<std::string_view> requested,
                                     const access::SessionScope& allowed) {
  if (!requested || !allowed.admits(*requested)) return {};
  return std::string(*requested);
}

std::optional<std::string> effective_fuzzy_session(std::optional<std::string_view> requested,
                                                   const access::SessionScope& allowed) {
  if (!requested || !allowed.admits(*requested)) return std::nullopt;
  return std::string(*requested);
}

search::window::ListedTerms fuzzy_listed_terms(const access::SessionScope& allowed) {
  return allowed.limited() ? search::window::ListedTerms::kVisible : search::window::ListedTerms::kAll;
}

std::optional<double> parse_threshold(std::optional<std::string_view> value) {
  if (!value || value->empty()) return std::nullopt;
  std::string_view text = *value;
  // from_chars takes a "-" but no "+"; a second sign after the "+" must still fail.
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  }
  double number = 0.0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, number, std::chars_format::general);
  // "nan(...)" is accepted by from_chars, but is no plain number word.
  if (ec != std::errc() || ptr != end || text.find('(') != std::string_view::npos) {
    return std::nullopt;
  }
  return number;
}

void search_candidate_iter(const tenant::Window& window, const tenant::DerivedTexts* derived,
                           const search::window::EntryHashSet& deleted,
                           const search::window::EntryHashSet& restricted,
                           const access::SessionScope& allowed,
                           std::vector<search::window::SalienceCandidate>& candidates) {
  const bool use_derived = derived != nullptr && derived->size() == window.size();
  candidates.clear();
  candidates.reserve(window.size());
  for (std::size_t i = 0; i < window.size(); ++i) {
    const tenant::WindowMessage& m = window[i];
    search::window::SalienceCandidate c;
    c.hidden = deleted.contains(m.entry_hash) || restricted.contains(m.entry_hash) ||
               !allowed.admits(m.session_id);
    if (!c.hidden) {
      c.session_id = m.session_id;
      c.type = m.type;
      c.content = m.content;
      if (use_derived) c.derived = &(*derived)[i];
    }
    candidates.push_back(c);
  }
}

std::optional<json::Value> hit_to_json(search::window::DocId doc_id, const tenant::Window& window,
                                       std::uint64_t window_start,
                                       const access::SessionScope& allowed) {
  if (doc_id < window_start || doc_id - window_start >= window.size()) return std::nullopt;
  const tenant::WindowMessage& m = window[doc_id - window_start];
  if (!allowed.admits(m.session_id)) return std::nullopt;
  json::Value object = json::Value::object();
  object["content"] = m.content;
  object["entryHash"] = m.entry_hash;
  object["sessionId"] = m.session_id;
  object["timestamp"] = m.timestamp;
  object["twigId"] = m.twig_id;
  object["twigPos"] = m.twig_pos;
  object["type"] = m.type;
  return object;
}

std::string read_text_param(const QueryMap& query) {
  if (std::optional<std::string_view> q = query_value(query, "q")) return std::string(*q);
  return std::string(query_value(query, "query").value_or(""));
}

boost::asio::awaitable<Result<Response>> handle_search(RouteInput input) {
  const access::SessionScope allowed = access::session_scope(input.principal);
  app::AppStateHandle state = std::move(input.state);
  std::string core_id = std::move(input.core_id);
  QueryMap query = std::move(input.query);
  const std::string text = read_text_param(query);
  if (text.empty()) {
    json::Value body = json::Value::object();
    body["results"] = json::Value::array();
    body["time"] = "0";
    body["total"] = 0;
    co_return json_response(200, body);
  }
  const std::uint64_t limit = limit_param(query, 10);
  const std::string session = effective_search_session(query_value(query, "sessionId"), allowed);

  CoreOrAnswer resolved = co_await resolve_core(state, core_id);
  if (!resolved) co_return std::move(resolved.error());
  tenant::CoreHandle core = std::move(*resolved);
  co_await core_read::prepare_window_index(state, core_id, core, text);

  json::Value body = json::Value::object();
  search::window::SalienceResult ranked;
  json::Value results;
  {
    auto rank = [&](const core_read::WindowView& locked) {
      const LockedRanking r(locked, allowed);
      std::optional<std::string_view> filter;
      if (!session.empty()) filter = session;
      ranked = search::window::rank_salience(*r.view.index, *r.candidates, text, limit, filter,
                                     r.view.window_start);
      perf::registry().query.record(micros_since(r.start));
      results = results_json(ranked.hits, *r.view.window, r.view.window_start, allowed);
    };
    co_await core_read::read_window(state, core, std::move(rank));
  }
  body["query"] = text;
  body["returned"] = results.size();
  body["results"] = std::move(results);
  body["searchTime"] = ranked.search_time;
  body["sessionId"] = session;
  body["totalMatches"] = ranked.total_matches;
  co_return json_response(200, body);
}

boost::asio::awaitable<Result<Response>> handle_fuzzy(RouteInput input) {
  const access::SessionScope allowed = access::session_scope(input.principal);
  app::AppStateHandle state = std::move(input.state);
  std::string core_id = std::move(input.core_id);
  QueryMap query = std::move(input.query);
  const std::string text = read_text_param(query);
  if (text.empty()) {
    json::Value body = json::Value::object();
    body["fuzzyMatches"] = json::Value::object();
    body["results"] = json::Value::array();
    body["threshold"] = 0.4;
    body["time"] = "0";
    body["total"] = 0;
    co_return json_response(200, body);
  }
  const std::uint64_t limit = limit_param(query, 10);
  const std::optional<double> threshold = parse_threshold(query_value(query, "threshold"));
  const std::optional<std::string> session =
      effective_fuzzy_session(query_value(query, "sessionId"), allowed);

  CoreOrAnswer resolved = co_await resolve_core(state, core_id);
  if (!resolved) co_return std::move(resolved.error());
  tenant::CoreHandle core = std::move(*resolved);
  co_await core_read::prepare_window_index(state, core_id, core, text);

  search::window::FuzzyLookupResult found;
  json::Value results;
  {
    auto look_up = [&](const core_read::WindowView& locked) {
      const LockedRanking r(locked, allowed);
      std::optional<std::string_view> filter;
      if (session) filter = *session;
      // The index is the core's own: when its trigram maps are still missing, the lookup builds
      // them on a private copy, so the core's index never changes here. The candidates already
      // hide what this caller may not read, so they also decide which terms it hears of.
      found = search::window::fuzzy_lookup(*r.view.index, *r.candidates, text, limit, threshold, filter,
                                   r.view.window_start, fuzzy_listed_terms(allowed));
      perf::registry().query.record(micros_since(r.start));
      results = results_json(found.hits, *r.view.window, r.view.window_start, allowed);
    };
    co_await core_read::read_window(state, core, std::move(look_up));
  }

  json::Value matches = json::Value::object();
  for (const auto& [token, terms] : found.fuzzy_matches) matches[token] = terms;
  json::Value body = json::Value::object();
  body["fuzzyMatches"] = std::move(matches);
  body["query"] = text;
  body["returned"] = results.size();
  body["results"] = std::move(results);
  body["searchTime"] = found.search_time;
  if (std::isfinite(found.threshold)) {
    body["threshold"] = found.threshold;
  } else {
    body["threshold"] = nullptr;
  }
  body["totalMatches"] = found.total_matches;
  co_return json_response(200, body);
}

}  // namespace velk::http::routes
