// Prints each change of a watched variable with its time and cycle number: readable text for
// a terminal, or CSV / JSON lines for other programs (a JSON line has "type":"watch", as log
// lines on the same stream have "type":"log"). Called on the collecting thread.
#pragma once

#include <string>

#include "host/console/console.h"
#include "host/trace/trace_watcher.h"

namespace host {

class WatchPrinter : public ChangeSink {
 public:
  // Text lines show the plant time of day, CSV and JSON lines the plant date and time.
  WatchPrinter(Console& console, bool quiet) : console_(console), quiet_(quiet) {
    if (console_.format() == WatchFormat::Csv && !quiet_) console_.data("time,cycle,variable,type,value");
  }
  void onChange(const Change& change) override;
  static std::string line(WatchFormat format, const Change& change);

 private:
  Console& console_;
  bool quiet_;
};

std::string jsonEscape(std::string_view text);

}  // namespace host
