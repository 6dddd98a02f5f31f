#include "DataFile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_set>

#include "CBuffer.h"
#include "CFileSystem.h"
#include "CSecureFileWrite.h"
#include "RaceText.h"
#include "VelkorString.h"
#include "VelkorText.h"
#include "VelkorTime.h"

namespace {

const unsigned kOpenTimeoutMs = 4000;
const unsigned kWriteTimeoutMs = 4000;

unsigned MaxFieldsOfVersion(unsigned aiVersion) {
  switch (aiVersion) {
    case 2: return CDataFile_V2_MAXFIELDS;
    case 3: return CDataFile_V3_MAXFIELDS;
    case 4: return CDataFile_V4_MAXFIELDS;
    default: return CDataFile_V5_MAXFIELDS;
  }
}

// Local time minus UTC, in minutes, now.
int LocalOffsetMinutes() {
  const int64_t now = static_cast<int64_t>(GetTimeInMillisec1970() / 1000);
  struct tm local;
  if (!localtime_r2(&now, &local)) return 0;
  return static_cast<int>(local.tm_gmtoff / 60);
}

// Splits one line at ';' into at most aiMaxFields slots of the record's field width; a field longer
// than the slot is cut on a character boundary. Returns the number of fields found (beyond the
// maximum, the rest is dropped after the assertion "0").
unsigned SplitLine(const char* aiszLine, unsigned aiMaxFields, char aoFields[][CDataFile_FIELD_SIZE]) {
  for (unsigned i = 0; i < CDataFile_V5_MAXFIELDS; ++i) aoFields[i][0] = 0;
  unsigned count = 0;
  const char* start = aiszLine;
  for (;;) {
    const char* end = strchr(start, ';');
    const size_t length = end ? static_cast<size_t>(end - start) : strlen(start);
    if (count == aiMaxFields) {
      VELKOR_ASSERT_FAILED("0");
      break;
    }
    char piece[CDataFile_FIELD_SIZE];
    if (length < sizeof piece) {
      memcpy(piece, start, length);
      piece[length] = 0;
      RaceTextCopy(aoFields[count], CDataFile_FIELD_SIZE, piece);
    } else {
      std::string longPiece(start, length);
      RaceTextCopy(aoFields[count], CDataFile_FIELD_SIZE, longPiece.c_str());
    }
    ++count;
    if (!end) break;
    start = end + 1;
  }
  return count;
}

CDataFileElement* NewElementOfType(const char* aiszType) {
  if (!strcmp(aiszType, "event")) return new CCourseEvent(0, "");
  if (!strcmp(aiszType, "transponder")) return new CTransponderInfo(0);
  if (!strcmp(aiszType, "stand")) return new CStandEntering(0);
  return nullptr;
}

void ParseElement(CDataFileElement* apElement, unsigned aiVersion, unsigned aiCount,
                  char aiFields[][CDataFile_FIELD_SIZE]) {
  if (CTransponderInfo* info = dynamic_cast<CTransponderInfo*>(apElement))
    info->ParseCSV(aiVersion, aiCount, aiFields);
  else if (CCourseEvent* event = dynamic_cast<CCourseEvent*>(apElement))
    event->ParseCSV(aiVersion, aiCount, aiFields);
  else if (CStandEntering* stand = dynamic_cast<CStandEntering*>(apElement))
    stand->ParseCSV(aiVersion, aiCount, aiFields);
}

}  // namespace

CDataFileLists::CDataFileLists() {}

CDataFileLists::~CDataFileLists() { ciElements.deleteAll(); }

CDataFile::CDataFile(const char* aiszPath)
    : cibWriteFilePending(false),
      cibHasReadFileAtLeastOnce(false),
      cpSecureWrite(nullptr),
      cibHasRealTimeMS(true),
      cibWriteEnabled(true),
      ciFileSignature(SignatureNotReadYet),
      ciVersion(0),
      cpLists(new CDataFileLists()),
      ciElementsReadWriteMutex("CDataFile::ciElementsReadWriteMutex"),
      cpFirstElement(nullptr),
      cpDecoderStartEvent(nullptr),
      cpRaceStartEvent(nullptr),
      ciFreeIndex(1),
      cibWriteRefused(false),
      ciRefusedSignature(0) {
  ciszPath[0] = 0;
  char* converted = nullptr;
  Utf8ToAnsiCodePage(aiszPath ? aiszPath : "", &converted, 0);
  if (converted) {
    VELKOR_ASSERT_TEXT(strlen(converted) < sizeof ciszPath, "strlen(aiszPath) < sizeof(ciszPath)");
    RaceTextCopy(ciszPath, sizeof ciszPath, converted);
    free(converted);
  }
  cpSecureWrite = new CSecureFileWrite(ciszPath, true);
  cpSecureWrite->CheckOldAbortedWriteProcess(kWriteTimeoutMs);
}

CDataFile::~CDataFile() {
  if (cibWriteFilePending) {
    WriteFile(true);
    if (cibWriteFilePending) LogSystem("~DataFile(%s): DataLoss !!! cibWriteFilePending, but fails to WriteFile", ciszPath);
  }
  delete cpLists;
  delete cpSecureWrite;
}

void CDataFile::EnableWrite(bool aibEnable) { cibWriteEnabled = aibEnable; }

// ---- references and times

void CDataFile::ClearReferences() {
  cpFirstElement = nullptr;
  cpDecoderStartEvent = nullptr;
  cpRaceStartEvent = nullptr;
}

void CDataFile::UpdateReferencesFrom(CDataFileElement* apElement) {
  if (!cpFirstElement) cpFirstElement = apElement;
  if (CCourseEvent* event = dynamic_cast<CCourseEvent*>(apElement)) {
    if (!cpDecoderStartEvent && !strcmp(event->GetEventName(), "decoderStart")) cpDecoderStartEvent = event;
    if (!cpRaceStartEvent && !strcmp(event->GetEventName(), "raceStart")) cpRaceStartEvent = event;
  }
}

uint64_t CDataFile::GetAbsoluteReferenceTime() {
  if (cpRaceStartEvent) return cpRaceStartEvent->GetRealTimeMS();
  if (cpDecoderStartEvent) return cpDecoderStartEvent->GetRealTimeMS();
  if (cpFirstElement) return cpFirstElement->GetRealTimeMS();
  return 0;
}

uint64_t CDataFile::GetLastElementTime() {
  CDataFileElement* last = cpLists->ciElements.back();
  return last ? last->GetRealTimeMS() : 0;
}

uint64_t CDataFile::GetAbsoluteTimeFromRelative(int64_t aiRelativeTimeMS) {
  if (aiRelativeTimeMS == -1) return GetTimeInMillisec1970();
  CDataFileElement* reference = cpRaceStartEvent;
  if (!reference) reference = cpDecoderStartEvent;
  if (!reference) reference = cpFirstElement;
  if (!reference || reference->GetRealTimeMS() == 0) return GetTimeInMillisec1970();
  return reference->GetRealTimeMS() + static_cast<uint64_t>(aiRelativeTimeMS);
}

void CDataFile::ChangeReference_FirstElement(CDataFileElement* apElement) { cpFirstElement = apElement; }

void CDataFile::RecomputeRelativeTimes() {
  const uint64_t reference = GetAbsoluteReferenceTime();
  for (auto it = cpLists->ciElements.begin(); it != cpLists->ciElements.end(); ++it)
    (*it)->SetRelativeTimeFromStartMS(static_cast<int64_t>((*it)->GetRealTimeMS() - reference));
}

bool CDataFile::BeforeWrite_PushBackOrdered(CDataFileElement* apElement) {
  mylist<CDataFileElement>& list = cpLists->ciElements;
  if (list.isEmpty()) {
    list.push_back(apElement);
    ChangeReference_FirstElement(apElement);
    CDataFileElement* reference = cpRaceStartEvent;
    if (!reference) reference = cpDecoderStartEvent;
    if (!reference) reference = apElement;
    apElement->SetRelativeTimeFromStartMS(static_cast<int64_t>(apElement->GetRealTimeMS() - reference->GetRealTimeMS()));
    return true;
  }
  bool firstChanged = false;
  auto it = list.begin();
  while (it != list.end() && (*it)->GetRealTimeMS() <= apElement->GetRealTimeMS()) ++it;
  if (it == list.end()) {
    list.push_back(apElement);
  } else {
    const bool atHead = it == list.begin();
    list.insert_before(it, apElement);
    if (atHead) {
      ChangeReference_FirstElement(apElement);
      firstChanged = true;
    }
  }
  apElement->SetRelativeTimeFromStartMS(static_cast<int64_t>(apElement->GetRealTimeMS() - GetAbsoluteReferenceTime()));
  return firstChanged;
}

uint64_t CDataFile::ADV_SearchLastStandEnteringFromTeamNumber(int aiTeamNumber) {
  for (auto it = cpLists->ciElements.rbegin(); it != cpLists->ciElements.rend(); --it) {
    CStandEntering* stand = dynamic_cast<CStandEntering*>(*it);
    if (stand && stand->GetTeamNumber() == aiTeamNumber) return stand->GetRealTimeMS();
  }
  return 86400000ull;
}

// ---- writing

VELKORERR CDataFile::WriteFile(bool aibReRead) {
  if (!cibWriteEnabled) return VELKORERR_Success;
  if (cibWriteRefused) {
    LogSystem("CDataFile::WriteFile %s was not understood when read: it is not overwritten", ciszPath);
    return VELKORERR_Failure;
  }
  // Room for a typical file at once: growing by the lines' own steps would copy the whole file
  // again every few lines.
  CBuffer* buffer = new CBuffer(0);
  buffer->Reallocate(1024 + cpLists->ciElements.count() * 128u, 4096);
  char line[128];
  snprintf(line, sizeof line, "#MVDFV%u\r\n", WrittenVersion);
  buffer->AppendString(line, true, 500);
  buffer->AppendString("#Index;RealTimeMS;RecordType;DiscontDecTime;Transp;", true, 500);
  buffer->AppendString("DecIdx0;BclNum;BclQuality;Hits;Batt;ManuallyAdd;Ignore;Finisher;", true, 500);
  buffer->AppendString("G3GPSTime;UTCTime;GPSQOrTranspType\r\n", true, 500);
  snprintf(line, sizeof line, "#Current UTC to local time offset is %d minutes\r\n", LocalOffsetMinutes());
  buffer->AppendString(line, true, 500);
  for (auto it = cpLists->ciElements.begin(); it != cpLists->ciElements.end(); ++it) (*it)->DumpInto(buffer);

  const VELKORERR result = cpSecureWrite->Write(buffer, kWriteTimeoutMs);
  if (result != VELKORERR_Success) {
    cibWriteFilePending = true;
    LogSystem("CDataFile::WriteFile WRITE FILE PENDING %s", ciszPath);
    return result;
  }
  if (!aibReRead) ciFileSignature = CFileSystem::FileGetSignature(ciszPath);
  cibWriteFilePending = false;
  ciVersion = WrittenVersion;
  return VELKORERR_Success;
}

// ---- reading

void CDataFile::DropAllElements() {
  cpLists->ciElements.deleteAll();
  ClearReferences();
  ciFreeIndex = 1;
}

void CDataFile::RefuseWrites(uint64_t aiSeenSignature) {
  cibWriteRefused = true;
  cibHasReadFileAtLeastOnce = false;
  ciRefusedSignature = aiSeenSignature;
}

VELKORERR CDataFile::ReadFile() {
  ciElementsReadWriteMutex.Obtain();
  // A pending write is never resumed over a file that was not understood.
  if (cibWriteFilePending && !cibWriteRefused) {
    LogSystem("CDataFile::ReadFile WRITE STILL PENDING, RESUMING ...");
    WriteFile(true);
    if (cibWriteFilePending) {
      LogSystem("CDataFile::ReadFile WRITE RESUME FAILED (Write still pending)");
      ciElementsReadWriteMutex.Release();
      return VELKORERR_Failure;
    }
    LogSystem("CDataFile::ReadFile WRITE RESUME SUCCESS");
  }

  // Another program killed while installing the file leaves it half copied beside the complete new
  // content: put that in place before reading (a live writer's files are left alone).
  cpSecureWrite->CheckOldAbortedWriteProcess(0);
  const uint64_t signature = CFileSystem::FileGetSignature(ciszPath);
  if (signature == ciFileSignature) {
    // The file is still the one last read or written: the records in memory are its content again.
    if (cibWriteRefused) {
      cibWriteRefused = false;
      ciRefusedSignature = 0;
      cibHasReadFileAtLeastOnce = true;
    }
    ciElementsReadWriteMutex.Release();
    return VELKORERR_Timeout;
  }
  if (signature == SignatureAbsent && !CFileSystem::FileExists(ciszPath)) {
    // Only a file that does not exist is an empty race.
    DropAllElements();
    if (ciFileSignature == SignatureNotReadYet) {
      ciFileSignature = SignatureAbsent;
      cibHasReadFileAtLeastOnce = true;
    } else if (ciFileSignature == SignatureAbsent) {
      cibHasReadFileAtLeastOnce = true;
    } else {
      ciFileSignature = SignatureNotReadYet;
      cibHasReadFileAtLeastOnce = false;
    }
    cibWriteRefused = false;
    ciRefusedSignature = 0;
    ciElementsReadWriteMutex.Release();
    return VELKORERR_Timeout;
  }
  if (cibWriteRefused && ciRefusedSignature != 0 && signature == ciRefusedSignature) {
    // Still the file that was refused: already said.
    ciElementsReadWriteMutex.Release();
    return VELKORERR_Failure;
  }

  void* handle = nullptr;
  const VELKORERR opened = CFileSystem::FileOpen(ciszPath, "rb", &handle, kOpenTimeoutMs);
  if (opened != VELKORERR_Success) {
    LogSystem("CDataFile::ReadFile cannot open %s (%s): records kept, nothing written over it until it is read",
              ciszPath, opened == VELKORERR_Timeout ? "busy" : "unreadable");
    RefuseWrites(0);
    ciElementsReadWriteMutex.Release();
    return VELKORERR_Failure;
  }
  CBuffer* content = nullptr;
  const VELKORERR read = CFileSystem::FileReadFullBuffer(handle, &content);
  CFileSystem::FileClose(&handle);
  if (read != VELKORERR_Success || !content) {
    delete content;
    LogSystem("CDataFile::ReadFile cannot read %s: records kept, nothing written over it until it is read", ciszPath);
    RefuseWrites(0);
    ciElementsReadWriteMutex.Release();
    return VELKORERR_Failure;
  }

  char empty[1] = {0};
  char* text = reinterpret_cast<char*>(content->GetBuffer());
  if (text)
    RaceDropNulBytes(text, content->GetUsefulLength());
  else
    text = empty;
  if (!strncmp(text, UTF8_HEADER_CODE, 3)) text += 3;
  char* rest = strchr(text, '\n');
  if (rest) *rest++ = 0;
  // Carriage returns are cut off the first line.
  {
    char* out = text;
    for (char* in = text; *in; ++in)
      if (*in != '\r') *out++ = *in;
    *out = 0;
  }
  VELKORERR result = VELKORERR_Success;
  unsigned version = 0;
  if (strncmp(text, "#MVDFV", 6) != 0) {
    LogSystem("Unrecognized data file !");
    result = VELKORERR_Failure;
  } else {
    version = static_cast<unsigned>(RaceParseInt32(text + 6));
    if (version < 2 || version > 5) {
      LogSystem("Unsupported data file version !");
      result = VELKORERR_Failure;
    }
  }
  if (result != VELKORERR_Success) {
    LogSystem("CDataFile::ReadFile %s is not understood: records kept, it is not overwritten", ciszPath);
    RefuseWrites(signature);
    delete content;
    ciElementsReadWriteMutex.Release();
    return result;
  }
  if (version < 5) LogSystem("Opening old v%u data file, will be converted on next write() operation", version);
  ciVersion = version;
  ciFileSignature = signature;
  cibHasReadFileAtLeastOnce = true;
  cibWriteRefused = false;
  ciRefusedSignature = 0;
  ClearReferences();
  ReadLines(rest ? rest : empty, version, cpLists->ciElements.begin());
  delete content;
  ciElementsReadWriteMutex.Release();
  return VELKORERR_Success;
}

void CDataFile::ReadLines(char* aiszText, unsigned aiVersion, mylist<CDataFileElement>::iterator aiCursor) {
  mylist<CDataFileElement>& list = cpLists->ciElements;
  const unsigned maxFields = MaxFieldsOfVersion(aiVersion);
  static_assert(CDataFile_V5_MAXFIELDS == 16, "slots for the longest line");
  char fields[CDataFile_V5_MAXFIELDS][CDataFile_FIELD_SIZE];
  std::unordered_set<const CDataFileElement*> deleted;
  auto deleteFromCursor = [&]() {
    // Everything from the cursor to the end goes.
    unsigned count = 0;
    for (auto it = aiCursor; it != list.end(); ++it) ++count;
    for (unsigned i = 0; i < count; ++i) {
      CDataFileElement* element = list.pop_back();
      deleted.insert(element);
      delete element;
    }
    aiCursor = list.end();
  };

  bool inStep = true;
  char* line = aiszText;
  while (line) {
    char* next = strchr(line, '\n');
    if (next) *next++ = 0;
    char* out = line;
    for (char* in = line; *in; ++in)
      if (*in != '\r') *out++ = *in;
    *out = 0;
    // An empty line is passed over like a comment: the records after it are still the race's.
    if (line[0] == 0 || line[0] == '#') {
      line = next;
      continue;
    }
    const uint32_t index = static_cast<uint32_t>(RaceParseInt32(line));
    if (index != UINT32_MAX && index + 1 > ciFreeIndex) ciFreeIndex = index + 1;
    unsigned separators = 0;
    for (const char* c = line; *c && separators < 3; ++c) separators += *c == ';';
    if (separators < 3) {
      line = next;
      continue;
    }
    // A record still in step is kept as it is: its line needs no splitting.
    if (inStep && aiCursor != list.end() && (*aiCursor)->GetIndex() == index) {
      UpdateReferencesFrom(*aiCursor);
      ++aiCursor;
      line = next;
      continue;
    }
    const unsigned count = SplitLine(line, maxFields, fields);
    if (inStep) {
      inStep = false;
      deleteFromCursor();
    }
    CDataFileElement* element = NewElementOfType(fields[2]);
    if (!element) {
      VELKOR_ASSERT_FAILED("0");
      line = next;
      continue;
    }
    ParseElement(element, aiVersion, count, fields);
    list.push_back(element);
    UpdateReferencesFrom(element);
    line = next;
  }
  if (inStep) deleteFromCursor();
  if (!deleted.empty()) {
    // The team links of the records kept must not point at records that are gone.
    for (auto it = list.begin(); it != list.end(); ++it) {
      CTransponderInfo* info = dynamic_cast<CTransponderInfo*>(*it);
      if (!info) continue;
      if (deleted.count(info->GetPreviousTransponderFromSameTeam())) info->SetPreviousTransponderFromSameTeam(nullptr);
      if (deleted.count(info->GetNextTransponderFromSameTeam())) info->SetNextTransponderFromSameTeam(nullptr);
    }
  }
  RecomputeRelativeTimes();
}
