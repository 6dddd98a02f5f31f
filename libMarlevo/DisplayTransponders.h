// One line of pipe cells for every transponder of the selected race: the identifiers met in the data
// file and those of the names file's teams never met, with the team, the last lap time, the time since
// the last counted passing and whether the team is due.
#pragma once

#include "VelkorLog.h"

class CBuffer;
class CCourseDataStorage;

class CAffichageTranspondeurs {
 public:
  CAffichageTranspondeurs() {}
  virtual ~CAffichageTranspondeurs() {}

  // aibRaceStarted: "now" is the current time, else the real time of the race's last record. 0.
  VELKORERR Dump(CCourseDataStorage* apStorage, CBuffer* apOut, bool aibRaceStarted);
};
