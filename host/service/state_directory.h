// Where a real-time run keeps its retain files, the one-time move from the old default place,
// the lock that keeps a second host off the same directory, and the run's entry into it.
// Main thread only (start-up); the lock is held until the process ends.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "orvante/retain_files.h"

namespace host::service {

// The environment the defaults come from (a function, so that tests can give their own).
using Environment = std::function<const char*(const char*)>;

struct StateDirectory {
  std::filesystem::path path;
  bool isDefault = false;  // not named by --state-dir
};

// --state-dir when given; else $STATE_DIRECTORY (set by systemd's StateDirectory=; the first of
// a colon-separated list), else $XDG_STATE_HOME/orvante, else ~/.local/state/orvante, else
// ./orvante-state.
StateDirectory chooseStateDirectory(const std::string& explicitDir, const Environment& env);

// The default of earlier versions: $XDG_DATA_HOME/orvante, else ~/.local/share/orvante (empty
// without either variable).
std::filesystem::path oldDefaultStateDirectory(const Environment& env);

// The retain files of the module, by name.
inline constexpr const char* kRetainFiles[] = {ORVANTE_RETAIN_FILE, ORVANTE_RETAIN_BACKUP_FILE};

// Moves the retain files found in `from` into `to` (created if missing) when `to` holds none of
// them yet: the move happens once. Returns a message for each file moved, or for a failure.
std::vector<std::string> moveOldRetainFiles(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes a directory's entries durable (fsync of the directory). 0 or the errno.
using DirectorySync = std::function<int(const std::filesystem::path&)>;
int syncDirectory(const std::filesystem::path& dir);

// Creates `dir` and its missing parents (as std::filesystem::create_directories, reporting in
// `ec` the same way). Each directory it creates is synced into its parent once, right after
// its creation, so that a power cut cannot take the directory (and the retain files saved
// into it) away; a failed sync is not an error. Directories that were there are left alone.
void createStateDirectory(const std::filesystem::path& dir, std::error_code& ec,
                          const DirectorySync& sync = syncDirectory);

// An exclusive flock on the directory `dir` itself, so that a read-only directory can be
// locked too; `dir`/orvante.lock holds the owner's process id when it can be written.
class StateLock {
 public:
  StateLock() = default;
  ~StateLock();
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  // True when this process now holds the lock; false with `error` when another process does
  // (naming its pid) or the directory cannot be opened. A directory this process may not
  // write to is locked all the same, with warning() saying that every retain save will fail.
  bool acquire(const std::filesystem::path& dir, std::string* error);
  // Empty, or what the host says before it runs in a directory it cannot write to.
  const std::string& warning() const { return warning_; }

 private:
  int fd_ = -1;
  std::string warning_;
};

// Makes `dir` the run's state directory, where the module keeps its retain files: moves the
// old default's retain files in when `dir` is the default (`note` is told each move), creates
// it, takes `lock` on it (`warn` is told the lock's warning) and makes it the process's current
// directory. False and *error when it cannot be had.
bool enterStateDirectory(const StateDirectory& dir, const Environment& env, StateLock& lock,
                         const std::function<void(const std::string&)>& note,
                         const std::function<void(const std::string&)>& warn, std::string* error);

}  // namespace host::service
