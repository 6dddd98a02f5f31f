// The PHP layer of the embedded web server: functions the pages can call back into the program.
#pragma once

#include "VelkorLog.h"

// A function the PHP pages call by its registered name: argv holds argc NUL-terminated texts, the
// first one being the function's own first PHP argument (a PHP null arrives as a null pointer). The
// function leaves a malloc-ed answer in *answer (null: an empty PHP string), which the PHP layer
// frees; it writes *answerLength only for a binary answer, which may then hold NUL bytes.
typedef void (*PHPWebFunction)(int argc, void** argv, char** answer, unsigned* answerLength);

class CPHPSAPI {
 public:
  // The process-wide PHP layer; created on the first call with aCreate true, null before that
  // when aCreate is false. It lives as long as the process.
  static CPHPSAPI* GetPHPSAPI(bool aCreate);

  // Makes aFunction callable from PHP as aName (case-insensitive, as every PHP function). A name
  // registered again gets the new function. New names are taken only until the PHP interpreter
  // starts (the first server that runs PHP pages); a later new name fails.
  virtual VELKORERR RegisterPHPFunction(const char* aName, PHPWebFunction aFunction);

 protected:
  CPHPSAPI() = default;
  virtual ~CPHPSAPI() = default;
};
