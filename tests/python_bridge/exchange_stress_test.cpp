// The exchange under load: a free-running cycle thread scans three request blocks (a polling
// block with a changing source, an edge-triggered block, a gear) while a host thread answers
// every request as fast as it can. Every request and reply checks itself: the host checks
// that the text it got belongs to the block whose identity came with it, and each block checks
// that every reply it collects answers the very request it posted. Run under TSan in CI.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "tests/python_bridge/bridge_harness.h"

namespace bridge_test {
namespace {

using ExchangeStress = BridgeFixture;

struct Tracked {
  PYTHON_EVAL* block;
  char tag;
  std::string posted;  // cycle thread: EXCHANGE as it was posted
  int collected = 0;
  int mismatches = 0;
};

TEST_F(ExchangeStress, EveryReplyAnswersItsOwnRequest) {
  PYTHON_EVAL p = newBlock();
  PYTHON_EVAL e = newBlock();
  PYTHON_GEAR g{};
  PYTHON_GEAR_init__(&g, IEC_FALSE);
  IEC_SET(g.PERIOD, UINT{4});
  IEC_SET(g.START, IEC_TRUE);
  setStart(p, true);
  Tracked tracked[] = {{&p, 'p', {}}, {&e, 'e', {}}, {&g.EVALUATOR, 'g', {}}};

  std::atomic<int> hostErrors{0};
  std::atomic<int> answered{0};
  std::thread host([&] {
    std::string reply;
    bool haveReply = false;
    for (;;) {
      void* identity = nullptr;
      char* source = PythonIterator(haveReply ? reply.data() : nullptr, &identity);
      if (source == nullptr) return;
      const std::string text(source);
      char expected = identity == &p ? 'p' : identity == &e ? 'e' : identity == &g.EVALUATOR ? 'g' : '?';
      if (text.empty() || text[0] != expected) hostErrors.fetch_add(1);
      reply = "re:" + text;
      haveReply = true;
      answered.fetch_add(1);
    }
  });

  std::atomic<bool> enough{false};
  std::thread cycleThread([&] {
    const auto deadline = std::chrono::steady_clock::now() + kEventually;
    for (unsigned n = 1; std::chrono::steady_clock::now() < deadline; ++n) {
      setSource(p, "p:" + std::to_string(n));
      setSource(e, "e:" + std::to_string(n));
      setStart(e, (n / 3) % 2 == 0);
      IEC_SET(g.SOURCE, iec::makeString("g:" + std::to_string(n)));
      __retrieve_py_ext();
      bool locked = (py_ext::PythonState.load() & PY_LOCKED_BY_CYCLE) != 0;
      bool collects[3];
      for (int i = 0; i < 3; ++i)
        collects[i] = locked && IEC_GET(tracked[i].block->REQUEST_STATE) == REQUEST_REPLIED;
      PYTHON_POLL_body__(&p);
      PYTHON_EVAL_body__(&e);
      PYTHON_GEAR_body__(&g);
      for (int i = 0; i < 3; ++i) {
        Tracked& t = tracked[i];
        if (collects[i]) {
          ++t.collected;
          if (text(t.block->REPLY) != "re:" + t.posted) ++t.mismatches;
        }
        if (IEC_GET(t.block->REQUEST_STATE) == REQUEST_POSTED && locked)
          t.posted = text(t.block->EXCHANGE);
      }
      __publish_py_ext();
      if (tracked[0].collected >= 200 && tracked[1].collected >= 20 &&
          tracked[2].collected >= 20) {
        enough = true;
        break;
      }
      std::this_thread::yield();
    }
  });
  cycleThread.join();
  shutdown();
  host.join();

  EXPECT_TRUE(enough) << "the deadline passed before every block had its replies";
  EXPECT_EQ(hostErrors.load(), 0) << "a source came with another block's identity";
  for (const Tracked& t : tracked) {
    EXPECT_EQ(t.mismatches, 0) << t.tag << ": a reply answered another request";
    EXPECT_GE(t.collected, t.tag == 'p' ? 200 : 20) << t.tag;
  }
  EXPECT_GE(answered.load(), 240);
}

}  // namespace
}  // namespace bridge_test
