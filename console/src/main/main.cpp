#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "main/cli.hpp"

int main(int argc, char** argv) {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::fputs("dorn-ctl: the HTTP client could not be initialised\n", stderr);
    return 1;
  }
  const std::vector<std::string> args(argv, argv + argc);
  const int code = dorn_ctl::run(args);
  std::fflush(stdout);
  std::fflush(stderr);
  curl_global_cleanup();
  return code;
}
