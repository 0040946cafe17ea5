// Test harness of the Python bridge: a cycle thread of the test's own that the test steps by
// hand (try the lock, run the blocks, publish), real Python gates from the platform layer, and
// host calls of PythonIterator made on threads of their own.
// Threads: the test thread steps the cycle and starts host calls; the harness's cycle thread
// runs every cycle-side function; each HostCall runs on a std::async thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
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

namespace bridge_test {

using namespace std::chrono_literals;

// Generous bound for "this happens" on a shared, noisy machine; and the short grace given to a
// call that must *not* have returned yet (a wrong implementation returns well within it).
constexpr auto kEventually = 20s;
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

// The cycle thread of the test. step() runs one whole cycle; begin()/end() split it so a test
// can look at the exchange between the program and the end of the cycle.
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
  // waited for the host would hang here).
  bool onCycle(std::function<void()> f) {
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
    bool ok = finished.wait_for(kEventually) == std::future_status::ready;
    EXPECT_TRUE(ok) << "the cycle did not finish: it waited for the host";
    return ok;
  }

  void begin() { onCycle([] { __retrieve_py_ext(); }); }
  void blocks(std::function<void()> f) { onCycle(std::move(f)); }
  void end() { onCycle([] { __publish_py_ext(); }); }
  void step(std::function<void()> f) {
    onCycle([&f] {
      __retrieve_py_ext();
      f();
      __publish_py_ext();
    });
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
  std::thread thread_;
};

// One PythonIterator call on a thread of its own.
class HostCall {
 public:
  explicit HostCall(std::optional<std::string> reply) : state_(std::make_shared<State>()) {
    state_->reply = std::move(reply);
    auto s = state_;
    result_ = std::async(std::launch::async, [s] {
      char* r = PythonIterator(s->reply ? s->reply->data() : nullptr, &s->identity);
      s->raw = r;
      return r != nullptr ? std::optional<std::string>(r) : std::nullopt;
    });
  }
  ~HostCall() { if (result_.valid()) result_.wait(); }
  HostCall(HostCall&&) = default;
  HostCall& operator=(HostCall&&) = default;

  bool returnsWithin(std::chrono::milliseconds d) {
    return result_.wait_for(d) == std::future_status::ready;
  }
  bool returned() { return returnsWithin(kEventually); }
  // The source handed out, or nullopt for a null result. Waits for the call.
  std::optional<std::string> source() {
    if (!got_) {
      EXPECT_TRUE(returned()) << "PythonIterator did not return";
      value_ = result_.get();
      got_ = true;
    }
    return value_;
  }
  void* identity() {
    source();
    return state_->identity;
  }
  // The text pointer itself, as the module returned it.
  const char* raw() {
    source();
    return state_->raw;
  }

 private:
  struct State {
    std::optional<std::string> reply;
    void* identity = nullptr;
    const char* raw = nullptr;
  };
  std::shared_ptr<State> state_;
  std::future<std::optional<std::string>> result_;
  std::optional<std::string> value_;
  bool got_ = false;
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
    void* lock = python_sem;
    void* wake = python_wait_sem;
    setGate(python_wait_sem, nullptr);
    setGate(python_sem, nullptr);
    platform::semaphoreClose(wake);
    platform::semaphoreClose(lock);
  }

  // The gate words are read atomically by the gate operations on every thread.
  static void setGate(void*& gate, void* handle) {
    std::atomic_ref<void*>(gate).store(handle, std::memory_order_release);
  }
  static uint32_t state() { return py_ext::PythonState.load(); }
  static PYTHON_EVAL* slot() { return py_ext::EvalFBs[0].load(); }

  SteppedCycle cycle;
  bool shutDown_ = false;
};

inline PYTHON_EVAL newBlock() {
  PYTHON_EVAL b{};
  PYTHON_EVAL_init__(&b, IEC_FALSE);
  return b;
}

}  // namespace bridge_test
