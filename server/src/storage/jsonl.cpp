/*
 * Turns message records into JSON lines and appends them to a core's window file. The text is
 * built first, then a shared hold on the window file lock is taken and kept across the write, so
 * appends can overlap each other but not a rewrite. Code that appends by other means takes the
 * same hold through hold_for_append.
 */
#include "storage/jsonl.hpp"

#include <string>
#include <utility>

#include "fs/fs.hpp"
#include "storage/window_lock.hpp"

namespace velk::storage {

namespace detail {

// One lock serves every core directory, so a rewrite for one core also holds up appends for the
// others. The static is built on first use, which C++ makes thread-safe.
rt::AsyncRwLock<WindowFiles>& window_file_lock() {
  static rt::AsyncRwLock<WindowFiles> lock;
  return lock;
}

}  // namespace detail

namespace jsonl {

boost::asio::awaitable<Status> append_message(stdfs::path core_dir, message::MessageRecord record) {
  std::string line = record.to_json();
  line += '\n';
  stdfs::path path = core_dir / kFileName;
  // Must stay a named local: a temporary would release the lock before the write.
  auto shared = co_await detail::window_file_lock().read();
  Status appended = co_await fs::append_file_fsync(std::move(path), std::move(line),
                                                   fs::should_sync(fs::Durability::kWindowFile));
  co_return appended;
}

boost::asio::awaitable<Status> append_messages(stdfs::path core_dir,
                                               std::vector<message::MessageRecord> records) {
  std::string text;
  for (const message::MessageRecord& record : records) {
    // The first line becomes the text, so that a long one is not copied; to_json leaves room for
    // the line end.
    if (text.empty()) {
      // Just the first record finds the text empty, since an LF follows each one.
      text = record.to_json();
    } else {
      text += record.to_json();
    }
    text += '\n';
  }
  stdfs::path path = core_dir / kFileName;
  auto shared = co_await detail::window_file_lock().read();
  Status appended = co_await fs::append_file_fsync(std::move(path), std::move(text),
                                                   fs::should_sync(fs::Durability::kWindowFile));
  co_return appended;
}

boost::asio::awaitable<std::shared_ptr<void>> hold_for_append() {
  auto shared = co_await detail::window_file_lock().read();
  // The pointer hides the guard's type but still destroys the guard, releasing the lock, when its
  // last copy goes.
  co_return std::make_shared<decltype(shared)>(std::move(shared));
}

}  // namespace jsonl
}  // namespace velk::storage
