// StopControl: the stop signals, the standard-output watch and the stop bound.
// Threads: the signal handler (any thread, async-signal-safe stores and one write), the watcher
// thread, and the main thread (constructor, stopping, finished, exitStatus).
#include "host/service/stop_control.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace host::service {
namespace {

// Written by the handlers and the watcher; read by the main thread. Lock-free words only.
std::atomic<int> firstCause{0};  // signal number, or kBrokenOutput; 0 while no stop came
std::atomic<bool>* stopFlag = nullptr;
std::atomic<int> wakeWrite{-1};
std::atomic<bool> mainStopping{false};
std::atomic<bool> mainFinished{false};
constexpr int kBrokenOutput = -1;

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

void wakeWatcher() {
  const int fd = wakeWrite.load();
  if (fd < 0) return;
  const char byte = 1;
  const int saved = errno;
  [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);  // a full pipe already holds a wake-up
  errno = saved;
}

void record(int cause) {
  int none = 0;
  firstCause.compare_exchange_strong(none, cause);
  if (stopFlag) stopFlag->store(true);
  wakeWatcher();
}

extern "C" void onStopSignal(int signo) { record(signo); }

void writeStderr(const std::string& text) {
  [[maybe_unused]] ssize_t n = ::write(2, text.data(), text.size());
}

}  // namespace

StopControl::StopControl(std::atomic<bool>& stop, std::chrono::milliseconds bound) : stop_(stop), bound_(bound) {
  stopFlag = &stop_;
  // A closed standard output would hand fd 1 to the next file the host opens (the lock file, a
  // retain file): keep the number taken by /dev/null and stop as for a broken output.
  if (::fcntl(1, F_GETFD) == -1 && errno == EBADF) {
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd >= 0 && fd != 1) {
      ::dup2(fd, 1);
      ::close(fd);
    }
    record(kBrokenOutput);
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wakeRead_ = fds[0];
    wakeWrite.store(fds[1]);
  }
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::sigaction(signo, &action, nullptr);
  // SIGINT, SIGTERM and SIGHUP reach the watcher thread only: every thread started after this
  // one (the module's cycle thread among them) inherits them blocked, so their handler never
  // has to wait for another thread to leave a blocking call. SIGPIPE goes to the thread that
  // wrote, as always.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stopSignals, signo);
  watcher_ = std::thread([this, stopSignals] {
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
    watch();
  });
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
}

StopControl::~StopControl() {
  finished();
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = SIG_IGN;  // a late signal must not reach a handler whose flag is gone
  for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::sigaction(signo, &action, nullptr);
  stopFlag = nullptr;
  const int w = wakeWrite.exchange(-1);
  if (w >= 0) ::close(w);
  if (wakeRead_ >= 0) ::close(wakeRead_);
}

void StopControl::stopping() {
  mainStopping.store(true);
  wakeWatcher();
}

void StopControl::finished() {
  if (!watcher_.joinable()) return;
  mainFinished.store(true);
  wakeWatcher();
  watcher_.join();
}

int StopControl::exitStatus() const {
  switch (firstCause.load()) {
    case SIGHUP: return kExitHangup;
    case SIGPIPE:
    case kBrokenOutput: return kExitBrokenOutput;
    default: return kExitClean;
  }
}

int StopControl::signal() const {
  const int cause = firstCause.load();
  return cause > 0 ? cause : 0;
}

std::string StopControl::reason() const {
  const int cause = firstCause.load();
  if (cause == kBrokenOutput) return "standard output closed or broken";
  if (cause == 0) return "";
  return std::string("SIG") + sigabbrev_np(cause);
}

// Sleeps in poll on the wake-up pipe and on standard output (no events asked: the kernel reports
// an error, a hang-up or a closed descriptor on its own). From the first stop request on, the
// main thread has `bound_` to finish; then the process leaves with kExitStopTimedOut.
void StopControl::watch() {
  using clock = std::chrono::steady_clock;
  std::optional<clock::time_point> deadline;
  for (;;) {
    if (mainFinished.load()) return;
    if (!deadline && (firstCause.load() != 0 || mainStopping.load())) deadline = clock::now() + bound_;
    int timeoutMs = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock::now()).count();
      if (left <= 0) {
        const std::string why = reason().empty() ? "the stop" : reason();
        writeStderr("orvante-host: the runtime did not stop within " + std::to_string(bound_.count()) +
                    " ms of " + why + "; leaving without the final retain save\n");
        ::_exit(kExitStopTimedOut);
      }
      timeoutMs = static_cast<int>(left);
    }
    pollfd fds[2] = {{wakeRead_, POLLIN, 0}, {1, 0, 0}};
    const nfds_t count = firstCause.load() == 0 ? 2 : 1;  // standard output matters until a stop
    const int n = ::poll(fds, count, timeoutMs);
    if (n < 0 && errno != EINTR) return;
    if (n <= 0) continue;
    if (fds[0].revents & POLLIN) {
      char buf[64];
      while (::read(wakeRead_, buf, sizeof buf) > 0) {
      }
    }
    if (count == 2 && (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL))) record(kBrokenOutput);
  }
}

}  // namespace host::service
