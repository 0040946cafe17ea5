// orvante-host driving the real module in real time: a manual run caused by a forced request,
// release, a clean stop by signal with a valid retain file, bad input answered with errors
// while the run goes on, and the real-time schedule of a slot against the simulated one.
// Threads: the test thread runs orvante-host as a child process and talks to it through pipes.

// GCC 12 reports -Wmaybe-uninitialized inside <regex> and <functional> under the sanitizers (a
// known false positive of the compiler); the whole file is kept free of it.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <regex>

#include "host_process.h"

namespace orvante::test {
namespace {

using namespace std::chrono_literals;

// The standard CRC-32, bit by bit: an independent reference for the retain file's checksum.
uint32_t crc32(const std::string& bytes) {
  uint32_t r = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    r ^= b;
    for (int k = 0; k < 8; ++k) r = (r >> 1) ^ (0xEDB88320u & (0u - (r & 1u)));
  }
  return ~r;
}

uint32_t le32(const std::string& s, std::size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(s[at])) | static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 | static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

const std::string kPlcId = "0123456789ABCDEF0011223344556677";

class HostStopSignal : public ::testing::TestWithParam<int> {};

TEST_P(HostStopSignal, ManualRunIsWatchedAndTheStopLeavesAValidRetainFile) {
  const auto dir = freshDirectory("manual-" + std::to_string(GetParam()));
  const auto state = dir / "state" / "nested";  // created by the host
  HostProcess host({"--state-dir", state.string(), "--start-time", "06:00:00", "--plc-id", kPlcId});
  ASSERT_TRUE(host.waitOut("^running", 20s)) << host.allOutput();
  // Start-up delay: no manual mode yet.
  ASSERT_TRUE(host.waitOut("MANUAL_MODE = FALSE", 10s)) << host.allOutput();
  host.send("force MANUAL_REQUEST TRUE");
  ASSERT_TRUE(host.waitOut("forced MANUAL_REQUEST = TRUE", 10s)) << host.allOutput();
  // One scan sets manual mode and starts the run; a cycle's lines come in variable order.
  auto run = host.waitOut("SUPPLY_OUT_1 = TRUE", 10s);
  ASSERT_TRUE(run) << host.allOutput();
  auto mode = host.waitOut("MANUAL_MODE = TRUE", 10s);
  ASSERT_TRUE(mode) << host.allOutput();
  EXPECT_EQ(mode->substr(0, mode->find("MANUAL")), run->substr(0, run->find("SUPPLY")));  // same time and cycle
  // Lines read "HH:MM:SS.mmm  #cycle  NAME = VALUE", the time on the plant clock from 06:00:00.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*run, m, std::regex(R"(^06:00:\d\d\.\d{3}  #(\d+)  SUPPLY_OUT_1 = TRUE$)"))) << *run;
  host.send("get SUPPLY_OUT_1");
  ASSERT_TRUE(host.waitOut("^SUPPLY_OUT_1 = TRUE$", 10s)) << host.allOutput();
  host.send("release");
  ASSERT_TRUE(host.waitOut("released all forces", 10s)) << host.allOutput();
  // Manual mode is latched; the 60 s run goes on after the release.
  host.send("get MANUAL_MODE");
  ASSERT_TRUE(host.waitOut("^MANUAL_MODE = TRUE$", 10s)) << host.allOutput();
  host.signal(GetParam());
  ASSERT_EQ(host.waitExit(30s), 0) << host.allOutput();
  EXPECT_TRUE(host.waitOut("^stopped$", 1s)) << host.allOutput();
  EXPECT_TRUE(host.errLines().empty()) << host.allOutput();

  // The final save: S (28 edge memories), N, the hash of PLC_ID, the values and the CRC.
  const std::string file = readFile(state / "retain_buffer_file");
  ASSERT_EQ(file.size(), 8 + kPlcId.size() / 2 + 28 + 4);
  EXPECT_EQ(le32(file, 0), 28u);
  EXPECT_EQ(le32(file, 4), kPlcId.size() / 2);
  for (std::size_t i = 0; i < kPlcId.size() / 2; ++i)
    EXPECT_EQ(static_cast<unsigned char>(file[8 + i]), std::stoul(kPlcId.substr(2 * i, 2), nullptr, 16));
  EXPECT_EQ(crc32(file), 0x2144DF1Cu);  // the residue of a file that ends with its own CRC-32
  // MANUAL_EDGE.M (the manual start's edge memory) was TRUE at the stop: manual mode and the
  // request were on.
  EXPECT_NE(file.find('\x01', 8 + kPlcId.size() / 2), std::string::npos);

  // The next start restores that file; a program of another identity does not.
  for (const auto& [id, warned] : {std::pair{kPlcId, false}, std::pair{std::string("FEED"), true}}) {
    HostProcess again({"--state-dir", state.string(), "--plc-id", id, "--duration", "1s", "--quiet"});
    ASSERT_EQ(again.waitExit(30s), 0) << again.allOutput();
    EXPECT_EQ(again.waitOut("RETAIN memory invalid - defaults used", 0s).has_value(), warned) << id << "\n" << again.allOutput();
  }
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Signals, HostStopSignal, ::testing::Values(SIGINT, SIGTERM));

TEST(Host, BadCommandsAndValuesAreAnsweredWhileTheRunGoesOn) {
  const auto dir = freshDirectory("bad");
  HostProcess host({"--state-dir", dir.string(), "--watch", "STATUS_LAMP,RUNS_LEFT"});
  ASSERT_TRUE(host.waitOut("^running", 20s)) << host.allOutput();
  ASSERT_TRUE(host.waitOut("STATUS_LAMP = ", 10s)) << host.allOutput();
  const std::pair<const char*, const char*> bad[] = {
      {"frobnicate", "unknown command 'frobnicate'"},
      {"force NO_SUCH 1", "unknown variable 'NO_SUCH'"},
      {"force MANUAL_REQUEST maybe", "bad value 'maybe' for MANUAL_REQUEST"},
      {"force RUNS_LEFT 70000", "out of range for INT"},
      {"force RUN_TIMER.PT 1500", "needs a unit"},
      {"force CLOCK_SECONDS 1", "clock feed"},
      {"force MANUAL_REQUEST", "usage: force NAME VALUE"},
      {"get", "usage: get NAME"},
      {"watch NOPE", "unknown variable 'NOPE'"},
      {"log LOUD hi", "unknown log level"},
  };
  for (auto [line, message] : bad) {
    host.send(line);
    EXPECT_TRUE(host.waitErr(std::string("^error: .*") + message, 10s)) << line << "\n" << host.allOutput();
  }
  // Nothing changed: the start-up delay goes on (no manual mode) and the lamp keeps blinking.
  host.send("get MANUAL_MODE");
  EXPECT_TRUE(host.waitOut("^MANUAL_MODE = FALSE$", 10s)) << host.allOutput();
  host.send("get RUNS_LEFT");
  EXPECT_TRUE(host.waitOut("^RUNS_LEFT = 0$", 10s)) << host.allOutput();
  const std::size_t before = host.outLines().size();
  EXPECT_TRUE(host.waitOut("STATUS_LAMP = TRUE", 10s));
  EXPECT_TRUE(host.waitOut("STATUS_LAMP = FALSE", 10s));
  EXPECT_GT(host.outLines().size(), before);
  // A good command after the bad ones works, and logs reach the log output.
  host.send("log warning pump check");
  EXPECT_TRUE(host.waitOut(R"(^\[WARNING\] .*pump check$)", 10s)) << host.allOutput();
  host.send("quit");
  EXPECT_EQ(host.waitExit(30s), 0) << host.allOutput();
  std::filesystem::remove_all(dir);
}

TEST(Host, DefaultIdentityIsDerivedFromTheVariablesFile) {
  // The first 16 bytes of the file's SHA-256, as the build derives it.
  std::FILE* pipe = popen("sha256sum " ORVANTE_BINARY_DIR "/orvante-variables.csv", "r");
  ASSERT_NE(pipe, nullptr);
  char digest[65] = {};
  ASSERT_EQ(std::fread(digest, 1, 64, pipe), 64u);
  pclose(pipe);
  std::string expected(digest, 32);
  for (char& c : expected) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto dir = freshDirectory("identity");
  HostProcess host({"--state-dir", dir.string(), "--duration", "1s", "--quiet"});
  ASSERT_EQ(host.waitExit(30s), 0) << host.allOutput();
  EXPECT_TRUE(host.waitOut("PLC_ID " + expected + ",", 0s)) << expected << "\n" << host.allOutput();
  const std::string file = readFile(dir / "retain_buffer_file");
  ASSERT_EQ(file.size(), 8u + 16 + 28 + 4);
  EXPECT_EQ(static_cast<unsigned char>(file[8]), std::stoul(expected.substr(0, 2), nullptr, 16));
  std::filesystem::remove_all(dir);
}

TEST(Host, RefusesBadOptionsBeforeStarting) {
  const auto dir = freshDirectory("options");
  const std::vector<std::vector<std::string>> bad = {
      {"--watch", "NO_SUCH"}, {"--start-time", "25:00"}, {"--simulate", "soon"}, {"--force", "MANUAL_REQUEST=maybe"},
      {"--format", "xml"},    {"--plc-id", "xyz"},      {"--at", "noon force X 1"}};
  for (const auto& args : bad) {
    std::vector<std::string> full = {"--state-dir", dir.string()};
    full.insert(full.end(), args.begin(), args.end());
    HostProcess host(full);
    EXPECT_EQ(host.waitExit(20s), 2) << args[0] << " " << args[1] << "\n" << host.allOutput();
    EXPECT_FALSE(std::filesystem::exists(dir / "retain_buffer_file"));
  }
  std::filesystem::remove_all(dir);
}

// The 09:00 slot in real time, with the start-up delay cut short by forcing the modes and the
// run length by forcing RUN_TIME: the same run as the simulation of the same scenario. The
// schedule is armed only after 08:00's slot has passed, as the program itself does.
TEST(Host, RealTimeRunMatchesTheSimulatedSchedule) {
  const auto dir = freshDirectory("schedule");
  const std::vector<std::string> scenario = {"--start-time", "08:59:58", "--force", "AUTO_MODE=TRUE",
                                             "--at", "08:59:59 force AUTO_ARMED TRUE", "--force", "RUN_TIME=T#2s",
                                             "--watch", "SUPPLY_OUT_1"};
  std::vector<std::string> simulated = {"--simulate", "8s", "--quiet"};
  simulated.insert(simulated.end(), scenario.begin(), scenario.end());
  HostProcess sim(simulated);
  ASSERT_EQ(sim.waitExit(60s), 0) << sim.allOutput();
  std::optional<std::string> simRun = sim.waitOut("^SUPPLY_OUT_1 ", 1s);
  ASSERT_TRUE(simRun) << sim.allOutput();
  EXPECT_EQ(*simRun, "SUPPLY_OUT_1   09:00:01.000  09:00:03.020  2.020 s");

  std::vector<std::string> real = {"--state-dir", dir.string(), "--duration", "7s"};
  real.insert(real.end(), scenario.begin(), scenario.end());
  HostProcess host(real);
  ASSERT_EQ(host.waitExit(60s), 0) << host.allOutput();
  std::optional<std::string> realRun = host.waitOut("^SUPPLY_OUT_1 ", 1s);
  ASSERT_TRUE(realRun) << host.allOutput();
  // The run starts in the same second as simulated (the clock feed reaches the program within
  // a scan or two of the second; a loaded machine delays it, which the benchmarks measure) and
  // lasts at least its length; only a scan more than a second late could end it later.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*realRun, m, std::regex(R"(09:00:01\.\d{3}  09:00:0\d\.\d{3}  (\d+)\.(\d{3}) s)"))) << *realRun;
  const int lengthMs = std::stoi(m[1]) * 1000 + std::stoi(m[2]);
  EXPECT_GE(lengthMs, 2'000) << *realRun;
  EXPECT_LT(lengthMs, 3'000) << *realRun;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvante::test
