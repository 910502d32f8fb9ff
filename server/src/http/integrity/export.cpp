#include "http/integrity/export.hpp"

#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/time.hpp"
#include "http/message/response.hpp"
#include "message_load/load.hpp"
#include "rt/runtime.hpp"
#include "state/tenant_state.hpp"
#include "tenant/registry.hpp"
#include "twig/twig.hpp"

namespace velk::http::integrity {
namespace {

namespace stdfs = std::filesystem;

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

// The view of LoadedMessage::to_json_value written straight to text, keys in byte order: a whole
// history is too large to build as values first.
void write_message_view(std::string& out, const message::LoadedMessage& m, bool deleted) {
  out += "{\"content\":";
  json::write_string(out, m.content);
  out += deleted ? ",\"deleted\":true" : ",\"deleted\":false";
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

// The sizes of the twig files in `twigs` added up; what cannot be listed counts as nothing.
// Blocking.
std::uint64_t twig_bytes(const stdfs::path& twigs) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (stdfs::directory_iterator it(twigs, ec), end; !ec && it != end; it.increment(ec)) {
    if (!twig::is_twig_file(it->path().filename().string())) continue;
    std::error_code size_ec;
    const std::uintmax_t size = it->file_size(size_ec);
    if (!size_ec) total += size;
  }
  return total;
}

// Room for the document's other members.
constexpr std::uint64_t kViewsSlack = 64 * 1024;

}  // namespace

namespace {

std::size_t message_views_size(const std::vector<message::LoadedMessage>& messages) {
  // The keys, punctuation and numbers of one view; texts count unescaped, so that an estimate
  // without escapes is never short by more than the escapes themselves.
  constexpr std::size_t kViewFrame = 160;
  std::size_t size = 2;
  for (const message::LoadedMessage& m : messages) {
    size += kViewFrame + m.content.size() + m.entry_hash.size() + m.session_id.size() +
            m.timestamp.size() + m.type.size() + (m.source_id ? m.source_id->size() : 0);
  }
  return size;
}

}  // namespace

void write_message_views(std::string& out, const std::vector<message::LoadedMessage>& messages,
                         const std::vector<std::string>& deleted_entries) {
  const std::unordered_set<std::string_view> deleted(deleted_entries.begin(),
                                                     deleted_entries.end());
  out.reserve(out.size() + message_views_size(messages));
  out += '[';
  bool first = true;
  for (const message::LoadedMessage& m : messages) {
    if (!first) out += ',';
    first = false;
    write_message_view(out, m, deleted.contains(m.entry_hash));
  }
  out += ']';
}

std::string message_views_text(const std::vector<message::LoadedMessage>& messages,
                               const std::vector<std::string>& deleted_entries) {
  std::string out;
  write_message_views(out, messages, deleted_entries);
  return out;
}

boost::asio::awaitable<std::string> export_core_document(const tenant::Core* core,
                                                         std::string core_id) {
  std::string out = "{\"exportedAt\":";
  json::write_string(out, timeutil::now_rfc3339());
  out += ",\"messages\":";
  // Each message is written as it is read: a whole history held as records first costs more
  // than its text. A view is about as long as its line; room that stays unused is never touched.
  auto measure = [twigs = core->paths.twigs] { return twig_bytes(twigs); };
  const std::uint64_t lines = co_await rt::run_blocking(std::move(measure));
  out.reserve(out.size() + lines + lines / 4 + kViewsSlack);
  const std::size_t messages_at = out.size();
  out += '[';
  {
    const std::unordered_set<std::string_view> deleted(core->state.deleted_entries.begin(),
                                                       core->state.deleted_entries.end());
    bool first = true;
    auto write = [&out, &deleted, &first](message::LoadedMessage&& m) {
      if (!first) out += ',';
      first = false;
      write_message_view(out, m, deleted.contains(m.entry_hash));
    };
    Status read = co_await message::visit_messages(core->paths.twigs, std::move(write));
    if (!read) {
      out.resize(messages_at);
      out += '[';
    }
  }
  out += ']';
  out += ",\"state\":";
  json::write(out, core->state.serialize_view());
  out += ",\"tenantId\":";
  json::write_string(out, core_id);
  out += ",\"version\":";
  json::write_string(out, kStateVersion);
  out += '}';
  co_return out;
}

boost::asio::awaitable<Result<Response>> handle_export(handlers::RouteInput input) {
  app::AppStateHandle state = std::move(input.state);
  std::string core_id = std::move(input.core_id);
  Result<tenant::CoreHandle> handle = co_await tenant::get_or_load_core(state->tenants, core_id);
  if (!handle) co_return fail(std::move(handle.error()));
  tenant::CoreLock::ReadGuard core = co_await (*handle)->read();
  std::string document = co_await export_core_document(&*core, std::move(core_id));
  co_return handlers::json_text_response(200, std::move(document));
}

}  // namespace velk::http::integrity
