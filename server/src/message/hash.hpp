#pragma once

#include <string>
#include <string_view>

// The two hashes that identify a message. Stored hashes are recomputed by later runs and by the
// integrity check, so the hashed text is fixed byte for byte. Pure; any thread may call these.
namespace velk::message {

// Lowercase hex SHA-256 of {"sessionId":S,"type":T,"content":C,"timestamp":M}, keys in exactly
// that order, texts written as JSON strings. Never fails.
[[nodiscard]] std::string entry_hash(std::string_view session_id, std::string_view type,
                                     std::string_view content, std::string_view timestamp);

// The content as the content hash sees it. Content whose first non-blank character (Unicode
// White_Space skipped) is "{" or "[" and which parses whole as strict JSON is rewritten compactly
// with sorted keys, dropping the members "id" and "timestamp" of the top-level object, or of each
// object element of a top-level array. Any other content, including content that fails to parse,
// is returned unchanged. Never fails.
[[nodiscard]] std::string canonical_content(std::string_view content);

// Lowercase hex SHA-256 of {"sessionId":S,"type":T,"content":K}, where K is the canonical
// content. The timestamp takes no part; it is accepted so that both hashes take the same input.
[[nodiscard]] std::string canonical_content_hash(std::string_view session_id, std::string_view type,
                                                 std::string_view content,
                                                 std::string_view timestamp);

}  // namespace velk::message
