#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

// Helpers shared by the write-path load driver and its SQLite baseline, so that both measure
// the same rows and report percentiles the same way.
namespace velk::bench {

// The nearest-rank percentile `q` (0 < q <= 1) of `samples`, in their unit; 0 for no samples.
// Sorts `samples` in place.
inline double percentile(std::vector<std::int64_t>& samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  std::size_t rank = static_cast<std::size_t>(q * static_cast<double>(samples.size()) + 0.999999);
  rank = std::clamp<std::size_t>(rank, 1, samples.size());
  return static_cast<double>(samples[rank - 1]);
}

// Prose of `bytes` bytes (at least the unique prefix) that no other (tag, client, n) produces,
// so that no message is taken for a repeat of another. Plain ASCII: nothing to escape in JSON.
inline std::string message_content(const std::string& tag, int client, std::uint64_t n,
                                   std::size_t bytes) {
  std::string text = "run " + tag + " client " + std::to_string(client) + " turn " +
                     std::to_string(n) + ": ";
  static const std::string kFiller =
      "the user asked how the deployment went and the assistant summarised the steps, the "
      "checks that passed and the one that needed a retry before the service came back. ";
  while (text.size() < bytes) text.append(kFiller, 0, std::min(kFiller.size(), bytes - text.size()));
  return text;
}

}  // namespace velk::bench
