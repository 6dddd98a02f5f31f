// A read-only layer over a file named by a "file" URI. It reads on its caller's thread, in chunks of
// at most 256 bytes, without a thread or FIFO of its own.
#pragma once

#include <cstdio>

#include "CPhysicalLayer.h"

class CFileLayer : public CPhysicalLayer {
 public:
  explicit CFileLayer(const char* uri);

  VELKORERR Open() override;
  VELKORERR Close() override;
  // 0 with the next chunk, 2 when a read found nothing (no buffer), 3 once the end has been met,
  // 1 when no file is open. The waits sleep for the time-out so that a polling reader does not spin.
  VELKORERR Read(CBuffer** out, unsigned timeoutMs) override;
  // Not supported: 1, and the buffer stays with the caller.
  VELKORERR Write(CBuffer* buffer, unsigned timeoutMs) override;

 protected:
  ~CFileLayer() override;

 public:
  // Deletes the layer at once.
  VELKORERR Release() override;

 private:
  char ciszPath[260];
  FILE* cFileHandle = nullptr;
};
