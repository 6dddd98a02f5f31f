// The passing of one transponder over one loop, in its four forms (G2, G3, Chronelec with battery,
// Chronelec RFID), as a Ceres "$P" line.
#pragma once

#include <cstdint>

#include "CCeresCommand.h"
#include "DecoderTypes.h"

class cmd_P : public CCeresCommand {
 public:
  cmd_P();
  ~cmd_P() override;
  CBuffer* Encode() override;

  static cmd_P* NewG2(uint8_t aLoopNumber, const char* aiszTransponderName, uint8_t aHits, uint8_t aBattery,
                      uint64_t aTimeMS, bool aCheckError);
  static cmd_P* NewG3(uint32_t aCounter, uint8_t aLoopNumber, const char* aiszTransponderName, uint8_t aLoopQuality,
                      uint8_t aBattery, const char* aiszYYMMDD, const char* aiszGPSQOrTranspType,
                      const char* aiszHHMMSSCCC, uint64_t aTimeMS, uint8_t aHits);
  static cmd_P* NewChronelecWithBattery(const char* aiszLoopIDAndAntenna, const char* aiszTransponderName,
                                        uint8_t aLoopQuality, uint8_t aBattery, uint64_t aTimeMS, uint8_t aHits);
  static cmd_P* NewChronelecRFID(const char* aiszLoopIDAndAntenna, const char* aiszTransponderName, uint64_t aTimeMS,
                                 uint8_t aHits);

  TransponderType GetTransponderType() const { return ciTransponderType; }
  const char* GetLoopIDAndAntenna() const { return ciszLoopIDAndAntenna; }
  const char* GetTransponderName() const { return ciszTransponderName; }
  uint8_t GetHits() const { return ciHits; }
  uint64_t GetTimeMS() const { return ciTimeMS; }
  void SetTimeMS(uint64_t aTimeMS) { ciTimeMS = aTimeMS; }
  bool GetCheckError() const { return cibCheckError; }
  // These log an assertion when the form does not carry the field, and answer it all the same.
  uint8_t GetBattery() const;
  uint8_t GetLoopQuality() const;
  const char* GetYYMMDD() const;
  const char* GetGPSQOrTranspType() const;
  const char* GetHHMMSSCCC() const;

  static DecodeResult Decode(CBuffer* aBuffer, cmd_P** aCommand, uint32_t* aConsumed);
  // Check value of a G2 line: 255 below 30 characters, else the inverted XOR of the first 30.
  static uint8_t ComputeG2Check(const char* aLine, uint32_t aLength);

 private:
  void SetTransponderName(const char* aiszTransponderName);
  void SetLoopText(const char* aiszLoopIDAndAntenna);
  void SetLoopNumber(uint8_t aLoopNumber);

  TransponderType ciTransponderType;
  char ciszLoopIDAndAntenna[50];
  char ciszTransponderName[20];
  uint64_t ciTimeMS;
  uint8_t ciHits;
  uint8_t ciBattery;
  uint8_t ciLoopQuality;
  bool cibCheckError;
  uint32_t ciCounter;
  char ciszYYMMDD[20];
  char ciszGPSQOrTranspType[20];
  char ciszHHMMSSCCC[20];
};
