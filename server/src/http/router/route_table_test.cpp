/*
 * Checks the real route tables as data, together with the two lookups over them, without sending a
 * request or calling a handler. The first test walks the rows for what the router relies on, the
 * second probes find_route with near misses, and the third runs admin paths through
 * match_admin_route. Admin expectations are positions in admin_routes(), so inserting or moving a
 * row there means renumbering them.
 */
#include "http/router/route_table.hpp"

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "access/principal.hpp"

namespace velk::http::router {
namespace {

TEST(RouteTableTest, EveryRouteIsUniqueAndCompleteForItsGate) {
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const Route& route : routes()) {
    SCOPED_TRACE(std::string(route.method) + " " + std::string(route.path));
    // emplace reports false in `second` when the pair is already present, so a repeated method and
    // path fails here with the row named by the trace.
    EXPECT_TRUE(seen.emplace(route.method, route.path).second) << "listed twice";
    EXPECT_NE(route.handler, nullptr);
    EXPECT_TRUE(route.path.starts_with("/"));
    EXPECT_FALSE(route.path.starts_with("/admin/"));
    if (route.check == Check::kPermission || route.check == Check::kCorewide) {
      EXPECT_TRUE(access::is_known_permission(route.permission)) << route.permission;
    }
    if (route.check == Check::kOwnerOnly || route.stage == Stage::kOwnerCredential) {
      EXPECT_FALSE(route.owner_hint.empty());
    }
    // run_front_route looks at neither `check` nor `disk_admission`, so a row of an earlier stage
    // that set one would have it silently ignored.
    if (route.stage != Stage::kCore) {
      EXPECT_EQ(route.check, Check::kNone);
      EXPECT_FALSE(route.disk_admission);
    }
  }
  // dispatch_admin calls the handler without a null test, so an admin row lacking one would crash
  // on its first request.
  for (const AdminRoute& route : admin_routes()) EXPECT_NE(route.handler, nullptr);
}

TEST(RouteTableTest, HealthAndShutdownAreMatchedByExactMethodAndPath) {
  const Route* health = find_route(routes(), "GET", "/health");
  ASSERT_NE(health, nullptr);
  EXPECT_EQ(health->stage, Stage::kTokenOnly);
  const Route* shutdown = find_route(routes(), "POST", "/shutdown");
  ASSERT_NE(shutdown, nullptr);
  EXPECT_EQ(shutdown->stage, Stage::kOwnerCredential);
  EXPECT_EQ(shutdown->owner_hint, "shutdown is an owner operation");
  // Near misses of the two rows: wrong method, wrong letter case, a trailing slash, a query, an
  // empty path. The router strips the query before the lookup, so "?" is just one more byte here.
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "/health"},
                                                        {"get", "/health"},
                                                        {"GET", "/health/"},
                                                        {"GET", "/health?x"},
                                                        {"GET", "/shutdown"},
                                                        {"POST", "/Shutdown"},
                                                        {"POST", ""}}) {
    SCOPED_TRACE(method + " " + path);
    EXPECT_EQ(find_route(routes(), method, path), nullptr);
  }
}

TEST(RouteTableTest, AdminPathsMatchTheFirstRowOfTheirMethodWithTheIdsFromThePath) {
  struct Case {
    std::string method;
    std::string path;
    std::optional<std::size_t> row;  // in the order the rows are tried
    std::string core_id = {};
    std::string item_id = {};
  };
  // Ids left out default to empty, so the exact rows also assert that no id was produced. In
  // "bad%2Fid" the escape is not decoded into a slash, and the id is refused.
  const std::vector<Case> cases = {
      {"GET", "/admin/runtime", 0},
      {"POST", "/admin/runtime", 1},
      {"GET", "/admin/tenants", 2},
      {"POST", "/admin/runtime/reset", 3},
      {"GET", "/admin/tenant/default/keys", 4, "default"},
      {"POST", "/admin/tenant/team_01/keys", 5, "team_01"},
      {"PATCH", "/admin/tenant/default/keys/ak-0123456789abcdef", 6, "default",
       "ak-0123456789abcdef"},
      {"POST", "/admin/tenant/team_01/agents/bot", 7, "team_01", "bot"},
      {"GET", "/admin/tenant/team_01/status", 8, "team_01"},
      {"GET", "/admin/tenant/team_01/export", 9, "team_01"},
      {"DELETE", "/admin/tenant/team_01", 10, "team_01"},
      {"DELETE", "/admin/tenant/default", 10, "default"},
      {"GET", "/admin/tenant/Bad-Id/export", std::nullopt},
      {"PUT", "/admin/runtime", std::nullopt},
      {"GET", "/admin/runtime/reset", std::nullopt},
      {"POST", "/admin/tenants", std::nullopt},
      {"GET", "/admin/tenant/default/keys/", std::nullopt},
      {"DELETE", "/admin/tenant/abc", std::nullopt},
      {"DELETE", "/admin/tenant/Bad-Id", std::nullopt},
      {"GET", "/admin/tenant/bad%2Fid/status", std::nullopt},
      {"GET", "/admin/tenant/team_01", std::nullopt},
      {"PUT", "/admin/tenant/team_01", std::nullopt},
      {"PATCH", "/admin/tenant/default/keys", std::nullopt},
      {"POST", "/admin/tenant/default/keys/x/y", std::nullopt},
  };
  const std::span<const AdminRoute> table = admin_routes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const std::optional<AdminMatch> match = match_admin_route(table, c.method, c.path);
    // ASSERT stops the whole test at the first disagreement, which keeps `*c.row` below from being
    // read while empty.
    ASSERT_EQ(match.has_value(), c.row.has_value());
    if (!match) continue;
    // The match points into the table's own storage, so the pointer difference is the row index: a
    // pointer to the sixth row gives 5.
    const auto row = static_cast<std::size_t>(match->route - table.data());
    EXPECT_EQ(row, *c.row);
    EXPECT_EQ(match->core_id, c.core_id);
    EXPECT_EQ(match->item_id, c.item_id);
  }
  // Key creation must see the body unread, to refuse a missing core before it.
  EXPECT_EQ(table[5].body, BodyKind::kDeferred);
}

}  // namespace
}  // namespace velk::http::router
