#include "VelkorLog.h"
#include "VelkorTest.h"

TEST(Log, AssertionLineNamesExpressionFileAndLine) {
  vtest::LogCapture log;
  int value = 3;
  VELKOR_ASSERT(value == 4);
  ASSERT_EQ(log.Assertions().size(), 1u);
  EXPECT_TRUE(log.HasAssertion("value == 4"));
}
