#include <gtest/gtest.h>

#include "platform/log.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  tarquen::log::init();
  return RUN_ALL_TESTS();
}
