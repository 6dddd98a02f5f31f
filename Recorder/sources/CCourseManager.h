// The Recorder's course manager: the race core's course manager plus the one place where a decoder
// command becomes a storage command for the selected race, and where the decoder's acknowledgement
// is decided.
#pragma once

#include <mutex>

#include "CourseManagerMain.h"
#include "DataStorageCommand.h"
#include "RecorderHost.h"

class CCourseManager : public CCourseManagerMain, public IRecorderCourseManager {
 public:
  // The Recorder passes its root's "data/" directory and true (its storage replays left-over frames).
  CCourseManager(ICourseManagerHost* apHost, const char* aiszWorkdir, bool aibEnableReloadLostFrames);
  ~CCourseManager() override;

  int ProcessDecoderCommand(unsigned aDecoderIndex, DecoderType aDecoderType, CCeresCommand* aCommand,
                            CCeresCommand** aAnswer) override;
  void SetReadMMCState(int aState) override { CCourseManagerMain::SetReadMMCState(aState); }

  // GPS date and time ("YYMMDD_HHMMSSCCC") of the latest G3 passing seen, "" before the first one.
  void GetLastG3GPSTime(char* aoOut, unsigned aiSize);

 private:
  void PushEvent(DataStorageCmd aiCode, unsigned aiDecoderIndex, const char* aiszText);

  // Guards ciszLastG3GPSTime only (a leaf lock).
  std::mutex ciLastG3GPSTimeMutex;
  char ciszLastG3GPSTime[20];
};
