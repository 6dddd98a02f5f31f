/*
 * Translates the hardware codes to their stored texts and back with exact, case-sensitive
 * comparisons. The two directions of a pair must list the same texts, or a stored value would not
 * read back as the code that was written.
 */
#include "DecoderTypes.h"

#include <cstring>

#include "VelkorLog.h"

const char* GetDecoderTypeAsString(DecoderType aType) {
  switch (aType) {
    case DecoderType_BeChronizedG2: return "G2";
    case DecoderType_BeChronizedG3: return "G3";
    case DecoderType_Chronelec2009: return "CHRONELEC2009";
    case DecoderType_ChronelecRFID2023: return "CHRONELECRFID2023";
  }
  // Reached by a number outside the enum, since the switch has no default.
  VELKOR_ASSERT_FAILED("0");
  return "";
}

DecoderType GetDecoderTypeFromString(const char* aText) {
  if (aText != nullptr) {
    if (!strcmp(aText, "G2")) return DecoderType_BeChronizedG2;
    if (!strcmp(aText, "G3")) return DecoderType_BeChronizedG3;
    if (!strcmp(aText, "CHRONELEC2009")) return DecoderType_Chronelec2009;
    if (!strcmp(aText, "CHRONELECRFID2023")) return DecoderType_ChronelecRFID2023;
  }
  VELKOR_ASSERT_FAILED("0");
  // Null, empty and unknown texts end here, after the assertion, as G2.
  return DecoderType_BeChronizedG2;
}

const char* GetTransponderTypeAsString(TransponderType aType) {
  switch (aType) {
    case TransponderType_BeChronizedG2: return "G2";
    case TransponderType_BeChronizedG3: return "G3";
    case TransponderType_ChronelecWithBattery: return "CHBAT";
    case TransponderType_ChronelecRFID: return "CHRFID";
  }
  VELKOR_ASSERT_FAILED("0");
  return "";
}

TransponderType GetTransponderTypeFromString(const char* aText) {
  if (aText != nullptr) {
    // Empty means G2 without an assertion, unlike in GetDecoderTypeFromString;
    // CTransponderInfo::ParseCSV stores such a text for older lines without a G3 time.
    if (aText[0] == '\0') return TransponderType_BeChronizedG2;
    if (!strcmp(aText, "G2")) return TransponderType_BeChronizedG2;
    if (!strcmp(aText, "G3")) return TransponderType_BeChronizedG3;
    if (!strcmp(aText, "CHRFID")) return TransponderType_ChronelecRFID;
    if (!strcmp(aText, "CHBAT")) return TransponderType_ChronelecWithBattery;
  }
  VELKOR_ASSERT_FAILED("0");
  return TransponderType_BeChronizedG2;
}
