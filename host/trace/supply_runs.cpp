// Supply run table (see supply_runs.h). Fed on the collecting thread, read once at the end.
#include "host/trace/supply_runs.h"

#include <algorithm>
#include <cstdio>

#include "host/module/variable_catalog.h"

namespace host {

void SupplyRunTable::onChange(const Change& change) {
  if (open_.size() != outputs_.size()) open_.assign(outputs_.size(), -1);
  // Cleared first, so a change that starts or ends no run leaves lastTouched() empty.
  lastTouched_.reset();
  int k = -1;
  // Later changes of a variable are matched by pointer; the names are compared, ignoring case,
  // only on its first change. Variables that are no output are remembered too, as -1.
  auto seen = std::find_if(known_.begin(), known_.end(), [&](const auto& p) { return p.first == change.variable; });
  if (seen != known_.end()) {
    k = seen->second;
  } else {
    const std::string name = upperCase(change.variable->name);
    for (std::size_t i = 0; i < outputs_.size(); ++i) {
      if (upperCase(outputs_[i]) == name) k = static_cast<int>(i);
    }
    known_.emplace_back(change.variable, k);
  }
  if (k < 0) return;
  const bool on = change.value.bytes[0] != 0;
  int& open = open_[static_cast<std::size_t>(k)];
  // Only an edge counts: TRUE while a run is open, or FALSE while none is, changes nothing.
  if (on && open < 0) {
    // An index and not a pointer, because push_back may move the runs.
    open = static_cast<int>(runs_.size());
    runs_.push_back(SupplyRun{outputs_[static_cast<std::size_t>(k)], change.plantMs, std::nullopt, change.tick});
    lastTouched_ = runs_.size() - 1;
  } else if (!on && open >= 0) {
    runs_[static_cast<std::size_t>(open)].endPlantMs = change.plantMs;
    lastTouched_ = static_cast<std::size_t>(open);
    open = -1;
  }
}

std::string SupplyRunTable::format(std::string_view incomplete) const {
  const std::string title = incomplete.empty() ? "Supply runs" : "Supply runs (incomplete: " + std::string(incomplete) + ")";
  if (runs_.empty()) return title + ": none\n";
  bool spansDays = false;
  // Days are compared by number, not by elapsed time: a run from 86'399'000 to 86'401'000 ms lasts
  // 2 s but goes from day 0 to day 1, so all times get dates.
  const int64_t firstDay = runs_.front().startPlantMs / 86'400'000;
  for (const SupplyRun& r : runs_) {
    spansDays = spansDays || r.startPlantMs / 86'400'000 != firstDay ||
                (r.endPlantMs && *r.endPlantMs / 86'400'000 != firstDay);
  }
  auto when = [&](int64_t ms) { return spansDays ? formatDateTimeMs(ms) : formatTimeOfDayMs(ms); };
  const int width = spansDays ? 23 : 12;
  char line[160];
  std::string out = title + ":\n";
  std::snprintf(line, sizeof line, "%-14s %-*s  %-*s  %s\n", "output", width, "start", width, "end", "length");
  out += line;
  for (const SupplyRun& r : runs_) {
    // A run without an end keeps its row, with "-" as its length.
    std::string end = r.endPlantMs ? when(*r.endPlantMs) : "(still on)";
    std::string length = "-";
    if (r.endPlantMs) {
      const int64_t ms = *r.endPlantMs - r.startPlantMs;
      char buf[32];
      // The milliseconds are padded to three digits: 61'005 ms gives "61.005 s".
      std::snprintf(buf, sizeof buf, "%lld.%03lld s", static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000));
      length = buf;
    }
    std::snprintf(line, sizeof line, "%-14s %-*s  %-*s  %s\n", r.output.c_str(), width, when(r.startPlantMs).c_str(), width,
                  end.c_str(), length.c_str());
    out += line;
  }
  return out;
}

}  // namespace host
