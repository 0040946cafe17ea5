// The memory attack on orvante-host's web server, with and without a token file: eight
// connections sending a 50 MB header line, eight a 50 MB URL, one 10,000 header lines, and 150
// slow clients that stop in mid-request, all at once and without a token. The host's peak
// resident size (VmHWM) stays within 10 MB of its idle peak, every attacker is refused or
// closed, and a normal client (from another loopback address, so that the per-address limit
// that stops the attackers does not stop it) is served throughout.
// Threads: the test thread (the normal client, the slow clients) and one thread per flooding
// connection; orvante-host runs as a child process.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

#include "tests/integration/host_process.h"
#include "tests/web/http_client.h"

namespace host::web::test {
namespace {

using namespace std::chrono_literals;
using orvante::test::freshDirectory;
using orvante::test::HostProcess;
using Clock = std::chrono::steady_clock;

#if ORVANTE_SANITIZED
// Sanitizer builds keep freed memory in quarantine and give every thread its own shadow state
// (ThreadSanitizer about 1.2 MB for each of the ~100 connection threads of this attack): the
// bound there only tells the bounded server from the old one, which held 928 MB.
constexpr long kPeakAllowanceKb = 256 * 1024;
#else
constexpr long kPeakAllowanceKb = 10 * 1024;
#endif
constexpr std::size_t kFloodBytes = 50u << 20;

long peakKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Sends `head`, then kFloodBytes of filler, then `tail`, and reads the answer. True when the
// server refused it: closed the connection (at connect, while sending, or after) or answered
// an error status. A send that makes no progress for 10 s counts as not refused.
bool floodIsRefused(uint16_t port, const std::string& head, const std::string& tail) {
  RawConnection c(port);
  if (!c.connected()) return true;
  const timeval stall{10, 0};
  setsockopt(c.fd(), SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
  const std::string filler(64 * 1024, 'a');
  bool sent = c.send(head);
  for (std::size_t n = 0; sent && n < kFloodBytes; n += filler.size()) sent = c.send(filler);
  if (sent) sent = c.send(tail);
  if (!sent) return errno != EAGAIN && errno != EWOULDBLOCK;
  const bool closed = c.readUntilClosed(10s);
  return closed || (c.status() && *c.status() >= 400);
}

struct AttackCase {
  const char* name;
  bool withToken;
};
void PrintTo(const AttackCase& k, std::ostream* os) { *os << k.name; }

class WebMemoryAttack : public ::testing::TestWithParam<AttackCase> {};

TEST_P(WebMemoryAttack, PeakMemoryStaysNearIdleEveryAttackerIsRefusedAndAClientIsServedThroughout) {
  const auto dir = freshDirectory(std::string("web-attack-") + GetParam().name);
  std::vector<std::string> args = {"--state-dir", dir.string(), "--quiet", "--no-python", "--http", "127.0.0.1:0"};
  Headers auth;
  if (GetParam().withToken) {
    std::ofstream(dir / "token") << "attack-test-token\n";
    args.insert(args.end(), {"--http-token-file", (dir / "token").string()});
    auth = {{"Authorization", "Bearer attack-test-token"}};
  }
  HostProcess host(args);
  std::optional<std::string> line = host.waitOut(R"(^web: serving http://127\.0\.0\.1:\d+/$)", 30s);
  ASSERT_TRUE(line) << host.allOutput();
  std::smatch m;
  std::regex_search(*line, m, std::regex(R"(:(\d+)/$)"));
  const auto port = static_cast<uint16_t>(std::stoi(m[1]));
  const HttpClient normal(port, "127.0.0.1", "127.0.0.2");

  // Idle: a few requests have made the server's threads and buffers for normal traffic.
  for (int i = 0; i < 20; ++i) {
    std::optional<HttpReply> r = normal.get("/api/state", auth);
    ASSERT_TRUE(r && r->status == 200);
  }
  const long idleKb = peakKb(host.pid());
  ASSERT_GT(idleKb, 0);

  std::atomic<int> refused{0};
  std::atomic<int> finished{0};
  std::vector<std::thread> attackers;
  for (int i = 0; i < 8; ++i) {
    attackers.emplace_back([&] {
      if (floodIsRefused(port, "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: ", "\r\n\r\n")) refused.fetch_add(1);
      finished.fetch_add(1);
    });
    attackers.emplace_back([&] {
      if (floodIsRefused(port, "GET /", " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) refused.fetch_add(1);
      finished.fetch_add(1);
    });
  }
  attackers.emplace_back([&] {
    std::string headers = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int i = 0; i < 10'000; ++i) headers += "X-Header-" + std::to_string(i) + ": v\r\n";
    RawConnection c(port);
    const bool answered = !c.connected() || !c.send(headers + "\r\n") || c.readUntilClosed(10s) ||
                          (c.status() && *c.status() >= 400);
    if (answered) refused.fetch_add(1);
    finished.fetch_add(1);
  });
  // Slow clients: each starts a request and stops after a few bytes.
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 150; ++i) {
    slow.push_back(std::make_unique<RawConnection>(port));
    if (slow.back()->connected()) slow.back()->send("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
  }

  // The normal client, throughout, until every attacker is done with.
  std::chrono::milliseconds slowest{0};
  int served = 0;
  auto slowDone = [&] {
    for (auto& s : slow) {
      if (s->connected() && !s->closed()) s->readSome(0ms);
      if (s->connected() && !s->closed()) return false;
    }
    return true;
  };
  const auto giveUp = Clock::now() + 60s;
  bool allDone = false;
  while (Clock::now() < giveUp) {
    const auto before = Clock::now();
    std::optional<HttpReply> r = normal.get("/api/state", auth);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - before);
    ASSERT_TRUE(r && r->status == 200) << "the normal client was not served after " << served << " requests";
    slowest = std::max(slowest, took);
    ++served;
    if (finished.load() == static_cast<int>(attackers.size()) && slowDone()) {
      allDone = true;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  for (std::thread& t : attackers) t.join();
  EXPECT_TRUE(allDone) << "an attacker was still connected after 60 s";
  EXPECT_EQ(refused.load(), 17) << "every flooding connection is refused or closed";
  const long peak = peakKb(host.pid());
  EXPECT_LE(peak - idleKb, kPeakAllowanceKb) << "idle peak " << idleKb << " kB, under attack " << peak << " kB";
  // The bound of the latency; the plain build's figure is in docs/performance.md.
  EXPECT_LT(slowest, 1000ms);
  std::cout << "[ figures  ] peak " << idleKb << " kB idle, " << peak << " kB under attack; " << served
            << " normal requests, slowest " << slowest.count() << " ms\n";
  host.signal(SIGTERM);
  EXPECT_EQ(host.waitExit(30s), 0) << host.allOutput();
}

INSTANTIATE_TEST_SUITE_P(TokenOrNot, WebMemoryAttack,
                         ::testing::Values(AttackCase{"NoToken", false}, AttackCase{"WithATokenFile", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace host::web::test
