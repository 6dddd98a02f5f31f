// The list of the selected race's records in file order, with a "lap" row each time the leading lap
// count grows, the team of each passing, its lap time and, for each team's latest counted passing, a
// word telling whether the team is due. Keeps a copy of its last output for when the race is busy.
#pragma once

#include <cstdint>

#include "DisplayFormats.h"
#include "cppMutex.h"

class CBuffer;
class CCourseDataStorage;

class CAffichagePassages {
 public:
  CAffichagePassages();
  CAffichagePassages(const CAffichagePassages&) = delete;
  CAffichagePassages& operator=(const CAffichagePassages&) = delete;
  virtual ~CAffichagePassages();

  // Appends the rows to apOut in pipe cells, CSV or HTML; apConfig's title filters the teams; a row
  // limit of 0 keeps every row, else the last rows up to it. 0 (also when the cached copy was
  // answered); the semaphore's time-out result when the race was busy and nothing was cached; 3 when
  // the race has no data file or no record; 1 for a format the list is not made in. Nothing is
  // written on failure.
  VELKORERR Dump(CCourseDataStorage* apStorage, CBuffer* apOut, BufferFormat aFormat, BufferOrder aOrder,
                 HeadersConfig_t* apConfig, unsigned aiRowLimit);

  // How long the display waits for a busy race before answering its cached copy.
  static constexpr unsigned BusyTimeoutMs = 1000;

 private:
  CBuffer* cpCache;
  CcppMutex ciCACHEDMutex;
};
