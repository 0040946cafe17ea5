// Crash safety of the retain files: a child process runs the module and is killed with
// SIGKILL at random moments and at the start of saves; after every kill a fresh start must
// restore the newest complete save, never a torn file, and never fall back to defaults once a
// complete save existed. Also the double crash: a kill inside a save, then a kill inside the
// first save of the next run, which the module holds there (ORVANTE_RETAIN_TEST_HOLD) so that
// every such kill lands inside it.
// Threads: the test's thread forks the children; each child runs the module (cycle thread
// included) and a forcing loop on its main thread. The parent never loads the module.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "tests/integration/retain_host.h"
#include "tests/support/scratch_dir.h"

namespace {

using retain_host::kRetained;
using Values = std::array<uint8_t, 28>;
using Clock = std::chrono::steady_clock;

char kId[] = "C0FFEE15600D";
const std::vector<uint8_t> kHash = {0xC0, 0xFF, 0xEE, 0x15, 0x60, 0x0D};
const char kCurrent[] = "retain_buffer_file";
const char kBackup[] = "retain_buffer_file.bak";

// The retained values carry a counter as a Gray code, one bit per edge memory: each step of
// the counter changes exactly one memory, so a save taken while the child steps holds either
// the old or the new counter, never a mix that decodes to something else.
uint32_t gray(uint32_t k) { return k ^ (k >> 1); }
uint32_t fromGray(uint32_t g) {
  for (uint32_t s = 1; s < 32; s <<= 1) g ^= g >> s;
  return g;
}
bool decode(const Values& v, uint32_t* k) {
  uint32_t g = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] > 1) return false;
    g |= uint32_t{v[i]} << i;
  }
  *k = fromGray(g);
  return true;
}

void writeAll(int fd, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    ssize_t w = ::write(fd, b, n);
    if (w <= 0) _exit(3);
    b += w;
    n -= static_cast<size_t>(w);
  }
}

// The child: start as a host does, report what was restored, then keep stepping the counter
// in the retained memories (forced, so the program's own edge updates leave them alone)
// until it is killed.
// With `hold_marker`, each save that writes the current file in place stops right after
// emptying it and creates that file, until the child is killed.
[[noreturn]] void runChild(int report_fd, uint32_t seed, const char* hold_marker) {
  if (hold_marker != nullptr) ::setenv("ORVANTE_RETAIN_TEST_HOLD", hold_marker, 1);
  retain_host::Module m;
  std::string error;
  if (!m.load(&error)) _exit(2);
  *m.PLC_ID = kId;
  // The start-up chain alone first: restore, with no cycle yet, so that the restored values
  // can be read without a race. startPLC below runs the chain again on the same files.
  uint32_t warnings = m.GetLogCount(retain_host::kLogWarning);
  m.init(0, nullptr);
  Values restored = m.retained();
  uint8_t warned = static_cast<uint8_t>(m.GetLogCount(retain_host::kLogWarning) - warnings);
  writeAll(report_fd, restored.data(), restored.size());
  writeAll(report_fd, &warned, 1);

  uint32_t k = 0;
  if (!decode(restored, &k)) _exit(4);
  // Forced before the start: the start's initialisation resets the values and the restore
  // puts the same ones back; the force keeps the first scan from overwriting them.
  for (size_t i = 0; i < kRetained.size(); ++i) {
    uint8_t bit = (gray(k) >> i) & 1;
    m.RegisterDebugVariable(kRetained[i], &bit);
  }
  if (m.startPLC(0, nullptr) != 0) _exit(5);
  writeAll(report_fd, "S", 1);
  std::minstd_rand rng(seed);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25 + rng() % 40));
    uint32_t changed = gray(k) ^ gray(k + 1);
    ++k;
    for (size_t i = 0; i < kRetained.size(); ++i) {
      if (changed & (1u << i)) {
        uint8_t bit = (gray(k) >> i) & 1;
        m.RegisterDebugVariable(kRetained[i], &bit);
      }
    }
  }
}

struct FileState {
  struct stat current{}, backup{};
  bool has_current = false, has_backup = false;
  static FileState now() {
    FileState s;
    s.has_current = ::stat(kCurrent, &s.current) == 0;
    s.has_backup = ::stat(kBackup, &s.backup) == 0;
    return s;
  }
  static bool same(const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
  }
  bool operator==(const FileState& o) const {
    return has_current == o.has_current && has_backup == o.has_backup &&
           (!has_current || same(current, o.current)) && (!has_backup || same(backup, o.backup));
  }
};

bool readReport(int fd, void* out, size_t n, int timeout_ms) {
  auto* b = static_cast<uint8_t*>(out);
  while (n > 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    ssize_t r = ::read(fd, b, n);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

enum class KillAt { Random, RandomLong, SaveStart, FirstSave };

class RetainCrash : public ::testing::Test {
 protected:
  struct Child {
    pid_t pid = -1;
    int fd = -1;
    Values restored{};
    uint8_t warned = 0;
  };

  // Starts a child and waits for its report and for the start of its cycle.
  Child spawn(uint32_t seed, const char* hold_marker = nullptr) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      runChild(fds[1], seed, hold_marker);
    }
    ::close(fds[1]);
    Child c;
    c.pid = pid;
    c.fd = fds[0];
    uint8_t started = 0;
    const auto begun = Clock::now();
    const bool reported = readReport(c.fd, c.restored.data(), c.restored.size(), 30000) &&
                          readReport(c.fd, &c.warned, 1, 30000);
    const bool ok = reported && readReport(c.fd, &started, 1, 30000);
    if (!ok || started != 'S') {
      // Whether it ended by itself (its exit code tells where: see runChild) or hung.
      int status = 0;
      const pid_t ended = ::waitpid(c.pid, &status, WNOHANG);
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun).count();
      if (ended == c.pid) c.pid = -1;
      kill(c);
      ADD_FAILURE() << "the child did not start: " << (reported ? "no start after its report" : "no report")
                    << " after " << waited << " ms; "
                    << (ended > 0 ? (WIFEXITED(status) ? "exit code " + std::to_string(WEXITSTATUS(status))
                                                       : "signal " + std::to_string(WTERMSIG(status)))
                                  : std::string("still running"));
    }
    return c;
  }
  static void kill(Child& c) {
    if (c.pid > 0) {
      ::kill(c.pid, SIGKILL);
      int status = 0;
      ::waitpid(c.pid, &status, 0);
    }
    if (c.fd >= 0) ::close(c.fd);
    c.pid = -1;
    c.fd = -1;
  }
  // Waits until either file changes (rename, creation, truncation, growth), then kills at once.
  static void killAtNextSave(Child& c, Clock::duration limit) {
    FileState before = FileState::now();
    auto end = Clock::now() + limit;
    while (Clock::now() < end && FileState::now() == before) {
    }
    kill(c);
  }

  orvante::test::ScratchDir scratch_{"orvante-retain-it-"};
};

TEST_F(RetainCrash, KilledAtRandomAndAtSaveStartsRestoresTheNewestCompleteSave) {
  const int target_kills = std::getenv("ORVANTE_RETAIN_KILLS") ? std::atoi(std::getenv("ORVANTE_RETAIN_KILLS")) : 300;
  const auto budget = std::chrono::seconds(120);
  const auto start = Clock::now();
  std::mt19937 rng(12345);

  // First run: nothing on disk yet, so defaults and one warning; killed once a save is complete.
  Child c = spawn(1);
  ASSERT_GT(c.pid, 0);
  EXPECT_EQ(c.warned, 1);
  EXPECT_EQ(c.restored, Values{});
  auto wait_end = Clock::now() + std::chrono::seconds(20);
  while (!retain_host::completeValues(kCurrent, kHash) && Clock::now() < wait_end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  kill(c);
  ASSERT_TRUE(retain_host::completeValues(kCurrent, kHash)) << "no complete save in 20 s";

  uint32_t last_k = 0;
  int kills = 1, torn_current = 0, double_torn = 0;
  bool previous_torn = false;
  const KillAt plan[] = {KillAt::SaveStart, KillAt::FirstSave, KillAt::Random,
                         KillAt::FirstSave, KillAt::RandomLong, KillAt::SaveStart,
                         KillAt::Random,    KillAt::FirstSave};
  for (int round = 0; kills < target_kills && Clock::now() - start < budget; ++round) {
    // What a fresh start must restore: the current file when complete, else the backup.
    auto cur = retain_host::completeValues(kCurrent, kHash);
    auto bak = retain_host::completeValues(kBackup, kHash);
    ASSERT_TRUE(cur || bak) << "both files torn after kill " << kills;
    if (cur && bak) {
      uint32_t kc = 0, kb = 0;
      ASSERT_TRUE(decode(*cur, &kc) && decode(*bak, &kb));
      EXPECT_GE(kc, kb) << "the backup is newer than the current file";
    }
    const Values expected = cur ? *cur : *bak;
    previous_torn = !cur;

    Child child = spawn(static_cast<uint32_t>(round + 2));
    ASSERT_GT(child.pid, 0);
    EXPECT_EQ(child.warned, 0) << "defaults used although a complete save existed, kill " << kills;
    EXPECT_EQ(child.restored, expected) << "kill " << kills;
    uint32_t k = 0;
    ASSERT_TRUE(decode(child.restored, &k));
    EXPECT_GE(k, last_k) << "an older save came back, kill " << kills;
    last_k = k;

    switch (plan[round % std::size(plan)]) {
      case KillAt::Random:
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 150000));
        kill(child);
        break;
      case KillAt::RandomLong:
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2500000));
        kill(child);
        break;
      case KillAt::SaveStart:
        // Past the run's first save, into a later one that rotates the files.
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 400));
        killAtNextSave(child, std::chrono::seconds(3));
        break;
      case KillAt::FirstSave:
        killAtNextSave(child, std::chrono::seconds(3));
        break;
    }
    ++kills;
    const bool torn = !retain_host::completeValues(kCurrent, kHash).has_value();
    torn_current += torn;
    double_torn += torn && previous_torn;
  }
  // The final state restores as well.
  auto cur = retain_host::completeValues(kCurrent, kHash);
  auto bak = retain_host::completeValues(kBackup, kHash);
  ASSERT_TRUE(cur || bak);
  Child last = spawn(999);
  EXPECT_EQ(last.warned, 0);
  EXPECT_EQ(last.restored, cur ? *cur : *bak);
  kill(last);

  RecordProperty("kills", kills);
  RecordProperty("torn_current_files", torn_current);
  RecordProperty("torn_twice_in_a_row", double_torn);
  std::printf("kills %d, kills leaving a torn current file %d, of them right after another %d\n",
              kills, torn_current, double_torn);
  EXPECT_GE(kills, std::min(target_kills, 100)) << "too few kills within the time budget";
}

TEST_F(RetainCrash, KillInsideTheFirstSaveAfterStartingFromTheBackupKeepsTheBackup) {
  // The state a kill inside a save leaves: a torn current file and the last complete save
  // as the backup. Each run then starts from the backup and is killed inside its first save,
  // held there by the module right after it emptied the current file; the backup must stay
  // byte-identical and restore again.
  Child first = spawn(1);
  ASSERT_GT(first.pid, 0);
  auto wait_end = Clock::now() + std::chrono::seconds(20);
  while (!retain_host::completeValues(kCurrent, kHash) && Clock::now() < wait_end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  kill(first);
  auto good = retain_host::readFile(kCurrent);
  ASSERT_TRUE(good && retain_host::completeValues(kCurrent, kHash));
  const Values good_values = *retain_host::completeValues(kCurrent, kHash);

  const char kHeld[] = "save-held";
  for (int round = 0; round < 40; ++round) {
    std::filesystem::remove(kCurrent);
    std::filesystem::remove(kBackup);
    std::filesystem::remove(kHeld);
    std::vector<uint8_t> torn(good->begin(), good->begin() + (round % 3 == 0 ? 0 : 8 + round % 30));
    std::ofstream(kCurrent, std::ios::binary).write(reinterpret_cast<const char*>(torn.data()),
                                                    static_cast<std::streamsize>(torn.size()));
    std::ofstream(kBackup, std::ios::binary).write(reinterpret_cast<const char*>(good->data()),
                                                   static_cast<std::streamsize>(good->size()));

    Child c = spawn(static_cast<uint32_t>(100 + round), kHeld);
    ASSERT_GT(c.pid, 0);
    EXPECT_EQ(c.warned, 0);
    EXPECT_EQ(c.restored, good_values);
    const auto held_end = Clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(kHeld) && Clock::now() < held_end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool held = std::filesystem::exists(kHeld);
    kill(c);
    ASSERT_TRUE(held) << "round " << round << ": the first save never began";

    // Killed inside that first save: the current file is emptied, the backup untouched.
    EXPECT_EQ(retain_host::readFile(kCurrent), std::vector<uint8_t>{}) << "round " << round;
    EXPECT_EQ(retain_host::readFile(kBackup), good) << "round " << round;
    Child again = spawn(static_cast<uint32_t>(200 + round));
    EXPECT_EQ(again.warned, 0) << "round " << round;
    EXPECT_EQ(again.restored, good_values) << "round " << round;
    kill(again);
  }
}

}  // namespace
