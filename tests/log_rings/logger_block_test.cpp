// Unit tests of the LOGGER block: one message per rising edge of POST, EN and forcing of
// POST_PREV, texts of every length, and the checks of SEVERITY and len that only forcing needs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "iec/logger_block.h"

namespace {

template <class T>
void force(iec::PlainCell<T>& cell, T value) {
  iec::addFlags(cell.flags, FORCE_FLAG);
  iec::store(cell.value, value);
}

void setText(LOGGER& b, const std::string& text) {
  IEC_STRING s{};
  s.len = static_cast<uint8_t>(text.size());
  text.copy(s.body, text.size());
  IEC_SET(b.TEXT, s);
}

std::vector<std::string> messages(uint32_t level) {
  std::vector<std::string> out;
  for (uint32_t id = 0; id < GetLogCount(level); ++id) {
    std::string buf(200, '\0');
    buf.resize(GetLogMessage(level, id, buf.data(), uint32_t(buf.size()), nullptr, nullptr, nullptr));
    out.push_back(buf);
  }
  return out;
}

uint32_t totalCount() {
  uint32_t n = 0;
  for (uint32_t level = 0; level < 4; ++level) n += GetLogCount(level);
  return n;
}

class LoggerBlock : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLogCount();
    LOGGER_init__(&block, IEC_FALSE);
    setText(block, "pump fault");
  }
  LOGGER block{};
};

TEST_F(LoggerBlock, InitialValuesAndRetainFlag) {
  for (BOOL retain : {IEC_FALSE, IEC_TRUE}) {
    LOGGER b{};
    LOGGER_init__(&b, retain);
    EXPECT_EQ(IEC_GET(b.EN), IEC_TRUE);
    EXPECT_EQ(IEC_GET(b.ENO), IEC_TRUE);
    EXPECT_EQ(IEC_GET(b.POST), IEC_FALSE);
    EXPECT_EQ(IEC_GET(b.TEXT).len, 0u);
    EXPECT_EQ(IEC_GET(b.SEVERITY), LOG_INFO);
    EXPECT_EQ(IEC_GET(b.POST_PREV), IEC_FALSE);
    const uint8_t expected = retain ? RETAIN_FLAG : 0;
    for (uint8_t flags : {b.EN.flags, b.ENO.flags, b.POST.flags, b.TEXT.flags, b.SEVERITY.flags, b.POST_PREV.flags})
      EXPECT_EQ(flags, expected);
  }
  EXPECT_EQ(sizeof(LOG_SEVERITY), 4u);
}

// POST over successive executions, and the number of messages logged after each one.
TEST_F(LoggerBlock, OneMessagePerRisingEdgeOfPost) {
  struct Case {
    const char* name;
    std::vector<BOOL> post;
    std::vector<uint32_t> logged;
  } cases[] = {
      {"held", {1, 1, 1, 1}, {1, 1, 1, 1}},
      {"true at the first execution", {1}, {1}},
      {"false, then edges", {0, 1, 1, 0, 1, 0, 0, 1}, {0, 1, 1, 1, 2, 2, 2, 3}},
      {"never", {0, 0, 0}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    for (size_t i = 0; i < c.post.size(); ++i) {
      IEC_SET(block.POST, c.post[i]);
      LOGGER_body__(&block);
      EXPECT_EQ(GetLogCount(LOG_INFO), c.logged[i]) << "execution " << i;
      EXPECT_EQ(IEC_GET(block.POST_PREV), c.post[i]);
      EXPECT_EQ(IEC_GET(block.ENO), IEC_TRUE);
    }
    EXPECT_EQ(messages(LOG_INFO), std::vector<std::string>(c.logged.back(), "pump fault"));
  }
}

TEST_F(LoggerBlock, EnFalseLogsNothingAndKeepsPostPrev) {
  IEC_SET(block.EN, IEC_FALSE);
  IEC_SET(block.POST, IEC_TRUE);
  for (int i = 0; i < 3; ++i) {
    LOGGER_body__(&block);
    EXPECT_EQ(IEC_GET(block.ENO), IEC_FALSE);
    EXPECT_EQ(IEC_GET(block.POST_PREV), IEC_FALSE);
  }
  EXPECT_EQ(totalCount(), 0u);
  // The edge that rose while EN was FALSE is seen at the first execution with EN TRUE.
  IEC_SET(block.EN, IEC_TRUE);
  LOGGER_body__(&block);
  EXPECT_EQ(IEC_GET(block.ENO), IEC_TRUE);
  EXPECT_EQ(GetLogCount(LOG_INFO), 1u);
  EXPECT_EQ(IEC_GET(block.POST_PREV), IEC_TRUE);
}

TEST_F(LoggerBlock, ForcedPostPrev) {
  struct Case {
    BOOL forced;
    uint32_t logged;  // after five executions with POST toggling TRUE, FALSE, TRUE, TRUE, TRUE
  } cases[] = {{IEC_TRUE, 0}, {IEC_FALSE, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.forced ? "forced TRUE" : "forced FALSE");
    SetUp();
    force(block.POST_PREV, c.forced);
    for (BOOL post : {1, 0, 1, 1, 1}) {
      IEC_SET(block.POST, BOOL(post));
      LOGGER_body__(&block);
      EXPECT_EQ(IEC_GET(block.POST_PREV), c.forced);
    }
    EXPECT_EQ(GetLogCount(LOG_INFO), c.logged);
  }
}

TEST_F(LoggerBlock, TextsOfEveryLength) {
  for (size_t len : {0u, 1u, 125u, 126u}) {
    SCOPED_TRACE("length " + std::to_string(len));
    SetUp();
    std::string text(len, '\0');
    for (size_t i = 0; i < len; ++i) text[i] = char('!' + i % 90);
    setText(block, text);
    IEC_SET(block.POST, IEC_TRUE);
    LOGGER_body__(&block);
    ASSERT_EQ(GetLogCount(LOG_INFO), 1u);
    uint32_t tick = 0xFFFF;
    std::string buf(200, '\0');
    EXPECT_EQ(GetLogMessage(LOG_INFO, 0, buf.data(), 200, &tick, nullptr, nullptr), len);
    EXPECT_EQ(buf.substr(0, len), text);
    EXPECT_NE(tick, 0xFFFFu) << "the message exists even when empty";
  }
}

TEST_F(LoggerBlock, SeverityChoosesTheRing) {
  for (LOG_SEVERITY level : {LOG_CRITICAL, LOG_WARNING, LOG_INFO, LOG_DEBUG}) {
    SetUp();
    IEC_SET(block.SEVERITY, level);
    IEC_SET(block.POST, IEC_TRUE);
    LOGGER_body__(&block);
    for (uint32_t ring = 0; ring < 4; ++ring)
      EXPECT_EQ(GetLogCount(ring), ring == uint32_t(level) ? 1u : 0u) << "severity " << level;
  }
}

// Forcing can put any 32-bit value into SEVERITY: none outside the four levels logs anything,
// not even one whose low 8 bits name a level. ENO reports the refusal for that execution.
TEST_F(LoggerBlock, ForcedSeverityOutOfRangeLogsNothing) {
  for (int32_t value : {4, 255, 256, 257, 0x7FFFFFFF, -1, int32_t(0x80000002)}) {
    SCOPED_TRACE("severity " + std::to_string(value));
    SetUp();
    force(block.SEVERITY, LOG_SEVERITY(value));
    IEC_SET(block.POST, IEC_TRUE);
    LOGGER_body__(&block);
    EXPECT_EQ(totalCount(), 0u);
    EXPECT_EQ(IEC_GET(block.ENO), IEC_FALSE);
    EXPECT_EQ(IEC_GET(block.POST_PREV), IEC_TRUE) << "the edge is consumed";
    LOGGER_body__(&block);
    EXPECT_EQ(IEC_GET(block.ENO), IEC_TRUE);
    EXPECT_EQ(totalCount(), 0u);
  }
}

// A forced len above 126 logs the 126 characters the body holds, never bytes beyond it.
TEST_F(LoggerBlock, ForcedLengthAboveCapacityLogsTheWholeBody) {
  IEC_STRING s{};
  for (unsigned i = 0; i < STRING_CAPACITY; ++i) s.body[i] = char('a' + i % 26);
  for (uint8_t len : {uint8_t(127), uint8_t(200), uint8_t(255)}) {
    SCOPED_TRACE("len " + std::to_string(len));
    SetUp();
    block.SEVERITY.value = LOG_INFO;
    s.len = len;
    force(block.TEXT, s);
    IEC_SET(block.POST, IEC_TRUE);
    LOGGER_body__(&block);
    ASSERT_EQ(GetLogCount(LOG_INFO), 1u);
    EXPECT_EQ(messages(LOG_INFO)[0], std::string(s.body, STRING_CAPACITY));
  }
}

TEST_F(LoggerBlock, TextChangedAfterTheEdgeDoesNotChangeTheMessage) {
  IEC_SET(block.POST, IEC_TRUE);
  LOGGER_body__(&block);
  setText(block, "overwritten");
  EXPECT_EQ(messages(LOG_INFO), std::vector<std::string>{"pump fault"});
}

}  // namespace
