// Writes a cold core of N messages straight into a data directory, in the server's own format:
// full twig files of 2048 lines (the last one partial), and a state file that confirms every line
// and lists the core's sessions "session-0" to "session-<S-1>" and its twigs. Nothing else: no
// WAL, no window file, so that the server's first request to the core loads it from the twigs.
//
//   velk_fixture_core <data dir> <core id> [messages = 600000] [sessions = 7]
//       [plain | planted | chat:<words>]
//
// "planted" contents give the read benchmarks queries of known reach: each message adds ten
// words drawn from a vocabulary of 8000 to a shorter text, and "markercommon" stands in 80 % of
// the messages, "seltenwort" in 1 of 1999 (3 of a 5000-message core), "markeralpha" in 1 of 19
// and "markerbeta" in 1 of 23, the two together in 1 of 437.
//
// "chat:<words>" contents hold a vocabulary of that many words and one more ("turn"): each
// message is "turn" and its number written as two-digit groups, which no index keeps, then 8 to
// 23 words drawn evenly from the vocabulary, so that every word is used and no number grows it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common.hpp"
#include "message/hash.hpp"
#include "message/record.hpp"
#include "state/tenant_state.hpp"
#include "twig/twig.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace velk;

constexpr std::size_t kContentBytes = 200;
constexpr const char* kTimestamp = "2025-01-01T12:00:00.123+00:00";

// The same words for every run, so that the queries of a benchmark find what they expect.
std::string vocabulary_word(std::uint64_t k) {
  std::uint64_t state = 0x9e3779b97f4a7c15ULL ^ (k * 0x2545f4914f6cdd1dULL);
  std::string w;
  const auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state >> 33);
  };
  const std::uint32_t len = 4 + next() % 7;
  for (std::uint32_t i = 0; i < len; ++i) w += static_cast<char>('a' + next() % 26);
  return w;
}

// " 07": a group of two digits after a space.
std::string fmt_group(std::uint64_t group) {
  return {' ', static_cast<char>('0' + group / 10), static_cast<char>('0' + group % 10)};
}

std::string planted_content(std::uint64_t n) {
  std::string text = bench::message_content("fixture", 0, n, 120);
  std::uint64_t state = n * 0x9e3779b97f4a7c15ULL + 1;
  for (int i = 0; i < 10; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    text += ' ';
    text += vocabulary_word((state >> 33) % 8000);
  }
  if (n % 5 != 0) text += " markercommon";
  if (n % 1999 == 17) text += " seltenwort";
  if (n % 19 == 0) text += " markeralpha";
  if (n % 23 == 0) text += " markerbeta";
  return text;
}

// The number's two-digit groups keep every message's text, and so its entry hash, its own.
std::string chat_content(std::uint64_t n, std::uint64_t words) {
  std::string text = "turn";
  std::uint64_t rest = n;
  do {
    text += fmt_group(rest % 100);
    rest /= 100;
  } while (rest != 0);
  text += ':';
  std::uint64_t state = n * 0x9e3779b97f4a7c15ULL + 7;
  const auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  };
  const std::uint64_t count = 8 + next() % 16;
  for (std::uint64_t i = 0; i < count; ++i) {
    text += ' ';
    text += vocabulary_word(next() % words);
  }
  return text;
}

// The contents of a core: plain, planted, or chat-like over `chat_words` words (when not 0).
struct Contents {
  bool planted = false;
  std::uint64_t chat_words = 0;
};

message::TwigLine fixture_line(std::uint64_t n, std::uint64_t sessions, Contents contents) {
  message::TwigLine line;
  if (contents.chat_words != 0) {
    line.content = chat_content(n, contents.chat_words);
  } else if (contents.planted) {
    line.content = planted_content(n);
  } else {
    line.content = bench::message_content("fixture", 0, n, kContentBytes);
  }
  line.session_id = "session-" + std::to_string(n % sessions);
  line.timestamp = kTimestamp;
  line.type = n % 2 ? "assistant" : "user";
  line.entry_hash = message::entry_hash(line.session_id, line.type, line.content, line.timestamp);
  line.pi_anchor = message::PiAnchor::from_entry_hash(line.entry_hash);
  line.source_id = "turn-" + std::to_string(n);
  const twig::Placement at = twig::placement(n);
  line.twig_id = at.twig_id;
  line.twig_pos = at.twig_pos;
  return line;
}

bool write_file(const stdfs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 6) {
    std::fprintf(
        stderr,
        "usage: %s <data dir> <core id> [messages] [sessions] [plain|planted|chat:<words>]\n",
        argv[0]);
    return 2;
  }
  const stdfs::path root = stdfs::path(argv[1]) / "tenants" / argv[2];
  const std::uint64_t messages = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 600000;
  const std::uint64_t sessions = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 7;
  const std::string mode = argc > 5 ? argv[5] : "plain";
  Contents contents;
  contents.planted = mode == "planted";
  if (mode.starts_with("chat:")) contents.chat_words = std::strtoull(mode.c_str() + 5, nullptr, 10);
  if (sessions == 0 || (mode != "plain" && !contents.planted && contents.chat_words == 0)) return 2;
  std::error_code ec;
  stdfs::create_directories(root / "twigs", ec);
  stdfs::create_directories(root / "wal", ec);
  if (ec) {
    std::fprintf(stderr, "%s: %s\n", root.c_str(), ec.message().c_str());
    return 1;
  }

  TenantState state = TenantState::create();
  state.initialized = true;
  state.total_messages_on_disk = messages;
  for (std::uint64_t s = 0; s < sessions; ++s) {
    SessionInfo info;
    info.id = "session-" + std::to_string(s);
    info.created_at = kTimestamp;
    info.message_count = messages / sessions + (s < messages % sessions ? 1 : 0);
    state.sessions.emplace_back(info.id, info);
  }
  std::string text;
  for (std::uint64_t n = 0; n < messages; ++n) {
    text += fixture_line(n, sessions, contents).to_json();
    text += '\n';
    const twig::Placement at = twig::placement(n);
    if (at.twig_pos + 1 != twig::kTwigCapacity && n + 1 != messages) continue;
    const stdfs::path file = twig::file_path(root / "twigs", at.twig_id);
    if (!write_file(file, text)) {
      std::fprintf(stderr, "%s: write failed\n", file.c_str());
      return 1;
    }
    state.twigs.push_back({at.twig_id, file.string(), at.twig_pos + 1});
    text.clear();
  }
  if (!write_file(root / "state.json", state.serialize_pretty())) {
    std::fprintf(stderr, "%s: write failed\n", (root / "state.json").c_str());
    return 1;
  }
  std::printf("core %s: %llu messages in %zu twig files\n", argv[2],
              static_cast<unsigned long long>(messages), state.twigs.size());
  return 0;
}
