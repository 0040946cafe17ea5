// The host's side of tracing: which variables are traced, watched and forced, the changes of
// their values buffer after buffer, and the debug thread that collects the published buffers.
//
// Threads: any host thread (commands, clock feed) queues requests with watch/force/release/get;
// one collecting thread (the debug thread in a real-time run, the simulation loop otherwise)
// applies them with applyPending() while it holds a buffer, and decodes buffers with
// onBuffer(). Registering changes the buffer's layout, so it happens only between two buffers:
// while the host holds the buffer no trace pass can run, and the next buffer is the first
// with the new layout.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "application/orvante_plant.h"
#include "host/clock/clock_feed.h"
#include "host/module/module_api.h"
#include "host/trace/trace_layout.h"
#include "host/module/value_codec.h"
#include "host/module/variable_catalog.h"

namespace host {

// One new value of a traced variable, seen in the buffer of cycle `tick`.
struct Change {
  const Variable* variable;
  uint32_t tick;
  int64_t utcMs;    // the cycle's time stamp
  int64_t plantMs;  // the same instant on the plant clock (local time)
  Value value;
  bool watched;     // false for variables traced for the host's own use
};

class ChangeSink {
 public:
  virtual ~ChangeSink() = default;
  virtual void onChange(const Change& change) = 0;
  // After the changes of each buffer, for the sinks whose wantsCycles() is true.
  virtual void onCycle(uint32_t /*tick*/, int64_t /*utcMs*/, int64_t /*plantMs*/) {}
  virtual bool wantsCycles() const { return false; }
};

// Told of every force and release that a front end asks for on behalf of someone (`who`: the
// console, a Modbus client, a web client), and of the writes a front end refused; the audit
// trail implements it. Called on the requesting thread, after the request is queued; it must
// not block. Requests with an empty `who` (the host's own: the remote I/O inputs) are not told.
class ForceAudit {
 public:
  virtual ~ForceAudit() = default;
  // `before`: the variable's force before this one, if it had one.
  virtual void forced(std::string_view who, const Variable& variable, const std::optional<Value>& before, const Value& value) = 0;
  virtual void released(std::string_view who, const Variable& variable, const Value& before) = 0;
  virtual void refused(std::string_view who, std::string_view variable, std::string_view value, std::string_view reason) = 0;
};

// The variable whose value is the cycle's own time stamp: the blink timer runs in every scan
// and copies __CURRENT_TIME into NOW, so the buffer carries the time of the cycle that filled
// it. Without it (another program) the host stamps a buffer with its arrival time.
constexpr std::string_view kCycleTimeCarrier = "BLINK_TIMER.NOW";
constexpr std::string_view kClockVariable = orvante::plant::kClockVariable;

class TraceWatcher {
 public:
  TraceWatcher(const VariableCatalog& catalog, PlantClock clock);

  // Before the first buffer.
  void addSink(ChangeSink* sink) {
    sinks_.push_back(sink);
    if (sink->wantsCycles()) cycleSinks_.push_back(sink);
  }

  // Before the first request: where forces and releases are reported.
  void setAudit(ForceAudit* audit) { audit_ = audit; }

  // Any thread. Take effect at the next applyPending().
  void watch(const std::vector<uint32_t>& indices);
  void unwatch(const std::vector<uint32_t>& indices);
  void trace(uint32_t index);  // traced for the host's own use (not printed)
  // `who`: on whose behalf (empty: the host's own request, not audited).
  void force(uint32_t index, const Value& value, std::string_view who = {});
  // Forces the clock variable; unlike a user's force it is kept across release().
  void feedClock(int64_t clockSeconds);
  // Withdraws every force but the clock's; the watched and host-traced variables stay traced.
  void release(std::string_view who = {});
  // Withdraws the forces of these variables only; the others stay forced with their values.
  void release(const std::vector<uint32_t>& indices, std::string_view who = {});
  // A front end refused a write of `who` (a reserved variable, a bad value): for the audit.
  void refused(std::string_view who, std::string_view variable, std::string_view value, std::string_view reason) {
    if (audit_ && !who.empty()) audit_->refused(who, variable, value, reason);
  }
  // The value of a variable as the next buffer shows it (nullopt when the run ends first).
  std::future<std::optional<std::string>> get(uint32_t index);

  std::vector<uint32_t> watched() const;
  std::map<uint32_t, Value> forced() const;

  // Collecting thread only.
  // `bracket`: make the changes inside suspendDebug(0)/resumeDebug (a running cycle thread).
  void applyPending(const ModuleApi& api, bool bracket);
  void onBuffer(uint32_t tick, const uint8_t* data, uint32_t size, int64_t fallbackUtcMs);
  const TraceLayout& layout() const { return layout_; }
  // Changes whenever applyPending() gives the buffer a new layout.
  uint64_t layoutGeneration() const { return layoutGeneration_; }
  // Answers pending gets with nullopt: no further buffer comes.
  void finish();
  uint64_t mismatchedBuffers() const { return mismatched_.load(std::memory_order_relaxed); }
  std::string lastMismatch() const;

  // The debug thread of a real-time run: collects buffers until GetDebugData fails (after
  // stopPLC), applying queued requests between buffers.
  void collect(const ModuleApi& api);

 private:
  struct Request {
    enum Kind { Watch, Unwatch, Trace, Force, Release, Get } kind;
    std::vector<uint32_t> indices;
    Value value;
    std::shared_ptr<std::promise<std::optional<std::string>>> reply;
  };

  void post(Request request);
  void registerTraced(const ModuleApi& api, uint32_t index);

  const VariableCatalog& catalog_;
  PlantClock clock_;
  ForceAudit* audit_ = nullptr;
  std::vector<ChangeSink*> sinks_;
  std::vector<ChangeSink*> cycleSinks_;
  int carrierIndex_ = -1;
  int clockIndex_ = -1;

  // Requests and the requested state, shared with the requesting threads.
  mutable std::mutex mutex_;
  std::vector<Request> pending_;
  std::optional<Value> pendingClock_;  // the clock feed's latest value, not yet applied
  // Whether pending_ may hold requests: lets the collecting thread skip the lock on the many
  // buffers without news.
  std::atomic<bool> anyPending_{false};
  std::set<uint32_t> wantedWatched_;
  std::map<uint32_t, Value> wantedForces_;

  // Collecting thread only.
  std::set<uint32_t> traced_;      // what this host has registered in the module
  std::set<uint32_t> layoutTraced_;  // what layout_ was built from
  std::set<uint32_t> layoutWatched_;
  std::set<uint32_t> watched_;
  std::set<uint32_t> hostTraced_;  // traced for the host's own use
  std::map<uint32_t, Value> forces_;  // the user's forces as applied in the module
  std::optional<Value> clockValue_;
  TraceLayout layout_;
  std::vector<uint8_t> watchedSlot_;
  std::vector<std::optional<Value>> last_;
  std::vector<uint32_t> offsets_, lengths_;
  std::vector<uint8_t> lastBuffer_;  // the last buffer with news (fixed layouts only)
  std::vector<std::pair<uint32_t, std::shared_ptr<std::promise<std::optional<std::string>>>>> gets_;
  int carrierSlot_ = -1;
  uint64_t layoutGeneration_ = 0;
  int64_t lastUtcMs_ = INT64_MIN;
  std::atomic<uint64_t> mismatched_{0};
  std::string lastMismatch_;
};

}  // namespace host
