// The SQLite baseline of the write path: the table a user would write for chat messages (the
// message's columns, an index on sessionId, the timestamp left to the database), written by N
// threads for a fixed time, each thread with its own connection, in WAL mode with
// synchronous=FULL, so that every commit is on disk when it returns, as an acknowledged append
// is. The client hashes nothing and no column is unique but the row id.
//
//   velk_sqlite_bench --threads 16 --rows-per-txn 1 --seconds 10 [--files 1] [--dir .]
//
// Thread t writes to database file t % files (16 files stand for 16 cores, each with its own
// log). Prints one line:
//   rows_per_s=<n> txn_per_s=<n> p50_ms=<n> p99_ms=<n> rows=<n> errors=<n>
// with the latency of one transaction from BEGIN to the return of COMMIT. Exits 1 when any
// statement failed (busy past the timeout included).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>
#include <unistd.h>

#include "common.hpp"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// SQLite's busy handler is not fair: on a slow disk one of 64 threads can lose the write lock for
// longer than half a minute, and a timeout would end the baseline instead of measuring it.
constexpr int kBusyTimeoutMs = 600000;
constexpr std::size_t kContentBytes = 200;

// The columns a caller gives a message, and the per-session index a store of turns needs to
// read a session back in order. versus.sh gives PostgreSQL the same table.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS messages ("
    " id INTEGER PRIMARY KEY,"
    " sessionId TEXT NOT NULL,"
    " type TEXT NOT NULL,"
    " timestamp TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),"
    " content TEXT NOT NULL,"
    " \"from\" TEXT,"
    " from_id TEXT,"
    " sourceId TEXT,"
    " model TEXT);"
    "CREATE INDEX IF NOT EXISTS messages_session ON messages(sessionId, id);";

constexpr const char* kInsert =
    "INSERT INTO messages (sessionId, type, content) VALUES (?1, ?2, ?3)";

struct Options {
  int threads = 1;
  int rows_per_txn = 1;
  int files = 1;
  double seconds = 10;
  stdfs::path dir = stdfs::current_path();
};

struct ThreadResult {
  std::vector<std::int64_t> txn_us;
  std::uint64_t rows = 0;
  std::uint64_t errors = 0;
};

bool exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  std::fprintf(stderr, "sqlite: %s: %s\n", sql, message ? message : "?");
  sqlite3_free(message);
  return false;
}

sqlite3* open_db(const stdfs::path& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    std::fprintf(stderr, "sqlite: cannot open %s\n", file.c_str());
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (!exec(db, "PRAGMA synchronous=FULL")) {
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

bool insert_row(sqlite3_stmt* insert, const std::string& tag, int thread, std::uint64_t n) {
  const std::string session = "bench-" + tag + "-t" + std::to_string(thread);
  const std::string content = velk::bench::message_content(tag, thread, n, kContentBytes);
  sqlite3_reset(insert);
  sqlite3_bind_text(insert, 1, session.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(insert, 2, "user", -1, SQLITE_STATIC);
  sqlite3_bind_text(insert, 3, content.c_str(), -1, SQLITE_TRANSIENT);
  const int rc = sqlite3_step(insert);
  if (rc == SQLITE_DONE) return true;
  std::fprintf(stderr, "sqlite: insert: %s\n", sqlite3_errstr(rc));
  return false;
}

void writer(const Options& options, const stdfs::path& file, const std::string& tag, int thread,
            Clock::time_point until, ThreadResult* result) {
  sqlite3* db = open_db(file);
  if (db == nullptr) {
    ++result->errors;
    return;
  }
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_prepare_v2(db, kInsert, -1, &insert, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: prepare: %s\n", sqlite3_errmsg(db));
    ++result->errors;
    sqlite3_close(db);
    return;
  }
  std::uint64_t n = 0;
  while (Clock::now() < until) {
    const auto start = Clock::now();
    // IMMEDIATE takes the write lock up front, through the busy handler, instead of failing
    // on the upgrade from a read lock.
    bool ok = exec(db, "BEGIN IMMEDIATE");
    for (int r = 0; ok && r < options.rows_per_txn; ++r) ok = insert_row(insert, tag, thread, n++);
    ok = ok && exec(db, "COMMIT");
    if (!ok) {
      ++result->errors;
      exec(db, "ROLLBACK");
      break;
    }
    result->rows += static_cast<std::uint64_t>(options.rows_per_txn);
    result->txn_us.push_back(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
}

bool parse_options(int argc, char** argv, Options* options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--threads") {
      options->threads = std::atoi(value);
    } else if (name == "--rows-per-txn") {
      options->rows_per_txn = std::atoi(value);
    } else if (name == "--files") {
      options->files = std::atoi(value);
    } else if (name == "--seconds") {
      options->seconds = std::atof(value);
    } else if (name == "--dir") {
      options->dir = value;
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && options->threads > 0 && options->rows_per_txn > 0 && options->files > 0 &&
         options->seconds > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: %s [--threads N] [--rows-per-txn R] [--files F] [--seconds S] "
                 "[--dir D]\n",
                 argv[0]);
    return 2;
  }
  const std::string tag = std::to_string(::getpid());
  const stdfs::path dir = options.dir / ("sqlite-bench-" + tag);
  stdfs::create_directories(dir);
  std::vector<stdfs::path> files;
  for (int f = 0; f < options.files; ++f) {
    files.push_back(dir / ("messages_" + std::to_string(f) + ".db"));
    sqlite3* db = open_db(files.back());
    const bool ready = db != nullptr && exec(db, "PRAGMA journal_mode=WAL") && exec(db, kSchema);
    sqlite3_close(db);
    if (!ready) return 1;
  }

  std::vector<ThreadResult> results(static_cast<std::size_t>(options.threads));
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(options.seconds));
  for (int t = 0; t < options.threads; ++t) {
    threads.emplace_back(writer, std::cref(options), files[t % options.files], tag, t, until,
                         &results[t]);
  }
  for (std::thread& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<std::int64_t> all;
  std::uint64_t rows = 0;
  std::uint64_t errors = 0;
  for (ThreadResult& r : results) {
    all.insert(all.end(), r.txn_us.begin(), r.txn_us.end());
    rows += r.rows;
    errors += r.errors;
  }
  const double txns = static_cast<double>(all.size());
  const double p50 = velk::bench::percentile(all, 0.50) / 1000.0;
  const double p99 = velk::bench::percentile(all, 0.99) / 1000.0;
  std::printf("rows_per_s=%.0f txn_per_s=%.0f p50_ms=%.2f p99_ms=%.2f rows=%llu errors=%llu\n",
              static_cast<double>(rows) / elapsed, txns / elapsed, p50, p99,
              static_cast<unsigned long long>(rows), static_cast<unsigned long long>(errors));
  std::error_code ec;
  stdfs::remove_all(dir, ec);
  return errors == 0 ? 0 : 1;
}
