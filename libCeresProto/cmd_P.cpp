/*
 * Builds, writes and reads the "$P" passing line. Four factories each fill one object for a
 * transponder type, and that type then decides which fields Encode writes and which getters apply.
 * G2 passings use a line of six fields ending in a check value, while G3 and Chronelec passings
 * share a layout of ten. Decode finds the end of the line, splits it, picks the form by the field
 * count and passes the values to the same factories. It can report Decoded with a null command, so
 * callers must test the pointer as well as the result.
 */
#include "cmd_P.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "CBuffer.h"
#include "CodecText.h"

using codec::Bytes;
using codec::BytesOf;
using codec::Format;
using codec::ToInt;
using codec::ToU64;

namespace {

const char kNameAssert[] = "strlen(aiszTransponderName) < sizeof(lpP->ciszTransponderName)";
const char kLoopAssert[] = "strlen(aiszLoopIDAndAntenna)<sizeof(lpP->ciszLoopIDAndAntenna)";

}  // namespace

// Gives every text a terminator and every number a zero, because the factories set only the fields
// of their own type while Encode may print others as well.
cmd_P::cmd_P()
    : CCeresCommand("$P"),
      ciTransponderType(TransponderType_BeChronizedG2),
      ciTimeMS(0),
      ciHits(0),
      ciBattery(0),
      ciLoopQuality(0),
      cibCheckError(false),
      ciCounter(0) {
  strcpy(ciszLoopIDAndAntenna, "0");
  ciszTransponderName[0] = '\0';
  ciszYYMMDD[0] = '\0';
  ciszGPSQOrTranspType[0] = '\0';
  ciszHHMMSSCCC[0] = '\0';
}

cmd_P::~cmd_P() = default;

void cmd_P::SetTransponderName(const char* aiszTransponderName) {
  codec::CopyText(ciszTransponderName, sizeof(ciszTransponderName), aiszTransponderName, kNameAssert);
}

void cmd_P::SetLoopText(const char* aiszLoopIDAndAntenna) {
  codec::CopyText(ciszLoopIDAndAntenna, sizeof(ciszLoopIDAndAntenna), aiszLoopIDAndAntenna, kLoopAssert);
}

// Pads to two digits, so loop 7 becomes "07"; the G2 check depends on this width.
void cmd_P::SetLoopNumber(uint8_t aLoopNumber) {
  snprintf(ciszLoopIDAndAntenna, sizeof(ciszLoopIDAndAntenna), "%02u", aLoopNumber);
}

// The caller owns the returned object, as with the other factories. This is the only one that sets
// cibCheckError, since no other form carries a check value.
cmd_P* cmd_P::NewG2(uint8_t aLoopNumber, const char* aiszTransponderName, uint8_t aHits, uint8_t aBattery,
                    uint64_t aTimeMS, bool aCheckError) {
  cmd_P* lpP = new cmd_P();
  lpP->ciTransponderType = TransponderType_BeChronizedG2;
  lpP->SetLoopNumber(aLoopNumber);
  lpP->SetTransponderName(aiszTransponderName);
  lpP->ciHits = aHits;
  lpP->ciBattery = aBattery;
  lpP->ciTimeMS = aTimeMS;
  lpP->cibCheckError = aCheckError;
  return lpP;
}

// The date, GPS and time-of-day texts are kept as received; only aTimeMS holds the time as a
// number.
cmd_P* cmd_P::NewG3(uint32_t aCounter, uint8_t aLoopNumber, const char* aiszTransponderName, uint8_t aLoopQuality,
                    uint8_t aBattery, const char* aiszYYMMDD, const char* aiszGPSQOrTranspType,
                    const char* aiszHHMMSSCCC, uint64_t aTimeMS, uint8_t aHits) {
  cmd_P* lpP = new cmd_P();
  lpP->ciTransponderType = TransponderType_BeChronizedG3;
  lpP->ciCounter = aCounter;
  lpP->SetLoopNumber(aLoopNumber);
  lpP->SetTransponderName(aiszTransponderName);
  lpP->ciLoopQuality = aLoopQuality;
  lpP->ciBattery = aBattery;
  codec::CopyText(lpP->ciszYYMMDD, sizeof(lpP->ciszYYMMDD), aiszYYMMDD, "strlen(aiszYYMMDD) < sizeof(lpP->ciszYYMMDD)");
  codec::CopyText(lpP->ciszGPSQOrTranspType, sizeof(lpP->ciszGPSQOrTranspType), aiszGPSQOrTranspType,
                  "strlen(aiszGPSQOrTranspType) < sizeof(lpP->ciszGPSQOrTranspType)");
  codec::CopyText(lpP->ciszHHMMSSCCC, sizeof(lpP->ciszHHMMSSCCC), aiszHHMMSSCCC,
                  "strlen(aiszHHMMSSCCC) < sizeof(lpP->ciszHHMMSSCCC)");
  lpP->ciTimeMS = aTimeMS;
  lpP->ciHits = aHits;
  return lpP;
}

cmd_P* cmd_P::NewChronelecWithBattery(const char* aiszLoopIDAndAntenna, const char* aiszTransponderName,
                                      uint8_t aLoopQuality, uint8_t aBattery, uint64_t aTimeMS, uint8_t aHits) {
  cmd_P* lpP = new cmd_P();
  lpP->ciTransponderType = TransponderType_ChronelecWithBattery;
  lpP->SetLoopText(aiszLoopIDAndAntenna);
  lpP->SetTransponderName(aiszTransponderName);
  lpP->ciLoopQuality = aLoopQuality;
  lpP->ciBattery = aBattery;
  lpP->ciTimeMS = aTimeMS;
  lpP->ciHits = aHits;
  return lpP;
}

// Loop quality and battery stay at the constructor's 0, which is what Encode then writes and
// Decode expects for this type.
cmd_P* cmd_P::NewChronelecRFID(const char* aiszLoopIDAndAntenna, const char* aiszTransponderName, uint64_t aTimeMS,
                               uint8_t aHits) {
  cmd_P* lpP = new cmd_P();
  lpP->ciTransponderType = TransponderType_ChronelecRFID;
  lpP->SetLoopText(aiszLoopIDAndAntenna);
  lpP->SetTransponderName(aiszTransponderName);
  lpP->ciTimeMS = aTimeMS;
  lpP->ciHits = aHits;
  return lpP;
}

// Chronelec RFID is the one type without a battery value, so asking for it there fails the
// assertion.
uint8_t cmd_P::GetBattery() const {
  VELKOR_ASSERT_TEXT((ciTransponderType == TransponderType_BeChronizedG2) ||
                         (ciTransponderType == TransponderType_BeChronizedG3) ||
                         (ciTransponderType == TransponderType_ChronelecWithBattery),
                     "(ciTransponderType == TransponderType_BeChronizedG2) ||"
                     "(ciTransponderType == TransponderType_BeChronizedG3) ||"
                     "(ciTransponderType == TransponderType_ChronelecWithBattery)");
  return ciBattery;
}

uint8_t cmd_P::GetLoopQuality() const {
  VELKOR_ASSERT_TEXT((ciTransponderType == TransponderType_BeChronizedG3) ||
                         (ciTransponderType == TransponderType_ChronelecWithBattery),
                     "(ciTransponderType == TransponderType_BeChronizedG3) ||"
                     "(ciTransponderType == TransponderType_ChronelecWithBattery)");
  return ciLoopQuality;
}

// Only NewG3 fills this text; for the other types it would be empty, hence the assertion on the
// type.
const char* cmd_P::GetYYMMDD() const {
  VELKOR_ASSERT(ciTransponderType == TransponderType_BeChronizedG3);
  return ciszYYMMDD;
}

const char* cmd_P::GetGPSQOrTranspType() const {
  VELKOR_ASSERT(ciTransponderType == TransponderType_BeChronizedG3);
  return ciszGPSQOrTranspType;
}

const char* cmd_P::GetHHMMSSCCC() const {
  VELKOR_ASSERT(ciTransponderType == TransponderType_BeChronizedG3);
  return ciszHHMMSSCCC;
}

// XORs the first 30 bytes and inverts the result: an XOR of 0x2C gives 0xD3, written as "211". A
// shorter line yields 255 instead of being read past its end.
uint8_t cmd_P::ComputeG2Check(const char* aLine, uint32_t aLength) {
  if (aLength < 30) return 255;
  uint8_t lCheck = 0;
  for (uint32_t i = 0; i < 30; ++i) lCheck ^= static_cast<uint8_t>(aLine[i]);
  return static_cast<uint8_t>(~lCheck);
}

CBuffer* cmd_P::Encode() {
  std::string lLine = "$P;";
  switch (ciTransponderType) {
    case TransponderType_BeChronizedG2: {
      // The widths make the checked part exactly 30 bytes: "$P;" is 3, then with their semicolons
      // the loop takes 3, the name 9, the hits 3, the battery 2 and the time 10. Changing a width
      // moves the check value's boundary.
      lLine += Format("%s;%8s;%02u;%01u;%09d;", ciszLoopIDAndAntenna, ciszTransponderName, ciHits, ciBattery,
                      static_cast<int32_t>(static_cast<uint32_t>(ciTimeMS)));
      // Computed before the value itself is appended, so the check covers everything up to the
      // semicolon in front of it.
      lLine += Format("%03d", ComputeG2Check(lLine.data(), static_cast<uint32_t>(lLine.size())));
      break;
    }
    case TransponderType_BeChronizedG3:
      lLine += Format("%06u;%s;%8s;%02u;%01u;%s;%s;%s;%" PRIu64 ";%03u;", ciCounter, ciszLoopIDAndAntenna,
                      ciszTransponderName, ciLoopQuality, ciBattery, ciszYYMMDD, ciszGPSQOrTranspType, ciszHHMMSSCCC,
                      ciTimeMS, ciHits);
      break;
    case TransponderType_ChronelecWithBattery:
    case TransponderType_ChronelecRFID:
    default:
      // Fills the G3 layout with counter 0 and empty date and time texts. The type name goes in
      // the seventh field, where G3 has its GPS text, and Decode tells the forms apart by it.
      lLine += Format("0;%s;%8s;%02u;%01u;;%s;;%" PRIu64 ";%03u;", ciszLoopIDAndAntenna, ciszTransponderName,
                      ciLoopQuality, ciBattery, GetTransponderTypeAsString(ciTransponderType), ciTimeMS, ciHits);
      break;
  }
  lLine += "\r\n";
  return codec::NewTextBuffer(lLine);
}

DecodeResult cmd_P::Decode(CBuffer* aBuffer, cmd_P** aCommand, uint32_t* aConsumed) {
  *aCommand = nullptr;
  DecodeResult lResult = CheckKeyword(aBuffer, "$P", aConsumed);
  if (lResult != DecodeResult_Decoded) return lResult;
  *aConsumed = 0;
  Bytes lBytes = BytesOf(aBuffer);
  // The byte after the keyword has not arrived yet, so this must come before data[2] is read.
  if (lBytes.length == 2) return DecodeResult_NeedMore;
  VELKOR_ASSERT_TEXT(lBytes.data[2] == ';', "*dataStart == ';'");
  // A decoder that restarts mid-line leaves a line without its end: the next "$" starts a new
  // command, so the broken line ends there instead of swallowing the next passing.
  int64_t lCR = -1;
  int64_t lNext = -1;
  // Stops at whichever comes first, a "$" or CR LF. A CR as the last byte does not count, because
  // its LF may come with the next read.
  for (uint32_t i = 2; i < lBytes.length && lCR < 0 && lNext < 0; ++i) {
    if (lBytes.data[i] == '$') lNext = i;
    // Requiring index 3 or more keeps the line at least three characters long, which substr(3)
    // below needs.
    if (i >= 3 && lBytes.data[i] == '\r' && i + 1 < lBytes.length && lBytes.data[i + 1] == '\n') lCR = i;
  }
  // Consumes up to but not including the "$", so the next command stays whole: for "$P;01;AB$P;" 8
  // bytes go. The command remains null although the result is Decoded.
  if (lNext >= 0) {
    LogSystem("Ceres passing line cut by the next command: %s",
              codec::Text(lBytes, 0, static_cast<uint32_t>(lNext)).c_str());
    *aConsumed = static_cast<uint32_t>(lNext);
    return DecodeResult_Decoded;
  }
  // Nothing is consumed here, so the partial line is read again from its start once more bytes are
  // there.
  if (lCR < 0) return DecodeResult_NeedMore;
  *aConsumed = static_cast<uint32_t>(lCR) + 2;

  // Starts at the "$" and leaves out CR LF, so the check sees the same first 30 bytes as in
  // Encode.
  std::string lLine = codec::Text(lBytes, 0, static_cast<uint32_t>(lCR));
  std::vector<std::string> lFields = codec::SplitPieces(lLine.substr(3), true);
  // Six fields mean G2: loop, name, hits, battery, time and check.
  if (lFields.size() == 6) {
    uint8_t lCheck = ComputeG2Check(lLine.data(), static_cast<uint32_t>(lLine.size()));
    bool lCheckError = lCheck != ToInt(lFields[5]);
    // A wrong check value does not drop the passing; it is logged and the command carries the
    // flag, leaving the decision to the caller.
    if (lCheckError) {
      LogSystem("Ceres passing with a wrong check value (%d, computed %u): %s", ToInt(lFields[5]), lCheck,
                lLine.c_str());
    }
    *aCommand =
        NewG2(static_cast<uint8_t>(ToInt(lFields[0])), lFields[1].c_str(), static_cast<uint8_t>(ToInt(lFields[2])),
              static_cast<uint8_t>(ToInt(lFields[3])), ToU64(lFields[4]), lCheckError);
    return DecodeResult_Decoded;
  }
  if (lFields.size() == 10) {
    const std::string& lCounter = lFields[0];
    const std::string& lLoop = lFields[1];
    const std::string& lName = lFields[2];
    const std::string& lLoopQuality = lFields[3];
    const std::string& lBattery = lFields[4];
    const std::string& lYYMMDD = lFields[5];
    const std::string& lType = lFields[6];
    const std::string& lHHMMSSCCC = lFields[7];
    uint64_t lTime = ToU64(lFields[8]);
    uint8_t lHits = static_cast<uint8_t>(ToInt(lFields[9]));
    // Ten fields are either Chronelec or G3. Only an exact type name in the seventh field selects
    // Chronelec; other text there is taken as the GPS text of a G3 passing.
    if (lType == GetTransponderTypeAsString(TransponderType_ChronelecRFID) ||
        lType == GetTransponderTypeAsString(TransponderType_ChronelecWithBattery)) {
      bool lRFID = lType == GetTransponderTypeAsString(TransponderType_ChronelecRFID);
      // These fields have no meaning for Chronelec and are not handed to the factory, so they are
      // only checked against what Encode writes.
      VELKOR_ASSERT_TEXT(lYYMMDD.empty(), "!strcmp(lpYYMMDD, \"\")");
      VELKOR_ASSERT_TEXT(lHHMMSSCCC.empty(), "!strcmp(lpHHMMSSCCC, \"\")");
      VELKOR_ASSERT_TEXT(ToInt(lCounter) == 0, "atoi(lpCounter)==0");
      if (lRFID) {
        VELKOR_ASSERT_TEXT(ToInt(lBattery) == 0, "atoi(lpBattery)==0");
        VELKOR_ASSERT_TEXT(ToInt(lLoopQuality) == 0, "atoi(lpLoopQuality)==0");
        *aCommand = NewChronelecRFID(lLoop.c_str(), lName.c_str(), lTime, lHits);
      } else {
        *aCommand = NewChronelecWithBattery(lLoop.c_str(), lName.c_str(), static_cast<uint8_t>(ToInt(lLoopQuality)),
                                            static_cast<uint8_t>(ToInt(lBattery)), lTime, lHits);
      }
      return DecodeResult_Decoded;
    }
    *aCommand = NewG3(static_cast<uint32_t>(ToU64(lCounter)), static_cast<uint8_t>(ToInt(lLoop)), lName.c_str(),
                      static_cast<uint8_t>(ToInt(lLoopQuality)), static_cast<uint8_t>(ToInt(lBattery)), lYYMMDD.c_str(),
                      lType.c_str(), lHHMMSSCCC.c_str(), lTime, lHits);
    return DecodeResult_Decoded;
  }
  // Neither six nor ten fields: the command stays null, but the whole line is already counted as
  // consumed, so reading can go on after it.
  VELKOR_ASSERT_FAILED("0");
  return DecodeResult_Decoded;
}
