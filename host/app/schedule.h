// The --at schedule: commands due when the plant clock first shows their time of day. Ticked
// once per plant second by the clock feed (real time) or the simulation loop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host {

class Schedule {
 public:
  void add(int32_t secondOfDay, std::string command) { items_.push_back({secondOfDay, std::move(command), {}, false}); }
  // Runs the commands whose plant second has come.
  template <typename Run>
  void tick(int64_t plantSecond, Run&& run) {
    for (Item& c : items_) {
      if (c.done) continue;
      if (!c.dueSecond) {
        const int64_t day = plantSecond - ((plantSecond % 86'400) + 86'400) % 86'400;
        c.dueSecond = day + c.secondOfDay < plantSecond ? day + 86'400 + c.secondOfDay : day + c.secondOfDay;
      }
      if (plantSecond >= *c.dueSecond) {
        c.done = true;
        run(c.command);
      }
    }
  }

 private:
  struct Item {
    int32_t secondOfDay;
    std::string command;
    std::optional<int64_t> dueSecond;  // the plant second it runs at, fixed at the first tick
    bool done = false;
  };
  std::vector<Item> items_;
};

}  // namespace host
