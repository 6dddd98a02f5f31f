// A change asked of a race's data file: a fixed 312-byte record, queued in memory and saved byte for
// byte as a pending-command ("frame.") file until the storage's monitor has applied it.
#pragma once

#include <cstddef>
#include <cstdint>

enum DataStorageCmd : uint32_t {
  DataStorageCmd_AddEventRaceStart = 0,
  DataStorageCmd_RemoveEventRaceStart = 1,
  DataStorageCmd_AddEventRaceStop = 2,
  DataStorageCmd_RemoveEventRaceStop = 3,
  DataStorageCmd_AddEventComment = 4,
  DataStorageCmd_RemoveEventComment = 5,
  DataStorageCmd_AddPassage = 6,
  DataStorageCmd_RemovePassage = 7,
  DataStorageCmd_AddStand = 8,
  DataStorageCmd_RemoveStand = 9,
  DataStorageCmd_AddEventLastLap = 10,
  DataStorageCmd_RemoveEventLastLap = 11,
  DataStorageCmd_AddEventXXXFlag = 12,
  DataStorageCmd_RemoveEventXXXFlag = 13,
  DataStorageCmd_ModifyTransponderSetFinisher = 14,
  DataStorageCmd_ModifyTransponderUnsetFinisher = 15,
  DataStorageCmd_ModifyTransponderSetIgnored = 16,
  DataStorageCmd_ModifyTransponderSetIgnoredFrom = 17,
  DataStorageCmd_ModifyTransponderUnsetIgnored = 18,
  DataStorageCmd_ModifyTransponderSetUnignored = 19,
  DataStorageCmd_AddEventDecoderStart = 20,
  DataStorageCmd_AddEventDecoderRestart = 21,
  DataStorageCmd_AddEventDecoderStop = 22,
  DataStorageCmd_AddEventLoopPower = 23,
  DataStorageCmd_AddTransponder = 24,
};

// Integers little-endian, texts NUL-terminated within their field; the bytes are the frame file.
struct CDataStorageCommand {
  uint32_t miId;
  uint32_t miCommand;
  // Add codes: relative to the data file's reference (-1 now); remove and modify codes: the record's
  // real time; code 24: the decoder's clock.
  int64_t mi64Time;
  char mszText[200];
  char mszBclNum[50];
  uint8_t mucBclQuality;
  uint8_t mucHits;
  uint8_t mucBatt;
  uint8_t mPadding1[3];
  uint32_t miDecoderIndex;
  char mszG3GPSString[20];
  char mszGPSQOrTranspType[10];
  bool mbCheckReplay;
  uint8_t mPadding2;
  int32_t miPassageKind;
};

static_assert(sizeof(bool) == 1, "one byte for the replay check");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "frame files hold little-endian integers");
static_assert(sizeof(CDataStorageCommand) == 312, "frame file size");
static_assert(offsetof(CDataStorageCommand, mi64Time) == 8, "layout");
static_assert(offsetof(CDataStorageCommand, mszText) == 16, "layout");
static_assert(offsetof(CDataStorageCommand, mszBclNum) == 216, "layout");
static_assert(offsetof(CDataStorageCommand, mucBclQuality) == 266, "layout");
static_assert(offsetof(CDataStorageCommand, mucBatt) == 268, "layout");
static_assert(offsetof(CDataStorageCommand, miDecoderIndex) == 272, "layout");
static_assert(offsetof(CDataStorageCommand, mszG3GPSString) == 276, "layout");
static_assert(offsetof(CDataStorageCommand, mszGPSQOrTranspType) == 296, "layout");
static_assert(offsetof(CDataStorageCommand, mbCheckReplay) == 306, "layout");
static_assert(offsetof(CDataStorageCommand, miPassageKind) == 308, "layout");
