// Linux serial ports through termios and the modem-line ioctls. The descriptor is non-blocking, so a
// read or write that cannot complete at once reports so, as an overlapped call that stays pending
// does. Linux offers neither 9 data bits nor 1.5 stop bits: such settings are refused.
#include "SerialPort.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

struct BaudPair {
  long mBaud;
  speed_t mSpeed;
};

const BaudPair kBauds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

// 0 for a rate that the terminal interface has no constant for (set as a free rate then).
speed_t SpeedOf(long aBaud) {
  for (const BaudPair& p : kBauds) {
    if (p.mBaud == aBaud) return p.mSpeed;
  }
  return 0;
}

// The kernel's terminal record with free input and output rates (struct termios2 of the kernel's
// headers, which cannot be included beside the C library's <termios.h>), for rates without a constant.
struct KernelTermios2 {
  tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
  cc_t c_line;
  cc_t c_cc[19];
  speed_t c_ispeed, c_ospeed;
};
#ifndef IBSHIFT
#define IBSHIFT 16
#endif
#ifndef BOTHER
#define BOTHER 0010000
#endif

bool SetFreeSpeed(int aFd, long aBaud) {
  KernelTermios2 t;
  if (ioctl(aFd, _IOR('T', 0x2A, KernelTermios2), &t) != 0) return false;  // TCGETS2
  t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  t.c_ispeed = t.c_ospeed = static_cast<speed_t>(aBaud);
  return ioctl(aFd, _IOW('T', 0x2B, KernelTermios2), &t) == 0;  // TCSETS2
}

// Any positive rate: a constant of the terminal interface where there is one, else the free rate.
bool ApplySpeed(int aFd, termios& aSettings, long aBaud) {
  speed_t lSpeed = SpeedOf(aBaud);
  cfsetispeed(&aSettings, lSpeed ? lSpeed : B38400);
  cfsetospeed(&aSettings, lSpeed ? lSpeed : B38400);
  if (tcsetattr(aFd, TCSANOW, &aSettings) != 0) return false;
  return lSpeed != 0 || SetFreeSpeed(aFd, aBaud);
}

std::string DeviceName(int aPort) {
  const char* lPattern = getenv(VELKOR_SERIAL_DEVICE_PATTERN_ENV);
  std::string lName = lPattern && *lPattern ? lPattern : "/dev/ttyS%d";
  size_t lAt = lName.find("%d");
  if (lAt != std::string::npos) lName.replace(lAt, 2, std::to_string(aPort - 1));
  return lName;
}

void SleepMs(unsigned aMs) {
  timespec t;
  t.tv_sec = aMs / 1000;
  t.tv_nsec = static_cast<long>(aMs % 1000) * 1000000L;
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

uint64_t NowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1000000;
}

}  // namespace

CComPort::CComPort()
    : cpHandle(-1), ciTimeouts{0, 0, 0, 0, 0}, ciEventBaseline(0), ciBufferSize(1024), cibEventWaitPending(false) {}

CComPort::~CComPort() {
  if (cpHandle >= 0) Close();
}

bool CComPort::Open(int aiPort, long aiBaud, int aiDataBits, int aiParity, float aiStopBits) {
  if (aiPort < 1 || aiPort > 19 || aiBaud <= 0 || aiDataBits < 5 || aiDataBits > 9 || aiParity < 0 || aiParity > 2 ||
      aiStopBits < 1.0f || aiStopBits > 2.0f)
    return false;
  if (aiDataBits == 9 || aiStopBits == 1.5f) return false;

  if (cpHandle >= 0) Close();
  std::string lName = DeviceName(aiPort);
  int fd = open(lName.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    printf("%s\n", strerror(errno));
    return false;
  }
  ioctl(fd, TIOCEXCL);  // not shared with later openers
  cibEventWaitPending = false;

  termios t;
  if (tcgetattr(fd, &t) != 0) {
    close(fd);
    return false;
  }
  tcflag_t lDefaultStop = t.c_cflag & CSTOPB;
  cfmakeraw(&t);  // binary: no translation, no echo, no signals
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  t.c_cflag |= CLOCAL | CREAD;
  const tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  t.c_cflag |= kSizes[aiDataBits - 5];
  if (aiParity == 1) t.c_cflag |= PARENB | PARODD;
  if (aiParity == 2) t.c_cflag |= PARENB;
  if (aiStopBits == 2.0f)
    t.c_cflag |= CSTOPB;
  else if (aiStopBits != 1.0f)
    t.c_cflag |= lDefaultStop;
  t.c_iflag &= ~static_cast<tcflag_t>(INPCK | IXON | IXOFF | IXANY);
  if (!ApplySpeed(fd, t, aiBaud)) {
    close(fd);
    return false;
  }
  cpHandle = fd;
  // DTR and RTS are not driven by the line: both are dropped until set by hand.
  SetModemBit(TIOCM_DTR, false);
  SetModemBit(TIOCM_RTS, false);
  return true;
}

bool CComPort::Close() {
  if (cpHandle >= 0) close(cpHandle);
  cpHandle = -1;
  return true;
}

bool CComPort::setTimeOut(unsigned aiReadTimeout, unsigned aiWriteConstant) {
  ciTimeouts.mReadInterval = aiReadTimeout;
  ciTimeouts.mReadTotalMultiplier = 1;
  ciTimeouts.mReadTotalConstant = aiReadTimeout;
  ciTimeouts.mWriteTotalMultiplier = 1;
  ciTimeouts.mWriteTotalConstant = aiWriteConstant;
  termios t;
  return cpHandle >= 0 && tcgetattr(cpHandle, &t) == 0;
}

bool CComPort::setSpeed(unsigned aiBaud) {
  if (aiBaud == 0) return false;
  termios t;
  if (aiBaud > 0x7FFFFFFFu || cpHandle < 0 || tcgetattr(cpHandle, &t) != 0) return false;
  return ApplySpeed(cpHandle, t, static_cast<long>(aiBaud));
}

int CComPort::sendByte(uint8_t aiByte) {
  char lByte = static_cast<char>(aiByte);
  return sendData(&lByte, 1);
}

int CComPort::sendData(const char* aiData, int aiSize) {
  if (!aiData || aiSize <= 0) return 0;
  ssize_t n = cpHandle >= 0 ? write(cpHandle, aiData, static_cast<size_t>(aiSize)) : -1;
  return n >= 0 ? static_cast<int>(n) : -1;
}

// Only the bytes read are copied into a caller's block: the rest of the 1024-byte work block is
// nothing the caller asked for, and its block may be smaller.
int CComPort::receiveData(char** aiBuffer, int*) {
  if (!aiBuffer) return 0;
  char* lBlock = static_cast<char*>(calloc(static_cast<size_t>(ciBufferSize), 1));
  if (!lBlock) return 0;
  ssize_t n = cpHandle >= 0 ? read(cpHandle, lBlock, static_cast<size_t>(ciBufferSize)) : -1;
  if (*aiBuffer) {
    if (n > 0) memcpy(*aiBuffer, lBlock, static_cast<size_t>(n));
    free(lBlock);
  } else {
    *aiBuffer = lBlock;
  }
  return n > 0 ? static_cast<int>(n) : 0;
}

bool CComPort::SetModemBit(int aiBit, bool aibOn) {
  return cpHandle >= 0 && ioctl(cpHandle, aibOn ? TIOCMBIS : TIOCMBIC, &aiBit) == 0;
}

bool CComPort::ModemBit(int aiBit) {
  int lBits = 0;
  return cpHandle >= 0 && ioctl(cpHandle, TIOCMGET, &lBits) == 0 && (lBits & aiBit) != 0;
}

bool CComPort::setRts(bool aibOn) { return SetModemBit(TIOCM_RTS, aibOn); }

bool CComPort::setDtr(bool aibOn) { return SetModemBit(TIOCM_DTR, aibOn); }

bool CComPort::setTxd(bool aibBreak) { return cpHandle >= 0 && ioctl(cpHandle, aibBreak ? TIOCSBRK : TIOCCBRK) == 0; }

bool CComPort::getRxd() { return ModemBit(TIOCM_CD); }

bool CComPort::getCts() { return ModemBit(TIOCM_CTS); }

bool CComPort::getDsr() { return ModemBit(TIOCM_DSR); }

bool CComPort::getRi() { return ModemBit(TIOCM_RI); }

bool CComPort::getCd() { return ModemBit(TIOCM_CD); }

char* CComPort::getErrorMsg() {
  char lText[1024];
  const char* lMessage = strerror_r(errno, lText, sizeof lText);
  return lMessage ? strndup(lMessage, 1023) : nullptr;
}

bool CComPort::SendBitWithRts_Txd(bool aibBit) {
  setRts(false);
  setTxd(aibBit);
  setRts(true);
  setRts(false);
  return true;
}

bool CComPort::SendByteWithRts_Txd(char aiValue) {
  for (int i = 0; i < 4; i++) {
    if (!SendBitWithRts_Txd(((aiValue >> i) & 1) != 0)) return false;
  }
  return true;
}

bool CComPort::ReadEventState(uint64_t* aiState) {
  int lBits = 0;
  if (cpHandle < 0 || ioctl(cpHandle, TIOCMGET, &lBits) != 0) return false;
  uint64_t lState = static_cast<uint64_t>(lBits & (TIOCM_CTS | TIOCM_DSR));
  serial_icounter_struct lCounts;
  memset(&lCounts, 0, sizeof lCounts);
  if (ioctl(cpHandle, TIOCGICOUNT, &lCounts) == 0) {
    uint64_t lErrors = static_cast<uint64_t>(lCounts.frame) + static_cast<uint64_t>(lCounts.overrun) +
                       static_cast<uint64_t>(lCounts.parity) + static_cast<uint64_t>(lCounts.buf_overrun) +
                       static_cast<uint64_t>(lCounts.brk);
    lState |= lErrors << 16;
  }
  *aiState = lState;
  return true;
}

// The watched events (CTS or DSR changed, a line error) are found by comparing the lines and the
// error counters with their state when the wait started; a wait that timed out stays pending, so the
// next call goes on comparing with the same start.
void CComPort::WaitForEvent(unsigned aiTimeOutMS) {
  bool lStarted = true;
  if (!cibEventWaitPending) {
    if (cpHandle < 0) {
      printf("OP Aborted\n");
      return;
    }
    lStarted = ReadEventState(&ciEventBaseline);
  }
  uint64_t lDeadline = NowMs() + aiTimeOutMS;
  for (;;) {
    uint64_t lNow = NowMs();
    uint64_t lState;
    if (lStarted && ReadEventState(&lState) && lState != ciEventBaseline) {
      cibEventWaitPending = false;
      return;
    }
    if (lNow >= lDeadline) break;
    SleepMs(static_cast<unsigned>(lDeadline - lNow < 10 ? lDeadline - lNow : 10));
  }
  cibEventWaitPending = true;
}
