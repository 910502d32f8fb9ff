#pragma once

#include <array>
#include <string_view>

// Every environment variable dorn-ctl reads, in one table: the readers take their names from these
// entries, and the README's settings table is checked against it. HOME and USERPROFILE, which only
// locate the settings file, are not the console's own and stay out of it.
namespace dorn_ctl::config {

struct Variable {
  const char* name = "";
  std::string_view default_text = {};
  std::string_view effect = {};
  // Read only by the test build of the update check; the release build never reads it.
  bool test_only = false;
};

namespace var {

inline constexpr Variable kConfig{
    "DORN_CTL_CONFIG", "unset",
    "path of the settings file, instead of $HOME (else $USERPROFILE)/.config/dorn/ctl.env"};
inline constexpr Variable kPort{"DORN_CTL_PORT", "unset",
                                "server port for this run, over the settings file's (else 18791)"};
inline constexpr Variable kToken{"DORN_CTL_TOKEN", "unset",
                                 "server token for this run, over the settings file's"};
inline constexpr Variable kInternalToken{
    "VELK_INTERNAL_TOKEN", "unset",
    "init writes it as the token when it is 64 characters long, else a random one"};
inline constexpr Variable kTestManifestUrl{"DORN_CTL_TEST_MANIFEST_URL", "unset",
                                           "manifest address of the update check", true};
inline constexpr Variable kTestExtraCa{"DORN_CTL_TEST_EXTRA_CA", "unset",
                                       "PEM file trusted in addition to the built-in roots", true};

}  // namespace var

inline constexpr std::array kVariables{var::kConfig,          var::kPort,
                                       var::kToken,           var::kInternalToken,
                                       var::kTestManifestUrl, var::kTestExtraCa};

}  // namespace dorn_ctl::config
