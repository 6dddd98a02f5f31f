/*
 * Runs the simulated decoder. HardwareLoop opens the network sides its type needs, turns ticks of
 * about 100 ms into a clock and, while started, asks for a passing on every sixth tick.
 * MakeNextPassingLocked fills the single pending slot, and SendDueFrame empties it once the clock
 * has reached the due time. Start and Stop arrive on the network threads, so the state shared with
 * the loop is kept under ciAccessMutex. The mutex is not held during a send, because the send may
 * wait for a reply that one of those threads has to read.
 */
#include "CDecoderHardware.h"

#include <cinttypes>
#include <cstring>
#include <ctime>

#include "CBuffer.h"
#include "CTCPDecoder.h"
#include "CUDPDecoder.h"
#include "QuilletConsole.h"
#include "VelkorString.h"
#include "VelkorTime.h"
#include "cmd_P.h"

namespace {

// A line of the frame file is at most this long; longer lines are read in pieces of this length.
constexpr int kMaxLineLength = 39;
// Pause of one 100 ms tick, and the part of a tick that may go to passings waiting in the decoder.
constexpr uint32_t kTickPauseMS = 92;
constexpr uint32_t kCatchUpMS = 80;

// Polls every 10 ms without an upper limit, so it belongs after TaskClose; otherwise it may never
// return.
void WaitWhileRunning(CThread* aThread) {
  while (aThread->TaskIsRunning()) {
    struct timespec lPause = {0, 10 * 1000 * 1000};
    nanosleep(&lPause, nullptr);
  }
}

}  // namespace

CDecoderHardware::CDecoderHardware(DecoderType aiDecoderType)
    : CThread("Sim CDecoderHardware Main"),
      ciDecoderType(aiDecoderType),
      ciStartTick(GetTickMS()),
      ciAccessMutex("CDecoderHardware::ciAccessMutex") {
  SetThreadArgs(this);
}

CDecoderHardware::~CDecoderHardware() {
  ciAccessMutex.Obtain();
  CloseFrameFileLocked();
  delete cpPendingPassing;
  cpPendingPassing = nullptr;
  ciAccessMutex.Release();
}

VELKORERR CDecoderHardware::Open() { return TaskOpen(); }
VELKORERR CDecoderHardware::Close() { return TaskClose(); }
VELKORERR CDecoderHardware::Release() { return TaskRelease(); }
bool CDecoderHardware::IsOpen() { return TaskIsOpen(); }

VELKORERR CDecoderHardware::taskbody(void*) { return HardwareLoop(); }

// A start while already started still restarts the clock at the next tick, but leaves the open
// file and the pending passing as they are. aobAlreadyStarted may be null.
void CDecoderHardware::Start(bool* aobAlreadyStarted) {
  ciAccessMutex.Obtain();
  ciStartTick = GetTickMS();
  bool lAlready = cibStarted;
  cibStarted = true;
  cibStartPending = true;
  ciAccessMutex.Release();
  if (aobAlreadyStarted) *aobAlreadyStarted = lAlready;
}

// Drops what the current run holds, so the next start reads the frame file from its first line,
// even after it was exhausted. A passing that SendDueFrame has already taken out is not recalled.
void CDecoderHardware::Stop() {
  ciAccessMutex.Obtain();
  cibStarted = false;
  cibStartPending = false;
  cibExhausted = false;
  CloseFrameFileLocked();
  delete cpPendingPassing;
  cpPendingPassing = nullptr;
  ciClock = 0;
  ciAccessMutex.Release();
}

uint64_t CDecoderHardware::GetClockMS() {
  ciAccessMutex.Obtain();
  uint64_t lClock = ciClock;
  ciAccessMutex.Release();
  return lClock;
}

bool CDecoderHardware::IsStarted() {
  ciAccessMutex.Obtain();
  bool lStarted = cibStarted;
  ciAccessMutex.Release();
  return lStarted;
}

bool CDecoderHardware::GetFilter() {
  ciAccessMutex.Obtain();
  bool lFilter = cibFilter;
  ciAccessMutex.Release();
  return lFilter;
}

void CDecoderHardware::SetFilter(bool aibActive) {
  ciAccessMutex.Obtain();
  cibFilter = aibActive;
  ciAccessMutex.Release();
}

uint8_t CDecoderHardware::GetPower() {
  ciAccessMutex.Obtain();
  uint8_t lPower = ciPower;
  ciAccessMutex.Release();
  return lPower;
}

void CDecoderHardware::SetPower(uint8_t aiPower) {
  ciAccessMutex.Obtain();
  ciPower = aiPower;
  ciAccessMutex.Release();
}

void CDecoderHardware::CloseFrameFileLocked() {
  if (cpFrameFile) fclose(cpFrameFile);
  cpFrameFile = nullptr;
}

VELKORERR CDecoderHardware::HardwareLoop() {
  const bool lTCP = ciDecoderType == DecoderType_BeChronizedG2 || ciDecoderType == DecoderType_BeChronizedG3;
  const bool lUDP = ciDecoderType == DecoderType_BeChronizedG2 || ciDecoderType == DecoderType_Chronelec2009 ||
                    ciDecoderType == DecoderType_ChronelecRFID2023;
  if (lTCP) cpTCPDecoder = new CTCPDecoder(this);
  if (lUDP) cpUDPDecoder = new CUDPDecoder(this);
  if (cpTCPDecoder) cpTCPDecoder->TaskOpen();
  if (cpUDPDecoder) cpUDPDecoder->TaskOpen();

  uint32_t lExpected = GetTickMS();
  uint32_t lStatusCounter = 0;
  unsigned lStatusCycle = 0;
  uint32_t lPause = kTickPauseMS;
  bool lCatchingUp = false;
  while (TaskIsOpen()) {
    ObtainTimeoutBlockingSemaphore(lPause);
    lPause = kTickPauseMS;
    if (!TaskIsOpen()) break;
    // lExpected advances in ideal steps of 100 ms and is compared with the real tick. If each tick
    // took just 92 ms, it would gain 8 ms a time and reach 200 at tick 25, where one step is taken
    // back. A loop that runs late gets an extra step instead. The signed cast keeps the difference
    // right when the 32-bit tick wraps.
    lExpected += 100;
    int32_t lDrift = static_cast<int32_t>(lExpected - GetTickMS());
    if (lDrift >= 200) {
      QuilletPrintf("Drift -100\n");
      lExpected -= 100;
    } else if (lDrift <= -200) {
      QuilletPrintf("Drift +100\n");
      lExpected += 100;
    }

    bool lPrepare = false;
    bool lStarted = false;
    uint64_t lClock = 0;
    ciAccessMutex.Obtain();
    if (cibStarted) {
      lStarted = true;
      // Signed: a start order taken after this tick's expected time gives a small negative span.
      int64_t lSinceStart = static_cast<int32_t>(lExpected - ciStartTick);
      if (cibStartPending) {
        cibStartPending = false;
        // The part below a full second at the first tick becomes a fixed offset, so the clock
        // begins on a round value. With a start at 5000 and an expected time of 5040, the
        // remainder is 40 and the clock 0; the next tick gives 140 - 40 = 100. A first span of -50
        // leaves a remainder of -50 and also begins at 0.
        ciRemainder = lSinceStart % 1000;
        ciFrameCounter = 0;
      }
      int64_t lValue = lSinceStart - ciRemainder;
      ciClock = lValue < 0 ? 0 : static_cast<uint64_t>(lValue);
      lClock = ciClock;
      // Without drift corrections the sixth tick after a start has clock 500, and the following
      // requests come at 1100, 1700 and 2300. A passing due at 1750 therefore goes out at 2300.
      if (++ciFrameCounter >= 6) {
        ciFrameCounter = 0;
        lPrepare = true;
      }
    }
    ciAccessMutex.Release();
    if (!lStarted) lCatchingUp = false;
    // Catching up lasts across ticks until no due passing may follow at once; meanwhile the
    // six-tick rhythm is bypassed.
    if (lPrepare && !lCatchingUp) lCatchingUp = PrepareNextFrame(lClock);
    if (lCatchingUp) {
      // Passings whose time has come wait in the decoder: each goes out as soon as the previous one
      // is acknowledged, for most of the tick, and the tick's pause gives back the time it took.
      const uint32_t lFrom = GetTickMS();
      do {
        lCatchingUp = PrepareNextFrame(lClock);
      } while (lCatchingUp && TaskIsOpen() && GetTickMS() - lFrom < kCatchUpMS);
      const uint32_t lSpent = GetTickMS() - lFrom;
      // A single send may outlast the whole pause. The test keeps the unsigned subtraction from
      // wrapping to a huge value.
      lPause = lSpent >= kTickPauseMS ? 0 : kTickPauseMS - lSpent;
    }

    if (++lStatusCounter >= ciSettings.miStatusTicks) {
      lStatusCounter = 0;
      // Runs 1, 2, 3, 1 and so on, so every third status carries the report. Statuses go out
      // whether or not the decoder is started.
      lStatusCycle = lStatusCycle % 3 + 1;
      if (cpTCPDecoder) cpTCPDecoder->SendStatus(lStatusCycle == 3);
    }
  }

  // The personalities call back into this object: they are gone before it can be.
  if (cpUDPDecoder) {
    cpUDPDecoder->TaskClose();
    WaitWhileRunning(cpUDPDecoder);
    cpUDPDecoder->TaskRelease();
    cpUDPDecoder = nullptr;
  }
  if (cpTCPDecoder) {
    cpTCPDecoder->TaskClose();
    WaitWhileRunning(cpTCPDecoder);
    cpTCPDecoder->TaskRelease();
    cpTCPDecoder = nullptr;
  }
  return VELKORERR_Success;
}

cmd_P* CDecoderHardware::MakeNextPassingLocked(uint64_t aiClock) {
  if (!cpFrameFile) {
    cpFrameFile = fopen(QUILLET_FRAME_FILE, "re");
    if (!cpFrameFile) {
      QuilletPrintf("    Unable to read %s. Making random\n", QUILLET_FRAME_FILE);
      char lName[16];
      snprintf(lName, sizeof lName, "%08d", rand_r2());
      // In floating point: an integer division would give 1 for nearly every draw.
      int lDraw = rand_r2();
      // A draw of 0 gives 1 hit, 16384 gives 50 and 32767 gives 99.
      uint8_t lHits = static_cast<uint8_t>(static_cast<double>(lDraw) / 32767.0 * 98.0 + 1.0);
      cmd_P* lRandom = cmd_P::NewG2(1, lName, lHits, 4, aiClock, false);
      ciDueTime = aiClock;
      return lRandom;
    }
    QuilletPrintf("    File open. Start sending %s. It is %" PRIu64 " ms\n", QUILLET_FRAME_FILE, aiClock);
    cibFirstLine = true;
  }

  char lLine[kMaxLineLength + 1];
  if (!fgets(lLine, sizeof lLine, cpFrameFile)) {
    QuilletPrintf("[TCP] EOF ? Closing file.\n");
    CloseFrameFileLocked();
    // With looping on, the next call opens the file anew and takes a new time offset; otherwise
    // nothing more is made until Stop clears the flag.
    if (!ciSettings.mibLoop) cibExhausted = true;
    return nullptr;
  }
  lLine[strcspn(lLine, "\r\n")] = 0;
  CBuffer lBuffer(0);
  lBuffer.AppendString(lLine, true, 500);
  lBuffer.AppendString("\r\n", true, 500);
  cmd_P* lPassing = nullptr;
  uint32_t lConsumed = 0;
  if (cmd_P::Decode(&lBuffer, &lPassing, &lConsumed) != DecodeResult_Decoded || !lPassing) {
    VELKOR_ASSERT_FAILED("0");
    delete lPassing;
    return nullptr;
  }
  if (lPassing->GetCheckError()) QuilletPrintf("[TCP] CRC Error, must fix it !!\n");
  const uint64_t lRecorded = lPassing->GetTimeMS();
  if (cibFirstLine) {
    cibFirstLine = false;
    // One offset shifts all recorded times of a pass through the file, which keeps the gaps
    // between them. At clock 500 a first line of 61000 is due at 61500. With mibNoWait and a lead
    // of 300 the offset is -60200, so that line is due at 800 and one of 62500 at 2300.
    ciTimeOffset = static_cast<int64_t>(aiClock);
    if (ciSettings.mibNoWait)
      ciTimeOffset = static_cast<int64_t>(aiClock) - static_cast<int64_t>(lRecorded) + ciSettings.miNoWaitLeadMS;
  }
  lPassing->SetTimeMS(static_cast<uint64_t>(static_cast<int64_t>(lRecorded) + ciTimeOffset));
  ciDueTime = lPassing->GetTimeMS();
  return lPassing;
}

bool CDecoderHardware::PrepareNextFrame(uint64_t aiClock) {
  ciAccessMutex.Obtain();
  // A stop order that came since the tick began: the file stays closed until the next start.
  if (!cibStarted) {
    ciAccessMutex.Release();
    return false;
  }
  if (!cpPendingPassing && !cibExhausted) {
    cpPendingPassing = MakeNextPassingLocked(aiClock);
    // A random passing is made on the spot: it never waits in the decoder.
    cibPendingFromFile = cpFrameFile != nullptr;
  }
  ciAccessMutex.Release();
  return SendDueFrame(aiClock);
}

bool CDecoderHardware::SendDueFrame(uint64_t aiClock) {
  ciAccessMutex.Obtain();
  cmd_P* lPassing = nullptr;
  const bool lFromFile = cibPendingFromFile;
  if (cpPendingPassing) {
    if (aiClock < ciDueTime) {
      QuilletPrintf(
          "    Wait for sending frame, it's not the right time (it is %" PRIu64 " ms, wait until %" PRIu64 " ms)\n",
          aiClock, ciDueTime);
    } else {
      // Out of the hardware before the send: a stop order meanwhile only drops what is still pending.
      lPassing = cpPendingPassing;
      cpPendingPassing = nullptr;
    }
  }
  ciAccessMutex.Release();
  if (!lPassing) return false;
  bool lAcknowledged = false;
  // A G2 has both sides and sends its passings over TCP alone. The UDP send reports no
  // acknowledgement, so the types that have only UDP never catch up.
  if (cpTCPDecoder) lAcknowledged = cpTCPDecoder->SendPassing(lPassing);
  else if (cpUDPDecoder) cpUDPDecoder->SendPassing(lPassing);
  delete lPassing;
  return lAcknowledged && lFromFile;
}
