#include "storage/compact.hpp"

#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "envcfg/envcfg.hpp"
#include "fs/fs.hpp"
#include "rt/runtime.hpp"
#include "storage/jsonl.hpp"
#include "storage/window_lock.hpp"
#include "twig/twig.hpp"

namespace velk::storage::compact {
namespace {

// nullopt: the file's metadata cannot be read, so there is nothing to compact.
using ReadResult = std::optional<Result<std::string>>;

ReadResult read_window_file(const stdfs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto text = fs::read_text_file(path);
  if (!text) return Result<std::string>(fail("compact_jsonl read: {}", text.error().text));
  return Result<std::string>(std::move(*text));
}

boost::asio::awaitable<ReadResult> read_on_pool(stdfs::path path) {
  auto job = [&path] { return read_window_file(path); };
  auto result = co_await rt::run_blocking(std::move(job));
  co_return result;
}

}  // namespace

std::optional<Cut> plan_cut(std::string_view text, std::uint64_t max) {
  const std::vector<std::string_view> lines = twig::collect_lines(text);
  if (lines.size() <= max) return std::nullopt;
  Cut cut;
  cut.removed = lines.size() - max;
  std::size_t bytes = 0;
  for (std::size_t i = cut.removed; i < lines.size(); ++i) bytes += lines[i].size() + 1;
  cut.text.reserve(bytes);
  for (std::size_t i = cut.removed; i < lines.size(); ++i) {
    cut.text += lines[i];
    cut.text += '\n';
  }
  return cut;
}

boost::asio::awaitable<Result<std::uint64_t>> compact_jsonl(stdfs::path core_dir) {
  const stdfs::path path = core_dir / jsonl::kFileName;
  const std::uint64_t max = envcfg::max_window_messages();

  // Deciding needs no lock; most calls end here without a cut.
  ReadResult first = co_await read_on_pool(path);
  if (!first) co_return 0;
  if (!*first) co_return fail(std::move(first->error()));
  if (!plan_cut(**first, max)) co_return 0;
  // The whole file, read once more below: two copies of a window file that an append burst
  // grew to many times the window would double the peak for nothing.
  first.reset();

  // The rewrite works from the file as it is once appends are held off, so that lines appended
  // since the first read are neither lost nor cut by a stale count.
  auto exclusive = co_await detail::window_file_lock().write();
  ReadResult current = co_await read_on_pool(path);
  if (!current) co_return 0;
  if (!*current) co_return fail(std::move(current->error()));
  std::optional<Cut> cut = plan_cut(**current, max);
  if (!cut) co_return 0;
  Status written = co_await fs::atomic_write_json(path, std::move(cut->text));
  if (!written) co_return fail(std::move(written.error()));
  co_return cut->removed;
}

}  // namespace velk::storage::compact
