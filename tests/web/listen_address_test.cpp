// The listen address and the Host header checks, and the token's comparison: pure functions.
// Threads: the test thread.
#include <gtest/gtest.h>

#include <fstream>

#include "host/web/access_token.h"
#include "host/net/listen_address.h"
#include "host/web/web_users.h"
#include "tests/support/scratch_dir.h"

namespace host::web::test {
namespace {

// Feeds tables of text through the listen address parser, the Host header check and the bearer
// token comparison, with no server running. Inputs to accept and inputs to refuse stand in
// separate loops, so a check that lets everything through, or nothing, fails one of them. Failures
// name their row through SCOPED_TRACE or the streamed text. The last test goes through the disk:
// it writes small token files and reads them back with AccessToken::load.
TEST(ListenAddress, ParsesPortsAndAddressesAndTellsLoopbackApart) {
  struct Case {
    std::string text;
    std::string host;
    uint16_t port;
    bool loopback;
  };
  for (const Case& k : std::vector<Case>{{"8080", "127.0.0.1", 8080, true},
                                         {"0", "127.0.0.1", 0, true},
                                         {"localhost:81", "127.0.0.1", 81, true},
                                         {"127.5.6.7:82", "127.5.6.7", 82, true},
                                         {"[::1]:83", "::1", 83, true},
                                         {"[::ffff:127.0.0.1]:84", "::ffff:127.0.0.1", 84, true},
                                         {"0.0.0.0:85", "0.0.0.0", 85, false},
                                         {"192.168.1.20:86", "192.168.1.20", 86, false},
                                         {"[::]:87", "::", 87, false},
                                         {"128.0.0.1:88", "128.0.0.1", 88, false}}) {
    SCOPED_TRACE(k.text);
    std::string error;
    std::optional<ListenAddress> a = parseListenAddress(k.text, &error);
    ASSERT_TRUE(a) << error;
    EXPECT_EQ(a->host, k.host);
    EXPECT_EQ(a->port, k.port);
    EXPECT_EQ(a->loopback, k.loopback);
  }
  // 65536 is one more than a uint16_t holds, and "::1:80" without brackets does not show where the
  // address ends.
  for (const char* bad : {"", "http", "65536", "-1", "127.0.0.1:", ":80", "::1:80", "[::1]80", "host.example:80",
                          "127.0.0.1:80x", "1.2.3:80"}) {
    std::string error;
    EXPECT_FALSE(parseListenAddress(bad, &error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

TEST(ListenAddress, OnlyLoopbackNamesPassAsHostHeader) {
  for (const char* good : {"127.0.0.1", "127.0.0.1:8080", "localhost", "LOCALHOST:1", "localhost.", "[::1]", "[::1]:9",
                           "127.1.2.3:80"})
    EXPECT_TRUE(isLoopbackHostHeader(good)) << good;
  // Names that merely begin with a loopback name must fail, so a prefix comparison would not do.
  for (const char* bad : {"", "evil.example", "evil.example:80", "localhost.evil.example", "127.0.0.1.evil.example",
                          "10.0.0.1", "[::2]:80", "[::1]x", "127.0.0.1:port", "0x7f000001"})
    EXPECT_FALSE(isLoopbackHostHeader(bad)) << bad;
}

// The scheme in any case and one or more spaces before the token; the token exact.
TEST(AccessToken, AcceptsOnlyTheExactBearerToken) {
  const AccessToken token = AccessToken::fromText("abc123");
  auto accepts = [&](std::string_view header) {
    std::optional<std::string_view> t = bearerToken(header);
    return t && token.accepts(*t);
  };
  for (const char* good : {"Bearer abc123", "bearer abc123", "BEARER abc123", "Bearer  abc123"})
    EXPECT_TRUE(accepts(good)) << good;
  for (const std::string& bad : {std::string(), std::string("abc123"), std::string("Bearer abc12"), std::string("Bearer abc1234"),
                                 std::string("Bearerabc123"), std::string("Basic abc123"), std::string("Bearer abc123 "),
                                 std::string("Bearer ") + std::string(2000, 'a')})
    EXPECT_FALSE(accepts(bad)) << bad;
}

TEST(AccessToken, ReadsTheFirstLineOfItsFileWithoutBlanks) {
  orvante::test::ScratchDir dir;
  // The unnamed stream is destroyed at the semicolon, which flushes and closes the file before
  // load reads it. The blank inside the token stays.
  std::ofstream("token") << " \tsecret value\r\nsecond line\n";
  std::string error;
  std::optional<AccessToken> t = AccessToken::load("token", &error);
  ASSERT_TRUE(t) << error;
  EXPECT_TRUE(t->accepts("secret value"));
  std::ofstream("blank") << "   \n";
  EXPECT_FALSE(AccessToken::load("blank", &error));
  // The message must not quote the file's content, here three blanks.
  EXPECT_EQ(error.find("   "), std::string::npos);
  EXPECT_FALSE(AccessToken::load("absent", &error));
  EXPECT_NE(error.find("absent"), std::string::npos);
}

}  // namespace
}  // namespace host::web::test
