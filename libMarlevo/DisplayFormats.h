// What the result displays share: the output formats, the column order of the rankings, the column
// switches of an export, and how a value becomes the text of a cell in each format.
//
// Cell texts come from outside (team names, categories, comments, transponder ids), so each format
// writes them inert: HTML escapes its five special characters, CSV quotes a field that holds ';', '"',
// CR or LF (RFC 4180 with ';' as separator), pipe cells replace '|' by a broken bar and a line break
// by a space; the XML library escapes XML itself.
#pragma once

#include <cstdint>
#include <string>

#include "VelkorLog.h"

class CBuffer;

enum BufferFormat : int32_t {
  BufferFormat_Pipe = 0,
  BufferFormat_CSV = 1,
  BufferFormat_XmlSpreadsheet = 2,
  BufferFormat_XLS = 3,
  BufferFormat_XML = 4,
  BufferFormat_HTML = 5,
};

// Column order of the rankings; every value other than 0 is the export order.
enum BufferOrder : int32_t {
  BufferOrder_Display = 0,
  BufferOrder_Export = 1,
};

struct HeadersConfig_t {
  // Which export the course manager is asked for: 0 ranking by laps, 1 passings, 2 ranking by best
  // lap, -1 unset.
  int32_t miKind;
  bool mbRank;
  bool mbTeamNumber;
  bool mbTeamName;
  bool mbTeamCategory;
  bool mbBestTime;
  bool mbNbTours;
  bool mbEcartPrev;
  bool mbEcartPremier;
  bool mbViewedTransponder;
  bool mbPassedRaceStop;
  // The ranking's title line (CSV and spreadsheets); for the passings, the team numbers to keep,
  // separated by ",", none meaning every team.
  char mszTitle[200];
};

namespace DisplayText {

// No lap time, no gap.
constexpr int64_t NoTime = 86400000;

// Granularity of the displays' appends, and of the copies of their outputs.
constexpr unsigned CellGranularity = 1024;
constexpr unsigned CacheGranularity = 500;

// Title of the team-number column, "N°" in UTF-8.
extern const char* const TeamNumberTitle;

// Appends text as it stands.
void Append(CBuffer* apOut, const char* aiszText);
void Append(CBuffer* apOut, const std::string& aText);

// The text made inert for a format: HTML escapes & < > " '; CSV quotes it when it holds ';', '"', CR
// or LF (inner quotes doubled); pipe cells get a broken bar for '|' and a space for CR and LF. Other
// formats: unchanged.
std::string Inert(BufferFormat aFormat, const char* aiszText);

// "%I64d" of a time in ms, "%d", "%u".
std::string Int64(int64_t aiValue);
std::string Int(int aiValue);
std::string Unsigned(unsigned aiValue);
// A duration ("[-][h:]mm:ss,hh").
std::string Duration(int64_t aiMs);
// A lap time or gap: a duration, empty for NoTime.
std::string LapTime(int64_t aiMs);
// Whether a team is due, from its lap time, the time since its latest passing, that passing's time
// and its latest stand entry: "unknown", "late_butstand", "justpassed", "ok", "willpass", "late".
const char* DueState(int64_t aiLapMs, int64_t aiSinceMs, uint64_t aiPassingTime, uint64_t aiStandTime);

// Copies the whole text of a buffer into a new buffer (its useful bytes, kept terminated).
CBuffer* CopyOf(CBuffer* apBuffer);
// Replaces the useful bytes of apOut by those of apCopy.
void ReplaceBy(CBuffer* apOut, CBuffer* apCopy);

}  // namespace DisplayText
