// The history's front door (see history_room.h).
#include "host/history/history_room.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "application/orvante_plant.h"
#include "host/history/history_export.h"
#include "host/history/history_schema.h"
#include "host/history/history_time.h"
#include "orvante/retain_files.h"

namespace host::history {
namespace {

using json = nlohmann::json;

// The runtime's words in its WARNING log when a retain save fails and when saves work again
// (the creation failure's fixed line goes to stderr only; its cause is logged as a failure).
constexpr std::string_view kRetainFailing = ORVANTE_RETAIN_SAVE_FAILED ": ";
constexpr std::string_view kRetainRecovered = ORVANTE_RETAIN_SAVES_SUCCEED;

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Empty names are dropped: "A,,B" gives A and B. At the end of the text `comma` is its size, so
// `at` moves one past it and the loop ends. An empty text gives an empty list, which changes()
// takes as all variables.
std::vector<std::string> splitNames(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    if (comma > at) out.emplace_back(text.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

RouteReply jsonReply(int status, const json& j) { return RouteReply{status, "application/json", j.dump()}; }
RouteReply failure(int status, const std::string& message) { return jsonReply(status, json{{"error", message}}); }

void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (const char ch : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and be escaped
    // as control characters; as it is, UTF-8 text passes through unchanged.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += ch;
    }
  }
  out += '"';
}

// The changes of GET /api/history as JSON text, written directly: a week's trend has some 9 000
// rows, and building a JSON object (a map) for each took longer than reading them.
std::string changesJson(const std::vector<StoredChange>& rows) {
  std::string out = "{\"changes\":[";
  // One allocation sized by an estimate per row; longer rows only make the string grow again.
  out.reserve(rows.size() * 112 + 16);
  char number[32];
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const StoredChange& c = rows[i];
    out += i ? ",{\"time\":\"" : "{\"time\":\"";
    out += isoPlantTime(c.plantMs);
    out += "\",\"variable\":";
    appendJsonString(out, c.variable);
    out += ",\"value\":";
    appendJsonString(out, c.value);
    out += ",\"number\":";
    // to_chars writes the shortest text that reads back as the same number, without a locale's
    // decimal comma. JSON has no NaN or infinity, so those become null.
    if (std::isfinite(c.number)) out.append(number, std::to_chars(number, number + sizeof number, c.number).ptr);
    else out += "null";
    out += ",\"cycle\":";
    out += std::to_string(c.tick);
    out += '}';
  }
  out += "]}";
  return out;
}

json alarmJson(const AlarmRecord& a) {
  json j{{"name", a.name}, {"severity", a.severity}, {"state", std::string(alarmStateName(a.state))}, {"text", a.text}};
  // What the page shows: the state in an operator's words, and its two halves.
  j["stateText"] = std::string(alarmStateText(a.state));
  j["active"] = a.state == AlarmState::ActiveUnacked || a.state == AlarmState::ActiveAcked;
  // Normal counts as acknowledged, since nothing waits for an operator. An alarm that cleared
  // before anyone acknowledged it is neither active nor acknowledged.
  j["acknowledged"] = a.state == AlarmState::ActiveAcked || a.state == AlarmState::Normal;
  j["active_since"] = a.activeSincePlantMs ? json(isoPlantTime(*a.activeSincePlantMs)) : json(nullptr);
  // A change time of 0 is taken as no change to show, and the key is left out.
  if (a.changedPlantMs) j["changed"] = isoPlantTime(a.changedPlantMs);
  return j;
}

}  // namespace

// A simulation keeps history only in a state directory other than the default one, so its virtual
// times do not get into the default history.db.
bool runKeepsHistory(const HistoryOptions& options, bool simulating, bool stateDirIsDefault) {
  return !options.off && !(simulating && stateDirIsDefault);
}

HistorySetup runHistorySetup(const HistoryOptions& options, const std::filesystem::path& stateDir, bool simulating,
                             uint64_t periodNs, std::vector<std::string> supplyOutputs, PlantClock clock,
                             int64_t startUtcMs) {
  return HistorySetup{options, stateDir, simulating, static_cast<int64_t>(periodNs / 1'000'000), std::move(supplyOutputs),
                      // The writer thread's: a simulation's log stamps are wall clock, so its
                      // messages take the virtual time of their cycle (as Simulation counts it).
                      [clock, simulating, periodNs, startUtcMs](uint32_t tick, int64_t utcMs) {
                        // Multiplied in 64 bits before dividing, so fractions of a millisecond are
                        // not lost per cycle: with a period of 1.5 ms, tick 3 lies 4 ms after the
                        // start, not 3.
                        return clock.plantMs(simulating ? startUtcMs + static_cast<int64_t>(tick * periodNs / 1'000'000) : utcMs);
                      },
                      [clock] { return std::pair{clock.plantMs(systemUtcMs()), systemUtcMs()}; }};
}

// Builds the parts in the order in which they need each other: store, alarms, checks, recorder,
// audit. The names are checked before the database is opened, so an unknown one ends the start
// without touching the file. Nothing is traced or written by a thread until attach() and start()
// are called.
std::unique_ptr<HistoryRoom> HistoryRoom::open(HistorySetup setup, const VariableCatalog& catalog, std::string* note, std::string* error) {
  std::unique_ptr<HistoryRoom> room(new HistoryRoom());
  room->catalog_ = &catalog;
  const std::vector<std::string>& names = setup.options.vars.empty() ? kDefaultHistoryVariables : setup.options.vars;
  for (const std::string& n : names) {
    const Variable* v = catalog.find(n);
    if (!v) {
      *error = "--history-vars: unknown variable '" + n + "'";
      return nullptr;
    }
    room->recorded_.insert(v);
  }
  HistoryConfig config;
  config.file = setup.stateDir / kHistoryFileName;
  config.keepDays = setup.options.days;
  // Megabytes to bytes: 256 becomes 268 435 456.
  config.maxBytes = setup.options.maxMb << 20;
  config.waitWhenFull = setup.simulating;
  room->store_ = HistoryStore::open(config, note, error);
  if (!room->store_) return nullptr;
  // Moved only now, because `names` and `config` are read from the setup above.
  room->setup_ = std::move(setup);
  // The callbacks below keep this raw pointer. The room stays at its heap address when the
  // unique_ptr is handed to the caller, so the pointer holds as long as the room does.
  HistoryRoom* self = room.get();
  // The second callback ends in now(), which reads recorder_; it can serve only once the recorder
  // below has been made.
  room->alarms_ = std::make_unique<AlarmMonitor>([self](const AlarmRecord& a) { self->store_->post(a); },
                                                 [self] { return self->now(); });
  // Alarms saved by an earlier run are put back before the checks and the recorder get to use the
  // monitor.
  room->alarms_->restore(room->store_->savedAlarms());
  room->checks_ = std::make_unique<PlantChecks>(*room->alarms_, PlantCheckSettings{room->setup_.periodMs});
  room->recorder_ = std::make_unique<HistoryRecorder>(*room->store_, *room->checks_, room->recorded_, room->setup_.supplyOutputs);
  room->audit_ = std::make_unique<AuditTrail>(*room->store_, *room->alarms_,
                                              [self](const std::string& name) { return self->recorder_->lastValue(name); });
  // Ties the store's own health to an alarm: a failed write sets the condition with its reason, a
  // good one clears it. It is registered before start(), so the writer's first result is already
  // seen.
  room->store_->onWriteState([self](bool ok, const std::string& why) {
    if (ok) self->alarms_->setCondition("HISTORY_WRITE_FAILING", false);
    else self->alarms_->setCondition("HISTORY_WRITE_FAILING", true, why);
  });
  return room;
}

// The store is stopped while all members still exist, because its callbacks use the alarms and the
// log reader. After an explicit stop() this is a second call, which the store has to accept.
HistoryRoom::~HistoryRoom() { stop(); }

// The time of the newest cycle, which in a simulation is virtual. Both stamps are 0 until the
// first cycle has come in, and until then the setup's clock answers.
std::pair<int64_t, int64_t> HistoryRoom::now() const {
  const auto last = recorder_->lastTimes();
  if (last.first != 0 || last.second != 0) return last;
  return setup_.now ? setup_.now() : std::pair<int64_t, int64_t>{0, 0};
}

// Call it after open() and before start(). Besides the recorded variables it traces the outputs
// and the mode, which the run table and the slots need even when --history-vars leaves them out. A
// variable can be in more than one of these groups, so trace() may be called twice for the same
// index.
void HistoryRoom::attach(TraceWatcher& watcher, const ModuleApi* api) {
  watcher.addSink(recorder_.get());
  for (const Variable* v : recorded_) watcher.trace(v->index);
  for (const std::string& n : setup_.supplyOutputs) {
    if (const Variable* v = catalog_->find(n)) watcher.trace(v->index);
  }
  if (const Variable* v = catalog_->find(kModeVariable)) watcher.trace(v->index);
  watcher.setAudit(audit_.get());
  // Without a module interface no log is read. The reader is made before the callback that uses it
  // is registered.
  if (api) {
    logs_ = std::make_unique<LogReader>(*api);
    store_->beforeBatch([this] { readLogs(); });
  }
}

// Runs from the store's callback before a batch, so the messages found here are queued as rows by
// the thread that writes them.
void HistoryRoom::readLogs() {
  for (LogRecord& r : logs_->poll()) {
    const int64_t plantMs = setup_.plantTimeOfLog ? setup_.plantTimeOfLog(r.tick, r.utcMs) : r.utcMs;
    // Messages are handled in the order they were logged, so a failed save followed by a good one
    // within the same poll ends with the alarm cleared.
    if (r.level <= 1) {
      if (startsWith(r.text, kRetainFailing)) alarms_->raise("RETAIN_SAVE_FAILING", r.text, plantMs, r.utcMs);
      if (startsWith(r.text, kRetainRecovered)) alarms_->clear("RETAIN_SAVE_FAILING", plantMs, r.utcMs);
    }
    // The text is moved out here, so the alarm tests above have to come first.
    store_->post(LogEntry{r.level, r.id, r.tick, plantMs, r.utcMs, std::move(r.text)});
  }
}

void HistoryRoom::start() { store_->start(); }

void HistoryRoom::stop() {
  // store_ is null when open() gave up before or while opening the database; the unfinished room
  // is then destroyed through here.
  if (store_) store_->stop();
}

// Returns false with the reason in *text, or true with the lines to print. Finding no changes is
// an answer and not an error.
bool HistoryRoom::historyCommand(std::string_view name, std::string_view since, std::string* text) {
  const Variable* v = catalog_->find(name);
  if (!v) {
    *text = "unknown variable '" + std::string(name) + "'";
    return false;
  }
  std::optional<HistoryReader> reader = HistoryReader::open(file(), text);
  if (!reader) return false;
  TimeRange range;
  const int64_t nowPlant = now().first;
  if (!since.empty()) {
    // A text with a colon is read as a time, anything else as a duration first: at 09:30, 1h
    // starts the range at 08:30 and 08:00 starts it at 08:00.
    if (std::optional<int64_t> ago = parseDurationMs(since); ago && since.find(':') == std::string_view::npos) range.fromPlantMs = nowPlant - *ago;
    else range.fromPlantMs = parsePlantTime(since, nowPlant);
    if (!range.fromPlantMs) {
      *text = "'" + std::string(since) + "' is no time (08:00, 2026-12-25T08:00, or a duration back from now: 1h)";
      return false;
    }
  }
  // Without SINCE: the newest 20 changes.
  std::vector<StoredChange> rows = reader->changes({v->name}, range);
  // A limit passed to changes() would keep the oldest rows, so all are read and the front is cut
  // off: of 50 rows, the first 30 go.
  if (since.empty() && rows.size() > 20) rows.erase(rows.begin(), rows.end() - 20);
  if (rows.empty()) {
    *text = "no recorded changes of " + v->name + (recorded_.count(v) ? "" : " (it is not recorded: --history-vars)");
    return true;
  }
  text->clear();
  for (const StoredChange& c : rows) *text += (text->empty() ? "" : "\n") + isoPlantTime(c.plantMs) + "  #" + std::to_string(c.tick) + "  " + c.value;
  return true;
}

std::string HistoryRoom::alarmsCommand() {
  std::string out;
  std::size_t shown = 0;
  for (const AlarmRecord& a : alarms_->list()) {
    // An alarm that has cleared but was not acknowledged is still listed; only Normal ones are
    // left out.
    if (a.state == AlarmState::Normal) continue;
    ++shown;
    out += (out.empty() ? "" : "\n") + a.name + "  " + std::string(alarmStateName(a.state)) + "  since " +
           (a.activeSincePlantMs ? isoPlantTime(*a.activeSincePlantMs) : isoPlantTime(a.changedPlantMs)) + "  " + a.text;
  }
  return shown ? out : "no alarms";
}

// False means that there is no such alarm. A known alarm with nothing to acknowledge still returns
// true, with another text, and that attempt is audited too. ackRoute() compares this text, so its
// wording must change in both places.
bool HistoryRoom::ackCommand(std::string_view name, std::string_view who, std::string* text) {
  if (upperCase(name) != "ALL" && !findAlarm(name)) {
    *text = "no alarm '" + std::string(name) + "' (alarms lists them)";
    return false;
  }
  const bool done = alarms_->acknowledge(name, who);
  audit_->acknowledged(who, upperCase(name), done);
  *text = done ? "acknowledged " + upperCase(name) : "nothing to acknowledge";
  return true;
}

bool HistoryRoom::auditCommand(std::size_t count, std::string* text) {
  std::optional<HistoryReader> reader = HistoryReader::open(file(), text);
  if (!reader) return false;
  // What was posted a moment ago is committed first.
  store_->flush(std::chrono::seconds(2));
  text->clear();
  for (const AuditRecord& a : reader->audit(count)) {
    *text += (text->empty() ? "" : "\n") + isoPlantTime(a.plantMs) + "  " + a.who + "  " + a.action + " " + a.variable;
    // A missing side is shown as a dash: a force with no known old value reads "- -> TRUE".
    if (!a.oldValue.empty() || !a.newValue.empty()) *text += "  " + (a.oldValue.empty() ? "-" : a.oldValue) + " -> " + (a.newValue.empty() ? "-" : a.newValue);
    if (a.refused) *text += "  REFUSED: " + a.reason;
  }
  if (text->empty()) *text = "no audit entries";
  return true;
}

// The caller must have checked the arguments: HISTORY and ACK need a first one, and the audit
// count must be a number, since at() and stoul() throw otherwise. A name other than the three
// tested is taken as the audit command.
std::pair<bool, std::string> HistoryRoom::command(std::string_view name, const std::vector<std::string>& args,
                                                  std::string_view who) {
  std::string text;
  if (name == "HISTORY") {
    const bool ok = historyCommand(args.at(0), args.size() > 1 ? std::string_view(args[1]) : std::string_view(), &text);
    return {ok, text};
  }
  if (name == "ALARMS") return {true, alarmsCommand()};
  if (name == "ACK") {
    const bool ok = ackCommand(args.at(0), who, &text);
    return {ok, text};
  }
  const bool ok = auditCommand(args.empty() ? 20 : static_cast<std::size_t>(std::stoul(args[0])), &text);
  return {ok, text};
}

RouteReply HistoryRoom::route(std::string_view method, std::string_view path, const std::map<std::string, std::string>& query,
                              std::string_view who) {
  constexpr std::string_view kAlarmsPrefix = "/api/alarms/", kAckSuffix = "/ack";
  if (method == "GET" && path == "/api/history") return historyRoute(query);
  if (method == "GET" && path == "/api/history/runs") return runsRoute(query);
  if (method == "GET" && path == "/api/alarms") return alarmsRoute();
  if (method == "GET" && path == "/api/audit") return auditRoute(query);
  // The length test demands a name between prefix and suffix: /api/alarms//ack has exactly 12 + 4
  // characters and falls through to the 404, while /api/alarms/X/ack passes on X.
  if (method == "POST" && startsWith(path, kAlarmsPrefix) && path.size() > kAlarmsPrefix.size() + kAckSuffix.size() &&
      path.substr(path.size() - kAckSuffix.size()) == kAckSuffix)
    return ackRoute(path.substr(kAlarmsPrefix.size(), path.size() - kAlarmsPrefix.size() - kAckSuffix.size()), who);
  return failure(404, "no such resource: " + std::string(path));
}

RouteReply HistoryRoom::historyRoute(const std::map<std::string, std::string>& query) {
  // Held for the whole request, because the web workers share one reader and a reader takes one
  // call at a time.
  std::lock_guard lock(webReaderMutex_);
  std::string error;
  // While the open fails, the reader stays empty and the next request tries again; once open, it
  // is kept for later requests.
  if (!webReader_) webReader_ = HistoryReader::open(file(), &error);
  if (!webReader_) return failure(503, error);
  HistoryReader* reader = &*webReader_;
  auto get = [&](const char* key) -> std::string {
    auto it = query.find(key);
    return it == query.end() ? std::string() : it->second;
  };
  std::vector<std::string> vars = splitNames(get("vars"));
  for (std::string& n : vars) {
    const Variable* v = catalog_->find(n);
    if (!v) return failure(404, "unknown variable '" + n + "'");
    // Replaced by the catalog's spelling, the one the rows are stored under.
    n = v->name;
  }
  const int64_t nowPlant = now().first;
  TimeRange range;
  for (auto [key, out] : {std::pair{"from", &range.fromPlantMs}, std::pair{"to", &range.toPlantMs}}) {
    const std::string t = get(key);
    if (t.empty()) continue;
    *out = parsePlantTime(t, nowPlant);
    if (!*out) return failure(400, std::string(key) + ": '" + t + "' is no time (2026-12-25T08:00 or 08:00)");
  }
  const std::string widthText = get("width");
  std::vector<StoredChange> rows;
  if (!widthText.empty()) {
    const int width = std::atoi(widthText.c_str());
    // atoi gives 0 for text that is no number, which is refused here with the other bad widths.
    // Names are required because trend() thins per variable and, unlike changes(), returns nothing
    // for an empty list.
    if (width <= 0 || width > 10000 || vars.empty()) return failure(400, "width needs vars and a number of points 1..10000");
    // Without bounds the chart shows the last hour, 3 600 000 ms.
    rows = reader->trend(vars, range.fromPlantMs.value_or(nowPlant - 3'600'000), range.toPlantMs.value_or(nowPlant), width);
  } else {
    // At most a million rows; when more match, the oldest of the range are returned.
    rows = reader->changes(vars, range, 1'000'000);
  }
  if (get("format") == "csv") {
    std::ostringstream out;
    writeChangesCsv(out, rows);
    return RouteReply{200, "text/csv; charset=utf-8", out.str()};
  }
  return RouteReply{200, "application/json", changesJson(rows)};
}

RouteReply HistoryRoom::runsRoute(const std::map<std::string, std::string>& query) {
  constexpr int64_t kDayMs = 86'400'000;
  // The newest runs (an open one too: its start is written when it starts) are committed first.
  store_->flush(std::chrono::seconds(2));
  std::string error;
  std::optional<HistoryReader> reader = HistoryReader::open(file(), &error);
  if (!reader) return failure(503, error);
  const int64_t nowPlant = now().first;
  // Midnight of the current plant day, with the remainder kept positive for times before 1970. At
  // 90 000 000 ms the remainder is 3 600 000, so the day began at 86 400 000.
  const int64_t today = nowPlant - ((nowPlant % kDayMs) + kDayMs) % kDayMs;
  // Both ends are inclusive, so the day stops one millisecond before the next midnight.
  TimeRange range{today, today + kDayMs - 1};
  for (auto [key, out] : {std::pair{"from", &range.fromPlantMs}, std::pair{"to", &range.toPlantMs}}) {
    auto it = query.find(key);
    if (it == query.end() || it->second.empty()) continue;
    *out = parsePlantTime(it->second, nowPlant);
    if (!*out) return failure(400, std::string(key) + ": '" + it->second + "' is no time (2026-12-25T08:00 or 08:00)");
  }
  // The given bounds replace today's one by one, so a `from` of tomorrow without a `to` ends up
  // after the end and is refused here.
  if (*range.toPlantMs < *range.fromPlantMs || *range.toPlantMs - *range.fromPlantMs > 31 * kDayMs)
    return failure(400, "from..to must be a range of at most 31 days");
  const std::vector<RunRecord> runs = reader->runs(range);
  json list = json::array();
  for (const RunRecord& r : runs) {
    // An open run is measured up to now, while its end stays null in the reply. max() gives 0
    // seconds, not a negative length, if the plant clock stands before the start.
    const int64_t end = r.endPlantMs.value_or(std::max(nowPlant, r.startPlantMs));
    list.push_back(json{{"output", r.output}, {"slot", r.slot ? json(*r.slot) : json(nullptr)}, {"startMs", r.startPlantMs},
                        {"start", isoPlantTime(r.startPlantMs)}, {"endMs", r.endPlantMs ? json(*r.endPlantMs) : json(nullptr)},
                        {"end", r.endPlantMs ? json(isoPlantTime(*r.endPlantMs)) : json(nullptr)},
                        {"seconds", static_cast<double>(end - r.startPlantMs) / 1000.0}});
  }
  // A slot is missed once its grace has passed without a run of its own, if the history was
  // recording by its time (before the first record nothing can be told).
  const std::optional<int64_t> recordedFrom = reader->firstPlantMs();
  // open() sets just the period in the checks' settings, so they use this same default grace. If
  // it becomes an option, both places must get it, or the page and the checks will disagree.
  const int64_t graceMs = PlantCheckSettings{}.graceMs;
  json missed = json::array();
  // Rounded down to midnight, so a range from 08:00 still looks at that day's slots; those before
  // 08:00 are then skipped one by one.
  const int64_t firstDay = *range.fromPlantMs - ((*range.fromPlantMs % kDayMs) + kDayMs) % kDayMs;
  for (int64_t day = firstDay; day <= *range.toPlantMs; day += kDayMs) {
    for (const orvante::plant::ScheduleSlot& slot : orvante::plant::kSchedule) {
      const int64_t at = day + int64_t{slot.secondOfDay} * 1000;
      if (at < *range.fromPlantMs || at > *range.toPlantMs || at + graceMs > nowPlant || !recordedFrom || *recordedFrom > at) continue;
      // A run stands for a slot only with the same number and a start on the same day, so
      // yesterday's run of slot 3 does not cover today's. Manual runs have no slot and match none.
      const bool ran = std::any_of(runs.begin(), runs.end(), [&](const RunRecord& r) {
        return r.slot == slot.number && r.startPlantMs >= day && r.startPlantMs < day + kDayMs;
      });
      if (!ran) missed.push_back(json{{"slot", slot.number}, {"time", isoPlantTime(at)}, {"atMs", at}});
    }
  }
  return jsonReply(200, json{{"from", isoPlantTime(*range.fromPlantMs)}, {"to", isoPlantTime(*range.toPlantMs)},
                             {"runs", list}, {"missed", missed}});
}

RouteReply HistoryRoom::alarmsRoute() {
  json list = json::array();
  std::size_t count = 0;
  for (const AlarmRecord& a : alarms_->list()) {
    list.push_back(alarmJson(a));
    // The list holds the normal alarms too, but the count is of those that still need attention:
    // the comparison adds 0 or 1.
    count += a.state != AlarmState::Normal;
  }
  return jsonReply(200, json{{"count", count}, {"alarms", list}});
}

RouteReply HistoryRoom::ackRoute(std::string_view name, std::string_view who) {
  std::string text;
  if (!ackCommand(name, who, &text)) return failure(404, text);
  // An alarm with nothing to acknowledge is still a 200, with `acknowledged` false; the 404 above
  // is for unknown names.
  return jsonReply(200, json{{"acknowledged", text != "nothing to acknowledge"}, {"alarm", upperCase(name)}});
}

RouteReply HistoryRoom::auditRoute(const std::map<std::string, std::string>& query) {
  store_->flush(std::chrono::seconds(2));
  std::string error;
  std::optional<HistoryReader> reader = HistoryReader::open(file(), &error);
  if (!reader) return failure(503, error);
  std::size_t n = 100;
  // Without `n` the newest 100 entries are returned. Zero, a negative number or text that is no
  // number becomes 1.
  if (auto it = query.find("n"); it != query.end()) n = static_cast<std::size_t>(std::max(1, std::atoi(it->second.c_str())));
  json list = json::array();
  for (const AuditRecord& a : reader->audit(n))
    list.push_back(json{{"time", isoPlantTime(a.plantMs)}, {"who", a.who}, {"action", a.action}, {"variable", a.variable},
                        {"old", a.oldValue}, {"new", a.newValue}, {"refused", a.refused}, {"reason", a.reason}});
  return jsonReply(200, json{{"audit", list}});
}

}  // namespace host::history
