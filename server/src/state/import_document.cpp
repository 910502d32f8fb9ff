/*
 * Reads a JSON document from disk in blocks of 1 MiB through a cursor that both passes use.
 * outline() walks a top-level object member by member, cuts each value out by its brackets and
 * quotes, has the strict reader judge that text, and gathers all but the message elements into one
 * string that it parses at the end. ItemReader seeks to the offset that walk found and cuts the
 * same elements out again without judging them anew, so open() needs the items_at of an Outline of
 * the same file. A failed read stays in the cursor and is reported ahead of a syntax error.
 */
#include "state/import_document.hpp"

#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace velk::state::import_document {

// A forward reader over the file, a block at a time; reports the first read failure.
struct ItemReader::Cursor {
  static constexpr std::size_t kBlock = 1 << 20;

  int fd = -1;
  stdfs::path path;
  std::string block;
  std::size_t pos = 0;
  std::uint64_t block_start = 0;  // the file offset of block[0]
  bool eof = false;
  std::optional<Error> failure;

  // The cursor owns the descriptor, which is negative when the open failed.
  ~Cursor() {
    if (fd >= 0) ::close(fd);
  }

  [[nodiscard]] std::uint64_t offset() const { return block_start + pos; }

  // The next byte without taking it; -1 at the end or after a failure.
  int peek() {
    // The block is replaced only when it is used up, so a pointer into it holds until a peek() at
    // its end.
    if (pos == block.size() && !fill()) return -1;
    // Through unsigned char, so that a byte 0xFF gives 255 and not the -1 of the end.
    return static_cast<unsigned char>(block[pos]);
  }
  int get() {
    const int c = peek();
    if (c >= 0) ++pos;
    return c;
  }

  void skip_space() {
    for (int c = peek(); c == ' ' || c == '\t' || c == '\n' || c == '\r'; c = peek()) ++pos;
  }

 private:
  bool fill() {
    if (eof || failure) return false;
    // Added while size() is still that of the used-up block: after one full block offset() goes
    // from 0 + 1048576 to 1048576 + 0. The first call adds 0.
    block_start += block.size();
    block.resize(kBlock);
    pos = 0;
    ssize_t n = 0;
    // A read that a signal interrupts is tried again and is no failure.
    do {
      n = ::read(fd, block.data(), block.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      failure = Error{
          "import document read " + path.string() + ": " + std::system_category().message(errno),
          ErrorKind::kIo};
      block.clear();
      return false;
    }
    // A short read is not the end: the block shrinks to what came, and only a read of 0 bytes sets
    // eof.
    block.resize(static_cast<std::size_t>(n));
    if (n == 0) eof = true;
    return n > 0;
  }
};

namespace {

using Cursor = ItemReader::Cursor;

// The nesting limit of the strict reader, over the whole document.
constexpr std::size_t kMaxDepth = 128;

// peek() gives -1 both at the end and after a failed read, so the stored failure goes first;
// otherwise an I/O error would be reported as bad JSON.
tl::unexpected<Error> bad(const Cursor& cursor, std::string_view what) {
  if (cursor.failure) return tl::unexpected(*cursor.failure);
  return fail(ErrorKind::kBadBody, "parse body: {} at byte {}", what, cursor.offset());
}

Result<std::unique_ptr<Cursor>> open_cursor(const stdfs::path& path) {
  auto cursor = std::make_unique<Cursor>();
  cursor->path = path;
  // O_NOFOLLOW makes the open fail when the last component of the path is a symbolic link.
  cursor->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (cursor->fd < 0) {
    return fail_io("import document read {}: {}", path.string(),
                   std::system_category().message(errno));
  }
  return cursor;
}

constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Copies the text of the value at the cursor (white space before it skipped) into `out`, by its
// brackets and strings alone; the strict reader then judges it. `depth` is the nesting the value
// starts at. Scans a block at a time and copies in runs: this is the one loop over every byte.
Status copy_value(Cursor& cursor, std::string& out, std::size_t depth) {
  cursor.skip_space();
  // These four live outside the block loop, so a string or an escape cut by the end of a block
  // goes on in the next one.
  std::size_t open = 0;
  bool started = false;
  bool in_string = false;
  bool escaped = false;
  while (cursor.peek() >= 0) {
    const char* data = cursor.block.data();
    const std::size_t end = cursor.block.size();
    std::size_t i = cursor.pos;
    bool done = false;
    for (; i < end && !done; ++i) {
      const char c = data[i];
      if (in_string) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          in_string = false;
          done = open == 0;
        }
        continue;
      }
      // A number or literal has no closing mark: it ends before a delimiter, which stays unread
      // for the caller. `started` keeps the "]" of "[1,]" from passing as an empty value; it falls
      // through to the error below.
      if (open == 0 && started && (c == ',' || c == ']' || c == '}' || is_space(c))) break;
      started = true;
      if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        // An element of the messages array starts at depth 2, so 126 more levels fit and the next
        // one gives 2 + 127 = 129 and fails.
        if (depth + ++open > kMaxDepth) {
          cursor.pos = i;
          return bad(cursor, "nesting deeper than 128");
        }
      } else if (c == '}' || c == ']') {
        if (open == 0) {
          cursor.pos = i;
          return bad(cursor, "unexpected character");
        }
        done = --open == 0;
      }
    }
    // After `done` i is one past the closing quote or bracket, after the break it is on the
    // delimiter; the copied run ends before i in both cases. Otherwise the block is used up and
    // peek() loads the next.
    const bool stopped = done || i < end;
    out.append(data + cursor.pos, i - cursor.pos);
    cursor.pos = i;
    if (stopped) return {};
  }
  if (!started || open > 0 || in_string) return bad(cursor, "unexpected end of input");
  return {};
}

// The value at the cursor, checked by the strict reader.
Status checked_value(Cursor& cursor, std::string& out, std::size_t depth) {
  const std::uint64_t at = cursor.offset();
  if (Status copied = copy_value(cursor, out, depth); !copied) return copied;
  // All of `out` is judged and copy_value only appends, so `out` must come in empty.
  if (Status valid = json::validate(out); !valid) {
    return fail(ErrorKind::kBadBody, "parse body: {} (value at byte {})", valid.error().text, at);
  }
  return {};
}

// Checks the elements of the array whose "[" is next and counts them.
Result<std::uint64_t> check_elements(Cursor& cursor) {
  cursor.get();  // "["
  cursor.skip_space();
  if (cursor.peek() == ']') {
    cursor.get();
    return 0;
  }
  std::uint64_t count = 0;
  std::string element;
  for (;;) {
    element.clear();
    if (Status ok = checked_value(cursor, element, 2); !ok) return fail(std::move(ok.error()));
    ++count;
    cursor.skip_space();
    const int c = cursor.get();
    if (c == ']') return count;
    if (c != ',') return bad(cursor, "expected ',' or ']'");
  }
}

// Builds the text of `rest` while it walks: {"messages":[1,2],"a":3} gives {"messages":[],"a":3}
// with items_at 12 and items 2.
Result<Outline> outline_of(Cursor& cursor) {
  Outline found;
  cursor.skip_space();
  if (cursor.peek() < 0) {
    if (cursor.failure) return tl::unexpected(*cursor.failure);
    if (cursor.offset() == 0) return found;  // the empty body reads as null
    return bad(cursor, "unexpected end of input");
  }
  std::string rest;
  if (cursor.peek() != '{') {
    if (Status ok = checked_value(cursor, rest, 0); !ok) return fail(std::move(ok.error()));
  } else {
    cursor.get();
    rest = "{";
    cursor.skip_space();
    bool first = true;
    bool closed = cursor.peek() == '}';
    if (closed) {
      cursor.get();
      rest += '}';
    }
    while (!closed) {
      cursor.skip_space();
      // This also refuses a comma before the closing brace, since a name must follow each comma.
      if (cursor.peek() != '"') return bad(cursor, "expected a member name");
      std::string key_text;
      if (Status ok = checked_value(cursor, key_text, 1); !ok) return fail(std::move(ok.error()));
      Result<json::Value> key = json::parse(key_text);
      cursor.skip_space();
      if (cursor.get() != ':') return bad(cursor, "expected ':'");
      cursor.skip_space();
      rest += first ? "" : ",";
      first = false;
      rest += key_text;
      rest += ':';
      if (key && *key == "messages" && cursor.peek() == '[') {
        // Taken while the cursor is on the "[", which ItemReader expects as its first byte.
        found.items_at = cursor.offset();
        Result<std::uint64_t> count = check_elements(cursor);
        if (!count) return fail(std::move(count.error()));
        found.items = *count;
        rest += "[]";
      } else {
        if (key && *key == "messages") {
          // A later member that is no array voids an earlier array, or the second pass would hand
          // over elements of a member that no longer counts.
          found.items_at.reset();
          found.items = 0;
        }
        std::string value;
        if (Status ok = checked_value(cursor, value, 1); !ok) return fail(std::move(ok.error()));
        rest += value;
      }
      cursor.skip_space();
      const int c = cursor.get();
      if (c == '}') {
        rest += '}';
        closed = true;
      } else if (c != ',') {
        return bad(cursor, "expected ',' or '}'");
      }
    }
  }
  cursor.skip_space();
  // The test of `failure` matters for a bare number: a read error in the middle of it looks like
  // its end to copy_value.
  if (cursor.peek() >= 0 || cursor.failure) return bad(cursor, "unexpected text after the value");
  Result<json::Value> value = json::parse(rest);
  if (!value) return fail(ErrorKind::kBadBody, "parse body: {}", value.error().text);
  found.rest = std::move(*value);
  return found;
}

}  // namespace

Result<Outline> outline(const stdfs::path& path) {
  Result<std::unique_ptr<Cursor>> cursor = open_cursor(path);
  if (!cursor) return fail(std::move(cursor.error()));
  return outline_of(**cursor);
}

ItemReader::ItemReader(std::unique_ptr<Cursor> cursor) : cursor_(std::move(cursor)) {}
// Defined here, where Cursor is complete, as the unique_ptr needs to delete it.
ItemReader::~ItemReader() = default;

Result<std::unique_ptr<ItemReader>> ItemReader::open(const stdfs::path& path,
                                                     std::uint64_t items_at) {
  Result<std::unique_ptr<Cursor>> cursor = open_cursor(path);
  if (!cursor) return fail(std::move(cursor.error()));
  // Nothing has been read yet, so the first fill() starts at this offset; block_start takes the
  // same value to keep the positions in messages those of the file.
  if (::lseek((*cursor)->fd, static_cast<off_t>(items_at), SEEK_SET) < 0) {
    return fail_io("import document read {}: {}", path.string(),
                   std::system_category().message(errno));
  }
  (*cursor)->block_start = items_at;
  return std::unique_ptr<ItemReader>(new ItemReader(std::move(*cursor)));
}

Result<std::vector<std::string>> ItemReader::next(std::size_t max) {
  std::vector<std::string> items;
  Cursor& cursor = *cursor_;
  if (!started_) {
    started_ = true;
    if (cursor.get() != '[') return bad(cursor, "expected '['");
    cursor.skip_space();
    if (cursor.peek() == ']') ended_ = true;
  }
  // With `max` 0 the result is empty and looks like the end, so a caller needs at least 1.
  while (!ended_ && items.size() < max) {
    std::string element;
    if (Status ok = copy_value(cursor, element, 2); !ok) return fail(std::move(ok.error()));
    items.push_back(std::move(element));
    cursor.skip_space();
    const int c = cursor.get();
    if (c == ']') ended_ = true;
    if (c != ']' && c != ',') return bad(cursor, "expected ',' or ']'");
  }
  return items;
}

}  // namespace velk::state::import_document
