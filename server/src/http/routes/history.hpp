#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "http/message/http_message.hpp"
#include "message/record.hpp"

// The answers over a core's whole history, sent while they are read. A route takes a Snapshot
// of the twig files under the core's read lock and lets the lock go; the answer then reads the
// files up to the lengths the snapshot holds, one file at a time, and writes its JSON text a
// piece at a time. Twig files only grow, so those lengths give exactly the messages that were on
// disk under the lock, whenever they are read; a file that was replaced or shortened since (an
// import, a core deletion) fails the read instead of mixing two histories. Memory stays at one
// twig file and one piece, whatever the history or the answer's length.
//
// Files and lines are those velk::storage::load_messages reads, in its order: the valid twig names
// in ascending byte order, a file that is not a regular file or not UTF-8 passed over, blank lines
// and lines that do not parse skipped. Nothing here takes a lock or writes a file.
namespace velk::http::routes {

namespace stdfs = std::filesystem;

// The size of a piece of a streamed answer a writer aims at; a piece holds whole message views,
// so one longer view makes a longer piece.
inline constexpr std::size_t kPieceBytes = 64 * 1024;

// One twig file as it stood when the snapshot was taken.
struct TwigFile {
  std::string name;
  std::uint64_t size = 0;  // its length then: what is read of it
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool readable = true;  // false: it could not be opened as a regular file then; passed over
};

struct Snapshot {
  stdfs::path dir;
  std::vector<TwigFile> files = {};  // in reading order
};

// The twig files of `twigs_dir` as they stand now. Fails, with the system's error text, only when
// reading the directory fails mid-way (load_messages' failure); a directory that cannot be
// opened holds no files. Blocking.
[[nodiscard]] Result<Snapshot> take_snapshot_blocking(const stdfs::path& twigs_dir);

// take_snapshot_blocking on the blocking pool.
boost::asio::awaitable<Result<Snapshot>> take_snapshot(stdfs::path twigs_dir);

// Where a message's line stands in a snapshot: its file (an index into Snapshot::files) and its
// bytes there, the newline left out. Twig order is the order of (file, offset).
struct LineLocation {
  std::uint32_t file = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// The messages of a snapshot one at a time, oldest first (twig order) or newest first (its
// reverse), holding one file's text at a time. Not thread-safe; its functions are blocking.
class Cursor {
 public:
  enum class Order { kOldestFirst, kNewestFirst };
  Cursor(std::shared_ptr<const Snapshot> snapshot, Order order);

  // The next message (valid until the next call), nullptr after the last. Fails with
  // "twig file {name} changed while it was read: {why}" when a file is gone, replaced or
  // shorter than the snapshot says; the cursor is not used after a failure.
  [[nodiscard]] Result<const velk::message::LoadedMessage*> next();

  // Where the message the last next() gave stands; only after a next() that gave one.
  [[nodiscard]] LineLocation location() const { return location_; }

 private:
  // Reads the next file to take; false when none is left.
  [[nodiscard]] Result<bool> open_next_file();

  std::shared_ptr<const Snapshot> snapshot_;
  Order order_;
  std::size_t files_taken_ = 0;
  std::uint32_t file_ = 0;  // the file text_ holds
  LineLocation location_;
  std::string text_;
  std::vector<std::string_view> lines_;  // into text_
  std::size_t lines_taken_ = 0;
  velk::message::LoadedMessage current_;
};

// The messages of a snapshot read again one line at a time by their locations, in any order,
// holding one line and a few open files. Not thread-safe; its functions are blocking.
class LineReader {
 public:
  explicit LineReader(std::shared_ptr<const Snapshot> snapshot);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader();

  // The message on the line at `at`, a location a Cursor of the same snapshot gave. Fails as
  // Cursor::next does, and with "twig file {name} changed while it was read: a line no longer
  // reads as a message" when the bytes there were rewritten.
  [[nodiscard]] Result<velk::message::LoadedMessage> read(const LineLocation& at);

 private:
  // The descriptor of file `file`, opened and checked to be the snapshot's when not open yet.
  [[nodiscard]] Result<int> descriptor(std::uint32_t file);

  std::shared_ptr<const Snapshot> snapshot_;
  std::vector<std::pair<std::uint32_t, int>> open_;  // (file, descriptor), the last used last
  std::string line_;
};

// The first message of a snapshot in `order` for which `stop` is true; none when no message
// is. The walk ends there. Blocking. Fails as Cursor::next does.
[[nodiscard]] Result<std::optional<velk::message::LoadedMessage>> find_message_blocking(
    std::shared_ptr<const Snapshot> snapshot, Cursor::Order order,
    const std::function<bool(const velk::message::LoadedMessage&)>& stop);

// The "deleted" member of a message view: left out, or written with its value.
enum class DeletedMember { kOmit, kFalse, kTrue };

// Appends to `out` the compact text of LoadedMessage::to_json_value of `m`, with `content` in
// place of m.content and the "deleted" member as `deleted` says: {content, [deleted,]
// entryHash, sessionId, sourceId, timestamp, twigId, twigPos, type}, byte for byte what
// json::dump writes for that value.
void write_message_view(std::string& out, const velk::message::LoadedMessage& m,
                        std::string_view content, DeletedMember deleted);

// The elements of a JSON array, written a few at a time.
class ElementWriter {
 public:
  virtual ~ElementWriter() = default;
  // Appends the next elements to `out`, each but the very first after a comma, until `out`
  // holds at least `target` bytes or the last element is written; true while more are to come.
  // Runs on the blocking pool; fails as the files it reads do.
  [[nodiscard]] virtual Result<bool> write_some(std::string& out, std::size_t target) = 0;
};

// Which messages of a snapshot an answer lists, and how it writes each.
struct Selection {
  Cursor::Order order = Cursor::Order::kOldestFirst;
  // The messages listed, in cursor order; all when empty.
  std::function<bool(const velk::message::LoadedMessage&)> keep = {};
  // How many are listed: exactly this many, the first ones kept (fewer in the files fails the
  // answer); none: every kept message.
  std::optional<std::uint64_t> count = std::nullopt;
  // Appends the view of one listed message.
  std::function<void(std::string& out, const velk::message::LoadedMessage& m)> write = {};
};

// The number of messages `selection` would list with `count` = `limit`: the kept ones, at most
// `limit`; the walk stops at the limit. Blocking. Fails as Cursor::next does.
[[nodiscard]] Result<std::uint64_t> count_selected_blocking(
    std::shared_ptr<const Snapshot> snapshot, const Selection& selection, std::uint64_t limit);

// The elements `selection` lists, read from `snapshot` as they are written.
[[nodiscard]] std::unique_ptr<ElementWriter> selected_elements(
    std::shared_ptr<const Snapshot> snapshot, Selection selection);

// A body of `head`, then the elements `elements` writes (pieces of about kPieceBytes, each made
// on the blocking pool), then `tail`: for an answer whose one long member is an array.
[[nodiscard]] std::shared_ptr<message::BodySource> array_body(
    std::string head, std::unique_ptr<ElementWriter> elements, std::string tail);

// The response 200 with Content-Type application/json and the body `body`.
[[nodiscard]] message::Response streamed_json_response(std::shared_ptr<message::BodySource> body);

}  // namespace velk::http::routes
