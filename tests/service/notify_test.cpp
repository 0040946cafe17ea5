// The systemd notify protocol of orvante-host, without systemd: the test owns the datagram
// socket that NOTIFY_SOCKET names and reads what the host sends. READY=1 comes first and only
// after the start, STATUS= carries the cycle count, WATCHDOG=1 comes only while the cycle
// advances (the stub module's cycle stalls on request), STOPPING=1 comes last.
// Threads: the test thread (socket and child process).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"  // GCC 12 and <regex> under the sanitizers
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <fstream>
#include <regex>

#include "service_process.h"
#include "service_test_support.h"

namespace orvante::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The receiving end: a datagram socket bound to a path in the test's directory.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    bound_ = fd_ >= 0 && path.native().size() < sizeof a.sun_path &&
             bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
  }
  bool bound() const { return bound_; }
  std::string env() const { return "NOTIFY_SOCKET=" + path_.string(); }
  // The next datagram within `limit`, or nullopt.
  std::optional<std::string> next(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }
  // Messages until one matches `pattern` (that one included), within `limit`; empty when none.
  std::vector<std::string> until(const std::string& pattern, std::chrono::milliseconds limit) {
    const std::regex re(pattern);
    std::vector<std::string> got;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto m = next(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (!m) break;
      got.push_back(*m);
      if (std::regex_search(*m, re)) return got;
    }
    return {};
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool bound_ = false;
};

bool hasWatchdog(const std::string& m) { return m.find("WATCHDOG=1") != std::string::npos; }

// The cycle count of "STATUS=... cycle N".
long cycleOf(const std::string& m) {
  std::smatch s;
  return std::regex_search(m, s, std::regex(R"(STATUS=[a-z ,]*cycle (\d+))")) ? std::stol(s[1]) : -1;
}

TEST(Notify, ReadyThenStatusAndWatchdogWhileRunningThenStoppingLast) {
  const auto dir = freshDirectory("notify");
  NotifySocket socket(dir / "notify.sock");
  ASSERT_TRUE(socket.bound());
  ServiceProcess host(Launch{hostArgs(dir / "state"), {socket.env(), "WATCHDOG_USEC=1000000"}});
  auto ready = socket.next(30s);
  ASSERT_TRUE(ready) << host.errText();
  EXPECT_EQ(ready->rfind("READY=1\nSTATUS=running, cycle ", 0), 0u) << *ready;
  // Every half watchdog period: WATCHDOG=1 and the cycle count, which grows.
  long previous = cycleOf(*ready);
  for (int i = 0; i < 5; ++i) {
    auto m = socket.next(10s);
    ASSERT_TRUE(m) << host.errText();
    EXPECT_TRUE(hasWatchdog(*m)) << *m;
    EXPECT_GT(cycleOf(*m), previous) << *m;
    previous = cycleOf(*m);
  }
  host.signal(SIGTERM);
  auto rest = socket.until("STOPPING=1", 20s);
  ASSERT_FALSE(rest.empty()) << host.errText();
  EXPECT_EQ(rest.back().rfind("STOPPING=1\nSTATUS=stopping after cycle ", 0), 0u) << rest.back();
  EXPECT_GE(cycleOf(rest.back()), previous);
  EXPECT_EQ(host.waitExit(20s), 0) << host.errText();
  EXPECT_FALSE(socket.next(200ms)) << "nothing after STOPPING=1";
}

TEST(Notify, WatchdogStopsWhileTheCycleStallsAndComesBackWhenItAdvances) {
  const auto dir = freshDirectory("notify-stall");
  const fs::path stall = dir / "stall";
  NotifySocket socket(dir / "notify.sock");
  ASSERT_TRUE(socket.bound());
  ServiceProcess host(Launch{stubArgs(dir / "state"),
                       {socket.env(), "WATCHDOG_USEC=100000", "ORVANTE_STUB_STALL_FILE=" + stall.string()}});
  ASSERT_FALSE(socket.until("^READY=1", 30s).empty()) << host.errText();
  ASSERT_FALSE(socket.until("WATCHDOG=1", 10s).empty()) << host.errText();

  std::ofstream(stall).put('x');  // the cycle stops advancing
  // The ping in flight may still carry WATCHDOG=1; from the first one that saw no progress on,
  // none does while the stall lasts.
  auto seen = socket.until("cycle has not advanced", 10s);
  ASSERT_FALSE(seen.empty()) << host.errText();
  EXPECT_FALSE(hasWatchdog(seen.back())) << seen.back();
  const long frozen = cycleOf(seen.back());
  for (int i = 0; i < 5; ++i) {
    auto m = socket.next(10s);
    ASSERT_TRUE(m) << host.errText();
    EXPECT_FALSE(hasWatchdog(*m)) << *m;
    EXPECT_EQ(cycleOf(*m), frozen) << *m;
  }

  fs::remove(stall);  // the cycle advances again: so does the watchdog
  auto back = socket.until("WATCHDOG=1", 10s);
  ASSERT_FALSE(back.empty()) << host.errText();
  EXPECT_GT(cycleOf(back.back()), frozen);
  host.signal(SIGTERM);
  EXPECT_FALSE(socket.until("^STOPPING=1", 20s).empty());
  EXPECT_EQ(host.waitExit(20s), 0) << host.errText();
}

// A watchdog meant for another process (WATCHDOG_PID) is not served; the rest of the protocol is.
TEST(Notify, AWatchdogForAnotherProcessIsNotServed) {
  const auto dir = freshDirectory("notify-pid");
  NotifySocket socket(dir / "notify.sock");
  ASSERT_TRUE(socket.bound());
  ServiceProcess host(Launch{hostArgs(dir / "state", {"--duration", "2500ms"}),
                       {socket.env(), "WATCHDOG_USEC=100000", "WATCHDOG_PID=1"}});
  auto all = socket.until("^STOPPING=1", 30s);
  ASSERT_GE(all.size(), 3u) << host.errText();  // READY, at least one STATUS, STOPPING
  EXPECT_EQ(all.front().rfind("READY=1", 0), 0u);
  for (const std::string& m : all) EXPECT_FALSE(hasWatchdog(m)) << m;
  EXPECT_EQ(host.waitExit(20s), 0) << host.errText();
}

}  // namespace
}  // namespace orvante::test
