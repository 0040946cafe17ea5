// The slot table that semaphores, timers and threads share (platform/slot_table.h), checked
// through each kind's own operations: a full table refuses a creation with the kind's error,
// a freed slot is taken again, a stale handle never reaches the slot's new object, and a handle
// is refused by the operations of every other kind.
// Single-threaded but for the threads the thread kind creates (their bodies return at once).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/testing.h"

namespace {

uint32_t returnAtOnce(void*) { return 0; }

// One kind of object, seen through its public operations only.
struct ObjectKind {
  std::string name;
  platform::Handle (*create)();
  bool (*close)(platform::Handle);
  // An operation that succeeds on an open object, never blocks and leaves it usable again.
  bool (*use)(platform::Handle);
  unsigned (*open)();
  int fullError;
};
void PrintTo(const ObjectKind& kind, std::ostream* os) { *os << kind.name; }

const ObjectKind kKinds[] = {
    {"Semaphore", [] { return platform::semaphoreCreate(0); }, platform::semaphoreClose,
     [](platform::Handle h) { return platform::semaphoreRelease(h) && platform::semaphoreTryWait(h); },
     platform::testing::openSemaphores, EAGAIN},
    {"Timer", platform::timerCreate, platform::timerClose,
     [](platform::Handle h) { return platform::timerArm(h, 36'000'000'000LL, 3'600'000); },
     platform::testing::openTimers, EMFILE},
    {"Thread", [] { return platform::threadCreate(returnAtOnce, nullptr, "slot-test"); },
     platform::threadClose, platform::threadJoin, platform::testing::openThreads, EAGAIN},
};

class SlotTable : public ::testing::TestWithParam<ObjectKind> {
 protected:
  void TearDown() override {
    for (platform::Handle h : created) GetParam().close(h);
    EXPECT_EQ(GetParam().open(), 0u) << "every object released";
  }
  std::vector<platform::Handle> created;
};

TEST_P(SlotTable, FullTableRefusesWithTheKindsErrorAndAFreedSlotIsTakenAgain) {
  const ObjectKind& kind = GetParam();
  ASSERT_EQ(kind.open(), 0u);
  platform::Handle h;
  while ((h = kind.create()) != nullptr) {
    created.push_back(h);
    ASSERT_LT(created.size(), 1000u) << "the table is fixed: creation must run out";
  }
  EXPECT_EQ(platform::lastError(), kind.fullError);
  ASSERT_FALSE(created.empty());
  EXPECT_EQ(kind.open(), created.size());
  for (platform::Handle each : created) EXPECT_TRUE(kind.use(each));

  platform::Handle old = created.back();
  created.pop_back();
  ASSERT_TRUE(kind.close(old));
  platform::Handle renewed = kind.create();
  ASSERT_NE(renewed, nullptr) << "the closed object's slot is free again";
  created.push_back(renewed);
  EXPECT_NE(renewed, old);
  EXPECT_FALSE(kind.use(old)) << "a stale handle must not reach the slot's new object";
  EXPECT_FALSE(kind.close(old));
  EXPECT_TRUE(kind.use(renewed));
}

TEST_P(SlotTable, NullAndClosedHandlesAreRefused) {
  const ObjectKind& kind = GetParam();
  EXPECT_FALSE(kind.use(nullptr));
  EXPECT_FALSE(kind.close(nullptr));
  platform::Handle h = kind.create();
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(kind.use(h));  // for a thread: joined, so the close frees its slot at once
  ASSERT_TRUE(kind.close(h));
  EXPECT_FALSE(kind.use(h));
  EXPECT_FALSE(kind.close(h)) << "a second close of the same object";
}

TEST_P(SlotTable, EveryOtherKindRefusesTheHandle) {
  const ObjectKind& kind = GetParam();
  platform::Handle h = kind.create();
  ASSERT_NE(h, nullptr);
  created.push_back(h);
  for (const ObjectKind& other : kKinds) {
    if (other.name == kind.name) continue;
    EXPECT_FALSE(other.use(h)) << other.name;
    EXPECT_FALSE(other.close(h)) << other.name;
  }
  EXPECT_TRUE(kind.use(h)) << "the object itself is untouched";
}

INSTANTIATE_TEST_SUITE_P(EachKind, SlotTable, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return info.param.name; });

}  // namespace
