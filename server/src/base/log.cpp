#include "base/log.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace velk::log {
namespace {

// The shared sink fans out to stderr and to any live Capture, so tests see exactly what the
// process writes.
struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sink = [] {
    auto dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
    dist->add_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    return dist;
  }();
};

Registry& registry() {
  static Registry* const instance = new Registry();  // outlives loggers used in static teardown
  return *instance;
}

}  // namespace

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

}  // namespace velk::log
