/*
 * Picks the notification-area backend from the environment and draws the built-in icon in memory,
 * so no image file is needed. Without a display, the backend chosen only logs the tip.
 */
#include "PlatformTray.h"

#include <stdlib.h>

#include <vector>

#include "VelkorLog.h"

ITrayBackend* Platform_CreateGtkTrayBackend();

namespace {

class CNullTrayBackend : public ITrayBackend {
 public:
  // Keeps neither the icon nor the callbacks and starts no thread, so Stop has nothing to undo.
  void Start(const char* aTip, HICON, void*, Callback, Callback) override {
    LogSystem("%s: no desktop, running without a notification-area icon", aTip ? aTip : "");
  }
  void Stop() override {}
  const char* GetName() override { return "none"; }
};

// A chequered flag on a blue disc, drawn once.
std::vector<unsigned char> DrawFlag(int aSize) {
  std::vector<unsigned char> lPixels(static_cast<size_t>(aSize * aSize * 4), 0);
  const double lCentre = (aSize - 1) / 2.0, lRadius = aSize / 2.0 - 0.5;
  const int lSquare = aSize / 8;
  for (int y = 0; y < aSize; y++) {
    for (int x = 0; x < aSize; x++) {
      unsigned char* p = &lPixels[static_cast<size_t>((y * aSize + x) * 4)];
      double dx = x - lCentre, dy = y - lCentre;
      if (dx * dx + dy * dy > lRadius * lRadius) continue;  // transparent outside the disc
      // At size 32 a square is 4 pixels: the flag covers x 8 to 23 and y 8 to 19, with the pole at
      // x 6 and 7.
      bool lInFlag = x >= aSize / 4 && x < aSize / 4 + 4 * lSquare && y >= aSize / 4 && y < aSize / 4 + 3 * lSquare;
      bool lPole = x >= aSize / 4 - 2 && x < aSize / 4 && y >= aSize / 4 && y < aSize * 7 / 8;
      unsigned char r = 0x1f, g = 0x5f, b = 0xd0;  // disc
      if (lPole) r = g = b = 0x30;
      if (lInFlag) r = g = b = ((((x - aSize / 4) / lSquare) + ((y - aSize / 4) / lSquare)) % 2) ? 0x10 : 0xf8;
      p[0] = r;
      p[1] = g;
      p[2] = b;
      p[3] = 0xff;
    }
  }
  return lPixels;
}

}  // namespace

HICON Platform_LoadIcon(unsigned) {
  // Built on the first call; the icon points into this vector, which must therefore stay
  // unchanged.
  static const std::vector<unsigned char> sPixels = DrawFlag(32);
  static const PlatformIconImage sIcon = {32, 32, sPixels.data()};
  return &sIcon;
}

ITrayBackend* Platform_CreateTrayBackend() {
  const char* lDisplay = getenv("DISPLAY");
  // An empty DISPLAY counts as none.
  if (lDisplay && *lDisplay) return Platform_CreateGtkTrayBackend();
  return new CNullTrayBackend();
}
