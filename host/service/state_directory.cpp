// The state directory's choice, the move of retain files from the old default, and its lock.
// Main thread only.
#include "host/service/state_directory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace fs = std::filesystem;

namespace host::service {
namespace {

std::string value(const Environment& env, const char* name) {
  const char* v = env(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

StateDirectory chooseStateDirectory(const std::string& explicitDir, const Environment& env) {
  if (!explicitDir.empty()) return {fs::absolute(explicitDir), false};
  if (std::string s = value(env, "STATE_DIRECTORY"); !s.empty()) return {fs::path(s.substr(0, s.find(':'))), true};
  if (std::string x = value(env, "XDG_STATE_HOME"); !x.empty() && fs::path(x).is_absolute())
    return {fs::path(x) / "orvante", true};
  if (std::string h = value(env, "HOME"); !h.empty()) return {fs::path(h) / ".local" / "state" / "orvante", true};
  return {fs::current_path() / "orvante-state", true};
}

fs::path oldDefaultStateDirectory(const Environment& env) {
  if (std::string x = value(env, "XDG_DATA_HOME"); !x.empty()) return fs::path(x) / "orvante";
  if (std::string h = value(env, "HOME"); !h.empty()) return fs::path(h) / ".local" / "share" / "orvante";
  return {};
}

std::vector<std::string> moveOldRetainFiles(const fs::path& from, const fs::path& to) {
  std::vector<std::string> notes;
  std::error_code ec;
  if (from.empty() || fs::equivalent(from, to, ec)) return notes;
  std::vector<std::string> found;
  for (const char* name : kRetainFiles) {
    if (fs::exists(to / name, ec)) return notes;  // the new place is in use: nothing to move
    if (fs::is_regular_file(from / name, ec)) found.push_back(name);
  }
  if (found.empty()) return notes;
  fs::create_directories(to, ec);
  for (const std::string& name : found) {
    const fs::path src = from / name, dst = to / name;
    fs::rename(src, dst, ec);
    if (ec == std::errc::cross_device_link) {
      // Another file system: copy, then remove the old file only once the copy is whole.
      ec.clear();
      fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec);
      if (!ec) fs::remove(src, ec);
    }
    if (ec) notes.push_back("could not move " + src.string() + " to " + dst.string() + ": " + ec.message());
    else notes.push_back("moved " + src.string() + " to " + dst.string() + " (the state directory's new default)");
  }
  return notes;
}

StateLock::~StateLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the flock
}

bool StateLock::acquire(const fs::path& dir, std::string* error) {
  const fs::path file = dir / "orvante.lock";
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = "cannot open the lock file " + file.string() + ": " + std::strerror(errno);
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    char pid[32] = {};
    [[maybe_unused]] ssize_t n = ::pread(fd, pid, sizeof pid - 1, 0);
    ::close(fd);
    std::string owner(pid);
    while (!owner.empty() && (owner.back() == '\n' || owner.back() == ' ')) owner.pop_back();
    if (e == EWOULDBLOCK)
      *error = "the state directory " + dir.string() + " is in use by another orvante-host" +
               (owner.empty() ? std::string() : " (pid " + owner + ")") + "; give each host its own --state-dir";
    else
      *error = "cannot lock " + file.string() + ": " + std::strerror(e);
    return false;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // The lock holds without the pid; only the message of a refused host is poorer.
  }
  fd_ = fd;
  return true;
}

}  // namespace host::service
