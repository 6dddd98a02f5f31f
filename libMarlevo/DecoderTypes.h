// Families of timing hardware and their fixed texts, shared by the INI settings, the protocol codecs,
// the simulator's command line and the race data file (these texts are a stored format).
#pragma once

#include <cstdint>

enum DecoderType : int32_t {
  DecoderType_BeChronizedG2 = 0,
  DecoderType_BeChronizedG3 = 1,
  DecoderType_Chronelec2009 = 2,
  DecoderType_ChronelecRFID2023 = 3,
};

enum TransponderType : int32_t {
  TransponderType_BeChronizedG2 = 0,
  TransponderType_BeChronizedG3 = 1,
  TransponderType_ChronelecWithBattery = 2,
  TransponderType_ChronelecRFID = 3,
};

extern "C" {
// The returned texts are static; callers never free them. Unknown values and texts log the
// assertion "0" and fall back to "" or 0.
const char* GetDecoderTypeAsString(DecoderType aType);
DecoderType GetDecoderTypeFromString(const char* aText);
const char* GetTransponderTypeAsString(TransponderType aType);
TransponderType GetTransponderTypeFromString(const char* aText);
}
