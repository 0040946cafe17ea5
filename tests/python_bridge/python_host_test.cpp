// The embedded-CPython host component against the real exchange: requests posted by a request
// block on the stepped cycle are evaluated by the system's Python on the component's thread.
#include <gtest/gtest.h>

#include <string>

#include "host/python/python_host.h"
#include "tests/python_bridge/bridge_harness.h"

namespace bridge_test {
namespace {

// The component on the test's bridge. A test that stops early leaves the host waiting in
// PythonIterator; the bridge is then ended before the host thread is joined.
struct HostOnBridge {
  orvante::host::PythonHost host{PythonIterator};
  ~HostOnBridge() { endBridge(); }
};

class PythonHostTest : public BridgeFixture {
 protected:
  // Evaluates `source` through block b and returns the reply the block collects. The block
  // posts in the first cycle that gets the lock and collects in the first one after the reply;
  // the cycles in between (the host holds the lock, or Python is still evaluating) change
  // nothing while START stays TRUE.
  std::string evaluate(std::string_view source) {
    setSource(b, source);
    setStart(b, true);
    const bool done = stepUntil([&] { cycle.step([&] { PYTHON_EVAL_body__(&b); }); },
                                [&] { return IEC_GET(b.DONE) != IEC_FALSE; });
    EXPECT_TRUE(done) << "no reply to " << source;
    setStart(b, false);
    cycle.step([&] { PYTHON_EVAL_body__(&b); });
    EXPECT_EQ(IEC_GET(b.DONE), IEC_FALSE);
    return text(b.REPLY);
  }

  PYTHON_EVAL b = newBlock();
};

TEST_F(PythonHostTest, EvaluatesExpressionsAndAnswersErrorsAsText) {
  HostOnBridge on;
  orvante::host::PythonHost& host = on.host;
  ASSERT_TRUE(host.started());
  EXPECT_EQ(evaluate("6*7"), "42");
  EXPECT_EQ(evaluate("6*"), "SyntaxError: invalid syntax (<plc>, line 1)");
  EXPECT_EQ(evaluate("1/0"), "ZeroDivisionError: division by zero");
  EXPECT_EQ(evaluate("undefined_name"), "NameError: name 'undefined_name' is not defined");
  EXPECT_EQ(evaluate("raise SystemExit(3)"), "SystemExit: 3");
  // Statements answer with nothing, and their names stay for later requests.
  EXPECT_EQ(evaluate("x = 5"), "");
  EXPECT_EQ(evaluate("x * 2"), "10");
  std::string cut;
  for (int i = 0; i < 63; ++i) cut += "ab";
  EXPECT_EQ(evaluate("'ab' * 200"), cut);  // the module keeps the first 126 characters
  EXPECT_EQ(host.evaluations(), 8u);
  shutdown();
  host.join();
  EXPECT_EQ(host.evaluations(), 8u);
}

TEST_F(PythonHostTest, SourceOf126CharactersReachesPythonWhole) {
  HostOnBridge on;
  const std::string source = "len('" + std::string(119, 'x') + "')";
  ASSERT_EQ(source.size(), 126u);
  EXPECT_EQ(evaluate(source), "119");
  shutdown();
}

TEST_F(PythonHostTest, HostThreadEndsWhenTheBridgeShutsDown) {
  HostOnBridge on;
  orvante::host::PythonHost& host = on.host;
  ASSERT_TRUE(host.started());
  shutdown();
  host.join();
  EXPECT_EQ(host.evaluations(), 0u);
}

}  // namespace
}  // namespace bridge_test
