// Serial port on a terminal device (termios): line settings, time-outs, byte transfer, the modem
// control and status lines, a wait for line events, and a slow bit-by-bit output that clocks RTS and
// holds TXD in the break state or not. COM port n is the device "/dev/ttyS<n-1>".
#pragma once

#include <cstdint>

// Tests only: a printf pattern with one %d (the port number minus one) naming the device instead of
// "/dev/ttyS%d".
#define VELKOR_SERIAL_DEVICE_PATTERN_ENV "VELKOR_SERIAL_DEVICE_PATTERN"

class IComPort {
 public:
  virtual ~IComPort() {}
  virtual bool Open(int aiPort, long aiBaud, int aiDataBits, int aiParity, float aiStopBits) = 0;
  virtual bool Close() = 0;
  virtual bool setTimeOut(unsigned aiReadTimeout, unsigned aiWriteConstant) = 0;
  virtual bool setSpeed(unsigned aiBaud) = 0;
  virtual void WaitForEvent(unsigned aiTimeOutMS) = 0;
  virtual int sendByte(uint8_t aiByte) = 0;
  virtual int sendData(const char* aiData, int aiSize) = 0;
  virtual int receiveData(char** aiBuffer, int* aiUnused) = 0;
  virtual bool setRts(bool aibOn) = 0;
  virtual bool setDtr(bool aibOn) = 0;
  virtual bool setTxd(bool aibBreak) = 0;
  virtual bool getRxd() = 0;
  virtual bool getCts() = 0;
  virtual bool getDsr() = 0;
  virtual bool getRi() = 0;
  virtual bool getCd() = 0;
  virtual char* getErrorMsg() = 0;
  virtual bool SendByteWithRts_Txd(char aiValue) = 0;
  virtual bool SendBitWithRts_Txd(bool aibBit) = 0;
};

struct ComPortTimeouts {
  unsigned mReadInterval;
  unsigned mReadTotalMultiplier;
  unsigned mReadTotalConstant;
  unsigned mWriteTotalMultiplier;
  unsigned mWriteTotalConstant;
};

class CComPort : public IComPort {
 public:
  CComPort();
  ~CComPort() override;
  bool Open(int aiPort, long aiBaud, int aiDataBits, int aiParity, float aiStopBits) override;
  bool Close() override;
  bool setTimeOut(unsigned aiReadTimeout, unsigned aiWriteConstant) override;
  bool setSpeed(unsigned aiBaud) override;
  void WaitForEvent(unsigned aiTimeOutMS) override;
  int sendByte(uint8_t aiByte) override;
  int sendData(const char* aiData, int aiSize) override;
  // Reads what is waiting, up to 1024 bytes, into a new block (freed with free) stored in *aiBuffer,
  // or, when *aiBuffer is set, copies the bytes read into it (it needs room for 1024 bytes).
  int receiveData(char** aiBuffer, int* aiUnused) override;
  bool setRts(bool aibOn) override;
  bool setDtr(bool aibOn) override;
  bool setTxd(bool aibBreak) override;
  bool getRxd() override;
  bool getCts() override;
  bool getDsr() override;
  bool getRi() override;
  bool getCd() override;
  char* getErrorMsg() override;
  bool SendByteWithRts_Txd(char aiValue) override;
  bool SendBitWithRts_Txd(bool aibBit) override;

  CComPort(const CComPort&) = delete;
  CComPort& operator=(const CComPort&) = delete;

 private:
  bool ModemBit(int aiBit);
  bool SetModemBit(int aiBit, bool aibOn);
  // What the event wait compares: CTS, DSR and the line-error counters.
  bool ReadEventState(uint64_t* aiState);

  int cpHandle;  // descriptor, -1 when closed
  ComPortTimeouts ciTimeouts;
  uint64_t ciEventBaseline;  // state when the pending event wait started
  int ciBufferSize;
  bool cibEventWaitPending;
};
