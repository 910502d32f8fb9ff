/*
 * Answers four history requests from a snapshot of the twig files and the set of deleted entries
 * taken with it. The two list answers state their count ahead of the messages, so they walk the
 * files first to learn it and then return a body that reads the files again while it is sent. The
 * timeline picks between two ways of writing: straight from the files when they are already in
 * time order, or through a bounded ranking of line locations when they are not. The two
 * single-message answers stop at the first match. Walks made before the response go through
 * rt::run_blocking, and their failures become the result of the coroutine.
 */
#include "http/routes/history_views.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "core_read/history_rules.hpp"
#include "http/message/response.hpp"
#include "rt/runtime.hpp"

namespace velk::http::routes {
namespace {

using routes::Cursor;
using routes::DeletedMember;

constexpr std::uint64_t kDefaultTimelineLimit = 100;
constexpr std::uint64_t kDefaultTailLimit = 10;

// For a count of 3 this gives {"count":3,"messages":[ and leaves an object and an array open,
// which the "]}" passed in list_response closes.
std::string list_head(std::uint64_t count) {
  std::string head = "{\"count\":";
  json::write_integer(head, count);
  head += ",\"messages\":[";
  return head;
}

// The count is only printed here, so the caller must hand over a writer that yields exactly that
// many elements.
message::Response list_response(std::uint64_t count, std::unique_ptr<routes::ElementWriter> w) {
  return routes::streamed_json_response(routes::array_body(list_head(count), std::move(w), "]}"));
}

// The state view as the timeline shows it.
void write_state_view(std::string& out, const velk::message::LoadedMessage& m,
                      const search::window::EntryHashSet& deleted) {
  if (core_read::shows_deleted(deleted, m)) {
    // The empty text replaces the stored content, so a deleted message keeps its place and its
    // other fields but not its words.
    routes::write_message_view(out, m, {}, DeletedMember::kTrue);
  } else {
    routes::write_message_view(out, m, m.content, DeletedMember::kFalse);
  }
}

std::uint64_t number_param(const message::QueryMap& query, std::string_view name,
                           std::uint64_t fallback) {
  // The fallback covers an absent parameter and one that query_u64 gets no number from. An
  // explicit 0 is a number and stays 0, which is why the callers treat it separately.
  return message::query_u64(message::query_value(query, name)).value_or(fallback);
}

// How many messages the timeline lists, and whether they stand in time order in the files.
// Stops at the first one out of order: the count is then not needed.
struct Survey {
  std::uint64_t listed = 0;
  bool in_time_order = true;
};

Result<Survey> survey_blocking(std::shared_ptr<const routes::Snapshot> snapshot,
                               const access::SessionScope& scope) {
  Cursor cursor(std::move(snapshot), Cursor::Order::kOldestFirst);
  Survey survey;
  std::string last;
  for (;;) {
    Result<const velk::message::LoadedMessage*> m = cursor.next();
    if (!m) return fail(std::move(m.error()));
    if (*m == nullptr) return survey;
    // Messages outside the scope are skipped before the comparison, so their timestamps cannot
    // make the listed ones count as out of order.
    if (!core_read::timeline_keeps(scope, **m)) continue;
    // Timestamps compare as text, and equal ones are in order. For listed stamps "1", "3", "3",
    // "2" the walk stops at the fourth with listed at 3, a partial number that must not be used as
    // the total.
    if (survey.listed != 0 && std::string_view((*m)->timestamp) < std::string_view(last)) {
      survey.in_time_order = false;
      return survey;
    }
    // An owned copy, because it is compared after the cursor has moved to another message.
    last = (*m)->timestamp;
    ++survey.listed;
  }
}

// A message the out-of-order timeline may list: where its line is and where its timestamp is in
// the ranking's text of timestamps. Its location also breaks ties, being twig order.
struct Candidate {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  // A position and not a view: the text of timestamps moves when it grows and is rebuilt by
  // compact(), either of which would leave a view dangling.
  std::uint64_t stamp_at = 0;
  std::uint64_t stamp_size = 0;
  std::uint32_t file = 0;

  [[nodiscard]] routes::LineLocation location() const {
    return {.file = file, .offset = offset, .length = length};
  }
};

// The timestamp of `c` in the text of timestamps `stamps`.
std::string_view stamp_of(const std::string& stamps, const Candidate& c) {
  return std::string_view(stamps).substr(static_cast<std::size_t>(c.stamp_at),
                                         static_cast<std::size_t>(c.stamp_size));
}

// (timestamp, twig order), the timestamps read from `stamps`.
struct RanksBefore {
  const std::string* stamps;
  bool operator()(const Candidate& a, const Candidate& b) const {
    // No two lines share both file and offset, so the order has no ties and the sorted result is
    // fully determined, although heap sorting itself is not stable.
    return std::tuple(stamp_of(*stamps, a), a.file, a.offset) <
           std::tuple(stamp_of(*stamps, b), b.file, b.offset);
  }
};

// The first `limit` listed messages by (timestamp, twig order): a heap of the best `limit` seen
// so far, its greatest on top, whose timestamps are kept end to end in one text so that a
// candidate costs its timestamp's bytes and a few words. The text is rewritten with only the
// kept timestamps once what it holds of dropped ones outweighs them.
class Ranking {
 public:
  // The limit must be at least 1, since offer() looks at the top of a full heap and with 0 the
  // empty heap would count as full. timeline_answer answers a limit of 0 before it gets here.
  explicit Ranking(std::uint64_t limit) : limit_(limit) {}

  // Messages must be offered in twig order, oldest first, or the shortcut for equal timestamps
  // picks the wrong ones. With a limit of 2 and stamps "5", "3", "4", the third pushes out "5";
  // another "4" is then turned away, as it ranks behind the one already held.
  void offer(std::string_view timestamp, const routes::LineLocation& at) {
    if (heap_.size() == limit_) {
      // A later message ranks after an equal timestamp: only a smaller one displaces the worst.
      if (timestamp >= stamp(heap_.front())) return;
      std::pop_heap(heap_.begin(), heap_.end(), before());
      // The bytes of the dropped timestamp stay in the text for now and are only counted, so most
      // replacements cost no copying.
      dropped_ += heap_.back().stamp_size;
      heap_.pop_back();
    }
    // The position is the size of the text before the append below, and the push into heap order
    // has to wait for that append because the comparison reads the new timestamp from the text.
    heap_.push_back(Candidate{.offset = at.offset,
                              .length = at.length,
                              .stamp_at = stamps_.size(),
                              .stamp_size = timestamp.size(),
                              .file = at.file});
    stamps_ += timestamp;
    std::push_heap(heap_.begin(), heap_.end(), before());
    // With 150000 bytes held and 100000 of them dropped, both tests pass and 50000 are copied. A
    // rewrite thus copies fewer bytes than it frees, and the minimum keeps small texts from being
    // rewritten over and over.
    if (dropped_ > kMinDropped && dropped_ > stamps_.size() - dropped_) compact();
  }

  // The candidates smallest first; the ranking is spent.
  std::vector<Candidate> take_sorted() {
    // Sorting still reads the timestamps, so it comes before the text is released. Afterwards only
    // location() of a candidate is meaningful, its stamp position pointing at nothing.
    std::sort_heap(heap_.begin(), heap_.end(), before());
    std::string().swap(stamps_);
    return std::move(heap_);
  }

 private:
  static constexpr std::uint64_t kMinDropped = 64 * 1024;

  [[nodiscard]] std::string_view stamp(const Candidate& c) const { return stamp_of(stamps_, c); }
  [[nodiscard]] RanksBefore before() const { return RanksBefore{.stamps = &stamps_}; }

  // Only positions change, not the timestamps they lead to, so the heap order holds and needs no
  // rebuilding.
  void compact() {
    std::string kept;
    kept.reserve(stamps_.size() - dropped_);
    for (Candidate& c : heap_) {
      // Taken before the position is overwritten, and from the old text, which stays whole until
      // the loop has finished.
      const std::string_view text = stamp(c);
      c.stamp_at = kept.size();
      kept += text;
    }
    stamps_ = std::move(kept);
    dropped_ = 0;
  }

  std::uint64_t limit_;
  std::vector<Candidate> heap_;
  std::string stamps_;
  std::uint64_t dropped_ = 0;  // the bytes of stamps_ no candidate refers to
};

Result<std::vector<Candidate>> first_by_time_blocking(
    std::shared_ptr<const routes::Snapshot> snapshot, const access::SessionScope& scope,
    std::uint64_t limit) {
  Cursor cursor(std::move(snapshot), Cursor::Order::kOldestFirst);
  Ranking ranking(limit);
  for (;;) {
    Result<const velk::message::LoadedMessage*> m = cursor.next();
    if (!m) return fail(std::move(m.error()));
    if (*m == nullptr) break;
    if (!core_read::timeline_keeps(scope, **m)) continue;
    // The location belongs to the message just handed over, so it is asked for before the cursor
    // moves on.
    ranking.offer((*m)->timestamp, cursor.location());
  }
  return ranking.take_sorted();
}

// The timeline's messages once ranked, each read again from its line as it is written.
class LocatedViews final : public routes::ElementWriter {
 public:
  LocatedViews(std::shared_ptr<const routes::Snapshot> snapshot, std::vector<Candidate> order,
               search::window::EntryHashSetSnapshot d)
      : reader_(std::move(snapshot)), order_(std::move(order)), deleted_(std::move(d)) {}

  Result<bool> write_some(std::string& out, std::size_t target) override {
    // The size is tested before each message, so a piece may pass the target by one whole view.
    // The position lives in next_, and the following call goes on from there.
    for (; next_ < order_.size() && out.size() < target; ++next_) {
      Result<velk::message::LoadedMessage> m = reader_.read(order_[next_].location());
      if (!m) return fail(std::move(m.error()));
      // The comma depends on the position in the whole list and not on an empty buffer, since a
      // later piece starts empty in the middle of the array.
      if (next_ != 0) out += ',';
      write_state_view(out, *m, *deleted_);
    }
    // True means messages remain; false tells the caller that the last one has been written.
    return next_ < order_.size();
  }

 private:
  routes::LineReader reader_;
  std::vector<Candidate> order_;
  search::window::EntryHashSetSnapshot deleted_;
  std::size_t next_ = 0;
};

}  // namespace

boost::asio::awaitable<Result<message::Response>> timeline_answer(History history,
                                                                  access::SessionScope scope,
                                                                  message::QueryMap query) {
  const std::uint64_t limit = number_param(query, "limit", kDefaultTimelineLimit);
  // Nothing is to be listed, so the files are not walked at all.
  if (limit == 0) {
    co_return list_response(0, std::make_unique<LocatedViews>(
                                   history.snapshot, std::vector<Candidate>{}, history.deleted));
  }
  // The references stay valid because the parameters live in this coroutine's frame, which is
  // suspended until the job is done.
  auto survey_job = [&history, &scope] { return survey_blocking(history.snapshot, scope); };
  Result<Survey> survey = co_await rt::run_blocking(std::move(survey_job));
  if (!survey) co_return fail(std::move(survey.error()));

  if (survey->in_time_order) {
    // A limit of 100 over 30 listed messages announces 30; over 500 it announces 100.
    const std::uint64_t count = std::min(limit, survey->listed);
    // The body is read after this coroutine has ended, so the callbacks hold scope and the deleted
    // set by value. The keep test must be the one the survey used, or the count already sent would
    // not match the messages found.
    routes::Selection selection{
        .order = Cursor::Order::kOldestFirst,
        .keep =
            [scope](const velk::message::LoadedMessage& m) {
              return core_read::timeline_keeps(scope, m);
            },
        .count = count,
        .write =
            [deleted = history.deleted](std::string& out, const velk::message::LoadedMessage& m) {
              write_state_view(out, m, *deleted);
            }};
    co_return list_response(count,
                            routes::selected_elements(history.snapshot, std::move(selection)));
  }

  auto gather_job = [&history, &scope, limit] {
    return first_by_time_blocking(history.snapshot, scope, limit);
  };
  Result<std::vector<Candidate>> ranked = co_await rt::run_blocking(std::move(gather_job));
  if (!ranked) co_return fail(std::move(ranked.error()));
  // Read before the vector is moved into the writer. It is at most the limit, and smaller when
  // fewer messages are listed.
  const std::uint64_t count = ranked->size();
  co_return list_response(
      count, std::make_unique<LocatedViews>(history.snapshot, std::move(*ranked), history.deleted));
}

boost::asio::awaitable<Result<message::Response>> session_tail_answer(History history,
                                                                      message::QueryMap query) {
  const std::string session(message::query_value(query, "sessionId").value_or(std::string_view()));
  const std::uint64_t limit = number_param(query, "limit", kDefaultTailLimit);
  // One selection serves both the counting and the writing, so the two walks agree on which
  // messages belong. It owns its session text because the body outlives this coroutine.
  routes::Selection selection{
      .order = Cursor::Order::kNewestFirst,
      .keep =
          [session, deleted = history.deleted](const velk::message::LoadedMessage& m) {
            return core_read::session_view_keeps(session, *deleted, m);
          },
      .write =
          [](std::string& out, const velk::message::LoadedMessage& m) {
            routes::write_message_view(out, m, m.content, DeletedMember::kOmit);
          }};
  std::uint64_t count = 0;
  // A limit of 0 skips the counting walk and leaves the count at 0.
  if (limit != 0) {
    auto count_job = [&history, &selection, limit] {
      return routes::count_selected_blocking(history.snapshot, selection, limit);
    };
    Result<std::uint64_t> counted = co_await rt::run_blocking(std::move(count_job));
    if (!counted) co_return fail(std::move(counted.error()));
    count = *counted;
  }
  // Set and moved only after the counting job is done, since that job holds a reference to the
  // selection.
  selection.count = count;
  co_return list_response(count, routes::selected_elements(history.snapshot, std::move(selection)));
}

boost::asio::awaitable<Result<message::Response>> message_by_index_answer(
    History history, access::SessionScope scope, message::QueryMap query) {
  const std::uint64_t index = number_param(query, "index", 0);
  auto find_job = [&history, index] {
    std::uint64_t seen = 0;
    // The test relies on being called once for each message in order: for index 2 it sees 0, 1 and
    // 2 and accepts the third message. Deleted messages and those outside the scope are counted
    // too, so an index means the same place for every caller.
    return routes::find_message_blocking(
        history.snapshot, Cursor::Order::kOldestFirst,
        [&seen, index](const velk::message::LoadedMessage&) { return seen++ == index; });
  };
  Result<std::optional<velk::message::LoadedMessage>> found =
      co_await rt::run_blocking(std::move(find_job));
  if (!found) co_return fail(std::move(found.error()));
  // The scope is applied only to the message found, so one the caller may not see gives 403
  // instead of shifting to its neighbour.
  const core_read::IndexedMessage shown =
      core_read::message_at_index(std::move(*found), scope, *history.deleted);
  switch (shown.kind) {
    case core_read::IndexedMessage::Kind::kOutOfRange:
      co_return message::error_response(404, "Index out of range");
    case core_read::IndexedMessage::Kind::kNotAllowed:
      co_return message::error_response(
          403, {.error = "PERMISSION_DENIED", .reason = "session_not_allowed"});
    case core_read::IndexedMessage::Kind::kShown:
      break;
  }
  co_return message::json_response(200, shown.message.to_json_value());
}

boost::asio::awaitable<Result<message::Response>> session_boundary_answer(History history,
                                                                          message::QueryMap query) {
  const std::string session(message::query_value(query, "sessionId").value_or(std::string_view()));
  auto find_job = [&history, &session] {
    // Walking from the newest end makes the first match the last message of the session, so older
    // files need not be read.
    return routes::find_message_blocking(
        history.snapshot, Cursor::Order::kNewestFirst,
        [&session, &deleted = *history.deleted](const velk::message::LoadedMessage& m) {
          return core_read::session_view_keeps(session, deleted, m);
        });
  };
  Result<std::optional<velk::message::LoadedMessage>> found =
      co_await rt::run_blocking(std::move(find_job));
  if (!found) co_return fail(std::move(found.error()));
  json::Value answer = json::Value::object();
  // A session without such a message still gets a 200, with the member present and null.
  answer["boundary"] = *found ? (*found)->to_json_value() : json::Value(nullptr);
  co_return message::json_response(200, answer);
}

}  // namespace velk::http::routes
