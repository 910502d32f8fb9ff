// The file work a route cannot avoid, done alone over the same files, as the baselines of the
// view, maintenance and background benchmark scripts. One subject a run, so that the peak
// resident set is that subject's:
//
//   velk_raw_baseline load    <twigs dir> [runs = 5]   storage::load_messages of every twig file
//   velk_raw_baseline lines   <twigs dir> [runs = 5]   read each twig file and json::parse each
//                                                      line: the floor of a core's first load
//   velk_raw_baseline verify  <twigs dir> [runs = 5]   read each twig file, parse and rehash each
//                                                      line, frontier root per twig, then the
//                                                      pairwise root of the twig roots
//   velk_raw_baseline parse   <json file> [runs = 3]   the file read and parsed by json::parse
//   velk_raw_baseline persist <state file> [runs = 20] the file's bytes written to a temporary
//                                                      file beside it and renamed over it
//
// Prints one line: subject=<name> runs=<n> median_ms=<t> min_ms=<t> rss_kb=<VmRSS before the
// first run> peak_kb=<VmHWM after the last> items=<messages, bytes or roots of the last run>.
// Exits 1 when a run fails.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "merkle/merkle.hpp"
#include "message/hash.hpp"
#include "message/record.hpp"
#include "rt/testing.hpp"
#include "storage/load.hpp"

namespace {

using namespace velk;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::uint64_t status_kb(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key.size() == field.size() + 1 && key.compare(0, field.size(), field) == 0) {
      std::uint64_t kb = 0;
      in >> kb;
      return kb;
    }
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

bool read_file(const stdfs::path& path, std::string& out) {
  std::error_code ec;
  const std::uintmax_t size = stdfs::file_size(path, ec);
  std::ifstream in(path, std::ios::binary);
  if (ec || !in) return false;
  out.resize(size);
  in.read(out.data(), static_cast<std::streamsize>(size));
  return static_cast<std::uintmax_t>(in.gcount()) == size;
}

// The twig files in ascending id order, as the routes walk them.
std::vector<stdfs::path> twig_files(const stdfs::path& dir) {
  std::vector<stdfs::path> files;
  std::error_code ec;
  for (const stdfs::directory_entry& e : stdfs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("twig_") && name.ends_with(".jsonl")) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// -1 when the run failed.
std::int64_t run_load(const stdfs::path& twigs) {
  Result<std::vector<message::LoadedMessage>> loaded =
      rt::testing::run(storage::load_messages(twigs));
  return loaded ? static_cast<std::int64_t>(loaded->size()) : -1;
}

// -1 when a file cannot be read; a line that does not parse is passed over, as a load counts it.
std::int64_t run_lines(const stdfs::path& twigs) {
  std::int64_t values = 0;
  std::string text;
  for (const stdfs::path& file : twig_files(twigs)) {
    if (!read_file(file, text)) return -1;
    std::string_view rest = text;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      if (json::parse(line)) ++values;
    }
  }
  return values;
}

std::int64_t run_verify(const stdfs::path& twigs) {
  std::vector<std::string> twig_roots;
  std::string text;
  for (const stdfs::path& file : twig_files(twigs)) {
    if (!read_file(file, text)) return -1;
    merkle::MerkleFrontier frontier;
    std::string_view rest = text;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      if (line.empty()) continue;
      Result<json::Value> value = json::parse(line);
      if (!value) return -1;
      const message::LoadedMessage m = message::LoadedMessage::from_twig_value(*value, false);
      if (message::entry_hash(m.session_id, m.type, m.content, m.timestamp) != m.entry_hash) {
        return -1;
      }
      frontier.push(m.entry_hash);
    }
    twig_roots.push_back(frontier.root());
  }
  if (twig_roots.empty()) return 0;
  const std::string root = merkle::merkle_root(twig_roots);
  return root.size() == 64 ? static_cast<std::int64_t>(twig_roots.size()) : -1;
}

std::int64_t run_parse(const stdfs::path& file) {
  std::string text;
  if (!read_file(file, text)) return -1;
  Result<json::Value> value = json::parse(text);
  return value ? static_cast<std::int64_t>(text.size()) : -1;
}

std::int64_t run_persist(const stdfs::path& file) {
  std::string text;
  if (!read_file(file, text)) return -1;
  const stdfs::path tmp = stdfs::path(file).concat(".bench-tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return -1;
  }
  std::error_code ec;
  stdfs::rename(tmp, file, ec);
  return ec ? -1 : static_cast<std::int64_t>(text.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s load|lines|verify|parse|persist <path> [runs]\n", argv[0]);
    return 2;
  }
  const std::string subject = argv[1];
  const stdfs::path path = argv[2];
  std::function<std::int64_t(const stdfs::path&)> run;
  int runs = 5;
  if (subject == "load") {
    run = run_load;
  } else if (subject == "lines") {
    run = run_lines;
  } else if (subject == "verify") {
    run = run_verify;
  } else if (subject == "parse") {
    run = run_parse;
    runs = 3;
  } else if (subject == "persist") {
    run = run_persist;
    runs = 20;
  } else {
    return 2;
  }
  if (argc > 3) runs = std::max(1, std::atoi(argv[3]));

  const std::uint64_t rss_before = status_kb("VmRSS");
  std::vector<double> ms;
  std::int64_t items = 0;
  for (int i = 0; i < runs; ++i) {
    const Clock::time_point t0 = Clock::now();
    items = run(path);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (items < 0) {
      std::fprintf(stderr, "%s %s: run %d failed\n", subject.c_str(), path.c_str(), i);
      return 1;
    }
  }
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  std::printf("subject=%s runs=%d median_ms=%.3f min_ms=%.3f rss_kb=%llu peak_kb=%llu items=%lld\n",
              subject.c_str(), runs, sorted[sorted.size() / 2], sorted.front(),
              static_cast<unsigned long long>(rss_before),
              static_cast<unsigned long long>(status_kb("VmHWM")), static_cast<long long>(items));
  return 0;
}
