// Writes watched variables as a Value Change Dump (IEEE 1364) that waveform viewers such as
// GTKWave open. Time unit 1 ms; time 0 is the start of the run, whose plant date and time the
// $date and $comment sections give, so a run's length reads directly off the time axis; times
// run on with the cycle time stamps (never backwards). Called on the collecting thread only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "host/trace/trace_watcher.h"

namespace host {

class VcdWriter : public ChangeSink {
 public:
  // Writes the header at once: one variable per entry of `variables` (the set is fixed once
  // the header is written). `startPlantMs`: the plant time of time 0.
  VcdWriter(std::ostream& out, const std::vector<const Variable*>& variables, int64_t startPlantMs);
  void onChange(const Change& change) override;
  void onCycle(uint32_t tick, int64_t utcMs, int64_t plantMs) override;
  bool wantsCycles() const override { return true; }
  // Ends the dump with the time of the last cycle seen.
  void close();
  bool declares(uint32_t index) const { return codes_.count(index) != 0; }
  // The dump's time of a plant-clock instant, and the time of its end (after close()).
  int64_t timeOfPlant(int64_t plantMs) const { return std::max<int64_t>(0, plantMs - startPlantMs_); }
  int64_t endTime() const { return std::max<int64_t>(written_, 0); }
  // GTKWave's names of the variables, in the order they were given ("ORVANTE.RUN_TIMER.ET").
  const std::vector<std::string>& viewerNames() const { return viewerNames_; }
  // Their kinds, in the same order: 'b' BOOL, 'i' integer, 'r' real.
  const std::vector<char>& kinds() const { return kinds_; }

  static std::string identifierCode(std::size_t n);

 private:
  int64_t timeOf(int64_t utcMs, int64_t plantMs);
  void writeTime(int64_t t);

  std::ostream& out_;
  int64_t startPlantMs_;
  std::vector<std::string> viewerNames_;
  std::vector<char> kinds_;
  std::map<uint32_t, std::string> codes_;
  std::optional<int64_t> originUtcMs_;
  int64_t originTime_ = 0;
  int64_t written_ = -1;  // last "#t" written
  int64_t lastSeen_ = 0;
  bool closed_ = false;
};

}  // namespace host
