#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.hpp"
#include "http/message/http_message.hpp"
#include "http/message/request.hpp"
#include "http/message/route_input.hpp"
#include "search/full_index.hpp"

// GET /suggest: the terms of a core's full search index that complete a prefix. The vocabulary
// spans every session, so the route admits only callers valid for the whole core.
namespace velk::http::handlers {

// At most `limit` terms of `index` that begin (bytewise) with the Unicode-lowercased `prefix`, in
// ascending byte order. Pure.
[[nodiscard]] std::vector<std::string> collect_prefix_suggestions(
    const search::index::FullSearchIndex& index, std::string_view prefix, std::uint64_t limit);

// "prefix" (else "q", else empty) and "limit" (default 10). A prefix under two bytes answers []
// without touching the core. Otherwise the suggestions of the resident full index under the
// core's read lock; without one, of the index tenant::claim_full_index makes, whose failure
// answers 500 {"error": text}. Answers a bare JSON array; 400 {"error": text} when the core
// cannot be loaded. Locks: resolve_core's; the core (read), released; then, without a resident
// index, those of the claim, which holds no core lock across a load or a build.
boost::asio::awaitable<Result<Response>> handle_suggest(RouteInput input);

}  // namespace velk::http::handlers
