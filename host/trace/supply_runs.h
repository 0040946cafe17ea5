// The supply runs of a run or simulation: each time one of the supply outputs was on, with its
// start, end and length on the plant clock. Fed on the collecting thread; read at the end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/trace/trace_watcher.h"

namespace host {

struct SupplyRun {
  std::string output;
  int64_t startPlantMs;
  std::optional<int64_t> endPlantMs;  // none while the output is still on
  uint32_t startTick;
  bool manual = false;  // started by a manual request (manual mode), not by a slot
  bool forced = false;  // the output was forced on, not switched by the program
};

class SupplyRunTable : public ChangeSink {
 public:
  // The outputs by name (the plant's supply outputs); they must be traced for the table to fill.
  explicit SupplyRunTable(std::vector<std::string> outputs) : outputs_(std::move(outputs)) {}
  void onChange(const Change& change) override;
  const std::vector<SupplyRun>& runs() const { return runs_; }
  // The run that the last onChange() started or ended (an index into runs()), or none.
  std::optional<std::size_t> lastTouched() const { return lastTouched_; }
  // "output  start  end  length" lines; dates are shown when the runs span more than a day.
  // `incomplete`: why the table does not cover the whole run asked for (shown in its title).
  std::string format(std::string_view incomplete = {}) const;

 private:
  std::vector<std::string> outputs_;
  std::vector<SupplyRun> runs_;
  std::optional<std::size_t> lastTouched_;
  std::vector<int> open_;  // per output: index into runs_ of its open run, or -1
  // Output number of each variable seen so far (-1: not an output); changes arrive every scan.
  std::vector<std::pair<const Variable*, int>> known_;
};

}  // namespace host
