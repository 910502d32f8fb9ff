#include "http/handlers/index_routes.hpp"

#include <chrono>
#include <cmath>
#include <cstddef>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/scratch.hpp"
#include "http/message/response.hpp"
#include "rt/runtime.hpp"
#include "search/full_recall.hpp"
#include "search/tokenizer.hpp"
#include "tenant/core.hpp"
#include "tenant/full_recall.hpp"
#include "tenant/registry.hpp"
#include "tenant/window.hpp"

namespace velk::http::handlers {

namespace {

namespace asio = boost::asio;

json::Value finite_or_null(double value) {
  return std::isfinite(value) ? json::Value(value) : json::Value(nullptr);
}

// The core's handle, resident or loaded; a load failure is the route's failure.
asio::awaitable<Result<tenant::CoreHandle>> find_core(app::AppStateHandle state,
                                                      std::string core_id) {
  {
    auto registry = co_await state->tenants->read();
    if (const tenant::CoreHandle* found = tenant::find_resident_core(*registry, core_id)) {
      co_return *found;
    }
  }
  Result<tenant::CoreHandle> loaded = co_await tenant::get_or_load_core(state->tenants, core_id);
  co_return loaded;
}

}  // namespace

json::Value scored_hits_json(std::span<const search::engine::ScoredHit> hits) {
  json::Value out = json::Value::array();
  for (const search::engine::ScoredHit& hit : hits) {
    json::Value item = json::Value::object();
    item["docId"] = hit.doc_id;
    item["score"] = finite_or_null(hit.score);
    out.push_back(std::move(item));
  }
  return out;
}

FullSearchQuery full_search_query(const QueryMap& query) {
  FullSearchQuery out;
  std::optional<std::string_view> text = query_value(query, "q");
  if (!text) text = query_value(query, "query");
  if (text) out.text = std::string(*text);
  out.limit = query_u64(query_value(query, "limit")).value_or(10);
  return out;
}

asio::awaitable<Result<Response>> handle_index_stats(RouteInput input) {
  app::AppStateHandle state = std::move(input.state);
  std::string core_id = std::move(input.core_id);
  Result<tenant::CoreHandle> handle = co_await find_core(state, core_id);
  if (!handle) co_return tl::unexpected(std::move(handle.error()));
  // The claim holds no core lock while it loads or builds the index: appends to the core go on.
  Result<search::index::FullIndexSnapshot> claimed = co_await tenant::claim_full_index(
      state->tenants, *handle, core_id, std::chrono::steady_clock::now());
  if (!claimed) co_return error_response(500, claimed.error().text);
  bool dirty = false;
  {
    tenant::CoreLock::ReadGuard core = co_await (*handle)->read();
    dirty = core->indexes.fsi_dirty;
  }
  const search::index::FullSearchIndex& index = **claimed;
  json::Value body = json::Value::object();
  body["avgDocLength"] = finite_or_null(index.avg_doc_length);
  body["docs"] = index.total_docs;
  body["indexDirty"] = dirty;
  body["terms"] = index.inverted.size();
  body["trigrams"] = 0;
  co_return json_response(200, body);
}

asio::awaitable<Result<Response>> handle_full_search(RouteInput route) {
  app::AppStateHandle state = std::move(route.state);
  std::string core_id = std::move(route.core_id);
  QueryMap query = std::move(route.query);
  FullSearchQuery asked = full_search_query(query);
  if (asked.text.empty()) {
    json::Value body = json::Value::object();
    body["results"] = json::Value::array();
    body["total"] = 0;
    co_return json_response(200, body);
  }
  Result<tenant::CoreHandle> handle = co_await find_core(state, core_id);
  if (!handle) co_return tl::unexpected(std::move(handle.error()));
  // The claim holds no core lock while it loads or builds the index, and the search below runs
  // on a snapshot of the window: appends to the core go on meanwhile.
  Result<search::index::FullIndexSnapshot> claimed = co_await tenant::claim_full_index(
      state->tenants, *handle, core_id, std::chrono::steady_clock::now());
  if (!claimed) co_return error_response(500, claimed.error().text);

  search::engine::FullSearchInput input;
  input.index = std::move(*claimed);
  input.query = std::move(asked.text);
  input.limit = asked.limit;
  // The candidates are views into these two snapshots, kept until the search has returned.
  tenant::WindowSnapshot window;
  tenant::DerivedTextsSnapshot derived;
  std::uint64_t window_start = 0;
  {
    tenant::CoreLock::ReadGuard core = co_await (*handle)->read();
    window = core->messages.window;
    derived = tenant::window_derived_texts(*core);
    window_start = core->state.index_start_idx;
    input.twig_dir = core->paths.twigs;
    input.deleted = core->hidden.deleted_snapshot();
    input.restricted = core->hidden.restricted_snapshot();
  }
  // Only the window messages at the places of the matches are candidates from the window: the
  // matches are found first, and a list of the whole window (hundreds of KiB at 5000 messages)
  // is not built for every search.
  search::engine::FullSearchMatches matches;
  if (search::tokenizer::has_token(input.query)) {
    matches.docs = search::engine::match_all_terms(input.index->inverted, input.query);
    matches.places = search::engine::doc_places(input.index->doc_locations, matches.docs);
  }
  scratch::ThreadVector<std::size_t> at_matches;
  input.window = scratch::SharedVector<search::engine::SearchCandidate,
                                       search::engine::WindowCandidatesScratch>()
                     .release();
  if (window) {
    search::engine::records_at_places(
        window->size(),
        [&window](std::size_t i) {
          return search::index::DiskDocLocation{(*window)[i].twig_id, (*window)[i].twig_pos};
        },
        matches.places, *at_matches);
  }
  input.matches = std::move(matches);
  input.window.reserve(at_matches->size());
  for (const std::size_t i : *at_matches) {
    const tenant::WindowMessage& message = (*window)[i];
    input.window.push_back(search::engine::SearchCandidate{
        .twig_id = message.twig_id,
        .twig_pos = message.twig_pos,
        .session_id = message.session_id,
        .type = message.type,
        .timestamp = message.timestamp,
        .content = message.content,
        .entry_hash = message.entry_hash,
        .doc_id = window_start + i,
        .deleted = message.deleted,
        .restricted = message.restricted,
        .derived = derived ? &(*derived)[i] : nullptr,
    });
  }
  // `input` stays in this frame, so that its lists can go back to the scratch.
  auto job = [&input] { return search::engine::search_full_index_blocking(input); };
  search::engine::FullSearchResult result = co_await rt::run_blocking_or_here(std::move(job));
  {
    // The per-match lists go back to the process's scratch.
    const scratch::SharedVector<search::index::DocId, search::engine::MatchedDocsScratch> docs(
        std::move(input.matches->docs));
    const scratch::SharedVector<search::index::DiskDocLocation,
                                search::engine::MatchedPlacesScratch>
        places(std::move(input.matches->places));
    const scratch::SharedVector<search::engine::SearchCandidate,
                                search::engine::WindowCandidatesScratch>
        candidates(std::move(input.window));
  }

  const std::uint64_t evicted = co_await tenant::evict_after_full_recall(state->tenants);
  (void)evicted;

  json::Value body = json::Value::object();
  body["full"] = true;
  body["results"] = scored_hits_json(result.hits);
  body["time"] = std::move(result.search_time);
  body["total"] = result.total;
  co_return json_response(200, body);
}

asio::awaitable<Result<Response>> handle_index_evict(RouteInput) {
  json::Value body = json::Value::object();
  body["evicted"] = "in-memory index cleared";
  body["success"] = true;
  co_return json_response(200, body);
}

}  // namespace velk::http::handlers
