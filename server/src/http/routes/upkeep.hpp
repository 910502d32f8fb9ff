#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.hpp"
#include "base/result.hpp"
#include "http/message/http_message.hpp"
#include "http/message/route_input.hpp"

// The upkeep routes over a core's write-ahead log and message file, and the status and
// telemetry answers that touch no core. Log target velk_core::http::router.
namespace velk::http::routes {

using message::Response;

// GET /wal/status: 200 {"dir": the WAL directory, "entries": the entries wal::read_entries
// returns, "files": directory entries whose name starts with wal::kSegmentStart (0 when it cannot
// be listed)}; a WAL that cannot be read answers 200 {"entries": 0, "files": 0}. Fails with the
// text of a core that cannot be loaded. Locks: `tenants` (read, released), the core (read, held).
boost::asio::awaitable<Result<Response>> handle_wal_status(message::RouteInput input);

// POST /wal/replay (owner-only by the router): every WAL entry applied with
// tenant::replay_wal_entry, in replay order; then "state.json" written, and only once it is the
// segments deleted, as a load does, so that no entry is ever lost; a failed deletion logs "[Velk]
// WAL clear after replay failed for {core id}: {error}" (warn) and changes no answer. Answers 200
// {"replayed": n, "success": true}, with n 0 when the WAL cannot be read (nothing else happens
// then). A failed state write logs "[Velk] persist_state failed: {error}", counts
// persist_failures_total, keeps the segments, leaves the core marked for persistence and answers
// 500 {"detail": error, "error": "WAL_REPLAY_PERSIST_FAILED", "persistDegraded": true,
// "replayed": n}. Fails with the text of a core that cannot be loaded. Locks: `tenants` (read,
// released), the core (write, held to the end).
boost::asio::awaitable<Result<Response>> handle_wal_replay(message::RouteInput input);

// POST /prune (owner-only by the router), the core resolved first: with VELK_MAX_MESSAGES 0 200
// {"message": "MAX_MESSAGES=0, pruning disabled", "pruned": 0, "success": true}, nothing read;
// otherwise 200 {"pruned": total - max when positive else 0, "remaining": the smaller of total
// and max, "success": true} over the twig files' message count (0 when they cannot be read),
// after storage::compact::compact_jsonl of the core directory, whose outcome is ignored. Twig
// files are never shortened. Fails with the text of a core that cannot be loaded. Locks:
// `tenants` (read, released), the core (read, held).
boost::asio::awaitable<Result<Response>> handle_prune(message::RouteInput input);

// The fixed answers, built anew each time; none reads its input or a core. Never fail.
// GET /audit/log: 200 {"count": 0, "entries": [], "message": "Audit log available in server logs"}.
boost::asio::awaitable<Result<Response>> audit_log_answer(message::RouteInput input);
// GET /audit/download: 200 {"available": false, "message": "Audit logs in server log output"}.
boost::asio::awaitable<Result<Response>> audit_download_answer(message::RouteInput input);
// GET /health/workers: 200 {"workerTotal": 1, "workerUp": 1, "workers": [{"letter": "a",
// "port": 0, "up": true}]}.
boost::asio::awaitable<Result<Response>> health_workers_answer(message::RouteInput input);

// GET /stats/perf: 200 perf::telemetry_report() of the moment. Takes no lock; never fails.
boost::asio::awaitable<Result<Response>> stats_perf_answer(message::RouteInput input);
// POST /stats/perf/reset (owner-only by the router): perf::reset_all(), then 200 {"reset": true,
// "success": true}. Takes no lock; never fails.
boost::asio::awaitable<Result<Response>> stats_perf_reset_answer(message::RouteInput input);

}  // namespace velk::http::routes
