// The Recorder's course manager: the race core's course manager plus the one place where a decoder
// command becomes a storage command for the selected race, and where the decoder's acknowledgement
// is decided.
#pragma once

#include <mutex>

#include "CourseManagerMain.h"
#include "DataStorageCommand.h"
#include "RecorderHost.h"

class CCourseManager : public CCourseManagerMain {
 public:
  // The Recorder passes its root's "data/" directory and true (its storage replays left-over frames).
  CCourseManager(ICourseManagerHost* apHost, const char* aiszWorkdir, bool aibEnableReloadLostFrames);
  ~CCourseManager() override;

  // 1 when no race is selected (refused, nothing logged), 0 otherwise. *aAnswer is set to null first;
  // an acknowledgement due is a new command that the caller sends and deletes.
  int ProcessDecoderCommand(unsigned aDecoderIndex, DecoderType aDecoderType, CCeresCommand* aCommand,
                            CCeresCommand** aAnswer);

  // This course manager as the decoders and the Recorder's functions see it (lives as long as it).
  IRecorderCourseManager* GetRecorderSide() { return &ciRecorderSide; }

  // GPS date and time ("YYMMDD_HHMMSSCCC") of the latest G3 passing seen, "" before the first one.
  void GetLastG3GPSTime(char* aoOut, unsigned aiSize);

 private:
  // The race core's ClearData answers a VELKORERR, the decoders' side an int: two objects.
  class CRecorderSide : public IRecorderCourseManager {
   public:
    explicit CRecorderSide(CCourseManager* apOwner) : cpOwner(apOwner) {}
    int ProcessDecoderCommand(unsigned aDecoderIndex, DecoderType aDecoderType, CCeresCommand* aCommand,
                              CCeresCommand** aAnswer) override {
      return cpOwner->ProcessDecoderCommand(aDecoderIndex, aDecoderType, aCommand, aAnswer);
    }
    void SetReadMMCState(int aState) override { cpOwner->SetReadMMCState(aState); }
    int GetReadMMCState() override { return cpOwner->GetReadMMCState(); }
    bool GetSelectedDataFilePath(char* aoOut, unsigned aiSize) override;
    int ClearData() override;
    CDataFile* ObtainReadBackDataFile() override;
    void ReleaseReadBackDataFile() override;
    void UnselectActiveCourse() override { cpOwner->unselectActiveCourse(); }

   private:
    CCourseManager* cpOwner;
  };

  void PushEvent(DataStorageCmd aiCode, unsigned aiDecoderIndex, const char* aiszText);

  CRecorderSide ciRecorderSide{this};
  // Guards ciszLastG3GPSTime only (a leaf lock).
  std::mutex ciLastG3GPSTimeMutex;
  char ciszLastG3GPSTime[20];
};

class CMarlevoApp;

// The Recorder program's course manager on aDataDirectory with its INI access and event name from
// the application, its storage replaying left-over frames; the three fill the Recorder application's
// course-manager factory (create, restore the last session, delete).
IRecorderCourseManager* CCourseManager_CreateForRecorder(CMarlevoApp* aApp, const char* aDataDirectory,
                                                         CCourseManagerMain** aoMain);
int CCourseManager_RestoreLastSession(IRecorderCourseManager* aManager, CCourseManagerMain* aMain);
void CCourseManager_DeleteForRecorder(IRecorderCourseManager* aManager, CCourseManagerMain* aMain);
