// The steps one large message takes on the write path, each over the same text, beside the floor
// they are judged against: hashing the bytes once, and copying them once. The whole request is
// measured against the running server (see the driver in the report of this change); these
// figures say which step costs what.
//
//   velk_large_input_bench --benchmark_filter=... ; VELK_LARGE_MB sets the size (default 8)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "core_write/write_path.hpp"
#include "crypto/sha256.hpp"
#include "message/hash.hpp"
#include "message/record.hpp"
#include "search/text/text.hpp"
#include "search/text/tokenizer.hpp"
#include "search/window/index.hpp"

namespace {

using namespace velk;

// Size in decimal megabytes: "16" gives 16,000,000 bytes. An unset variable, text without a
// leading number, zero and negative numbers all fall back to 8.
std::size_t large_bytes() {
  const char* raw = std::getenv("VELK_LARGE_MB");
  const long mb = raw != nullptr ? std::strtol(raw, nullptr, 10) : 0;
  return static_cast<std::size_t>(mb > 0 ? mb : 8) * 1000 * 1000;
}

// Prose-like text: numbered words, spaces, a line break now and then, a non-ASCII word every
// sixteenth, a quotation mark now and then (escaped in JSON).
const std::string& large_text() {
  static const std::string text = [] {
    // The index below is taken modulo 16, so the list must keep exactly sixteen words or that
    // number must change with it. Four of them hold non-ASCII letters, and the last also carries
    // the quotation marks.
    static constexpr std::string_view kWords[] = {
        "alpha",  "beta",    "gamma", "delta", "epsilon", "zeta",   "theta", "kappa",
        "lambda", "omicron", "sigma", "omega", "über",    "straße", "naïve", "\"café\""};
    const std::size_t want = large_bytes();
    std::string out;
    // The loop stops at the first piece that reaches the wanted size. A piece has at most 11 bytes
    // (a word of 7, three digits and a separator), so 32 spare bytes rule out a reallocation.
    out.reserve(want + 32);
    for (std::size_t i = 0; out.size() < want; ++i) {
      out += kWords[i % 16];
      // Word and number together repeat after 2000 steps, the least common multiple of 16 and
      // 1000. A larger text therefore has more repetitions but never more than 2000 different
      // numbered words; step 17, for example, gives "beta17".
      out += std::to_string(i % 1000);
      // 97 shares no factor with 16, so the line breaks move through the word list instead of
      // following the same word each time.
      out += i % 97 == 96 ? '\n' : ' ';
    }
    return out;
  }();
  return text;
}

// The request as JSON text. It is longer than large_text() because each quotation mark and line
// break takes an escape.
const std::string& large_body() {
  static const std::string body = [] {
    json::Value value = json::Value::object();
    value["sessionId"] = "s1";
    value["type"] = "user";
    value["timestamp"] = "2024-01-01T00:00:00Z";
    value["content"] = large_text();
    return json::dump(value);
  }();
  return body;
}

core_write::PlacedMessage large_placed() {
  core_write::PlacedMessage placed;
  placed.message.session_id = "s1";
  placed.message.type = "user";
  placed.message.timestamp = "2024-01-01T00:00:00Z";
  placed.message.content = large_text();
  // Must come after the fields above are set, since the hashes are computed from the message as it
  // stands at this call.
  placed.hashes = core_write::hash_message(placed.message);
  return placed;
}

// The inputs are built before the first timed iteration.
void warm_inputs() {
  benchmark::DoNotOptimize(large_text().data());
  benchmark::DoNotOptimize(large_body().data());
}

// Most callers pass the size of the plain text, whatever the step reads or writes, so their
// throughput can be set directly against the floors.
void set_bytes(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_FloorCopyOnce(benchmark::State& state) {
  warm_inputs();
  const std::string& text = large_text();
  for (auto _ : state) {
    // A new string each time, so the floor includes the allocation and its release as well as the
    // copying.
    std::string copy = text;
    benchmark::DoNotOptimize(copy.data());
  }
  set_bytes(state, large_text().size());
}
BENCHMARK(BM_FloorCopyOnce)->Unit(benchmark::kMillisecond);

void BM_FloorSha256Once(benchmark::State& state) {
  warm_inputs();
  for (auto _ : state) benchmark::DoNotOptimize(crypto::sha256_hex(large_text()));
  set_bytes(state, large_text().size());
}
BENCHMARK(BM_FloorSha256Once)->Unit(benchmark::kMillisecond);

void BM_FloorWriteFileOnce(benchmark::State& state) {
  warm_inputs();
  const std::string path = "/tmp/velk_large_input_bench.out";
  for (auto _ : state) {
    // Mode "wb" empties the file, so each iteration writes it from the start. The close is inside
    // the loop because it flushes what stdio still buffers; nothing forces the data to disk, so
    // this is the cost of handing it to the system.
    std::FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(large_text().data(), 1, large_text().size(), file);
    std::fclose(file);
  }
  std::remove(path.c_str());
  set_bytes(state, large_text().size());
}
BENCHMARK(BM_FloorWriteFileOnce)->Unit(benchmark::kMillisecond);

void BM_ParseBody(benchmark::State& state) {
  warm_inputs();
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(large_body()));
  // Counts the escaped body and not the plain text, because the body is what the parser reads.
  set_bytes(state, large_body().size());
}
BENCHMARK(BM_ParseBody)->Unit(benchmark::kMillisecond);

void BM_EntryHash(benchmark::State& state) {
  warm_inputs();
  for (auto _ : state) {
    benchmark::DoNotOptimize(message::entry_hash("s1", "user", large_text(), "2024-01-01"));
  }
  set_bytes(state, large_text().size());
}
BENCHMARK(BM_EntryHash)->Unit(benchmark::kMillisecond);

void BM_CanonicalContentHash(benchmark::State& state) {
  warm_inputs();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        message::canonical_content_hash("s1", "user", large_text(), "2024-01-01"));
  }
  set_bytes(state, large_text().size());
}
BENCHMARK(BM_CanonicalContentHash)->Unit(benchmark::kMillisecond);

void BM_StoredLine(benchmark::State& state) {
  warm_inputs();
  // Built outside the loop, so neither the copy of the content nor the hashing is part of the time
  // for the stored line.
  const core_write::PlacedMessage placed = large_placed();
  for (auto _ : state) {
    benchmark::DoNotOptimize(core_write::stored_line(placed, core_write::LineForm::kSingle));
  }
  set_bytes(state, large_text().size());
}
BENCHMARK(BM_StoredLine)->Unit(benchmark::kMillisecond);

void BM_MessageRecordLine(benchmark::State& state) {
  warm_inputs();
  message::MessageRecord record;
  // Both hashes are plain 64-character strings, the length of a SHA-256 in hex, so the line gets
  // its usual size without any hashing.
  record.entry_hash = std::string(64, 'a');
  record.session_id = "s1";
  record.type = "user";
  record.timestamp = "2024-01-01T00:00:00Z";
  record.content = large_text();
  record.content_hash = std::string(64, 'b');
  for (auto _ : state) benchmark::DoNotOptimize(record.to_json());
  set_bytes(state, large_text().size());
}
BENCHMARK(BM_MessageRecordLine)->Unit(benchmark::kMillisecond);

void BM_ExtractIndexableText(benchmark::State& state) {
  warm_inputs();
  for (auto _ : state) {
    benchmark::DoNotOptimize(search::text::extract_indexable_text(large_text()));
  }
  set_bytes(state, large_text().size());
}
BENCHMARK(BM_ExtractIndexableText)->Unit(benchmark::kMillisecond);

void BM_Tokenize(benchmark::State& state) {
  warm_inputs();
  // Extracted before the loop so that only the tokenizer is timed; BM_ExtractIndexableText
  // measures the extraction. The byte count below is still that of the original text.
  const std::string indexable = search::text::extract_indexable_text(large_text());
  for (auto _ : state) benchmark::DoNotOptimize(search::text::tokenize(indexable));
  set_bytes(state, large_text().size());
}
BENCHMARK(BM_Tokenize)->Unit(benchmark::kMillisecond);

void BM_DocumentTokens(benchmark::State& state) {
  warm_inputs();
  // Takes the original text, unlike BM_Tokenize, which is given text already extracted.
  for (auto _ : state) benchmark::DoNotOptimize(search::text::document_tokens(large_text()));
  set_bytes(state, large_text().size());
}
BENCHMARK(BM_DocumentTokens)->Unit(benchmark::kMillisecond);

void BM_YieldsTokens(benchmark::State& state) {
  warm_inputs();
  // The throughput counts the whole text, however much of it the call needs to look at.
  for (auto _ : state) benchmark::DoNotOptimize(search::text::yields_tokens(large_text()));
  set_bytes(state, large_text().size());
}
BENCHMARK(BM_YieldsTokens)->Unit(benchmark::kMillisecond);

void BM_AddWindowDocument(benchmark::State& state) {
  warm_inputs();
  search::window::DocId doc = 0;
  for (auto _ : state) {
    // A fresh index per iteration means each document goes into an empty one. An index kept across
    // iterations would grow, and later passes would measure something else; its construction and
    // release are part of the time.
    search::window::WindowIndex index;
    search::window::add_window_document(index, large_text(), doc++);
    benchmark::DoNotOptimize(index.total_docs);
  }
  set_bytes(state, large_text().size());
}
BENCHMARK(BM_AddWindowDocument)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
