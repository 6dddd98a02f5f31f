// The ranking display.
#include "DisplayRanking.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "CBuffer.h"
#include "CWorkbook.h"
#include "CXmlDocument.h"
#include "CXmlElement.h"
#include "CourseDataStorage.h"
#include "ResultsComputing.h"

using namespace DisplayText;

namespace {

// The columns of a ranking; the first ten have a switch and a title.
enum Column {
  Col_Rank,
  Col_TeamNumber,
  Col_Laps,
  Col_Viewed,
  Col_PassedRaceStop,
  Col_BestLap,
  Col_TeamName,
  Col_Category,
  Col_GapPrevious,
  Col_GapLeader,
  Col_Trend,
  Col_Transponders,
  Col_LastLap,
};

// Headers and cells come from separate tables that must agree. Without Col_Trend, Col_Transponders
// and Col_LastLap, each cell table has the order of its header table. Those three have no title
// and are written only in pipe or XML, which get no header row, so CSV, HTML and spreadsheet
// columns stay under their titles. A column moved in one table has to move in the other.
const Column kDisplayHeaders[] = {Col_Rank,     Col_Laps,        Col_TeamNumber, Col_TeamName, Col_Category,
                                  Col_BestLap,  Col_GapPrevious, Col_GapLeader,  Col_Viewed,   Col_PassedRaceStop};
const Column kDisplayCells[] = {Col_Rank,        Col_Trend,     Col_Laps,    Col_TeamNumber, Col_TeamName,
                                Col_Category,    Col_Transponders, Col_LastLap, Col_BestLap,   Col_GapPrevious,
                                Col_GapLeader,   Col_Viewed,    Col_PassedRaceStop};
const Column kExportHeaders[] = {Col_Rank,    Col_TeamNumber, Col_Laps,     Col_Viewed,      Col_PassedRaceStop,
                                 Col_BestLap, Col_TeamName,   Col_Category, Col_GapPrevious, Col_GapLeader};
const Column kExportCells[] = {Col_Rank,     Col_TeamNumber,   Col_Laps,    Col_Viewed,      Col_PassedRaceStop,
                               Col_BestLap,  Col_Trend,        Col_TeamName, Col_Category,   Col_Transponders,
                               Col_LastLap,  Col_GapPrevious,  Col_GapLeader};

// The header loop and the cell loop both ask here, so a switched-off column loses its title and
// its cells together. The columns without a switch always pass; the format tests in SubDumpResult
// decide whether they are written.
bool Switched(const HeadersConfig_t* apConfig, Column aColumn) {
  switch (aColumn) {
    case Col_Rank: return apConfig->mbRank;
    case Col_TeamNumber: return apConfig->mbTeamNumber;
    case Col_Laps: return apConfig->mbNbTours;
    case Col_Viewed: return apConfig->mbViewedTransponder;
    case Col_PassedRaceStop: return apConfig->mbPassedRaceStop;
    case Col_BestLap: return apConfig->mbBestTime;
    case Col_TeamName: return apConfig->mbTeamName;
    case Col_Category: return apConfig->mbTeamCategory;
    case Col_GapPrevious: return apConfig->mbEcartPrev;
    case Col_GapLeader: return apConfig->mbEcartPremier;
    default: return true;  // no switch
  }
}

// The empty default is not reached from InitializeDump, whose header tables hold only titled
// columns.
const char* Title(Column aColumn) {
  switch (aColumn) {
    case Col_Rank: return "Rang";
    case Col_TeamNumber: return TeamNumberTitle;
    case Col_Laps: return "Tours";
    case Col_Viewed: return "Transpondeur vu une fois";
    case Col_PassedRaceStop: return "A passe le drapeau a damier";
    case Col_BestLap: return "Meilleur temps";
    case Col_TeamName: return "Nom";
    case Col_Category: return "Categorie";
    case Col_GapPrevious: return "Ecart precedent";
    case Col_GapLeader: return "Ecart 1er";
    default: return "";
  }
}

// These formats are built in a CWorkbook and reach the target buffer only in FinalizeDump; the
// other formats are written as the dump goes.
bool IsSpreadsheet(BufferFormat aFormat) {
  return aFormat == BufferFormat_XLS || aFormat == BufferFormat_XmlSpreadsheet;
}

// A gap: laps behind as "%dT" when 1 or more, else the time.
std::string Gap(int32_t aiLapsBehind, int64_t aiGapMs) {
  // With 2 laps behind the cell is "2T" and the time is dropped; with 0 laps and 3500 ms it is
  // LapTime(3500).
  if (aiLapsBehind >= 1) return Int(aiLapsBehind) + "T";
  return LapTime(aiGapMs);
}

}  // namespace

// Version 0 stands for nothing read yet: the first dump reads the race when the storage's version
// differs from it.
CAffichageClassement::CAffichageClassement()
    : ciStorageVersion(0),
      cpResults(new CResultsComputing()),
      ciMultipleAccessMutex("CAffichageClassement::ciMultipleAccessMutex") {}

CAffichageClassement::~CAffichageClassement() { delete cpResults; }

VELKORERR CAffichageClassement::Dump(const char* aiszMeetingName, const char* aiszRaceName,
                                     CCourseDataStorage* apStorage, void* aTarget, BufferFormat aFormat,
                                     BufferOrder aOrder, HeadersConfig_t* apConfig) {
  return DumpAny(false, aiszMeetingName, aiszRaceName, apStorage, aTarget, aFormat, aOrder, apConfig);
}

VELKORERR CAffichageClassement::DumpChrono(const char* aiszMeetingName, const char* aiszRaceName,
                                           CCourseDataStorage* apStorage, void* aTarget, BufferFormat aFormat,
                                           BufferOrder aOrder, HeadersConfig_t* apConfig) {
  return DumpAny(true, aiszMeetingName, aiszRaceName, apStorage, aTarget, aFormat, aOrder, apConfig);
}

// ciStorageVersion is left alone, so a dump at an unchanged version skips the refresh and lists no
// team. The mutex makes this wait for a running dump, which holds pointers into cpResults.
void CAffichageClassement::Flush() {
  ciMultipleAccessMutex.Obtain();
  cpResults->DeleteAllResults();
  ciMultipleAccessMutex.Release();
}

// Common body of both rankings: refresh the results and write the header, gather the teams,
// reorder them for the chrono, write one row each, then finish the file. Everything that reads
// cpResults happens under the mutex.
VELKORERR CAffichageClassement::DumpAny(bool aibChrono, const char* aiszMeetingName, const char* aiszRaceName,
                                        CCourseDataStorage* apStorage, void* aTarget, BufferFormat aFormat,
                                        BufferOrder aOrder, HeadersConfig_t* apConfig) {
  if (!aTarget || !apConfig) {
    VELKOR_ASSERT_FAILED("aTarget && apConfig");
    return VELKORERR_Failure;
  }
  // From here on there are only two orders: any value other than Display selects the export
  // tables.
  if (aOrder != BufferOrder_Display) aOrder = BufferOrder_Export;
  char title[600];
  snprintf(title, sizeof title, aibChrono ? "Classement chrono - %s %s" : "Classement par tour - %s %s",
           aiszMeetingName ? aiszMeetingName : "", aiszRaceName ? aiszRaceName : "");

  // No target yet, column 1, row 1 and no team written; InitializeDump fills in the pointer the
  // format needs.
  DumpOut_t out = {nullptr, nullptr, nullptr, 1, 1, 0};
  CWorksheet sheet;
  // Taken before the storage's semaphore: a second dump waits here while the first one writes its
  // teams, not while holding the race.
  ciMultipleAccessMutex.Obtain();
  InitializeDump(title, apStorage, aTarget, aFormat, aOrder, apConfig, &out, &sheet);

  // GetNextResult takes no position, so the place in the walk belongs to cpResults and two walks
  // at once would disturb each other. The pointers stay usable while the mutex keeps Flush and
  // other refreshes out.
  std::vector<CResult*> teams;
  for (CResult* result = cpResults->GetFirstResult(); result; result = cpResults->GetNextResult())
    teams.push_back(result);
  if (aibChrono) {
    // By best lap; equal times (and teams without one, last) keep their ranking order.
    std::vector<std::pair<uint64_t, CResult*>> keyed;
    // Each time is read once per team and kept as the sort key, instead of being asked for again
    // at every comparison. The lap number is only there because the call wants a place for it.
    keyed.reserve(teams.size());
    for (CResult* result : teams) {
      int lapNumber = 0;
      keyed.emplace_back(result->GetLapTimes(&lapNumber, false), result);
    }
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const std::pair<uint64_t, CResult*>& a, const std::pair<uint64_t, CResult*>& b) {
                       return a.first < b.first;
                     });
    // Only the pointers change places. The gaps written later are still those stored in each
    // result, not gaps between neighbours in the chrono order.
    for (size_t i = 0; i < keyed.size(); ++i) teams[i] = keyed[i].second;
  }
  for (CResult* result : teams) {
    if (aFormat == BufferFormat_HTML) Append(out.mpOut, "\n<tr>\n");
    SubDumpResult(aFormat, aOrder, apConfig, &out, &sheet, result);
    if (aFormat == BufferFormat_HTML) Append(out.mpOut, "\n</tr>\n");
  }
  // FinalizeDump works on the dump's own state alone, so the results can be released before the
  // file is made.
  ciMultipleAccessMutex.Release();

  return FinalizeDump(aFormat, &out);
}

// Sets up the target, brings cpResults up to date, then writes the title and the header row. The
// caller must hold ciMultipleAccessMutex, because the refresh replaces what other dumps read.
void CAffichageClassement::InitializeDump(const char* aiszTitle, CCourseDataStorage* apStorage, void* aTarget,
                                          BufferFormat aFormat, BufferOrder aOrder, HeadersConfig_t* apConfig,
                                          DumpOut_t* apOut, CWorksheet* apSheet) {
  // aTarget is untyped: the format alone tells whether it is a CXmlDocument or a CBuffer, so a
  // caller pairing them wrongly gets a bad cast.
  if (aFormat == BufferFormat_XML) {
    CXmlDocument* document = static_cast<CXmlDocument*>(aTarget);
    document->version("1.0");
    document->encoding("utf-8");
    apOut->mpRoot = document->createElement("mvXmlData");
    document->documentElement(apOut->mpRoot);
    apOut->mpRoot->setAttribute("version", "1");
  } else {
    apOut->mpOut = static_cast<CBuffer*>(aTarget);
  }

  // Without a storage the refresh is skipped and the list is made from the teams kept by the last
  // refresh.
  if (apStorage) {
    // The race is held only for copies of what changed; the results are worked out after.
    CResultsComputing::Snapshot snapshot;
    apStorage->ObtainExternalAccessSemaphore(false, 2000);
    // The version is read in the same hold as the copy, so the number stored below belongs to
    // exactly the data taken. Read after the release, it could cover a change the snapshot lacks,
    // and that change would stay unseen until the next one.
    const uint32_t version = static_cast<uint32_t>(apStorage->GetStorageVersion());
    const bool changed = version != ciStorageVersion;
    if (changed) cpResults->Take(apStorage, false, &snapshot);
    apStorage->ReleaseExternalAccessSemaphore();
    if (changed) {
      cpResults->Apply(&snapshot);
      ciStorageVersion = version;
    }
  }

  switch (aFormat) {
    case BufferFormat_Pipe: Append(apOut->mpOut, ""); break;
    case BufferFormat_CSV:
      Append(apOut->mpOut, "");
      Append(apOut->mpOut, Inert(BufferFormat_CSV, aiszTitle));
      Append(apOut->mpOut, "\r\n");
      break;
    case BufferFormat_HTML:
      Append(apOut->mpOut, "<table border='1'>");
      Append(apOut->mpOut, "\n<tr>\n");
      break;
    case BufferFormat_XLS:
    case BufferFormat_XmlSpreadsheet: {
      // The binary model whatever the target; the XML one where the binary one is not available.
      apOut->mpWorkbook = CWorkbook::Create(libOrvo_XlsBinary);
      if (!apOut->mpWorkbook) apOut->mpWorkbook = CWorkbook::Create(libOrvo_XlsXml);
      // Without a workbook the dump still runs through its rows, with each spreadsheet write
      // skipped, and FinalizeDump answers the failure.
      if (!apOut->mpWorkbook) break;
      *apSheet = apOut->mpWorkbook->Sheets().Item(1);
      apSheet->Name(RGBUTF8_AUTO) = "Resultats";
      apSheet->Cells(1, 1).Value(RGBUTF8_AUTO) = aiszTitle;
      // The title fills row 1 and the headers row 2; the increment after the headers puts the
      // first team on row 3.
      apOut->miRow = 2;
      break;
    }
    case BufferFormat_XML: break;
    default: VELKOR_ASSERT_FAILED("0"); break;
  }

  const Column* headers = aOrder == BufferOrder_Display ? kDisplayHeaders : kExportHeaders;
  // The bound is the length of both header tables and must follow them if a titled column is
  // added.
  for (unsigned i = 0; i < 10; ++i) {
    if (Switched(apConfig, headers[i])) Header(aFormat, apOut, apSheet, Title(headers[i]));
  }

  switch (aFormat) {
    case BufferFormat_CSV: Append(apOut->mpOut, "\r\n"); break;
    case BufferFormat_HTML: Append(apOut->mpOut, "\n</tr>\n"); break;
    case BufferFormat_XLS:
    case BufferFormat_XmlSpreadsheet:
      apOut->miRow++;
      apOut->miColumn = 1;
      break;
    default: break;
  }
}

// Pipe and XML fall to the default and get no titles: a pipe reader goes by position, an XML
// reader by attribute name.
void CAffichageClassement::Header(BufferFormat aFormat, DumpOut_t* apOut, CWorksheet* apSheet, const char* aiszTitle) {
  switch (aFormat) {
    case BufferFormat_CSV:
      Append(apOut->mpOut, Inert(aFormat, aiszTitle));
      Append(apOut->mpOut, ";");
      break;
    case BufferFormat_HTML:
      Append(apOut->mpOut, "\t<th>");
      Append(apOut->mpOut, Inert(aFormat, aiszTitle));
      Append(apOut->mpOut, "</th>\n");
      break;
    case BufferFormat_XLS:
    case BufferFormat_XmlSpreadsheet:
      if (apOut->mpWorkbook) apSheet->Cells(apOut->miRow, apOut->miColumn).Value(RGBUTF8_AUTO) = aiszTitle;
      // The column advances even without a workbook, as it does in Cell and NumberCell.
      apOut->miColumn++;
      break;
    default: break;
  }
}

// Writes one value in the wrapping of the format. aiszAttribute is used for XML alone and may be
// null for a value that format does not carry, as with the transponder list.
void CAffichageClassement::Cell(BufferFormat aFormat, DumpOut_t* apOut, CWorksheet* apSheet, CXmlElement* apElement,
                                const char* aiszAttribute, const std::string& aText) {
  switch (aFormat) {
    case BufferFormat_Pipe:
      Append(apOut->mpOut, Inert(aFormat, aText.c_str()));
      Append(apOut->mpOut, "|");
      break;
    case BufferFormat_CSV:
      Append(apOut->mpOut, Inert(aFormat, aText.c_str()));
      Append(apOut->mpOut, ";");
      break;
    case BufferFormat_HTML:
      Append(apOut->mpOut, "\t<td>");
      Append(apOut->mpOut, Inert(aFormat, aText.c_str()));
      Append(apOut->mpOut, "</td>\n");
      break;
    case BufferFormat_XLS:
    case BufferFormat_XmlSpreadsheet:
      if (apOut->mpWorkbook) apSheet->Cells(apOut->miRow, apOut->miColumn).Value(RGBUTF8_AUTO) = aText.c_str();
      apOut->miColumn++;
      break;
    case BufferFormat_XML:
      if (apElement && aiszAttribute) apElement->setAttribute(aiszAttribute, aText.c_str());
      break;
    default: break;
  }
}

// Takes the value both as text and as number, so that a binary workbook gets a real number while
// the text formats keep their own wording. Team number 0 shows the difference: an empty cell in
// pipe, CSV or HTML, but 0 in a spreadsheet.
void CAffichageClassement::NumberCell(BufferFormat aFormat, DumpOut_t* apOut, CWorksheet* apSheet,
                                      CXmlElement* apElement, const char* aiszAttribute, const std::string& aText,
                                      double aNumber) {
  if (IsSpreadsheet(aFormat)) {
    if (apOut->mpWorkbook) {
      CRange cell = apSheet->Cells(apOut->miRow, apOut->miColumn);
      if (apOut->mpWorkbook->SupportsFormat(libOrvo_XlsBinary)) {
        cell.Value(RGBUTF8_AUTO) = aNumber;
      } else {
        // The XML workbook keeps a number as its text with the type word.
        cell.Value(RGBUTF8_AUTO) = aText.empty() ? "0" : aText.c_str();
        cell.NumberFormat() = "Number";
      }
    }
    apOut->miColumn++;
    return;
  }
  Cell(aFormat, apOut, apSheet, apElement, aiszAttribute, aText);
}

// Writes one team in the column order of the chosen table. Pipe rows have no separator between
// teams: with every switch on, a reader counts 13 cells per team, and each column switched off
// lowers that count by one.
void CAffichageClassement::SubDumpResult(BufferFormat aFormat, BufferOrder aOrder, HeadersConfig_t* apConfig,
                                         DumpOut_t* apOut, CWorksheet* apSheet, CResult* apResult) {
  // The rank is the place in the written list, from 1, so teams with equal times in the chrono
  // still get different ranks.
  apOut->miRank++;
  apOut->miColumn = 1;
  CXmlElement* element = nullptr;
  if (aFormat == BufferFormat_XML) {
    // New elements come from the document that owns the root, then hang under it in ranking order.
    element = apOut->mpRoot->ownerDocument()->createElement("result");
    apOut->mpRoot->appendChild(element);
  }
  const bool pipeOrXml = aFormat == BufferFormat_Pipe || aFormat == BufferFormat_XML;

  const Column* cells = aOrder == BufferOrder_Display ? kDisplayCells : kExportCells;
  // The bound is the length of both cell tables, three more than the header tables.
  for (unsigned i = 0; i < 13; ++i) {
    const Column column = cells[i];
    if (!Switched(apConfig, column)) continue;
    switch (column) {
      case Col_Rank:
        NumberCell(aFormat, apOut, apSheet, element, "rang", Unsigned(apOut->miRank), apOut->miRank);
        break;
      case Col_Trend:
        // Written in the formats without a header row only; in the others it would shift every
        // later cell away from its title.
        if (pipeOrXml) Cell(aFormat, apOut, apSheet, element, "tendance", Int(apResult->GetTrend()));
        break;
      case Col_Laps: {
        const int laps = apResult->GetLapCount();
        NumberCell(aFormat, apOut, apSheet, element, "tours", Int(laps), laps);
        break;
      }
      case Col_TeamNumber: {
        const int number = apResult->GetTeamNumber();
        NumberCell(aFormat, apOut, apSheet, element, "teamNumber", number ? Int(number) : std::string(), number);
        break;
      }
      case Col_TeamName: Cell(aFormat, apOut, apSheet, element, "teamName", apResult->GetTeamName()); break;
      case Col_Category: Cell(aFormat, apOut, apSheet, element, "teamCategory", apResult->GetCategory()); break;
      case Col_Transponders:
        // Pipe only. The identifiers share one cell, separated by commas, as in "12,15"; a team
        // without any still gets an empty cell, so the count of cells holds.
        if (aFormat == BufferFormat_Pipe) {
          std::string ids;
          mylist<char>* transponders = apResult->GetTransponders();
          for (auto it = transponders->begin(); it != transponders->end(); ++it) {
            if (!ids.empty()) ids += ",";
            ids += *it;
          }
          Cell(aFormat, apOut, apSheet, element, nullptr, ids);
        }
        break;
      case Col_LastLap:
        if (pipeOrXml) {
          int lapNumber = 0;
          // The flag picks the time: true for the last lap here, false for the best lap below and
          // in the chrono sort.
          const uint64_t last = apResult->GetLapTimes(&lapNumber, true);
          Cell(aFormat, apOut, apSheet, element, "lastTime", LapTime(static_cast<int64_t>(last)));
        }
        break;
      case Col_BestLap: {
        int lapNumber = 0;
        const uint64_t best = apResult->GetLapTimes(&lapNumber, false);
        Cell(aFormat, apOut, apSheet, element, "bestTime", LapTime(static_cast<int64_t>(best)));
        // The number of the best lap goes out in XML only, as a second attribute beside the time.
        if (element) element->setAttribute("bestTimeLap", Int(lapNumber).c_str());
        break;
      }
      case Col_GapPrevious:
        Cell(aFormat, apOut, apSheet, element, "ecartPrev",
             Gap(apResult->GetLapsBehindPrevious(), apResult->GetGapToPrevious()));
        break;
      case Col_GapLeader:
        Cell(aFormat, apOut, apSheet, element, "ecartFirst",
             Gap(apResult->GetLapsBehindLeader(), apResult->GetGapToLeader()));
        break;
      case Col_Viewed:
        Cell(aFormat, apOut, apSheet, element, "viewedTransponder", Int(apResult->GetViewed() ? 1 : 0));
        break;
      case Col_PassedRaceStop:
        Cell(aFormat, apOut, apSheet, element, "passedRaceStop", Int(apResult->GetPassedRaceStop() ? 1 : 0));
        break;
    }
  }

  switch (aFormat) {
    case BufferFormat_CSV: Append(apOut->mpOut, "\r\n"); break;
    case BufferFormat_XLS:
    case BufferFormat_XmlSpreadsheet:
      apOut->miRow++;
      apOut->miColumn = 1;
      break;
    default: break;
  }
}

// Closes the HTML table or turns the workbook into bytes. The other formats are complete by now
// and always succeed.
VELKORERR CAffichageClassement::FinalizeDump(BufferFormat aFormat, DumpOut_t* apOut) {
  if (aFormat == BufferFormat_HTML) Append(apOut->mpOut, "</table>");
  if (!IsSpreadsheet(aFormat)) return VELKORERR_Success;

  VELKORERR err = VELKORERR_Failure;
  if (apOut->mpWorkbook) {
    CBuffer* file = nullptr;
    err = CWorkbook::Dump(apOut->mpWorkbook, aFormat == BufferFormat_XLS ? libOrvo_XlsBinary : libOrvo_XlsXml, 0,
                          &file);
    // The target is touched only once the whole file exists, so a failed spreadsheet leaves the
    // buffer as it was.
    if (err == VELKORERR_Success && file) {
      apOut->mpOut->Append(file->GetBuffer(), file->GetUsefulLength(), true, CacheGranularity);
    }
    // The dump owns both the file buffer and the workbook, and frees them whether or not the file
    // was made.
    delete file;
    delete apOut->mpWorkbook;
    apOut->mpWorkbook = nullptr;
  }
  VELKOR_ASSERT(err == VELKORERR_Success);
  // A file that could not be made is not answered as made.
  return err == VELKORERR_Success ? VELKORERR_Success : VELKORERR_Failure;
}
