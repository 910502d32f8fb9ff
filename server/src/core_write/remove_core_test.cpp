/*
 * Checks the whole certificate built from fixed inputs, with no core, clock or disk involved.
 */
#include "core_write/remove_core.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crypto/sha256.hpp"

namespace velk::core_write {
namespace VELK_TEST_UNIT {

// The two clock values differ by 4 ms, so swapping them would change both certId and dirHash and
// fail the test.
TEST(RemoveCoreTest, TheCertificateIsNamedByTheFirstClockReadAndHashedWithTheSecond) {
  const json::Value certificate =
      deletion_certificate(CertificateInput{.core_id = "team_01",
                                            .cert_ms = 1700000000000,
                                            .hash_ms = 1700000000004,
                                            .deleted_at = "2023-11-14T22:13:20+00:00",
                                            .message_count = 12,
                                            .session_count = 3});
  // The expected digest is computed here from the literal text, which pins the field order and the
  // colons. Comparing the full dump also catches an added, missing or renamed key.
  const std::string digest = crypto::sha256_hex("team_01:1700000000004:12");
  EXPECT_EQ(json::dump(certificate),
            R"({"certId":"del_team_01_1700000000000","deletedAt":"2023-11-14T22:13:20+00:00",)"
            R"("dirHash":"sha256:)" +
                digest.substr(0, 16) +
                R"(","messageCount":12,"sessionCount":3,"tenantId":"team_01","version":"1.0"})");
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::core_write
