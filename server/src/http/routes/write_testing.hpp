#pragma once

// Helpers for the tests of the write handlers. Test code only.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "access/principal.hpp"
#include "app/app_state.hpp"
#include "base/json.hpp"
#include "base/testing.hpp"
#include "http/message/http_message.hpp"
#include "http/message/route_input.hpp"
#include "http/routes/append.hpp"
#include "http/routes/message_names.hpp"
#include "http/routes/testing.hpp"
#include "rt/runtime.hpp"
#include "state/tenant_state.hpp"
#include "tenant/registry.hpp"
#include "wal/testing.hpp"

namespace velk::http::routes::write_testing {

namespace stdfs = std::filesystem;

using testing::body_of;
using testing::TempDir;

using test_support::ScopedEnv;

// Runs `task` on a fresh multi-threaded runtime and returns its result.
template <class T>
T run_task(boost::asio::awaitable<T> task) {
  return testing::run(std::move(task));
}

inline void run_task(boost::asio::awaitable<void> task) { testing::run(std::move(task)); }

// "a,b" -> {"a", "b"}; "" -> {}. For coroutines, whose frames must not hold the array behind a
// braced list (g++ 12 fails to compile that).
inline std::vector<std::string> ids(const std::string& csv) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < csv.size()) {
    const std::size_t comma = csv.find(',', start);
    const std::size_t end = comma == std::string::npos ? csv.size() : comma;
    out.push_back(csv.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Loads core `core_id` and records the sessions in its state and its state file (as POST
// /session/start would).
inline boost::asio::awaitable<tenant::CoreHandle> core_with_sessions(
    app::AppStateHandle state, std::string core_id, std::vector<std::string> sessions) {
  Result<tenant::CoreHandle> handle = co_await tenant::get_or_load_core(state->tenants, core_id);
  if (!handle) co_return nullptr;
  {
    auto core = co_await (*handle)->write();
    for (std::string& id : sessions) {
      SessionInfo info;
      info.id = id;
      info.created_at = "2026-01-01T00:00:00+00:00";
      core->state.upsert_session(std::move(id), std::move(info));
    }
    // On disk too, so that a core reloaded from its files still has them.
    Status persisted = co_await state::persist_state(core->paths.root, core->state.clone());
    if (!persisted) co_return nullptr;
  }
  co_return std::move(*handle);
}

// POST /message as the router hands it over, from the caller whose
// core_write::idempotency_caller() is `caller`: "owner", "anonymous" or "agent:" and a key id.
inline boost::asio::awaitable<Response> append_message(app::AppStateHandle state,
                                                       std::string core_id, json::Box body,
                                                       std::string_view caller) {
  access::Principal principal;
  if (caller == "owner") {
    principal.who = access::Principal::Owner{};
  } else if (caller.starts_with("agent:")) {
    access::AgentBinding binding;
    binding.key_id = std::string(caller.substr(6));
    principal.who = access::Principal::Agent{std::move(binding)};
  }
  return testing::call_route(&handle_append_message, {.state = std::move(state),
                                                      .core_id = std::move(core_id),
                                                      .body = std::move(body),
                                                      .principal = std::move(principal)});
}

// The resident live core of `core_id`, or null.
inline boost::asio::awaitable<tenant::CoreHandle> resident_core(app::AppStateHandle state,
                                                                std::string core_id) {
  return testing::resident(std::move(state), std::move(core_id));
}

// The lines of a text file without their line feeds; empty when it cannot be read.
inline std::vector<std::string> file_lines(const stdfs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every line of every WAL segment of a core directory, in name order.
using wal::testing::wal_lines;

}  // namespace velk::http::routes::write_testing
