// The baseline for GET /health: a minimal Boost.Beast HTTP/1.1 server on the same I/O model as
// velk-core (one multi-threaded io_context, one coroutine per connection, keep-alive) that
// answers every request with the health JSON. Compare under the same load:
//
//   build/bench/server/bench/velk_health_min_server 18801 &
//   VELK_PORT=18802 VELK_BASE_DIR=$(mktemp -d) build/bench/server/velk-core &
//   for c in 1 16 128; do
//     wrk -t $(( c < 4 ? c : 4 )) -c $c -d 10s --latency http://127.0.0.1:18801/health
//     wrk -t $(( c < 4 ? c : 4 )) -c $c -d 10s --latency http://127.0.0.1:18802/health
//   done

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kBody =
    R"({"initialized":true,"service":"velk-memory-core","status":"ok","version":"2.5.49-unified"})";

asio::awaitable<void> serve(tcp::socket socket) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    auto [read_error, read] = co_await http::async_read(socket, buffer, request, kAwait);
    if (read_error) co_return;
    http::response<http::string_body> response(http::status::ok, request.version());
    response.set(http::field::content_type, "application/json");
    response.body() = kBody;
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    auto [write_error, written] = co_await http::async_write(socket, response, kAwait);
    if (write_error || !request.keep_alive()) co_return;
  }
}

asio::awaitable<void> listen(asio::io_context& context, tcp::acceptor acceptor) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(asio::make_strand(context), kAwait);
    if (error) continue;
    socket.set_option(tcp::no_delay(true));
    asio::any_io_executor executor = socket.get_executor();
    asio::co_spawn(executor, serve(std::move(socket)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto port = static_cast<unsigned short>(argc > 1 ? std::atoi(argv[1]) : 18801);
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  asio::io_context context(static_cast<int>(threads));
  tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::co_spawn(context, listen(context, std::move(acceptor)), asio::detached);
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&context] { context.run(); });
  context.run();
  for (std::thread& t : pool) t.join();
}
