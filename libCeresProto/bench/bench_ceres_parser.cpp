// The Ceres stream parser fed one byte a read with a line that does not end: the cost must grow with
// the bytes, not with their square. Prints the time for 64 KiB over the time for 16 KiB (4 when
// linear, 16 when every read rescans the pending line).
#include <chrono>
#include <cstdio>
#include <string>

#include "CBuffer.h"
#include "CCeresCommand.h"
#include "VelkorLog.h"

namespace {

double SecondsFor(size_t aBytes) {
  const std::string lLine = "$P;" + std::string(aBytes - 3, '1');
  double lBest = 1e9;
  for (int lRound = 0; lRound < 7; ++lRound) {
    CCeresCommandParser lParser;
    auto lStart = std::chrono::steady_clock::now();
    for (char c : lLine) {
      CBuffer* lRead = new CBuffer(0);
      lRead->Append(reinterpret_cast<const unsigned char*>(&c), 1, true, 16);
      lParser.Feed(lRead);
    }
    double lSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - lStart).count();
    if (lSeconds < lBest) lBest = lSeconds;
  }
  return lBest;
}

}  // namespace

int main() {
  SetLogSystemEnableConsoleOutput(0);
  LogSetFile("/dev/null");
  const double lSmall = SecondsFor(16 * 1024);
  const double lLarge = SecondsFor(64 * 1024 - 1);
  printf("Ceres parser, unterminated line a byte a read: 16 KiB %.4f s, 64 KiB %.4f s, ratio %.1f (linear: 4, rescanning: 16)\n",
         lSmall, lLarge, lLarge / lSmall);
  return 0;
}
