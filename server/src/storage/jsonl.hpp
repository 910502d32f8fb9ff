#pragma once

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "message/record.hpp"

// The message window file "messages.jsonl" in a core's directory: one MessageRecord line per
// message accepted one by one, newest last. A window of recent messages, not the store of record.
namespace velk::storage::jsonl {

namespace stdfs = std::filesystem;

inline constexpr std::string_view kFileName = "messages.jsonl";

// Appends record.to_json() + LF to `core_dir`/messages.jsonl, never synced. The error text of
// fs::append_file_fsync is passed on unchanged. Shares the window file lock with the compaction
// (storage::compact), so an append is never lost to a concurrent rewrite.
boost::asio::awaitable<Status> append_message(stdfs::path core_dir, message::MessageRecord record);

// The same for several records in one append, their lines in the given order.
boost::asio::awaitable<Status> append_messages(stdfs::path core_dir,
                                               std::vector<message::MessageRecord> records);

// The hold an append to a window file takes, for an append made elsewhere (with a group commit):
// a compaction's rewrite waits until every such hold is gone.
boost::asio::awaitable<std::shared_ptr<void>> hold_for_append();

}  // namespace velk::storage::jsonl
