#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

// Terms of both search indexes and of every query, plus the building blocks of fuzzy matching.
// All functions are pure: no state, no locks, no I/O, no failure. Text is UTF-8; a byte sequence
// that is not well-formed UTF-8 counts as one U+FFFD character (a separator for tokenize).
namespace velk::search::text {

// The stop-word table, in table order: 79 German words (umlauts folded) then 79 English words.
// "an" occurs in both halves, so it holds 157 distinct words.
inline constexpr std::array<std::string_view, 158> kStopWords = {
    "der",    "die",   "das",  "ein",   "eine",  "und",   "oder",   "ist",   "sind",  "war",
    "waren",  "haben", "hat",  "hab",   "wird",  "wurde", "werden", "mit",   "auf",   "von",
    "zu",     "in",    "an",   "im",    "fur",   "aus",   "bei",    "nach",  "uber",  "durch",
    "wie",    "auch",  "noch", "schon", "aber",  "den",   "dem",    "des",   "als",   "am",
    "er",     "sie",   "es",   "ich",   "du",    "wir",   "ihr",    "mein",  "dein",  "sein",
    "kein",   "nicht", "nur",  "so",    "da",    "dort",  "hier",   "dann",  "wenn",  "doch",
    "mal",    "ja",    "nein", "nun",   "wohl",  "sehr",  "ganz",   "viel",  "mehr",  "kann",
    "kannst", "muss",  "soll", "will",  "darf",  "lasse", "geht",   "mache", "tun",   "the",
    "a",      "an",    "is",   "are",   "was",   "were",  "be",     "been",  "have",  "has",
    "had",    "do",    "does", "did",   "would", "could", "should", "may",   "might", "can",
    "and",    "or",    "but",  "if",    "on",    "at",    "to",     "for",   "of",    "with",
    "from",   "by",    "as",   "not",   "no",    "it",    "its",    "this",  "that",  "these",
    "those",  "you",   "he",   "she",   "we",    "they",  "your",   "his",   "her",   "our",
    "their",  "me",    "him",  "us",    "them",  "what",  "which",  "who",   "how",   "when",
    "where",  "why",   "all",  "each",  "every", "both",  "few",    "more",  "most",  "other",
    "some",   "such",  "than", "too",   "very",  "just",  "about",  "also",
};

// A set of stop words; membership is exact byte equality.
using StopSet = std::unordered_set<std::string_view>;

// The distinct entries of kStopWords. Built once, never freed; thread-safe.
[[nodiscard]] const StopSet& stop_set();

// True when `candidate` has at least three characters (Unicode scalar values) and is not in
// `stop`. The length is tested first.
[[nodiscard]] bool is_indexable_token(const StopSet& stop, std::string_view candidate);

// The tokens of `text`: the whole text lowercased (full Unicode mapping, root locale), split
// into maximal runs of alphanumeric characters (Alphabetic, or general category Nd/Nl/No; every
// other character separates), keeping the runs that is_indexable_token() accepts with
// stop_set(). Text order, repetitions kept; empty text gives an empty list.
[[nodiscard]] std::vector<std::string> tokenize(std::string_view text);

// !tokenize(text).empty(), reading `text` only up to its first token.
[[nodiscard]] bool has_token(std::string_view text);

// The trigrams of `term`: lowercased, reduced to the characters a-z, A-Z, 0-9, ß, ä, ö and ü
// (everything else dropped, not replaced), then every window of three consecutive characters
// from left to right, repetitions kept. Fewer than three remaining characters give nothing.
[[nodiscard]] std::vector<std::string> char_trigrams(std::string_view term);

// Bounded edit similarity in [0.0, 1.0]: d = Levenshtein distance between the first `cap`
// characters of `a` and of `b` (exact scalar-value comparison); max = floor(0.6 * min(na, nb))
// over the full character counts. 0.0 when d > max or max == 0, else 1 - d / max. The work is
// bounded by (cap + 1) * (cap + 1) cells however long the strings are.
[[nodiscard]] double edit_similarity(std::string_view a, std::string_view b, std::size_t cap);

// The characters of `text` as edit_similarity() compares them: its Unicode scalar values, each
// ill-formed byte as one U+FFFD.
[[nodiscard]] std::vector<char32_t> chars_of(std::string_view text);

// The full Unicode lowercase mapping of the whole text, root locale, no normalisation
// (ß stays ß, a capital sigma at the end of a word becomes ς).
[[nodiscard]] std::string to_lower(std::string_view text);

// The number of characters (Unicode scalar values) of `text`.
[[nodiscard]] std::size_t char_count(std::string_view text);

// Alphanumeric as the tokenizer uses it: the Alphabetic property or general category Nd, Nl, No.
[[nodiscard]] bool is_alphanumeric(char32_t cp);

}  // namespace velk::search::text
