// The alarms through orvante-host's Modbus server, with pymodbus as the SCADA: the remote I/O
// link to a device that is not there raises IO_LINK_DOWN, whose discrete inputs show it; the
// device comes and goes, and the SCADA acknowledges by the alarm's coil (function 5) and by
// the "acknowledge all" coil (function 15), each in the audit with the client's address; without
// a history the alarms' entries answer an exception. Threads: the test thread runs the host and
// the peers as child processes; all traffic stays on loopback.

// GCC 12 reports -Wmaybe-uninitialized inside <regex> under the sanitizers (a known false
// positive of the compiler); the whole file is kept free of it.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <gtest/gtest.h>

#include "tests/modbus/modbus_peers.h"

namespace orvante::test::modbus {
namespace {

// IO_LINK_DOWN, the third alarm of the built-in map's blocks: coil 100 acknowledges all, coil
// 101 + n the alarm n; discrete input 101 + n is its active bit, 201 + n its unacknowledged one.
const std::string kAckCoil = "103", kActive = "103", kUnacked = "203";

std::vector<std::string> device(uint16_t port) { return {kPython, script("io_device.py"), std::to_string(port)}; }

TEST(ModbusAlarms, ScadaSeesAndAcknowledgesAnAlarmByItsCoilAndByAcknowledgeAll) {
  const uint16_t ioPort = freePort();
  ASSERT_NE(ioPort, 0);
  ModbusHostRun run("alarms", {"--modbus-server", "127.0.0.1:0", "--modbus-io", "127.0.0.1:" + std::to_string(ioPort), "--quiet"});
  const uint16_t port = run.waitServer();
  ASSERT_NE(port, 0) << run.host.allOutput();
  std::string failure;
  // Nothing answers at the device's port: active and unacknowledged. The blocks read whole.
  std::vector<std::string> r = scada(port, {"wait discrete " + kActive + " 1 30", "read discrete " + kUnacked + " 1",
                                            "read discrete 101 7", "read coil 100 8"},
                                     &failure);
  ASSERT_EQ(r.size(), 4u) << failure;
  EXPECT_EQ(r[0], "ok") << run.host.allOutput();
  EXPECT_EQ(r[1], "ok 1");
  EXPECT_TRUE(std::regex_match(r[2], std::regex("ok [01] [01] 1 [01] [01] [01] [01]"))) << r[2];
  EXPECT_EQ(r[3], "ok 0 0 0 0 0 0 0 0");  // acknowledge coils read 0

  // The device answers: cleared, still unacknowledged. The alarm's own coil acknowledges it.
  auto first = std::make_unique<Peer>(device(ioPort));
  ASSERT_TRUE(first->waitLine("^device listening", 30s)) << first->allOutput();
  r = scada(port, {"wait discrete " + kActive + " 0 30", "read discrete " + kUnacked + " 1", "write_coil " + kAckCoil + " 1",
                   "read discrete " + kUnacked + " 1", "read coil " + kAckCoil + " 1"},
            &failure);
  ASSERT_EQ(r.size(), 5u) << failure;
  EXPECT_EQ(r, (std::vector<std::string>{"ok", "ok 1", "ok", "ok 0", "ok 0"})) << run.host.allOutput();
  run.host.send("audit 5");
  EXPECT_TRUE(run.host.waitOut("  modbus 127\\.0\\.0\\.1:[0-9]+  ack IO_LINK_DOWN$", 10s)) << run.host.allOutput();

  // The device goes: active and unacknowledged again. One write of function 15 over the
  // acknowledge coils: a 1 for "all", the zeros do nothing.
  first->kill();
  r = scada(port, {"wait discrete " + kUnacked + " 1 30", "read discrete " + kActive + " 1", "write_coils 100 1,0,0,0,0,0,0,0",
                   "read discrete " + kUnacked + " 1", "read discrete " + kActive + " 1"},
            &failure);
  ASSERT_EQ(r.size(), 5u) << failure;
  EXPECT_EQ(r, (std::vector<std::string>{"ok", "ok 1", "ok", "ok 0", "ok 1"})) << run.host.allOutput();
  run.host.send("alarms");
  EXPECT_TRUE(run.host.waitOut("^IO_LINK_DOWN  active-acked  since ", 10s)) << run.host.allOutput();
  run.host.send("audit 5");
  EXPECT_TRUE(run.host.waitOut("  modbus 127\\.0\\.0\\.1:[0-9]+  ack ALL$", 10s)) << run.host.allOutput();
  run.host.signal(SIGTERM);
  EXPECT_EQ(run.host.waitExit(30s), 0) << run.host.allOutput();
}

// A write the server refuses (exception 2: read-only, nothing mapped) is in
// the audit with the client and the reason, once per request; five of one client in a row raise
// WRITES_REFUSED, whose discrete input the SCADA then reads.
TEST(ModbusAlarms, RefusedWritesAreAuditedAndRepeatedOnesRaiseTheAlarm) {
  ModbusHostRun run("refusals", {"--modbus-server", "127.0.0.1:0", "--quiet"});
  const uint16_t port = run.waitServer();
  ASSERT_NE(port, 0) << run.host.allOutput();
  std::string failure;
  std::vector<std::string> r = scada(port, {"read discrete 104 1", "write_coil 1 1", "write_coils 0 1,1,1",
                                            "write_register 50 7", "write_registers 0 1", "write_register 2 1"},
                                     &failure);
  ASSERT_EQ(r.size(), 6u) << failure;
  EXPECT_EQ(r, (std::vector<std::string>{"ok 0", "exception 2", "exception 2", "exception 2", "exception 2",
                                         "exception 2"}))
      << run.host.allOutput();
  run.host.send("audit 5");
  const std::string who = "  modbus 127\\.0\\.0\\.1:[0-9]+  force ";
  for (const char* row : {"SUPPLY_OUT_1  - -> TRUE  REFUSED: read-only$", "SUPPLY_OUT_1  - -> TRUE  REFUSED: read-only$",
                          "holding 50  REFUSED: nothing mapped at this address$",
                          "holding 0  REFUSED: nothing mapped at this address$"})
    EXPECT_TRUE(run.host.waitOut(who + row, 10s)) << row << "\n" << run.host.allOutput();
  r = scada(port, {"wait discrete 104 1 30", "read discrete 204 1"}, &failure);
  ASSERT_EQ(r.size(), 2u) << failure;
  EXPECT_EQ(r, (std::vector<std::string>{"ok", "ok 1"})) << run.host.allOutput();
  run.host.signal(SIGTERM);
  EXPECT_EQ(run.host.waitExit(30s), 0) << run.host.allOutput();
}

TEST(ModbusAlarms, WithoutAHistoryTheAlarmsEntriesAnswerAnException) {
  ModbusHostRun run("alarms-off", {"--modbus-server", "127.0.0.1:0", "--no-history", "--quiet"});
  const uint16_t port = run.waitServer();
  ASSERT_NE(port, 0) << run.host.allOutput();
  struct Case {
    const char* request;
    const char* answer;
  };
  const Case cases[] = {
      {"write_coil 103 1", "exception 4"},     // server device failure: nothing to acknowledge with
      {"write_coils 100 1,1", "exception 4"},
      {"write_coil 100 0", "exception 4"},     // refused whole, even the zero
      {"read discrete 101 7", "exception 4"},  // no state to show
      {"read discrete 203 1", "exception 4"},
      {"read coil 100 8", "ok 0 0 0 0 0 0 0 0"},
      {"read coil 0 1", "ok 0"},               // the program's entries as ever
  };
  std::vector<std::string> commands;
  for (const Case& c : cases) commands.push_back(c.request);
  std::string failure;
  const std::vector<std::string> r = scada(port, commands, &failure);
  ASSERT_EQ(r.size(), std::size(cases)) << failure;
  for (std::size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i], cases[i].answer) << cases[i].request;
  run.host.signal(SIGTERM);
  EXPECT_EQ(run.host.waitExit(30s), 0) << run.host.allOutput();
}

}  // namespace
}  // namespace orvante::test::modbus
