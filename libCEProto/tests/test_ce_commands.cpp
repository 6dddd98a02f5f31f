/*
 * Checks CE commands in both directions: a command built by a small factory is encoded and
 * compared with literal bytes, and literal bytes are run through the same CCECommand::DecodeAny
 * dispatch a stream reader would use, then cast back to the concrete class to look at its fields.
 * The tables cover fixed frames and the boundary between an incomplete frame and a foreign one,
 * while seeded random loops cover passing records of both variants. Check sums are recomputed here
 * rather than taken from CCE_PassingRecord::ComputeCheckSum, so an error in that method cannot
 * confirm itself. Where a logged message is part of the expected behaviour a LogCapture is in
 * scope, elsewhere mostly a NoUnexpectedAssertions guard.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <typeinfo>

#include "CECommands.h"
#include "CodecTestUtil.h"
#include "VelkorTest.h"

namespace {

using vtest::BytesOfValues;
using vtest::NewBufferOf;
using vtest::Printable;
using vtest::TakeBytes;

const DecoderType V2 = DecoderType_Chronelec2009;
const DecoderType V3 = DecoderType_ChronelecRFID2023;

using Decoded = vtest::Decoded<CCECommand>;

// Runs one decode on a fresh buffer holding aBytes and returns the result, the consumed count, the
// command and the buffer contents afterwards. The variant is captured because DecodeWith calls the
// reader without one.
Decoded DecodeAny(DecoderType aVariant, const std::string& aBytes) {
  Decoded lDecoded =
      vtest::DecodeWith<CCECommand>(aBytes, [aVariant](CCECommand** aCommand, uint32_t* aConsumed, CBuffer* aBuffer) {
        return CCECommand::DecodeAny(aVariant, aCommand, aConsumed, aBuffer);
      });
  // Readers report how much they used and leave removal to the caller. A reader that shifted the
  // buffer itself would make a caller that then drops the consumed count lose bytes of the next
  // frame.
  EXPECT_EQ(aBytes, lDecoded.bufferAfter) << "a CE reader changed its buffer";
  return lDecoded;
}

// The caller owns the returned record. Quality and battery are left as constructed, because their
// setters log an assertion for variant 3 and this helper serves both variants.
CCE_PassingRecord* NewPassing(DecoderType aVariant, const char* aLoop, uint32_t aTransponder, uint32_t aH, uint32_t aM,
                              uint32_t aS, uint32_t aMs, uint8_t aHits) {
  auto* lRecord = new CCE_PassingRecord(aVariant);
  lRecord->SetLoopID(aLoop);
  lRecord->SetTransponder(aTransponder);
  lRecord->SetHours(aH);
  lRecord->SetMinutes(aM);
  lRecord->SetSeconds(aS);
  lRecord->SetMilliseconds(aMs);
  lRecord->SetHits(aHits);
  return lRecord;
}

CCE_Message* NewMessage(DecoderType aVariant, const char* aName, const char* aValue) {
  auto* lMessage = new CCE_Message(aVariant);
  lMessage->SetName(aName);
  lMessage->SetValue(aValue);
  return lMessage;
}

// The setter takes any count without checking it; an unsupported one such as 3 shows up only when
// the command is encoded.
CCE_ConfigureAntennaNumber* NewAntennas(uint8_t aCount) {
  auto* lCommand = new CCE_ConfigureAntennaNumber();
  lCommand->SetAntennaNumber(aCount);
  return lCommand;
}

// Uses a different value in each field, so that two fields swapped by the encoder or the reader
// change the frame.
CCE_StatusRecord* NewStatus() {
  auto* lStatus = new CCE_StatusRecord();
  lStatus->SetHours(12);
  lStatus->SetMinutes(34);
  lStatus->SetSeconds(56);
  lStatus->SetStaValue(1);
  lStatus->SetPitValue(2);
  lStatus->SetStaPower(30);
  lStatus->SetPitPower(45);
  return lStatus;
}

// One expected frame. make returns a new command that the caller must own; a factory is stored
// instead of an object so that the table holds no commands of its own.
struct EncodeRow {
  DecoderType variant;
  std::function<CCECommand*()> make;
  std::string bytes;
};

// Each frame must be complete for its variant, since the same bytes are also decoded. An antenna
// command left as constructed gives the frame for four antennas, with 0x33 as third byte. In the
// variant 3 passing, transponder 4660 is 0x1234, the time is written as decimal digits in hex (12
// 34 56, then 78 for 780 ms), 45 hits are 0x2D and loop "A02" is the byte 0x02.
const EncodeRow kEncodeRows[] = {
    {V2, [] { return new CCE_StatusDecoder(V2); }, BytesOfValues({0x1B, 0x05})},
    {V3, [] { return new CCE_StatusDecoder(V3); }, BytesOfValues({0x1B, 0x05, 0xD6, 0x2C})},
    {V2, [] { return new CCE_Start(V2); }, BytesOfValues({0x1B, 0x07})},
    {V3, [] { return new CCE_Start(V3); }, BytesOfValues({0x1B, 0x07, 0xF5, 0x3E})},
    {V2, [] { return new CCE_Stop(V2); }, BytesOfValues({0x1B, 0x13, 0x5C})},
    {V3, [] { return new CCE_Stop(V3); }, BytesOfValues({0x1B, 0x13, 0x5C, 0xB2, 0x10})},
    {V2, [] { return new CCE_RepeatLastPassing(V2); }, BytesOfValues({0x1B, 0x12})},
    {V3, [] { return new CCE_RepeatLastPassing(V3); }, BytesOfValues({0x1B, 0x12, 0x31, 0x13, 0x2B})},
    {V2, [] { return new CCE_ACK(V2); }, BytesOfValues({0x1B, 0x11})},
    {V3, [] { return new CCE_ACK(V3); }, BytesOfValues({0x1B, 0x11, 0x31, 0x39, 0x43})},
    {V2, [] { return new CCE_NACK(); }, BytesOfValues({0x07})},
    {V3, [] { return new CCE_NoPassing(); }, BytesOfValues({0xAE, 0x43, 0xF3, 0xFF})},
    {V2, [] { return NewAntennas(1); }, BytesOfValues({0x1B, 0x01, 0x31, 0xAC, 0xD2})},
    {V3, [] { return NewAntennas(2); }, BytesOfValues({0x1B, 0x01, 0x32, 0x9E, 0x49})},
    {V3, [] { return NewAntennas(4); }, BytesOfValues({0x1B, 0x01, 0x33, 0x8F, 0xC0})},
    {V2, [] { return new CCE_ConfigureAntennaNumber(); }, BytesOfValues({0x1B, 0x01, 0x33, 0x8F, 0xC0})},
    {V2, [] { return new CCE_SetTime(1, 2, 250); }, BytesOfValues({0x1B, 0x48, 0x01, 0x02, 0xFA})},
    {V2, NewStatus, "[12:34'56\" 01 02 30 45]\r\n"},
    {V3, [] { return NewPassing(V3, "A02", 4660, 12, 34, 56, 780, 45); },
     BytesOfValues({0x3C, 0x00, 0x12, 0x34, 0x12, 0x34, 0x56, 0x78, 0x00, 0x2D, 0x02, 0x00, 0x00, 0x00, 0x3E})},
    {V2, [] { return NewMessage(V2, "DEPART", "DONTCARE"); }, "DEPART_DONTCARE\r\n"},
    {V3, [] { return NewMessage(V3, "DEPART", "12:00"); }, "DEPART:12:00\r\n"},
    {V3, [] { return NewMessage(V3, "ANT1", "ignored"); }, "ANT1\r\n"},
    {V2, [] { return NewMessage(V2, "ETAT", ""); }, "ETAT_\r\n"},
};

TEST(CECommands, EveryCommandEncodesToItsFrameAndReadsBack) {
  vtest::NoUnexpectedAssertions guard;
  for (const EncodeRow& row : kEncodeRows) {
    std::unique_ptr<CCECommand> command(row.make());
    const std::string bytes = TakeBytes(command->Encode());
    EXPECT_EQ(Printable(row.bytes), Printable(bytes));
    // The extra 0x1B stands for the start of a following frame. The reader must stop before it,
    // which the consumed count below verifies.
    Decoded decoded = DecodeAny(row.variant, row.bytes + BytesOfValues({0x1B}));
    ASSERT_EQ(DecodeResult_Decoded, decoded.result) << Printable(row.bytes);
    ASSERT_NE(nullptr, decoded.command);
    // typeid applied to a reference to a polymorphic object gives its dynamic type, so this
    // compares the concrete classes and not CCECommand with itself.
    const auto& lExpected = *command;
    const auto& lDecoded = *decoded.command;
    EXPECT_EQ(typeid(lExpected), typeid(lDecoded)) << Printable(row.bytes);
    EXPECT_EQ(row.bytes.size(), decoded.consumed) << Printable(row.bytes);
    // "ANT" messages drop their value, so they write what they read.
    EXPECT_EQ(Printable(row.bytes), Printable(TakeBytes(decoded.command->Encode())));
  }
}

TEST(CECommands, FieldsReadBack) {
  vtest::NoUnexpectedAssertions guard;
  Decoded passing = DecodeAny(
      V3, BytesOfValues({0x3C, 0x00, 0x12, 0x34, 0x12, 0x34, 0x56, 0x78, 0x00, 0x2D, 0x02, 0x00, 0x00, 0x00, 0x3E}));
  auto* record = dynamic_cast<CCE_PassingRecord*>(passing.command.get());
  ASSERT_NE(nullptr, record);
  EXPECT_EQ(4660u, record->GetTransponder());
  EXPECT_STREQ("A02", record->GetLoopID());
  EXPECT_EQ(45, record->GetHits());
  // 12:34:56 is 45296 seconds, so the expected time of day is 45296780 ms.
  EXPECT_EQ((12 * 3600 + 34 * 60 + 56) * 1000ull + 780, record->GetTimeOfDayMS());
  EXPECT_TRUE(record->GetCheckOK());

  Decoded status = DecodeAny(V2, "[12:34'56\" 01 02 30 45]\r\n");
  auto* statusRecord = dynamic_cast<CCE_StatusRecord*>(status.command.get());
  ASSERT_NE(nullptr, statusRecord);
  EXPECT_EQ(12u, statusRecord->GetHours());
  EXPECT_EQ(34u, statusRecord->GetMinutes());
  EXPECT_EQ(56u, statusRecord->GetSeconds());
  EXPECT_EQ(1, statusRecord->GetStaValue());
  EXPECT_EQ(2, statusRecord->GetPitValue());
  EXPECT_EQ(30, statusRecord->GetStaPower());
  EXPECT_EQ(45, statusRecord->GetPitPower());

  Decoded message = DecodeAny(V2, "DEPART_DONTCARE\r\n");
  auto* text = dynamic_cast<CCE_Message*>(message.command.get());
  ASSERT_NE(nullptr, text);
  EXPECT_STREQ("DEPART", text->GetName());
  EXPECT_STREQ("DONTCARE", text->GetValue());
  // Six name characters, the separator, eight value characters and CR LF make 17.
  EXPECT_EQ(17u, message.consumed);
  // A name starting with "ANT" is not split: everything up to the CR is the name, even when it
  // contains the separators of both variants.
  message = DecodeAny(V3, "ANT_2:x\r\n");
  text = dynamic_cast<CCE_Message*>(message.command.get());
  ASSERT_NE(nullptr, text);
  EXPECT_STREQ("ANT_2:x", text->GetName());
  EXPECT_STREQ("", text->GetValue());

  // Pairs of the third frame byte and the antenna count it must read as. 0x39 reads as 4 just like
  // 0x33, although the encoder writes 0x33, so such a frame does not encode back to the same
  // bytes.
  for (auto row : {std::make_pair(0x31, 1), std::make_pair(0x32, 2), std::make_pair(0x39, 4)}) {
    // The last two frame bytes belong to the third one. They are viewed as uint8_t so that 0xAC
    // stays 172; through a signed char it would turn negative.
    const uint8_t* fixed = row.second == 1   ? (const uint8_t*)"\xAC\xD2"
                           : row.second == 2 ? (const uint8_t*)"\x9E\x49"
                                             : (const uint8_t*)"\x8F\xC0";
    Decoded antennas = DecodeAny(V3, BytesOfValues({0x1B, 0x01, row.first, fixed[0], fixed[1]}));
    auto* configure = dynamic_cast<CCE_ConfigureAntennaNumber*>(antennas.command.get());
    ASSERT_NE(nullptr, configure);
    EXPECT_EQ(row.second, configure->GetAntennaNumber());
  }
  Decoded setTime = DecodeAny(V2, BytesOfValues({0x1B, 0x48, 7, 8, 9}));
  auto* clock = dynamic_cast<CCE_SetTime*>(setTime.command.get());
  ASSERT_NE(nullptr, clock);
  EXPECT_EQ(7, clock->GetValue(0));
  EXPECT_EQ(9, clock->GetValue(2));
}

// NeedMore means the bytes so far can still become a frame, NotThis that no command of this
// variant fits them. The same bytes can differ by variant: 1B 11 31 39 43 is one five-byte
// acknowledge in variant 3, but in variant 2 the frame ends after two bytes and the other three
// remain in the buffer.
TEST(CECommands, ReadersAnswerNotThisOrNeedMore) {
  vtest::NoUnexpectedAssertions guard;
  // consumed must be 0 unless the result is Decoded, so a caller that drops that many bytes loses
  // nothing while waiting for more.
  struct Row {
    DecoderType variant;
    std::string bytes;
    DecodeResult result;
    uint32_t consumed;
  } rows[] = {
      {V2, "", DecodeResult_NeedMore, 0},
      {V3, BytesOfValues({0x1B, 0x11, 0x31, 0x39, 0x43}), DecodeResult_Decoded, 5},
      {V2, BytesOfValues({0x1B, 0x11, 0x31, 0x39, 0x43}), DecodeResult_Decoded, 2},
      {V3, BytesOfValues({0x1B, 0x05, 0xD6}), DecodeResult_NeedMore, 0},
      {V3, BytesOfValues({0x1B, 0x05, 0xD6, 0x00}), DecodeResult_NotThis, 0},
      {V3, BytesOfValues({0x1B}), DecodeResult_NeedMore, 0},
      {V3, BytesOfValues({0x1B, 0x99}), DecodeResult_NotThis, 0},
      {V2, BytesOfValues({0x07}), DecodeResult_Decoded, 1},
      {V3, BytesOfValues({0x07}), DecodeResult_NotThis, 0},  // no NACK in variant 3
      {V2, BytesOfValues({0xAE, 0x43, 0xF3, 0xFF}), DecodeResult_NotThis, 0},
      {V3, BytesOfValues({0xAE, 0x43}), DecodeResult_NeedMore, 0},
      {V3, BytesOfValues({0x1B, 0x48, 1, 2, 3}), DecodeResult_NotThis, 0},  // no clock setting in variant 3
      {V2, BytesOfValues({0x1B, 0x48, 1, 2}), DecodeResult_NeedMore, 0},
      {V2, BytesOfValues({0x1B, 0x01, 0x31, 0x8F, 0xC0}), DecodeResult_NotThis, 0},
      {V2, BytesOfValues({0x1B, 0x01, 0x31, 0xAC}), DecodeResult_NeedMore, 0},
      {V2, "[12:34'56\" 01 02 30 45]\r", DecodeResult_NeedMore, 0},
      {V2, "[12:34'56\" 01 02 30 45)\r\n", DecodeResult_NotThis, 0},
      {V3, "[12:34'56\" 01 02 30 45]\r\n", DecodeResult_NotThis, 0},  // no status record in variant 3
      {V3, BytesOfValues({0x3C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), DecodeResult_NeedMore, 0},
      {V3, BytesOfValues({0x3C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x3F}), DecodeResult_NotThis, 0},
      {V2, "<STA 012345", DecodeResult_NeedMore, 0},
      {V2, "DEPART_DONTCARE\r\n", DecodeResult_Decoded, 17},
      {V3, "DEPART_DONTCARE\r\n", DecodeResult_NotThis, 0},
      {V2, "DEPART_DONT", DecodeResult_NeedMore, 0},
      {V2, "DEP", DecodeResult_NotThis, 0},  // no separator in the buffer: not a message
      {V3, "DEPART", DecodeResult_NotThis, 0},
      {V3, "DEPART:", DecodeResult_NeedMore, 0},
      {V2, "ANT", DecodeResult_NeedMore, 0},         // "ANT" names need no separator
      {V2, "DEPART_X\r", DecodeResult_NeedMore, 0},  // the LF has not arrived
      {V2, "STOP_1\rX", DecodeResult_Decoded, 7},    // a byte that is no LF stays for the next frame
      {V2, "dEPART_X\r\n", DecodeResult_NotThis, 0},
      {V2, std::string("DEP\x1B\x11"), DecodeResult_NotThis, 0},
      {V2, "ETAT\r\n", DecodeResult_NotThis, 0},
  };
  for (const Row& row : rows) {
    Decoded decoded = DecodeAny(row.variant, row.bytes);
    EXPECT_EQ(row.result, decoded.result) << Printable(row.bytes);
    EXPECT_EQ(row.consumed, decoded.consumed) << Printable(row.bytes);
    // A command is handed out exactly when the result is Decoded; otherwise the pointer stays null
    // and there is nothing to free.
    EXPECT_EQ(row.result == DecodeResult_Decoded, decoded.command != nullptr) << Printable(row.bytes);
  }
}

// Calls the class's own Decode on one buffer holding two records, which the single-frame helper
// cannot do.
TEST(CECommands, StatusRecordsFollowingEachOther) {
  vtest::NoUnexpectedAssertions guard;
  const std::string first = "[12:34'56\" 01 02 30 45]\r\n";
  const std::string second = "[00:00'01\" 99 98 97 96]\r\n";
  std::unique_ptr<CBuffer> buffer(NewBufferOf(first + second));
  CCE_StatusRecord* record = nullptr;
  uint32_t consumed = 0;
  ASSERT_EQ(DecodeResult_Decoded, CCE_StatusRecord::Decode(buffer.get(), &record, &consumed));
  EXPECT_EQ(25u, consumed);
  delete record;
  // Without this the second call would find the first record again, as Decode leaves the buffer as
  // it was.
  buffer->shiftLeft(consumed);
  ASSERT_EQ(DecodeResult_Decoded, CCE_StatusRecord::Decode(buffer.get(), &record, &consumed));
  // Takes ownership of the second record; the first was deleted by hand because the same pointer
  // is reused as output.
  std::unique_ptr<CCE_StatusRecord> owned(record);
  EXPECT_EQ(1u, record->GetSeconds());
  EXPECT_EQ(96, record->GetPitPower());
}

// The check sum of a variant 2 record, written here from its definition.
unsigned IndependentCheckSum(const std::string& aRecord) {
  // The record needs at least 33 characters. Offset 0, the opening "<", is left out, and the sum
  // ends with the space before the check sum digits. 32 bytes add up to at most 8160, so the
  // result fits the four digits of the frame.
  unsigned sum = 0;
  for (int i = 1; i <= 32; ++i) sum += static_cast<unsigned char>(aRecord[i]);
  return sum & 0xFFFF;
}

TEST(CECommands, Variant2CheckSumAgreesWithAnIndependentComputation) {
  // A fixed seed makes the run repeatable with one compiler. The order in which the arguments of
  // NewPassing are evaluated is unspecified, so another compiler may build different records from
  // it.
  std::mt19937 random(4001);
  const char* loops[] = {"STA", "PIT", "A01"};
  for (int i = 0; i < 2000; ++i) {
    vtest::NoUnexpectedAssertions guard;
    // The limits follow the column widths of the ASCII record: six digits for the transponder, two
    // for hits and quality, one for the battery. A wider value would not fit the fixed 40 bytes.
    std::unique_ptr<CCE_PassingRecord> record(NewPassing(V2, loops[i % 3], random() % 1000000, random() % 24,
                                                         random() % 60, random() % 60, random() % 1000,
                                                         random() % 100));
    record->SetQuality(random() % 100);
    record->SetBattery(random() % 10);
    const std::string bytes = TakeBytes(record->Encode());
    ASSERT_EQ(40u, bytes.size()) << Printable(bytes);
    EXPECT_EQ(IndependentCheckSum(bytes), static_cast<unsigned>(atoi(bytes.substr(33, 4).c_str()))) << bytes;
    // GetCheckSum only returns a stored field, so it is read after Encode.
    EXPECT_EQ(IndependentCheckSum(bytes), record->GetCheckSum());
    EXPECT_TRUE(record->GetCheckOK());

    Decoded decoded = DecodeAny(V2, bytes);
    auto* read = dynamic_cast<CCE_PassingRecord*>(decoded.command.get());
    ASSERT_NE(nullptr, read) << Printable(bytes);
    EXPECT_TRUE(read->GetCheckOK()) << bytes;
    EXPECT_EQ(record->GetTransponder(), read->GetTransponder());
    EXPECT_EQ(record->GetTimeOfDayMS(), read->GetTimeOfDayMS());
    EXPECT_EQ(record->GetQuality(), read->GetQuality());
    EXPECT_EQ(record->GetHits(), read->GetHits());
    EXPECT_EQ(record->GetBattery(), read->GetBattery());
    EXPECT_STREQ(record->GetLoopID(), read->GetLoopID());
  }
}

TEST(CECommands, Variant2RecordWithAWrongCheckSumIsReadWithCheckNotOK) {
  // A record as a decoder writes it, its check sum worked out by hand.
  std::string bytes = "<STA 012345 12:34'56\"789 07 12 3 ";
  char sum[8];
  // The added spaces lie at offsets 33 to 36, where the digits will go, and so do not enter the
  // sum. For this record it is 1588.
  snprintf(sum, sizeof(sum), "%04u", IndependentCheckSum(bytes + "    "));
  bytes += std::string(sum) + ">\r\n";
  ASSERT_EQ(40u, bytes.size());
  {
    vtest::NoUnexpectedAssertions guard;
    Decoded decoded = DecodeAny(V2, bytes);
    auto* read = dynamic_cast<CCE_PassingRecord*>(decoded.command.get());
    ASSERT_NE(nullptr, read);
    EXPECT_TRUE(read->GetCheckOK());
    EXPECT_EQ(12345u, read->GetTransponder());
    EXPECT_EQ(789u, read->GetMilliseconds());
    EXPECT_EQ(7, read->GetQuality());
    EXPECT_EQ(12, read->GetHits());
    EXPECT_EQ(3, read->GetBattery());
  }
  // Offsets 1 and 32 are the two ends of the summed range; the others hit the transponder, the
  // hours and the quote after the seconds. None of these changes may get the record rejected: it
  // is still consumed whole, and only the check flag and the log tell of the damage.
  for (size_t offset : {1, 5, 12, 20, 32}) {
    std::string changed = bytes;
    // A byte that is already '9' becomes '8', so the byte really changes. One changed byte is
    // enough to alter the sum.
    changed[offset] = changed[offset] == '9' ? '8' : '9';
    vtest::LogCapture log;
    Decoded decoded = DecodeAny(V2, changed);
    auto* read = dynamic_cast<CCE_PassingRecord*>(decoded.command.get());
    ASSERT_NE(nullptr, read) << offset;
    EXPECT_FALSE(read->GetCheckOK()) << offset;
    EXPECT_EQ(40u, decoded.consumed);
    EXPECT_TRUE(log.Contains("CE passing record with a wrong check sum")) << offset;
  }
}

TEST(CECommands, Variant3RecordsReadBackOverManyValues) {
  vtest::NoUnexpectedAssertions guard;
  std::mt19937 random(2023);
  for (int i = 0; i < 1000; ++i) {
    char loop[4];
    snprintf(loop, sizeof(loop), "A%02u", static_cast<unsigned>(random() % 100));
    // The milliseconds are multiples of ten because the frame carries hundredths, 780 being the
    // byte 0x78. Loop numbers stay below 100 so that "A" and two digits fit the loop id.
    std::unique_ptr<CCE_PassingRecord> record(NewPassing(V3, loop, random() % 65536, random() % 24, random() % 60,
                                                         random() % 60, (random() % 100) * 10, random() % 256));
    Decoded decoded = DecodeAny(V3, TakeBytes(record->Encode()));
    auto* read = dynamic_cast<CCE_PassingRecord*>(decoded.command.get());
    ASSERT_NE(nullptr, read);
    EXPECT_EQ(record->GetTransponder(), read->GetTransponder());
    EXPECT_EQ(record->GetTimeOfDayMS(), read->GetTimeOfDayMS());
    EXPECT_EQ(record->GetHits(), read->GetHits());
    EXPECT_STREQ(loop, read->GetLoopID());
  }
}

TEST(CECommands, OverLongAndMisplacedFieldsAreLogged) {
  {
    vtest::LogCapture log;
    CCE_PassingRecord record(V2);
    // The loop id array has four bytes including the terminating zero, so the fourth character is
    // logged and cut off.
    record.SetLoopID("STAR");
    EXPECT_STREQ("STA", record.GetLoopID());
    EXPECT_TRUE(log.HasAssertion("strlen(aiszValue) < sizeof(ciszLoopID)"));
  }
  {
    // Antenna 123 would need a four-character loop id.
    vtest::LogCapture log;
    // The byte at offset 10 is the antenna number. 123 would give "A123", which is cut to "A12"
    // with the same assertion as a direct SetLoopID, and the record is still decoded.
    Decoded decoded = DecodeAny(V3, BytesOfValues({0x3C, 0, 0, 1, 0, 0, 0, 0, 0, 0, 123, 0, 0, 0, 0x3E}));
    auto* read = dynamic_cast<CCE_PassingRecord*>(decoded.command.get());
    ASSERT_NE(nullptr, read);
    EXPECT_STREQ("A12", read->GetLoopID());
    EXPECT_TRUE(log.HasAssertion("strlen(aiszValue) < sizeof(ciszLoopID)"));
  }
  {
    vtest::LogCapture log;
    CCE_PassingRecord record(V3);
    record.SetQuality(5);
    EXPECT_EQ(5, record.GetQuality());
    record.SetBattery(1);
    EXPECT_EQ(1, record.GetBattery());
    // Two setters and two getters log one assertion each. They report the wrong variant but still
    // store and return the value.
    EXPECT_EQ(4u, log.Count("Assertion failed (ciDecoderType == DecoderType_Chronelec2009)"));
  }
  {
    vtest::LogCapture log;
    // 3 is not a supported count: Encode logs an assertion and falls back to the frame for four
    // antennas.
    std::unique_ptr<CCE_ConfigureAntennaNumber> configure(NewAntennas(3));
    EXPECT_EQ(BytesOfValues({0x1B, 0x01, 0x33, 0x8F, 0xC0}), TakeBytes(configure->Encode()));
    EXPECT_TRUE(log.HasAssertion("0"));
  }
  {
    // A variant 2 loop id of another length is padded or cut so that the record keeps its size.
    vtest::LogCapture log;
    // The one-character id is padded to three, so "<A   " is the opening bracket, "A", two padding
    // spaces and the usual separator space. Without the padding the later columns would move and
    // the fixed offsets would no longer hold.
    std::unique_ptr<CCE_PassingRecord> record(NewPassing(V2, "A", 1, 2, 3, 4, 5, 6));
    const std::string bytes = TakeBytes(record->Encode());
    EXPECT_EQ(40u, bytes.size());
    EXPECT_EQ("<A   ", bytes.substr(0, 5));
    EXPECT_TRUE(log.HasAssertion("strlen(ciszLoopID)==3"));
  }
}

}  // namespace
