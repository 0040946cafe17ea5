// Command parsing and checking (see command_interpreter.h). One command at a time, from standard
// input or from the --at schedule; it calls its target only once everything is checked.
#include "host/console/command_interpreter.h"

#include <cctype>

#include "host/console/log_printer.h"

namespace host {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The first word of `rest`, removed from it.
std::string_view nextWord(std::string_view& rest) {
  rest = trim(rest);
  std::size_t end = 0;
  while (end < rest.size() && !std::isspace(static_cast<unsigned char>(rest[end]))) ++end;
  std::string_view word = rest.substr(0, end);
  rest = trim(rest.substr(end));
  return word;
}

std::vector<std::string_view> words(std::string_view rest) {
  std::vector<std::string_view> out;
  for (std::string_view w = nextWord(rest); !w.empty(); w = nextWord(rest)) out.push_back(w);
  return out;
}

Reply error(std::string text) { return Reply{false, "error: " + text}; }

}  // namespace

std::string CommandInterpreter::help() {
  return "commands:\n"
         "  force NAME VALUE   force a variable, e.g. force MANUAL_REQUEST TRUE, force RUN_TIME T#90s\n"
         "  release            withdraw all forces (the clock feed goes on)\n"
         "  watch [NAME...]    print changes of these variables too; alone: list the watched ones\n"
         "  unwatch NAME...    stop printing changes of these variables\n"
         "  get NAME           print the present value of a variable\n"
         "  log [LEVEL TEXT]   list the log messages; with a level (CRITICAL, WARNING, INFO, DEBUG) and text, log one\n"
         "  status             the state of the Modbus server and the remote I/O link\n"
         "  quit               stop the runtime and leave";
}

const Variable* CommandInterpreter::lookup(std::string_view name, std::string* message) const {
  if (const Variable* v = catalog_.find(name)) return v;
  *message = "unknown variable '" + std::string(name) + "'";
  std::vector<std::string> similar = catalog_.suggestions(name, 4);
  if (!similar.empty()) {
    *message += " (did you mean";
    for (std::size_t i = 0; i < similar.size(); ++i) *message += (i ? ", " : " ") + similar[i];
    *message += "?)";
  }
  return nullptr;
}

Reply CommandInterpreter::execute(std::string_view line) {
  std::string_view rest = line;
  const std::string command = upperCase(nextWord(rest));
  std::string message;
  if (command.empty() || command[0] == '#') return Reply{true, {}};

  if (command == "FORCE") {
    std::string_view name = nextWord(rest);
    if (name.empty() || rest.empty()) return error("usage: force NAME VALUE");
    const Variable* v = lookup(name, &message);
    if (!v) return error(message);
    for (const std::string& r : reserved_) {
      if (upperCase(r) == upperCase(v->name))
        return error(v->name + " is set by the host's clock feed every second (choose the time with --start-time)");
    }
    ParsedValue parsed = parseValue(v->type, rest);
    if (!parsed.value)
      return error("bad value '" + std::string(rest) + "' for " + v->name + " (" + std::string(typeName(v->type)) +
                   "): " + parsed.error);
    target_.force(*v, *parsed.value);
    return Reply{true, "forced " + v->name + " = " + formatValue(v->type, *parsed.value)};
  }
  if (command == "RELEASE") {
    if (!rest.empty()) return error("release takes no arguments: it withdraws all forces");
    target_.release();
    return Reply{true, "released all forces"};
  }
  if (command == "WATCH" || command == "UNWATCH") {
    std::vector<const Variable*> vars;
    for (std::string_view w : words(rest)) {
      const Variable* v = lookup(w, &message);
      if (!v) return error(message);
      vars.push_back(v);
    }
    if (command == "UNWATCH") {
      if (vars.empty()) return error("usage: unwatch NAME...");
      target_.unwatch(vars);
      return Reply{true, {}};
    }
    if (vars.empty()) {
      std::string list = "watching:";
      for (const std::string& n : target_.watched()) list += " " + n;
      return Reply{true, list};
    }
    target_.watch(vars);
    return Reply{true, {}};
  }
  if (command == "GET") {
    std::vector<std::string_view> names = words(rest);
    if (names.size() != 1) return error("usage: get NAME");
    const Variable* v = lookup(names[0], &message);
    if (!v) return error(message);
    std::optional<std::string> value = target_.get(*v);
    if (!value) return error("no value for " + v->name + ": no trace buffer came (stopping, or a simulation: watch it instead)");
    return Reply{true, v->name + " = " + *value};
  }
  if (command == "LOG") {
    if (rest.empty()) {
      std::string text;
      for (const std::string& l : target_.logHistory()) text += (text.empty() ? "" : "\n") + l;
      return Reply{true, text.empty() ? "no log messages" : text};
    }
    std::string_view levelName = nextWord(rest);
    std::optional<uint32_t> level = logLevelFromName(levelName);
    if (!level) return error("unknown log level '" + std::string(levelName) + "' (CRITICAL, WARNING, INFO or DEBUG)");
    if (rest.empty()) return error("usage: log LEVEL TEXT");
    if (!target_.appendLog(*level, rest)) return error("the message is too long for the log");
    return Reply{true, {}};
  }
  if (command == "STATUS") {
    std::string text;
    for (const std::string& l : target_.status()) text += (text.empty() ? "" : "\n") + l;
    return Reply{true, text.empty() ? "no links (no --modbus-server, no --modbus-io)" : text};
  }
  if (command == "HELP" || command == "?") return Reply{true, help()};
  if (command == "QUIT" || command == "EXIT") {
    if (!rest.empty()) return error("quit takes no arguments");
    target_.quit();
    return Reply{true, {}};
  }
  std::string_view original = line;
  return error("unknown command '" + std::string(nextWord(original)) + "' (try help)");
}

}  // namespace host
