// Tokenizer throughput and window-index costs over a window of 5000 synthetic messages.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "search/text/tokenizer.hpp"
#include "search/window/index.hpp"
#include "search/window/index_disk.hpp"

namespace {

using namespace velk::search;

// Sets the size of both message sets and the window_message_count in kFields. The benchmark names
// that carry 5000 state the same number as plain text, so they must change along with it.
constexpr std::size_t kWindow = 5000;

// A linear congruential generator with a fixed seed, so the generated text is the same on every
// run and timings stay comparable. next() drops the low 33 bits, which have short periods when the
// modulus is a power of two, and returns the remaining 31. below(n) yields 0 to n - 1 and needs n
// above zero, since it takes a remainder.
struct Lcg {
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  std::uint32_t next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state >> 33);
  }
  std::uint32_t below(std::uint32_t n) { return next() % n; }
};

// A vocabulary of `size` words over `letters`, with `stop` words mixed in.
std::vector<std::string> vocabulary(std::size_t size, const std::vector<std::string>& letters) {
  // Starts from the same seed on each call, so equal arguments give equal words.
  Lcg rng;
  std::vector<std::string> words;
  words.reserve(size);
  for (std::size_t i = 0; i < size; ++i) {
    std::string w;
    // 3 to 10 letters, not bytes: an entry of `letters` may be several bytes long.
    const std::uint32_t len = 3 + rng.below(8);
    for (std::uint32_t k = 0; k < len; ++k) w += letters[rng.below(letters.size())];
    // Capitalises about one word in four by subtracting the ASCII case distance, for example 'a'
    // (97) to 'A' (65). The range test leaves a word alone when it starts with a multi-byte
    // letter, whose first byte would otherwise be corrupted.
    if (rng.below(4) == 0 && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 32);
    words.push_back(std::move(w));
  }
  // These eight come on top of `size`, so a request for 20000 words returns 20008.
  for (std::string_view s : {"the", "and", "und", "die", "is", "ist", "of", "zu"}) {
    words.emplace_back(s);
  }
  return words;
}

std::vector<std::string> ascii_letters() {
  std::vector<std::string> out;
  for (char c = 'a'; c <= 'z'; ++c) out.emplace_back(1, c);
  return out;
}

std::vector<std::string> mixed_letters() {
  std::vector<std::string> out = ascii_letters();
  // Strings rather than chars because each of these takes two bytes in UTF-8. With 13 of them
  // beside 26 ASCII letters, a draw is non-ASCII one time in three.
  for (std::string_view s : {"ä", "ö", "ü", "ß", "α", "β", "γ", "δ", "ε", "ο", "σ", "Σ", "é"}) {
    out.emplace_back(s);
  }
  return out;
}

// Messages of 10 to 60 words, skewed towards the start of the vocabulary, with punctuation.
std::vector<std::string> messages(std::size_t count, const std::vector<std::string>& words) {
  Lcg rng;
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string m;
    const std::uint32_t n = 10 + rng.below(51);
    for (std::uint32_t k = 0; k < n; ++k) {
      const std::uint32_t r = rng.below(static_cast<std::uint32_t>(words.size()));
      // The remainder is below both r and the random modulus or equal to r, which favours low
      // indexes: r = 15000 with a second draw of 3999 gives 15000 % 4000 = 3000. The added 1 keeps
      // the modulus from being zero.
      const std::uint32_t skewed = r % (1 + rng.below(static_cast<std::uint32_t>(words.size())));
      m += words[skewed];
      m += (rng.below(8) == 0) ? ", " : " ";
    }
    // Both separators end in a space, so the date stays apart from the last word. It puts the same
    // text into every message.
    m += "2024-01-05.";
    out.push_back(std::move(m));
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string s;
  for (const auto& p : parts) {
    s += p;
    s += '\n';
  }
  return s;
}

// Built on the first call and then shared by the benchmarks. Callers fetch it before their timing
// loop, so generation is not measured. The vector is deliberately never freed, which avoids
// destruction at exit.
const std::vector<std::string>& ascii_messages() {
  static const auto* m =
      new std::vector<std::string>(messages(kWindow, vocabulary(20000, ascii_letters())));
  return *m;
}

const std::vector<std::string>& mixed_messages() {
  static const auto* m =
      new std::vector<std::string>(messages(kWindow, vocabulary(20000, mixed_letters())));
  return *m;
}

// Tokenizes the whole text in one call per iteration. The token list is destroyed inside the loop,
// so freeing it counts towards the time. The text does not change, so the count from the last
// iteration holds for all of them.
void tokenize_bench(benchmark::State& state, const std::string& text) {
  std::size_t tokens = 0;
  for (auto _ : state) {
    auto t = velk::search::text::tokenize(text);
    tokens = t.size();
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["tokens"] = static_cast<double>(tokens);
}

void BM_TokenizeAsciiText(benchmark::State& state) {
  static const std::string text = joined(ascii_messages());
  tokenize_bench(state, text);
}
BENCHMARK(BM_TokenizeAsciiText);

// Everyday German with a Greek sentence: mostly ASCII words, some with umlauts.
void BM_TokenizeGermanProse(benchmark::State& state) {
  // Static because the library may call this function several times while it settles on an
  // iteration count.
  static const std::string text = [] {
    const std::string paragraph =
        "Die Größe der Übersicht hängt davon ab, wie viele Einträge der Server für jede Sitzung "
        "speichert. Fehler 413 beim Hochladen großer Dateien über nginx: die maximale Größe ist "
        "zu klein. Wir prüfen später, ob die Fördermittel für das Gründungsprojekt reichen. "
        "Η γλώσσα του κόσμου είναι ΟΔΟΣ. Baloo schläft auf dem Sofa, während der Regen fällt.\n";
    // Appends whole paragraphs until 1 MiB is reached, so no multi-byte character is cut and the
    // overshoot is less than one paragraph.
    std::string s;
    while (s.size() < (1u << 20)) s += paragraph;
    return s;
  }();
  tokenize_bench(state, text);
}
BENCHMARK(BM_TokenizeGermanProse);

void BM_TokenizeNonAsciiText(benchmark::State& state) {
  static const std::string text = joined(mixed_messages());
  tokenize_bench(state, text);
}
BENCHMARK(BM_TokenizeNonAsciiText);

// One message per call, as the append path tokenizes.
void messages_bench(benchmark::State& state, const std::vector<std::string>& msgs) {
  std::size_t bytes = 0;
  for (const auto& m : msgs) bytes += m.size();
  for (auto _ : state) {
    for (const auto& m : msgs) benchmark::DoNotOptimize(velk::search::text::tokenize(m));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_TokenizeAsciiMessages(benchmark::State& state) { messages_bench(state, ascii_messages()); }
BENCHMARK(BM_TokenizeAsciiMessages)->Unit(benchmark::kMillisecond);

void BM_TokenizeNonAsciiMessages(benchmark::State& state) {
  messages_bench(state, mixed_messages());
}
BENCHMARK(BM_TokenizeNonAsciiMessages)->Unit(benchmark::kMillisecond);

// Fills a new index in every iteration, one message at a time with its position as the document
// number. Creating and destroying the index is part of the measured time.
void add_bench(benchmark::State& state, const std::vector<std::string>& msgs) {
  std::size_t terms = 0;
  for (auto _ : state) {
    velk::search::window::WindowIndexHandle handle = velk::search::window::new_shared_index();
    velk::search::window::WindowIndex& idx = velk::search::window::unshare(handle);
    for (std::size_t i = 0; i < msgs.size(); ++i)
      velk::search::window::add_window_document(idx, msgs[i], i);
    terms = idx.inverted.size();
    benchmark::DoNotOptimize(handle);
  }
  state.counters["terms"] = static_cast<double>(terms);
  // kIsRate divides the total number of messages added by the elapsed time.
  state.counters["msgs/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * msgs.size()), benchmark::Counter::kIsRate);
}

void BM_AddWindowDocuments5000Ascii(benchmark::State& state) { add_bench(state, ascii_messages()); }
BENCHMARK(BM_AddWindowDocuments5000Ascii)->Unit(benchmark::kMillisecond);

void BM_AddWindowDocuments5000NonAscii(benchmark::State& state) {
  add_bench(state, mixed_messages());
}
BENCHMARK(BM_AddWindowDocuments5000NonAscii)->Unit(benchmark::kMillisecond);

void BM_BuildWindowIndex5000(benchmark::State& state) {
  const auto& msgs = ascii_messages();
  // The views borrow from the message set, which lives until the process ends, and are made once
  // outside the timing.
  const std::vector<std::string_view> views(msgs.begin(), msgs.end());
  for (auto _ : state) benchmark::DoNotOptimize(velk::search::window::build_window_index(views, 0));
}
BENCHMARK(BM_BuildWindowIndex5000)->Unit(benchmark::kMillisecond);

// One index with trigrams included, shared by the benchmarks below. It is handed out as const, so
// a benchmark that needs to modify it works on a copy.
const velk::search::window::WindowIndex& built_index() {
  static const velk::search::window::WindowIndex* built = [] {
    const auto& msgs = ascii_messages();
    const std::vector<std::string_view> views(msgs.begin(), msgs.end());
    auto* idx =
        new velk::search::window::WindowIndex(velk::search::window::build_window_index(views, 0));
    velk::search::window::ensure_trigram_index(*idx);
    return idx;
  }();
  return *built;
}

void BM_EnsureTrigramIndex5000(benchmark::State& state) {
  velk::search::window::WindowIndex base = built_index();
  // Clears the trigrams in the local copy only, so that there is something to build.
  base.trigrams.reset();
  for (auto _ : state) {
    // Each iteration fills its index, so the next one needs a fresh copy without trigrams. The
    // pause keeps that copy out of the result.
    state.PauseTiming();
    velk::search::window::WindowIndex idx = base;
    state.ResumeTiming();
    velk::search::window::ensure_trigram_index(idx);
    benchmark::DoNotOptimize(idx);
  }
}
BENCHMARK(BM_EnsureTrigramIndex5000)->Unit(benchmark::kMillisecond);

// What an append pays while a reader holds the index.
void BM_CopyOnWrite5000(benchmark::State& state) {
  const velk::search::window::WindowIndexHandle core =
      std::make_shared<velk::search::window::WindowIndex>(built_index());
  for (auto _ : state) {
    // writer is a new handle each time and core keeps pointing at the original, so every iteration
    // starts from a shared index again.
    velk::search::window::WindowIndexHandle writer = core;
    const velk::search::window::WindowIndexSnapshot reader = core;
    benchmark::DoNotOptimize(&velk::search::window::unshare(writer));
  }
}
BENCHMARK(BM_CopyOnWrite5000)->Unit(benchmark::kMillisecond);

// Constant values, including the timestamp, so no clock is read while rendering. Designated
// initialisers must follow the declaration order of the struct.
const velk::search::window::IndexFileFields kFields{.program_version = "2.5.49",
                                                    .tenant_id = "default",
                                                    .persisted_at = "2026-03-01T10:15:30.123+00:00",
                                                    .index_start = 0,
                                                    .window_message_count = kWindow,
                                                    .window_days = 30};

void BM_RenderIndexFile5000(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = velk::search::window::render_index_file(built_index(), kFields);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_RenderIndexFile5000)->Unit(benchmark::kMillisecond);

// The file text is rendered once before the loop, so only decoding is timed and the rate is in
// bytes of input.
void BM_DecodeIndexFile5000(benchmark::State& state) {
  const std::string text = velk::search::window::render_index_file(built_index(), kFields);
  for (auto _ : state) benchmark::DoNotOptimize(velk::search::window::decode_index_file(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeIndexFile5000)->Unit(benchmark::kMillisecond);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace. The BENCHMARK lines have
// registered their functions during static initialisation by the time it runs.
BENCHMARK_MAIN();
