/*
 * Reads a core's twig files as a snapshot recorded them and streams messages as JSON. A snapshot
 * notes each file's length and identity; Cursor walks its messages in order, and LineReader
 * fetches single lines again by location. For a streamed answer, SelectedElements pulls messages
 * from a Cursor and writes the chosen ones, and ArrayBody wraps them in head and tail, one piece
 * per call. The snapshot is shared and const, so any number of readers can use it, but each reader
 * keeps its own position and belongs to one user at a time.
 */
#include "http/routes/history.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "storage/load.hpp"
#include "rt/runtime.hpp"
#include "twig/twig.hpp"

namespace velk::http::routes {
namespace {

// Closes the descriptor on every path out, unless it is let go.
struct Fd {
  explicit Fd(int descriptor) : fd(descriptor) {}
  // A copy would close the same descriptor twice, and the second close could hit a file opened in
  // between under that number.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Leaves -1 behind, which the destructor skips; the caller now has to close the descriptor.
  int release() { return std::exchange(fd, -1); }
  int fd;
};

// The files a LineReader keeps open: enough for a listing that moves among a few files.
constexpr std::size_t kOpenFiles = 8;

Error changed(const TwigFile& file, std::string_view why) {
  return Error{.text = fmt::format("twig file {} changed while it was read: {}", file.name, why)};
}

// The file of the snapshot, open for reading; fails when it is gone or another file.
Result<int> open_snapshot_file(const stdfs::path& dir, const TwigFile& file) {
  // Opened first and checked through the descriptor, so the file that is checked is the file that
  // is read, even if the name is given to another one meanwhile.
  Fd in(::open((dir / file.name).c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return tl::unexpected(changed(file, std::strerror(errno)));
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return tl::unexpected(changed(file, std::strerror(errno)));
  // Device and inode together tell one file from another under the same name. A file that merely
  // grew keeps both and passes.
  if (static_cast<std::uint64_t>(st.st_dev) != file.device ||
      static_cast<std::uint64_t>(st.st_ino) != file.inode) {
    return tl::unexpected(changed(file, "replaced"));
  }
  return in.release();
}

// Fills `out` from `offset` of the open file; fails when the file ends first.
Result<void> read_range(int fd, const TwigFile& file, std::uint64_t offset, std::string& out) {
  std::size_t used = 0;
  // pread may give fewer bytes than asked for. If 10 are wanted and 4 arrive, the next round asks
  // for 6 at offset + 4.
  while (used < out.size()) {
    const ssize_t n =
        ::pread(fd, out.data() + used, out.size() - used, static_cast<off_t>(offset + used));
    // A signal interrupted the call before it read anything; it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(changed(file, std::strerror(errno)));
    // Zero means end of file, and bytes are still wanted here, so the file has lost part of its
    // recorded length.
    if (n == 0) return tl::unexpected(changed(file, "shorter than it was"));
    used += static_cast<std::size_t>(n);
  }
  return {};
}

// The first file.size bytes of the file, checked to be the file of the snapshot; nullopt when
// the file is passed over (not readable then, or not UTF-8, as load_messages passes it over).
Result<std::optional<std::string>> read_snapshot_file(const stdfs::path& dir,
                                                      const TwigFile& file) {
  // Decided by the snapshot alone: a file that has become readable since is still left out.
  if (!file.readable) return std::optional<std::string>();
  Result<int> opened = open_snapshot_file(dir, file);
  if (!opened) return tl::unexpected(std::move(opened.error()));
  const Fd in(*opened);
  // Sized by the snapshot, not by the file as it is now, so lines appended since are never seen.
  std::string text(static_cast<std::size_t>(file.size), '\0');
  Result<void> read = read_range(in.fd, file, 0, text);
  if (!read) return tl::unexpected(std::move(read.error()));
  if (!text::is_valid_utf8(text)) return std::optional<std::string>();
  return std::optional<std::string>(std::move(text));
}

TwigFile stat_twig_file(const stdfs::path& dir, std::string name) {
  TwigFile file{.name = std::move(name)};
  const Fd in(::open((dir / file.name).c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  // The order matters: fstat needs a valid descriptor, and st_mode means something only after
  // fstat succeeded.
  if (in.fd < 0 || ::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    file.readable = false;
    return file;
  }
  file.size = static_cast<std::uint64_t>(st.st_size);
  file.device = static_cast<std::uint64_t>(st.st_dev);
  file.inode = static_cast<std::uint64_t>(st.st_ino);
  return file;
}

void write_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    json::write_string(out, *text);
  } else {
    out += "null";
  }
}

void write_optional_number(std::string& out, const std::optional<std::uint64_t>& number) {
  if (number) {
    json::write_integer(out, *number);
  } else {
    out += "null";
  }
}

class SelectedElements final : public ElementWriter {
 public:
  SelectedElements(std::shared_ptr<const Snapshot> snapshot, Selection selection)
      : cursor_(std::move(snapshot), selection.order), selection_(std::move(selection)) {}

  Result<bool> write_some(std::string& out, std::size_t target) override {
    // The target covers all of `out`, including a head already in it. It is tested between
    // elements, so the last view may carry the piece past it.
    while (out.size() < target) {
      // Tested before the cursor moves, so no file is read once the count is reached; a count of 0
      // gives an empty array without opening one.
      if (selection_.count && written_ == *selection_.count) return false;
      Result<const velk::message::LoadedMessage*> m = cursor_.next();
      if (!m) return fail(std::move(m.error()));
      if (*m == nullptr) {
        if (!selection_.count) return false;
        // The count was taken from the same lengths of the same files: a shortfall means a file
        // changed in place, and a body that went on would contradict its own count.
        return fail("twig files changed while they were read: {} messages listed of {} counted",
                    written_, *selection_.count);
      }
      if (selection_.keep && !selection_.keep(**m)) continue;
      // written_ runs on across calls, so the comma between two pieces is written at the start of
      // the later one.
      if (written_ != 0) out += ',';
      ++written_;
      selection_.write(out, **m);
    }
    // Says only that the target was reached. If that was also the last element, the next call adds
    // nothing and returns false.
    return true;
  }

 private:
  // Must stay declared before selection_: members are initialized in this order, and the
  // constructor reads selection.order here before it moves the selection.
  Cursor cursor_;
  Selection selection_;
  std::uint64_t written_ = 0;
};

class ArrayBody final : public message::BodySource {
 public:
  ArrayBody(std::string head, std::unique_ptr<ElementWriter> elements, std::string tail)
      : head_(std::move(head)), elements_(std::move(elements)), tail_(std::move(tail)) {}

  boost::asio::awaitable<Result<std::string>> next() override {
    // After the tail or a failure, every further call gives an empty string.
    if (done_) co_return std::string();
    std::string piece = std::move(head_);
    // A moved-from string has unspecified content; clearing it makes sure the head is sent once.
    head_.clear();
    // Room for 65536 + 16384 = 81920 bytes, so a view that runs somewhat over the target needs no
    // reallocation.
    piece.reserve(kPieceBytes + kPieceBytes / 4);
    // Capturing `piece` by reference works because it lives in this coroutine's frame, which stays
    // suspended until the blocking call is done.
    auto fill = [this, &piece] { return elements_->write_some(piece, kPieceBytes); };
    Result<bool> more = co_await rt::run_blocking(std::move(fill));
    if (!more) {
      // Keeps a later call from using the cursor again, which is not allowed after a failure.
      done_ = true;
      co_return fail(std::move(more.error()));
    }
    if (!*more) {
      piece += tail_;
      done_ = true;
    }
    co_return piece;
  }

 private:
  std::string head_;
  std::unique_ptr<ElementWriter> elements_;
  std::string tail_;
  bool done_ = false;
};

}  // namespace

Result<Snapshot> take_snapshot_blocking(const stdfs::path& twigs_dir) {
  Result<std::vector<std::string>> names = velk::storage::list_twig_names_blocking(twigs_dir);
  if (!names) return fail(std::move(names.error()));
  Snapshot snapshot{.dir = twigs_dir};
  snapshot.files.reserve(names->size());
  for (std::string& name : *names) {
    snapshot.files.push_back(stat_twig_file(twigs_dir, std::move(name)));
  }
  return snapshot;
}

boost::asio::awaitable<Result<Snapshot>> take_snapshot(stdfs::path twigs_dir) {
  // The path is a by-value parameter held in the coroutine's frame, so the reference outlives the
  // job.
  auto job = [&twigs_dir] { return take_snapshot_blocking(twigs_dir); };
  Result<Snapshot> snapshot = co_await rt::run_blocking(std::move(job));
  co_return snapshot;
}

Cursor::Cursor(std::shared_ptr<const Snapshot> snapshot, Order order)
    : snapshot_(std::move(snapshot)), order_(order) {}

Result<bool> Cursor::open_next_file() {
  const std::size_t count = snapshot_->files.size();
  while (files_taken_ < count) {
    // files_taken_ counts upwards in both orders. With 3 files, newest first takes indexes 2, 1,
    // 0.
    const std::size_t index =
        order_ == Order::kOldestFirst ? files_taken_ : count - 1 - files_taken_;
    ++files_taken_;
    // The lines are views into text_, so they are dropped before text_ is replaced.
    lines_.clear();
    lines_taken_ = 0;
    Result<std::optional<std::string>> text =
        read_snapshot_file(snapshot_->dir, snapshot_->files[index]);
    if (!text) return fail(std::move(text.error()));
    if (!*text) continue;
    file_ = static_cast<std::uint32_t>(index);
    // text_ must hold its final content before the lines are collected; assigning it afterwards
    // would leave the views dangling.
    text_ = std::move(**text);
    lines_ = twig::collect_lines(text_);
    // A file without lines is passed over, so next() can index lines_ whenever this returns true.
    if (!lines_.empty()) return true;
  }
  // lines_ may still hold views of the old text, but lines_taken_ equals its size, so a further
  // next() comes back here and gives nullptr again without reading them.
  text_.clear();
  return false;
}

Result<const velk::message::LoadedMessage*> Cursor::next() {
  for (;;) {
    if (lines_taken_ == lines_.size()) {
      Result<bool> opened = open_next_file();
      if (!opened) return fail(std::move(opened.error()));
      if (!*opened) return nullptr;
    }
    // Newest first reverses the lines within a file as well: of 5 lines it takes 4, 3, 2, 1, 0.
    const std::size_t line =
        order_ == Order::kOldestFirst ? lines_taken_ : lines_.size() - 1 - lines_taken_;
    ++lines_taken_;
    Result<velk::message::LoadedMessage> parsed =
        velk::message::LoadedMessage::from_twig_text(lines_[line], /*read_deleted=*/false);
    if (!parsed) continue;
    current_ = std::move(*parsed);
    // text_ starts at the file's first byte, so a line's distance from its start is also its
    // offset in the file. LineReader relies on that.
    location_ =
        LineLocation{.file = file_,
                     .offset = static_cast<std::uint64_t>(lines_[line].data() - text_.data()),
                     .length = lines_[line].size()};
    return &current_;
  }
}

LineReader::LineReader(std::shared_ptr<const Snapshot> snapshot) : snapshot_(std::move(snapshot)) {}

LineReader::~LineReader() {
  for (const auto& [file, fd] : open_) ::close(fd);
}

Result<int> LineReader::descriptor(std::uint32_t file) {
  const auto found = std::find_if(open_.begin(), open_.end(),
                                  [file](const auto& open) { return open.first == file; });
  if (found != open_.end()) {
    // Moves the entry to the back and keeps the others in order: with files 4, 7, 9 open, using 7
    // gives 4, 9, 7. The front is thus the one unused for longest.
    std::rotate(found, found + 1, open_.end());
    return open_.back().second;
  }
  Result<int> opened = open_snapshot_file(snapshot_->dir, snapshot_->files[file]);
  if (!opened) return opened;
  // Room is made only after the new file has opened, so a failed open costs no cached descriptor.
  // For a moment kOpenFiles + 1 are open.
  if (open_.size() == kOpenFiles) {
    ::close(open_.front().second);
    open_.erase(open_.begin());
  }
  open_.emplace_back(file, *opened);
  return *opened;
}

Result<velk::message::LoadedMessage> LineReader::read(const LineLocation& at) {
  const TwigFile& file = snapshot_->files[at.file];
  // Checked against the recorded size because a file that has grown would satisfy the read with
  // bytes the snapshot does not cover.
  if (at.offset + at.length > file.size)
    return tl::unexpected(changed(file, "shorter than it was"));
  Result<int> fd = descriptor(at.file);
  if (!fd) return tl::unexpected(std::move(fd.error()));
  line_.resize(static_cast<std::size_t>(at.length));
  Result<void> read = read_range(*fd, file, at.offset, line_);
  if (!read) return tl::unexpected(std::move(read.error()));
  Result<velk::message::LoadedMessage> parsed =
      velk::message::LoadedMessage::from_twig_text(line_, /*read_deleted=*/false);
  // Cursor skips a line that does not parse, but here it is an error: a location stands for a line
  // that parsed before.
  if (!parsed) return tl::unexpected(changed(file, "a line no longer reads as a message"));
  return parsed;
}

Result<std::optional<velk::message::LoadedMessage>> find_message_blocking(
    std::shared_ptr<const Snapshot> snapshot, Cursor::Order order,
    const std::function<bool(const velk::message::LoadedMessage&)>& stop) {
  Cursor cursor(std::move(snapshot), order);
  for (;;) {
    Result<const velk::message::LoadedMessage*> m = cursor.next();
    if (!m) return fail(std::move(m.error()));
    if (*m == nullptr) return std::optional<velk::message::LoadedMessage>();
    // Copied out, since the message belongs to the cursor, which ends with this function.
    if (stop(**m)) return std::optional<velk::message::LoadedMessage>(**m);
  }
}

void write_message_view(std::string& out, const velk::message::LoadedMessage& m,
                        std::string_view content, DeletedMember deleted) {
  out += "{\"content\":";
  json::write_string(out, content);
  // kOmit matches neither test, so the member is then missing altogether. It stands between
  // content and entryHash to keep the keys in ascending order.
  if (deleted == DeletedMember::kFalse) out += ",\"deleted\":false";
  if (deleted == DeletedMember::kTrue) out += ",\"deleted\":true";
  out += ",\"entryHash\":";
  json::write_string(out, m.entry_hash);
  out += ",\"sessionId\":";
  json::write_string(out, m.session_id);
  out += ",\"sourceId\":";
  write_optional_text(out, m.source_id);
  out += ",\"timestamp\":";
  json::write_string(out, m.timestamp);
  out += ",\"twigId\":";
  write_optional_number(out, m.twig_id);
  out += ",\"twigPos\":";
  write_optional_number(out, m.twig_pos);
  out += ",\"type\":";
  json::write_string(out, m.type);
  out += '}';
}

Result<std::uint64_t> count_selected_blocking(std::shared_ptr<const Snapshot> snapshot,
                                              const Selection& selection, std::uint64_t limit) {
  Cursor cursor(std::move(snapshot), selection.order);
  std::uint64_t counted = 0;
  // With a limit of 0 no file is opened. selection.count is not consulted here; the caller may set
  // it from this result.
  while (counted < limit) {
    Result<const velk::message::LoadedMessage*> m = cursor.next();
    if (!m) return fail(std::move(m.error()));
    if (*m == nullptr) break;
    // The same test as in SelectedElements, so a count taken here matches what is listed later
    // from the same snapshot, provided `keep` answers the same both times.
    if (!selection.keep || selection.keep(**m)) ++counted;
  }
  return counted;
}

std::unique_ptr<ElementWriter> selected_elements(std::shared_ptr<const Snapshot> snapshot,
                                                 Selection selection) {
  return std::make_unique<SelectedElements>(std::move(snapshot), std::move(selection));
}

std::shared_ptr<message::BodySource> array_body(std::string head,
                                                std::unique_ptr<ElementWriter> elements,
                                                std::string tail) {
  return std::make_shared<ArrayBody>(std::move(head), std::move(elements), std::move(tail));
}

message::Response streamed_json_response(std::shared_ptr<message::BodySource> body) {
  message::Response response;
  response.status = 200;
  response.headers.push_back(message::Header{"Content-Type", "application/json"});
  // The body goes into `stream`, not `body`; nothing has been read from it yet, so a read that
  // fails later comes after the status 200 was chosen.
  response.stream = std::move(body);
  return response;
}

}  // namespace velk::http::routes
