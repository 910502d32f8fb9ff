#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "http/message/http_message.hpp"
#include "http/message/request.hpp"
#include "http/message/route_input.hpp"
#include "http/routes/message_names.hpp"
#include "search/window/engine.hpp"

// The routes around a core's full search index: its size (GET /index/stats), a search of the
// core's whole history (GET /full/search) and the owner's eviction call (POST /index/evict). The
// reads and their lock rules are core_read's (core_read/full_index_reads.hpp).
namespace velk::http::routes {

// ---- Decisions (pure) ----

// The JSON form of ranked hits: [{"docId": n, "score": x}, ...] in the given order, "docId"
// before "score"; a score that is not finite is null; no hits give [].
[[nodiscard]] json::Value scored_hits_json(std::span<const search::window::ScoredHit> hits);

// What GET /full/search asks for.
struct FullSearchQuery {
  // "q", else "query", else empty; "q" wins also when it is empty.
  std::string text;
  // "limit" as query_u64 reads it, else 10 (0 is accepted).
  std::uint64_t limit = 10;

  friend bool operator==(const FullSearchQuery&, const FullSearchQuery&) = default;
};
[[nodiscard]] FullSearchQuery full_search_query(const QueryMap& query);

// ---- Handlers ----
// A core that cannot be loaded ends either route with the load's error (answered 500 by the
// connection); an index that cannot be made resident answers 500 {"error": its text}.

// GET /index/stats: core_read::index_stats, 200 {"avgDocLength": the full index's mean document
// length (null when not finite), "docs": its document count, "indexDirty", "terms": its term
// count, "trigrams": 0}. Locks: those of index_stats.
boost::asio::awaitable<Result<Response>> handle_index_stats(RouteInput input);

// GET /full/search: an empty text answers 200 {"results": [], "total": 0} before any core is
// looked up or loaded. Otherwise core_read::full_search of the text and limit, 200 {"full":
// true, "results": scored_hits_json, "time": the search time, "total": hits before the limit}.
// Locks: those of full_search.
boost::asio::awaitable<Result<Response>> handle_full_search(RouteInput route);

// POST /index/evict: 200 {"evicted": "in-memory index cleared", "success": true}; looks up,
// loads and changes nothing. Never fails.
boost::asio::awaitable<Result<Response>> handle_index_evict(RouteInput input);

}  // namespace velk::http::routes
