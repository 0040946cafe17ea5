// Writes watched variables as a Value Change Dump (IEEE 1364) that waveform viewers such as
// GTKWave open. Time unit 1 ms; time 0 is the plant clock's midnight of the first cycle's day,
// so a time stamp reads as milliseconds of that day; later times run on with the cycle time
// stamps (never backwards). Called on the collecting thread only.
#pragma once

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
  // the header is written). `date` is the text of the $date section.
  VcdWriter(std::ostream& out, const std::vector<const Variable*>& variables, const std::string& date);
  void onChange(const Change& change) override;
  void onCycle(uint32_t tick, int64_t utcMs, int64_t plantMs) override;
  bool wantsCycles() const override { return true; }
  // Ends the dump with the time of the last cycle seen.
  void close();
  bool declares(uint32_t index) const { return codes_.count(index) != 0; }

  static std::string identifierCode(std::size_t n);

 private:
  int64_t timeOf(int64_t utcMs, int64_t plantMs);
  void writeTime(int64_t t);

  std::ostream& out_;
  std::map<uint32_t, std::string> codes_;
  std::optional<int64_t> originUtcMs_;
  int64_t originTime_ = 0;
  int64_t written_ = -1;  // last "#t" written
  int64_t lastSeen_ = 0;
  bool closed_ = false;
};

}  // namespace host
