// The baseline of read_path.sh: SQLite FTS5 over the contents of one core's twig files, in an
// in-memory database, answering each query with the ten best rows by bm25.
//
//   velk_fts5_core <twigs dir> <runs per query> <query> [<query> ...]
//
// Prints one line per query: query="<q>" rows=<n> p50_ms=<n> p99_ms=<n> (one run is the
// statement stepped to its end), after a line with the number of messages indexed.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "base/json.hpp"
#include "common.hpp"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string read_all(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <twigs dir> <runs per query> <query>...\n", argv[0]);
    return 2;
  }
  const stdfs::path twigs = argv[1];
  const long runs = std::strtol(argv[2], nullptr, 10);
  if (runs <= 0) return 2;

  std::vector<stdfs::path> files;
  std::error_code ec;
  for (const stdfs::directory_entry& entry : stdfs::directory_iterator(twigs, ec)) {
    if (entry.path().extension() == ".jsonl") files.push_back(entry.path());
  }
  if (ec || files.empty()) {
    std::fprintf(stderr, "%s: no twig files\n", twigs.c_str());
    return 1;
  }
  std::sort(files.begin(), files.end());

  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK ||
      sqlite3_exec(db, "CREATE VIRTUAL TABLE m USING fts5(content)", nullptr, nullptr, nullptr) !=
          SQLITE_OK) {
    std::fprintf(stderr, "fts5 unavailable\n");
    return 1;
  }
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO m(content) VALUES (?)", -1, &insert, nullptr);
  std::size_t messages = 0;
  for (const stdfs::path& file : files) {
    const std::string text = read_all(file);
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      velk::Result<velk::json::Value> line =
          velk::json::parse(std::string_view(text).substr(start, end - start));
      start = end + 1;
      if (!line || !line->is_object() || !line->contains("content")) continue;
      const auto& content = (*line)["content"];
      if (!content.is_string()) continue;
      const std::string& bytes = content.get_ref<const std::string&>();
      sqlite3_bind_text(insert, 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
      ++messages;
    }
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  std::printf("messages=%zu\n", messages);

  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "SELECT rowid FROM m WHERE m MATCH ? ORDER BY rank LIMIT 10", -1, &select,
                     nullptr);
  for (int q = 3; q < argc; ++q) {
    const std::string query = argv[q];
    std::vector<std::int64_t> micros;
    long rows = 0;
    for (long i = 0; i < runs; ++i) {
      const Clock::time_point begin = Clock::now();
      sqlite3_bind_text(select, 1, query.data(), static_cast<int>(query.size()), SQLITE_STATIC);
      rows = 0;
      while (sqlite3_step(select) == SQLITE_ROW) ++rows;
      sqlite3_reset(select);
      micros.push_back(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begin).count());
    }
    std::printf("query=\"%s\" rows=%ld p50_ms=%.3f p99_ms=%.3f\n", query.c_str(), rows,
                velk::bench::percentile(micros, 0.50) / 1000.0,
                velk::bench::percentile(micros, 0.99) / 1000.0);
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  return 0;
}
