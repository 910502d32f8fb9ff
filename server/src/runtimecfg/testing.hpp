#pragma once

// Helpers for tests that depend on the environment variables of the runtime settings. Test code
// only: changes the process environment, which no other thread may read meanwhile.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <stdlib.h>

#include "runtimecfg/mod.hpp"

namespace velk::runtimecfg::testing {

// Sets (or, with nullopt, unsets) one variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Every variable of the settings table unset, so that each setting falls back to its default.
class CleanEnv {
 public:
  CleanEnv() {
    for (const RuntimeParamSpec& p : runtime_params()) {
      vars_.push_back(std::make_unique<ScopedEnv>(p.env_var, std::nullopt));
    }
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

}  // namespace velk::runtimecfg::testing
