// Race-free access to the plain exported words that the cycle and host threads share
// (__tick, PLC_shutdown, __DEBUG, the gate and timer handles, ...). The words keep their
// exported types and layout; every access inside the module goes through std::atomic_ref.
// Loads acquire and stores release, so a handle read by one thread shows the object that the
// storing thread set up.
#pragma once

#include <atomic>

namespace runtime {

template <class T>
inline T loadWord(const T& word) {
  return std::atomic_ref<T>(const_cast<T&>(word)).load(std::memory_order_acquire);
}

template <class T>
inline void storeWord(T& word, T value) {
  std::atomic_ref<T>(word).store(value, std::memory_order_release);
}

}  // namespace runtime
