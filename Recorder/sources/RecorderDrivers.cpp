/*
 * Turns a configured decoder type into a newly allocated driver bound to the given management.
 */
#include "RecorderDrivers.h"

#include "CDecoderBECHRONIZEDG2.h"
#include "CDecoderBECHRONIZEDG3.h"
#include "CDecoderCHRONELEC.h"

CDecoder* CreateRecorderDriver(DecoderType aType, CDecoderCallbackToManagement* aManagement) {
  switch (aType) {
    case DecoderType_BeChronizedG2:
      return new CDecoderBECHRONIZEDG2(aManagement);
    case DecoderType_BeChronizedG3:
      return new CDecoderBECHRONIZEDG3(aManagement);
    case DecoderType_Chronelec2009:
    case DecoderType_ChronelecRFID2023:
      // One class serves both Chronelec types, so it also needs aType to tell them apart.
      return new CDecoderCHRONELEC(aManagement, aType);
    default:
      return nullptr;
  }
}
