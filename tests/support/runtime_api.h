// Typed handles on the runtime's exported C ABI (lifecycle, cycle, gates, configuration),
// looked up through a ModuleLoader, plus helpers that drive the cycle from outside exactly as
// a host can. Shared by the integration tests. Test threads only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "application/orvante_program.h"
#include "iec/iec_types.h"
#include "tests/support/eventually.h"
#include "tests/support/module_loader.h"

namespace orvante::test {

struct RuntimeApi {
  explicit RuntimeApi(const ModuleLoader& m)
      : startPLC(m.fn<int(int, char**)>("startPLC")),
        stopPLC(m.fn<void()>("stopPLC")),
        PLC_GetTime(m.fn<void(IEC_TIME*)>("PLC_GetTime")),
        PLC_SetTimer(m.fn<void(int64_t, uint64_t)>("PLC_SetTimer")),
        ForceSaveRetainReq(m.fn<int()>("ForceSaveRetainReq")),
        TryEnterDebugSection(m.fn<int()>("TryEnterDebugSection")),
        LeaveDebugSection(m.fn<int()>("LeaveDebugSection")),
        InitiateDebugTransfer(m.fn<int()>("InitiateDebugTransfer")),
        WaitDebugData(m.fn<int(uint32_t*)>("WaitDebugData")),
        suspendDebug(m.fn<int(int)>("suspendDebug")),
        resumeDebug(m.fn<int()>("resumeDebug")),
        TryLockPython(m.fn<int()>("TryLockPython")),
        LockPython(m.fn<int()>("LockPython")),
        UnLockPython(m.fn<int()>("UnLockPython")),
        WaitPythonCommands(m.fn<int()>("WaitPythonCommands")),
        UnBlockPythonCommands(m.fn<int()>("UnBlockPythonCommands")),
        AtomicCompareExchange(m.fn<int32_t(int32_t*, int32_t, int32_t)>("AtomicCompareExchange")),
        AtomicCompareExchange64(
            m.fn<int64_t(int64_t*, int64_t, int64_t)>("AtomicCompareExchange64")),
        PLC_ID(m.data<char*>("PLC_ID")),
        tick(m.data<uint32_t>("__tick")),
        currentTime(m.data<IEC_TIME>("__CURRENT_TIME")),
        PLC_shutdown(m.data<int32_t>("PLC_shutdown")),
        DEBUG(m.data<uint8_t>("__DEBUG")),
        common_ticktime(m.data<uint64_t>("common_ticktime__")),
        greatest_tick_count(m.data<uint32_t>("greatest_tick_count__")),
        TASK0(m.data<uint8_t>("TASK0")),
        program(m.data<ORVANTE>("RES0__INSTANCE0")) {}

  int (*startPLC)(int, char**);
  void (*stopPLC)();
  void (*PLC_GetTime)(IEC_TIME*);
  void (*PLC_SetTimer)(int64_t, uint64_t);
  int (*ForceSaveRetainReq)();
  int (*TryEnterDebugSection)();
  int (*LeaveDebugSection)();
  int (*InitiateDebugTransfer)();
  int (*WaitDebugData)(uint32_t*);
  int (*suspendDebug)(int);
  int (*resumeDebug)();
  int (*TryLockPython)();
  int (*LockPython)();
  int (*UnLockPython)();
  int (*WaitPythonCommands)();
  int (*UnBlockPythonCommands)();
  int32_t (*AtomicCompareExchange)(int32_t*, int32_t, int32_t);
  int64_t (*AtomicCompareExchange64)(int64_t*, int64_t, int64_t);

  char** PLC_ID;
  uint32_t* tick;
  IEC_TIME* currentTime;
  int32_t* PLC_shutdown;
  uint8_t* DEBUG;
  uint64_t* common_ticktime;
  uint32_t* greatest_tick_count;
  uint8_t* TASK0;
  ORVANTE* program;

  // Race-free reads of words the cycle thread writes.
  template <class T>
  static T read(const T* word) {
    return std::atomic_ref<T>(*const_cast<T*>(word)).load();
  }
  template <class T>
  static void write(T* word, T value) {
    std::atomic_ref<T>(*word).store(value);
  }
  uint32_t currentTick() const { return read(tick); }

  // A period so long that no cycle runs unless the test asks for one.
  static constexpr uint64_t kHourNs = 3600ull * 1000 * 1000 * 1000;

  // Starts with the cycle timer idle: the first cycle runs only on stepCycle().
  int startIdle() {
    write(common_ticktime, kHourNs);
    return startPLC(0, nullptr);
  }

  // Makes exactly one cycle run now (the timer expires at once, then waits an hour) and
  // returns that cycle's number once the cycle's program scan is over, not merely begun (the
  // cycle number is stored before the scan); waits at most `limit`. The hooks that follow
  // the scan in the cycle may still be running.
  // How the end of the scan shows: the last statement of every scan stores 0 or 1 into
  // STATUS_LAMP, so a byte of any other value put there before the step is gone once a scan
  // has finished. The lamp must not be forced while the test steps.
  static constexpr BOOL kNotScanned = 0x5A;
  bool stepCycle(uint32_t* cycleTick = nullptr, std::chrono::milliseconds limit = kEventually) {
    BOOL* lastWrite = &program->STATUS_LAMP.value;
    write(lastWrite, kNotScanned);
    PLC_SetTimer(0, kHourNs);
    if (!eventually([&] { return read(lastWrite) != kNotScanned; }, limit)) return false;
    if (cycleTick) *cycleTick = currentTick();
    return true;
  }

  bool waitForTickChange(uint32_t from, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (currentTick() == from) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }
};

}  // namespace orvante::test
