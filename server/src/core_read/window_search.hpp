#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "access/session_scope.hpp"
#include "app/app_state.hpp"
#include "core_read/outcome.hpp"
#include "search/window/engine.hpp"
#include "search/window/fuzzy.hpp"
#include "tenant/core.hpp"

// The keyword search and the typo-tolerant lookup over a core's window of recent messages.
//
// A session-scoped caller sees only its sessions in every figure: the messages of other sessions
// are left out of the candidates before anything is ranked, so they neither count in a total nor
// take a place under the limit. Nor does it hear of their words: the terms a lookup names are
// those of messages it may read. Deleted and restricted messages are never candidates.
namespace velk::core_read {

// ---- Rules (pure) ----

// The session filter of a search: the requested session (empty when absent), and for a limited
// scope only when the scope admits it, else empty. Empty means none.
[[nodiscard]] std::string effective_search_session(std::optional<std::string_view> requested,
                                                   const access::SessionScope& scope);

// The session filter of a lookup: the requested value unchanged (the empty text filters too),
// absent when not requested or not admitted by the scope.
[[nodiscard]] std::optional<std::string> effective_fuzzy_session(
    std::optional<std::string_view> requested, const access::SessionScope& scope);

// The terms a lookup may name: every matched term for an unlimited scope; for a limited one (an
// empty list too) only the terms of a message it may read (not deleted, not restricted, in one
// of its sessions), so that the vocabulary of other sessions and of hidden messages never
// reaches it.
[[nodiscard]] search::window::ListedTerms fuzzy_listed_terms(const access::SessionScope& scope);

// The ranking candidates of a window, entry i for window message i: its session, type and
// content (and derived text when `derived` is in step with the window, else null). A message
// whose entry hash is in `deleted` or `restricted`, or whose session `scope` refuses, gives a
// hidden entry, which never matches. Views into `window` and `derived`. Written into `out`,
// whose earlier entries are dropped; only its capacity is reused.
void search_candidate_iter(const tenant::Window& window, const tenant::DerivedTexts* derived,
                           const search::window::EntryHashSet& deleted,
                           const search::window::EntryHashSet& restricted,
                           const access::SessionScope& scope,
                           std::vector<search::window::SalienceCandidate>& out);

// search_candidate_iter's candidate of each doc id of `docs`, in that order: entry i for docs[i],
// hidden when that doc id (window_start + position) is no position of `window`. Written into
// `out` as there.
void search_candidates_at(const tenant::Window& window, const tenant::DerivedTexts* derived,
                          const search::window::EntryHashSet& deleted,
                          const search::window::EntryHashSet& restricted,
                          const access::SessionScope& scope, std::uint64_t window_start,
                          std::span<const search::window::DocId> docs,
                          std::vector<search::window::SalienceCandidate>& out);

// The window message of a hit, doc_id - window_start. Nothing when that is no position of
// `window` or `scope` refuses the message's session. A view into `window`.
[[nodiscard]] const tenant::WindowMessage* hit_message(search::window::DocId doc_id,
                                                       const tenant::Window& window,
                                                       std::uint64_t window_start,
                                                       const access::SessionScope& scope);

// ---- Reads ----

// One returned window message.
struct WindowHit {
  std::string content = {};
  std::string entry_hash = {};
  std::string session_id = {};
  std::string timestamp = {};
  std::uint64_t twig_id = 0;
  std::uint64_t twig_pos = 0;
  std::string type = {};

  friend bool operator==(const WindowHit&, const WindowHit&) = default;
};

// The copy of `message` a result holds.
[[nodiscard]] WindowHit window_hit(const tenant::WindowMessage& message);

struct SearchQuery {
  // Not empty: a route answers an empty text without asking the core.
  std::string text = {};
  std::uint64_t limit = 10;
  // The requested session, before the scope is applied.
  std::optional<std::string> session = {};
};

struct SearchResult {
  // Best first, at most the limit; only messages the scope admits.
  std::vector<WindowHit> hits = {};
  // search::window::SalienceResult's figures.
  std::uint64_t total_matches = 0;
  std::string search_time = {};
  // The effective_search_session ranked with.
  std::string session = {};
};

// search::window::rank_salience of `query` over the window of `core_id`, with
// search_candidate_iter's candidates for `scope`, after prepare_window_index. The ranking time goes
// into the "query" histogram. Fails kCoreUnavailable with the load's error. Locks:
// resident_or_load's, then prepare_window_index's, then read_window's while ranking and copying the
// hits.
boost::asio::awaitable<ReadResult<SearchResult>> search_window(app::AppStateHandle state,
                                                               std::string core_id,
                                                               access::SessionScope scope,
                                                               SearchQuery query);

struct FuzzyQuery {
  // Not empty: a route answers an empty text without asking the core.
  std::string text = {};
  std::uint64_t limit = 10;
  // Absent: search::window::fuzzy_lookup's default.
  std::optional<double> threshold = {};
  // The requested session, before the scope is applied.
  std::optional<std::string> session = {};
};

struct FuzzyResult {
  // Best first, at most the limit; only messages the scope admits.
  std::vector<WindowHit> hits = {};
  // search::window::FuzzyLookupResult's figures, its terms as fuzzy_listed_terms admits them.
  std::map<std::string, std::vector<std::string>> fuzzy_matches = {};
  std::uint64_t total_matches = 0;
  std::string search_time = {};
  double threshold = 0.0;
};

// search::window::fuzzy_lookup of `query` over the window of `core_id` as search_window ranks it,
// on a private copy of the index only when its trigram maps are missing, so the core's index never
// changes here. Fails and locks as search_window.
boost::asio::awaitable<ReadResult<FuzzyResult>> fuzzy_window(app::AppStateHandle state,
                                                             std::string core_id,
                                                             access::SessionScope scope,
                                                             FuzzyQuery query);

}  // namespace velk::core_read
