/*
 * Turns the operations of a G3 decoder into short cmd_O commands and watches the cmd_S reports
 * that come back. A report renews the sign of life, and one with the subkeyword "RS" also
 * refreshes the stored texts, which are written and read under ciAccessMutex. HandleEvent supplies
 * the GPS request when the link has nothing else to send. Replay requests arrive as expert command
 * 7 and are queued on the TCP link, while the other codes go to the base class.
 */
#include "CDecoderBECHRONIZEDG3.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "CBuffer.h"
#include "CeresCommands.h"
#include "VelkorString.h"
#include "VelkorTime.h"

CDecoderBECHRONIZEDG3::CDecoderBECHRONIZEDG3(CDecoderCallbackToManagement* aManagement, const G3Timing_t& aTiming)
    : CDecoderBECHRONIZED(aManagement), ciTiming(aTiming) {
  // Starting at the present tick puts the first GPS request a full period after construction, not
  // at the first idle event.
  ciLastGPSRequest = GetTickMS();
  ciszDecoderName[0] = ciszReportText10[0] = ciszReportText11[0] = '\0';
  CDecoderBECHRONIZED::ResetTimers();
  ciLastReport = GetTickMS();
}

CDecoderBECHRONIZEDG3::~CDecoderBECHRONIZEDG3() = default;

int CDecoderBECHRONIZEDG3::Start(bool aTest) {
  // A G3 decoder has no test start.
  if (!IsConnected() || aTest) return 1;
  return SendCommand(new cmd_O("TR", "SG", static_cast<uint8_t>(0)));
}

int CDecoderBECHRONIZEDG3::Stop(bool aTest) {
  // The link is checked before aTest, so even a test stop on a dead link updates the state shown
  // by the management.
  if (!IsConnected()) {
    if (GetManagement()) GetManagement()->SetState(DecoderState_NotConnected);
    return 1;
  }
  if (aTest) return 1;
  return SendCommand(new cmd_O("TR", "AR", static_cast<uint8_t>(0)));
}

void CDecoderBECHRONIZEDG3::SendLoopPower(const LoopSettings_t& aSettings) {
  SendCommand(new cmd_O("BO", "SE", aSettings.loopID, aSettings.power, aSettings.number, '0', aSettings.char1,
                        aSettings.char2));
}

uint32_t CDecoderBECHRONIZEDG3::GetMsSinceLastActivity() {
  uint32_t lBase = CDecoderBECHRONIZED::GetMsSinceLastActivity();
  // Unsigned subtraction stays right when the tick counter wraps: a stamp of 4294967290 read at
  // tick 10 gives 16 ms.
  uint32_t lReport = GetTickMS() - ciLastReport.load();
  return lReport < lBase ? lReport : lBase;
}

void CDecoderBECHRONIZEDG3::ResetTimers() {
  CDecoderBECHRONIZED::ResetTimers();
  ciLastReport = GetTickMS();
}

void CDecoderBECHRONIZEDG3::HandleEvent(int aEvent, CBuffer** aOut) {
  if (aEvent != BeChronizedEvent_NothingToSend || !aOut) return;
  uint32_t lNow = GetTickMS();
  // The comparison is strict: with the default period nothing goes out at 10000 ms, and the
  // request does at 10001.
  if (lNow - ciLastGPSRequest > ciTiming.miGPSRequestMS) {
    ciLastGPSRequest = lNow;
    cmd_O lGPS("DE", "GPS", "", "", "");
    *aOut = lGPS.Encode();
  }
}

bool CDecoderBECHRONIZEDG3::FilterCommand(CCeresCommand* aCommand, bool* aConsumed) {
  cmd_S* lReport = dynamic_cast<cmd_S*>(aCommand);
  // Any other command is left to the caller, with *aConsumed untouched.
  if (!lReport) return false;
  if (aConsumed) *aConsumed = true;
  ciLastReport = GetTickMS();
  if (strcmp(lReport->GetSubKeyword(), "RS") == 0) {
    // The three texts change under one lock, so GetStoredDecoderInformations cannot mix an old
    // name with new report texts.
    ciAccessMutex.Obtain();
    Velkor_CopyText(ciszDecoderName, sizeof ciszDecoderName, lReport->GetRSParam1());
    Velkor_CopyText(ciszReportText10, sizeof ciszReportText10, lReport->GetRSParam10());
    Velkor_CopyText(ciszReportText11, sizeof ciszReportText11, lReport->GetRSParam11());
    ciAccessMutex.Release();
  }
  return true;
}

void CDecoderBECHRONIZEDG3::GetStoredDecoderInformations(CBuffer* aOut) {
  if (!aOut) return;
  ciAccessMutex.Obtain();
  std::string lText = std::string(GetDecoderTypeAsString(GetDecoderType())) + "|" + ciszDecoderName + "|" +
                      ciszReportText10 + "|" + ciszReportText11 + "\n";
  ciAccessMutex.Release();
  aOut->AppendString(lText.c_str(), true, 500);
}

// Expects "all|" or "timerange|date|first|second" and returns constant texts that must not be
// freed. For example "timerange|240501|101500|103000" queues a RAT request with 240501, 101500 and
// 103000.
const char* CDecoderBECHRONIZEDG3::Replay(const char* aText) {
  std::string lText = aText ? aText : "";
  size_t lBar = lText.find('|');
  if (lBar == std::string::npos) return "Bad g3_replay command syntax. Expects type.";
  if (lText.compare(0, 3, "all") == 0) {
    cmd_O lAll("DE", "RAD", "", "", "");
    if (QueueTCPCommand(lAll.Encode()) != 0) return "Error. Probablement non connecte";
    return "OK";
  }
  if (lText.compare(0, 9, "timerange") != 0) return "Bad replay type";
  std::string lRest = lText.substr(lBar + 1);
  size_t lAfterDate = lRest.find('|');
  if (lAfterDate == std::string::npos) return "Bad g3_replay 'timerange' command syntax. Expects YYMMDD.";
  std::string lDate = lRest.substr(0, lAfterDate);
  lRest = lRest.substr(lAfterDate + 1);
  size_t lAfterFirst = lRest.find('|');
  if (lAfterFirst == std::string::npos) return "Bad g3_replay 'timerange' command syntax. Expects HHMMSS1.";
  std::string lFirst = lRest.substr(0, lAfterFirst);
  std::string lSecond = lRest.substr(lAfterFirst + 1);
  // The last field runs to the end of the text and has no closing bar to find, so its length is
  // tested: "1030" is refused.
  if (lSecond.size() < 6) return "Bad g3_replay 'timerange' command syntax. Expects HHMMSS2.";
  cmd_O lRange("DE", "RAT", lDate.c_str(), lFirst.c_str(), lSecond.c_str());
  if (QueueTCPCommand(lRange.Encode()) != 0) return "Error. Probablement non connecte";
  return "OK";
}

void CDecoderBECHRONIZEDG3::SendExpertCommand(int aCode, const char* aText, char** aAnswer) {
  if (aCode != 7) {
    CDecoderBECHRONIZED::SendExpertCommand(aCode, aText, aAnswer);
    return;
  }
  const char* lAnswer = Replay(aText);
  // Replay returns a literal, so the caller gets a copy of its own from strdup, to be released
  // with free().
  if (aAnswer) *aAnswer = strdup(lAnswer);
}
