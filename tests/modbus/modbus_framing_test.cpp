// orvante-host's Modbus server against raw frames and misbehaving peers: every request is read
// by its MBAP header, so a write hidden inside a read or inside the data of an unknown function
// is never carried out, a broken header closes the connection (logged once per peer), unknown
// functions with data keep the framing of what follows, pipelined reads are answered at once;
// a client that never reads its answers is dropped while another is served; one address holds
// at most --modbus-max-per-peer connections; IPv6 and host names as addresses.
// Threads: the test thread runs the host as a child process; all traffic stays on loopback.

// GCC 12 reports -Wmaybe-uninitialized inside <regex> under the sanitizers (a known false
// positive of the compiler); the whole file is kept free of it.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <gtest/gtest.h>

#include <thread>

#include "tests/modbus/modbus_peers.h"
#include "tests/support/eventually.h"

namespace orvante::test::modbus {
namespace {

using Bytes = std::vector<uint8_t>;

// An MBAP header for unit 1 with `pdu` after it; `length` overrides the length field.
Bytes frame(uint16_t transaction, const Bytes& pdu, std::optional<uint16_t> length = std::nullopt,
            uint16_t protocol = 0) {
  const uint16_t l = length.value_or(static_cast<uint16_t>(pdu.size() + 1));
  Bytes b = {uint8_t(transaction >> 8), uint8_t(transaction), uint8_t(protocol >> 8), uint8_t(protocol),
             uint8_t(l >> 8), uint8_t(l), 0x01};
  b.insert(b.end(), pdu.begin(), pdu.end());
  return b;
}

Bytes join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Write single coil 0 (MANUAL_REQUEST in the built-in map) ON, as a whole frame.
const Bytes kCoil0On = frame(0x0777, {0x05, 0x00, 0x00, 0xFF, 0x00});
const Bytes kReadCoil0 = {0x01, 0x00, 0x00, 0x00, 0x01};

std::size_t countLines(const std::vector<std::string>& lines, const std::string& pattern) {
  const std::regex re(pattern);
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return std::regex_search(l, re); }));
}

TEST(ModbusFraming, HiddenWritesAndBrokenHeadersCloseTheConnectionUnanswered) {
  ModbusHostRun run("framing", {"--modbus-server", "127.0.0.1:0", "--quiet"});
  const uint16_t port = run.waitServer();
  ASSERT_NE(port, 0) << run.host.allOutput();
  struct Case {
    const char* what;
    Bytes bytes;
  };
  const Bytes junk(194, 0x00);
  const Case cases[] = {
      // A read whose MBAP length also covers a whole write frame after its own PDU.
      {"FC 3 carrying a write", frame(1, join({0x03, 0x00, 0x00, 0x00, 0x01}, kCoil0On))},
      // The same write as the data of a function the server does not offer.
      {"FC 0x41 carrying a write", frame(2, join({0x41}, kCoil0On))},
      {"protocol id 1", frame(3, kReadCoil0, std::nullopt, 1)},
      {"protocol id 0xFFFF", frame(4, kReadCoil0, std::nullopt, 0xFFFF)},
      {"length 0", frame(5, kReadCoil0, 0)},
      {"length 4", frame(6, kReadCoil0, 4)},
      {"length 200", frame(7, join(kReadCoil0, junk), 200)},
      {"length 0xFFFF", frame(8, kReadCoil0, 0xFFFF)},
      // An exception code as a request: 0x81 is not function 1.
      {"FC 0x81", frame(9, {0x81, 0x00, 0x00, 0x00, 0x01})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient raw(port);
    ASSERT_TRUE(raw.connected());
    // The frame, then a read that a stream read by function codes would answer as well.
    ASSERT_TRUE(raw.send(join(c.bytes, frame(0x0999, kReadCoil0))));
    EXPECT_TRUE(raw.receive(1, 10s).empty());
    EXPECT_TRUE(raw.closedWithin(10s));
  }
  // Nothing was written.
  run.host.send("get MANUAL_REQUEST");
  EXPECT_TRUE(run.host.waitOut("^MANUAL_REQUEST = FALSE$", 10s)) << run.host.allOutput();
  run.host.send("forces");
  EXPECT_TRUE(run.host.waitOut("^no forces$", 10s)) << run.host.allOutput();
  // Every case came from 127.0.0.1: one line for all of them.
  const std::vector<std::string> out = run.host.outLines();
  EXPECT_EQ(countLines(out, "modbus: closed 127\\.0\\.0\\.1:[0-9]+: "), 1u) << run.host.allOutput();
  EXPECT_EQ(countLines(out, "forced MANUAL_REQUEST|MANUAL_REQUEST = TRUE"), 0u) << run.host.allOutput();
  run.host.signal(SIGTERM);
  EXPECT_EQ(run.host.waitExit(30s), 0) << run.host.allOutput();
}

TEST(ModbusFraming, UnknownFunctionsWithDataKeepTheFramingAndPipelinedReadsAreAnsweredAtOnce) {
  ModbusHostRun run("pipelined", {"--modbus-server", "127.0.0.1:0", "--quiet"});
  const uint16_t port = run.waitServer();
  ASSERT_NE(port, 0) << run.host.allOutput();
  RawClient raw(port);
  ASSERT_TRUE(raw.connected());
  // Diagnostics (08) and device identification (0x2B) with their data, then a read, in one write.
  ASSERT_TRUE(raw.send(join(join(frame(1, {0x08, 0x00, 0x00, 0x12, 0x34}), frame(2, {0x2B, 0x0E, 0x01, 0x00})),
                            frame(3, kReadCoil0))));
  const Bytes answers = raw.receive(9 + 9 + 10, 10s);
  ASSERT_EQ(answers.size(), 28u);
  EXPECT_EQ(Bytes(answers.begin(), answers.begin() + 9), (Bytes{0, 1, 0, 0, 0, 3, 1, 0x88, 0x01}));
  EXPECT_EQ(Bytes(answers.begin() + 9, answers.begin() + 18), (Bytes{0, 2, 0, 0, 0, 3, 1, 0xAB, 0x01}));
  EXPECT_EQ(Bytes(answers.begin() + 18, answers.begin() + 26), (Bytes{0, 3, 0, 0, 0, 4, 1, 0x01}));

  // Rounds of two reads sent together: each answer leaves at once. Held back for the client's
  // delayed acknowledgement (40 ms a round once the connection has left its quick-ACK start),
  // a hundred rounds would take about four seconds; answered at once, a fraction of one.
  const auto start = std::chrono::steady_clock::now();
  for (uint16_t round = 0; round < 100; ++round) {
    ASSERT_TRUE(raw.send(join(frame(uint16_t(2 * round), kReadCoil0), frame(uint16_t(2 * round + 1), kReadCoil0))));
    const Bytes got = raw.receive(20, 10s);
    ASSERT_EQ(got.size(), 20u) << "round " << round;
    EXPECT_EQ(got[1], uint8_t(2 * round));  // the low byte of the transaction id
    EXPECT_EQ(got[11], uint8_t(2 * round + 1));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
  run.host.signal(SIGTERM);
  EXPECT_EQ(run.host.waitExit(30s), 0) << run.host.allOutput();
}

TEST(ModbusPeers, AClientThatNeverReadsIsDroppedWhileAnotherIsServed) {
  ModbusHostRun run("deaf", {"--modbus-server", "127.0.0.1:0", "--quiet"});
  const uint16_t port = run.waitServer();
  ASSERT_NE(port, 0) << run.host.allOutput();
  // A small receive buffer: what the server can hand this client without blocking is its
  // window plus the server's send buffer, which the kernel grows to at most tcp_wmem's maximum
  // (4 MiB by default).
  RawClient deaf(port, "127.0.0.1", nullptr, 4096);
  ASSERT_TRUE(deaf.connected());
  // 400 000 reads of five registers ask for 7.6 MB of answers, more than the connection holds:
  // the server's send blocks for certain. Until then it reads every request; once blocked it
  // reads no more, so the requests all go or the drop's reset ends the sending.
  const Bytes read = frame(2, {0x04, 0x00, 0x00, 0x00, 0x05});
  std::size_t flooded = 0;
  std::thread flood([&] { flooded = deaf.sendAll(read, 400'000, 60s); });
  // Meanwhile another client is served.
  std::string failure;
  const std::vector<std::string> r = scada(port, {"read coil 0 6", "concurrent 2 10"}, &failure);
  flood.join();
  EXPECT_GT(flooded, 0u);
  ASSERT_EQ(r.size(), 2u) << failure;
  EXPECT_EQ(r[0].substr(0, 3), "ok ");
  EXPECT_EQ(r[1], "ok 20");
  // Within the send timeout (5 s) of its last answer that went out: dropped with a reset.
  ASSERT_TRUE(run.host.waitOut("^modbus: dropped 127\\.0\\.0\\.1:[0-9]+: it has not read its answers for 5 s$", 20s))
      << run.host.allOutput();
  EXPECT_TRUE(deaf.resetWithin(10s));
  // Its slot is free again (counted once its thread has closed the socket, just after the reset).
  std::optional<std::string> status;
  EXPECT_TRUE(eventually([&] {
    run.host.send("status");
    status = run.host.waitOut("^modbus server 127\\.0\\.0\\.1:[0-9]+: clients ", 10s);
    return !status || status->find(": clients 0 connected") != std::string::npos;
  }));
  ASSERT_TRUE(status) << run.host.allOutput();
  EXPECT_NE(status->find(": clients 0 connected"), std::string::npos) << *status;
  run.host.signal(SIGTERM);
  EXPECT_EQ(run.host.waitExit(30s), 0) << run.host.allOutput();
}

TEST(ModbusPeers, OneAddressHoldsAtMostMaxPerPeerConnections) {
  ModbusHostRun run("per-peer", {"--modbus-server", "127.0.0.1:0", "--modbus-max-per-peer", "3", "--quiet"});
  const uint16_t port = run.waitServer();
  ASSERT_NE(port, 0) << run.host.allOutput();
  const Bytes read = frame(5, kReadCoil0);
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(held.back()->send(read));
    ASSERT_EQ(held.back()->receive(10, 10s).size(), 10u) << "connection " << i;
  }
  RawClient fourth(port);
  ASSERT_TRUE(fourth.connected());
  EXPECT_TRUE(fourth.closedWithin(10s));
  EXPECT_TRUE(run.host.waitOut("modbus: refused 127\\.0\\.0\\.1:[0-9]+: 3 connections from 127\\.0\\.0\\.1 already", 10s))
      << run.host.allOutput();
  // Another address is a peer of its own.
  RawClient other(port, "127.0.0.1", "127.0.0.2");
  ASSERT_TRUE(other.connected());
  ASSERT_TRUE(other.send(read));
  EXPECT_EQ(other.receive(10, 10s).size(), 10u);
  run.host.signal(SIGTERM);
  EXPECT_EQ(run.host.waitExit(30s), 0) << run.host.allOutput();
}

bool ipv6Loopback() {
  const int fd = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

TEST(ModbusPeers, IPv6AndHostNamesServeAndFilter) {
  if (!ipv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
  {
    ModbusHostRun run("ipv6", {"--modbus-server", "[::1]:0", "--modbus-allow", "::1/128", "--quiet"});
    const uint16_t port = run.waitServer("\\[::1\\]");
    ASSERT_NE(port, 0) << run.host.allOutput();
    RawClient raw(port, "::1");
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.send(frame(1, kReadCoil0)));
    EXPECT_EQ(raw.receive(10, 10s).size(), 10u);
    run.host.signal(SIGTERM);
    EXPECT_EQ(run.host.waitExit(30s), 0) << run.host.allOutput();
  }
  // Every interface of both families; only the IPv6 loopback client passes the filter.
  ModbusHostRun run("dual", {"--modbus-server", "[::]:0", "--modbus-allow", "::1", "--quiet"});
  const uint16_t port = run.waitServer("\\[::\\]");
  ASSERT_NE(port, 0) << run.host.allOutput();
  RawClient v6(port, "::1"), v4(port, "127.0.0.1");
  ASSERT_TRUE(v6.connected() && v4.connected());
  ASSERT_TRUE(v6.send(frame(1, kReadCoil0)) && v4.send(frame(1, kReadCoil0)));
  EXPECT_EQ(v6.receive(10, 10s).size(), 10u);
  EXPECT_TRUE(v4.receive(10, 2s).empty());
  EXPECT_TRUE(v4.closedWithin(10s));
  EXPECT_TRUE(run.host.waitOut("modbus: refused 127\\.0\\.0\\.1:[0-9]+ \\(not in --modbus-allow\\)", 10s))
      << run.host.allOutput();
  run.host.signal(SIGTERM);
  EXPECT_EQ(run.host.waitExit(30s), 0) << run.host.allOutput();
}

TEST(ModbusPeers, LocalhostIsServedAsTheIPv4Loopback) {
  ModbusHostRun run("localhost", {"--modbus-server", "localhost:0", "--modbus-allow", "localhost", "--quiet"});
  const uint16_t port = run.waitServer();
  ASSERT_NE(port, 0) << run.host.allOutput();
  RawClient raw(port);
  ASSERT_TRUE(raw.connected());
  ASSERT_TRUE(raw.send(frame(1, kReadCoil0)));
  EXPECT_EQ(raw.receive(10, 10s).size(), 10u);
  run.host.signal(SIGTERM);
  EXPECT_EQ(run.host.waitExit(30s), 0) << run.host.allOutput();
}

}  // namespace
}  // namespace orvante::test::modbus
