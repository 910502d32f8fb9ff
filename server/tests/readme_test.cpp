// The README against the code: its route table holds exactly the routes of the route tables
// with their gates, its runtime settings table the settings as they are defined, its variable
// tables exactly the environment variables the two programs read, with their defaults and
// effects, and its quick start is the script that the quick start's end-to-end test runs. A
// route, setting or variable added, renamed or removed in the code fails here until the README
// says so.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/variables.hpp"
#include "envcfg/variables.hpp"
#include "http/router/route_table.hpp"
#include "runtimecfg/mod.hpp"
#include "tenant/window.hpp"

namespace velk::testing {
namespace {

namespace stdfs = std::filesystem;
using http::router::AdminPattern;
using http::router::AdminRoute;
using http::router::Check;
using http::router::Route;
using http::router::SessionFrom;
using http::router::Stage;

const stdfs::path kSourceDir = VELK_SOURCE_DIR;

// The window's trim batch spells its variable in its own header; the table must agree with it.
static_assert(envcfg::spells(envcfg::var::kWindowTrimBatch, tenant::kWindowTrimBatch.variable,
                             tenant::kWindowTrimBatch.fallback));

std::string read_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string readme() { return read_text(kSourceDir / "README.md"); }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

std::string trim(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return std::string(text);
}

// The cells of a Markdown table row ("| a | b |"), trimmed; empty for any other line.
std::vector<std::string> cells(const std::string& line) {
  std::vector<std::string> out;
  if (line.size() < 2 || line.front() != '|' || line.back() != '|') return out;
  std::size_t start = 1;
  while (start < line.size()) {
    const std::size_t bar = line.find('|', start);
    out.push_back(trim(std::string_view(line).substr(start, bar - start)));
    start = bar + 1;
  }
  return out;
}

std::string unquote(const std::string& cell) {
  if (cell.size() >= 2 && cell.front() == '`' && cell.back() == '`') {
    return cell.substr(1, cell.size() - 2);
  }
  return cell;
}

bool is_word_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The run of characters of `text` from `at` that `keep` accepts.
template <class Keep>
std::string run_from(const std::string& text, std::size_t at, Keep keep) {
  std::size_t end = at;
  while (end < text.size() && keep(text[end])) ++end;
  return text.substr(at, end - at);
}

// Every position where `word` starts in `text` with no word character before it.
std::vector<std::size_t> word_starts(const std::string& text, std::string_view word) {
  std::vector<std::size_t> starts;
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    if (at == 0 || !is_word_char(text[at - 1])) starts.push_back(at);
  }
  return starts;
}

bool is_method(std::string_view text) {
  return text == "GET" || text == "POST" || text == "PUT" || text == "DELETE" || text == "PATCH";
}

// The gate column of a route: who may call it once the internal token (when one is set) and the
// API-key gate have let the request through.
std::string gate_of(const Route& route) {
  std::string gate;
  if (route.stage == Stage::kTokenOnly) return "token only";
  if (route.stage == Stage::kOwnerCredential) return "owner";
  switch (route.check) {
    case Check::kNone:
      gate = "any";
      break;
    case Check::kOwnerOnly:
      gate = "not agent";
      break;
    case Check::kPermission:
      gate = std::string(route.permission);
      if (route.session != SessionFrom::kNone) gate += " (session)";
      break;
    case Check::kCorewide:
      gate = std::string(route.permission) + " (core-wide)";
      break;
  }
  if (route.disk_admission) gate += ", disk";
  return gate;
}

// An admin route's path as the README writes it, with {id}, {keyId} and {agentId} for its parts.
std::string admin_path(const AdminRoute& route) {
  switch (route.pattern) {
    case AdminPattern::kExact:
      return std::string(route.path);
    case AdminPattern::kCorePath:
      return "/admin/tenant/{id}" + std::string(route.path);
    case AdminPattern::kKeyPath:
      return "/admin/tenant/{id}/keys/{keyId}";
    case AdminPattern::kAgentPath:
      return "/admin/tenant/{id}/agents/{agentId}";
  }
  return "?";
}

// "METHOD path" -> gate, for every route of both tables.
std::map<std::string, std::string> code_routes() {
  std::map<std::string, std::string> routes;
  for (const Route& route : http::router::routes()) {
    routes[std::string(route.method) + " " + std::string(route.path)] = gate_of(route);
  }
  for (const AdminRoute& route : http::router::admin_routes()) {
    routes[std::string(route.method) + " " + admin_path(route)] = "owner";
  }
  return routes;
}

// The rendered admin paths are the ones the router matches: each, with its parts filled in,
// reaches its own row.
TEST(ReadmeTest, AdminPathsAsWrittenAreTheOnesTheRouterMatches) {
  for (const AdminRoute& route : http::router::admin_routes()) {
    std::string path = admin_path(route);
    SCOPED_TRACE(path);
    for (const auto& [part, value] :
         {std::pair{"{id}", "default"}, std::pair{"{keyId}", "k1"}, std::pair{"{agentId}", "a1"}}) {
      if (const std::size_t at = path.find(part); at != std::string::npos) {
        path.replace(at, std::string_view(part).size(), value);
      }
    }
    const auto match =
        http::router::match_admin_route(http::router::admin_routes(), route.method, path);
    ASSERT_TRUE(match.has_value());
    EXPECT_EQ(match->route, &route);
  }
}

TEST(ReadmeTest, RouteTableListsEveryRouteWithItsGateAndNoOther) {
  const std::map<std::string, std::string> code = code_routes();
  std::map<std::string, std::string> listed;
  for (const std::string& line : lines_of(readme())) {
    const std::vector<std::string> row = cells(line);
    if (row.size() < 4 || !is_method(row[0])) continue;
    const std::string route = row[0] + " " + unquote(row[1]);
    EXPECT_FALSE(listed.contains(route)) << route << " is listed twice";
    listed[route] = row[2];
  }
  for (const auto& [route, gate] : code) {
    SCOPED_TRACE(route);
    const auto it = listed.find(route);
    if (it == listed.end()) {
      ADD_FAILURE() << "missing from the README's route table; its gate is \"" << gate << "\"";
      continue;
    }
    EXPECT_EQ(it->second, gate);
  }
  for (const auto& [route, gate] : listed) {
    EXPECT_TRUE(code.contains(route)) << "the README lists " << route << ", which no table has";
  }
}

// Prose such as "POST /prune" outside the table must name a route too; a query string or a
// trailing comma is not part of the path.
TEST(ReadmeTest, EveryRouteTheReadmeNamesExists) {
  const std::map<std::string, std::string> code = code_routes();
  const std::string text = readme();
  const auto is_path_char = [](char c) {
    return is_word_char(c) || c == '/' || c == '{' || c == '}' || c == '.' || c == '-';
  };
  for (const std::string_view method : {"GET ", "POST ", "PUT ", "DELETE ", "PATCH "}) {
    for (const std::size_t at : word_starts(text, method)) {
      std::size_t from = at + method.size();
      if (from < text.size() && text[from] == '`') ++from;
      if (from >= text.size() || text[from] != '/') continue;
      std::string path = run_from(text, from, is_path_char);
      while (path.size() > 1 && path.back() == '.') path.pop_back();
      const std::string route = std::string(method) + path;
      EXPECT_TRUE(code.contains(route)) << "the README names " << route << ", which no table has";
    }
  }
}

// One settings row as the README must show it.
template <class Variable>
std::string settings_row(const Variable& variable) {
  std::string effect(variable.effect);
  if (variable.test_only) effect += " (test builds only)";
  return "| `" + std::string(variable.name) + "` | " + std::string(variable.default_text) + " | " +
         effect + " |";
}

TEST(ReadmeTest, SettingsTablesShowEveryVariableWithItsDefaultAndEffect) {
  std::set<std::string> expected;
  for (const auto& variable : envcfg::kVariables) expected.insert(settings_row(variable));
  for (const auto& variable : dorn_ctl::config::kVariables) {
    expected.insert(settings_row(variable));
  }
  std::set<std::string> listed;
  for (const std::string& line : lines_of(readme())) {
    const std::vector<std::string> row = cells(line);
    if (row.empty() || !(row[0].starts_with("`VELK_") || row[0].starts_with("`DORN_CTL_"))) {
      continue;
    }
    listed.insert(line);
  }
  for (const std::string& row : expected) {
    EXPECT_TRUE(listed.contains(row)) << "missing from the README, or shown otherwise:\n" << row;
  }
  for (const std::string& row : listed) {
    EXPECT_TRUE(expected.contains(row)) << "the README shows a row no table has:\n" << row;
  }
}

// The first five cells of a runtime setting's row: name, unit, default, range (with
// ", restart" when a change needs one) and the variable of its environment fall-back.
std::vector<std::string> runtime_cells(const runtimecfg::RuntimeParamDef& param) {
  std::string range = std::to_string(param.min) + "–" + std::to_string(param.max);
  if (param.restart_required) range += ", restart";
  return {"`" + std::string(param.name) + "`", std::string(param.unit),
          std::to_string(param.default_value), range, "`" + std::string(param.env_var) + "`"};
}

TEST(ReadmeTest, RuntimeSettingsTableShowsEverySettingAsTheCodeDefinesIt) {
  std::map<std::string, std::vector<std::string>> listed;
  for (const std::string& line : lines_of(readme())) {
    std::vector<std::string> row = cells(line);
    if (row.size() != 6 || !row[4].starts_with("`VELK_")) continue;
    row.pop_back();
    listed[row[0]] = row;
  }
  std::set<std::string> known;
  for (const runtimecfg::RuntimeParamDef& param : runtimecfg::runtime_params()) {
    const std::vector<std::string> want = runtime_cells(param);
    SCOPED_TRACE(want[0]);
    known.insert(want[0]);
    const auto it = listed.find(want[0]);
    if (it == listed.end()) {
      ADD_FAILURE() << "missing from the README's runtime settings";
      continue;
    }
    EXPECT_EQ(it->second, want);
  }
  for (const auto& [name, row] : listed) {
    EXPECT_TRUE(known.contains(name)) << "the README shows " << name << ", which is no setting";
  }
}

// The names the build's CMake files declare as cache options (option(...) or set(... CACHE)):
// build settings, not environment variables, which the README may name as well.
std::set<std::string> cmake_options() {
  std::set<std::string> names;
  for (const char* file : {"CMakeLists.txt", "server/CMakeLists.txt", "console/CMakeLists.txt"}) {
    const std::string text = read_text(kSourceDir / file);
    for (const std::size_t at : word_starts(text, "option(")) {
      names.insert(run_from(text, at + 7, is_word_char));
    }
    for (const std::size_t at : word_starts(text, "set(")) {
      const std::string name = run_from(text, at + 4, is_word_char);
      const std::string call = text.substr(at, text.find(')', at) - at);
      if (!name.empty() && call.find(" CACHE ") != std::string::npos) names.insert(name);
    }
  }
  return names;
}

// The variables the user-facing scripts read ("${NAME" or "${NAME:-...}").
std::set<std::string> script_variables() {
  std::set<std::string> names;
  for (const char* file : {"scripts/run", "scripts/quickstart"}) {
    const std::string text = read_text(kSourceDir / file);
    for (std::size_t at = text.find("${"); at != std::string::npos; at = text.find("${", at + 1)) {
      const std::string name = run_from(text, at + 2, is_word_char);
      if (name.starts_with("VELK_") || name.starts_with("DORN_CTL_")) names.insert(name);
    }
  }
  return names;
}

TEST(ReadmeTest, EveryVariableTheReadmeNamesIsReadByAProgramOrAScriptOrIsABuildOption) {
  std::set<std::string> known = cmake_options();
  known.merge(script_variables());
  EXPECT_TRUE(known.contains("VELK_URL"));
  EXPECT_TRUE(known.contains("VELK_SANITIZE"));
  EXPECT_TRUE(known.contains("DORN_CTL_MANIFEST_ENDPOINT"));
  for (const auto& variable : envcfg::kVariables) known.insert(variable.name);
  for (const auto& variable : dorn_ctl::config::kVariables) known.insert(variable.name);
  const std::string text = readme();
  const auto is_name_char = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  for (const std::string_view prefix : {"VELK_", "DORN_CTL_"}) {
    for (const std::size_t at : word_starts(text, prefix)) {
      std::string name = run_from(text, at, is_name_char);
      while (name.ends_with('_')) name.pop_back();
      EXPECT_TRUE(known.contains(name)) << "the README names " << name << ", which nothing reads";
    }
  }
}

// The lines between the script's BEGIN and END markers.
std::string quickstart_block() {
  const std::string script = read_text(kSourceDir / "scripts/quickstart");
  const std::string begin = "# BEGIN QUICKSTART\n";
  const std::size_t from = script.find(begin);
  const std::size_t to = script.find("# END QUICKSTART\n");
  EXPECT_NE(from, std::string::npos);
  EXPECT_NE(to, std::string::npos);
  if (from == std::string::npos || to == std::string::npos || to < from) return {};
  return script.substr(from + begin.size(), to - from - begin.size());
}

TEST(ReadmeTest, QuickStartIsTheScriptVerbatim) {
  const std::string block = quickstart_block();
  ASSERT_NE(block.find("curl"), std::string::npos);
  EXPECT_NE(readme().find("```bash\n" + block + "```\n"), std::string::npos)
      << "the README must quote scripts/quickstart's block in a ```bash fence:\n"
      << block;
}

}  // namespace
}  // namespace velk::testing
