// The hand-off of save images from the cycle to the writer thread, and the writer itself.
// The cycle writes a save into a memory image (in place; a memory stream over it stands for
// the open save in retain_buffer), then hands a copy over
// without waiting; the writer thread stores it on disk (runtime/retain_store.cpp), which may
// take milliseconds of syncs.
// Threads: the cycle thread hands over; the writer thread takes; the controlling thread
// prepares the images at start-up, starts the writer before the cycle exists and stops it
// after the cycle has ended.
//
// Three slots, each holding one image. At any time one belongs to the cycle, one to the
// writer, and one is the pending slot, named by `exchange_word` with kFresh set while the
// writer has not taken it:
//   1. The cycle fills its own slot, then exchanges it (with kFresh) for the pending one
//      (release: the bytes before the index). The slot it gets back is the one the writer
//      has returned, or an untaken snapshot, which is thus replaced by the newer one.
//   2. The writer, seeing kFresh, exchanges its own slot (without kFresh) for the pending
//      one (acquire: pairs with 1) and stores it. Neither side ever waits for the other.
//   3. The cycle never wakes the writer: waking a sleeping thread is a system call and an
//      interrupt of another CPU, paid by the save cycle. The writer, finding nothing fresh,
//      sleeps at most kWriterPollMs and looks again, so a hand-off waits for the writer a
//      bounded time and is never missed.
// Stopping: the cycle has ended, so its last hand-off (the stop's save) is in the pending
// slot; `stopping` is set and the writer woken at once (`doorbell`). Each round the writer reads `stopping` first,
// then takes whatever is fresh, and ends only in a round whose `stopping` read was true: a
// hand-off made before `stopping` was set is then seen by that round's look for kFresh, so the
// stop's save is always stored. stopSaveWriter returns only after that.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/platform.h"
#include "runtime/cycle_code.h"
#include "runtime/retain.h"
#include "runtime/retain_state.h"
#include "runtime/retain_testing.h"

namespace {

constexpr uint32_t kIndexMask = 3u;
constexpr uint32_t kFresh = 4u;

struct Images {
  uint32_t capacity = 0;
  uint8_t* image = nullptr;  // the cycle's save image, written in place
  FILE* stream = nullptr;
  uint8_t* slot[3] = {nullptr, nullptr, nullptr};
  uint32_t length[3] = {0, 0, 0};
  bool at_stop[3] = {false, false, false};  // the slot holds the stop's save
};
Images images;

// Owned by the cycle / by the writer (see above).
uint32_t cycle_slot = 0;
uint32_t writer_slot = 1;
std::atomic<uint32_t> exchange_word{2};
std::atomic<bool> stopping{false};

// How long the writer sleeps between two looks for a fresh image: a save is stored at most
// this long after the cycle handed it over (saves come a second apart).
constexpr auto kWriterPoll = std::chrono::milliseconds(10);

// Wakes the writer from its sleep when stopSaveWriter sets `stopping`. Guarded by its mutex;
// the writer and the controlling thread only, never the cycle.
struct Doorbell {
  std::mutex mutex;
  std::condition_variable rung;
};
Doorbell doorbell;

// The writer thread's handle, or null when saves are written by the thread that closes them.
// Written by the controlling thread while no cycle runs; read by the cycle.
std::atomic<void*> writer{nullptr};
bool saves_on_cycle = false;

std::atomic<uint32_t> handed_off{0};

// Test seam (holdWriterWhenIdle): the writer, having found nothing fresh, waits until
// stopSaveWriter has set `stopping`. Guarded by its mutex; the writer, the controlling thread
// and the test's thread.
struct IdleHold {
  std::mutex mutex;
  std::condition_variable changed;
  bool armed = false;
  bool held = false;
};
IdleHold idle_hold;

void holdIfArmed() {
  std::unique_lock<std::mutex> lock(idle_hold.mutex);
  if (!idle_hold.armed) return;
  idle_hold.held = true;
  idle_hold.changed.notify_all();
  // Bounded, so that a test that never stops cannot hang its process.
  idle_hold.changed.wait_for(lock, std::chrono::seconds(30), [] { return stopping.load(); });
  idle_hold.armed = false;
}

uint32_t writerBody(void*) {
  // Started inside startPLC, it inherits the cycle's placement; its disk work runs below it
  // and beside it, on the process's other CPUs.
  platform::threadLeaveRealTime();
  for (;;) {
    const bool last_round = stopping.load(std::memory_order_acquire);
    if (exchange_word.load(std::memory_order_acquire) & kFresh) {
      const uint32_t taken = exchange_word.exchange(writer_slot, std::memory_order_acq_rel);
      writer_slot = taken & kIndexMask;
      retain::storeSave(images.slot[writer_slot], images.length[writer_slot], images.at_stop[writer_slot]);
      continue;
    }
    // Where a writer that read `stopping` only now could miss the stop's save.
    holdIfArmed();
    if (last_round) return 0;
    std::unique_lock<std::mutex> lock(doorbell.mutex);
    doorbell.rung.wait_for(lock, kWriterPoll, [] { return stopping.load(std::memory_order_acquire); });
  }
}

}  // namespace

namespace retain {

bool prepareSaveImages(uint32_t capacity) {
  releaseSaveImages();
  images.capacity = capacity;
  // The stream gets one byte more than an image: a memory stream written up to its very end
  // puts a terminating zero over the last byte.
  const size_t stream_size = size_t{capacity} + 1;
  images.image = static_cast<uint8_t*>(std::calloc(1, stream_size + 3 * size_t{capacity}));
  if (images.image == nullptr) return false;
  for (size_t i = 0; i < 3; ++i) images.slot[i] = images.image + stream_size + i * capacity;
  images.stream = fmemopen(images.image, stream_size, "w+");
  if (images.stream == nullptr) {
    releaseSaveImages();
    return false;
  }
  // Unbuffered: every write lands in the image at once, with no stream buffer to allocate.
  std::setvbuf(images.stream, nullptr, _IONBF, 0);
  cycle_slot = 0;
  writer_slot = 1;
  exchange_word.store(2, std::memory_order_relaxed);
  return true;
}

void releaseSaveImages() {
  if (images.stream != nullptr) std::fclose(images.stream);
  if (retain_buffer == images.stream) retain_buffer = nullptr;
  std::free(images.image);
  images = Images{};
}

FILE* saveImageStream() { return images.stream; }
uint8_t* saveImageBytes() { return images.image; }
uint32_t saveImageCapacity() { return images.capacity; }

ORVANTE_CYCLE_CODE void handOffSaveImage(uint32_t length, bool at_stop) {
  if (length > images.capacity) return;
  handed_off.fetch_add(1, std::memory_order_relaxed);
  if (writer.load(std::memory_order_acquire) == nullptr) {
    storeSave(images.image, length, at_stop);
    return;
  }
  std::memcpy(images.slot[cycle_slot], images.image, length);
  images.length[cycle_slot] = length;
  images.at_stop[cycle_slot] = at_stop;
  const uint32_t previous = exchange_word.exchange(cycle_slot | kFresh, std::memory_order_acq_rel);
  cycle_slot = previous & kIndexMask;
}

bool startSaveWriter() {
  if (saves_on_cycle || writer.load() != nullptr) return true;
  stopping.store(false);
  void* thread = platform::threadCreate(writerBody, nullptr, "plc-retain");
  if (thread == nullptr) return false;
  writer.store(thread, std::memory_order_release);
  return true;
}

void stopSaveWriter() {
  void* thread = writer.load();
  if (thread == nullptr) return;
  {
    std::scoped_lock lock(idle_hold.mutex, doorbell.mutex);
    stopping.store(true, std::memory_order_release);
  }
  idle_hold.changed.notify_all();
  doorbell.rung.notify_all();
  platform::threadJoin(thread);
  platform::threadClose(thread);
  writer.store(nullptr, std::memory_order_release);
}

namespace testing {
void writeSavesOnCycleThread(bool on_cycle) { saves_on_cycle = on_cycle; }
uint32_t savesHandedOff() { return handed_off.load(std::memory_order_relaxed); }
void holdWriterWhenIdle() {
  std::lock_guard<std::mutex> lock(idle_hold.mutex);
  idle_hold.armed = true;
  idle_hold.held = false;
}
bool waitWriterHeld(uint32_t limit_ms) {
  std::unique_lock<std::mutex> lock(idle_hold.mutex);
  return idle_hold.changed.wait_for(lock, std::chrono::milliseconds(limit_ms), [] { return idle_hold.held; });
}
}  // namespace testing

}  // namespace retain
