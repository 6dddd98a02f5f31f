// Test support of the decoder drivers: a management object without a thread, and a course manager that
// answers decoders the way the Recorder's does (refusal without a race, "$VA" for a queued passing of a
// G2 or Chronelec decoder, "$NV" to a validation request, nothing when its queue is full, the G3
// replay check on the GPS time) and keeps what it recorded.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "CDecoder.h"
#include "CeresCommands.h"
#include "cmd_P.h"

namespace dtest {

struct Recorded {
  std::string mKeyword;  // "$P", "$M", "$T", "$O"
  std::string mText;     // transponder of a passing, text of a message, "loop/power" of a loop power
  std::string mLoop;     // loop text of a passing
  uint64_t mTimeMS = 0;
  std::string mGPS;      // "YYMMDD_HHMMSSCCC" of a G3 passing
  bool mReplay = false;  // a G3 passing older than the last one seen
};

class CourseManager : public IRecorderCourseManager {
 public:
  int ProcessDecoderCommand(unsigned /*aDecoderIndex*/, DecoderType aType, CCeresCommand* aCommand,
                            CCeresCommand** aAnswer) override {
    *aAnswer = nullptr;
    if (!mRaceSelected) return 1;
    std::lock_guard<std::mutex> lLock(cMutex);
    Recorded lRecord;
    if (dynamic_cast<cmd_VA*>(aCommand)) {
      mValidations++;
      *aAnswer = new cmd_NV();
      return 0;
    }
    if (cmd_P* lPassing = dynamic_cast<cmd_P*>(aCommand)) {
      lRecord.mKeyword = "$P";
      lRecord.mText = lPassing->GetTransponderName();
      lRecord.mLoop = lPassing->GetLoopIDAndAntenna();
      lRecord.mTimeMS = lPassing->GetTimeMS();
      if (lPassing->GetTransponderType() == TransponderType_BeChronizedG3) {
        lRecord.mGPS = std::string(lPassing->GetYYMMDD()) + "_" + lPassing->GetHHMMSSCCC();
        lRecord.mReplay = !cLastGPS.empty() && cLastGPS > lRecord.mGPS;
        if (lRecord.mGPS > cLastGPS) cLastGPS = lRecord.mGPS;
      }
      if (mQueueFull) return 0;
      if (aType != DecoderType_BeChronizedG3) *aAnswer = new cmd_VA();
    } else if (cmd_M* lMessage = dynamic_cast<cmd_M*>(aCommand)) {
      lRecord.mKeyword = "$M";
      lRecord.mText = lMessage->GetText() ? lMessage->GetText() : "";
    } else if (cmd_T* lText = dynamic_cast<cmd_T*>(aCommand)) {
      lRecord.mKeyword = "$T";
      lRecord.mText = lText->GetText() ? lText->GetText() : "";
    } else if (cmd_O* lOption = dynamic_cast<cmd_O*>(aCommand)) {
      lRecord.mKeyword = "$O";
      lRecord.mText = std::to_string(lOption->GetLoopID()) + "/" + std::to_string(lOption->GetPower());
    } else {
      return 0;
    }
    cRecorded.push_back(lRecord);
    return 0;
  }
  void SetReadMMCState(int /*aState*/) override {}

  std::vector<Recorded> All() {
    std::lock_guard<std::mutex> lLock(cMutex);
    return cRecorded;
  }
  std::vector<Recorded> Of(const std::string& aKeyword) {
    std::vector<Recorded> lOut;
    for (const Recorded& r : All())
      if (r.mKeyword == aKeyword) lOut.push_back(r);
    return lOut;
  }
  size_t Count(const std::string& aKeyword) { return Of(aKeyword).size(); }

  std::atomic<bool> mRaceSelected{true};
  std::atomic<bool> mQueueFull{false};
  std::atomic<int> mValidations{0};

 private:
  std::mutex cMutex;
  std::vector<Recorded> cRecorded;
  std::string cLastGPS;
};

// The callbacks of a decoder management, without its thread: tests run the driver's steps themselves.
class Management : public CDecoderCallbackToManagement {
 public:
  IRecorderCourseManager* GetCourseManager() override { return &mCourseManager; }
  int GetState() override { return mState; }
  void SetState(int aState) override { mState = aState; }
  void OnDecoderData() override { mData++; }
  int ForwardDecoderCommand(CCeresCommand* aCommand, CCeresCommand** aAnswer) override {
    return mCourseManager.ProcessDecoderCommand(0, mType, aCommand, aAnswer);
  }
  void UpdateDecoderIp(const char* aAddress) override { mUpdatedIp = aAddress ? aAddress : ""; }

  CourseManager mCourseManager;
  std::atomic<int> mState{DecoderState_NotConnected};
  std::atomic<int> mData{0};
  DecoderType mType = DecoderType_BeChronizedG2;
  std::string mUpdatedIp;
};

}  // namespace dtest
