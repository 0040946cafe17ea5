// The retain save carried by the debugger's per-cycle walk, through the loaded module: the
// walk writes the retained values whether it traces (DebugIterator), finds the buffer held by
// the host, or tracing is off (RetainIterator), and the values it writes are those after the
// program, forced ones included.
// Threads: the test thread plays the host, with a helper thread for GetDebugData's blocking
// wait (debugger_host.h); the module runs its own cycle thread.
#include <fstream>
#include <iterator>

#include "tests/integration/debugger_host.h"
#include "tests/support/eventually.h"

namespace {

using namespace std::chrono_literals;
using debugger_host::Module;
using debugger_host::indexOf;

enum class Tracing { kCollecting, kBufferHeld, kOff };

class DebuggerRetainPass : public Module, public ::testing::WithParamInterface<Tracing> {};

std::vector<uint8_t> readFile(const char* name) {
  std::ifstream in(name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TEST_P(DebuggerRetainPass, ForcedEdgeMemoriesReachTheRetainFile) {
  int (*CheckRetainFile)(const char*) = nullptr;
  resolve(CheckRetainFile, "CheckRetainFile");
  const uint32_t first = indexOf("RUN_COUNTER.CD_EDGE.M");  // offset 0 of the retained area
  const uint32_t last = indexOf("PAUSE_START_EDGE.M");      // offset 27
  registerAll();
  start();
  // Forced after start-up: the start-up initialisation resets forced values.
  force<BOOL>("RUN_COUNTER.CD_EDGE.M", IEC_TRUE);
  force<BOOL>("PAUSE_START_EDGE.M", IEC_TRUE);
  if (GetParam() != Tracing::kOff) enableTracing();
  if (GetParam() == Tracing::kBufferHeld) {
    auto held = collect();  // kept: no cycle traces from here on
    ASSERT_TRUE(held);
  }
  // Ten cycles walk with the forced values in place.
  const uint32_t from = currentTick();
  const auto deadline = std::chrono::steady_clock::now() + orvante::test::kEventually;
  while (currentTick() - from < 10) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "only " << currentTick() - from << " cycles ran";
    if (GetParam() == Tracing::kCollecting) {
      auto t = collect();
      ASSERT_TRUE(t);
      FreeDebugData();
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  stopPLC();  // the last cycle saves

  ASSERT_EQ(CheckRetainFile("retain_buffer_file"), 1);
  auto file = readFile("retain_buffer_file");
  ASSERT_GE(file.size(), 8u);
  uint32_t area = 0, hashLength = 0;
  std::memcpy(&area, file.data(), 4);
  std::memcpy(&hashLength, file.data() + 4, 4);
  ASSERT_EQ(area, 28u);
  ASSERT_EQ(file.size(), 8u + hashLength + 28u + 4u);
  const uint8_t* values = file.data() + 8 + hashLength;
  EXPECT_EQ(values[0], 1) << first;
  EXPECT_EQ(values[27], 1) << last;
}

INSTANTIATE_TEST_SUITE_P(Walks, DebuggerRetainPass,
                         ::testing::Values(Tracing::kCollecting, Tracing::kBufferHeld, Tracing::kOff),
                         [](const auto& info) {
                           switch (info.param) {
                             case Tracing::kCollecting: return std::string("TracePass");
                             case Tracing::kBufferHeld: return std::string("BufferHeld");
                             default: return std::string("TracingOff");
                           }
                         });

}  // namespace
