// Tracing requests, buffer decoding and change detection (see trace_watcher.h). Any host thread
// queues requests; one collecting thread applies them and decodes the published buffers.
#include "host/trace/trace_watcher.h"
#include "host/trace/publication_pacer.h"

#include <algorithm>
#include <cstring>

namespace host {
namespace {

// Most records are 1, 2, 4 or 8 bytes: fixed-size compares, which compile to plain loads.
inline bool sameBytes(const uint8_t* a, const uint8_t* b, uint32_t n) {
  switch (n) {
    case 1: return *a == *b;
    case 2: return std::memcmp(a, b, 2) == 0;
    case 4: return std::memcmp(a, b, 4) == 0;
    case 8: return std::memcmp(a, b, 8) == 0;
    default: return std::memcmp(a, b, n) == 0;
  }
}

}  // namespace

TraceWatcher::TraceWatcher(const VariableCatalog& catalog, PlantClock clock) : catalog_(catalog), clock_(clock) {
  if (const Variable* v = catalog.find(kCycleTimeCarrier); v && v->type == IecType::TIME) {
    carrierIndex_ = static_cast<int>(v->index);
    trace(v->index);
  }
  if (const Variable* v = catalog.find(kClockVariable)) clockIndex_ = static_cast<int>(v->index);
}

void TraceWatcher::post(Request request) {
  std::lock_guard lock(mutex_);
  pending_.push_back(std::move(request));
  anyPending_.store(true, std::memory_order_release);
}

void TraceWatcher::watch(const std::vector<uint32_t>& indices) {
  std::lock_guard lock(mutex_);
  wantedWatched_.insert(indices.begin(), indices.end());
  pending_.push_back(Request{Request::Watch, indices, {}, nullptr});
  anyPending_.store(true, std::memory_order_release);
}

void TraceWatcher::unwatch(const std::vector<uint32_t>& indices) {
  std::lock_guard lock(mutex_);
  for (uint32_t i : indices) wantedWatched_.erase(i);
  pending_.push_back(Request{Request::Unwatch, indices, {}, nullptr});
  anyPending_.store(true, std::memory_order_release);
}

void TraceWatcher::trace(uint32_t index) { post(Request{Request::Trace, {index}, {}, nullptr}); }

void TraceWatcher::force(uint32_t index, const Value& value, std::string_view who) {
  std::optional<Value> before;
  {
    std::lock_guard lock(mutex_);
    if (auto it = wantedForces_.find(index); it != wantedForces_.end()) before = it->second;
    wantedForces_[index] = value;
    pending_.push_back(Request{Request::Force, {index}, value, nullptr});
    anyPending_.store(true, std::memory_order_release);
  }
  if (audit_ && !who.empty()) audit_->forced(who, catalog_.at(index), before, value);
}

void TraceWatcher::feedClock(int64_t clockSeconds) {
  if (clockIndex_ < 0) return;
  const Variable& v = catalog_.at(static_cast<uint32_t>(clockIndex_));
  // Once a second: kept apart from the request queue, so that it costs no allocation.
  std::lock_guard lock(mutex_);
  pendingClock_ = valueOfInteger(v.type, clockSeconds);
  anyPending_.store(true, std::memory_order_release);
}

void TraceWatcher::release(std::string_view who) {
  std::map<uint32_t, Value> before;
  {
    std::lock_guard lock(mutex_);
    before.swap(wantedForces_);
    pending_.push_back(Request{Request::Release, {}, {}, nullptr});
    anyPending_.store(true, std::memory_order_release);
  }
  if (!audit_ || who.empty()) return;
  for (const auto& [index, value] : before) audit_->released(who, catalog_.at(index), value);
}

void TraceWatcher::release(const std::vector<uint32_t>& indices, std::string_view who) {
  if (indices.empty()) return;
  std::vector<std::pair<uint32_t, Value>> before;
  {
    std::lock_guard lock(mutex_);
    for (uint32_t i : indices) {
      if (auto it = wantedForces_.find(i); it != wantedForces_.end()) {
        before.emplace_back(i, it->second);
        wantedForces_.erase(it);
      }
    }
    pending_.push_back(Request{Request::Release, indices, {}, nullptr});
    anyPending_.store(true, std::memory_order_release);
  }
  if (!audit_ || who.empty()) return;
  for (const auto& [index, value] : before) audit_->released(who, catalog_.at(index), value);
}

std::future<std::optional<std::string>> TraceWatcher::get(uint32_t index) {
  auto reply = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = reply->get_future();
  post(Request{Request::Get, {index}, {}, reply});
  return future;
}

std::vector<uint32_t> TraceWatcher::watched() const {
  std::lock_guard lock(mutex_);
  return {wantedWatched_.begin(), wantedWatched_.end()};
}

std::map<uint32_t, Value> TraceWatcher::forced() const {
  std::lock_guard lock(mutex_);
  return wantedForces_;
}

std::string TraceWatcher::lastMismatch() const {
  std::lock_guard lock(mutex_);
  return lastMismatch_;
}

void TraceWatcher::registerTraced(const ModuleApi& api, uint32_t index) {
  if (traced_.insert(index).second) api.RegisterDebugVariable(index, nullptr);
}

void TraceWatcher::applyPending(const ModuleApi& api, bool bracket) {
  if (!anyPending_.load(std::memory_order_acquire)) return;
  std::vector<Request> requests;
  std::optional<Value> clock;
  {
    std::lock_guard lock(mutex_);
    anyPending_.store(false, std::memory_order_relaxed);
    requests.swap(pending_);
    clock.swap(pendingClock_);
  }
  if (requests.empty() && !clock) return;
  if (bracket) api.suspendDebug(0);
  // The clock first: a release among the requests puts back the newest clock value.
  const bool clockWasTraced = clockIndex_ >= 0 && traced_.count(static_cast<uint32_t>(clockIndex_)) != 0;
  if (clock) {
    clockValue_ = *clock;
    api.RegisterDebugVariable(static_cast<uint32_t>(clockIndex_), clockValue_->bytes.data());
    traced_.insert(static_cast<uint32_t>(clockIndex_));
  }
  for (Request& r : requests) {
    switch (r.kind) {
      case Request::Watch:
        for (uint32_t i : r.indices) {
          registerTraced(api, i);
          watched_.insert(i);
        }
        break;
      case Request::Unwatch:
        for (uint32_t i : r.indices) watched_.erase(i);
        break;
      case Request::Trace:
        hostTraced_.insert(r.indices[0]);
        registerTraced(api, r.indices[0]);
        break;
      case Request::Force:
        forces_[r.indices[0]] = r.value;
        // A force registers the variable for tracing as well (the module sets both flags).
        api.RegisterDebugVariable(r.indices[0], r.value.bytes.data());
        traced_.insert(r.indices[0]);
        break;
      case Request::Release: {
        // The module withdraws forces only all at once. Releasing some is a reset followed by
        // the forces that stay; inside the bracket no cycle runs between the two, so the
        // program never sees the others released.
        if (r.indices.empty()) forces_.clear();
        for (uint32_t i : r.indices) forces_.erase(i);
        api.ResetDebugVariables();
        traced_.clear();
        for (auto& [index, value] : forces_) {
          api.RegisterDebugVariable(index, value.bytes.data());
          traced_.insert(index);
        }
        // The reset cleared every registration: trace again what the host still needs, and
        // put the clock back at once so the program never misses a second of it.
        std::set<uint32_t> keep = watched_;
        keep.insert(hostTraced_.begin(), hostTraced_.end());
        for (auto& [index, reply] : gets_) keep.insert(index);
        for (uint32_t i : keep) registerTraced(api, i);
        if (clockValue_ && clockIndex_ >= 0) {
          api.RegisterDebugVariable(static_cast<uint32_t>(clockIndex_), clockValue_->bytes.data());
          traced_.insert(static_cast<uint32_t>(clockIndex_));
        }
        break;
      }
      case Request::Get:
        registerTraced(api, r.indices[0]);
        gets_.emplace_back(r.indices[0], std::move(r.reply));
        break;
    }
  }
  if (bracket) api.resumeDebug();

  // The clock feed's once-a-second force changes no layout: the decoding state stays as it is.
  if (requests.empty() && clockWasTraced) return;
  const bool becameWatched = std::any_of(requests.begin(), requests.end(), [](const Request& r) { return r.kind == Request::Watch; });
  if (traced_ == layoutTraced_ && watched_ == layoutWatched_ && !becameWatched) return;
  layoutTraced_ = traced_;
  layoutWatched_ = watched_;

  // New layout; values already known are kept, so only real changes are reported.
  std::map<uint32_t, Value> known;
  for (std::size_t s = 0; s < layout_.variables().size(); ++s) {
    if (last_[s]) known.emplace(layout_.variables()[s]->index, *last_[s]);
  }
  layout_ = TraceLayout(catalog_, std::vector<uint32_t>(traced_.begin(), traced_.end()));
  lastBuffer_.clear();
  ++layoutGeneration_;
  const std::size_t n = layout_.variables().size();
  last_.assign(n, std::nullopt);
  watchedSlot_.assign(n, 0);
  for (std::size_t s = 0; s < n; ++s) {
    const uint32_t index = layout_.variables()[s]->index;
    watchedSlot_[s] = watched_.count(index) ? 1 : 0;
    // A variable that has just become watched reports its first value even if known.
    if (auto it = known.find(index); it != known.end() && !std::count_if(requests.begin(), requests.end(), [&](const Request& r) {
          return r.kind == Request::Watch && std::find(r.indices.begin(), r.indices.end(), index) != r.indices.end();
        }))
      last_[s] = it->second;
  }
  carrierSlot_ = carrierIndex_ >= 0 ? layout_.slotOf(static_cast<uint32_t>(carrierIndex_)) : -1;
}

void TraceWatcher::onBuffer(uint32_t tick, const uint8_t* data, uint32_t size, int64_t fallbackUtcMs) {
  // A layout without STRINGs has its records at fixed places: only the size is checked.
  const bool fixed = !layout_.hasStrings();
  std::string error;
  if (fixed ? size != layout_.fixedSize() : !layout_.split(data, size, offsets_, lengths_, &error)) {
    if (fixed) error = "buffer of " + std::to_string(size) + " bytes does not match the " +
                       std::to_string(layout_.variables().size()) + " traced variables";
    mismatched_.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(mutex_);
    lastMismatch_ = error;
    return;
  }
  const std::vector<uint32_t>& offsets = fixed ? layout_.fixedOffsets() : offsets_;
  const std::vector<uint32_t>& lengths = fixed ? layout_.sizes() : lengths_;
  int64_t utcMs = fallbackUtcMs;
  if (carrierSlot_ >= 0) {
    // TIME: tv_sec and tv_nsec, two 32-bit fields, read in place.
    int32_t t[2];
    std::memcpy(t, data + offsets[carrierSlot_], sizeof t);
    if (t[0] != 0 || t[1] != 0) utcMs = int64_t{t[0]} * 1000 + t[1] / 1'000'000;
  }
  // Times never run backwards for the sinks (a forced carrier, a stepped system clock).
  utcMs = std::max(utcMs, lastUtcMs_);
  lastUtcMs_ = utcMs;
  const int64_t plantMs = clock_.plantMs(utcMs);
  const auto& vars = layout_.variables();
  // Most buffers repeat the last one but for the cycle time: two compares tell, and the records
  // are looked at one by one only when something changed.
  bool unchanged = false;
  if (fixed && lastBuffer_.size() == size && size != 0) {
    const uint8_t* last = lastBuffer_.data();
    if (carrierSlot_ >= 0 && !watchedSlot_[carrierSlot_]) {
      const std::size_t from = offsets[carrierSlot_], to = from + lengths[carrierSlot_];
      unchanged = std::memcmp(last, data, from) == 0 && std::memcmp(last + to, data + to, size - to) == 0;
    } else {
      unchanged = std::memcmp(last, data, size) == 0;
    }
  }
  if (!unchanged && fixed) lastBuffer_.assign(data, data + size);
  for (std::size_t s = 0; s < vars.size() && !unchanged; ++s) {
    // The cycle-time carrier changes every scan; it is news only when someone watches it.
    if (static_cast<int>(s) == carrierSlot_ && !watchedSlot_[s]) continue;
    // Raw bytes first: a record is decoded only when it differs from the last one.
    const uint8_t* record = data + offsets[s];
    if (last_[s] && sameBytes(last_[s]->bytes.data(), record, lengths[s])) continue;
    Change change{vars[s], tick, utcMs, plantMs, TraceLayout::valueOfRecord(record, lengths[s]), watchedSlot_[s] != 0};
    last_[s] = change.value;
    for (ChangeSink* sink : sinks_) sink->onChange(change);
  }
  for (ChangeSink* sink : cycleSinks_) sink->onCycle(tick, utcMs, plantMs);
  if (!gets_.empty()) {
    auto answered = std::remove_if(gets_.begin(), gets_.end(), [&](auto& g) {
      const int slot = layout_.slotOf(g.first);
      if (slot < 0) return false;
      g.second->set_value(formatValue(vars[slot]->type, *last_[slot]));
      return true;
    });
    gets_.erase(answered, gets_.end());
  }
}

void TraceWatcher::finish() {
  for (auto& g : gets_) g.second->set_value(std::nullopt);
  gets_.clear();
  std::lock_guard lock(mutex_);
  for (Request& r : pending_) {
    if (r.reply) r.reply->set_value(std::nullopt);
  }
  pending_.clear();
}

void TraceWatcher::collect(const ModuleApi& api) {
  // Paced with the cycle, so that the cycle's signal seldom has to wake this thread.
  PublicationPacer pacer(api.tickTime ? *api.tickTime : 0);
  for (;;) {
    uint32_t tick = 0, size = 0;
    void* buffer = nullptr;
    if (pacer.paced([&] { return api.GetDebugData(&tick, &size, &buffer); }) != 0) break;
    // An empty buffer while variables are traced is the shutdown's wake-up, not data.
    if (size != 0 || layout_.variables().empty()) onBuffer(tick, static_cast<const uint8_t*>(buffer), size, systemUtcMs());
    applyPending(api, true);
    api.FreeDebugData();
  }
  finish();
}

}  // namespace host
