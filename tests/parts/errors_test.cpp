/*
 * Tests the agent's error catalogue: code texts, messages joined with codes and details, and
 * fatal_error's log-then-exit behaviour.
 */
#include "parts/errors.hpp"

#include <gtest/gtest.h>

namespace tarquen::parts::errors {
namespace {

// The printed number is 10000 plus the enum's index, so TunnelUnavailable yields KVL-E10016.
TEST(ErrorCode, CodeTextAddsTenThousandToTheIndex) {
  EXPECT_EQ(code_text(ErrorCode::UnhandledAuthenticationError), "KVL-E10002");
  EXPECT_EQ(code_text(ErrorCode::StateNotificationFailed), "KVL-E10011");
  EXPECT_EQ(code_text(ErrorCode::TunnelUnavailable), "KVL-E10016");
}

TEST(ErrorCode, JoinTemplates) {
  // describe joins code, " - " and message, then adds any detail after one space. describe_os ends
  // with "You had <os>.".
  EXPECT_EQ(describe(ErrorCode::ConfigMalformedOrMissing),
            "KVL-E10007 - The configuration YAML file is malformed or missing.");
  EXPECT_EQ(describe(ErrorCode::FingerprintFailed, "boom"),
            "KVL-E10006 - Could not compute the machine fingerprint due to WMI or otherwise. boom");
  EXPECT_EQ(describe_os(ErrorCode::OperatingSystemIncompatible, "Darwin"),
            "KVL-E10004 - The operating system is compatible to run the binary but not compatible to "
            "proceed with Tarquen. You had Darwin.");
}

TEST(ErrorCode, ShownMessagesKeepTheirPlaces) {
  struct Case {
    ErrorCode code;
    std::string_view message;
  };
  const Case cases[] = {
      {ErrorCode::UnhandledAuthenticationError, "Unhandled/unknown authentication error."},
      {ErrorCode::OperatingSystemUndetected, "Could not detect the operating system."},
      {ErrorCode::ConfigMissingAgentId, "The configuration YAML file is missing the agent ID key."},
      {ErrorCode::ConfigMissingAgentSecret, "The configuration YAML file is missing the Agent secret key."},
      {ErrorCode::StateNotificationFailed, "Cannot notify the server of the local system state."},
  };
  for (const auto& c : cases) EXPECT_EQ(message(c.code), c.message);
}

TEST(FatalError, LogsAndExitsWithStatusOne) {
  // Stderr must hold exactly one line, stamped with UTC time and the agent tag, and the exit
  // status must be 1.
  EXPECT_EXIT(fatal_error("it broke"), ::testing::ExitedWithCode(1),
              "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z \\[Tarquen Agent\\] ERROR: Error: it "
              "broke\n$");
}

}  // namespace
}  // namespace tarquen::parts::errors
