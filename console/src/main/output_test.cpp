#include "main/output.hpp"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace dorn_ctl {
namespace {

// What print_json writes to standard output, read back through a pipe.
std::string captured_print(bool json, const nlohmann::json& value) {
  std::fflush(stdout);
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const int saved = ::dup(1);
  ::dup2(fds[1], 1);
  print_json(json, value);
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(fds[1]);
  std::string out;
  char buffer[256];
  ssize_t n = 0;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
  ::close(fds[0]);
  return out;
}

TEST(PrintJsonTest, WritesPrettySortedUnescapedJsonWithOneFinalLineFeed) {
  nlohmann::json value = nlohmann::json::object();
  value["status"] = "initialized";
  value["config"] = "/home/ö/.config/dorn/ctl.env";
  value["empty"] = nlohmann::json::object();
  value["list"] = nlohmann::json::array({1, "✓"});
  value["none"] = nlohmann::json::array();
  EXPECT_EQ(captured_print(true, value),
            "{\n"
            "  \"config\": \"/home/ö/.config/dorn/ctl.env\",\n"
            "  \"empty\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    \"✓\"\n"
            "  ],\n"
            "  \"none\": [],\n"
            "  \"status\": \"initialized\"\n"
            "}\n");
}

TEST(PrintJsonTest, WritesNothingWithoutTheJsonFlag) {
  EXPECT_EQ(captured_print(false, {{"a", 1}}), "");
}

TEST(HexLowerTest, WritesTwoLowercaseDigitsPerByteHighHalfFirst) {
  std::array<std::uint8_t, 32> bytes{};
  EXPECT_EQ(hex_lower(bytes), std::string(64, '0'));
  bytes.fill(0xff);
  EXPECT_EQ(hex_lower(bytes), std::string(64, 'f'));
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 8 + 1);
  EXPECT_EQ(hex_lower(bytes), "0109111921293139414951596169717981899199a1a9b1b9c1c9d1d9e1e9f1f9");
}

TEST(PrintableTest, ReplacesEveryControlCharacterAndKeepsOtherText) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"ok", "ok"},
      {"velk-core ✓ ö", "velk-core ✓ ö"},
      {"a\x1b[2Jb", "a?[2Jb"},
      {std::string("n\0l", 3), "n?l"},
      {"tab\tnl\ncr\r", "tab?nl?cr?"},
      {"del\x7f", "del?"},
      {"c1\xc2\x80\xc2\x9b\xc2\x9f", "c1???"},
      {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},
      {"bad\xff", "bad?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(printable(c.in), c.out);
  }
}

TEST(SizeTextTest, NamesTheLargestWholeUnitElseTheBytes) {
  const struct {
    std::uint64_t bytes;
    std::string text;
  } cases[] = {
      {0, "0 bytes"},
      {1023, "1023 bytes"},
      {1024, "1 KiB"},
      {1536, "1536 bytes"},
      {std::uint64_t{1} << 20, "1 MiB"},
      {(std::uint64_t{1} << 20) + 1, "1048577 bytes"},
      {std::uint64_t{3} << 20, "3 MiB"},
      {std::uint64_t{4} << 30, "4 GiB"},
      {std::uint64_t{1} << 40, "1024 GiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(size_text(c.bytes), c.text);
  }
}

}  // namespace
}  // namespace dorn_ctl
