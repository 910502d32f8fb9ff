#include "main/kernel.hpp"

#include <string>

#include <gtest/gtest.h>

namespace dorn_ctl {
namespace {

TEST(CheckTokenTest, RefusesTheFirstC0ControlOrDeleteAndPassesEveryOtherByte) {
  const struct {
    const char* name;
    std::string token;
    std::string refusal;  // "" when the token is sent
  } cases[] = {
      {"empty", "", ""},
      {"hex", std::string(64, 'a'), ""},
      {"space and tilde, the printable edges", " ~", ""},
      {"UTF-8 letters", "t\xc3\xb6k\xc3\xa9n", ""},
      {"a C1 control is two bytes of 0x80 and above", "\xc2\x85", ""},
      {"bytes that are not UTF-8", "\xff\xfe", ""},
      {"NUL", std::string("a\0b", 3), "control character U+0000 at byte 2"},
      {"the last C0 control", "\x1f", "control character U+001F at byte 1"},
      {"delete", "abc\x7f", "control character U+007F at byte 4"},
      {"CR LF names the CR", "abc\r\nX-Injected: yes", "control character U+000D at byte 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = check_token(c.token, "DORN_CTL_TOKEN");
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << checked.error().message;
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message,
                "token from DORN_CTL_TOKEN refused: " + c.refusal + "; nothing was sent");
      EXPECT_EQ(checked.error().exit_code, 1);
    }
  }
}

TEST(KernelRequestTest, ATokenWithAControlCharacterIsRefusedBeforeAnyConnection) {
  // Port 0 cannot be reached: an attempt would be "kernel unreachable".
  const auto answer = kernel_health(KernelClient::make(0, "abc\r\nX-Injected: yes"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message,
            "token from the settings refused: control character U+000D at byte 4; nothing was "
            "sent");
}

}  // namespace
}  // namespace dorn_ctl
