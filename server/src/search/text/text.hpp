#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The text of a stored message that is indexed and scored, and the cleaned text shown in hits.
// Agent runtimes send structured turns as JSON and inject context that is not conversation;
// both are handled here. Pure functions; the stored content itself is never changed.
namespace velk::search::text {

// Marker literals, matched exactly as bytes.
inline constexpr std::string_view kInternalBlockBegin = "<<<BEGIN_FERROWIN_INTERNAL_CONTEXT>>>";
inline constexpr std::string_view kInternalBlockEnd = "<<<END_FERROWIN_INTERNAL_CONTEXT>>>";
inline constexpr std::string_view kInternalLineMarker = "BEGIN_FERROWIN_INTERNAL_CONTEXT";
inline constexpr std::string_view kSubagentMarker = "[Subagent Context]";
inline constexpr std::string_view kRuntimeGeneratedMarker = "runtime-generated";
inline constexpr std::string_view kSubagentBlockEnd = "\n\n";
inline constexpr std::string_view kConversationInfoLabel =
    "Conversation info (untrusted metadata):";
inline constexpr std::string_view kSenderLabel = "Sender (untrusted metadata):";
inline constexpr std::string_view kFence = "```";

// The generation of these rules, recorded as "stripSemantics" in the index files; a file of
// another generation is not used.
inline constexpr std::string_view kStripSemantics = "v3";

// The indexable text of a content string: the text parts of a JSON turn (content starting with
// "{" or "[" that parses; otherwise the content as it is), without internal-context blocks,
// sub-agent blocks, marker lines and the two metadata blocks, with every run of white space
// collapsed to one space and none at either end. An empty content gives an empty text.
[[nodiscard]] std::string extract_indexable_text(std::string_view content);

// True when extract_indexable_text(content) is `content` with only its white space changed (runs
// collapsed, the ends trimmed, a CR before an LF dropped): the content does not start with "{" or
// "[" and holds none of the markers and labels above. False is no claim either way. One scan of
// the content per marker; no copy.
[[nodiscard]] bool indexable_as_is(std::string_view content);

// The display text of `text`: internal-context blocks, sub-agent blocks, marker lines and the
// two metadata blocks removed, lines joined by "\n" (CRLF becomes LF, one final line feed goes),
// leading white space removed; inner and trailing white space stay.
[[nodiscard]] std::string strip_internal_context(std::string_view text);

// `text` without its first block labelled `label`: the label through the closing "```" of the
// first fence after it; with no closing fence only the label and the opening fence go; with no
// fence at all everything from the label on goes. Without the label the text comes back as is.
[[nodiscard]] std::string strip_fenced_block(std::string_view text, std::string_view label);

// The terms of a stored content: tokenize(extract_indexable_text(content)); empty for an empty
// content.
[[nodiscard]] std::vector<std::string> document_tokens(std::string_view content);

// True when the content's indexable text yields at least one token.
[[nodiscard]] bool yields_tokens(std::string_view content);

// The distinct entries of `tokens`, ascending, as views into `tokens`. Linear in the number of
// tokens (plus sorting the distinct ones), so a long document with few distinct terms is cheap.
[[nodiscard]] std::vector<std::string_view> distinct_terms(std::span<const std::string> tokens);

// Adds one to `tokenizable_count` (the core's Core::tokenizable_count; the caller holds the
// core's write lock) when yields_tokens(content).
void count_tokenizable(std::uint64_t& tokenizable_count, std::string_view content);
// The same for a content whose document_tokens() the caller already holds.
void count_tokenizable(std::uint64_t& tokenizable_count, std::span<const std::string> tokens);

}  // namespace velk::search::text
