// Encoding of the opaque handles that the platform layer gives out, and the shared failure
// bookkeeping (last error, injected failures). Internal to platform/; any thread enters it.
//
// Objects live in fixed static slot tables that are never freed, so a thread holding a stale
// handle can always look at the slot safely. A handle carries its kind, its slot and the
// generation of the object it names; generations are never reused, so once an object is
// released its handle fails on every operation even after the slot holds a new object.
#pragma once

#include <atomic>
#include <cstdint>

namespace platform::detail {

enum class Kind : uint32_t { kSemaphore = 1, kTimer = 2, kThread = 3 };

constexpr unsigned kSlotBits = 12;
constexpr unsigned kKindBits = 4;
// A handle keeps the low 48 bits of its generation (2^48 creations: never reached).
constexpr unsigned kGenerationBits = 64 - kSlotBits - kKindBits;
constexpr uint64_t kGenerationMask = (uint64_t(1) << kGenerationBits) - 1;

inline void* encodeHandle(Kind kind, unsigned slot, uint64_t generation) {
  uint64_t v = ((generation & kGenerationMask) << (kSlotBits + kKindBits)) |
               (uint64_t(kind) << kSlotBits) | uint64_t(slot + 1);
  return reinterpret_cast<void*>(static_cast<uintptr_t>(v));
}

// Slot index and generation of a handle of the given kind; false when it is not one.
inline bool decodeHandle(void* handle, Kind kind, unsigned slotCount, unsigned* slot,
                         uint64_t* generation) {
  uint64_t v = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
  uint64_t index = v & ((1u << kSlotBits) - 1);
  if (index == 0 || index > slotCount) return false;
  if (((v >> kSlotBits) & ((1u << kKindBits) - 1)) != uint64_t(kind)) return false;
  *slot = unsigned(index - 1);
  *generation = v >> (kSlotBits + kKindBits);
  return true;
}

// A fresh generation for every object created, of any kind.
uint64_t nextGeneration();

void setLastError(int error);

// Injected failures: each returns true (and the error to report) when this creation or
// arming is to fail.
bool injectedSemaphoreFailure(int* error);
bool injectedTimerCreationFailure(int* error);
bool injectedTimerArmingFailure(int* error);
bool injectedThreadCreationFailure(int* error);

}  // namespace platform::detail
