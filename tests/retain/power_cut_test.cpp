// Power cuts at every point of a run of saves. The file operations of real saves (in a scratch
// directory, real syncs) are recorded through the platform's observer seam; a model of what a
// file system keeps across a power cut then builds every state that a cut after each
// operation can leave, and the module's start-up check runs on each one:
//   - data written and not yet synced (fdatasync/fsync of the file) may be missing, wholly or
//     in units of kUnit bytes, each unit independently (writes reach the disk in any order);
//     an emptying (O_TRUNC) not yet synced may be undone as well;
//   - directory changes (creation, rename, removal) since the last sync of the directory may
//     be undone, the later ones first: any prefix of them is kept.
// Every state must restore the last complete save or the one in progress (complete on disk
// already), never an older one, never defaults once a save was complete, never a mix.
// Each sync left out in turn must make some state fail: that shows the model finds the fault
// of the protocol without syncs and that every sync is needed.
// Single-threaded: the test thread plays the publishing step and the writer (no writer thread
// runs, so each save is stored before ValidateRetainBuffer returns).
#include <map>
#include <set>

#include "runtime/retain_testing.h"
#include "tests/retain/retain_fixture.h"

namespace {

using platform::testing::FileCall;
using retain_test::Bytes;
using retain_test::SteppedClock;
using Op = FileCall::Op;
using retain::testing::SyncPoint;

constexpr uint32_t kArea = 28;
constexpr size_t kUnit = 16;
const Bytes kHash = {0x5A, 0xFE, 0x70, 0xDA, 0x7A, 0x01};

Bytes values(int k) {
  Bytes v(kArea);
  const uint32_t bits = static_cast<uint32_t>(k) * 0x9E3779B1u;
  for (size_t i = 0; i < kArea; ++i) v[i] = (bits >> i) & 1;
  return v;
}

// ---- the recording ------------------------------------------------------------------------

// An operation that was made.
struct Recorded {
  Op op;
  std::string path, to;
  int file = -1;
  bool exclusive = false;
  Bytes data;
};
// An operation, or a mark the scenario sets between them: a save begins, or one is complete
// (a save stored, or the values a start-up restored).
struct Entry {
  enum Kind { kOperation, kSaveBegins, kSaveComplete } kind;
  Recorded operation;
  Bytes values;
};

// Records the operations made; refuses everything from the `die_at`-th operation of kind
// `die_op` on (the process is killed there: nothing after it reaches the files).
struct Recorder : platform::testing::FileCallObserver {
  std::vector<Entry> log;
  std::optional<Op> die_op;
  int die_at = 0, seen = 0;
  bool dead = false;
  int before(const FileCall& c) override {
    if (die_op && c.op == *die_op && ++seen == die_at) dead = true;
    return dead ? EIO : 0;
  }
  void after(const FileCall& c, int error) override {
    if (error != 0) return;
    Recorded r{c.op, c.path ? c.path : "", c.to ? c.to : "", c.file, c.exclusive, {}};
    if (c.op == Op::kWrite) {
      const auto* p = static_cast<const uint8_t*>(c.data);
      r.data.assign(p, p + c.size);
    }
    log.push_back({Entry::kOperation, std::move(r), {}});
  }
  void killAt(Op op, int nth) {
    die_op = op;
    die_at = nth;
    seen = 0;
    dead = false;
  }
  void revive() {
    die_op.reset();
    dead = false;
  }
};

// ---- the model of the disk ------------------------------------------------------------------

struct Inode {
  Bytes durable;
  // Not yet synced, in order: a write of a unit (offset, bytes), or an emptying (nullopt).
  std::vector<std::optional<std::pair<size_t, Bytes>>> pending;
};

struct DirChange {
  enum Kind { kLink, kRename, kUnlink } kind;
  std::string name, to;
  int inode = -1;
};

using Names = std::map<std::string, int>;

void apply(Names& names, const DirChange& d) {
  switch (d.kind) {
    case DirChange::kLink: names[d.name] = d.inode; break;
    case DirChange::kRename:
      if (auto it = names.find(d.name); it != names.end()) {
        const int inode = it->second;
        names.erase(it);
        names[d.to] = inode;
      }
      break;
    case DirChange::kUnlink: names.erase(d.name); break;
  }
}

class Disk {
 public:
  // What the files hold now as the running system sees them (page cache).
  void replay(const Recorded& r) {
    switch (r.op) {
      case Op::kOpenForReading:
        files_[r.file] = {names_.at(r.path), 0};
        break;
      case Op::kCreate: {
        auto it = names_.find(r.path);
        int inode;
        if (it != names_.end() && !r.exclusive) {
          inode = it->second;
          inodes_[inode].pending.push_back(std::nullopt);
          current_[inode].clear();
        } else {
          inode = static_cast<int>(inodes_.size());
          inodes_.emplace_back();
          current_.emplace_back();
          change({DirChange::kLink, r.path, "", inode});
        }
        files_[r.file] = {inode, 0};
        break;
      }
      case Op::kWrite: {
        auto& [inode, offset] = files_.at(r.file);
        Bytes& now = current_[inode];
        if (now.size() < offset + r.data.size()) now.resize(offset + r.data.size());
        std::copy(r.data.begin(), r.data.end(), now.begin() + static_cast<long>(offset));
        // Split at unit boundaries of the file.
        for (size_t done = 0; done < r.data.size();) {
          const size_t at = offset + done;
          const size_t n = std::min(r.data.size() - done, kUnit - at % kUnit);
          inodes_[inode].pending.push_back(std::pair{at, Bytes(r.data.begin() + static_cast<long>(done),
                                                              r.data.begin() + static_cast<long>(done + n))});
          done += n;
        }
        offset += r.data.size();
        break;
      }
      case Op::kSyncData: {
        Inode& in = inodes_[files_.at(r.file).first];
        in.durable = current_[files_.at(r.file).first];
        in.pending.clear();
        break;
      }
      case Op::kClose: files_.erase(r.file); break;
      case Op::kRename: change({DirChange::kRename, r.path, r.to, -1}); break;
      case Op::kRemove: change({DirChange::kUnlink, r.path, "", -1}); break;
      case Op::kSyncDirectory:
        durable_names_ = names_;
        dir_pending_.clear();
        break;
    }
  }

  // Puts a file on disk, durable, as it stands before the recording.
  void seed(const std::string& name, const Bytes& content) {
    const int inode = static_cast<int>(inodes_.size());
    inodes_.push_back({content, {}});
    current_.push_back(content);
    names_[name] = inode;
    durable_names_[name] = inode;
  }

  // Every (current, backup) pair of file contents that a power cut now can leave.
  using State = std::pair<std::optional<Bytes>, std::optional<Bytes>>;
  std::set<State> statesAfterACut() const {
    std::set<State> out;
    std::map<int, std::set<Bytes>> possible;
    for (size_t kept = 0; kept <= dir_pending_.size(); ++kept) {
      Names names = durable_names_;
      for (size_t i = 0; i < kept; ++i) apply(names, dir_pending_[i]);
      auto contents = [&](const char* name) -> std::vector<std::optional<Bytes>> {
        auto it = names.find(name);
        if (it == names.end()) return {std::nullopt};
        auto [slot, fresh] = possible.try_emplace(it->second);
        if (fresh) slot->second = contentsOf(inodes_[it->second]);
        return {slot->second.begin(), slot->second.end()};
      };
      for (const auto& c : contents(rb_file))
        for (const auto& b : contents(rb_file_bckp)) out.insert({c, b});
    }
    return out;
  }

 private:
  void change(const DirChange& d) {
    apply(names_, d);
    dir_pending_.push_back(d);
  }
  // Each pending item kept or lost, independently, applied in order over the durable bytes.
  static std::set<Bytes> contentsOf(const Inode& in) {
    const size_t n = in.pending.size();
    EXPECT_LE(n, 16u) << "more pending writes than the model enumerates";
    std::set<Bytes> out;
    for (uint32_t mask = 0; mask < (1u << std::min<size_t>(n, 16)); ++mask) {
      Bytes b = in.durable;
      for (size_t i = 0; i < n; ++i) {
        if (!(mask & (1u << i))) continue;
        if (!in.pending[i]) {
          b.clear();
          continue;
        }
        const auto& [at, bytes] = *in.pending[i];
        if (b.size() < at + bytes.size()) b.resize(at + bytes.size());
        std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<long>(at));
      }
      out.insert(b);
    }
    return out;
  }

  std::vector<Inode> inodes_;
  std::vector<Bytes> current_;
  Names names_, durable_names_;
  std::vector<DirChange> dir_pending_;
  std::map<int, std::pair<int, size_t>> files_;  // file number -> inode, position
};

// ---- the test -----------------------------------------------------------------------------

class PowerCutTest : public retain_test::RetainDirTest {
 protected:
  void SetUp() override {
    RetainDirTest::SetUp();
    static char id[] = "5AFE70DA7A01";
    PLC_ID = id;
  }
  void TearDown() override {
    retain::testing::leaveOutSyncs(0);
    RetainDirTest::TearDown();
  }

 public:
  // A start of the runtime: the start-up check and the restore of the values, as a mark of
  // what the run now holds. Recorded, since the start-up makes the restored file durable.
  void start() {
    retain::initRetainInfo(kArea);
    recorder.revive();
    if (CheckRetainBuffer() == 1) {
      Bytes restored(kArea, 0xEE);
      for (uint32_t i = 0; i < kArea; ++i) Remind(i, 1, &restored[i]);
      std::fclose(retain_buffer);
      retain_buffer = nullptr;
      recorder.log.push_back({Entry::kSaveComplete, {}, restored});
    }
  }
  // One save of values(k), due one step later.
  void save(int k) {
    SteppedClock::now.tv_sec += 2;
    // A process killed before makes nothing of it.
    if (!recorder.dead) recorder.log.push_back({Entry::kSaveBegins, {}, values(k)});
    saveValues(values(k));
    if (!recorder.dead && retain::currentFileKnownComplete()) recorder.log.push_back({Entry::kSaveComplete, {}, values(k)});
  }

  // Replays the log and runs the start-up check on every state a cut can leave after each
  // operation. Returns the violations found (the first few described in `report`).
  int check(std::string* report) {
    const unsigned mask_used = left_out;
    retain::testing::leaveOutSyncs(retain::testing::kEverySync);  // the checks' own syncs
    orvante::test::ScratchDir check_dir{"orvante-power-cut-check-"};
    std::map<Disk::State, std::optional<Bytes>> decided;  // the start-up's result per state
    auto decide = [&](const Disk::State& s) -> std::optional<Bytes> {
      if (auto it = decided.find(s); it != decided.end()) return it->second;
      std::filesystem::remove(rb_file);
      std::filesystem::remove(rb_file_bckp);
      if (s.first) retain_test::writeFile(rb_file, *s.first);
      if (s.second) retain_test::writeFile(rb_file_bckp, *s.second);
      std::optional<Bytes> result;
      if (CheckRetainBuffer() == 1) {
        Bytes restored(kArea, 0xEE);
        for (uint32_t i = 0; i < kArea; ++i) Remind(i, 1, &restored[i]);
        std::fclose(retain_buffer);
        retain_buffer = nullptr;
        result = restored;
      }
      decided[s] = result;
      return result;
    };

    Disk disk;
    for (const auto& [name, content] : seeded) disk.seed(name, content);
    std::optional<Bytes> complete = seeded_complete, in_progress;
    int violations = 0, cut_points = 0;
    auto cutHere = [&](size_t at) {
      ++cut_points;
      for (const Disk::State& s : disk.statesAfterACut()) {
        const std::optional<Bytes> got = decide(s);
        const bool ok = (got && (got == complete || got == in_progress)) || (!got && !complete);
        if (ok) continue;
        if (++violations <= 3) {
          *report += "cut after entry " + std::to_string(at) + ": restored " +
                     (got ? "a save" : std::string("defaults")) +
                     (got && got != complete && got != in_progress ? " other than the last or the one in progress" : "") +
                     "; current " + (s.first ? std::to_string(s.first->size()) + " bytes" : "missing") +
                     ", backup " + (s.second ? std::to_string(s.second->size()) + " bytes" : "missing") + "\n";
        }
      }
    };
    cutHere(0);
    for (size_t i = 0; i < recorder.log.size(); ++i) {
      const Entry& e = recorder.log[i];
      switch (e.kind) {
        case Entry::kOperation:
          disk.replay(e.operation);
          cutHere(i + 1);
          break;
        case Entry::kSaveBegins: in_progress = e.values; break;
        case Entry::kSaveComplete:
          complete = e.values;
          in_progress.reset();
          break;
      }
    }
    retain::testing::leaveOutSyncs(mask_used);
    *report += std::to_string(cut_points) + " cut points, " + std::to_string(decided.size()) + " distinct states\n";
    return violations;
  }

  void leaveOut(unsigned mask) {
    left_out = mask;
    retain::testing::leaveOutSyncs(mask);
  }

 public:
  // Puts a file in place before the run, as durable; `complete`: it holds the last complete
  // save.
  void seedFile(const char* name, const Bytes& content, bool complete = false) {
    retain_test::writeFile(name, content);
    seeded.emplace_back(name, content);
    if (complete) {
      Bytes v(content.begin() + 8 + static_cast<long>(kHash.size()),
              content.begin() + 8 + static_cast<long>(kHash.size() + kArea));
      seeded_complete = v;
    }
  }

  // Runs one scenario in a fresh directory with the syncs of `mask` left out, then checks
  // every cut. Returns the violations.
  int runScenario(void (*scenario)(PowerCutTest&, Recorder&), unsigned mask, std::string* report) {
    orvante::test::ScratchDir dir{"orvante-power-cut-"};
    recorder = Recorder{};
    seeded.clear();
    seeded_complete.reset();
    retain::resetLastSave();
    leaveOut(mask);
    platform::testing::setFileCallObserver(&recorder);
    scenario(*this, recorder);
    platform::testing::setFileCallObserver(nullptr);
    return check(report);
  }

  Recorder recorder;

 protected:
  std::vector<std::pair<std::string, Bytes>> seeded;
  std::optional<Bytes> seeded_complete;
  unsigned left_out = 0;
};

// The scenarios: each drives real saves and starts while the recorder listens.
struct Scenario {
  const char* name;
  void (*run)(PowerCutTest& t, Recorder& r);
  unsigned needs;  // the syncs whose absence this scenario shows
};

void rotations(PowerCutTest& t, Recorder&) {
  t.start();  // nothing yet: defaults
  for (int k = 1; k <= 4; ++k) t.save(k);
}

// Killed between a save's write and its data sync: the next start finds the complete file in
// the page cache and restores it; it must be what survives from then on.
void killedBeforeTheDataSync(PowerCutTest& t, Recorder& r) {
  t.start();
  t.save(1);
  t.save(2);
  r.killAt(Op::kSyncData, 1);
  t.save(3);
  t.start();
  t.save(4);
  t.save(5);
}

// Killed before a save's directory sync: the start restores the new file, whose name (and the
// rename of its predecessor) must become durable before it rotates.
void killedBeforeTheDirectorySync(PowerCutTest& t, Recorder& r) {
  t.start();
  t.save(1);
  r.killAt(Op::kSyncDirectory, 1);
  t.save(2);
  t.save(3);  // the process is dead: nothing of this one is made
  t.start();
  t.save(4);
  t.save(5);
}

// A torn current file and a good backup on disk: the start restores the backup, the saves
// write the current file in place and then rotate.
void inPlaceAfterStartingFromTheBackup(PowerCutTest& t, Recorder&) {
  Bytes torn = retain_test::retainFile(kArea, kHash, values(8));
  torn.resize(20);
  t.seedFile(rb_file, torn);
  t.seedFile(rb_file_bckp, retain_test::retainFile(kArea, kHash, values(7)), true);
  t.start();
  for (int k = 1; k <= 3; ++k) t.save(k);
}

// The backup's name is taken by a directory: saves are written aside and replace the current
// file.
void replacementWithoutBackup(PowerCutTest& t, Recorder&) {
  std::filesystem::create_directories(std::string(rb_file_bckp) + "/occupied");
  t.start();
  for (int k = 1; k <= 4; ++k) t.save(k);
}

const Scenario kScenarios[] = {
    {"rotations", rotations, SyncPoint::kNewFile | SyncPoint::kSaveDirectory},
    {"killed before the data sync", killedBeforeTheDataSync, SyncPoint::kRestoredFile},
    {"killed before the directory sync", killedBeforeTheDirectorySync, SyncPoint::kRestoredDirectory},
    {"in place after starting from the backup", inPlaceAfterStartingFromTheBackup, SyncPoint::kNewFile},
    {"replacement without a backup", replacementWithoutBackup,
     SyncPoint::kTemporaryFile | SyncPoint::kReplacedDirectory},
};

TEST_F(PowerCutTest, EveryCutRestoresTheLastCompleteSaveOrTheOneInProgress) {
  for (const Scenario& s : kScenarios) {
    std::string report;
    EXPECT_EQ(runScenario(s.run, 0, &report), 0) << s.name << "\n" << report;
    std::printf("%s: %s", s.name, report.c_str());
  }
}

TEST_F(PowerCutTest, EachSyncLeftOutLetsACutLoseTheLastCompleteSave) {
  // The saves without any sync, as they were written before, and then each sync alone.
  struct Case {
    const char* name;
    unsigned left_out;
  } cases[] = {
      {"every sync (the saves as they were written before)", SyncPoint::kEverySync},
      {"the sync of the restored file", SyncPoint::kRestoredFile},
      {"the sync of the directory after the start-up", SyncPoint::kRestoredDirectory},
      {"the sync of the new current file", SyncPoint::kNewFile},
      {"the sync of the directory after a save", SyncPoint::kSaveDirectory},
      {"the sync of the temporary file", SyncPoint::kTemporaryFile},
      {"the sync of the directory after the replacement", SyncPoint::kReplacedDirectory},
  };
  for (const Case& c : cases) {
    int violations = 0;
    std::string found;
    for (const Scenario& s : kScenarios) {
      if ((s.needs & c.left_out) == 0) continue;
      std::string report;
      const int v = runScenario(s.run, c.left_out, &report);
      violations += v;
      if (v > 0) found += std::string("  ") + s.name + ": " + std::to_string(v) + " failing states; " + report;
    }
    EXPECT_GT(violations, 0) << "without " << c.name << ", no cut lost anything";
    std::printf("without %s:\n%s", c.name, found.c_str());
  }
}

}  // namespace
