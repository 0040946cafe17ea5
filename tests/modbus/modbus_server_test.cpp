// orvante-host's Modbus server against pymodbus, another team's implementation, and against
// raw frames: a SCADA reads the outputs and modes and starts a manual run; every request the
// map does not allow is answered with its exception while the run goes on; sixteen clients at
// once; clients that send half a frame, send nothing, or never read hold only their own
// connection; the limit of 64 connections; the client filter. Threads: the test thread runs
// the host and the peers as child processes; all traffic stays on loopback.

// GCC 12 reports -Wmaybe-uninitialized inside <regex> under the sanitizers (a known false
// positive of the compiler); the whole file is kept free of it.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <gtest/gtest.h>

#include <fstream>

#include "tests/modbus/modbus_peers.h"
#include "tests/support/eventually.h"

namespace orvante::test::modbus {
namespace {

// "ok A B C ..." as numbers.
std::vector<long> numbers(const std::string& line) {
  std::vector<long> out;
  std::istringstream in(line.substr(line.find(' ') + 1));
  for (long v; in >> v;) out.push_back(v);
  return out;
}

TEST(ModbusServer, ScadaReadsTheProgramAndItsManualRequestStartsARun) {
  ModbusHostRun run("manual", {"--start-time", "06:00:00", "--modbus-server", "127.0.0.1:0"});
  const uint16_t port = run.waitServer();
  ASSERT_NE(port, 0) << run.host.allOutput();
  // Once the clock feed has reached the program, the registers show the plant's time of day.
  run.host.send("get SECONDS_OF_DAY");
  ASSERT_TRUE(run.host.waitOut("^SECONDS_OF_DAY = 216[0-9][0-9]$", 10s)) << run.host.allOutput();
  std::string failure;
  // During the start-up delay: no mode yet, no output on; the status lamp blinks.
  std::vector<std::string> r = scada(port, {"read coil 0 6", "read discrete 0 4", "read input 0 5"}, &failure);
  ASSERT_EQ(r.size(), 3u) << failure;
  EXPECT_TRUE(std::regex_match(r[0], std::regex("ok 0 0 0 0 0 [01]"))) << r[0];
  EXPECT_EQ(r[1], "ok 0 0 0 0");
  std::vector<long> regs = numbers(r[2]);
  ASSERT_EQ(regs.size(), 5u) << r[2];
  EXPECT_EQ(regs[0], 0);                                    // RUNS_LEFT
  EXPECT_EQ(regs[1] << 16 | regs[2], 0);                    // RUN_DURATION
  EXPECT_GE(regs[3] << 16 | regs[4], 6 * 3600);             // SECONDS_OF_DAY, high word first
  EXPECT_LT(regs[3] << 16 | regs[4], 6 * 3600 + 120);

  // The request during the start-up delay: manual mode, and a 60 s run on SUPPLY_OUT_1.
  // The write is a press: a pulse of the request that the host ends by itself.
  r = scada(port, {"write_coil 0 1", "wait discrete 2 1 20", "wait coil 1 1 20", "read coil 1 1", "read input 1 2"},
            &failure);
  ASSERT_EQ(r.size(), 5u) << failure;
  EXPECT_EQ(r[0], "ok");
  EXPECT_EQ(r[1], "ok") << "MANUAL_MODE";
  EXPECT_EQ(r[2], "ok") << "SUPPLY_OUT_1";
  EXPECT_EQ(r[3], "ok 1");
  EXPECT_EQ(r[4], "ok 0 60");  // RUN_DURATION of a manual run
  // The same as the console's force: the watch lines show it, and get agrees.
  EXPECT_TRUE(run.host.waitOut("SUPPLY_OUT_1 = TRUE", 10s)) << run.host.allOutput();
  EXPECT_TRUE(run.host.waitOut("MANUAL_MODE = TRUE", 10s)) << run.host.allOutput();
  // The pulse ends by itself: the request reads FALSE again, and no force of it stays.
  r = scada(port, {"wait coil 0 0 20"}, &failure);
  ASSERT_EQ(r.size(), 1u) << failure;
  EXPECT_EQ(r[0], "ok");
  run.host.send("get MANUAL_REQUEST");
  EXPECT_TRUE(run.host.waitOut("^MANUAL_REQUEST = FALSE$", 10s)) << run.host.allOutput();
  run.host.send("forces");
  EXPECT_TRUE(run.host.waitOut("^no forces$", 10s)) << run.host.allOutput();
  run.host.signal(SIGTERM);
  EXPECT_EQ(run.host.waitExit(30s), 0) << run.host.allOutput();
}

// A map with registers a client may write, to see the word order and the checks of values.
const char* kRegisterMap =
    "variable,table,address,access\n"
    "RUN_TIME,holding,0,rw\n"             // TIME: signed milliseconds in two registers
    "STARTUP_TIMER.PHASE,holding,2,rw\n"  // SINT
    "RUNS_LEFT,holding,3,ro\n"
    "SUPPLY_OUT_1,coil,0,ro\n"
    "MANUAL_REQUEST,coil,1,rw\n"
    "CLOCK_SECONDS,input,0,ro\n";         // LWORD: four registers

TEST(ModbusServer, ExceptionsForWhatTheMapDoesNotAllowWhileTheRunGoesOn) {
  const auto dir = freshDirectory("modbus-map");
  const auto mapFile = dir / "map.csv";
  std::ofstream(mapFile) << kRegisterMap;
  ModbusHostRun run("exceptions", {"--start-time", "06:00:00", "--modbus-server", "0", "--modbus-map-file",
                                   mapFile.string(), "--quiet"});
  const uint16_t port = run.waitServer();
  ASSERT_NE(port, 0) << run.host.allOutput();
  struct Case {
    const char* request;
    const char* answer;
  };
  const Case cases[] = {
      {"write_coil 0 1", "exception 2"},            // a read-only coil
      {"write_register 3 1", "exception 2"},        // a read-only holding register
      {"read coil 2 1", "exception 2"},             // no variable there
      {"read coil 0 3", "exception 2"},             // runs past the map
      {"read discrete 0 1", "exception 2"},         // a table the map leaves empty
      {"write_register 0 5", "exception 2"},        // half of RUN_TIME
      {"write_registers 1 0,5", "exception 2"},     // starts inside RUN_TIME
      {"read coil 0 2001", "exception 3"},          // more bits than a request may carry
      {"read holding 0 126", "exception 3"},        // more registers than a request may carry
      {"read input 0 0", "exception 3"},
      {"write_register 2 300", "exception 3"},      // out of range for a SINT
      {"write_registers 0 1,0", "ok"},              // 65536 ms, high word first
      {"read holding 0 2", "ok 1 0"},
      {"write_register 2 65533", "ok"},             // -3 for a SINT
      {"read holding 2 1", "ok 65533"},
      {"write_registers 0 0,1500", "ok"},
      {"read holding 0 4", "ok 0 1500 65533 0"},
      {"write_coil 1 1", "ok"},
  };
  std::vector<std::string> commands;
  for (const Case& c : cases) commands.push_back(c.request);
  std::string failure;
  const std::vector<std::string> r = scada(port, commands, &failure);
  ASSERT_EQ(r.size(), std::size(cases)) << failure;
  for (std::size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i], cases[i].answer) << cases[i].request;

  // The writes were forces, visible to the console.
  run.host.send("get RUN_TIME");
  EXPECT_TRUE(run.host.waitOut("^RUN_TIME = T#1s500ms$", 10s)) << run.host.allOutput();
  run.host.send("get STARTUP_TIMER.PHASE");
  EXPECT_TRUE(run.host.waitOut("^STARTUP_TIMER.PHASE = -3$", 10s)) << run.host.allOutput();
  // The LWORD clock, four registers, most significant first: the date of today in seconds.
  const std::vector<std::string> clock = scada(port, {"read input 0 4"}, &failure);
  ASSERT_EQ(clock.size(), 1u) << failure;
  const std::vector<long> w = numbers(clock[0]);
  ASSERT_EQ(w.size(), 4u) << clock[0];
  const long long seconds = (static_cast<long long>(w[0]) << 48) | (static_cast<long long>(w[1]) << 32) | (w[2] << 16) | w[3];
  EXPECT_GT(seconds, 1'600'000'000LL) << clock[0];
  EXPECT_LT(seconds, 4'000'000'000LL) << clock[0];

  // Function codes the server does not offer, in raw frames: the exception, then the next request.
  RawClient raw(port);
  ASSERT_TRUE(raw.connected());
  for (uint8_t function : {0x07, 0x2B, 0x41}) {
    ASSERT_TRUE(raw.send({0x12, 0x34, 0x00, 0x00, 0x00, 0x02, 0x01, function}));
    EXPECT_EQ(raw.receive(9, 10s), (std::vector<uint8_t>{0x12, 0x34, 0x00, 0x00, 0x00, 0x03, 0x01,
                                                          static_cast<uint8_t>(function | 0x80), 0x01}))
        << "function " << int(function);
  }
  // Write frames whose byte count disagrees with their quantity: illegal data value, and
  // nothing written.
  const std::vector<std::vector<uint8_t>> inconsistent = {
      {0x00, 0x07, 0x00, 0x00, 0x00, 0x0B, 0x01, 0x10, 0x00, 0x00, 0x00, 0x01, 0x04, 0x00, 0x00, 0x00, 0x07},
      {0x00, 0x07, 0x00, 0x00, 0x00, 0x09, 0x01, 0x0F, 0x00, 0x01, 0x00, 0x01, 0x02, 0x00, 0x00},
  };
  for (const std::vector<uint8_t>& frame : inconsistent) {
    ASSERT_TRUE(raw.send(frame));
    EXPECT_EQ(raw.receive(9, 10s), (std::vector<uint8_t>{0x00, 0x07, 0x00, 0x00, 0x00, 0x03, 0x01,
                                                          static_cast<uint8_t>(frame[7] | 0x80), 0x03}));
  }
  ASSERT_TRUE(raw.send({0x00, 0x09, 0x00, 0x00, 0x00, 0x06, 0x01, 0x01, 0x00, 0x00, 0x00, 0x01}));
  const std::vector<uint8_t> coil = raw.receive(10, 10s);
  ASSERT_EQ(coil.size(), 10u);
  EXPECT_EQ(coil[7], 0x01);  // read coils, one byte of bits
  EXPECT_EQ(coil[8], 0x01);

  // The coil write was a press, at coil 1 of this map too: its pulse has ended by itself.
  const std::vector<std::string> ended = scada(port, {"wait coil 1 0 20"}, &failure);
  ASSERT_EQ(ended.size(), 1u) << failure;
  EXPECT_EQ(ended[0], "ok");
  run.host.send("get RUN_TIME");
  EXPECT_TRUE(run.host.waitOut("^RUN_TIME = T#1s500ms$", 10s)) << run.host.allOutput();

  run.host.send("status");
  const std::optional<std::string> status = run.host.waitOut("^modbus server 127\\.0\\.0\\.1:", 10s);
  ASSERT_TRUE(status) << run.host.allOutput();
  EXPECT_TRUE(std::regex_search(*status, std::regex(" 16 answered with an exception"))) << *status;
  run.host.signal(SIGTERM);
  EXPECT_EQ(run.host.waitExit(30s), 0) << run.host.allOutput();
  std::filesystem::remove_all(dir);
}

TEST(ModbusServer, SixteenClientsAtOnceWhileTheConsoleAnswers) {
  // The script's sixteen connections and its first one, all from 127.0.0.1.
  ModbusHostRun run("clients", {"--modbus-server", "127.0.0.1:0", "--modbus-max-per-peer", "17", "--quiet"});
  const uint16_t port = run.waitServer();
  ASSERT_NE(port, 0) << run.host.allOutput();
  Peer clients({kPython, script("scada_client.py"), std::to_string(port), "concurrent 16 40"});
  // While they poll, the console goes on.
  run.host.send("get SUPPLY_OUT_1");
  EXPECT_TRUE(run.host.waitOut("^SUPPLY_OUT_1 = FALSE$", 10s)) << run.host.allOutput();
  ASSERT_EQ(clients.waitExit(120s), 0) << clients.allOutput();
  ASSERT_EQ(clients.lines().size(), 1u) << clients.allOutput();
  EXPECT_EQ(clients.lines()[0], "ok 640");  // 16 clients x 40 rounds, every read answered in full
  run.host.signal(SIGTERM);
  EXPECT_EQ(run.host.waitExit(30s), 0) << run.host.allOutput();
}

TEST(ModbusServer, HalfFramesSilentAndNonReadingClientsHoldOnlyTheirOwnConnection) {
  ModbusHostRun run("stalled", {"--modbus-server", "127.0.0.1:0", "--quiet"});
  const uint16_t port = run.waitServer();
  ASSERT_NE(port, 0) << run.host.allOutput();
  RawClient half(port), silent(port), deaf(port);
  ASSERT_TRUE(half.connected() && silent.connected() && deaf.connected());
  // The header of a read request, without its body.
  ASSERT_TRUE(half.send({0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x01}));
  // Requests sent until the socket's buffers are full, their answers never read.
  const std::vector<uint8_t> read = {0x00, 0x02, 0x00, 0x00, 0x00, 0x06, 0x01, 0x04, 0x00, 0x00, 0x00, 0x05};
  EXPECT_GT(deaf.flood(read, 200'000), 0u);

  std::string failure;
  const std::vector<std::string> r = scada(port, {"read coil 0 6", "read input 0 5", "concurrent 4 10"}, &failure);
  ASSERT_EQ(r.size(), 3u) << failure;
  EXPECT_EQ(r[0].substr(0, 3), "ok ");
  EXPECT_EQ(r[1].substr(0, 3), "ok ");
  EXPECT_EQ(r[2], "ok 40");
  run.host.send("get STATUS_LAMP");
  EXPECT_TRUE(run.host.waitOut("^STATUS_LAMP = ", 10s)) << run.host.allOutput();
  // The half frame is dropped after the byte timeout; the silent client stays connected.
  EXPECT_TRUE(half.closedWithin(10s));
  EXPECT_FALSE(silent.closedWithin(100ms));
  // The stop does not wait for the client that never reads.
  run.host.signal(SIGTERM);
  EXPECT_EQ(run.host.waitExit(30s), 0) << run.host.allOutput();
}

// 64 connections at once; one more is closed at once, and served again once a slot is free.
TEST(ModbusServer, ConnectionsPastTheLimitAreClosedUntilOneEnds) {
  ModbusHostRun run("limit", {"--modbus-server", "127.0.0.1:0", "--modbus-max-per-peer", "64", "--quiet"});
  const uint16_t port = run.waitServer();
  ASSERT_NE(port, 0) << run.host.allOutput();
  const std::vector<uint8_t> read = {0x00, 0x05, 0x00, 0x00, 0x00, 0x06, 0x01, 0x01, 0x00, 0x00, 0x00, 0x01};
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 64; ++i) {
    held.push_back(std::make_unique<RawClient>(port));
    // Answered: the server has taken this connection before the next one comes.
    ASSERT_TRUE(held.back()->send(read));
    ASSERT_EQ(held.back()->receive(10, 10s).size(), 10u) << "connection " << i;
  }
  RawClient extra(port);
  ASSERT_TRUE(extra.connected());
  EXPECT_TRUE(extra.closedWithin(10s));
  EXPECT_TRUE(run.host.waitOut("modbus: refused 127\\.0\\.0\\.1:[0-9]+: 64 clients connected", 10s)) << run.host.allOutput();
  held.front().reset();  // one client leaves
  // Its slot is free once its thread has seen the end and closed the socket, however long the
  // thread waits for a CPU; the next client is served from then on.
  std::optional<std::string> status;
  EXPECT_TRUE(eventually([&] {
    run.host.send("status");
    status = run.host.waitOut("^modbus server 127\\.0\\.0\\.1:[0-9]+: clients ", 10s);
    return !status || status->find(": clients 63 connected") != std::string::npos;
  }));
  ASSERT_TRUE(status) << run.host.allOutput();
  EXPECT_NE(status->find(": clients 63 connected"), std::string::npos) << *status;
  RawClient again(port);
  ASSERT_TRUE(again.send(read));
  EXPECT_EQ(again.receive(10, 10s).size(), 10u);
  run.host.signal(SIGTERM);
  EXPECT_EQ(run.host.waitExit(30s), 0) << run.host.allOutput();
}

TEST(ModbusServer, OnlyClientsOfTheAllowedBlocksAreServed) {
  struct Case {
    const char* allow;
    bool served;
  };
  for (const Case& c : {Case{"10.0.0.0/8", false}, Case{"127.0.0.0/8", true}}) {
    SCOPED_TRACE(c.allow);
    ModbusHostRun run(std::string("allow-") + (c.served ? "yes" : "no"),
                      {"--modbus-server", "127.0.0.1:0", "--modbus-allow", "192.168.0.0/16", c.allow, "--quiet"});
    const uint16_t port = run.waitServer();
    ASSERT_NE(port, 0) << run.host.allOutput();
    RawClient raw(port);
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.send({0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x01, 0x00, 0x00, 0x00, 0x01}));
    EXPECT_EQ(raw.receive(10, 10s).size(), c.served ? 10u : 0u);
    if (!c.served) {
      EXPECT_TRUE(raw.closedWithin(10s));
      EXPECT_TRUE(run.host.waitOut("modbus: refused 127\\.0\\.0\\.1:[0-9]+ \\(not in --modbus-allow\\)", 10s))
          << run.host.allOutput();
    }
    run.host.signal(SIGTERM);
    EXPECT_EQ(run.host.waitExit(30s), 0) << run.host.allOutput();
  }
}

// --modbus-map prints the map in force, in the form --modbus-map-file reads back; a wrong map
// or option stops the host before it runs, naming the line and the reason.
TEST(ModbusOptions, TheMapPrintsReadsBackAndWrongOnesAreRefusedAtStart) {
  const auto dir = freshDirectory("modbus-options");
  HostProcess printed({"--modbus-map"});
  ASSERT_EQ(printed.waitExit(30s), 0) << printed.allOutput();
  std::string text;
  for (const std::string& l : printed.outLines()) text += l + "\n";
  EXPECT_NE(text.find("MANUAL_REQUEST,coil,0,rw\n"), std::string::npos) << text;
  EXPECT_NE(text.find("SECONDS_OF_DAY,input,3,ro\n"), std::string::npos) << text;
  std::ofstream(dir / "printed.csv") << text;
  HostProcess again({"--modbus-map", "--modbus-map-file", (dir / "printed.csv").string()});
  ASSERT_EQ(again.waitExit(30s), 0) << again.allOutput();
  EXPECT_EQ(again.outLines(), printed.outLines());

  // Server and remote I/O with their built-in maps: the device owns MANUAL_REQUEST, which the
  // server's map then shows read-only; with --modbus-shared a map may let both write it.
  HostProcess both({"--modbus-map", "--modbus-server", "0", "--modbus-io", "127.0.0.1:502"});
  ASSERT_EQ(both.waitExit(30s), 0) << both.allOutput();
  std::string bothText;
  for (const std::string& l : both.outLines()) bothText += l + "\n";
  EXPECT_NE(bothText.find("MANUAL_REQUEST,coil,0,ro\n"), std::string::npos) << bothText;
  EXPECT_NE(bothText.find("MANUAL_REQUEST,discrete,0,in,,\n"), std::string::npos) << bothText;
  std::ofstream(dir / "shared.csv") << "MANUAL_REQUEST,coil,0,rw\n";
  HostProcess shared({"--modbus-map", "--modbus-server", "0", "--modbus-io", "127.0.0.1:502", "--modbus-map-file",
                      (dir / "shared.csv").string(), "--modbus-shared", "MANUAL_REQUEST"});
  EXPECT_EQ(shared.waitExit(30s), 0) << shared.allOutput();

  std::ofstream(dir / "overlap.csv") << "variable,table,address,access\nRUN_DURATION,input,0,ro\n\nRUNS_LEFT,input,1,ro\n";
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  const std::string overlap = (dir / "overlap.csv").string();
  const std::string rw = (dir / "rw.csv").string();
  std::ofstream(rw) << "MANUAL_REQUEST,coil,0,rw\n";
  const Case cases[] = {
      {{"--modbus-server", "0", "--modbus-map-file", overlap}, "line 4: input 1 overlaps RUN_DURATION at 0..1 \\(line 2\\)"},
      {{"--modbus-server", "0", "--modbus-map-file", (dir / "missing.csv").string()}, "cannot read"},
      {{"--modbus-server", "127.0.0.01:5020"}, "--modbus-server: '127\\.0\\.0\\.01:5020': '127\\.0\\.0\\.01' is not an IPv4 address"},
      {{"--modbus-server", "99999"}, "--modbus-server: '99999': the port '99999' is not a number from 0 to 65535"},
      {{"--modbus-server", "::1:5020"}, "--modbus-server: .*write an IPv6 address in brackets"},
      {{"--modbus-server", "0", "--modbus-allow", "10.1.2.3/8"}, "host bits set; the block is 10.0.0.0/8"},
      {{"--modbus-server", "0", "--modbus-allow", "::1/129"}, "--modbus-allow: '::1/129': the prefix length must be a number from 0 to 128"},
      {{"--modbus-allow", "10.0.0.0/8"}, "--modbus-allow needs --modbus-server"},
      {{"--modbus-server", "0", "--modbus-max-per-peer", "0"}, "--modbus-max-per-peer: expected a number from 1 to 64"},
      {{"--modbus-io", "127.0.0.1"}, "--modbus-io: '127\\.0\\.0\\.1': expected HOST:PORT"},
      {{"--modbus-io", "[::1]:0"}, "--modbus-io: '\\[::1\\]:0': the port '0' is not a number from 1 to 65535"},
      {{"--modbus-io", "127.0.0.1:502", "--modbus-io-poll", "0"}, "--modbus-io-poll"},
      {{"--modbus-io", "127.0.0.1:502", "--modbus-io-unit", "256"}, "--modbus-io-unit: expected a unit id from 0 to 255"},
      {{"--modbus-server", "0", "--modbus-shared", "NO_SUCH"}, "--modbus-shared: unknown variable 'NO_SUCH'"},
      // A SCADA's write and the device's input on one variable.
      {{"--modbus-server", "0", "--modbus-io", "127.0.0.1:502", "--modbus-map-file", rw},
       "one owner per variable: MANUAL_REQUEST is written by two sources: the server's map \\(.*rw\\.csv: coil 0, rw, "
       "line 1\\) and the remote I/O map \\(built in: discrete 0, in\\); .* --modbus-shared MANUAL_REQUEST"},
      // --modbus-map checks the other options before it prints.
      {{"--modbus-map", "--modbus-server", "99999"}, "--modbus-server: '99999': the port"},
      {{"--modbus-server", "0", "--simulate", "1h"}, "real-time run, not --simulate"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--state-dir", (dir / "state").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    HostProcess host(args);
    EXPECT_EQ(host.waitExit(30s), 2) << c.error << "\n" << host.allOutput();
    std::string errors;
    for (const std::string& l : host.errLines()) errors += l + "\n";
    EXPECT_TRUE(std::regex_search(errors, std::regex(c.error))) << c.error << "\n" << host.allOutput();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvante::test::modbus
