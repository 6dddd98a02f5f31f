// What the decoder side of the Recorder needs of the program around it: the course manager that turns
// decoder commands into storage commands, and the program's INI file. The Recorder's course manager
// and application object implement these; tests use fakes.
#pragma once

#include "DecoderTypes.h"

class CCeresCommand;
class CDataFile;

// The Recorder's course manager as the decoders see it. Called from the decoders' SloopThreads,
// several at once; it must take no lock of the decoder side while holding one of its own.
class IRecorderCourseManager {
 public:
  virtual ~IRecorderCourseManager() = default;
  // 1 when no race is selected (refused), 0 otherwise. *answer is set to null first; an answer due
  // to the decoder is a new command that the caller sends and deletes. The command stays the caller's.
  virtual int ProcessDecoderCommand(unsigned aDecoderIndex, DecoderType aDecoderType, CCeresCommand* aCommand,
                                    CCeresCommand** aAnswer) = 0;
  // Decoder memory read-back state (1 while a decoder's memory is being read back).
  virtual void SetReadMMCState(int aState) = 0;

  // What the Recorder's web functions and the rebuild of a race need besides; the defaults are those
  // of a course manager with no race selected.
  virtual int GetReadMMCState() { return 0; }
  // Copies the selected race's data file path (taken under the selection's lock); false when no race
  // is selected.
  virtual bool GetSelectedDataFilePath(char* /*aOut*/, unsigned /*aSize*/) { return false; }
  // Deletes the selected race's data file: 0 deleted, 1 no race selected, else the file system's error.
  virtual int ClearData() { return 1; }
  // The storage's data file (the read-back of a decoder's memory) with the storage's semaphore held,
  // or null (nothing held). Each non-null result is given back with ReleaseReadBackDataFile.
  virtual CDataFile* ObtainReadBackDataFile() { return nullptr; }
  virtual void ReleaseReadBackDataFile() {}
  // Before the program's end.
  virtual void UnselectActiveCourse() {}

  // Rebuild of a race from a decoder's memory read-back, in the selected (dummy) race: each sets
  // *aAnswer to a new text, the report for the web page.
  void LoadDataRangeSearch(char** aAnswer);
  void ReconstructFromMerge(char** aAnswer);
};

// The application object as a decoder manager sees it.
class IRecorderHost {
 public:
  virtual ~IRecorderHost() = default;
  // The program's INI file: the number of characters copied into aOut (the default's when the key is
  // missing).
  virtual unsigned ReadIniFile(const char* aSection, const char* aKey, const char* aDefault, char* aOut,
                               unsigned aSize) = 0;
  virtual bool WriteIniFile(const char* aSection, const char* aKey, const char* aValue) = 0;
  // Null while there is none.
  virtual IRecorderCourseManager* GetRecorderCourseManager() = 0;
};
