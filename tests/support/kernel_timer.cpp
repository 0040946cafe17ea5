// Finds the process's timerfd through /proc/self/fd and reads its schedule (see kernel_timer.h).
#include "tests/support/kernel_timer.h"

#include <dirent.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace orvante::test {

namespace {

std::chrono::nanoseconds toNs(const timespec& t) {
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

}  // namespace

std::optional<KernelSchedule> kernelTimerSchedule() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  int found = -1, count = 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string path = std::string("/proc/self/fd/") + e->d_name;
    char target[64] = {};
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, size_t(n)) == "anon_inode:[timerfd]") {
      found = std::atoi(e->d_name);
      ++count;
    }
  }
  ::closedir(dir);
  if (count != 1) return std::nullopt;
  KernelSchedule s;
  itimerspec schedule{};
  s.readFrom = std::chrono::steady_clock::now();
  if (::timerfd_gettime(found, &schedule) != 0) return std::nullopt;
  s.readTo = std::chrono::steady_clock::now();
  s.period = toNs(schedule.it_interval);
  s.next = toNs(schedule.it_value);
  return s;
}

}  // namespace orvante::test
