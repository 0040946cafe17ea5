// The configuration layer: Config0 hands over to RES0, which sets TASK0 and runs the program
// instance; the timing constants hold their load-time values.
// Single-threaded: the test thread plays the runtime start-up and the cycle.
#include <gtest/gtest.h>

#include <cstdint>

#include "application/config0.h"
#include "application/res0.h"

namespace {

TEST(Configuration, TimingConstantsAtLoad) {
  EXPECT_EQ(common_ticktime__, 20000000u);
  EXPECT_EQ(greatest_tick_count__, 0u);
}

TEST(Configuration, RunSetsTheTaskFlagWhateverTheTick) {
  for (uint32_t tick : {0u, 1u, 4294967295u}) {
    config_init__();
    ASSERT_EQ(TASK0, 0);
    config_run__(tick);
    EXPECT_EQ(TASK0, 1) << tick;
  }
}

TEST(Configuration, InitClearsTheTaskFlagAfterCycles) {
  config_run__(1);
  config_run__(2);
  ASSERT_EQ(TASK0, 1);
  config_init__();
  EXPECT_EQ(TASK0, 0);
}

TEST(Configuration, ResourceEntryPointsMatchTheConfiguration) {
  RES0_init__();
  EXPECT_EQ(TASK0, 0);
  RES0_run__(7);
  EXPECT_EQ(TASK0, 1);
}

}  // namespace
