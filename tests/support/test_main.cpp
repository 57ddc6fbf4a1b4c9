#include <csignal>

#include <gtest/gtest.h>

#include "platform/log.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Tests run helper threads (servers, pools): fork-and-exec death tests stay safe with them.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // As in the agent: a write to a vanished peer fails that write instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  tarquen::log::init();
  return RUN_ALL_TESTS();
}
