// What the decoder side of the Recorder needs of the program around it: the course manager that turns
// decoder commands into storage commands, and the program's INI file. The Recorder's course manager
// and application object implement these; tests use fakes.
#pragma once

#include "DecoderTypes.h"

class CCeresCommand;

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
  virtual IRecorderCourseManager* GetCourseManager() = 0;
};
