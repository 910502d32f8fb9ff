// The project's reader and writer against nlohmann's parse/dump on twig lines: one typical line
// and a full twig file of 2048 lines, read line by line as the loaders do; and the same file read
// with read_members(), which checks each line as parse() does but builds no value.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/json_members.hpp"

namespace {

// Matches the full twig file of 2048 lines, so twig_file() covers pos 0 to 2047.
constexpr int kTwigLines = 2048;
constexpr char kHex[] = "0123456789abcdef";

// Repeatable hex digits from a linear congruential generator that wraps modulo 2^64. The same seed
// gives the same string, so every run measures identical lines; a length of zero or less gives an
// empty string.
std::string hex_of(std::uint64_t seed, int length) {
  std::string out;
  for (int i = 0; i < length; ++i) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    // The top four bits pick the digit because the low bits of a generator with a power-of-two
    // modulus repeat after very few steps. The shift leaves 0 to 15, which stays within the
    // sixteen digits of kHex.
    out.push_back(kHex[(seed >> 60) & 0xF]);
  }
  return out;
}

// A twig line as the single-message append writes it: sorted keys, a content of about 200
// characters (now and then with a quote, a line break or a non-ASCII letter).
std::string twig_line(int pos) {
  std::string content = fmt::format(
      "Message {} from the agent: the build finished, 42 tests passed and the deployment to the "
      "staging cluster is scheduled for tonight; please review the change log and the open "
      "questions before we continue",
      pos);
  // The two conditions never meet on one line: of every eight positions, 1 and 5 get the quotes
  // and the line break, and 3 gets the accented letter. In a file of 2048 lines that makes 512
  // lines with escapes and 256 with a non-ASCII letter.
  if (pos % 4 == 1) content += " \"quoted\"\nnext line";
  if (pos % 8 == 3) content += " caf\xc3\xa9";
  const std::string hash = hex_of(static_cast<std::uint64_t>(pos) + 1, 64);
  velk::json::Value v = velk::json::Value::object();
  v["content"] = content;
  v["entryHash"] = hash;
  // Each inner pair starts with a string, so the list becomes an object and not an array. The
  // fields all derive from the hash: one that starts with "a" gives bbp16 "a" and piValue 10.
  v["piAnchor"] = {{"bbp16", hash.substr(0, 1)},
                   {"hash", hash.substr(0, 32)},
                   {"piOffset", "0"},
                   {"piValue", std::stoi(hash.substr(0, 1), nullptr, 16)}};
  v["sessionId"] = "s1";
  v["sourceId"] = nullptr;
  v["timestamp"] = "2026-12-15T20:14:06.123+00:00";
  v["twigId"] = 0;
  v["twigPos"] = pos;
  v["type"] = pos % 2 == 0 ? "user" : "assistant";
  return velk::json::dump(v);
}

// Position 5 leaves remainder 1 modulo 4, so this line holds escaped quotes and an escaped line
// break, which the reader must decode and the writer must escape again. It has no non-ASCII
// letter.
const std::string& one_line() {
  static const std::string line = twig_line(5);
  return line;
}

// The lines are held without their line breaks. They are built on the first call and shared by the
// file benchmarks, so all of these work on the same text.
const std::vector<std::string>& twig_file() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    for (int i = 0; i < kTwigLines; ++i) out.push_back(twig_line(i));
    return out;
  }();
  return lines;
}

// The extra byte per line stands for its line break. The dump benchmarks write that byte and the
// read benchmarks never see it, but counting it for both keeps their throughput figures on one
// base.
std::int64_t file_bytes() {
  std::int64_t n = 0;
  for (const auto& line : twig_file()) n += static_cast<std::int64_t>(line.size()) + 1;
  return n;
}

void BM_ParseLine_Velk(benchmark::State& state) {
  for (auto _ : state) {
    auto v = velk::json::parse(one_line());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(one_line().size()));
}

void BM_ParseLine_Nlohmann(benchmark::State& state) {
  for (auto _ : state) {
    // The null argument means no callback, and false turns exceptions off: malformed input would
    // give a discarded value instead of a throw.
    auto v = nlohmann::json::parse(one_line(), nullptr, false);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(one_line().size()));
}

// Uses the same line and byte count as BM_ParseLine_Velk, so the two figures compare directly.
void BM_ParseLineOrdered_Velk(benchmark::State& state) {
  for (auto _ : state) {
    auto v = velk::json::parse_ordered(one_line());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(one_line().size()));
}

void BM_ParseFile_Velk(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& line : twig_file()) {
      // The value dies at the end of each pass of the inner loop, so the time includes freeing it
      // as well as building it.
      auto v = velk::json::parse(line);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(state.iterations() * file_bytes());
}

void BM_ParseFile_Nlohmann(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& line : twig_file()) {
      auto v = nlohmann::json::parse(line, nullptr, false);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(state.iterations() * file_bytes());
}

// Keeps the length of the content, as a record reader would keep the content itself.
class ContentSink final : public velk::json::MemberSink {
 public:
  // Adds up sizes without copying the text, so the benchmark pays for reading the members and not
  // for storing them.
  void member(std::string_view key, const velk::json::MemberValue& value) override {
    if (key == "content") content_bytes += value.text.size();
  }
  std::size_t content_bytes = 0;
};

void BM_ReadMembersFile_Velk(benchmark::State& state) {
  for (auto _ : state) {
    // A new sink for each pass over the file makes content_bytes start at zero, so it holds the
    // total of one file.
    ContentSink sink;
    for (const auto& line : twig_file()) {
      auto object = velk::json::read_members(line, sink);
      benchmark::DoNotOptimize(object);
    }
    benchmark::DoNotOptimize(sink.content_bytes);
  }
  state.SetBytesProcessed(state.iterations() * file_bytes());
}

void BM_DumpLine_Velk(benchmark::State& state) {
  // Parsed before the timed loop, so only the writing is measured.
  const auto v = velk::json::parse(one_line()).value();
  for (auto _ : state) {
    std::string text = velk::json::dump(v);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(one_line().size()));
}

void BM_DumpLine_Nlohmann(benchmark::State& state) {
  // The value comes from the project's reader here too: both writers get the same type and
  // content, and only the call in the loop differs.
  const auto v = velk::json::parse(one_line()).value();
  for (auto _ : state) {
    std::string text = v.dump();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(one_line().size()));
}

// Parses the whole file ahead of the dump loops, which keeps reading out of their time. The values
// come in line order, so the dumped text follows the file.
std::vector<velk::json::Value> file_values() {
  std::vector<velk::json::Value> out;
  for (const auto& line : twig_file()) out.push_back(velk::json::parse(line).value());
  return out;
}

void BM_DumpFile_Velk(benchmark::State& state) {
  const auto values = file_values();
  for (auto _ : state) {
    // The string starts empty and without a reserve in both file dumps, so its growth counts
    // equally in each.
    std::string text;
    for (const auto& v : values) {
      // Appends straight to the shared buffer, whereas the nlohmann counterpart makes a temporary
      // string for each line and then copies it in.
      velk::json::write(text, v);
      text.push_back('\n');
    }
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * file_bytes());
}

void BM_DumpFile_Nlohmann(benchmark::State& state) {
  const auto values = file_values();
  for (auto _ : state) {
    std::string text;
    for (const auto& v : values) {
      text += v.dump();
      text.push_back('\n');
    }
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * file_bytes());
}

}  // namespace

BENCHMARK(BM_ParseLine_Velk);
BENCHMARK(BM_ParseLine_Nlohmann);
BENCHMARK(BM_ParseLineOrdered_Velk);
// A file pass handles 2048 lines, hence microseconds here, while the single-line benchmarks keep
// the default nanoseconds.
BENCHMARK(BM_ParseFile_Velk)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseFile_Nlohmann)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadMembersFile_Velk)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DumpLine_Velk);
BENCHMARK(BM_DumpLine_Nlohmann);
BENCHMARK(BM_DumpFile_Velk)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DumpFile_Nlohmann)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
