#include <atomic>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "rt/testing.hpp"
#include "runtimecfg/testing.hpp"
#include "search/window/index.hpp"
#include "search/window/index_disk.hpp"
#include "tenant/registry.hpp"
#include "tenant/testing.hpp"
#include "tenant/window.hpp"

namespace velk::tenant {
namespace VELK_TEST_UNIT {

namespace asio = boost::asio;
using runtimecfg::testing::CleanEnv;
using runtimecfg::testing::ScopedEnv;
using testing::TempDir;

// What the reader of the current case sees and does; the reader is a plain function, so the
// case reaches it through these.
std::atomic<int> g_reads{0};
RegistryHandle g_evict_from = nullptr;

// Counts its calls and, when asked, evicts the core "team" before it reads the file, which is
// the moment a real eviction would have to fall into.
asio::awaitable<std::optional<search::window::PersistedIndex>> reader(stdfs::path core_dir) {
  g_reads.fetch_add(1);
  if (g_evict_from) {
    auto cores = co_await g_evict_from->write();
    if (auto it = cores->cores.find("team"); it != cores->cores.end()) {
      CoreHandle handle = it->second;
      cores->cores.erase(it);
      auto core = co_await handle->write();
      core->writes.evicted = true;
    }
  }
  std::optional<search::window::PersistedIndex> loaded =
      co_await search::window::load_search_index_task(std::move(core_dir));
  co_return loaded;
}

std::string read_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const stdfs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

Core core_with_window(const stdfs::path& data_dir, const std::vector<std::string>& contents) {
  Core core(data_dir, "team");
  std::vector<WindowMessage> messages;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    WindowMessage m;
    m.session_id = "s1";
    m.type = "user";
    m.entry_hash = "h" + std::to_string(i);
    m.content = contents[i];
    m.twig_pos = i;
    messages.push_back(std::move(m));
  }
  index_loaded_messages(core.messages, std::move(messages));
  core.load.physical_total = contents.size();
  return core;
}

struct Case {
  const char* name;
  bool resident = true;
  bool usable_index = false;
  bool persist_off = false;
  bool evict_during_read = false;
  bool legacy_file = false;
  int reads = 1;
  bool stored = false;
};

class WindowReadAheadTest : public ::testing::Test {
 public:
  ~WindowReadAheadTest() override { g_evict_from = nullptr; }

  CleanEnv clean_env_;
  ScopedEnv no_max_{"VELK_MAX_WINDOW_MESSAGES", std::nullopt};
  ScopedEnv no_persist_flag_{"VELK_INDEX_PERSIST", std::nullopt};
  TempDir dir_;
};

TEST_F(WindowReadAheadTest,
       TheFileIsReadOnlyForAResidentCoreThatWillRebuildAndKeptOnlyIfItStillWill) {
  const Case cases[] = {
      {.name = "a resident core with an unusable index", .stored = true},
      {.name = "not resident", .resident = false, .reads = 0},
      {.name = "index usable", .usable_index = true, .reads = 0},
      {.name = "persistence off", .persist_off = true, .reads = 0},
      {.name = "evicted during the read", .evict_during_read = true},
      {.name = "a v2 file", .legacy_file = true},
  };
  const std::vector<std::string> contents = {"alpha beta", "beta gamma"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScopedEnv> persist;
    if (c.persist_off) persist.emplace("VELK_INDEX_PERSIST", "0");
    rt::testing::run(
        [](const stdfs::path* data_dir, const Case* c,
           const std::vector<std::string>* contents) -> asio::awaitable<void> {
          Core core = core_with_window(*data_dir, *contents);
          const stdfs::path root = core.paths.root;
          stdfs::create_directories(root);
          std::vector<std::string_view> views(contents->begin(), contents->end());
          auto built = std::make_shared<search::window::WindowIndex>(
              search::window::build_window_index(views, 0));
          Status written =
              co_await search::window::persist_search_index(root, "team", built, 0, 2, 0);
          VELK_CO_ASSERT_OK(written);
          if (c->legacy_file) {
            std::string text = read_text(root / search::window::kIndexFileName);
            const std::string v3 = "\"stripSemantics\":\"v3\"";
            const std::size_t at = text.find(v3);
            VELK_CO_ASSERT_TRUE(at != std::string::npos);
            text.replace(at, v3.size(), "\"stripSemantics\":\"v2\"");
            write_text(root / search::window::kIndexFileName, text);
          }
          if (c->usable_index) core.indexes.window_index = built;

          RegistryHandle registry = make_registry(*data_dir);
          CoreHandle handle = make_core_handle(std::move(core));
          if (c->resident) {
            auto cores = co_await registry->write();
            cores->cores.emplace("team", handle);
          }
          g_reads = 0;
          g_evict_from = c->evict_during_read ? registry : nullptr;

          co_await load_persisted_window_index(registry, "team", &reader);

          EXPECT_EQ(g_reads.load(), c->reads);
          auto after = co_await handle->read();
          EXPECT_EQ(after->indexes.window_index_basis.has_value(), c->stored);
          if (c->stored && after->indexes.window_index_basis) {
            EXPECT_EQ(after->indexes.window_index_basis->inverted, built->inverted);
            EXPECT_EQ(after->indexes.window_index_basis->last_indexed_doc_id, 1);
          }
          EXPECT_EQ(after->indexes.window_index == built, c->usable_index)
              << "the index is left alone";
        }(&dir_.path(), &c, &contents),
        1, 2);
    stdfs::remove_all(dir_.path() / "tenants");
  }
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::tenant
