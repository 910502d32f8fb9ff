#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "rt/runtime.hpp"
#include "serve/entry.hpp"
#include "tenant/memory.hpp"

namespace {

boost::asio::awaitable<void> run_entry(std::vector<std::string> args, int* exit_code) {
  *exit_code = co_await velk::serve::server_main(std::move(args));
}

}  // namespace

int main(int argc, char** argv) {
  // Before the runtime starts its threads, which the allocator options are meant for.
  velk::tenant::tune_allocator();
  std::vector<std::string> args(argv, argv + argc);
  std::optional<velk::rt::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }
  int exit_code = 0;
  runtime->run(run_entry(std::move(args), &exit_code));
  if (exit_code != 0) {
    // A failed start or a failed server ends at once: nothing that still runs is flushed.
    std::fflush(stderr);
    std::_Exit(exit_code);
  }
  return 0;
}
