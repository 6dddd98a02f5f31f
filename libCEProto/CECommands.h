// CE commands of Chronelec decoders. Classes whose frame differs between the variants keep the
// variant (DecoderType 2 or 3) given to their constructor.
#pragma once

#include <cstdint>
#include <string>

#include "CCECommand.h"

// Commands that are one fixed frame per variant.
#define CE_FIXED_COMMAND(name)                                                                                \
  class name : public CCECommand {                                                                            \
   public:                                                                                                    \
    explicit name(DecoderType aVariant);                                                                      \
    ~name() override;                                                                                         \
    CBuffer* Encode() override;                                                                               \
    static DecodeResult Decode(DecoderType aVariant, CBuffer* aBuffer, name** aCommand, uint32_t* aConsumed); \
                                                                                                              \
   private:                                                                                                   \
    DecoderType ciDecoderType;                                                                                \
  };

CE_FIXED_COMMAND(CCE_StatusDecoder)      // status request
CE_FIXED_COMMAND(CCE_Start)              // start
CE_FIXED_COMMAND(CCE_Stop)               // stop
CE_FIXED_COMMAND(CCE_RepeatLastPassing)  // repeat the last passing
CE_FIXED_COMMAND(CCE_ACK)                // acknowledge a passing
#undef CE_FIXED_COMMAND

// Negative answer (CHRONELEC2009 only).
class CCE_NACK : public CCECommand {
 public:
  CCE_NACK();
  ~CCE_NACK() override;
  CBuffer* Encode() override;
  static DecodeResult Decode(CBuffer* aBuffer, CCE_NACK** aCommand, uint32_t* aConsumed);
};

// Answer "no passing to repeat" (CHRONELECRFID2023 only).
class CCE_NoPassing : public CCECommand {
 public:
  CCE_NoPassing();
  ~CCE_NoPassing() override;
  CBuffer* Encode() override;
  static DecodeResult Decode(CBuffer* aBuffer, CCE_NoPassing** aCommand, uint32_t* aConsumed);
};

// Number of antennas (1, 2 or 4); the frame is the same in both variants.
class CCE_ConfigureAntennaNumber : public CCECommand {
 public:
  CCE_ConfigureAntennaNumber();
  ~CCE_ConfigureAntennaNumber() override;
  CBuffer* Encode() override;
  void SetAntennaNumber(uint8_t aCount) { ciAntennaNumber = aCount; }
  uint8_t GetAntennaNumber() const { return ciAntennaNumber; }
  static DecodeResult Decode(DecoderType aVariant, CBuffer* aBuffer, CCE_ConfigureAntennaNumber** aCommand,
                             uint32_t* aConsumed);

 private:
  uint8_t ciAntennaNumber;
};

// Set the clock (CHRONELEC2009 only): three values, one byte each.
class CCE_SetTime : public CCECommand {
 public:
  CCE_SetTime(uint8_t aValue1 = 0, uint8_t aValue2 = 0, uint8_t aValue3 = 0);
  ~CCE_SetTime() override;
  CBuffer* Encode() override;
  uint8_t GetValue(unsigned aIndex) const { return aIndex < 3 ? ciValues[aIndex] : 0; }
  static DecodeResult Decode(CBuffer* aBuffer, CCE_SetTime** aCommand, uint32_t* aConsumed);

 private:
  uint8_t ciValues[3];
};

// Status record sent by a CHRONELEC2009 decoder: its clock and the STA (loop 0) and PIT (loop 1)
// values and powers.
class CCE_StatusRecord : public CCECommand {
 public:
  CCE_StatusRecord();
  ~CCE_StatusRecord() override;
  CBuffer* Encode() override;
  uint32_t GetHours() const { return ciHours; }
  uint32_t GetMinutes() const { return ciMinutes; }
  uint32_t GetSeconds() const { return ciSeconds; }
  uint8_t GetStaValue() const { return ciStaValue; }
  uint8_t GetPitValue() const { return ciPitValue; }
  uint8_t GetStaPower() const { return ciStaPower; }
  uint8_t GetPitPower() const { return ciPitPower; }
  void SetHours(uint32_t aValue) { ciHours = aValue; }
  void SetMinutes(uint32_t aValue) { ciMinutes = aValue; }
  void SetSeconds(uint32_t aValue) { ciSeconds = aValue; }
  void SetStaValue(uint8_t aValue) { ciStaValue = aValue; }
  void SetPitValue(uint8_t aValue) { ciPitValue = aValue; }
  void SetStaPower(uint8_t aValue) { ciStaPower = aValue; }
  void SetPitPower(uint8_t aValue) { ciPitPower = aValue; }
  static DecodeResult Decode(CBuffer* aBuffer, CCE_StatusRecord** aCommand, uint32_t* aConsumed);

 private:
  uint32_t ciHours;
  uint32_t ciMinutes;
  uint32_t ciSeconds;
  uint8_t ciStaValue;
  uint8_t ciPitValue;
  uint8_t ciStaPower;
  uint8_t ciPitPower;
};

// Passing record sent by the decoder: 40 ASCII bytes (variant 2) or 15 binary bytes (variant 3).
class CCE_PassingRecord : public CCECommand {
 public:
  explicit CCE_PassingRecord(DecoderType aVariant);
  ~CCE_PassingRecord() override;
  CBuffer* Encode() override;

  const char* GetLoopID() const { return ciszLoopID; }
  void SetLoopID(const char* aiszValue);
  uint32_t GetTransponder() const { return ciTransponder; }
  void SetTransponder(uint32_t aValue) { ciTransponder = aValue; }
  uint32_t GetHours() const { return ciHours; }
  void SetHours(uint32_t aValue) { ciHours = aValue; }
  uint32_t GetMinutes() const { return ciMinutes; }
  void SetMinutes(uint32_t aValue) { ciMinutes = aValue; }
  uint32_t GetSeconds() const { return ciSeconds; }
  void SetSeconds(uint32_t aValue) { ciSeconds = aValue; }
  uint32_t GetMilliseconds() const { return ciMilliseconds; }
  void SetMilliseconds(uint32_t aValue) { ciMilliseconds = aValue; }
  uint8_t GetHits() const { return ciHits; }
  void SetHits(uint8_t aValue) { ciHits = aValue; }
  // Quality and battery exist in variant 2 only (an assertion is logged otherwise).
  uint8_t GetQuality() const;
  void SetQuality(uint8_t aValue);
  uint8_t GetBattery() const;
  void SetBattery(uint8_t aValue);
  uint16_t GetCheckSum() const { return ciCheckSum; }
  // False when the check sum of a received variant 2 record did not match its bytes.
  bool GetCheckOK() const { return cibCheckOK; }
  uint64_t GetTimeOfDayMS() const;

  static DecodeResult Decode(DecoderType aVariant, CBuffer* aBuffer, CCE_PassingRecord** aCommand, uint32_t* aConsumed);
  // Check sum of a variant 2 record: the 16-bit sum of the bytes at offsets 1 to 32.
  static uint16_t ComputeCheckSum(const uint8_t* aRecord);

 private:
  DecoderType ciDecoderType;
  char ciszLoopID[4];
  uint32_t ciTransponder;
  uint32_t ciHours;
  uint32_t ciMinutes;
  uint32_t ciSeconds;
  uint32_t ciMilliseconds;
  uint8_t ciQuality;
  uint8_t ciHits;
  uint8_t ciBattery;
  uint16_t ciCheckSum;
  bool cibCheckOK;
};

// Text message: name, separator ("_" in variant 2, ":" in variant 3) and value, then CR LF; names
// starting with "ANT" carry no value.
class CCE_Message : public CCECommand {
 public:
  explicit CCE_Message(DecoderType aVariant);
  ~CCE_Message() override;
  CBuffer* Encode() override;
  const char* GetName() const { return ciName.c_str(); }
  void SetName(const char* aName) { ciName = aName ? aName : ""; }
  const char* GetValue() const { return ciValue.c_str(); }
  void SetValue(const char* aValue) { ciValue = aValue ? aValue : ""; }
  static DecodeResult Decode(DecoderType aVariant, CBuffer* aBuffer, CCE_Message** aCommand, uint32_t* aConsumed);

 private:
  DecoderType ciDecoderType;
  std::string ciName;
  std::string ciValue;
};
