// Test harness of the Python bridge: a cycle thread of the test's own that the test steps by
// hand (try the lock, run the blocks, publish), real Python gates from the platform layer, and
// host calls of PythonIterator made on threads of their own.
// Every wait is bounded: a cycle that does not finish, a host call that does not return and a
// state that does not come fail the test; a host call still blocked is ended by shutting the
// bridge down and closing its gates, so a failed test never hangs.
// Threads: the test thread steps the cycle and starts host calls; the harness's cycle thread
// runs every cycle-side function; each HostCall runs on a thread of its own.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "iec/python_blocks.h"
#include "iec/string_value.h"
#include "platform/platform.h"
#include "python_bridge/py_ext.h"
#include "runtime/gates.h"
#include "tests/support/eventually.h"

namespace bridge_test {

using namespace std::chrono_literals;
using orvante::test::eventually;
using orvante::test::kEventually;
using orvante::test::stepUntil;

// The short grace given to a call that must *not* return (a wrong implementation returns well
// within it). Never used to wait for something that must happen.
constexpr auto kGrace = 100ms;

inline std::string text(const IEC_STRING& s) { return std::string(iec::stringText(s)); }
inline std::string text(const iec::PlainCell<STRING>& c) { return text(IEC_GET(c)); }

template <class T>
void force(iec::PlainCell<T>& cell, const T& value) {
  iec::store(cell.value, value);
  iec::addFlags(cell.flags, FORCE_FLAG);
}

// Sets a block input the way program code does: a guarded write.
inline void setSource(PYTHON_EVAL& b, std::string_view s) { IEC_SET(b.SOURCE, iec::makeString(s)); }
inline void setStart(PYTHON_EVAL& b, bool on) { IEC_SET(b.START, on ? IEC_TRUE : IEC_FALSE); }

inline uint32_t requestState(PYTHON_EVAL& b) { return IEC_GET(b.REQUEST_STATE); }

// The gate words are read atomically by the gate operations on every thread.
inline void setGate(void*& gate, void* handle) {
  std::atomic_ref<void*>(gate).store(handle, std::memory_order_release);
}

// Closes both Python gates (a wait on them fails from then on); closing again does nothing.
inline void closeGates() {
  void* lock = std::atomic_ref<void*>(python_sem).exchange(nullptr);
  void* wake = std::atomic_ref<void*>(python_wait_sem).exchange(nullptr);
  platform::semaphoreClose(wake);
  platform::semaphoreClose(lock);
}

// Ends the bridge so that every host call returns: the shutdown mark and its wake-up end a
// call waiting for a request, and closing the gates ends one waiting for the lock.
inline void endBridge() {
  __cleanup_py_ext();
  closeGates();
}

// The cycle thread of the test. A cycle is begin() (the lock's try), the blocks, end()
// (publish). step() runs one cycle as the runtime does: when the try fails, the blocks run
// without the exchange. lockedStep() runs one cycle that holds the lock: it starts the cycle
// at a moment the host leaves the lock free (the tries that fail before run nothing at all),
// for tests that look at what one locked cycle does with the exchange.
class SteppedCycle {
 public:
  SteppedCycle() : thread_([this] { loop(); }) {}
  ~SteppedCycle() {
    {
      std::lock_guard<std::mutex> l(m_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  // Runs f on the cycle thread; fails the test when it does not finish in time (a cycle that
  // waited for the host would hang here). After such a failure no further work is run.
  bool onCycle(std::function<void()> f) {
    if (stuck_) return false;
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    {
      std::lock_guard<std::mutex> l(m_);
      work_ = [f = std::move(f), done] {
        f();
        done->set_value();
      };
    }
    cv_.notify_all();
    stuck_ = finished.wait_for(kEventually) != std::future_status::ready;
    EXPECT_FALSE(stuck_) << "the cycle did not finish: it waited for the host";
    return !stuck_;
  }

  // One try of the lock; true when this cycle holds it.
  bool begin() {
    bool locked = false;
    onCycle([&locked] {
      __retrieve_py_ext();
      locked = (py_ext::PythonState.load() & PY_LOCKED_BY_CYCLE) != 0;
    });
    return locked;
  }
  // Tries until this cycle holds the lock; fails the test when the lock stays taken.
  void beginLocked() {
    bool locked = false;
    const bool ok = stepUntil(
        [&] {
          locked = begin();
          return !stuck_;
        },
        [&] { return locked; });
    EXPECT_TRUE(ok) << "the cycle never got the Python lock";
  }
  void blocks(std::function<void()> f) { onCycle(std::move(f)); }
  void end() { onCycle([] { __publish_py_ext(); }); }

  // One cycle as the runtime runs it; true when it held the lock.
  bool step(const std::function<void()>& f) {
    bool locked = false;
    onCycle([&] {
      __retrieve_py_ext();
      locked = (py_ext::PythonState.load() & PY_LOCKED_BY_CYCLE) != 0;
      f();
      __publish_py_ext();
    });
    return locked;
  }
  // One cycle that holds the lock: the blocks run once, in a cycle that can exchange.
  void lockedStep(const std::function<void()>& f) {
    bool locked = false;
    const bool ok = stepUntil(
        [&] {
          return onCycle([&] {
            __retrieve_py_ext();
            locked = (py_ext::PythonState.load() & PY_LOCKED_BY_CYCLE) != 0;
            if (!locked) return;  // not a cycle yet: nothing ran
            f();
            __publish_py_ext();
          });
        },
        [&] { return locked; });
    EXPECT_TRUE(ok) << "the cycle never got the Python lock";
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
      cv_.wait(l, [this] { return quit_ || work_; });
      if (quit_) return;
      auto w = std::move(work_);
      work_ = nullptr;
      l.unlock();
      w();
      l.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::function<void()> work_;
  bool quit_ = false;
  bool stuck_ = false;  // test thread only
  std::thread thread_;
};

// One PythonIterator call on a thread of its own. Every wait for it is bounded: a call that
// does not return in time fails the test and is ended with endBridge(); destroying a call
// that is still blocked (a test that stopped at a failed ASSERT) ends it the same way.
class HostCall {
 public:
  explicit HostCall(std::optional<std::string> reply) : call_(std::make_unique<Call>()) {
    call_->reply = std::move(reply);
    call_->thread = std::thread([c = call_.get()] { c->run(); });
  }
  HostCall(HostCall&&) = default;
  HostCall& operator=(HostCall&&) = default;  // ends the call it replaces, as the destructor does

  // True once the call has returned; waits at most d (no failure when it has not).
  bool returnsWithin(std::chrono::milliseconds d) { return call_->returnsWithin(d); }
  // Waits for the call to return; fails the test and ends the call when it does not in time.
  bool returned() {
    if (call_->returnsWithin(kEventually)) return true;
    ADD_FAILURE() << "PythonIterator did not return (no cycle posted what it waits for)";
    call_->end();
    return false;
  }
  // The source handed out, or nullopt for a null result (and for a call that had to be ended).
  std::optional<std::string> source() {
    returned();
    return call_->result;
  }
  void* identity() {
    returned();
    return call_->identity;
  }
  // The text pointer itself, as the module returned it.
  const char* raw() {
    returned();
    return call_->raw;
  }

 private:
  struct Call {
    std::optional<std::string> reply;
    // Written by the call's thread before `done`, read by the test thread after it.
    void* identity = nullptr;
    const char* raw = nullptr;
    std::optional<std::string> result;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread thread;

    void run() {
      char* r = PythonIterator(reply ? reply->data() : nullptr, &identity);
      raw = r;
      if (r != nullptr) result = std::string(r);
      std::lock_guard<std::mutex> l(m);
      done = true;
      cv.notify_all();
    }
    bool returnsWithin(std::chrono::milliseconds d) {
      std::unique_lock<std::mutex> l(m);
      return cv.wait_for(l, d, [this] { return done; });
    }
    // Ends a call that is still blocked; a call that even the closed gates cannot end would
    // hang the test process, so the process stops with a message instead.
    void end() {
      if (returnsWithin(0ms)) return;
      endBridge();
      if (returnsWithin(kEventually)) return;
      std::fprintf(stderr, "PythonIterator still blocked after the bridge was shut down\n");
      std::fflush(nullptr);
      std::abort();
    }
    ~Call() {
      end();
      thread.join();
    }
  };
  std::unique_ptr<Call> call_;
};

// Creates the two Python gates as start-up does and clears the bridge; shutdown() is the
// shutdown chain's part followed by the closing of the gates.
class BridgeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    setGate(python_sem, platform::semaphoreCreate(1));
    setGate(python_wait_sem, platform::semaphoreCreate(0));
    ASSERT_NE(python_sem, nullptr);
    ASSERT_NE(python_wait_sem, nullptr);
    ASSERT_EQ(__init_py_ext(0, nullptr), 0);
  }
  void TearDown() override {
    if (!shutDown_) shutdown();
  }
  void shutdown() {
    __cleanup_py_ext();
    closeGates();
  }
  void closeGates() {
    shutDown_ = true;
    bridge_test::closeGates();
  }
  static uint32_t state() { return py_ext::PythonState.load(); }
  static PYTHON_EVAL* slot() { return py_ext::EvalFBs[0].load(); }

  // Waits until the host has handed in its reply to b's request (REPLIED); the call that
  // handed it in goes on waiting for the next request.
  static ::testing::AssertionResult handedIn(PYTHON_EVAL& b, HostCall& call) {
    if (!eventually([&] { return requestState(b) == REQUEST_REPLIED; }))
      return ::testing::AssertionFailure() << "the host did not hand in its reply";
    if (call.returnsWithin(0ms))
      return ::testing::AssertionFailure() << "the call returned with no request posted";
    return ::testing::AssertionSuccess();
  }

  SteppedCycle cycle;
  bool shutDown_ = false;
};

inline PYTHON_EVAL newBlock() {
  PYTHON_EVAL b{};
  PYTHON_EVAL_init__(&b, IEC_FALSE);
  return b;
}

}  // namespace bridge_test
