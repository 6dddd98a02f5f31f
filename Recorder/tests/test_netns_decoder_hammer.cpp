// Web threads calling every decoder function while decoders change type and come and go; run under
// AddressSanitizer in the sanitizer build (and under ThreadSanitizer by tsan/run_hammer_tsan.sh).
#include <gtest/gtest.h>

#include "CThread.h"
#include "DecoderHammer.h"
#include "VelkorNetns.h"
#include "VelkorTest.h"

namespace {

TEST(NetnsDecoderHammer, WebThreadsWhileDecodersChangeAndComeAndGo) {
  VTEST_REQUIRE_NETNS();
  vtest::NoThreadLeft threads(20000);
  vtest::NoUnexpectedAssertions guard;
  // Calls that reach a manager before its thread has made the driver.
  guard.Allow("cpDecoder");
  rtest::HammerCounts lCounts = rtest::RunDecoderHammer(4000, 6);
  EXPECT_GT(lCounts.mCalls, 1000);
  EXPECT_GT(lCounts.mTypeChanges, 5);
  EXPECT_GT(lCounts.mAdded, 3);
  EXPECT_GT(lCounts.mRemoved, 3);
}

}  // namespace
