// The state directory's choice, its creation (synced into its parent), the move of retain
// files from the old default, and its lock.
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

// Makes an unset variable and an empty one look the same, so the callers fall through to their
// next choice for both.
std::string value(const Environment& env, const char* name) {
  const char* v = env(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

StateDirectory chooseStateDirectory(const std::string& explicitDir, const Environment& env) {
  // A relative directory is resolved against the current directory of this moment, so this has to
  // run before enterStateDirectory changes it.
  if (!explicitDir.empty()) return {fs::absolute(explicitDir), false};
  // "/var/lib/a:/var/lib/b" gives "/var/lib/a"; without a colon find returns npos and substr keeps
  // the whole text.
  if (std::string s = value(env, "STATE_DIRECTORY"); !s.empty()) return {fs::path(s.substr(0, s.find(':'))), true};
  // A relative XDG_STATE_HOME is passed over, and HOME decides instead.
  if (std::string x = value(env, "XDG_STATE_HOME"); !x.empty() && fs::path(x).is_absolute())
    return {fs::path(x) / "orvante", true};
  if (std::string h = value(env, "HOME"); !h.empty()) return {fs::path(h) / ".local" / "state" / "orvante", true};
  return {fs::current_path() / "orvante-state", true};
}

fs::path oldDefaultStateDirectory(const Environment& env) {
  if (std::string x = value(env, "XDG_DATA_HOME"); !x.empty()) return fs::path(x) / "orvante";
  if (std::string h = value(env, "HOME"); !h.empty()) return fs::path(h) / ".local" / "share" / "orvante";
  // The empty path tells moveOldRetainFiles that there is no old place to look in.
  return {};
}

std::vector<std::string> moveOldRetainFiles(const fs::path& from, const fs::path& to) {
  std::vector<std::string> notes;
  std::error_code ec;
  if (from.empty() || fs::equivalent(from, to, ec)) return notes;
  std::vector<std::string> found;
  // The whole move is decided before any file is touched: a single retain file in `to` cancels it,
  // so old files are never mixed with newer ones.
  for (const char* name : kRetainFiles) {
    if (fs::exists(to / name, ec)) return notes;  // the new place is in use: nothing to move
    if (fs::is_regular_file(from / name, ec)) found.push_back(name);
  }
  if (found.empty()) return notes;
  // An error here gets no note of its own; `ec` is overwritten by the rename below, which fails in
  // turn and is noted.
  createStateDirectory(to, ec);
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

int syncDirectory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  // errno is taken before close, which could overwrite it.
  const int error = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

void createStateDirectory(const fs::path& dir, std::error_code& ec, const DirectorySync& sync) {
  ec.clear();
  // The missing directories, the outermost first.
  std::vector<fs::path> missing;
  // Climbs until something exists. For /var/lib/orvante/state with only /var/lib there, `missing`
  // becomes /var/lib/orvante, then /var/lib/orvante/state. A relative path ends the loop when its
  // parent is empty.
  for (fs::path p = dir.lexically_normal(); !p.empty(); p = p.parent_path()) {
    // symlink_status does not follow links, so a dangling link counts as present and is not put on
    // the list.
    if (fs::exists(fs::symlink_status(p, ec)) || p == p.root_path()) break;
    missing.insert(missing.begin(), p);
    if (p == p.parent_path()) break;
  }
  // Looking up missing paths can leave a not-found error behind, which must not pass for a failed
  // creation.
  ec.clear();
  for (const fs::path& p : missing) {
    // false without an error when it appeared meanwhile: not ours to sync.
    if (!fs::create_directory(p, ec)) {
      if (ec) return;
      continue;
    }
    (void)sync(p.has_parent_path() ? p.parent_path() : fs::path("."));
  }
  // Catches what the loop does not: a path that already existed but is a file.
  if (!fs::is_directory(dir, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
}

StateLock::~StateLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the flock
}

bool StateLock::acquire(const fs::path& dir, std::string* error) {
  warning_.clear();
  const fs::path file = dir / "orvante.lock";
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open the state directory " + dir.string() + " to lock it: " + std::strerror(errno);
    return false;
  }
  // Non-blocking, so a second host is refused at once instead of waiting for the first to end.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) {
      // Stays empty when the file is missing or unreadable, and the message then leaves the pid
      // out.
      char pid[32] = {};
      std::ifstream(file) >> pid;
      const std::string owner(pid);
      *error = "the state directory " + dir.string() + " is in use by another orvante-host" +
               (owner.empty() ? std::string() : " (pid " + owner + ")") + "; give each host its own --state-dir";
    } else {
      *error = "cannot lock the state directory " + dir.string() + ": " + std::strerror(e);
    }
    return false;
  }
  // From here the object owns the descriptor, and the lock lasts as long as it stays open. The pid
  // file is truncated only after this point, so a refused host cannot wipe the owner's pid.
  fd_ = fd;
  // The pid for the message of a refused host; the lock holds without it.
  const int pidFd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (pidFd >= 0) {
    const std::string pid = std::to_string(::getpid()) + "\n";
    [[maybe_unused]] const ssize_t n = ::write(pidFd, pid.data(), pid.size());
    ::close(pidFd);
  }
  // Asks about the directory behind the locked descriptor, with the effective user's rights that
  // later writes will use.
  if (::faccessat(fd, ".", W_OK, AT_EACCESS) != 0) {
    warning_ = "warning: the state directory " + dir.string() + " is not writable (" + std::strerror(errno) +
               "): the program runs and restores its retained values, but every retain save will fail";
  }
  return true;
}

// The order matters: the directory must exist before it can be locked, and the process moves into
// it only once the lock is held, so a refused host keeps its current directory.
bool enterStateDirectory(const StateDirectory& dir, const Environment& env, StateLock& lock,
                         const std::function<void(const std::string&)>& note,
                         const std::function<void(const std::string&)>& warn, std::string* error) {
  if (dir.isDefault) {
    for (const std::string& moved : moveOldRetainFiles(oldDefaultStateDirectory(env), dir.path)) note(moved);
  }
  std::error_code ec;
  createStateDirectory(dir.path, ec);
  if (ec || !fs::is_directory(dir.path)) {
    // The cause: what stands at the path (or at one of its parents), or the system's reason.
    std::string cause = ec ? ec.message() : "it is not a directory";
    // Looks upward for the nearest file standing in the way. If /srv/data is a file and the path
    // is /srv/data/state, the cause reads "/srv/data, a part of it, is a file, not a directory".
    for (fs::path p = dir.path; !p.empty() && p != p.parent_path(); p = p.parent_path()) {
      std::error_code statError;
      const fs::file_status st = fs::status(p, statError);
      if (fs::exists(st) && !fs::is_directory(st)) {
        cause = p.string() + (p == dir.path ? " is" : ", a part of it, is") + " a file, not a directory";
        break;
      }
    }
    *error = "--state-dir: cannot create the state directory " + dir.path.string() + ": " + cause;
    return false;
  }
  if (!lock.acquire(dir.path, error)) return false;
  if (!lock.warning().empty()) warn(lock.warning());
  // This changes the directory for the whole process: relative paths opened from now on resolve
  // inside the state directory.
  fs::current_path(dir.path, ec);
  if (ec) {
    *error = "cannot change into " + dir.path.string() + ": " + ec.message();
    // The lock is still held on this return; it goes when the caller's `lock` is destroyed.
    return false;
  }
  return true;
}

}  // namespace host::service
