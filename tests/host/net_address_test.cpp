// The addresses of the host's servers and links (host/net): how "[ADDR:]PORT", "HOST:PORT" and
// host texts are read, which texts are refused and with which reason, and what a name resolves
// to. Threads: the test thread only (name lookups: this machine's resolver, "localhost" and
// the reserved .invalid domain only).
#include <gtest/gtest.h>

#include "host/net/listen_address.h"

namespace host {
namespace {

TEST(NetAddress, ServersListenOnNumericAddressesAndResolvedNames) {
  struct Case {
    const char* text;
    const char* host;
    uint16_t port;
    bool loopback;
  };
  for (const Case& c : {Case{"5020", "127.0.0.1", 5020, true}, Case{"[::1]:5020", "::1", 5020, true},
                        Case{"localhost:0", "127.0.0.1", 0, true}, Case{"[::]:502", "::", 502, false},
                        Case{"10.1.2.3:502", "10.1.2.3", 502, false}}) {
    std::string error;
    const std::optional<ListenAddress> a = parseListenAddress(c.text, &error);
    ASSERT_TRUE(a) << c.text << ": " << error;
    EXPECT_EQ(a->host, c.host) << c.text;
    EXPECT_EQ(a->port, c.port) << c.text;
    EXPECT_EQ(a->loopback, c.loopback) << c.text;
  }
  // Each refusal names what is wrong: the port, the form, or the address as inet_pton reads it.
  struct Bad {
    const char* text;
    const char* reason;
  };
  for (const Bad& b : {Bad{"99999", "'99999': the port '99999' is not a number from 0 to 65535"},
                       Bad{"127.0.0.1:http", "the port 'http' is not a number"},
                       Bad{"127.0.0.01:80", "'127.0.0.01' is not an IPv4 address"},
                       Bad{"0x7f.1:80", "'0x7f.1' is not an IPv4 address"},
                       Bad{"127.1:80", "'127.1' is not an IPv4 address"},
                       Bad{"[127.0.0.1]:80", "in brackets is not an IPv6 address"},
                       Bad{"::1:80", "write an IPv6 address in brackets"},
                       Bad{"bad_name:80", "neither a numeric address"},
                       Bad{"no-such-host.invalid:80", "cannot resolve 'no-such-host.invalid'"}}) {
    std::string error;
    EXPECT_FALSE(parseListenAddress(b.text, &error)) << b.text;
    EXPECT_NE(error.find(b.reason), std::string::npos) << b.text << "\n  got: " << error;
  }
}

TEST(NetAddress, LinksKeepNamesForEachConnectAndNeedAPort) {
  struct Case {
    const char* text;
    const char* host;
    uint16_t port;
  };
  for (const Case& c : {Case{"plant-io.local:502", "plant-io.local", 502}, Case{"[fd00::5]:1502", "fd00::5", 1502},
                        Case{"192.168.10.20:502", "192.168.10.20", 502}}) {
    std::string error;
    const std::optional<ConnectAddress> a = parseConnectAddress(c.text, &error);
    ASSERT_TRUE(a) << c.text << ": " << error;
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
  }
  for (const char* bad : {"192.168.10.20", "192.168.10.20:0", "192.168.010.20:502", ":502", "[fd00::5]502"}) {
    std::string error;
    EXPECT_FALSE(parseConnectAddress(bad, &error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
  std::string error;
  EXPECT_EQ(resolveHost("::1", &error), std::vector<std::string>{"::1"});
  const std::vector<std::string> local = resolveHost("localhost", &error);
  EXPECT_NE(std::find(local.begin(), local.end(), "127.0.0.1"), local.end()) << error;
  EXPECT_TRUE(resolveHost("127.0.0.01", &error).empty());
  EXPECT_EQ(formatEndpoint("::1", 502), "[::1]:502");
  EXPECT_EQ(formatEndpoint("plant-io.local", 502), "plant-io.local:502");
}

}  // namespace
}  // namespace host
