// The ranking of the selected race in every output format: by laps ("classement", Dump) and by best
// lap time ("chrono", DumpChrono). The numbers come from the display's own results, recomputed when
// the storage's version has changed.
#pragma once

#include <cstdint>
#include <string>

#include "DisplayFormats.h"
#include "cppMutex.h"

class CBuffer;
class CCourseDataStorage;
class CResult;
class CResultsComputing;
class CWorkbook;
class CWorksheet;
class CXmlElement;

class CAffichageClassement {
 public:
  // The state of one dump.
  struct DumpOut_t {
    CBuffer* mpOut;          // every format but XML
    CXmlElement* mpRoot;     // XML
    CWorkbook* mpWorkbook;   // spreadsheets
    uint32_t miColumn;       // spreadsheet column of the next cell, from 1
    uint32_t miRow;          // spreadsheet row of the next cell, from 1
    uint32_t miRank;         // teams written so far
  };

  CAffichageClassement();
  CAffichageClassement(const CAffichageClassement&) = delete;
  CAffichageClassement& operator=(const CAffichageClassement&) = delete;
  virtual ~CAffichageClassement();

  // aTarget: the CXmlDocument to fill for BufferFormat_XML, else the CBuffer to append to. 0, or 1
  // when a spreadsheet could not be made (nothing appended then).
  VELKORERR Dump(const char* aiszMeetingName, const char* aiszRaceName, CCourseDataStorage* apStorage, void* aTarget,
                 BufferFormat aFormat, BufferOrder aOrder, HeadersConfig_t* apConfig);
  VELKORERR DumpChrono(const char* aiszMeetingName, const char* aiszRaceName, CCourseDataStorage* apStorage,
                       void* aTarget, BufferFormat aFormat, BufferOrder aOrder, HeadersConfig_t* apConfig);
  // Forgets every team until the storage's next change.
  void Flush();

 private:
  VELKORERR DumpAny(bool aibChrono, const char* aiszMeetingName, const char* aiszRaceName,
                    CCourseDataStorage* apStorage, void* aTarget, BufferFormat aFormat, BufferOrder aOrder,
                    HeadersConfig_t* apConfig);
  void InitializeDump(const char* aiszTitle, CCourseDataStorage* apStorage, void* aTarget, BufferFormat aFormat,
                      BufferOrder aOrder, HeadersConfig_t* apConfig, DumpOut_t* apOut, CWorksheet* apSheet);
  void SubDumpResult(BufferFormat aFormat, BufferOrder aOrder, HeadersConfig_t* apConfig, DumpOut_t* apOut,
                     CWorksheet* apSheet, CResult* apResult);
  VELKORERR FinalizeDump(BufferFormat aFormat, DumpOut_t* apOut);

  // One header title or one team cell, in the format's wrapping.
  void Header(BufferFormat aFormat, DumpOut_t* apOut, CWorksheet* apSheet, const char* aiszTitle);
  void Cell(BufferFormat aFormat, DumpOut_t* apOut, CWorksheet* apSheet, CXmlElement* apElement,
            const char* aiszAttribute, const std::string& aText);
  void NumberCell(BufferFormat aFormat, DumpOut_t* apOut, CWorksheet* apSheet, CXmlElement* apElement,
                  const char* aiszAttribute, const std::string& aText, double aNumber);

  uint32_t ciStorageVersion;
  CResultsComputing* cpResults;
  CcppMutex ciMultipleAccessMutex;
};
