#include <gtest/gtest.h>

#include "platform/log.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Tests run helper threads (servers, pools): fork-and-exec death tests stay safe with them.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  tarquen::log::init();
  return RUN_ALL_TESTS();
}
