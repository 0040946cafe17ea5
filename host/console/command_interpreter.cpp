// Command parsing and checking (see command_interpreter.h). One command at a time, from standard
// input or from the --at schedule; it calls its target only once everything is checked, and not
// at all when it only checks.
#include "host/console/command_interpreter.h"

#include <fnmatch.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "application/orvante_plant.h"
#include "host/module/log_reader.h"
#include "host/module/text_fields.h"
#include "host/trace/momentary_command.h"

namespace host {
namespace {

// The first word of `rest`, removed from it.
std::string_view nextWord(std::string_view& rest) {
  // Leading blanks go first, so the scan below starts on a word; text that is blank throughout
  // gives an empty word, which callers take as the end of the arguments.
  rest = trim(rest);
  std::size_t end = 0;
  while (end < rest.size() && !std::isspace(static_cast<unsigned char>(rest[end]))) ++end;
  // The word is a view into the caller's text, not a copy, so it must not outlive the command line
  // it was cut from.
  std::string_view word = rest.substr(0, end);
  // Trimming what is left lets callers ask rest.empty() for "no more arguments": "quit   " leaves
  // an empty rest, and "force RUN_TIME  T#90s" leaves "RUN_TIME  T#90s".
  rest = trim(rest.substr(end));
  return word;
}

std::vector<std::string_view> words(std::string_view rest) {
  std::vector<std::string_view> out;
  // An empty word comes back only when nothing but blanks is left, so it serves as the end mark
  // and is not stored.
  for (std::string_view w = nextWord(rest); !w.empty(); w = nextWord(rest)) out.push_back(w);
  return out;
}

Reply error(std::string text) { return Reply{false, "error: " + text}; }

}  // namespace

// The one table of commands: the dispatch, help, Tab completion and the start-up banner all
// read it, in this order.
const CommandInterpreter::Command CommandInterpreter::kCommands[] = {
    {"vars", nullptr, "vars [PATTERN]",
     "list the variables with their types and present values; PATTERN is a glob (SUPPLY_*, *TIMER.?T) or a part of "
     "the name (lamp), case ignored",
     &CommandInterpreter::runVars},
    {"get", nullptr, "get NAME", "print the present value of a variable", &CommandInterpreter::runGet},
    {"force", nullptr, "force NAME VALUE",
     "force a variable to a value until it is released, e.g. force " + std::string(orvante::plant::kManualRequest) +
         " TRUE, force RUN_TIME T#90s",
     &CommandInterpreter::runForce},
    {"forces", nullptr, "forces", "list the active forces with their values", &CommandInterpreter::runForces},
    {"release", nullptr, "release [NAME...]",
     "withdraw the forces of these variables; alone, withdraw every force (the clock feed goes on)",
     &CommandInterpreter::runRelease},
    {"press", nullptr, "press NAME [SECS]",
     "press a push-button input (" + std::string(orvante::plant::kManualRequest) +
         ") for SECS seconds (default 1); the host lets go by itself: the input goes back to FALSE and no force of it "
         "stays",
     &CommandInterpreter::runPress},
    {"watch", nullptr, "watch [NAME...]", "print changes of these variables too; alone, list the watched ones",
     &CommandInterpreter::runWatch},
    {"unwatch", nullptr, "unwatch NAME...", "stop printing changes of these variables", &CommandInterpreter::runWatch},
    {"log", nullptr, "log [LEVEL TEXT]",
     "list the log messages; with a level (CRITICAL, WARNING, INFO, DEBUG) and a text, log one",
     &CommandInterpreter::runLog},
    {"status", nullptr, "status", "the state of the Modbus server and the remote I/O link", &CommandInterpreter::runStatus},
    {"history", nullptr, "history NAME [SINCE]",
     "the recorded changes of a variable: the newest 20, or those since a time (08:00, 2026-12-25T08:00) or for a "
     "duration back (1h)",
     &CommandInterpreter::runHistory},
    {"alarms", nullptr, "alarms", "the alarms that are active or not yet acknowledged", &CommandInterpreter::runHistory},
    {"ack", nullptr, "ack NAME|all", "acknowledge an alarm, or all of them", &CommandInterpreter::runHistory},
    {"audit", nullptr, "audit [N]", "the newest N (20) forces, releases, writes and acknowledgements, with who made them",
     &CommandInterpreter::runHistory},
    {"help", "?", "help [COMMAND]", "list the commands, or tell what one does", &CommandInterpreter::runHelp},
    {"quit", "exit", "quit", "stop the runtime and leave (at a terminal, Ctrl-D does the same)",
     &CommandInterpreter::runQuit},
};

// `limit` is tested against the output before each byte is added, so an escape can run past it:
// with 59 characters out and a limit of 60, an escaped byte still goes in whole and makes 63.
// `shown` counts input bytes, not output characters.
std::string quoteInput(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t shown = 0;
  for (; shown < text.size() && out.size() < limit; ++shown) {
    const unsigned char c = static_cast<unsigned char>(text[shown]);
    // The backslash is escaped as well, as \x5c; otherwise a typed \x41 would look the same as an
    // escaped byte.
    if (c < 0x20 || c >= 0x7f || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  // 100 plain letters at the default limit give 60 letters and "... (40 more bytes)".
  if (shown < text.size()) out += "... (" + std::to_string(text.size() - shown) + " more bytes)";
  return out;
}

bool nameMatches(std::string_view pattern, std::string_view name) {
  const std::string p = upperCase(pattern), n = upperCase(name);
  // A glob has to cover the whole name, while a plain pattern may sit anywhere in it: LAMP* finds
  // names that begin with LAMP, lamp also those that have it in the middle or at the end. Both
  // sides are upper case by now, so a range such as [a-c] works as [A-C].
  if (p.find_first_of("*?[") != std::string::npos) return fnmatch(p.c_str(), n.c_str(), 0) == 0;
  return n.find(p) != std::string::npos;
}

std::size_t terminalColumns() {
  struct winsize size {};
  // A terminal that reports no size also ends up as 0, which help() takes as "do not wrap".
  if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0) return size.ws_col;
  return 0;
}

std::string CommandInterpreter::help(std::size_t columns) {
  constexpr std::size_t kIndent = 23;  // "  " + usage column of 20 + " "
  // A terminal narrower than this gets unwrapped lines rather than a column of single words.
  const std::size_t width = columns > kIndent + 20 ? columns - 1 : 0;
  // With 80 columns the width is 79, which keeps the last column free; at 43 columns or fewer it
  // is 0 and wrapping is off.
  std::string text = "commands (help COMMAND tells more):";
  for (const Command& c : kCommands) {
    char usage[40];
    // The usage is padded to 20 characters, so the texts line up in one column. A longer usage
    // would push its own text to the right, and one above 36 characters would be cut by the
    // buffer.
    std::snprintf(usage, sizeof usage, "\n  %-20s", c.usage);
    std::string line = usage;
    // The leading newline takes no column, so it is not counted: a padded usage starts at 22, one
    // less than kIndent, because each word brings its own space.
    std::size_t lineLength = line.size() - 1;
    // Wrapped at spaces to the terminal's width, each further line under the first one's text.
    std::string_view rest = c.text;
    for (std::string_view word = nextWord(rest); !word.empty(); word = nextWord(rest)) {
      // The kIndent test holds a line's first word in place even if it is wider than the terminal,
      // so no line is left blank. At width 79 with 75 columns used, a three-letter word still fits
      // (79) and a four-letter one (80) moves down.
      if (width != 0 && lineLength > kIndent && lineLength + 1 + word.size() > width) {
        line += "\n" + std::string(kIndent - 1, ' ');
        lineLength = kIndent - 1;
      }
      line += " ";
      line += word;
      lineLength += 1 + word.size();
    }
    text += line;
  }
  return text;
}

std::optional<std::string> CommandInterpreter::help(std::string_view command) {
  // find() compares with lower-case names, so the word is folded first. The cast to unsigned char
  // matters because tolower is undefined for negative values other than EOF.
  const std::string lower = [&] {
    std::string s(command);
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  }();
  if (const Command* c = find(lower)) return std::string(c->usage) + "\n  " + c->text;
  return std::nullopt;
}

// Aliases are left out, so completion offers quit and help but not exit or ?.
std::vector<std::string> CommandInterpreter::commandNames() {
  std::vector<std::string> names;
  for (const Command& c : kCommands) names.emplace_back(c.name);
  return names;
}

std::string CommandInterpreter::commandList() {
  std::string list;
  for (const Command& c : kCommands) list += (list.empty() ? "" : ", ") + std::string(c.name);
  return list;
}

const CommandInterpreter::Command* CommandInterpreter::find(std::string_view lowerName) {
  for (const Command& c : kCommands) {
    // The alias is tested for null first: comparing a string_view with a null char pointer is
    // undefined. The returned pointer is into the static table and stays valid for the whole run.
    if (lowerName == c.name || (c.alias && lowerName == c.alias)) return &c;
  }
  return nullptr;
}

// `message` is written only when the name is unknown; it carries no "error: " prefix, which the
// callers add through error().
const Variable* CommandInterpreter::lookup(std::string_view name, std::string* message) const {
  if (const Variable* v = catalog_.find(name)) return v;
  *message = "unknown variable '" + quoteInput(name) + "'";
  std::vector<std::string> similar = catalog_.suggestions(name, 4);
  if (!similar.empty()) {
    *message += " (did you mean";
    // Two suggestions read " (did you mean A, B?)".
    for (std::size_t i = 0; i < similar.size(); ++i) *message += (i ? ", " : " ") + similar[i];
    *message += "?)";
  }
  return nullptr;
}

Reply CommandInterpreter::runVars([[maybe_unused]] const Command& command, std::string_view rest, CommandTarget* target) const {
  const Reply checked{true, {}};
  std::vector<std::string_view> args = words(rest);
  if (args.size() > 1) return error("usage: vars [PATTERN]");
  std::vector<const Variable*> found;
  for (const Variable& v : catalog_.variables()) {
    if (args.empty() || nameMatches(args[0], v.name)) found.push_back(&v);
  }
  if (found.empty()) return Reply{true, "no variable matches '" + quoteInput(args[0]) + "'"};
  if (!target) return checked;
  // The values are asked for in one call, after the filtering, and are matched to `found` by
  // position.
  std::vector<std::optional<std::string>> values = target->values(found);
  std::size_t nameWidth = 0;
  // The widest name found sets the column, plus two blanks, so a narrower pattern also gives a
  // narrower list.
  for (const Variable* v : found) nameWidth = std::max(nameWidth, v->name.size());
  std::string text;
  for (std::size_t i = 0; i < found.size(); ++i) {
    std::string row = found[i]->name;
    row.resize(nameWidth + 2, ' ');
    std::string type(typeName(found[i]->type));
    type.resize(8, ' ');
    // The index test covers a target that returns fewer values than it was asked for; those rows,
    // like the ones without a value, show "?".
    row += type + (i < values.size() && values[i] ? *values[i] : "?");
    if (const std::string label = target->label(*found[i]); !label.empty()) row += "  (" + label + ")";
    text += (text.empty() ? "" : "\n") + row;
  }
  return Reply{true, text};
}

Reply CommandInterpreter::runForce([[maybe_unused]] const Command& command, std::string_view rest, CommandTarget* target) const {
  std::string message;
  const Reply checked{true, {}};
  // Only the name is split off. What remains is the value as a whole, blanks included, and
  // parseValue decides whether it is valid.
  std::string_view name = nextWord(rest);
  if (name.empty() || rest.empty()) return error("usage: force NAME VALUE");
  const Variable* v = lookup(name, &message);
  if (!v) return error(message);
  for (const std::string& r : reserved_) {
    // The catalog's spelling is compared, not the typed one, and both sides are folded, so no
    // choice of case gets a reserved variable forced.
    if (upperCase(r) == upperCase(v->name))
      return error(v->name + " is set by the host's clock feed every second (choose the time with --start-time)");
  }
  ParsedValue parsed = parseValue(v->type, rest);
  if (!parsed.value)
    return error("bad value '" + quoteInput(rest) + "' for " + v->name + " (" + std::string(typeName(v->type)) +
                 "): " + parsed.error);
  if (!target) return checked;
  target->force(*v, *parsed.value);
  // The reply formats the parsed value rather than echoing the input, so the user sees what was
  // understood.
  return Reply{true, "forced " + v->name + " = " + formatValue(v->type, *parsed.value)};
}

Reply CommandInterpreter::runForces([[maybe_unused]] const Command& command, std::string_view rest, CommandTarget* target) const {
  const Reply checked{true, {}};
  if (!rest.empty()) return error("forces takes no arguments");
  if (!target) return checked;
  std::string text;
  for (const auto& [v, value] : target->forces()) text += (text.empty() ? "" : "\n") + v->name + " = " + formatValue(v->type, value);
  return Reply{true, text.empty() ? "no forces" : text};
}

Reply CommandInterpreter::runRelease([[maybe_unused]] const Command& command, std::string_view rest, CommandTarget* target) const {
  std::string message;
  const Reply checked{true, {}};
  std::vector<const Variable*> vars;
  for (std::string_view w : words(rest)) {
    const Variable* v = lookup(w, &message);
    if (!v) return error(message);
    // A repeated name is kept once, so "release A A" acts on A once and names it once in the
    // reply.
    if (std::find(vars.begin(), vars.end(), v) == vars.end()) vars.push_back(v);
  }
  // An unknown name has already returned above, so an empty list means that no name was typed. A
  // misspelt name therefore cannot turn into a release of every force.
  if (vars.empty()) {
    if (!target) return checked;
    target->release();
    return Reply{true, "released all forces"};
  }
  // Whether a variable is forced is known only to the target, so check() accepts a known name that
  // has no force.
  if (!target) return checked;
  // Only forced variables can be released; a name that is not forced changes nothing.
  const auto active = target->forces();
  std::string released;
  for (const Variable* v : vars) {
    // Variables are compared by address, so the target's forces() has to return pointers into the
    // same catalog that lookup() reads. The loop finishes before release() is called; one unforced
    // name leaves the others forced.
    if (std::none_of(active.begin(), active.end(), [&](const auto& f) { return f.first == v; }))
      return error(v->name + " is not forced (forces lists the forced variables)");
    released += (released.empty() ? "" : ", ") + v->name;
  }
  target->release(vars);
  return Reply{true, "released " + released};
}

Reply CommandInterpreter::runWatch([[maybe_unused]] const Command& command, std::string_view rest, CommandTarget* target) const {
  std::string message;
  const Reply checked{true, {}};
  std::vector<const Variable*> vars;
  for (std::string_view w : words(rest)) {
    const Variable* v = lookup(w, &message);
    if (!v) return error(message);
    vars.push_back(v);
  }
  // watch and unwatch share this method and are told apart by the table row's name. The
  // string_view makes this a comparison of text; two char pointers would be compared by address.
  if (command.name == std::string_view("unwatch")) {
    if (vars.empty()) return error("usage: unwatch NAME...");
    if (!target) return checked;
    // As release: only watched variables can be unwatched; a name that is not changes nothing.
    const std::vector<std::string> watched = target->watched();
    std::string names;
    for (const Variable* v : vars) {
      // The target reports watched variables as names, so this compares names where release
      // compares pointers.
      if (std::find(watched.begin(), watched.end(), v->name) == watched.end())
        return error(v->name + " is not watched (watch lists the watched variables)");
      names += (names.empty() ? "" : ", ") + v->name;
    }
    target->unwatch(vars);
    return Reply{true, "unwatched " + names};
  }
  if (!target) return checked;
  // Reached for watch alone: without names it lists, and changes nothing.
  if (vars.empty()) {
    std::string list = "watching:";
    for (const std::string& n : target->watched()) list += " " + n;
    return Reply{true, list};
  }
  target->watch(vars);
  std::string names;
  for (const Variable* v : vars) names += (names.empty() ? "" : ", ") + v->name;
  return Reply{true, "watching " + names};
}

Reply CommandInterpreter::runGet([[maybe_unused]] const Command& command, std::string_view rest, CommandTarget* target) const {
  std::string message;
  const Reply checked{true, {}};
  std::vector<std::string_view> names = words(rest);
  if (names.size() != 1) return error("usage: get NAME");
  const Variable* v = lookup(names[0], &message);
  if (!v) return error(message);
  if (!target) return checked;
  // The value may be missing even for a known variable, hence the separate error below.
  std::optional<std::string> value = target->get(*v);
  if (!value) return error("no value for " + v->name + ": no trace buffer came (the run is stopping)");
  return Reply{true, v->name + " = " + *value};
}

Reply CommandInterpreter::runPress([[maybe_unused]] const Command& command, std::string_view rest, CommandTarget* target) const {
  std::string message;
  const Reply checked{true, {}};
  std::vector<std::string_view> args = words(rest);
  if (args.empty() || args.size() > 2) return error("usage: press NAME [SECONDS]");
  const Variable* v = lookup(args[0], &message);
  if (!v) return error(message);
  std::chrono::milliseconds length = MomentaryCommands::kConsolePulse;
  if (args.size() == 2) {
    // strtod needs a terminated string, which a view into the command line is not.
    const std::string text(args[1]);
    const double longest = std::chrono::duration<double>(MomentaryCommands::kLongestPulse).count();
    char* end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    // `end` has to reach the end of the word, so "2s" is refused. Writing !(seconds > 0) refuses
    // NaN along with zero and negative numbers, and infinity fails the upper limit. This must come
    // before the conversion to an integer below.
    if (end != text.c_str() + text.size() || !(seconds > 0) || seconds > longest)
      return error("bad length '" + quoteInput(args[1]) + "': seconds, more than 0 and at most " +
                   std::to_string(static_cast<int>(longest)) + " (e.g. 1, 2.5)");
    // Adding 0.5 rounds to the nearest millisecond instead of cutting: 2.5 gives 2500, and 0.0016
    // gives 2 rather than 1.
    length = std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000 + 0.5));
  }
  if (!target) return checked;
  // The target decides whether the variable can be pressed, so check() does not find that error.
  // The reply states the length the target returns, which may differ from the one asked for; %g
  // prints 2500 ms as 2.5 and 1000 ms as 1.
  const std::optional<std::chrono::milliseconds> kept = target->press(*v, length, &message);
  if (!kept) return error(message);
  char shown[32];
  std::snprintf(shown, sizeof shown, "%g", static_cast<double>(kept->count()) / 1000);
  return Reply{true, "pressed " + v->name + " for " + shown + " s"};
}

Reply CommandInterpreter::runLog([[maybe_unused]] const Command& command, std::string_view rest, CommandTarget* target) const {
  std::string message;
  const Reply checked{true, {}};
  // Tested before a word is taken: an empty rest means "list", while a level without a text is an
  // error further down.
  if (rest.empty()) {
    if (!target) return checked;
    std::string text;
    for (const std::string& l : target->logHistory()) text += (text.empty() ? "" : "\n") + l;
    return Reply{true, text.empty() ? "no log messages" : text};
  }
  std::string_view levelName = nextWord(rest);
  std::optional<uint32_t> level = logLevelFromName(levelName);
  if (!level) return error("unknown log level '" + quoteInput(levelName) + "' (CRITICAL, WARNING, INFO or DEBUG)");
  if (rest.empty()) return error("usage: log LEVEL TEXT");
  if (!target) return checked;
  // The text goes on as one piece with its inner blanks; only the target can tell that it is too
  // long.
  if (!target->appendLog(*level, rest)) return error("the message is too long for the log");
  return Reply{true, {}};
}

Reply CommandInterpreter::runStatus([[maybe_unused]] const Command& command, std::string_view rest, CommandTarget* target) const {
  const Reply checked{true, {}};
  if (!rest.empty()) return error("status takes no arguments");
  if (!target) return checked;
  std::string text;
  for (const std::string& l : target->status()) text += (text.empty() ? "" : "\n") + l;
  return Reply{true, text.empty() ? "no links (no --modbus-server, no --modbus-io)" : text};
}

Reply CommandInterpreter::runHistory([[maybe_unused]] const Command& command, std::string_view rest, CommandTarget* target) const {
  std::string message;
  const Reply checked{true, {}};
  const std::string name = upperCase(command.name);
  std::vector<std::string> args;
  for (std::string_view w : words(rest)) args.emplace_back(w);
  // The last branch, which has no name test, is audit's. It holds because the table sends just
  // these four commands here; a fifth would be checked by audit's rule.
  const bool fits = name == "HISTORY" ? args.size() == 1 || args.size() == 2
                    : name == "ALARMS" ? args.empty()
                    : name == "ACK"    ? args.size() == 1
                                          : args.size() <= 1 && (args.empty() || std::all_of(args[0].begin(), args[0].end(), ::isdigit));
  if (!fits) {
    return error("usage: " + std::string(command.usage));
  }
  // Only history has its name looked up in the catalog. The argument of ack is passed on as typed,
  // since it may also be "all", so check() does not notice an unknown alarm name.
  if (name == "HISTORY" && !lookup(args[0], &message)) return error(message);
  if (!target) return checked;
  auto [ok, text] = target->historyCommand(name, args);
  // `text` is the answer or the reason for a failure, depending on `ok`; a failure gets the usual
  // prefix here.
  return ok ? Reply{true, text} : error(text);
}

Reply CommandInterpreter::runHelp([[maybe_unused]] const Command& command, std::string_view rest, [[maybe_unused]] CommandTarget* target) const {
  std::vector<std::string_view> args = words(rest);
  // The width is read at each call, so the list follows a terminal that was resized.
  if (args.empty()) return Reply{true, help(terminalColumns())};
  if (args.size() > 1) return error("usage: help [COMMAND]");
  std::optional<std::string> text = help(args[0]);
  if (!text) return error("no command '" + quoteInput(args[0]) + "' (help lists them)");
  return Reply{true, *text};
}

Reply CommandInterpreter::runQuit([[maybe_unused]] const Command& command, std::string_view rest, CommandTarget* target) const {
  const Reply checked{true, {}};
  // Stray words are refused, so "quit now" leaves the runtime running.
  if (!rest.empty()) return error("quit takes no arguments");
  if (!target) return checked;
  target->quit();
  return Reply{true, {}};
}

Reply CommandInterpreter::run(std::string_view line, CommandTarget* target) {
  std::string_view rest = line;
  std::string command(nextWord(rest));
  // Blank lines and lines whose first word begins with # succeed silently, which lets a script
  // carry comments.
  if (command.empty() || command[0] == '#') return Reply{true, {}};
  for (char& ch : command) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // The row is passed along because several commands share one action, which needs the row to know
  // its name and usage. A null target travels with it and makes the action stop after its checks.
  if (const Command* c = find(command)) return (this->*c->action)(*c, rest, target);
  // `command` is lower case by now, so the word is taken again from the line to show it as typed.
  std::string_view original = line;
  return error("unknown command '" + quoteInput(nextWord(original)) + "' (try help)");
}

}  // namespace host
