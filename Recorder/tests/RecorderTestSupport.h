// Test support of the Recorder's tests: an application with an INI file in memory, a course manager
// that records what the decoders hand over, a minimal BeChronized model, and the scripted decoder
// (tests/scripted_decoder.py) driven line by line.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "CDecoderBECHRONIZED.h"
#include "CDecoderManagement.h"
#include "RecorderHost.h"

namespace rtest {

// What the fake course manager saw of one command.
struct SeenCommand {
  unsigned mDecoderIndex;
  DecoderType mType;
  std::string mKeyword;
  std::string mDetail;  // transponder of a passing, text of a message, "loop/power" of a loop power
};

class FakeCourseManager : public IRecorderCourseManager {
 public:
  int ProcessDecoderCommand(unsigned aDecoderIndex, DecoderType aDecoderType, CCeresCommand* aCommand,
                            CCeresCommand** aAnswer) override;
  void SetReadMMCState(int aState) override { mReadMMCState = aState; }

  std::vector<SeenCommand> Seen();
  size_t Count(const std::string& aKeyword);
  std::atomic<bool> mRaceSelected{true};
  std::atomic<int> mReadMMCState{0};

 private:
  std::mutex cMutex;
  std::vector<SeenCommand> cSeen;
};

class FakeHost : public IRecorderHost {
 public:
  unsigned ReadIniFile(const char* aSection, const char* aKey, const char* aDefault, char* aOut,
                       unsigned aSize) override;
  bool WriteIniFile(const char* aSection, const char* aKey, const char* aValue) override;
  IRecorderCourseManager* GetRecorderCourseManager() override { return &mCourseManager; }

  void Set(const std::string& aSection, const std::string& aKey, const std::string& aValue);
  // "" when absent.
  std::string Get(const std::string& aSection, const std::string& aKey);
  bool Has(const std::string& aSection, const std::string& aKey);
  FakeCourseManager mCourseManager;

 private:
  std::mutex cMutex;
  std::map<std::string, std::map<std::string, std::string>> cIni;
};

// A BeChronized model with the G2's commands and nothing else: "$ST"/"$AR", "#LV" loop powers.
class TestBeChronized : public CDecoderBECHRONIZED {
 public:
  explicit TestBeChronized(CDecoderCallbackToManagement* aManagement, DecoderType aType = DecoderType_BeChronizedG2)
      : CDecoderBECHRONIZED(aManagement), cType(aType) {}
  DecoderType GetDecoderType() override { return cType; }
  int Start(bool aTest) override;
  int Stop(bool aTest) override;
  void GetStoredDecoderInformations(CBuffer* aOut) override;
  void SendLoopPower(const LoopSettings_t& aSettings) override;
  uint32_t GetBeatTimeoutMS() override { return mBeatMS; }
  std::atomic<uint32_t> mBeatMS{15000};
  void HandleEvent(int aEvent, CBuffer** aOut) override;

  // Events seen, by number.
  std::atomic<int> mEvents[11] = {};
  // Requests that went into the queue.
  VELKORERR QueueUDPRequest(const char* aText) override {
    VELKORERR lResult = CDecoderBECHRONIZED::QueueUDPRequest(aText);
    if (lResult == VELKORERR_Success) mQueuedRequests++;
    return lResult;
  }
  std::atomic<int> mQueuedRequests{0};
  using CDecoderBECHRONIZED::PostUDPRequest;
  DecoderRequestResult_t* CustomResult() { return &ciCustomATResult; }

 private:
  DecoderType cType;
};

// Factory of TestBeChronized for both BeChronized types; none for the others.
CDecoder* MakeTestDriver(DecoderType aType, CDecoderCallbackToManagement* aManagement);

// tests/scripted_decoder.py in its own process.
class ScriptedDecoder {
 public:
  ScriptedDecoder();
  ~ScriptedDecoder();
  ScriptedDecoder(const ScriptedDecoder&) = delete;
  ScriptedDecoder& operator=(const ScriptedDecoder&) = delete;
  // The answer line split in words.
  std::vector<std::string> Cmd(const std::string& aLine);

 private:
  pid_t cPid = -1;
  int cToPeer = -1;
  int cFromPeer = -1;
  std::string cPending;
};

// The simulator program (build/bin/Quillet) run in a directory, its console discarded or written to
// aConsole.
class QuilletChild {
 public:
  QuilletChild(const std::vector<std::string>& aArgs, const std::string& aDir, const std::string& aConsole = "");
  ~QuilletChild();
  QuilletChild(const QuilletChild&) = delete;
  QuilletChild& operator=(const QuilletChild&) = delete;
  static bool Available();

 private:
  pid_t cPid = -1;
};

// The address of the PC's first network interface ("" when none).
std::string FirstInterfaceAddress();

std::string HexOf(const std::string& aBytes);
std::string Unhex(const std::string& aHex);
// The encoded bytes of a command (the command is deleted).
std::string Encoded(CCeresCommand* aCommand);
// The ";"-separated fields of a data-file line, its line end left out.
std::vector<std::string> Fields(const std::string& aLine);

}  // namespace rtest
