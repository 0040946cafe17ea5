// orvante-host's remote I/O link against a device played by a pymodbus server: the device's
// coils follow SUPPLY_OUT_1..3 change for change through a supply cycle; the device is killed
// and started again, the host reports the outage once, reconnects and writes every output; the
// device's push button reaches the program as a forced input; a device that accepts the
// connection but never answers leaves the cycle and the console running; with npm's
// modbus-serial as the device (unit 1), the inputs go to their safe values as soon as the device
// is gone, the status shows the outage, and all is right again when it is back.
// Threads: the test thread runs the host and the device as child processes; loopback only.

// GCC 12 reports -Wmaybe-uninitialized inside <regex> under the sanitizers (a known false
// positive of the compiler); the whole file is kept free of it.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "tests/modbus/modbus_peers.h"

namespace orvante::test::modbus {
namespace {

// The values the host printed for one variable, in order ("NAME = TRUE" lines).
std::vector<int> watched(const std::vector<std::string>& lines, const std::string& name) {
  std::vector<int> values;
  const std::regex re("  " + name + " = (TRUE|FALSE)$");
  std::smatch m;
  for (const std::string& l : lines) {
    if (std::regex_search(l, m, re)) values.push_back(m[1] == "TRUE" ? 1 : 0);
  }
  return values;
}

// The values the device received on one coil, in order ("coil ADDR VALUE" lines).
std::vector<int> coilWrites(const std::vector<std::string>& lines, int address) {
  std::vector<int> values;
  const std::string prefix = "coil " + std::to_string(address) + " ";
  for (const std::string& l : lines) {
    if (l.rfind(prefix, 0) == 0) values.push_back(std::stoi(l.substr(prefix.size())));
  }
  return values;
}

std::size_t count(const std::vector<std::string>& lines, const std::string& pattern) {
  const std::regex re(pattern);
  std::size_t n = 0;
  for (const std::string& l : lines) n += std::regex_search(l, re) ? 1 : 0;
  return n;
}

// Listens on the port, accepts `wanted` connections and closes each at once; how many came
// before the deadline.
int dropConnections(uint16_t port, int wanted, std::chrono::milliseconds limit) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // the killed device's port
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  int dropped = 0;
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listener, 8) == 0) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (dropped < wanted && std::chrono::steady_clock::now() < end) {
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      close(fd);
      ++dropped;
    }
  }
  close(listener);
  return dropped;
}

std::vector<std::string> device(uint16_t port, int button = 0) {
  return {kPython, script("io_device.py"), std::to_string(port), std::to_string(button)};
}

TEST(RemoteIo, DeviceCoilsFollowTheSupplyOutputsAndComeRightAgainAfterARestart) {
  const uint16_t port = freePort();
  ASSERT_NE(port, 0);
  auto first = std::make_unique<Peer>(device(port));
  ASSERT_TRUE(first->waitLine("^device listening", 30s)) << first->allOutput();
  // The 09:00 supply cycle with short runs and pauses: three runs in about five seconds.
  ModbusHostRun run("io", {"--modbus-io", "127.0.0.1:" + std::to_string(port), "--start-time", "08:59:58",
                           "--force", "AUTO_MODE=TRUE", "--at", "08:59:59 force AUTO_ARMED TRUE", "--force",
                           "RUN_TIME=T#1s", "--force", "PAUSE_TIMER.PT=T#1s", "--watch",
                           "SUPPLY_OUT_1,SUPPLY_OUT_2,SUPPLY_OUT_3"});
  HostProcess& host = run.host;
  ASSERT_TRUE(host.waitOut("remote I/O 127\\.0\\.0\\.1:[0-9]+: connected$", 30s)) << host.allOutput();
  ASSERT_TRUE(host.waitOut("SUPPLY_OUT_3 = TRUE", 30s)) << host.allOutput();
  ASSERT_TRUE(host.waitOut("SUPPLY_OUT_3 = FALSE", 30s)) << host.allOutput();
  // Each coil got exactly the changes the program made, in order: off, on, off.
  for (int k = 0; k < 3; ++k) {
    const std::string name = "SUPPLY_OUT_" + std::to_string(k + 1);
    const std::vector<int> program = watched(host.outLines(), name);
    ASSERT_EQ(program, (std::vector<int>{0, 1, 0})) << host.allOutput();
    // The device's last write can trail the watch line by a buffer or two.
    ASSERT_TRUE(first->waitLine("^coil " + std::to_string(k) + " 0$", 10s));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (coilWrites(first->lines(), k).size() < program.size() && std::chrono::steady_clock::now() < deadline)
      first->waitLine("^coil " + std::to_string(k) + " ", 100ms);
    EXPECT_EQ(coilWrites(first->lines(), k), program) << name << "\n" << first->allOutput();
  }

  // The device goes down; meanwhile an output changes (forced from the console).
  first->kill();
  ASSERT_TRUE(host.waitOut("remote I/O 127\\.0\\.0\\.1:[0-9]+: link lost \\(.*\\); reconnecting$", 30s))
      << host.allOutput();
  host.send("force SUPPLY_OUT_2 TRUE");
  ASSERT_TRUE(host.waitOut("SUPPLY_OUT_2 = TRUE", 10s)) << host.allOutput();
  host.send("status");
  ASSERT_TRUE(host.waitOut("^remote I/O 127\\.0\\.0\\.1:[0-9]+: down for [0-9]+ s \\(.*\\), reconnecting; .*, outages 1$", 10s))
      << host.allOutput();
  // The outage is an alarm too.
  host.send("alarms");
  EXPECT_TRUE(host.waitOut("^IO_LINK_DOWN  active-unacked  since ", 10s)) << host.allOutput();
  // While the device is down, the port takes the host's attempts and closes each one at once:
  // the outage goes on through refused and dropped connections alike.
  EXPECT_GE(dropConnections(port, 3, 30s), 3);
  Peer second(device(port));
  ASSERT_TRUE(second.waitLine("^device listening", 30s)) << second.allOutput();
  ASSERT_TRUE(host.waitOut("remote I/O 127\\.0\\.0\\.1:[0-9]+: connected again after [0-9]+ s; every output written$", 30s))
      << host.allOutput();
  // Every output once, with the present values.
  for (int k = 0; k < 5; ++k) ASSERT_TRUE(second.waitLine("^coil " + std::to_string(k) + " ", 10s)) << second.allOutput();
  EXPECT_EQ(coilWrites(second.lines(), 0), std::vector<int>{0});
  EXPECT_EQ(coilWrites(second.lines(), 1), std::vector<int>{1});
  EXPECT_EQ(coilWrites(second.lines(), 2), std::vector<int>{0});
  // One report of the outage, however many attempts it took.
  EXPECT_EQ(count(host.outLines(), "link lost"), 1u) << host.allOutput();
  EXPECT_EQ(count(host.outLines(), "cannot connect|no answer"), 0u) << host.allOutput();
  host.signal(SIGTERM);
  EXPECT_EQ(host.waitExit(30s), 0) << host.allOutput();
}

TEST(RemoteIo, TheDevicesButtonIsForcedIntoTheProgram) {
  const uint16_t port = freePort();
  ASSERT_NE(port, 0);
  Peer dev(device(port, 1));  // discrete input 0 (the manual request's button) pressed
  ASSERT_TRUE(dev.waitLine("^device listening", 30s)) << dev.allOutput();
  ModbusHostRun run("button", {"--modbus-io", "127.0.0.1:" + std::to_string(port), "--modbus-io-poll", "50",
                               "--start-time", "06:00:00"});
  // Pressed during the start-up delay: manual mode and a run on SUPPLY_OUT_1, whose relay the
  // device then switches.
  ASSERT_TRUE(run.host.waitOut("SUPPLY_OUT_1 = TRUE", 30s)) << run.host.allOutput();
  ASSERT_TRUE(run.host.waitOut("MANUAL_MODE = TRUE", 10s)) << run.host.allOutput();
  EXPECT_TRUE(dev.waitLine("^coil 0 1$", 10s)) << dev.allOutput();
  // The device owns the input: a force from the console holds only until the next poll sees
  // the program disagree with the button.
  run.host.send("force MANUAL_REQUEST FALSE");
  ASSERT_TRUE(run.host.waitOut("forced MANUAL_REQUEST = FALSE", 10s)) << run.host.allOutput();
  bool pressedAgain = false;
  for (int i = 0; i < 200 && !pressedAgain; ++i) {  // each get waits for a buffer
    run.host.send("get MANUAL_REQUEST");
    const std::optional<std::string> value = run.host.waitOut("^MANUAL_REQUEST = (TRUE|FALSE)$", 10s);
    ASSERT_TRUE(value) << run.host.allOutput();
    pressedAgain = *value == "MANUAL_REQUEST = TRUE";
  }
  EXPECT_TRUE(pressedAgain) << run.host.allOutput();
  run.host.signal(SIGTERM);
  EXPECT_EQ(run.host.waitExit(30s), 0) << run.host.allOutput();
}

// A device that takes the connection but never reads a request: the link waits out its
// response timeouts on its own thread; the cycle, the watch lines and the console go on.
TEST(RemoteIo, AMuteDeviceDelaysNeitherTheCycleNorTheConsole) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 16), 0);  // the kernel completes the connections; nobody answers
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size), 0);
  ModbusHostRun run("mute", {"--modbus-io", "127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "--start-time",
                             "06:00:00", "--watch", "STATUS_LAMP"});
  ASSERT_TRUE(run.host.waitOut("no answer \\(.*\\); retrying until it answers$", 30s)) << run.host.allOutput();
  // The status lamp blinks during the start-up delay: several changes while the link hangs.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(run.host.waitOut("STATUS_LAMP = ", 10s)) << run.host.allOutput();
  run.host.send("get STATUS_LAMP");
  EXPECT_TRUE(run.host.waitOut("^STATUS_LAMP = ", 10s)) << run.host.allOutput();
  run.host.send("status");
  EXPECT_TRUE(run.host.waitOut("^remote I/O .*: down for", 10s)) << run.host.allOutput();
  run.host.signal(SIGTERM);
  EXPECT_EQ(run.host.waitExit(30s), 0) << run.host.allOutput();
  EXPECT_EQ(count(run.host.outLines(), "no answer|link lost|cannot connect"), 1u) << run.host.allOutput();
  close(listener);
}

// npm's modbus-serial as the device: installed into the build tree by the CTest fixture.
const std::string kNodeModules = std::string(ORVANTE_MODBUS_NODE_DIR) + "/node_modules";

std::vector<std::string> nodeDevice(uint16_t port, int input0, int input1) {
  return {"/usr/bin/env", "NODE_PATH=" + kNodeModules, "node", script("node/io_device.cjs"), std::to_string(port),
          std::to_string(input0), std::to_string(input1)};
}

// The console's `forces` listing, once the next buffer has applied what was requested.
std::string forces(HostProcess& host) {
  host.send("forces");
  std::string listing;
  // The listing's lines follow each other; the `get` after it marks its end.
  host.send("get SUPPLY_OUT_1");
  for (;;) {
    const std::optional<std::string> line = host.waitOut("^(no forces|[A-Z_0-9.]+ = .*)$", 10s);
    if (!line || line->rfind("SUPPLY_OUT_1 = ", 0) == 0) return listing;
    listing += *line + "\n";
  }
}

// Polls `forces` until it contains every one of `present` and none of `absent` (bounded).
bool forcesBecome(HostProcess& host, const std::vector<std::string>& present, const std::vector<std::string>& absent,
                  std::string* last) {
  for (int i = 0; i < 100; ++i) {
    *last = forces(host);
    bool ok = true;
    for (const std::string& p : present) ok = ok && last->find(p + "\n") != std::string::npos;
    for (const std::string& a : absent) ok = ok && last->find(a) == std::string::npos;
    if (ok) return true;
  }
  return false;
}

TEST(RemoteIo, InputsGoSafeAtOnceWhenTheDeviceDiesAndFollowItAgainWhenItIsBack) {
  if (access((kNodeModules + "/modbus-serial/package.json").c_str(), R_OK) != 0)
    GTEST_SKIP() << "npm's modbus-serial is not installed in " << kNodeModules
                 << " (the CTest fixture modbus_node_peers installs it: tests/modbus/node/install-peers.sh DIR)";
  const uint16_t port = freePort();
  ASSERT_NE(port, 0);
  const auto dir = freshDirectory("modbus-safe-map");
  // MANUAL_REQUEST has a safe value; AUTO_MODE has none: its force is released.
  std::ofstream(dir / "io.csv") << "variable,table,address,access,safe,unit\n"
                                   "SUPPLY_OUT_1,coil,0,out,,\n"
                                   "MANUAL_REQUEST,discrete,0,in,FALSE,\n"
                                   "AUTO_MODE,discrete,1,in\n";
  auto first = std::make_unique<Peer>(nodeDevice(port, 1, 1));
  ASSERT_TRUE(first->waitLine("^device listening", 30s)) << first->allOutput();
  // The device answers unit 1 only: the default unit id reaches it.
  ModbusHostRun run("safe", {"--modbus-io", "127.0.0.1:" + std::to_string(port), "--modbus-io-map",
                             (dir / "io.csv").string(), "--modbus-io-poll", "100", "--quiet"});
  HostProcess& host = run.host;
  ASSERT_TRUE(host.waitOut("remote I/O 127\\.0\\.0\\.1:[0-9]+: connected$", 30s)) << host.allOutput();
  EXPECT_TRUE(first->waitLine("^coil 0 [01]$", 10s)) << first->allOutput();
  std::string listing;
  ASSERT_TRUE(forcesBecome(host, {"MANUAL_REQUEST = TRUE", "AUTO_MODE = TRUE"}, {}, &listing)) << listing;

  // Killed: its socket closes, the next poll fails, and the inputs go safe before the outage
  // is reported (within one poll period and the response timeout, 1 s).
  const auto killed = std::chrono::steady_clock::now();
  first->kill();
  ASSERT_TRUE(host.waitOut("remote I/O 127\\.0\\.0\\.1:[0-9]+: link lost \\(.*\\); reconnecting$", 30s))
      << host.allOutput();
  ASSERT_TRUE(forcesBecome(host, {"MANUAL_REQUEST = FALSE"}, {"AUTO_MODE"}, &listing)) << listing;
  // Generous for a loaded machine: the link's own bound is 100 ms + 1 s.
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 100ms + 1000ms + 3s);
  host.send("status");
  ASSERT_TRUE(host.waitOut("^remote I/O 127\\.0\\.0\\.1:[0-9]+: down for [0-9]+ s \\(.*\\), reconnecting; inputs at "
                           "their safe values; .*, outages 1$",
                           10s))
      << host.allOutput();

  // Back, with the button released and the mode switch on: the inputs follow the device again
  // and the output is written again.
  Peer second(nodeDevice(port, 0, 1));
  ASSERT_TRUE(second.waitLine("^device listening", 30s)) << second.allOutput();
  ASSERT_TRUE(host.waitOut("remote I/O 127\\.0\\.0\\.1:[0-9]+: connected again after [0-9]+ s; every output written$", 30s))
      << host.allOutput();
  EXPECT_TRUE(second.waitLine("^coil 0 [01]$", 10s)) << second.allOutput();
  ASSERT_TRUE(forcesBecome(host, {"MANUAL_REQUEST = FALSE", "AUTO_MODE = TRUE"}, {}, &listing)) << listing;
  host.send("status");
  EXPECT_TRUE(host.waitOut("^remote I/O 127\\.0\\.0\\.1:[0-9]+: up for [0-9]+ s; .*, outages 1$", 10s)) << host.allOutput();
  host.signal(SIGTERM);
  EXPECT_EQ(host.waitExit(30s), 0) << host.allOutput();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvante::test::modbus
