// The embedded-CPython host component against the real exchange: requests posted by a request
// block on the stepped cycle are evaluated by the system's Python on the component's thread.
#include <gtest/gtest.h>

#include <string>

#include "host/python/python_host.h"
#include "tests/python_bridge/bridge_harness.h"

namespace bridge_test {
namespace {

class PythonHostTest : public BridgeFixture {
 protected:
  // Evaluates `source` through block b and returns the reply the block collects.
  std::string evaluate(std::string_view source) {
    setSource(b, source);
    setStart(b, true);
    cycle.step([&] { PYTHON_EVAL_body__(&b); });  // post
    const auto deadline = std::chrono::steady_clock::now() + kEventually;
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(2ms);
      cycle.step([&] { PYTHON_EVAL_body__(&b); });
      if (IEC_GET(b.DONE) != IEC_FALSE) break;
    }
    EXPECT_EQ(IEC_GET(b.DONE), IEC_TRUE) << "no reply to " << source;
    setStart(b, false);
    cycle.step([&] { PYTHON_EVAL_body__(&b); });
    return text(b.REPLY);
  }

  PYTHON_EVAL b = newBlock();
};

TEST_F(PythonHostTest, EvaluatesExpressionsAndAnswersErrorsAsText) {
  orvante::host::PythonHost host(PythonIterator);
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
  orvante::host::PythonHost host(PythonIterator);
  const std::string source = "len('" + std::string(119, 'x') + "')";
  ASSERT_EQ(source.size(), 126u);
  EXPECT_EQ(evaluate(source), "119");
  shutdown();
}

TEST_F(PythonHostTest, HostThreadEndsWhenTheBridgeShutsDown) {
  orvante::host::PythonHost host(PythonIterator);
  ASSERT_TRUE(host.started());
  shutdown();
  host.join();
  EXPECT_EQ(host.evaluations(), 0u);
}

}  // namespace
}  // namespace bridge_test
