// Retained edge memories across a stop and a restart of the loaded module: a request that was
// TRUE at the save shows no rising edge after the restart, while the same start without
// retain files sees the edge. Runs the module in-process, as a host does through dlopen.
// Threads: the test thread plays the host's controlling thread; the module runs its cycle thread.
#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/integration/retain_host.h"
#include "tests/support/scratch_dir.h"

namespace {

constexpr uint32_t kManualRequest = 6;
constexpr uint32_t kSupplyOut1 = 9;
constexpr uint32_t kManualStart = 35;
constexpr uint32_t kManualEdgeQ = 116;
constexpr uint32_t kManualEdgeM = 117;
constexpr uint64_t kPeriod = 20000000;

char kId[] = "0123abcd";
const std::vector<uint8_t> kHash = {0x01, 0x23, 0xAB, 0xCD};

struct FirstScan {
  uint8_t supply_out_1, manual_start, edge_q, edge_m;
};

class RetainRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(m_.load(&error)) << error;
    *m_.PLC_ID = kId;
  }
  void TearDown() override { *m_.common_ticktime = kPeriod; }

  // Starts with a long first period, so that the request can be forced before the first scan,
  // and returns what that first scan left in the traced variables.
  FirstScan startAndTraceFirstScan() {
    *m_.common_ticktime = 2000000000;  // first cycle 2 s after the start
    EXPECT_EQ(m_.startPLC(0, nullptr), 0);
    uint8_t on = 1;
    m_.suspendDebug(0);
    // A force survives the restart, but the start's initialisation resets the forced value.
    m_.RegisterDebugVariable(kManualRequest, &on);
    for (uint32_t i : {kSupplyOut1, kManualStart, kManualEdgeQ, kManualEdgeM})
      m_.RegisterDebugVariable(i, nullptr);
    m_.resumeDebug();
    uint32_t tick = 0, size = 0;
    void* buffer = nullptr;
    EXPECT_EQ(m_.GetDebugData(&tick, &size, &buffer), 0);
    FirstScan scan{};
    EXPECT_EQ(size, 5u);  // request, output, start, Q, M: one byte each in index order
    if (size == 5) {
      auto* b = static_cast<uint8_t*>(buffer);
      EXPECT_EQ(b[0], 1);
      scan = {b[1], b[2], b[3], b[4]};
    }
    m_.FreeDebugData();
    return scan;
  }

  orvante::test::ScratchDir scratch_{"orvante-retain-it-"};
  retain_host::Module m_;
};

TEST_F(RetainRestart, RequestTrueAtTheSaveShowsNoEdgeAfterTheRestart) {
  // Run 1: the request comes during the start-up delay: manual mode and a manual run.
  *m_.common_ticktime = kPeriod;
  ASSERT_EQ(m_.startPLC(0, nullptr), 0);
  uint8_t on = 1;
  m_.RegisterDebugVariable(kManualRequest, &on);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  m_.stopPLC();  // the final cycle saves
  auto saved = retain_host::completeValues("retain_buffer_file", kHash);
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)[1], 1) << "MANUAL_EDGE.M is the second retained value";

  // Run 2: restored M TRUE, request TRUE in the first scan: no edge, no new run.
  FirstScan restarted = startAndTraceFirstScan();
  m_.stopPLC();
  EXPECT_EQ(restarted.edge_m, 1);
  EXPECT_EQ(restarted.edge_q, 0);
  EXPECT_EQ(restarted.manual_start, 0);
  EXPECT_EQ(restarted.supply_out_1, 0);

  // Run 3, the control: without retain files M starts FALSE and the same scan sees the edge.
  std::filesystem::remove("retain_buffer_file");
  std::filesystem::remove("retain_buffer_file.bak");
  const uint32_t warnings = m_.GetLogCount(retain_host::kLogWarning);
  FirstScan fresh = startAndTraceFirstScan();
  m_.stopPLC();
  EXPECT_EQ(m_.GetLogCount(retain_host::kLogWarning), warnings + 1);
  EXPECT_EQ(fresh.edge_q, 1);
  EXPECT_EQ(fresh.manual_start, 1);
  EXPECT_EQ(fresh.supply_out_1, 1);
  m_.ResetDebugVariables();
}

TEST_F(RetainRestart, StopSavesAndRestartRestoresEveryEdgeMemory) {
  // Force a pattern into the 28 memories, stop (the stop's save), reset the forces and start
  // again: the restore brings the pattern back before the first scan.
  *m_.common_ticktime = kPeriod;
  ASSERT_EQ(m_.startPLC(0, nullptr), 0);
  std::array<uint8_t, 28> pattern{};
  for (size_t i = 0; i < pattern.size(); ++i) {
    pattern[i] = (i * 5 + 1) % 3 == 0;
    m_.RegisterDebugVariable(retain_host::kRetained[i], &pattern[i]);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  m_.stopPLC();
  EXPECT_EQ(retain_host::completeValues("retain_buffer_file", kHash), pattern);
  m_.ResetDebugVariables();
  // The start-up chain alone restores without running a cycle.
  ASSERT_EQ(m_.init(0, nullptr), 0);
  EXPECT_EQ(m_.retained(), pattern);
}

}  // namespace
