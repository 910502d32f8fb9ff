#pragma once

#include <string_view>

// "full-index.json": the saved full index of a core, beside the log of the documents queued since
// (kFullIndexLogFileName). Its own header so that code which only removes or names the file, a
// core deletion, needs none of the full index's types.
namespace velk::search::full {

inline constexpr std::string_view kFullIndexFileName = "full-index.json";

}  // namespace velk::search::full
