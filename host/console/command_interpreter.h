// The host's commands on standard input, for people and scripts:
//   force NAME VALUE   force a variable (the value is parsed by the variable's type)
//   release            withdraw every force (the clock feed goes on)
//   watch [NAME...]    print changes of these variables too; alone: list the watched ones
//   unwatch NAME...    stop printing them
//   get NAME           the variable's present value
//   log [LEVEL TEXT]   list the log messages; with a level and text, append one
//   status             the state of the host's links (Modbus server, remote I/O)
//   help, quit
// A bad command, name or value is answered with an error and changes nothing. The interpreter
// checks everything and then calls its target; it is called on the thread that reads commands.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/module/value_codec.h"
#include "host/module/variable_catalog.h"

namespace host {

// What the commands act on; implemented by the host (and by fakes in tests).
class CommandTarget {
 public:
  virtual ~CommandTarget() = default;
  virtual void force(const Variable& variable, const Value& value) = 0;
  virtual void release() = 0;
  virtual void watch(const std::vector<const Variable*>& variables) = 0;
  virtual void unwatch(const std::vector<const Variable*>& variables) = 0;
  virtual std::vector<std::string> watched() = 0;
  // The value's text, or nullopt when none can be had (the run is ending).
  virtual std::optional<std::string> get(const Variable& variable) = 0;
  virtual std::vector<std::string> logHistory() = 0;
  virtual bool appendLog(uint32_t level, std::string_view text) = 0;
  virtual void quit() = 0;
  // One line per link of the host (a Modbus server, a remote I/O device); none by default.
  virtual std::vector<std::string> status() { return {}; }
};

struct Reply {
  bool ok;
  std::string text;  // lines for the user; empty when there is nothing to say
};

class CommandInterpreter {
 public:
  // `reserved`: variables the host sets itself (the clock), which a user may not force.
  CommandInterpreter(const VariableCatalog& catalog, CommandTarget& target, std::vector<std::string> reserved = {})
      : catalog_(catalog), target_(target), reserved_(std::move(reserved)) {}
  Reply execute(std::string_view line);
  static std::string help();

 private:
  const Variable* lookup(std::string_view name, std::string* error) const;
  const VariableCatalog& catalog_;
  CommandTarget& target_;
  std::vector<std::string> reserved_;
};

}  // namespace host
