// history.db's writer (see history_store.h): the queue, the writer thread's batches, pruning,
// and opening with a damaged file moved aside.
#include "host/history/history_store.h"

#include <ctime>
#include <map>
#include <system_error>

#include "host/history/history_schema.h"
#include "host/history/sqlite_db.h"

namespace host::history {
namespace fs = std::filesystem;

namespace {

// Sixteen characters, eight date digits, T, six time digits and Z, so the buffer has room to
// spare. There are no colons or spaces, because open() puts the stamp into a file name.
std::string utcStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Whether the file is a sound database: its schema can be read and the quick check passes.
bool looksSound(Database& db, std::string* why) {
  Statement check = db.prepare("PRAGMA quick_check");
  if (!check) {
    *why = db.error();
    return false;
  }
  const int rc = check.step();
  if (rc != SQLITE_ROW) {
    *why = db.error();
    return false;
  }
  const std::string result = check.text(0);
  if (result != "ok") {
    *why = result;
    return false;
  }
  return true;
}

}  // namespace

// These strings are stored in the database's state columns, and open() both filters on 'normal'
// and parses the rest back. Changing one would make rows already written unreadable as that state.
std::string_view alarmStateName(AlarmState state) {
  switch (state) {
    case AlarmState::Normal: return "normal";
    case AlarmState::ActiveUnacked: return "active-unacked";
    case AlarmState::ActiveAcked: return "active-acked";
    case AlarmState::ClearedUnacked: return "cleared-unacked";
  }
  return "normal";
}

// Wording apart from the stored form: writes use alarmStateName, so a change here leaves existing
// rows readable.
std::string_view alarmStateText(AlarmState state) {
  switch (state) {
    case AlarmState::Normal: return "normal";
    case AlarmState::ActiveUnacked: return "active, unacknowledged";
    case AlarmState::ActiveAcked: return "active, acknowledged";
    case AlarmState::ClearedUnacked: return "cleared, unacknowledged";
  }
  return "normal";
}

// Searches through alarmStateName, so the two directions cannot drift apart. A new state has to be
// added to this list too, or its stored name comes back as nullopt.
std::optional<AlarmState> alarmStateFromName(std::string_view name) {
  for (AlarmState s : {AlarmState::Normal, AlarmState::ActiveUnacked, AlarmState::ActiveAcked, AlarmState::ClearedUnacked})
    if (alarmStateName(s) == name) return s;
  return std::nullopt;
}

// The connection and what is prepared on it. open() uses it before the thread starts; after that
// writeBatch does, on the writer thread. `db` is declared first so that it is destroyed last,
// after the statements that depend on it.
struct HistoryStore::Writer {
  Database db;
  Statement insertChange, insertVariable, upsertRun, insertLog, insertAudit, insertAlarmEvent, upsertAlarm;
  std::map<std::string, int64_t> variableIds;
  // INT64_MIN means no change or log entry has been written since opening; prune() then skips the
  // age step, which has no "now" to count back from.
  int64_t newestPlantMs = INT64_MIN;

  bool prepare(std::string* error) {
    // WAL lets readers go on while a batch commits. The schema must run before the statements
    // below are prepared, since preparing needs the tables to exist; IF NOT EXISTS makes it
    // harmless on an existing file.
    if (db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=2000;") != SQLITE_OK ||
        db.exec(kSchema) != SQLITE_OK) {
      *error = db.error();
      return false;
    }
    insertChange = db.prepare("INSERT INTO changes(plant_ms, utc_ms, tick, variable_id, value, number) VALUES(?,?,?,?,?,?)");
    // The update that changes nothing is there for RETURNING: with DO NOTHING a name already in
    // the table would give no row, and so no id.
    insertVariable = db.prepare("INSERT INTO variables(name) VALUES(?) ON CONFLICT(name) DO UPDATE SET name=name RETURNING id");
    // A run written again with the same output and start fills in its end and length; slot and
    // start_tick stay as first inserted.
    upsertRun = db.prepare(
        "INSERT INTO runs(output, start_plant_ms, end_plant_ms, length_ms, slot, start_tick) VALUES(?,?,?,?,?,?) "
        "ON CONFLICT(output, start_plant_ms) DO UPDATE SET end_plant_ms=excluded.end_plant_ms, length_ms=excluded.length_ms");
    insertLog = db.prepare("INSERT INTO log(plant_ms, utc_ms, tick, level, number, text) VALUES(?,?,?,?,?,?)");
    insertAudit = db.prepare(
        "INSERT INTO audit(plant_ms, utc_ms, who, action, variable, old_value, new_value, refused, reason) "
        "VALUES(?,?,?,?,?,?,?,?,?)");
    insertAlarmEvent = db.prepare("INSERT INTO alarm_events(plant_ms, utc_ms, name, state, text, by) VALUES(?,?,?,?,?,?)");
    upsertAlarm = db.prepare(
        "INSERT INTO alarms(name, severity, state, text, active_since_plant_ms, changed_plant_ms) VALUES(?,?,?,?,?,?) "
        "ON CONFLICT(name) DO UPDATE SET severity=excluded.severity, state=excluded.state, text=excluded.text, "
        "active_since_plant_ms=excluded.active_since_plant_ms, changed_plant_ms=excluded.changed_plant_ms");
    if (!insertChange || !insertVariable || !upsertRun || !insertLog || !insertAudit || !insertAlarmEvent || !upsertAlarm) {
      *error = db.error();
      return false;
    }
    return true;
  }

  // One statement run to its end; false on an error.
  static bool run(Statement& s) {
    const int rc = s.step();
    s.reset();
    return rc == SQLITE_DONE || rc == SQLITE_ROW;
  }

  bool variableId(const std::string& name, int64_t* id) {
    if (auto it = variableIds.find(name); it != variableIds.end()) {
      *id = it->second;
      return true;
    }
    insertVariable.bind(1, name);
    const bool ok = insertVariable.step() == SQLITE_ROW;
    // The id is read before the reset, while the statement still stands on its row, and cached
    // only if the insert succeeded.
    if (ok) *id = insertVariable.integer(0);
    insertVariable.reset();
    if (ok) variableIds.emplace(name, *id);
    return ok;
  }

  // Picks the statement by the record's type. An alarm is what remains at the end, where std::get
  // throws on anything else, so a new record type needs its own branch above it.
  bool write(const HistoryRecord& record) {
    if (const auto* c = std::get_if<ChangeRecord>(&record)) {
      int64_t id = 0;
      if (!variableId(c->variable, &id)) return false;
      newestPlantMs = std::max(newestPlantMs, c->plantMs);
      insertChange.bind(1, c->plantMs).bind(2, c->utcMs).bind(3, int64_t{c->tick}).bind(4, id).bind(5, c->value).bind(6, c->number);
      return run(insertChange);
    }
    if (const auto* r = std::get_if<RunRecord>(&record)) {
      std::optional<int64_t> length;
      // A run still open has neither end nor length. One from 1,000 to 61,000 gets length 60,000.
      if (r->endPlantMs) length = *r->endPlantMs - r->startPlantMs;
      std::optional<int64_t> slot;
      if (r->slot) slot = *r->slot;
      upsertRun.bind(1, r->output).bind(2, r->startPlantMs).bind(3, r->endPlantMs).bind(4, length).bind(5, slot).bind(6, int64_t{r->startTick});
      return run(upsertRun);
    }
    if (const auto* l = std::get_if<LogEntry>(&record)) {
      newestPlantMs = std::max(newestPlantMs, l->plantMs);
      insertLog.bind(1, l->plantMs).bind(2, l->utcMs).bind(3, int64_t{l->tick}).bind(4, int64_t{l->level}).bind(5, int64_t{l->id}).bind(6, l->text);
      return run(insertLog);
    }
    if (const auto* a = std::get_if<AuditRecord>(&record)) {
      insertAudit.bind(1, a->plantMs).bind(2, a->utcMs).bind(3, a->who).bind(4, a->action).bind(5, a->variable)
          .bind(6, a->oldValue).bind(7, a->newValue).bind(8, int64_t{a->refused ? 1 : 0}).bind(9, a->reason);
      return run(insertAudit);
    }
    const auto& al = std::get<AlarmRecord>(record);
    // The event is appended to the alarm's past, then its single row in `alarms` is replaced. Both
    // are in the batch's transaction, so the two tables agree.
    insertAlarmEvent.bind(1, al.changedPlantMs).bind(2, al.utcMs).bind(3, al.name).bind(4, alarmStateName(al.state)).bind(5, al.text).bind(6, al.by);
    if (!run(insertAlarmEvent)) return false;
    upsertAlarm.bind(1, al.name).bind(2, int64_t{al.severity}).bind(3, alarmStateName(al.state)).bind(4, al.text)
        .bind(5, al.activeSincePlantMs).bind(6, al.changedPlantMs);
    return run(upsertAlarm);
  }

  // One small step of pruning: rows past the age, then, while the file is too large, the
  // oldest rows. Inside the batch's transaction.
  bool prune(const HistoryConfig& config) {
    if (newestPlantMs != INT64_MIN) {
      // Age counts from the newest plant time written, not the wall clock, so simulated days age
      // too. With keepDays 10, rows more than 864,000,000 ms older than that go, at most pruneStep
      // per table and batch; a backlog wears down over later batches.
      const int64_t cutoff = newestPlantMs - config.keepDays * 86'400'000;
      for (const PrunedTable& t : kPrunedTables) {
        const std::string sql = "DELETE FROM " + std::string(t.table) + " WHERE rowid IN (SELECT rowid FROM " +
                                std::string(t.table) + " WHERE " + std::string(t.timeColumn) + " < ? LIMIT ?)";
        Statement s = db.prepare(sql);
        s.bind(1, cutoff).bind(2, config.pruneStep);
        if (!run(s)) return false;
      }
    }
    // Deleting rows moves pages to the free list without shrinking the file, so free pages are
    // subtracted; otherwise pruning would never see its own effect. 1,000 pages with 200 free at
    // 4,096 bytes count as 3,276,800 bytes.
    Statement pages = db.prepare("SELECT (SELECT page_count FROM pragma_page_count) - (SELECT freelist_count FROM pragma_freelist_count), "
                                 "(SELECT page_size FROM pragma_page_size)");
    if (!pages || pages.step() != SQLITE_ROW) return false;
    const int64_t used = pages.integer(0) * pages.integer(1);
    if (used <= config.maxBytes) return true;
    // Size takes rows only from these two tables, lowest rowid first; audit, alarm events and runs
    // leave by age alone.
    for (std::string_view table : {"changes", "log"}) {
      Statement s = db.prepare("DELETE FROM " + std::string(table) + " WHERE rowid IN (SELECT rowid FROM " + std::string(table) +
                               " ORDER BY rowid LIMIT ?)");
      s.bind(1, config.pruneStep);
      if (!run(s)) return false;
    }
    return true;
  }
};

HistoryStore::HistoryStore(HistoryConfig config) : config_(std::move(config)), writer_(std::make_unique<Writer>()) {}

HistoryStore::~HistoryStore() { stop(); }

std::unique_ptr<HistoryStore> HistoryStore::open(const HistoryConfig& config, std::string* note, std::string* error) {
  std::unique_ptr<HistoryStore> store(new HistoryStore(config));
  Writer& w = *store->writer_;
  std::error_code ec;
  // Asked before the open, which may create the file: a new one needs no check.
  const bool existed = fs::exists(config.file, ec);
  std::string why;
  if (!w.db.open(config.file, false, error)) return nullptr;
  if (existed && !looksSound(w.db, &why)) {
    // A file that cannot be read or written here (a read-only or unreadable state directory)
    // is not damaged: it is left as it is and the history is not kept in this run.
    const int code = w.db.errorCode() & 0xFF;
    // The mask leaves the primary result code, so extended ones match as well: SQLITE_IOERR_READ,
    // 266, becomes 10, SQLITE_IOERR.
    if (code == SQLITE_READONLY || code == SQLITE_CANTOPEN || code == SQLITE_PERM || code == SQLITE_AUTH ||
        code == SQLITE_IOERR || code == SQLITE_BUSY || code == SQLITE_LOCKED) {
      *error = config.file.string() + " cannot be used (" + why + ")";
      return nullptr;
    }
    w.db.close();
    const fs::path aside = config.file.string() + ".corrupt-" + utcStamp();
    fs::rename(config.file, aside, ec);
    if (ec) {
      *error = config.file.string() + " is damaged (" + why + ") and cannot be moved aside: " + ec.message();
      return nullptr;
    }
    // A leftover -wal must not lie beside the new database under its name. It may hold commits not
    // yet in the main file, so it follows that file under the matching name; -shm is only an index
    // that SQLite can rebuild.
    for (const char* suffix : {"-wal", "-shm"}) {
      const fs::path side = config.file.string() + suffix;
      if (!fs::exists(side, ec)) continue;
      if (std::string_view(suffix) == "-wal") fs::rename(side, aside.string() + suffix, ec);
      else fs::remove(side, ec);
    }
    *note = config.file.string() + " was damaged (" + why + "): moved aside to " + aside.filename().string() +
            "; a new history starts";
    if (!w.db.open(config.file, false, error)) return nullptr;
  }
  if (!w.prepare(error)) {
    *error = config.file.string() + ": " + *error;
    return nullptr;
  }
  // Alarms that were not normal at the last write are handed on through savedAlarms_. The table
  // has no wall time or acting name, so those stay 0 and empty.
  Statement alarms = w.db.prepare(
      "SELECT name, severity, state, text, active_since_plant_ms, changed_plant_ms FROM alarms WHERE state != 'normal'");
  while (alarms && alarms.step() == SQLITE_ROW) {
    AlarmRecord a{alarms.text(0), static_cast<int>(alarms.integer(1)), alarmStateFromName(alarms.text(2)).value_or(AlarmState::Normal),
                  alarms.text(3), std::nullopt, alarms.integer(5), 0, {}};
    if (!alarms.isNull(4)) a.activeSincePlantMs = alarms.integer(4);
    store->savedAlarms_.push_back(std::move(a));
  }
  return store;
}

void HistoryStore::start() {
  std::lock_guard lock(mutex_);
  if (running_) return;
  running_ = true;
  thread_ = std::thread([this] { run(); });
}

void HistoryStore::stop() {
  {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  // Joined without the mutex, which the writer needs to finish its last batches.
  thread_.join();
  std::lock_guard lock(mutex_);
  running_ = false;
  progress_.notify_all();
}

// False means the record was dropped and counted. A full queue makes the caller wait only if
// waitWhenFull is set and the writer runs; otherwise nobody would make room.
bool HistoryStore::post(HistoryRecord record) {
  std::unique_lock lock(mutex_);
  if (queue_.size() >= config_.queueCapacity) {
    if (!config_.waitWhenFull || !running_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    flushAsked_ = true;
    wake_.notify_all();
    progress_.wait(lock, [&] { return queue_.size() < config_.queueCapacity || stopping_; });
    if (stopping_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
  }
  queue_.push_back(std::move(record));
  ++posted_;
  return true;
}

// Waits for what was accepted before the call: with 120 posted and 100 completed, until 120,
// whatever is posted meanwhile. True means handled, not necessarily written, since failed batches
// count too; it also comes when the writer is not running.
bool HistoryStore::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  const uint64_t target = posted_;
  flushAsked_ = true;
  wake_.notify_all();
  return progress_.wait_for(lock, limit, [&] { return completed_ >= target || !running_; });
}

void HistoryStore::run() {
  std::vector<HistoryRecord> batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait_for(lock, config_.batchInterval, [&] { return stopping_ || flushAsked_; });
    // Cleared before the queue is taken, so a request arriving during the write sets it again and
    // the next wait ends at once.
    flushAsked_ = false;
    const bool last = stopping_;
    if (beforeBatch_) {
      // The hook runs unlocked so that it can post records itself; they join the batch taken just
      // below.
      lock.unlock();
      beforeBatch_();
      lock.lock();
    }
    batch.swap(queue_);
    lock.unlock();
    progress_.notify_all();  // room in the queue again
    writeBatch(batch);
    const uint64_t done = batch.size();
    batch.clear();
    lock.lock();
    completed_ += done;
    progress_.notify_all();
    // Records posted during the last write get another round, which starts without waiting because
    // stopping_ stays set.
    if (last && queue_.empty()) break;
  }
}

// One transaction for the whole batch, pruning included: the first failure rolls everything back
// and counts every record as dropped.
void HistoryStore::writeBatch(std::vector<HistoryRecord>& batch) {
  if (batch.empty()) return;  // nothing to commit: the state of writing is unchanged
  Writer& w = *writer_;
  std::string problem;
  bool ok = w.db.exec("BEGIN") == SQLITE_OK;
  if (ok) {
    for (const HistoryRecord& r : batch) {
      if (!(ok = w.write(r))) break;
    }
  }
  ok = ok && w.prune(config_);
  ok = ok && w.db.exec("COMMIT") == SQLITE_OK;
  if (!ok) {
    // Read before the rollback, whose own result would replace the message.
    problem = w.db.error();
    w.db.exec("ROLLBACK");
    // A rolled-back batch may have inserted variables that are gone again.
    w.variableIds.clear();
    dropped_.fetch_add(batch.size(), std::memory_order_relaxed);
  } else {
    written_.fetch_add(batch.size(), std::memory_order_relaxed);
    batches_.fetch_add(1, std::memory_order_relaxed);
  }
  // Reports only a change of state: after a good batch, two failures in a row call writeState_
  // once, and the next success calls it again.
  if (failing_.exchange(!ok) != !ok && writeState_) writeState_(ok, problem);
}

}  // namespace host::history
