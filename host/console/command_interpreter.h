// The host's commands on standard input, for people and scripts:
//   vars [PATTERN]     the variables (all, or those matching a glob or containing a text) with
//                      their types and present values
//   force NAME VALUE   force a variable (the value is parsed by the variable's type)
//   forces             the active forces with their values
//   release [NAME...]  withdraw the forces of these variables; alone: every force (the clock
//                      feed goes on)
//   watch [NAME...]    print changes of these variables too; alone: list the watched ones
//   unwatch NAME...    stop printing them
//   get NAME           the variable's present value
//   press NAME [SECONDS]  a push-button input pressed for SECONDS (default 1), then let go by
//                      the host: the input goes back to FALSE, with no force left behind
//   log [LEVEL TEXT]   list the log messages; with a level and text, append one
//   status             the state of the host's links (Modbus server, remote I/O)
//   history NAME [SINCE], alarms, ack NAME|all, audit [N]   the plant's history (history.db)
//   help [COMMAND], quit
// A bad command, name or value is answered with an error and changes nothing. The interpreter
// checks everything and then calls its target; check() does the checking alone (for commands
// given on the command line). Called on one thread at a time (the host serialises its callers).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
  // Withdraws the forces of these variables only.
  virtual void release(const std::vector<const Variable*>& variables) = 0;
  // The active forces of the user, in index order.
  virtual std::vector<std::pair<const Variable*, Value>> forces() = 0;
  virtual void watch(const std::vector<const Variable*>& variables) = 0;
  virtual void unwatch(const std::vector<const Variable*>& variables) = 0;
  virtual std::vector<std::string> watched() = 0;
  // The value's text, or nullopt when none can be had (the run is ending).
  virtual std::optional<std::string> get(const Variable& variable) = 0;
  // The values of several variables at once, in the same order (nullopt where none came).
  virtual std::vector<std::optional<std::string>> values(const std::vector<const Variable*>& variables) = 0;
  virtual std::vector<std::string> logHistory() = 0;
  virtual bool appendLog(uint32_t level, std::string_view text) = 0;
  virtual void quit() = 0;
  // One line per link of the host (a Modbus server, a remote I/O device); none by default.
  virtual std::vector<std::string> status() { return {}; }
  // A momentary press of a push-button input for about `length`: the pulse's length as the
  // host keeps it, or nullopt and *error when the variable is not one or the run takes none.
  virtual std::optional<std::chrono::milliseconds> press(const Variable& /*input*/, std::chrono::milliseconds /*length*/,
                                                         std::string* error) {
    *error = "this run takes no presses (a real-time run does)";
    return std::nullopt;
  }
  // What a variable drives, for the variable list; empty when it has no label.
  virtual std::string label(const Variable& /*variable*/) { return {}; }
  // The history's commands (history, alarms, ack, audit) with their checked arguments; a host
  // that keeps no history says so.
  virtual std::pair<bool, std::string> historyCommand(std::string_view command, const std::vector<std::string>& args) {
    (void)command;
    (void)args;
    return {false, "no history is kept (--no-history, or a simulation without --state-dir)"};
  }
};


struct Reply {
  bool ok;
  std::string text;  // lines for the user; empty when there is nothing to say
};

// The width of the terminal on standard output, or 0 when it is not a terminal.
std::size_t terminalColumns();

class CommandInterpreter {
 public:
  // `reserved`: variables the host sets itself (the clock), which a user may not force.
  CommandInterpreter(const VariableCatalog& catalog, CommandTarget& target, std::vector<std::string> reserved = {})
      : catalog_(catalog), target_(&target), reserved_(std::move(reserved)) {}
  // An interpreter that only checks commands (before there is anything to act on).
  CommandInterpreter(const VariableCatalog& catalog, std::vector<std::string> reserved)
      : catalog_(catalog), target_(nullptr), reserved_(std::move(reserved)) {}
  Reply execute(std::string_view line) { return run(line, target_); }
  // The reply execute() would give to a bad command; an ok Reply without text for a good one.
  // Calls nothing on the target.
  Reply check(std::string_view line) { return run(line, nullptr); }
  // The command list; at `columns` > 0 (a terminal's width) each text is wrapped to it, never cut.
  static std::string help(std::size_t columns = 0);
  // Help on one command (its usage and what it does), or nullopt when there is no such command.
  static std::optional<std::string> help(std::string_view command);
  // The command names, for completion.
  static std::vector<std::string> commandNames();
  // The command names as the start-up banner lists them: "vars, get, ..., quit".
  static std::string commandList();

 private:
  struct Command;
  using Action = Reply (CommandInterpreter::*)(const Command& command, std::string_view rest, CommandTarget* target) const;
  // One row of the command table: what run() dispatches on and what help() shows.
  struct Command {
    const char* name;   // lower case, as typed (case is ignored)
    const char* alias;  // another name for the same command, or nullptr
    const char* usage;
    std::string text;   // the help line
    Action action;      // checks `rest`; acts on `target` unless it is null (check() only)
  };
  static const Command kCommands[];
  // The row of a command's lower-case name or alias, or nullptr.
  static const Command* find(std::string_view lowerName);

  Reply run(std::string_view line, CommandTarget* target);
  Reply runVars(const Command& command, std::string_view rest, CommandTarget* target) const;
  Reply runGet(const Command& command, std::string_view rest, CommandTarget* target) const;
  Reply runForce(const Command& command, std::string_view rest, CommandTarget* target) const;
  Reply runForces(const Command& command, std::string_view rest, CommandTarget* target) const;
  Reply runRelease(const Command& command, std::string_view rest, CommandTarget* target) const;
  Reply runPress(const Command& command, std::string_view rest, CommandTarget* target) const;
  Reply runWatch(const Command& command, std::string_view rest, CommandTarget* target) const;  // and unwatch
  Reply runLog(const Command& command, std::string_view rest, CommandTarget* target) const;
  Reply runStatus(const Command& command, std::string_view rest, CommandTarget* target) const;
  // history, alarms, ack and audit: arguments checked here, answered by the target's history.
  Reply runHistory(const Command& command, std::string_view rest, CommandTarget* target) const;
  Reply runHelp(const Command& command, std::string_view rest, CommandTarget* target) const;
  Reply runQuit(const Command& command, std::string_view rest, CommandTarget* target) const;
  const Variable* lookup(std::string_view name, std::string* error) const;
  const VariableCatalog& catalog_;
  CommandTarget* target_;
  std::vector<std::string> reserved_;
};

// Text a user typed, fit to be shown back: control and non-ASCII bytes as \xNN, cut after
// `limit` characters with "..." and the count of the bytes left out.
std::string quoteInput(std::string_view text, std::size_t limit = 60);

// Whether `name` matches `pattern`, ignoring case: a glob when the pattern has *, ? or [,
// otherwise a substring.
bool nameMatches(std::string_view pattern, std::string_view name);

}  // namespace host
