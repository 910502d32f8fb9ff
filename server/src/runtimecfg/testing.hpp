#pragma once

// Helpers for tests that depend on the environment variables of the runtime settings. Test code
// only: changes the process environment, which no other thread may read meanwhile.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <stdlib.h>

#include "base/testing.hpp"
#include "runtimecfg/mod.hpp"

namespace velk::runtimecfg::testing {

using test_support::ScopedEnv;

// Every variable of the settings table unset, so that each setting falls back to its default.
class CleanEnv {
 public:
  CleanEnv() {
    for (const RuntimeParamDef& p : runtime_params()) {
      vars_.push_back(std::make_unique<ScopedEnv>(p.env_var, std::nullopt));
    }
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

}  // namespace velk::runtimecfg::testing
