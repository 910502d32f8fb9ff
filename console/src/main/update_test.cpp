#include "main/update.hpp"

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing.hpp"

namespace dorn_ctl {
namespace {

TEST(ManifestDigestTest, LooksTheDigestUpByPointerAndNeverThrowsOnOddPlatformText) {
  const nlohmann::json latest = nlohmann::json::parse(R"({
    "artifacts": {
      "windows-x86_64": {"sha256": "aa"},
      "linux": {"sha256": 5},
      "a/b": {"sha256": "slash-key"},
      "a": {"b": {"sha256": "nested"}, "list": [{"sha256": "first"}]},
      "t~": {"sha256": "tilde"},
      "": {"sha256": "empty-platform"}
    }
  })");
  const struct {
    nlohmann::json latest;
    std::string platform;
    std::string digest;
  } cases[] = {
      {latest, "windows-x86_64", "aa"},
      {latest, "macos", ""},
      {latest, "linux", ""},          // not a string
      {latest, "a/b", "nested"},      // inserted unescaped: "/" descends
      {latest, "a/list/0", "first"},  // and may index an array
      {latest, "a/list/1", ""},
      {latest, "a/list/00", ""},
      {latest, "a/list/-", ""},
      {latest, "t~", ""},  // a malformed pointer is no digest
      {latest, "t~0", "tilde"},
      {latest, "~2", ""},
      {latest, "", "empty-platform"},
      {nullptr, "windows-x86_64", ""},
      {nlohmann::json::array({1}), "0", ""},
      {nlohmann::json::parse(R"({"artifacts": []})"), "0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform);
    EXPECT_EQ(manifest_digest(c.latest, c.platform), c.digest);
  }
}

TEST(Sha256FileTest, HashesTheWholeFileOrNamesThePathAndTheOsError) {
  velk::test_support::TempDir dir;
  const std::string path = (dir.path() / "prog").string();
  std::ofstream(path, std::ios::binary) << "abc";
  auto digest = sha256_file(path);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  const std::string missing = (dir.path() / "none").string();
  auto failed = sha256_file(missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "read " + missing + ": No such file or directory");
  EXPECT_EQ(failed.error().exit_code, 1);
  auto directory = sha256_file(dir.path().string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message, "read " + dir.path().string() + ": Is a directory");
}

}  // namespace
}  // namespace dorn_ctl
