#include "http/router/route_table.hpp"

#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "access/principal.hpp"

namespace velk::http::router {
namespace {

TEST(RouteTableTest, EveryRouteIsUniqueAndCompleteForItsGate) {
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const Route& route : routes()) {
    SCOPED_TRACE(std::string(route.method) + " " + std::string(route.path));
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
    if (route.stage != Stage::kCore) {
      EXPECT_EQ(route.check, Check::kNone);
      EXPECT_FALSE(route.disk_admission);
    }
  }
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

}  // namespace
}  // namespace velk::http::router
