// The web page's run history (see plant_history.h).
#include "host/web/plant_history.h"

#include "application/orvante_plant.h"
#include "host/module/variable_catalog.h"

namespace host::web {

// The lambda edits the by-value parameter, not the member, and upper-cases each name because
// onChange() compares upper-cased names. openRun_ takes its size from outputs_, which works
// because the header declares outputs_ first and members are initialised in that order.
PlantHistory::PlantHistory(std::vector<std::string> outputs, std::function<bool(const Variable&)> forced)
    : outputs_([&] {
        for (std::string& o : outputs) o = upperCase(o);
        return outputs;
      }()),
      forced_(std::move(forced)),
      openRun_(outputs_.size(), 0) {}

void PlantHistory::onChange(const Change& change) {
  if (change.variable->type != IecType::BOOL) return;
  std::size_t k = 0;
  const std::string name = upperCase(change.variable->name);
  if (name == orvante::plant::kManualMode) {
    manualMode_ = change.value.bytes[0] != 0;
    // The scan that latches manual mode starts its first run too, and a buffer reports the
    // outputs before the mode: that run is manual as well.
    std::lock_guard lock(mutex_);
    for (uint64_t open : openRun_) {
      // An entry holds serial + 1, so with firstSerial_ 10 an entry of 13 means serial 12, at
      // index 2. A serial below firstSerial_ belongs to a run already dropped from the deque, and
      // indexing with it would wrap around.
      if (open == 0 || open - 1 < firstSerial_) continue;
      SupplyRun& r = runs_[open - 1 - firstSerial_];
      if (manualMode_ && r.startTick == change.tick && !r.forced && !r.manual) {
        r.manual = true;
        ++version_;
      }
    }
    return;
  }
  while (k < outputs_.size() && outputs_[k] != name) ++k;
  if (k == outputs_.size()) return;
  const bool on = change.value.bytes[0] != 0;
  std::lock_guard lock(mutex_);
  uint64_t& open = openRun_[k];
  // Only a change of state counts: a repeated TRUE while a run is open starts no second run.
  if (on && open == 0) {
    if (runs_.size() == kMaxRuns) {
      runs_.pop_front();
      ++firstSerial_;
    }
    // Forced takes precedence over manual, so a run is never marked as both here. An empty forced_
    // means that no run is marked forced.
    const bool forced = forced_ && forced_(*change.variable);
    runs_.push_back(SupplyRun{outputs_[k], change.plantMs, std::nullopt, change.tick, manualMode_ && !forced, forced});
    // Taken after the push, this is the new run's serial + 1: the very first run gets 1, which
    // leaves 0 free to mean that no run is open.
    open = firstSerial_ + runs_.size();
    ++version_;
  } else if (!on && open != 0) {
    if (open - 1 >= firstSerial_) runs_[open - 1 - firstSerial_].endPlantMs = change.plantMs;
    open = 0;
    ++version_;
  }
}

std::vector<SupplyRun> PlantHistory::runsSince(int64_t fromPlantMs) const {
  std::lock_guard lock(mutex_);
  std::vector<SupplyRun> out;
  for (const SupplyRun& r : runs_) {
    if (r.startPlantMs >= fromPlantMs || !r.endPlantMs || *r.endPlantMs >= fromPlantMs) out.push_back(r);
  }
  return out;
}

uint64_t PlantHistory::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

}  // namespace host::web
