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
#include "search/engine.hpp"

// The routes around a core's full search index: its size (GET /index/stats), a search of the
// core's whole history (GET /full/search) and the owner's eviction call (POST /index/evict).
// GET /index/stats makes the index resident with tenant::ensure_full_index under the core's write
// lock, held until its answer is built. GET /full/search claims it as a full recall does
// (tenant::claim_full_index, no core lock across a load or a build) and searches it with no lock
// held, so a search of a large history never holds up the core's appends.
namespace velk::http::handlers {

// ---- Decisions (pure) ----

// The JSON form of ranked hits: [{"docId": n, "score": x}, ...] in the given order, "docId"
// before "score"; a score that is not finite is null; no hits give [].
[[nodiscard]] json::Value scored_hits_json(std::span<const search::engine::ScoredHit> hits);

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
// connection); a failed tenant::claim_full_index answers 500 {"error": its text}. The core is
// found with tenant::find_resident_core under a short registry read lock, else loaded with
// tenant::get_or_load_core. Locks: registry (read, released); those of get_or_load_core; those
// of the claim, which holds no core lock across a load or a build; then the core (read) for
// GET /index/stats's dirty flag, and for GET /full/search for the copies, then those of the
// eviction, one after another.

// GET /index/stats: 200 {"avgDocLength": the claimed full index's mean document length (null
// when not finite), "docs": its document count, "indexDirty": CoreIndexes::fsi_dirty, "terms": its
// term count, "trigrams": 0}.
boost::asio::awaitable<Result<Response>> handle_index_stats(RouteInput input);

// GET /full/search: an empty text answers 200 {"results": [], "total": 0} before any core is
// looked up or loaded. Otherwise the core is found or loaded as above (not relocked), its full
// index claimed with tenant::claim_full_index (a failure answers 500 {"error": its text}), and
// engine::search_full_index_blocking run on the blocking pool over the claimed index with its
// matches found first, the window messages at their places (doc id = index start + position),
// the twig directory and the deleted and restricted entry hashes, all copied or shared under one
// short read lock of the core; then tenant::evict_after_full_recall. 200 {"full": true,
// "results": scored_hits_json, "time": the search time, "total": hits before the limit}.
boost::asio::awaitable<Result<Response>> handle_full_search(RouteInput route);

// POST /index/evict: 200 {"evicted": "in-memory index cleared", "success": true}; looks up,
// loads and changes nothing. Never fails.
boost::asio::awaitable<Result<Response>> handle_index_evict(RouteInput input);

}  // namespace velk::http::handlers
