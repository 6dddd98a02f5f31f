/*
 * Turns CE commands into frames and reads them back for both decoder variants. Every Encode
 * returns a new buffer made by NewFrame; every Decode examines the start of the buffer and reports
 * Decoded with a new command and its length, NeedMore while the frame is incomplete, or NotThis.
 * Commands without parameters are fixed byte sequences chosen by variant, so one macro defines
 * them. The others have fixed offsets or, for messages, a line end, which are checked before any
 * value is taken from the bytes.
 */
#include "CECommands.h"

#include <cstdio>
#include <cstring>

#include "CBuffer.h"
#include "CodecText.h"

using codec::Bytes;
using codec::BytesOf;

namespace {

// Refers to bytes it does not own. The frames made here point at the constant arrays below, which
// live as long as the program.
struct Frame {
  const uint8_t* bytes;
  uint32_t length;
};

// Suffix 3 belongs to DecoderType_ChronelecRFID2023, suffix 2 to the other variant. Each frame
// with suffix 2 is the beginning of its counterpart with suffix 3, so reading with the wrong
// variant would match two or three bytes and leave the tail in the buffer.
const uint8_t kStatus2[] = {0x1B, 0x05};
const uint8_t kStatus3[] = {0x1B, 0x05, 0xD6, 0x2C};
const uint8_t kStart2[] = {0x1B, 0x07};
const uint8_t kStart3[] = {0x1B, 0x07, 0xF5, 0x3E};
const uint8_t kStop2[] = {0x1B, 0x13, 0x5C};
const uint8_t kStop3[] = {0x1B, 0x13, 0x5C, 0xB2, 0x10};
const uint8_t kRepeat2[] = {0x1B, 0x12};
const uint8_t kRepeat3[] = {0x1B, 0x12, 0x31, 0x13, 0x2B};
const uint8_t kAck2[] = {0x1B, 0x11};
const uint8_t kAck3[] = {0x1B, 0x11, 0x31, 0x39, 0x43};
const uint8_t kNack[] = {0x07};
const uint8_t kNoPassing[] = {0xAE, 0x43, 0xF3, 0xFF};
const uint8_t kAntennaStart[] = {0x1B, 0x01};
const uint8_t kSetTimeStart[] = {0x1B, 0x48};

// The length comes from the array type, so it cannot differ from the table; a plain pointer is not
// accepted.
template <size_t N>
Frame FrameOf(const uint8_t (&aBytes)[N]) {
  return Frame{aBytes, static_cast<uint32_t>(N)};
}

Frame VariantFrame(DecoderType aVariant, Frame aFrame2, Frame aFrame3) {
  return aVariant == DecoderType_ChronelecRFID2023 ? aFrame3 : aFrame2;
}

// Fixed frame at the start of the buffer: 0 (consumed = its length), 1 or 3.
DecodeResult MatchFrame(CBuffer* aBuffer, Frame aFrame, uint32_t* aConsumed) {
  return codec::MatchPrefix(BytesOf(aBuffer), aFrame.bytes, aFrame.length, aConsumed);
}

// The length is passed because frames are binary and may contain zero bytes, as the 15-byte
// passing record does.
CBuffer* NewFrame(const void* aBytes, uint32_t aLength) {
  CBuffer* lBuffer = new CBuffer(0);
  lBuffer->Append(static_cast<const unsigned char*>(aBytes), aLength, true, 500);
  return lBuffer;
}

uint8_t ToBCD(uint32_t aValue) {
  // Keeps the last two decimal digits so that each fits into its half of the byte: 59 becomes 0x59
  // and 123 becomes 0x23.
  aValue %= 100;
  return static_cast<uint8_t>(((aValue / 10) << 4) | (aValue % 10));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
#define CE_FIXED_IMPL(name, frame2, frame3)                                                                          \
  name::name(DecoderType aVariant) : ciDecoderType(aVariant) {}                                                      \
  name::~name() = default;                                                                                           \
  CBuffer* name::Encode() {                                                                                          \
    Frame lFrame = VariantFrame(ciDecoderType, FrameOf(frame2), FrameOf(frame3));                                    \
    return NewFrame(lFrame.bytes, lFrame.length);                                                                    \
  }                                                                                                                  \
  DecodeResult name::Decode(DecoderType aVariant, CBuffer* aBuffer, name** aCommand, uint32_t* aConsumed) {          \
    *aCommand = nullptr;                                                                                             \
    DecodeResult lResult = MatchFrame(aBuffer, VariantFrame(aVariant, FrameOf(frame2), FrameOf(frame3)), aConsumed); \
    if (lResult == DecodeResult_Decoded) *aCommand = new name(aVariant);                                             \
    return lResult;                                                                                                  \
  }
// Each line defines the constructor, destructor, Encode and Decode of one command. The variant
// passed to Decode is stored in the new command, so encoding it again gives the frame that was
// read.
CE_FIXED_IMPL(CCE_StatusDecoder, kStatus2, kStatus3)
CE_FIXED_IMPL(CCE_Start, kStart2, kStart3)
CE_FIXED_IMPL(CCE_Stop, kStop2, kStop3)
CE_FIXED_IMPL(CCE_RepeatLastPassing, kRepeat2, kRepeat3)
CE_FIXED_IMPL(CCE_ACK, kAck2, kAck3)
#undef CE_FIXED_IMPL

CCE_NACK::CCE_NACK() = default;
CCE_NACK::~CCE_NACK() = default;
CBuffer* CCE_NACK::Encode() { return NewFrame(kNack, sizeof(kNack)); }
DecodeResult CCE_NACK::Decode(CBuffer* aBuffer, CCE_NACK** aCommand, uint32_t* aConsumed) {
  *aCommand = nullptr;
  DecodeResult lResult = MatchFrame(aBuffer, FrameOf(kNack), aConsumed);
  if (lResult == DecodeResult_Decoded) *aCommand = new CCE_NACK();
  return lResult;
}

CCE_NoPassing::CCE_NoPassing() = default;
CCE_NoPassing::~CCE_NoPassing() = default;
CBuffer* CCE_NoPassing::Encode() { return NewFrame(kNoPassing, sizeof(kNoPassing)); }
DecodeResult CCE_NoPassing::Decode(CBuffer* aBuffer, CCE_NoPassing** aCommand, uint32_t* aConsumed) {
  *aCommand = nullptr;
  DecodeResult lResult = MatchFrame(aBuffer, FrameOf(kNoPassing), aConsumed);
  if (lResult == DecodeResult_Decoded) *aCommand = new CCE_NoPassing();
  return lResult;
}

// ---------------------------------------------------------------------------------------------
namespace {
// Digit and fixed bytes of each antenna count.
struct AntennaFrame {
  uint8_t count;
  // Not the count itself: 4 antennas are written as the digit '3'.
  uint8_t digit;
  // Belong to the digit; the reader refuses a frame in which they do not match it.
  uint8_t fixed[2];
};
// Encode and Decode pick rows by index, with index 2 as the fallback, so the order must be kept.
const AntennaFrame kAntennaFrames[] = {{1, '1', {0xAC, 0xD2}}, {2, '2', {0x9E, 0x49}}, {4, '3', {0x8F, 0xC0}}};
}  // namespace

CCE_ConfigureAntennaNumber::CCE_ConfigureAntennaNumber() : ciAntennaNumber(4) {}
CCE_ConfigureAntennaNumber::~CCE_ConfigureAntennaNumber() = default;

CBuffer* CCE_ConfigureAntennaNumber::Encode() {
  // Any other count is written as 4 antennas, the count a reader gives for an unknown digit.
  const AntennaFrame* lFrame = &kAntennaFrames[2];
  bool lKnown = false;
  for (const AntennaFrame& lCandidate : kAntennaFrames) {
    if (lCandidate.count == ciAntennaNumber) {
      lFrame = &lCandidate;
      lKnown = true;
    }
  }
  // The frame is still produced after the assertion: a count of 3 is sent as the 4-antenna frame.
  if (!lKnown) VELKOR_ASSERT_FAILED("0");
  const uint8_t lBytes[5] = {0x1B, 0x01, lFrame->digit, lFrame->fixed[0], lFrame->fixed[1]};
  return NewFrame(lBytes, sizeof(lBytes));
}

DecodeResult CCE_ConfigureAntennaNumber::Decode(DecoderType, CBuffer* aBuffer, CCE_ConfigureAntennaNumber** aCommand,
                                                uint32_t* aConsumed) {
  *aCommand = nullptr;
  DecodeResult lResult = MatchFrame(aBuffer, FrameOf(kAntennaStart), aConsumed);
  // The match covers only the two start bytes but has already set the consumed count. It is put
  // back to 0 so that the early returns below claim no bytes.
  if (lResult != DecodeResult_Decoded) return lResult;
  *aConsumed = 0;
  Bytes lBytes = BytesOf(aBuffer);
  if (lBytes.length < 5) return DecodeResult_NeedMore;
  // An unknown digit counts as 4 antennas, but then the fixed bytes must be those of 4: '7' with
  // 0x8F 0xC0 is read as 4, '7' with 0xAC 0xD2 is refused.
  const AntennaFrame* lFrame = &kAntennaFrames[2];
  if (lBytes.data[2] == '1') lFrame = &kAntennaFrames[0];
  if (lBytes.data[2] == '2') lFrame = &kAntennaFrames[1];
  if (lBytes.data[3] != lFrame->fixed[0] || lBytes.data[4] != lFrame->fixed[1]) return DecodeResult_NotThis;
  CCE_ConfigureAntennaNumber* lCommand = new CCE_ConfigureAntennaNumber();
  lCommand->SetAntennaNumber(lFrame->count);
  *aCommand = lCommand;
  *aConsumed = 5;
  return DecodeResult_Decoded;
}

// ---------------------------------------------------------------------------------------------
CCE_SetTime::CCE_SetTime(uint8_t aValue1, uint8_t aValue2, uint8_t aValue3) : ciValues{aValue1, aValue2, aValue3} {}
CCE_SetTime::~CCE_SetTime() = default;

CBuffer* CCE_SetTime::Encode() {
  // The three values go out as raw bytes, without conversion or range check.
  const uint8_t lBytes[5] = {0x1B, 0x48, ciValues[0], ciValues[1], ciValues[2]};
  return NewFrame(lBytes, sizeof(lBytes));
}

DecodeResult CCE_SetTime::Decode(CBuffer* aBuffer, CCE_SetTime** aCommand, uint32_t* aConsumed) {
  *aCommand = nullptr;
  DecodeResult lResult = MatchFrame(aBuffer, FrameOf(kSetTimeStart), aConsumed);
  if (lResult != DecodeResult_Decoded) return lResult;
  *aConsumed = 0;
  Bytes lBytes = BytesOf(aBuffer);
  // The start bytes and the length are the only conditions; any three bytes that follow are taken
  // as the values.
  if (lBytes.length < 5) return DecodeResult_NeedMore;
  *aCommand = new CCE_SetTime(lBytes.data[2], lBytes.data[3], lBytes.data[4]);
  *aConsumed = 5;
  return DecodeResult_Decoded;
}

// ---------------------------------------------------------------------------------------------
CCE_StatusRecord::CCE_StatusRecord()
    : ciHours(0), ciMinutes(0), ciSeconds(0), ciStaValue(0), ciPitValue(0), ciStaPower(0), ciPitPower(0) {}
CCE_StatusRecord::~CCE_StatusRecord() = default;

CBuffer* CCE_StatusRecord::Encode() {
  // Every number has two digits, or the record would not be 25 bytes long.
  uint32_t lValues[7] = {ciHours, ciMinutes, ciSeconds, ciStaValue, ciPitValue, ciStaPower, ciPitPower};
  for (uint32_t& lValue : lValues) {
    // A larger value is logged and reduced to its last two digits, 123 to 23. A third digit would
    // move the closing bracket away from offset 22, where Decode looks for it.
    if (lValue >= 100) {
      VELKOR_ASSERT_FAILED("value < 100");
      lValue %= 100;
    }
  }
  char lText[32];
  snprintf(lText, sizeof(lText), "[%02u:%02u'%02u\" %02u %02u %02u %02u]\r\n", lValues[0], lValues[1], lValues[2],
           lValues[3], lValues[4], lValues[5], lValues[6]);
  return NewFrame(lText, static_cast<uint32_t>(strlen(lText)));
}

DecodeResult CCE_StatusRecord::Decode(CBuffer* aBuffer, CCE_StatusRecord** aCommand, uint32_t* aConsumed) {
  *aCommand = nullptr;
  *aConsumed = 0;
  Bytes lBytes = BytesOf(aBuffer);
  if (lBytes.length == 0) return DecodeResult_NeedMore;
  // Tested before the length, so that bytes of another command are refused at once and do not wait
  // for 25 bytes.
  if (lBytes.data[0] != '[') return DecodeResult_NotThis;
  if (lBytes.length < 25) return DecodeResult_NeedMore;
  if (lBytes.data[22] != ']' || lBytes.data[23] != '\r' || lBytes.data[24] != '\n') return DecodeResult_NotThis;
  // Takes the 21 characters at offsets 1 to 21, between the brackets, as a string, because sscanf
  // needs a terminated text.
  std::string lText = codec::Text(lBytes, 1, 21);
  // Start at 0 because sscanf stops at the first character that does not fit its format; the
  // numbers behind that point then keep this value.
  unsigned lValues[7] = {0, 0, 0, 0, 0, 0, 0};
  sscanf(lText.c_str(), "%02u:%02u'%02u\" %02u %02u %02u %02u", &lValues[0], &lValues[1], &lValues[2], &lValues[3],
         &lValues[4], &lValues[5], &lValues[6]);
  CCE_StatusRecord* lRecord = new CCE_StatusRecord();
  lRecord->ciHours = lValues[0];
  lRecord->ciMinutes = lValues[1];
  lRecord->ciSeconds = lValues[2];
  lRecord->ciStaValue = static_cast<uint8_t>(lValues[3]);
  lRecord->ciPitValue = static_cast<uint8_t>(lValues[4]);
  lRecord->ciStaPower = static_cast<uint8_t>(lValues[5]);
  lRecord->ciPitPower = static_cast<uint8_t>(lValues[6]);
  *aCommand = lRecord;
  *aConsumed = 25;
  return DecodeResult_Decoded;
}

// ---------------------------------------------------------------------------------------------
CCE_PassingRecord::CCE_PassingRecord(DecoderType aVariant)
    : ciDecoderType(aVariant),
      ciTransponder(0),
      ciHours(0),
      ciMinutes(0),
      ciSeconds(0),
      ciMilliseconds(0),
      ciQuality(0),
      ciHits(0),
      ciBattery(0),
      ciCheckSum(0),
      cibCheckOK(false) {
  // Three characters, the length that the 40-byte record asks for.
  strcpy(ciszLoopID, "STA");
}

CCE_PassingRecord::~CCE_PassingRecord() = default;

void CCE_PassingRecord::SetLoopID(const char* aiszValue) {
  codec::CopyText(ciszLoopID, sizeof(ciszLoopID), aiszValue, "strlen(aiszValue) < sizeof(ciszLoopID)");
}

// Quality and battery exist only in the 40-byte text record. The 15-byte record neither writes nor
// reads them, so their getters and setters assert the 2009 variant.
uint8_t CCE_PassingRecord::GetQuality() const {
  VELKOR_ASSERT(ciDecoderType == DecoderType_Chronelec2009);
  return ciQuality;
}

void CCE_PassingRecord::SetQuality(uint8_t aValue) {
  VELKOR_ASSERT(ciDecoderType == DecoderType_Chronelec2009);
  ciQuality = aValue;
}

uint8_t CCE_PassingRecord::GetBattery() const {
  VELKOR_ASSERT(ciDecoderType == DecoderType_Chronelec2009);
  return ciBattery;
}

void CCE_PassingRecord::SetBattery(uint8_t aValue) {
  VELKOR_ASSERT(ciDecoderType == DecoderType_Chronelec2009);
  ciBattery = aValue;
}

uint64_t CCE_PassingRecord::GetTimeOfDayMS() const {
  // Milliseconds since midnight: 01:02'03"004 gives (3600 + 120 + 3) * 1000 + 4 = 3723004.
  return (static_cast<uint64_t>(ciHours) * 3600 + static_cast<uint64_t>(ciMinutes) * 60 + ciSeconds) * 1000 +
         ciMilliseconds;
}

uint16_t CCE_PassingRecord::ComputeCheckSum(const uint8_t* aRecord) {
  // Adds the 32 bytes behind the "<"; the check digits start at offset 33 and are not part of it,
  // so at least 33 bytes must be readable. The largest possible sum is 32 * 255 = 8160, which fits
  // both 16 bits and the four digits of the record.
  uint16_t lSum = 0;
  for (int i = 1; i <= 32; ++i) lSum = static_cast<uint16_t>(lSum + aRecord[i]);
  return lSum;
}

CBuffer* CCE_PassingRecord::Encode() {
  if (ciDecoderType == DecoderType_ChronelecRFID2023) {
    unsigned lAntenna = 0;
    // An id such as "A07" gives antenna 7; one without that form, like the default "STA", is sent
    // as 0.
    if (sscanf(ciszLoopID, "A%02u", &lAntenna) != 1) lAntenna = 0;
    // The transponder is sent high byte first and only with its low 16 bits. The time is in BCD
    // down to hundredths, so 987 ms goes out as 0x98 and is read back as 980.
    const uint8_t lBytes[15] = {'<',
                                0,
                                static_cast<uint8_t>(ciTransponder >> 8),
                                static_cast<uint8_t>(ciTransponder),
                                ToBCD(ciHours),
                                ToBCD(ciMinutes),
                                ToBCD(ciSeconds),
                                ToBCD(ciMilliseconds / 10),
                                0,
                                ciHits,
                                static_cast<uint8_t>(lAntenna),
                                0,
                                0,
                                0,
                                '>'};
    return NewFrame(lBytes, sizeof(lBytes));
  }
  // 40 bytes: "<", the loop id, a space, 27 characters of numbers (the battery takes one digit so
  // that the numbers fit), a space, the check sum over offsets 1 to 32, ">" and CR LF.
  VELKOR_ASSERT_TEXT(strlen(ciszLoopID) == 3, "strlen(ciszLoopID)==3");
  // The limit is the first value too wide for its field, 1000000 for the six digits of the
  // transponder.
  struct Field {
    uint32_t value;
    uint32_t limit;
  } lFields[8] = {{ciTransponder, 1000000}, {ciHours, 100},   {ciMinutes, 100}, {ciSeconds, 100},
                  {ciMilliseconds, 1000},   {ciQuality, 100}, {ciHits, 100},    {ciBattery, 10}};
  for (Field& lField : lFields) {
    // A number that is too wide is logged and keeps its low digits, a battery of 12 becoming 2.
    // Otherwise it would shift all offsets behind it, the check sum's included.
    if (lField.value >= lField.limit) {
      VELKOR_ASSERT_FAILED("value fits its width in the record");
      lField.value %= lField.limit;
    }
  }
  char lText[48];
  // The loop id is padded or cut to three characters, so the transponder starts at offset 5
  // whatever its length. The text ends with the space at offset 32.
  snprintf(lText, sizeof(lText), "<%-3.3s %06u %02u:%02u'%02u\"%03u %02u %02u %01u ", ciszLoopID, lFields[0].value,
           lFields[1].value, lFields[2].value, lFields[3].value, lFields[4].value, lFields[5].value, lFields[6].value,
           lFields[7].value);
  // Must follow the formatting above, as the sum runs over its characters. Encoding thereby also
  // changes the object, which now holds the sum of the record just written.
  ciCheckSum = ComputeCheckSum(reinterpret_cast<const uint8_t*>(lText));
  cibCheckOK = true;
  // Continues at offset 33, over the NUL of the first part; four digits, ">" and CR LF bring the
  // record to 40 bytes.
  snprintf(lText + 33, sizeof(lText) - 33, "%04u>\r\n", static_cast<unsigned>(ciCheckSum % 10000));
  return NewFrame(lText, 40);
}

DecodeResult CCE_PassingRecord::Decode(DecoderType aVariant, CBuffer* aBuffer, CCE_PassingRecord** aCommand,
                                       uint32_t* aConsumed) {
  *aCommand = nullptr;
  *aConsumed = 0;
  Bytes lBytes = BytesOf(aBuffer);
  if (lBytes.length == 0) return DecodeResult_NeedMore;
  if (lBytes.data[0] != '<') return DecodeResult_NotThis;
  if (aVariant == DecoderType_ChronelecRFID2023) {
    if (lBytes.length < 15) return DecodeResult_NeedMore;
    // This variant carries no check sum: "<" and ">" at their places are all that is tested, and
    // cibCheckOK is simply set.
    if (lBytes.data[14] != '>') return DecodeResult_NotThis;
    const uint8_t* b = lBytes.data;
    CCE_PassingRecord* lRecord = new CCE_PassingRecord(aVariant);
    lRecord->ciTransponder = b[2] * 256u + b[3];
    // Undoes the BCD: 0x23 gives 2 * 10 + 3 = 23.
    lRecord->ciHours = (b[4] >> 4) * 10u + (b[4] & 0x0F);
    lRecord->ciMinutes = (b[5] >> 4) * 10u + (b[5] & 0x0F);
    lRecord->ciSeconds = (b[6] >> 4) * 10u + (b[6] & 0x0F);
    // The byte holds hundredths of a second: 0x98 gives 900 + 80 = 980 ms.
    lRecord->ciMilliseconds = (b[7] >> 4) * 100u + (b[7] & 0x0F) * 10u;
    lRecord->ciHits = b[9];
    char lLoopID[8];
    snprintf(lLoopID, sizeof(lLoopID), "A%02u", b[10]);
    lRecord->SetLoopID(lLoopID);
    lRecord->cibCheckOK = true;
    *aCommand = lRecord;
    *aConsumed = 15;
    return DecodeResult_Decoded;
  }
  if (lBytes.length < 40) return DecodeResult_NeedMore;
  if (lBytes.data[37] != '>' || lBytes.data[38] != '\r' || lBytes.data[39] != '\n') return DecodeResult_NotThis;
  CCE_PassingRecord* lRecord = new CCE_PassingRecord(aVariant);
  memcpy(lRecord->ciszLoopID, lBytes.data + 1, 3);
  lRecord->ciszLoopID[3] = '\0';
  // 32 characters from offset 5 on, which is everything from the transponder through the last
  // check digit at offset 36.
  std::string lText = codec::Text(lBytes, 5, 32);
  unsigned v[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
  // The widths are upper limits, so the single battery digit written by Encode ends at its space
  // although three are allowed.
  sscanf(lText.c_str(), "%06u %02u:%02u'%02u\"%03u %02u %02u %03u %04u", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
         &v[6], &v[7], &v[8]);
  lRecord->ciTransponder = v[0];
  lRecord->ciHours = v[1];
  lRecord->ciMinutes = v[2];
  lRecord->ciSeconds = v[3];
  lRecord->ciMilliseconds = v[4];
  lRecord->ciQuality = static_cast<uint8_t>(v[5]);
  lRecord->ciHits = static_cast<uint8_t>(v[6]);
  lRecord->ciBattery = static_cast<uint8_t>(v[7]);
  lRecord->ciCheckSum = static_cast<uint16_t>(v[8]);
  uint16_t lComputed = ComputeCheckSum(lBytes.data);
  lRecord->cibCheckOK = lComputed == lRecord->ciCheckSum;
  // A wrong sum does not refuse the record. It is logged and handed over with cibCheckOK false, so
  // a caller has to look at that flag.
  if (!lRecord->cibCheckOK) {
    LogSystem("CE passing record with a wrong check sum (%u, computed %u): transponder %u", v[8], lComputed, v[0]);
  }
  *aCommand = lRecord;
  *aConsumed = 40;
  return DecodeResult_Decoded;
}

// ---------------------------------------------------------------------------------------------
CCE_Message::CCE_Message(DecoderType aVariant) : ciDecoderType(aVariant) {}
CCE_Message::~CCE_Message() = default;

CBuffer* CCE_Message::Encode() {
  std::string lText = ciName;
  // An "ANT" message is its name alone, and a value set on it is not written. Otherwise name "DEP"
  // and value "1" give "DEP:1" for RFID2023 and "DEP_1" for the other variant.
  if (ciName.compare(0, 3, "ANT") != 0) {
    lText += ciDecoderType == DecoderType_ChronelecRFID2023 ? ':' : '_';
    lText += ciValue;
  }
  lText += "\r\n";
  return NewFrame(lText.data(), static_cast<uint32_t>(lText.size()));
}

DecodeResult CCE_Message::Decode(DecoderType aVariant, CBuffer* aBuffer, CCE_Message** aCommand, uint32_t* aConsumed) {
  *aCommand = nullptr;
  *aConsumed = 0;
  Bytes lBytes = BytesOf(aBuffer);
  if (lBytes.length == 0) return DecodeResult_NeedMore;
  if (lBytes.data[0] < 'A' || lBytes.data[0] > 'Z') return DecodeResult_NotThis;
  // A message is printable text up to its CR: a binary byte before the CR means these bytes are
  // not a message (this also stops a stray letter from holding back the frames that follow).
  int64_t lCR = codec::FindByte(lBytes, '\r', 0);
  uint32_t lTextEnd = lCR >= 0 ? static_cast<uint32_t>(lCR) : lBytes.length;
  for (uint32_t i = 0; i < lTextEnd; ++i) {
    if (lBytes.data[i] < 0x20 || lBytes.data[i] >= 0x7F) return DecodeResult_NotThis;
  }
  const uint8_t lSeparator = aVariant == DecoderType_ChronelecRFID2023 ? ':' : '_';
  // Needs all three letters: "AN" alone counts as a name without a separator and is refused below.
  bool lAnt = lBytes.length >= 3 && memcmp(lBytes.data, "ANT", 3) == 0;
  // A name without its separator is no message (frames arrive whole in a datagram): "DEP" does not
  // wait for "ART:1", and the resynchronisation drops its bytes one by one.
  if (!lAnt && codec::FindByte(lBytes, lSeparator, 0) < 0) return DecodeResult_NotThis;
  // The CR and its LF must both have arrived.
  if (lCR < 0 || static_cast<uint32_t>(lCR) + 1 >= lBytes.length) return DecodeResult_NeedMore;
  CCE_Message* lMessage = new CCE_Message(aVariant);
  if (lAnt) {
    lMessage->ciName = codec::Text(lBytes, 0, lTextEnd);
  } else {
    // Searches again, this time only before the CR, since the separator found above may belong to
    // a later message: in "DEP\r\nART_1\r\n" it does, and the first line is refused.
    int64_t lSep = codec::FindByte(Bytes{lBytes.data, lTextEnd}, lSeparator, 0);
    if (lSep < 0) {
      // The message has not been handed to the caller yet, so it has to be freed here.
      delete lMessage;
      return DecodeResult_NotThis;
    }
    lMessage->ciName = codec::Text(lBytes, 0, static_cast<uint32_t>(lSep));
    // The value runs from behind the separator to the CR: in "DEP_12" the separator is at 3 and
    // the text ends at 6, so 6 - 3 - 1 = 2 characters are taken from offset 4.
    lMessage->ciValue =
        codec::Text(lBytes, static_cast<uint32_t>(lSep) + 1, lTextEnd - static_cast<uint32_t>(lSep) - 1);
  }
  // The byte after the CR is its LF; anything else belongs to the next frame.
  *aConsumed = lTextEnd + (lBytes.data[lTextEnd + 1] == '\n' ? 2 : 1);
  *aCommand = lMessage;
  return DecodeResult_Decoded;
}
