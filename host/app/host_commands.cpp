// The host's command target (see host_commands.h). Runs on the thread of the command.
#include "host/app/host_commands.h"

#include <chrono>

#include "host/app/stop_request.h"

namespace host {

// Gathers the indices so that one call to the watcher releases the whole list, under the console's
// name.
void HostCommands::release(const std::vector<const Variable*>& vars) {
  std::vector<uint32_t> indices;
  for (const Variable* v : vars) indices.push_back(v->index);
  watcher_.release(indices, kConsole);
}

// The pointers lead into the catalog, not to copies, so they hold only as long as its entries do.
std::vector<std::pair<const Variable*, Value>> HostCommands::forces() {
  std::vector<std::pair<const Variable*, Value>> out;
  for (const auto& [index, value] : watcher_.forced()) out.emplace_back(&catalog_.at(index), value);
  return out;
}

void HostCommands::watch(const std::vector<const Variable*>& vars) {
  std::vector<uint32_t> indices;
  for (const Variable* v : vars) indices.push_back(v->index);
  watcher_.watch(indices);
  // A variable the VCD header lacks is watched all the same; the note waits for takeNotes().
  for (const Variable* v : vars) {
    if (vcd_ && !vcd_->declares(v->index))
      notes_.push_back(v->name + " is not in the VCD file (its header lists the variables watched at start)");
  }
}

void HostCommands::unwatch(const std::vector<const Variable*>& vars) {
  std::vector<uint32_t> indices;
  for (const Variable* v : vars) indices.push_back(v->index);
  watcher_.unwatch(indices);
}

std::vector<std::string> HostCommands::watched() {
  std::vector<std::string> names;
  for (uint32_t i : watcher_.watched()) names.push_back(catalog_.at(i).name);
  return names;
}

// values() returns one entry per variable asked for, so front() is there even when no value came.
std::optional<std::string> HostCommands::get(const Variable& v) { return values({&v}).front(); }

// Results keep the order of vars; nullopt marks a value that did not come in time.
std::vector<std::optional<std::string>> HostCommands::values(const std::vector<const Variable*>& vars) {
  std::vector<std::optional<std::string>> out;
  // A future would only time out here: the scan that could answer it waits for this command to
  // return.
  if (peek_) {
    for (const Variable* v : vars) out.push_back(formatValue(v->type, peek_(v->index)));
    return out;
  }
  // Every request goes out before the first wait: one trace buffer answers them all.
  std::vector<std::future<std::optional<std::string>>> futures;
  for (const Variable* v : vars) futures.push_back(watcher_.get(v->index));
  // One deadline serves the whole list: ten unanswered variables cost 3 s together, not 30. Past
  // it, a future that is already ready still delivers its value.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (auto& f : futures) {
    if (f.wait_until(deadline) != std::future_status::ready) out.push_back(std::nullopt);
    else out.push_back(f.get());
  }
  return out;
}

std::optional<std::chrono::milliseconds> HostCommands::press(const Variable& input, std::chrono::milliseconds length,
                                                             std::string* error) {
  // Without momentary the base class answers. From here on error is written without a check, so it
  // must not be null.
  if (!momentary) return CommandTarget::press(input, length, error);
  if (!momentary->pressable(input.name)) {
    *error = input.name + " is not a push-button input (press takes " + kPushButtonInputs.front() + ")";
    return std::nullopt;
  }
  const MomentaryCommands::Pulse pulse = momentary->press(input, length);
  if (!pulse.held) {
    *error = "the run is stopping";
    return std::nullopt;
  }
  return pulse.left;
}

// Only asks for the stop; in a real-time run the main thread then does the stopping, command
// reader included.
void HostCommands::quit() { requestStop(); }

}  // namespace host
