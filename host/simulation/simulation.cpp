// Scan loop on a virtual clock (see simulation.h). Runs entirely on the calling thread; other
// threads only queue requests on the watcher.
#include "host/simulation/simulation.h"

#include <cstring>

namespace host {
namespace {

// __for_each_variable_do takes a plain function; the entries are gathered here for the
// duration of one call on the simulation's thread.
std::vector<orvante_abi::dbgvardsc_entry*>* gathering = nullptr;
void gatherEntry(orvante_abi::dbgvardsc_entry* entry) { gathering->push_back(entry); }

}  // namespace

Simulation::Simulation(const ModuleApi& api, const VariableCatalog& catalog, TraceWatcher& watcher, PlantClock clock,
                       int64_t startUtcMs, std::function<void(int64_t)> onSecond)
    : api_(api), catalog_(catalog), watcher_(watcher), clock_(clock), startUtcMs_(startUtcMs),
      onSecond_(std::move(onSecond)) {}

bool Simulation::prepare(std::string* error) {
  if (*api_.tickTime == 0) *api_.tickTime = 1'000'000;  // as the runtime's start-up does
  periodNs_ = *api_.tickTime;
  api_.config_init__();
  entries_.clear();
  gathering = &entries_;
  api_.for_each_variable_do(gatherEntry);
  gathering = nullptr;
  if (entries_.size() != catalog_.size()) {
    if (error)
      *error = "the module has " + std::to_string(entries_.size()) + " variables, the variables file " +
               std::to_string(catalog_.size());
    return false;
  }
  return true;
}

void Simulation::locateTraced() {
  records_.clear();
  std::size_t size = 0;
  for (const Variable* v : watcher_.layout().variables()) {
    void* real = nullptr;
    uint8_t flags = 0;
    const bool string = v->type == IecType::STRING;
    records_.push_back(Record{static_cast<const uint8_t*>(api_.UnpackVar(entries_[v->index], &real, &flags)),
                              static_cast<uint32_t>(storedSize(v->type)), string});
    size += storedSize(v->type);
  }
  buffer_.resize(size);
}

Value Simulation::read(uint32_t index) const {
  Value value;
  if (index >= entries_.size()) return value;
  void* real = nullptr;
  uint8_t flags = 0;
  const auto* cell = static_cast<const uint8_t*>(api_.UnpackVar(entries_[index], &real, &flags));
  const IecType type = catalog_.at(index).type;
  std::size_t length = storedSize(type);
  if (type == IecType::STRING) length = 1u + std::min<std::size_t>(cell[0], kStringCapacity);
  std::memcpy(value.bytes.data(), cell, length);
  return value;
}

int64_t Simulation::utcMsOfTick(uint32_t tick) const {
  return startUtcMs_ + static_cast<int64_t>(tick * periodNs_ / 1'000'000);
}

uint64_t Simulation::run(int64_t durationMs, const std::atomic<bool>& stop) {
  const uint64_t scans = static_cast<uint64_t>(durationMs) * 1'000'000 / periodNs_;
  int64_t lastSecond = INT64_MIN;
  int64_t lastUtcSecond = INT64_MIN;
  uint64_t generation = UINT64_MAX;
  uint64_t n = 0;
  for (n = 1; n <= scans && !stop.load(std::memory_order_relaxed); ++n) {
    const int64_t utcNs = startUtcMs_ * 1'000'000 + static_cast<int64_t>(n * periodNs_);
    const int64_t utcMs = utcNs / 1'000'000;
    // The plant clock is the virtual clock shifted by whole seconds: its second can change
    // only when the virtual second does.
    if (utcMs / 1000 != lastUtcSecond) {
      lastUtcSecond = utcMs / 1000;
      const int64_t second = clock_.clockSeconds(utcMs);
      if (second != lastSecond) {
        lastSecond = second;
        watcher_.feedClock(second);
        if (onSecond_) onSecond_(second);
      }
    }
    if (progress_ && (n & 0x3fff) == 0) progress_(n, scans);
    watcher_.applyPending(api_, false);
    if (generation != watcher_.layoutGeneration()) {
      generation = watcher_.layoutGeneration();
      locateTraced();
    }
    const uint32_t tick = static_cast<uint32_t>(n);
    *api_.tick = tick;
    api_.currentTime->tv_sec = static_cast<int32_t>(utcNs / 1'000'000'000);
    api_.currentTime->tv_nsec = static_cast<int32_t>(utcNs % 1'000'000'000);
    api_.config_run__(tick);
    // The trace buffer as a trace pass would fill it: records in index order, a STRING as its
    // length byte and text.
    std::size_t at = 0;
    for (const Record& r : records_) {
      uint8_t* out = buffer_.data() + at;
      switch (r.size) {  // the common sizes as fixed-size copies, which compile to plain moves
        case 1: *out = *r.cell; at += 1; break;
        case 2: std::memcpy(out, r.cell, 2); at += 2; break;
        case 4: std::memcpy(out, r.cell, 4); at += 4; break;
        case 8: std::memcpy(out, r.cell, 8); at += 8; break;
        default: {
          const std::size_t length = r.string ? 1u + std::min<std::size_t>(r.cell[0], kStringCapacity) : r.size;
          std::memcpy(out, r.cell, length);
          at += length;
        }
      }
    }
    watcher_.onBuffer(tick, buffer_.data(), static_cast<uint32_t>(at), utcMs);
  }
  watcher_.finish();
  return n - 1;
}

}  // namespace host
