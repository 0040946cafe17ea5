// How a test synchronises with other threads: it waits for the state it needs, with a
// deadline, and when that state needs cycles, it steps until the state holds. Never a sleep
// that stands for "the other thread is done", never an unbounded wait.
// Test threads only.
#pragma once

#include <chrono>
#include <thread>
#include <type_traits>

namespace orvante::test {

// Generous bound for "this happens" on a shared, noisy machine: reaching it is a failure.
constexpr std::chrono::milliseconds kEventually = std::chrono::seconds(20);

// Polls `done` until it holds; false when the deadline passed first. `done` is checked once
// more after the deadline, so a state reached late still counts.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit = kEventually) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Runs `step` and then checks `done`, again and again, until `done` holds; false when the
// deadline passed first or a step failed (a step may return void, or false for a failure).
// Between steps the other threads get a millisecond to move on.
template <class Step, class Done>
bool stepUntil(Step step, Done done, std::chrono::milliseconds limit = kEventually) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if constexpr (std::is_void_v<decltype(step())>) {
      step();
    } else {
      if (!step()) return false;
    }
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace orvante::test
