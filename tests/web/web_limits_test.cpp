// The event stream and the connection limits: fifty streams of which one never reads (it is
// dropped; the others keep up and the feeding thread never waits), the limit on streams, and
// connections beyond the limit answered 503 at once, and those beyond that closed.
// Threads: the test thread (clients and collecting thread) and the server's.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "tests/web/raw_http.h"
#include "tests/web/web_fixture.h"

namespace host::web::test {
namespace {

using namespace std::chrono_literals;

const std::string kEventsRequest = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";

// The highest event id seen in an event stream's text so far.
uint64_t lastEventId(const std::string& text) {
  uint64_t id = 0;
  for (std::size_t at = text.find("\nid: "); at != std::string::npos; at = text.find("\nid: ", at + 1)) {
    const std::size_t end = text.find('\n', at + 5);
    if (end == std::string::npos) break;
    id = std::max<uint64_t>(id, std::stoull(text.substr(at + 5, end - at - 5)));
  }
  return id;
}

template <typename Predicate>
bool waitUntil(Predicate done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class WebEvents : public WebFixture {};

TEST_F(WebEvents, FiftyStreamsOneNeverReadsIsDroppedTheOthersKeepUp) {
  WebLimits limits = testLimits();
  limits.maxEventClients = 50;
  limits.socketSendBuffer = 8 * 1024;
  startServer(limits);
  feedStartup();

  std::vector<std::unique_ptr<RawConnection>> readers;
  for (int i = 0; i < 49; ++i) {
    readers.push_back(std::make_unique<RawConnection>(server_->port()));
    ASSERT_TRUE(readers.back()->connected());
    ASSERT_TRUE(readers.back()->send(kEventsRequest));
  }
  // Never reads a byte; its small receive buffer fills after a few events.
  RawConnection sleeper(server_->port(), 4096);
  ASSERT_TRUE(sleeper.connected());
  ASSERT_TRUE(sleeper.send(kEventsRequest));
  ASSERT_TRUE(waitUntil([&] { return server_->eventClients() == 50; }, 20s)) << server_->eventClients();
  // A fifty-first stream is refused.
  {
    RawConnection extra(server_->port());
    ASSERT_TRUE(extra.send(kEventsRequest));
    ASSERT_TRUE(extra.readUntil("\r\n\r\n", 5s));
    EXPECT_EQ(extra.status(), 503) << extra.received();
  }

  // Buffers come on; every one shows the page a change (the lamp), so each is an event. The
  // next buffer comes only when every reader has read the last event, so the readers never
  // fall behind whatever the machine's load; the sleeper's buffers fill after a few events,
  // and its writer gives up after the write timeout. The feeding never waits for the sleeper.
  auto everyReaderHas = [&](uint64_t id) {
    for (auto& r : readers) {
      const auto end = std::chrono::steady_clock::now() + 10s;
      while (lastEventId(r->received()) < id) {
        if (r->closed() || std::chrono::steady_clock::now() >= end) return false;
        r->readSome(20ms);
      }
      // Only the newest part of the stream matters; keep the text small.
      if (r->received().size() > 64 * 1024) r->received().erase(0, r->received().size() - 16 * 1024);
    }
    return true;
  };
  uint32_t tick = 2;
  const auto giveUp = std::chrono::steady_clock::now() + 60s;
  while (server_->eventClients() > 49 && std::chrono::steady_clock::now() < giveUp) {
    const uint64_t before = server_->eventsPublished();
    feed(tick, kDay + 6 * 3'600'000 + tick * 20, {{"STATUS_LAMP", tick % 2 ? "FALSE" : "TRUE"}});
    ++tick;
    ASSERT_TRUE(waitUntil([&] { return server_->eventsPublished() > before; }, 10s));
    ASSERT_TRUE(everyReaderHas(server_->eventsPublished())) << "a reader fell behind after " << tick << " buffers";
  }
  ASSERT_EQ(server_->eventClients(), 49u) << "the stream that reads nothing was not dropped";
  // The server closed the sleeper's connection: what it had sent ends there.
  EXPECT_TRUE(sleeper.readUntilClosed(10s));

  // The readers are all still there and get the newest event.
  const uint64_t before = server_->eventsPublished();
  feed(tick, kDay + 6 * 3'600'000 + tick * 20, {{"SUPPLY_LAMP", "TRUE"}});
  ASSERT_TRUE(waitUntil([&] { return server_->eventsPublished() > before; }, 10s));
  const uint64_t newest = server_->eventsPublished();
  for (std::size_t i = 0; i < readers.size(); ++i) {
    SCOPED_TRACE("reader " + std::to_string(i));
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (lastEventId(readers[i]->received()) < newest && std::chrono::steady_clock::now() < end) readers[i]->readSome(50ms);
    EXPECT_GE(lastEventId(readers[i]->received()), newest);
    EXPECT_FALSE(readers[i]->closed());
  }
  EXPECT_EQ(server_->eventClients(), 49u);
  EXPECT_GT(tick, 10u);
}

TEST_F(WebEvents, AStreamStartsWithTheNewestStateAndFollowsChanges) {
  startServer();
  feedStartup();
  RawConnection stream(server_->port());
  ASSERT_TRUE(stream.send(kEventsRequest));
  ASSERT_TRUE(stream.readUntil("text/event-stream", 5s)) << stream.received();
  ASSERT_TRUE(stream.readUntil("\"mode\":\"startup\"", 5s)) << stream.received();
  feed(2, kDay + 6 * 3'600'000 + 40, {{"MANUAL_MODE", "TRUE"}, {"SUPPLY_OUT_1", "TRUE"}});
  ASSERT_TRUE(stream.readUntil("\"mode\":\"manual\"", 5s)) << stream.received();
  const std::string& text = stream.received();
  const std::string manual = text.substr(text.rfind("event: state"));
  EXPECT_NE(manual.find("\"SUPPLY_OUT_1\":\"TRUE\""), std::string::npos) << manual;
  // A client that leaves frees its place.
  ASSERT_TRUE(waitUntil([&] { return server_->eventClients() == 1; }, 5s));
}

TEST_F(WebEvents, ConnectionsBeyondTheLimitGet503AtOnceAndFurtherOnesAreClosed) {
  WebLimits limits = testLimits();
  limits.maxConnections = 3;
  limits.shedConnections = 1;
  limits.idleTimeout = 10s;  // a new connection may wait this long for its first request
  startServer(limits);
  // Three connections that say nothing hold every place.
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<RawConnection>(server_->port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  ASSERT_TRUE(waitUntil([&] { return server_->connections().open == 3; }, 10s)) << server_->connections().open;
  // The fourth is answered 503 and closed; while it is open, a fifth is closed unanswered.
  RawConnection busy(server_->port());
  ASSERT_TRUE(busy.connected());
  ASSERT_TRUE(waitUntil([&] { return server_->connections().open == 4; }, 10s));
  RawConnection beyond(server_->port());
  EXPECT_TRUE(beyond.readUntilClosed(10s));
  EXPECT_TRUE(beyond.received().empty()) << beyond.received();
  ASSERT_TRUE(busy.send("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_TRUE(busy.readUntilClosed(10s));
  EXPECT_EQ(busy.status(), 503) << busy.received();
  EXPECT_NE(busy.received().find("busy"), std::string::npos);
  EXPECT_EQ(server_->connections().shed, 1u);
  // Once the idle ones go, requests are served again.
  idle.clear();
  ASSERT_TRUE(waitUntil([&] { return server_->connections().open == 0; }, 15s)) << server_->connections().open;
  std::optional<HttpReply> ok = client().get("/api/state");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

}  // namespace
}  // namespace host::web::test
