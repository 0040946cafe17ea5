// Where a real-time run keeps its retain files, the one-time move from the old default place,
// and the lock that keeps a second host off the same directory.
// Main thread only (start-up); the lock is held until the process ends.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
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

// An exclusive flock on `dir`/orvante.lock, which also holds the owner's process id.
class StateLock {
 public:
  StateLock() = default;
  ~StateLock();
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  // True when this process now holds the lock; false with `error` when another process does
  // (naming its pid) or the file cannot be opened.
  bool acquire(const std::filesystem::path& dir, std::string* error);

 private:
  int fd_ = -1;
};

}  // namespace host::service
