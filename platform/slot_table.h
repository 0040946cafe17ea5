// The fixed tables of slots behind each kind of platform object (semaphores, timers, threads):
// finding a free slot, handing out its handle, and finding the slot a handle names. Internal
// to platform/; any thread enters them.
//
// SlotTable (threads): each slot's own mutex guards everything in it.
// AtomicSlotTable (semaphores, timers): each slot keeps its state in atomic words that only its kind
// changes, so finding a slot takes no lock and never blocks.
//
// A Slot type of SlotTable provides `std::mutex mutex`, `uint64_t generation`, `bool inUse`
// (the slot holds an object, and may not be reused) and `bool open() const` (operations
// through a handle are still accepted: false once the object is closed, even while a waiter
// keeps the slot).
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/handles.h"

namespace platform::detail {

template <typename Slot, Kind kKind, unsigned kCount>
class SlotTable {
 public:
  // Claims a free slot and lets `fill(slot)` set it up under the slot's lock; `fill` returns
  // false after it has set the last error, and then the slot stays free. Returns the new
  // handle, or null (last error `whenFull` when every slot is taken). Never blocks but on a
  // slot's mutex.
  template <typename Fill>
  void* create(Fill fill, int whenFull) {
    for (unsigned i = 0; i < kCount; ++i) {
      Slot& slot = slots_[i];
      std::lock_guard<std::mutex> lock(slot.mutex);
      if (slot.inUse) continue;
      if (!fill(slot)) return nullptr;
      slot.inUse = true;
      slot.generation = nextGeneration();
      return encodeHandle(kKind, i, slot.generation);
    }
    setLastError(whenFull);
    return nullptr;
  }

  // Locks the slot of `handle` into `*lock` if the handle names the object that slot holds and
  // it is still open; null (nothing locked) otherwise. The slot is never freed, so a stale
  // handle is only ever compared, never followed into another object.
  Slot* lockOpen(void* handle, std::unique_lock<std::mutex>* lock) {
    unsigned index;
    uint64_t generation;
    if (!decodeHandle(handle, kKind, kCount, &index, &generation)) return nullptr;
    Slot& slot = slots_[index];
    *lock = std::unique_lock<std::mutex>(slot.mutex);
    if (!slot.inUse || !slot.open() || slot.generation != generation) {
      lock->unlock();
      return nullptr;
    }
    return &slot;
  }

  // How many slots hold an object (tests check that every object is released).
  unsigned countInUse() {
    unsigned n = 0;
    for (Slot& slot : slots_) {
      std::lock_guard<std::mutex> lock(slot.mutex);
      if (slot.inUse) ++n;
    }
    return n;
  }

 private:
  Slot slots_[kCount];
};

// Slots whose whole state lives in atomic words of the slot, changed by compare-exchange: the
// table only hands out slots and generations, and the kind decides in one atomic step whether
// a slot is free (claim) or still holds the object a handle names (every other operation).
// Slots are never freed, so a thread that follows a stale handle only ever reads a live slot;
// its generation no longer matches, and the kind's compare-exchange refuses it.
template <typename Slot, Kind kKind, unsigned kCount>
class AtomicSlotTable {
 public:
  // Offers the slots in turn to `claim(slot, generation)`, which takes a free slot for a new
  // object of that generation in one atomic step and returns true, or false when the slot is
  // taken. Returns the new handle, or null (last error `whenFull`) when every slot is taken.
  // Never blocks.
  template <typename Claim>
  void* create(Claim claim, int whenFull) {
    const uint64_t generation = nextGeneration() & kGenerationMask;
    for (unsigned i = 0; i < kCount; ++i)
      if (claim(slots_[i], generation)) return encodeHandle(kKind, i, generation);
    setLastError(whenFull);
    return nullptr;
  }

  // The slot a handle of this kind names, and the generation the handle carries in
  // `*generation`; null when the handle is not one of this kind. Lock-free.
  Slot* find(void* handle, uint64_t* generation) {
    unsigned index;
    if (!decodeHandle(handle, kKind, kCount, &index, generation)) return nullptr;
    return &slots_[index];
  }

  // How many slots `inUse(slot)` says hold an object (tests check that every object is
  // released).
  template <typename InUse>
  unsigned count(InUse inUse) {
    unsigned n = 0;
    for (Slot& slot : slots_)
      if (inUse(slot)) ++n;
    return n;
  }

 private:
  Slot slots_[kCount];
};

}  // namespace platform::detail
