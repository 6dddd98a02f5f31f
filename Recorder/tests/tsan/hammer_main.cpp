// The decoder hammer as a plain program for the ThreadSanitizer build.
#include <cstdio>

#include "DecoderHammer.h"
#include "VelkorLog.h"

int main() {
  Velkor_Init();
  SetLogSystemEnableConsoleOutput(0);
  rtest::HammerCounts lCounts = rtest::RunDecoderHammer(4000, 6);
  printf("calls %ld, type changes %ld, added %ld, removed %ld\n", lCounts.mCalls, lCounts.mTypeChanges,
         lCounts.mAdded, lCounts.mRemoved);
  Velkor_Destroy();
  return lCounts.mCalls > 0 && lCounts.mAdded > 0 && lCounts.mRemoved > 0 ? 0 : 1;
}
