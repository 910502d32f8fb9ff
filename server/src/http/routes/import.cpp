#include "http/routes/import.hpp"

#include <filesystem>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "core_write/import.hpp"
#include "envcfg/envcfg.hpp"
#include "http/routes/frame.hpp"
#include "http/message/response.hpp"
#include "tenant/import_swap.hpp"

namespace velk::http::routes {
namespace {

namespace stdfs = std::filesystem;

using message::Response;
namespace import_swap = tenant::import_swap;

// Bytes of the body gathered before each write to its file.
constexpr std::size_t kSpoolBlock = 1 << 20;

// The body `reader` streams written to a new file under the core's directory, bounded by
// VELK_MAX_IMPORT_SIZE; the file is removed again when that fails.
boost::asio::awaitable<Result<stdfs::path>> spool_body(std::shared_ptr<message::BodyReader> reader,
                                                       stdfs::path core_root) {
  Result<stdfs::path> file = co_await import_swap::new_body_file(std::move(core_root));
  if (!file) co_return fail(std::move(file.error()));
  const std::uint64_t limit = envcfg::max_import_size();
  std::string pending;
  for (bool end = false; !end || !pending.empty();) {
    if (!end && pending.size() < kSpoolBlock) {
      Result<std::string> piece = co_await reader->read_piece(limit);
      if (!piece) {
        co_await import_swap::remove_body_file(*file);
        co_return fail(std::move(piece.error()));
      }
      end = piece->empty();
      pending += *piece;
      continue;
    }
    Status written = co_await import_swap::append_body(*file, std::move(pending));
    pending = std::string();
    if (!written) {
      co_await import_swap::remove_body_file(*file);
      co_return fail(std::move(written.error()));
    }
  }
  co_return file;
}

Response import_answer(const core_write::ImportOutcome& outcome) {
  json::Value errors = json::Value::array();
  for (const std::string& error : outcome.errors) errors.push_back(error);
  json::Value answer = json::Value::object();
  answer["errors"] = std::move(errors);
  answer["imported"] = outcome.messages;
  answer["messages"] = outcome.messages;
  answer["sessions"] = outcome.sessions;
  answer["success"] = true;
  return message::json_response(200, answer);
}

}  // namespace

boost::asio::awaitable<Result<Response>> handle_import(message::RouteInput input) {
  app::AppStateHandle state = std::move(input.state);
  std::string core_id = std::move(input.core_id);
  routes::CoreOrAnswer resolved = co_await routes::resolve_core(state, core_id, 500);
  if (!resolved) co_return std::move(resolved.error());
  // A body that comes over the connection is received with no lock held, so that a slow upload
  // delays no one; one already in memory is written out once the core is held.
  std::optional<stdfs::path> body_file;
  if (input.body_reader) {
    Result<stdfs::path> spooled =
        co_await spool_body(std::move(input.body_reader), (*resolved)->unlocked().paths.root);
    if (!spooled) co_return fail(std::move(spooled.error()));
    body_file = std::move(*spooled);
  }
  Result<core_write::ImportOutcome> outcome = co_await core_write::import_document(
      state, core_id, std::move(*resolved), body_file, std::move(input.body_text));
  if (!outcome) co_return fail(std::move(outcome.error()));
  switch (outcome->kind) {
    case core_write::ImportOutcome::Kind::kImported:
      break;
    case core_write::ImportOutcome::Kind::kUnavailable:
      co_return message::error_response(500, outcome->error);
  }
  co_return import_answer(*outcome);
}

}  // namespace velk::http::routes
