#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "serve/signal.hpp"

namespace velk::app {
struct AppState;
}  // namespace velk::app

// The server-run stage: from the shared state to the end of the shutdown flush. The program
// entry and the embedding interface both run it.
namespace velk::serve {

// A socket address to listen on, as an IP address literal and a port.
struct ListenAddress {
  std::string ip;  // "127.0.0.1", "::1": no brackets
  std::uint16_t port = 0;

  // "127.0.0.1:18791", "[::1]:18791": the standard form, IPv6 in brackets and in its shortest
  // form.
  [[nodiscard]] std::string text() const;
  [[nodiscard]] bool is_v6() const;

  friend bool operator==(const ListenAddress&, const ListenAddress&) = default;
};

// The address `host` + ":" + `port`: `host` must be a dotted-quad IPv4 literal ("127.0.0.1") or
// an IPv6 literal in square brackets ("[::1]"). Host names are never resolved; an IPv6 literal
// without brackets, a zone index ("%eth0") or any other text gives nullopt. Pure.
[[nodiscard]] std::optional<ListenAddress> parse_listen_address(std::string_view host,
                                                                std::uint16_t port);

// Builds the shared state for `data_dir` (AppState::create), registers for the shutdown
// notification at once (a Ctrl+C or POST /shutdown from then on is never lost), starts the
// Ctrl+C task for the signals `listen` names, publishes the runtime settings bridge, starts the
// background maintenance, binds `address` and serves until a notification of `AppState::shutdown`
// has drained every connection. Then, for every resident core whose full-index dirty flag is set,
// clears that flag and its persist-pending flag ("[shutdown] FSI dirty flag cleared for tenant {}
// (no persist, rebuilt on demand)"), runs the shutdown flush and logs "[server] Shutdown complete".
// Failures: "error binding to {}: {}" when the listener cannot be bound, and "Server error: {}"
// when the server fails (already logged as "[server] Server error: {}"); neither runs the flag
// clearing or the flush. Must run on a task of an rt::Runtime.
boost::asio::awaitable<Status> run_server(
    std::filesystem::path data_dir, ListenAddress address,
    serve::Listen listen = serve::Listen::kInterruptAndTerminate);

// The shutdown sequence's flag clearing on its own: for each resident core (ids copied under
// the registry's read lock, each looked up again; evicted ones skipped) takes the core's write
// lock and, when `fsi_dirty` is set, clears it and `state_dirty` and logs the line above. Never
// holds the registry lock and a core lock together. Returns the ids it cleared.
boost::asio::awaitable<std::vector<std::string>> clear_fsi_dirty_flags(
    std::shared_ptr<app::AppState> state);

}  // namespace velk::serve
