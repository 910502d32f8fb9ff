#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "main/output.hpp"

// The read-only update check: the published release manifest against a local program file.
namespace dorn_ctl {

// GET of the manifest address over HTTPS only (redirects too, at most 5), the certificate and
// host always verified against the root certificates built into the program, the body at most
// 1 MiB, parsed as one JSON document.
// Failure (exit code 1): "manifest fetch: {e}" when no answer, a status of 400 or more, or a body
// over the cap; "manifest parse: {e}" when the body is not JSON.
[[nodiscard]] tl::expected<nlohmann::json, CtlError> fetch_manifest();

// The largest program file sha256_file hashes. A server program is some megabytes, a build with
// sanitizers and debug information some hundreds; past this a file is taken for something other
// than a program (/dev/zero, say) rather than hashed for minutes.
inline constexpr std::uint64_t kProgramFileCap = std::uint64_t{4} << 30;

// The SHA-256 of the whole file as 64 lowercase hex characters, read in pieces of 64 KiB so that
// memory stays bounded whatever the file's size.
// Failure (exit code 1): "read {path}: {e}" with the OS error text, or "read {path}: larger than
// 4 GiB" (the size text of `max_bytes`) once more than `max_bytes` were read, which ends an
// endless file too.
[[nodiscard]] tl::expected<std::string, CtlError> sha256_file(
    const std::string& path, std::uint64_t max_bytes = kProgramFileCap);

// The digest the manifest's "latest" value publishes at "/artifacts/{platform}/sha256", or ""
// when "latest" is not an object, the pointer does not resolve (whatever the platform text) or
// the value is not a string.
[[nodiscard]] std::string manifest_digest(const nlohmann::json& latest,
                                          const std::string& platform);

// The update command: fetch, then the action ("check" or "apply", compared exactly). Writes its
// report and returns the exit code (0, 1 for a fetch or read failure, 2 for an unknown action, 3
// for a digest mismatch).
[[nodiscard]] int run_update(bool json, const std::string& action,
                             const std::optional<std::string>& binary,
                             const std::optional<std::string>& platform);

}  // namespace dorn_ctl
