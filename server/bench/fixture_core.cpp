// Writes a cold core of N messages straight into a data directory, in the server's own format:
// full twig files of 2048 lines (the last one partial), and a state file that confirms every line
// and lists the core's sessions "session-0" to "session-<S-1>" and its twigs. Nothing else: no
// WAL, no window file, so that the server's first request to the core loads it from the twigs.
//
//   velk_fixture_core <data dir> <core id> [messages = 600000] [sessions = 7]
//       [plain | planted | chat [<contents file>] | chat:<words>]
//
// "planted" contents give the read benchmarks queries of known reach: each message adds ten
// words drawn from a vocabulary of 8000 to a shorter text, and "markercommon" stands in 80 % of
// the messages, "seltenwort" in 1 of 1999 (3 of a 5000-message core), "markeralpha" in 1 of 19
// and "markerbeta" in 1 of 23, the two together in 1 of 437.
//
// "chat" contents are prose-like turns of 120 to 280 bytes whose words follow Zipf's law over a
// vocabulary of 30 000 words (short words the most frequent), so that a query's reach depends on
// its words as in real text. The contents file, when given, gets one line per message for a
// baseline to load the same messages: "<n>\t<sessionId>\t<type>\t<content>" (contents are
// lowercase letters, blanks, commas and full stops: nothing to escape). Last, a line names the
// query terms the corpus offers, each with the number of messages holding it:
//   terms rare=<word>:<n> pair=<word>:<n>+<word>:<n>:<both> common=<word>:<n>
// rare in about 1 of 10 000 messages (at least 3), the pair's words in about 10 % and 5 %,
// common the most frequent word.
//
// "chat:<words>" contents hold a vocabulary of that many words and one more ("turn"): each
// message is "turn" and its number written as two-digit groups, which no index keeps, then 8 to
// 23 words drawn evenly from the vocabulary, so that every word is used and no number grows it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "common.hpp"
#include "message/hash.hpp"
#include "message/record.hpp"
#include "search/text/tokenizer.hpp"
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

// Zipf's law over kChatWords words: rank r (from 1) is drawn with a weight of 1 / r. Words are
// made of letters alone, longer with rank, and each one is a token the server indexes (three
// characters at least, no stop word), so that every system searches the same words.
class ChatCorpus {
 public:
  // Ranks fit in 16 bits.
  static constexpr std::size_t kChatWords = 30000;

  ChatCorpus() {
    const search::text::StopSet& stop = search::text::stop_set();
    std::unordered_set<std::string> seen;
    std::mt19937_64 letters(7);
    while (words_.size() < kChatWords) {
      const std::size_t rank = words_.size() + 1;
      const std::size_t length = 3 + static_cast<std::size_t>(std::log2(rank) / 2);
      std::string w;
      for (std::size_t i = 0; i < length; ++i) w += static_cast<char>('a' + letters() % 26);
      if (!search::text::is_indexable_token(stop, w) || !seen.insert(w).second) continue;
      words_.push_back(std::move(w));
    }
    double sum = 0;
    for (std::size_t r = 1; r <= kChatWords; ++r) cumulative_.push_back(sum += 1.0 / r);
    for (double& c : cumulative_) c /= sum;
    held_.assign(kChatWords, 0);
  }

  // Message n's content; the same n gives the same text in every run. Counts the messages that
  // hold each word, for terms().
  std::string content(std::uint64_t n) {
    std::mt19937_64 random(0x9e3779b97f4a7c15ULL ^ (n * 0x2545f4914f6cdd1dULL));
    const std::size_t target = 120 + random() % 161;
    std::string text;
    std::vector<std::uint16_t> ranks;
    while (text.size() < target) {
      const double u = static_cast<double>(random() >> 11) * 0x1.0p-53;
      const std::size_t r = static_cast<std::size_t>(
          std::lower_bound(cumulative_.begin(), cumulative_.end(), u) - cumulative_.begin());
      const std::size_t rank = std::min(r, kChatWords - 1);
      if (!text.empty()) text += random() % 9 == 0 ? ", " : " ";
      text += words_[rank];
      ranks.push_back(static_cast<std::uint16_t>(rank));
    }
    text += '.';
    std::sort(ranks.begin(), ranks.end());
    ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
    for (std::uint16_t r : ranks) ++held_[r];
    pairs_.push_back(ranks);
    return text;
  }

  // The "terms ..." line of the file's head over the messages content() gave.
  std::string terms() const {
    const std::uint64_t n = pairs_.size();
    const auto closest = [this](double want) {
      std::size_t best = 0;
      for (std::size_t r = 0; r < kChatWords; ++r) {
        if (held_[r] == 0) continue;
        if (std::abs(static_cast<double>(held_[r]) - want) <
            std::abs(static_cast<double>(held_[best]) - want)) {
          best = r;
        }
      }
      return best;
    };
    const std::size_t rare = closest(std::max(3.0, static_cast<double>(n) / 10000));
    const std::size_t first = closest(static_cast<double>(n) * 0.10);
    const std::size_t second = closest(static_cast<double>(n) * 0.05);
    std::uint64_t both = 0;
    for (const std::vector<std::uint16_t>& ranks : pairs_) {
      both += std::binary_search(ranks.begin(), ranks.end(), static_cast<std::uint16_t>(first)) &&
              std::binary_search(ranks.begin(), ranks.end(), static_cast<std::uint16_t>(second));
    }
    const auto held = [this](std::size_t r) { return words_[r] + ":" + std::to_string(held_[r]); };
    return "terms rare=" + held(rare) + " pair=" + held(first) + "+" + held(second) + ":" +
           std::to_string(both) + " common=" + held(0);
  }

 private:
  std::vector<std::string> words_;
  std::vector<double> cumulative_;
  std::vector<std::uint64_t> held_;
  // The distinct word ranks of every message (sorted), for the pair's count.
  std::vector<std::vector<std::uint16_t>> pairs_;
};

enum class Contents { kPlain, kPlanted, kChat, kChatWords };

// `chat` for kChat, `chat_words` for kChatWords.
message::TwigLine fixture_line(std::uint64_t n, std::uint64_t sessions, Contents contents,
                               ChatCorpus* chat, std::uint64_t chat_words) {
  message::TwigLine line;
  switch (contents) {
    case Contents::kPlain:
      line.content = bench::message_content("fixture", 0, n, kContentBytes);
      break;
    case Contents::kPlanted:
      line.content = planted_content(n);
      break;
    case Contents::kChat:
      line.content = chat->content(n);
      break;
    case Contents::kChatWords:
      line.content = chat_content(n, chat_words);
      break;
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
  if (argc < 3 || argc > 7) {
    std::fprintf(stderr,
                 "usage: %s <data dir> <core id> [messages] [sessions] "
                 "[plain|planted|chat [contents file]|chat:<words>]\n",
                 argv[0]);
    return 2;
  }
  const stdfs::path root = stdfs::path(argv[1]) / "tenants" / argv[2];
  const std::uint64_t messages = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 600000;
  const std::uint64_t sessions = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 7;
  const std::string mode = argc > 5 ? argv[5] : "plain";
  std::uint64_t chat_words = 0;
  if (mode.starts_with("chat:")) chat_words = std::strtoull(mode.c_str() + 5, nullptr, 10);
  if (sessions == 0 ||
      (mode != "plain" && mode != "planted" && mode != "chat" && chat_words == 0)) {
    return 2;
  }
  if (argc > 6 && mode != "chat") return 2;
  const Contents contents = mode == "plain"     ? Contents::kPlain
                            : mode == "planted" ? Contents::kPlanted
                            : mode == "chat"    ? Contents::kChat
                                                : Contents::kChatWords;
  std::optional<ChatCorpus> chat;
  if (contents == Contents::kChat) chat.emplace();
  std::ofstream contents_file;
  if (argc > 6) {
    contents_file.open(argv[6], std::ios::binary | std::ios::trunc);
    if (!contents_file) {
      std::fprintf(stderr, "%s: cannot write\n", argv[6]);
      return 1;
    }
  }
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
    const message::TwigLine line =
        fixture_line(n, sessions, contents, chat ? &*chat : nullptr, chat_words);
    text += line.to_json();
    text += '\n';
    if (contents_file.is_open()) {
      contents_file << n << '\t' << line.session_id << '\t' << line.type << '\t' << line.content
                    << '\n';
    }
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
  if (contents_file.is_open() && !contents_file.flush()) {
    std::fprintf(stderr, "%s: write failed\n", argv[6]);
    return 1;
  }
  std::printf("core %s: %llu messages in %zu twig files\n", argv[2],
              static_cast<unsigned long long>(messages), state.twigs.size());
  if (chat) std::printf("%s\n", chat->terms().c_str());
  return 0;
}
