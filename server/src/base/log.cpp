#include "base/log.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "base/log_output.hpp"

namespace velk::log {
namespace {

bool is_c1_at(std::string_view text, std::size_t i) {
  return static_cast<unsigned char>(text[i]) == 0xc2 && i + 1 < text.size() &&
         static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(text[i + 1]) <= 0x9f;
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool needs_escape(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_control(static_cast<unsigned char>(text[i])) || is_c1_at(text, i)) return true;
  }
  return false;
}

// The one place every message passes: whatever a call site formats into it, the record that
// reaches stderr or a Capture holds no control character.
class OneLineSink final : public spdlog::sinks::dist_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    if (!needs_escape(payload)) {
      dist_sink::sink_it_(msg);
      return;
    }
    const std::string escaped = escape_controls(payload);
    spdlog::details::log_msg copy = msg;
    copy.payload = spdlog::string_view_t(escaped.data(), escaped.size());
    dist_sink::sink_it_(copy);
  }
};

// The shared sink fans out to stderr and to any live Capture, so tests see exactly what the
// process writes.
struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::shared_ptr<spdlog::sinks::sink> standard_error =
      std::make_shared<spdlog::sinks::stderr_sink_mt>();
  std::shared_ptr<OneLineSink> sink = [this] {
    auto dist = std::make_shared<OneLineSink>();
    dist->add_sink(standard_error);
    return dist;
  }();
};

Registry& registry() {
  static Registry* const instance = new Registry();  // outlives loggers used in static teardown
  return *instance;
}

}  // namespace

std::string escape_controls(std::string_view text) {
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (is_control(c) || is_c1_at(text, i)) {
      // A C1 control is the second byte of its two-byte sequence.
      const auto code = is_control(c) ? c : static_cast<unsigned char>(text[++i]);
      out += "\\u00";
      out += kHex[code >> 4];
      out += kHex[code & 0xf];
    } else {
      out += text[i];
    }
  }
  return out;
}

void init() {
  // Start from info everywhere, dropping per-logger levels of an earlier call, so the variable
  // alone decides.
  auto info = spdlog::level::info;
  spdlog::details::registry::instance().set_levels({}, &info);
  spdlog::cfg::load_env_levels();
  spdlog::set_default_logger(get("velk_core"));
}

std::shared_ptr<spdlog::logger> get(std::string_view name) {
  auto& reg = registry();
  std::lock_guard lock(reg.mu);
  if (auto it = reg.loggers.find(name); it != reg.loggers.end()) return it->second;
  std::string key(name);
  auto logger = spdlog::get(key);
  if (!logger) {
    logger = std::make_shared<spdlog::logger>(key, reg.sink);
    // Registers the logger and gives it the level that SPDLOG_LEVEL names for it, or the global
    // one; a bare make_shared logger would stay at its own default and ignore the filter.
    spdlog::initialize_logger(logger);
  }
  reg.loggers.emplace(std::move(key), logger);
  return logger;
}

void detach_stderr() { registry().sink->remove_sink(registry().standard_error); }

class Capture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<CapturedLine> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back(CapturedLine{std::string(msg.logger_name.begin(), msg.logger_name.end()),
                                  msg.level, std::string(msg.payload.begin(), msg.payload.end())});
  }
  void flush_() override {}

 private:
  std::vector<CapturedLine> lines_;
};

Capture::Capture() : sink_(std::make_shared<Sink>()) { registry().sink->add_sink(sink_); }

Capture::~Capture() { registry().sink->remove_sink(sink_); }

std::vector<CapturedLine> Capture::lines() const { return sink_->lines(); }

bool Capture::contains(std::string_view text) const {
  const auto seen = sink_->lines();
  return std::any_of(seen.begin(), seen.end(),
                     [&](const CapturedLine& line) { return line.text == text; });
}

void Capture::clear() { sink_->clear(); }

EpisodeStep next_episode_step(std::optional<Episode> episode, bool occurred, std::uint64_t now_ms,
                              std::uint64_t interval_ms) noexcept {
  if (!occurred) {
    if (!episode) return EpisodeStep{};
    return EpisodeStep{
        .episode = std::nullopt, .notice = EpisodeNotice::kEnded, .count = episode->count};
  }
  if (!episode) {
    return EpisodeStep{.episode = Episode{.count = 1, .said_ms = now_ms},
                       .notice = EpisodeNotice::kBegan,
                       .count = 1};
  }
  EpisodeStep step{.episode = episode, .count = episode->count + 1};
  step.episode->count = step.count;
  const std::uint64_t quiet = now_ms > episode->said_ms ? now_ms - episode->said_ms : 0;
  if (quiet >= interval_ms) {
    step.episode->said_ms = now_ms;
    step.notice = EpisodeNotice::kLasting;
  }
  return step;
}

}  // namespace velk::log
