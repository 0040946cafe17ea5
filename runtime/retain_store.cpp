// The durable store of the retained values: writes a complete save image to the retain files
// in an order that a power cut cannot break, makes the file restored at start-up durable, and
// reports the failures of saves (the creation failure in fixed words at each attempt, every
// cause once per outage, the stop's own failure always). Threads: the writer thread (or, when
// no writer runs, the thread that closes a save); makeRestoredFileDurable and chooseSyncing on
// the start-up thread before the writer exists. No lock: one thread at a time by construction.
//
// C = "retain_buffer_file" (current), B = "retain_buffer_file.bak" (backup), T =
// "retain_buffer_file.tmp" (a save written aside). What a power cut can leave, as this code
// assumes it: data written and not yet synced (fdatasync) may be missing, wholly or in page
// units, in any order; directory entries changed since the last directory sync (fsync of the
// directory) may be undone, the later changes first (a journal keeps them in order). A file is
// only restored when its residue test passes, so a file holding anything but the whole image
// of one save fails and the other file is tried.
//
// Rotation: C is known complete and durable (save k), B is save k-1 or anything.
//   1. rename C -> B. Until the directory is synced it may be undone: C = k, B = k-1; else C
//      is gone and B = k. Either way k is restored.
//   2. create C, write the image of save k+1. While its data is not synced, C holds any part
//      of it and fails its check (or its creation is undone): B = k is restored.
//   3. fdatasync C. C's bytes are durable: if the rename and the creation persist, C = k+1 is
//      restored; if they are undone, C = k is.
//   4. close C; fsync the directory. C = k+1 and B = k are durable. Only now does the save
//      count as complete: without this sync the next save's rename could persist while this
//      save's creation is undone, leaving B = k, an older save than the completed one.
// In place: C is not known complete (torn, missing, failed its check, or the last save
// failed); B is what the start-up restored, or nothing. C is never renamed over B.
//   1. create C (emptied), write; 2. fdatasync C; 3. close, fsync the directory. Before 2, C
//      fails its check and B is restored; after 2, C = k+1. B is never touched.
// Replacement: C is known complete but cannot become the backup (the rename fails for
// another reason than C being gone), or C is not a regular file (a FIFO, a link, a device).
// C is never emptied or written through.
//   1. remove T (left by a save cut short), create it exclusively, write, fdatasync, close.
//      C is as before throughout.
//   2. rename T -> C; 3. fsync the directory. Until 3 the rename may be undone (C as before);
//      T's bytes were durable before the rename, so C is either the old file or k+1. B is
//      left as it is.
// Directory at C: nothing can be created or renamed at C's name, and the directory is not
// the module's to remove. Each save is written aside and renamed over B (steps as in the
// replacement), which the start-up tries right after C: B always holds the newest save, and
// C is written in place once the directory is gone.
// Start-up: a process killed between its write and its fdatasync leaves a complete file in
// the page cache only, which the next start restores. Before the first rotation could make it
// the backup (dropping the durable one), it and the directory are synced: the file restored is
// the one that survives.
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/files.h"

#include "orvante/retain_files.h"
#include "runtime/log_rings.h"
#include "runtime/retain.h"
#include "runtime/retain_state.h"
#include "runtime/retain_testing.h"

namespace {

using retain::testing::SyncPoint;

constexpr char kTemporary[] = ORVANTE_RETAIN_TEMPORARY_FILE;
constexpr char kDirectory[] = ".";

// Syncs of this start; all of them unless the state directory lives in memory and the option
// asks for none. Start-up thread, then the saving thread.
bool syncing = true;
// Syncs left out by a test.
unsigned left_out = 0;

bool syncs(SyncPoint point) { return syncing && (left_out & point) == 0; }

// ---- reports --------------------------------------------------------------------------------

enum class Step {
  kRenameToBackup,
  kCreate,
  kWrite,
  kSync,
  kClose,
  kRenameOver,
  kSyncDirectory,
  kStartupSync,
  kDirectoryAtCurrent,
};

struct Condition {
  Step step;
  int error;
};

// Conditions told since the last save that went through without any failure; each is told
// once. Bounded: a ninth different condition in a row is no longer told.
std::array<Condition, 8> told{};
size_t told_count = 0;
// A save of this run failed, made no backup, or went under the backup's name, since the last
// one that went through.
bool failing = false;

// The save being stored is the stop's; its first failure, in words, once it has one.
bool saving_at_stop = false;
bool stop_failed = false;
char stop_failure[224];

// The creation failure of the retain file's save, in the module's fixed words, at each attempt.
constexpr char kCreateFailure[] = ORVANTE_RETAIN_CREATE_FAILED " : %s\n";

void tell(const char* text) {
  const size_t length = std::strlen(text);
  LogMessage(LOG_WARNING, text, static_cast<uint32_t>(length + 1));
  std::fprintf(stderr, "%s\n", text);
  std::fflush(stderr);
}

// What failed, in words: "cannot sync retain_buffer_file: Input/output error (errno 5)".
void describe(Step step, const char* name, const char* to, int error, char* out, size_t size) {
  char cause[96];
  platform::errorText(error, cause, sizeof cause);
  switch (step) {
    case Step::kRenameToBackup:
    case Step::kRenameOver:
      std::snprintf(out, size, "cannot rename %s to %s: %s (errno %d)", name, to, cause, error);
      return;
    case Step::kDirectoryAtCurrent:
      std::snprintf(out, size, "%s is a directory", name);
      return;
    default: {
      const char* verb = step == Step::kCreate  ? "create"
                         : step == Step::kWrite ? "write"
                         : step == Step::kClose ? "close"
                         : step == Step::kSyncDirectory ? "sync the directory of"
                                                        : "sync";
      std::snprintf(out, size, "cannot %s %s: %s (errno %d)", verb, name, cause, error);
    }
  }
}

// Tells the failure of `step` on `name` (renamed `to`) with `error`. A creation failure is
// printed in the fixed words at each attempt; its cause, like every other condition, once
// until saves go through again. A failure of the stop's save is kept for storeSave to tell.
void report(Step step, const char* name, int error, const char* to = nullptr) {
  failing = true;
  if (step == Step::kCreate) {
    std::fprintf(stderr, kCreateFailure, rb_file);
    std::fflush(stderr);
  }
  char what[224];
  describe(step, name, to, error, what, sizeof what);
  const bool save_lost = step != Step::kRenameToBackup && step != Step::kDirectoryAtCurrent;
  if (saving_at_stop && save_lost) {
    if (!stop_failed) std::snprintf(stop_failure, sizeof stop_failure, "%s", what);
    stop_failed = true;
    return;
  }
  for (size_t i = 0; i < told_count; ++i)
    if (told[i].step == step && told[i].error == error) return;
  if (told_count == told.size()) return;
  told[told_count++] = {step, error};

  char text[320];
  switch (step) {
    case Step::kRenameToBackup:
      std::snprintf(text, sizeof text, "Retain save: %s; saving without a new backup", what);
      break;
    case Step::kDirectoryAtCurrent:
      std::snprintf(text, sizeof text, "Retain save: %s; saving under %s until it is removed", what, rb_file_bckp);
      break;
    case Step::kStartupSync:
      std::snprintf(text, sizeof text, "Retain start-up: %s", what);
      break;
    default:
      std::snprintf(text, sizeof text, ORVANTE_RETAIN_SAVE_FAILED ": %s", what);
  }
  tell(text);
}

// A save went through with every step: the first after failures says so.
void saveWentThrough() {
  if (failing) tell(ORVANTE_RETAIN_SAVES_SUCCEED);
  failing = false;
  told_count = 0;
}

// ---- the crash tests' hold ------------------------------------------------------------------

// ORVANTE_RETAIN_TEST_HOLD names a file: a save that writes the current file in place creates
// that file right after emptying the current one and then waits there (at most 30 s), so that
// a crash test kills the process inside the save for certain. Empty: no hold (the default).
// Start-up thread, then the saving thread.
char hold_marker[256] = "";
constexpr auto kHoldLimit = std::chrono::seconds(30);

void holdInsideTheSave() {
  int error = 0;
  const platform::FileNumber marker = platform::createForWriting(hold_marker, false, &error);
  if (marker != platform::kNoFile) platform::closeFile(marker);
  std::this_thread::sleep_for(kHoldLimit);
}

// ---- the steps --------------------------------------------------------------------------------

// Writes the image into a file created at `name` and syncs its data when `point` is on.
// False, with the failure reported, when any step fails (the file is closed either way).
bool writeFile(const char* name, bool exclusive, const uint8_t* image, uint32_t length, SyncPoint point) {
  int error = 0;
  const platform::FileNumber file = platform::createForWriting(name, exclusive, &error);
  if (file == platform::kNoFile) {
    report(Step::kCreate, name, error);
    return false;
  }
  if (hold_marker[0] != '\0' && std::strcmp(name, rb_file) == 0) holdInsideTheSave();
  Step failed = Step::kWrite;
  error = platform::writeAll(file, image, length);
  if (error == 0 && syncs(point)) {
    failed = Step::kSync;
    error = platform::syncData(file);
  }
  const int closed = platform::closeFile(file);
  if (error == 0 && closed != 0) {
    failed = Step::kClose;
    error = closed;
  }
  if (error != 0) {
    report(failed, name, error);
    return false;
  }
  return true;
}

bool syncDirectory(SyncPoint point, const char* name) {
  if (!syncs(point)) return true;
  const int error = platform::syncDirectory(kDirectory);
  if (error != 0) {
    report(Step::kSyncDirectory, name, error);
    return false;
  }
  return true;
}

// Rotation (after its rename) and in place: C written where it stands.
bool writeInPlace(const uint8_t* image, uint32_t length) {
  return writeFile(rb_file, false, image, length, retain::testing::kNewFile) &&
         syncDirectory(retain::testing::kSaveDirectory, rb_file);
}

// Replacement: T written aside, then renamed over `target` (C; B while C is a directory).
bool writeAsideAndReplace(const uint8_t* image, uint32_t length, const char* target) {
  const int removed = platform::removeFile(kTemporary);
  (void)removed;  // ENOENT as a rule; anything else shows in the exclusive creation below
  if (!writeFile(kTemporary, true, image, length, retain::testing::kTemporaryFile)) {
    platform::removeFile(kTemporary);
    return false;
  }
  const int error = platform::renameFile(kTemporary, target);
  if (error != 0) {
    report(Step::kRenameOver, kTemporary, error, target);
    platform::removeFile(kTemporary);
    return false;
  }
  return syncDirectory(retain::testing::kReplacedDirectory, target);
}

}  // namespace

namespace retain {

void storeSave(const uint8_t* image, uint32_t length, bool at_stop) {
  saving_at_stop = at_stop;
  stop_failed = false;
  bool without_backup = false;
  bool ok;
  int error = 0;
  const platform::FileKind current = platform::fileKind(rb_file, &error);
  if (current == platform::FileKind::kDirectory) {
    // Nothing can be saved at C's name, and whatever the directory holds is not the module's
    // to remove: the save goes to B's name, which the start-up tries next, so a later start
    // restores this save and not an ever older one. C's last complete save, if any, was this
    // run's and is older than B's now.
    report(Step::kDirectoryAtCurrent, rb_file, 0);
    without_backup = true;
    current_known_complete = false;
    ok = writeAsideAndReplace(image, length, rb_file_bckp);
  } else if (current_known_complete) {
    error = platform::renameFile(rb_file, rb_file_bckp);
    if (error == 0 || error == ENOENT) {
      // C is gone (renamed, or removed behind the saves' back): until the save completes only
      // B is complete, and a failed step leaves C torn, to be written in place next time.
      current_known_complete = false;
      ok = writeInPlace(image, length);
      if (ok) current_known_complete = true;
    } else {
      // The only complete file is never emptied: the save goes aside and replaces it. C stays
      // complete if that fails.
      report(Step::kRenameToBackup, rb_file, error, rb_file_bckp);
      without_backup = true;
      ok = writeAsideAndReplace(image, length, rb_file);
    }
  } else {
    ok = current == platform::FileKind::kOther ? writeAsideAndReplace(image, length, rb_file)
                                              : writeInPlace(image, length);
    if (ok) current_known_complete = true;
  }
  if (ok && !without_backup) saveWentThrough();
  if (at_stop && stop_failed) {
    // The save an operator loses at a stop is always told, whatever was told before.
    char text[320];
    std::snprintf(text, sizeof text, "Retain save at the stop failed: %s; this stop's values are not saved",
                  stop_failure);
    tell(text);
  }
  saving_at_stop = false;
}

void makeRestoredFileDurable(FILE* stream) {
  if (syncs(testing::kRestoredFile)) {
    const int error = platform::syncStream(stream);
    if (error != 0) report(Step::kStartupSync, current_known_complete ? rb_file : rb_file_bckp, error);
  }
  if (syncs(testing::kRestoredDirectory)) {
    const int error = platform::syncDirectory(kDirectory);
    if (error != 0) report(Step::kStartupSync, kDirectory, error);
  }
}

void forgetSaveReports() {
  failing = false;
  told_count = 0;
}

void chooseSyncing() {
  const char* hold = std::getenv("ORVANTE_RETAIN_TEST_HOLD");
  std::snprintf(hold_marker, sizeof hold_marker, "%s", hold != nullptr ? hold : "");
  syncing = true;
  const char* option = std::getenv("ORVANTE_RETAIN_NO_SYNC");
  if (option == nullptr || option[0] == '\0' || std::strcmp(option, "0") == 0) return;
  if (platform::inMemoryFileSystem(kDirectory)) {
    syncing = false;
    return;
  }
  tell("ORVANTE_RETAIN_NO_SYNC ignored: the state directory keeps its files across a power cut");
}

namespace testing {
void leaveOutSyncs(unsigned mask) { left_out = mask; }
}  // namespace testing

}  // namespace retain
