/*
 * Serves the bytes of a file as a series of buffers. The constructor takes the path from the URI,
 * Open creates the stream that Read consumes, and Close drops it, so a later Open starts again at
 * the first byte. One mutex guards the handle in these three calls, and Close is expected before
 * Release.
 */
#include "CFileLayer.h"

#include <cstring>

#include "WirrowInternal.h"

namespace {
constexpr unsigned kChunkSize = 256;
}

CFileLayer::CFileLayer(const char* uri) : CPhysicalLayer(uri) {
  ciszPath[0] = 0;
  if (!cpURI) return;
  if (strcmp(cpURI->GetSchemeString(), "file") != 0) VELKOR_ASSERT_FAILED("0");
  const char* lPath = cpURI->Hierpart_GetPathStringForOS();
  if (lPath && strlen(lPath) < sizeof ciszPath) {
    Velkor_CopyText(ciszPath, sizeof ciszPath, lPath);
  } else {
    // A cut path would name another file: the layer then opens nothing.
    LogSystem("CFileLayer: path too long");
  }
}

CFileLayer::~CFileLayer() {
  if (cFileHandle) fclose(cFileHandle);
  cFileHandle = nullptr;
}

VELKORERR CFileLayer::Open() {
  ciOpenCloseMutex.Obtain();
  // Opening twice trips the assertion, but the existing stream and its position are kept and the
  // call still returns success.
  VELKOR_ASSERT_TEXT(cFileHandle == nullptr, "cFileHandle == NULL");
  VELKORERR lRes = VELKORERR_Failure;
  if (!cFileHandle && ciszPath[0]) {
    // Raw bytes: there is no text mode to convert line ends on this platform.
    cFileHandle = fopen(ciszPath, "rb");
  }
  if (cFileHandle) lRes = VELKORERR_Success;
  ciOpenCloseMutex.Release();
  return lRes;
}

VELKORERR CFileLayer::Close() {
  ciOpenCloseMutex.Obtain();
  if (cFileHandle) fclose(cFileHandle);
  cFileHandle = nullptr;
  ciOpenCloseMutex.Release();
  return VELKORERR_Success;
}

VELKORERR CFileLayer::Read(CBuffer** out, unsigned timeoutMs) {
  CcppMutexLock lLock(ciOpenCloseMutex);
  // feof turns true only after a read has hit the end. A 300-byte file gives 256 bytes, then 44,
  // then VELKORERR_End; a 256-byte file gives 256, then one VELKORERR_Timeout, then VELKORERR_End.
  if (!cFileHandle || feof(cFileHandle)) {
    VELKORERR lRes = cFileHandle ? VELKORERR_End : VELKORERR_Failure;
    // The lock is dropped before sleeping so that Close on another thread need not wait out the
    // time-out.
    lLock.Release();
    if (timeoutMs) wirrow::SleepMS(timeoutMs);
    return lRes;
  }
  unsigned char lArea[kChunkSize];
  size_t lCount = fread(lArea, 1, sizeof lArea, cFileHandle);
  lLock.Release();
  if (lCount > 0) {
    CBuffer* lChunk = new CBuffer(static_cast<unsigned>(lCount));
    lChunk->Append(lArea, static_cast<unsigned>(lCount), false, 0);
    if (out) {
      *out = lChunk;
    } else {
      delete lChunk;
    }
    return VELKORERR_Success;
  }
  if (out) *out = nullptr;
  if (timeoutMs) wirrow::SleepMS(timeoutMs);
  return VELKORERR_Timeout;
}

VELKORERR CFileLayer::Write(CBuffer*, unsigned timeoutMs) {
  VELKOR_ASSERT_TEXT(timeoutMs == 0, "ainTimeout == 0");
  VELKOR_ASSERT_FAILED("0");
  return VELKORERR_Failure;
}

VELKORERR CFileLayer::Release() {
  VELKOR_ASSERT_TEXT(cFileHandle == nullptr, "cFileHandle == NULL");
  delete this;
  return VELKORERR_Success;
}
