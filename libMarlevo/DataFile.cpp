#include "DataFile.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_set>
#include <vector>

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
      ciRefusedSignature(0),
      cibDeferWrite(false),
      cibDeferredWriteWanted(false),
      cibDeferredReRead(false),
      cpUpdateLock(nullptr),
      ciFirstChangedPosition(UINT32_MAX),
      cibDiskImageValid(false),
      ciDiskSize(0),
      ciDiskSignature(0),
      ciDirtyFrom(UINT64_MAX) {
  ciszPath[0] = 0;
  char* converted = nullptr;
  Utf8ToAnsiCodePage(aiszPath ? aiszPath : "", &converted, 0);
  if (converted) {
    VELKOR_ASSERT_TEXT(strlen(converted) < sizeof ciszPath, "strlen(aiszPath) < sizeof(ciszPath)");
    RaceTextCopy(ciszPath, sizeof ciszPath, converted);
    free(converted);
  }
  snprintf(ciszUpdateLockPath, sizeof ciszUpdateLockPath, "%s.update.lock", ciszPath);
  snprintf(ciszJournalPath, sizeof ciszJournalPath, "%s.journal", ciszPath);
  cpSecureWrite = new CSecureFileWrite(ciszPath, true);
  cpSecureWrite->CheckOldAbortedWriteProcess(kWriteTimeoutMs);
}

CDataFile::~CDataFile() {
  if (cibWriteFilePending) {
    WriteFile(true);
    if (cibWriteFilePending) LogSystem("~DataFile(%s): DataLoss !!! cibWriteFilePending, but fails to WriteFile", ciszPath);
  }
  ReleaseUpdateLock();
  delete cpLists;
  delete cpSecureWrite;
}

void CDataFile::BeginDeferredWrite() {
  cibDeferWrite = true;
  cibDeferredWriteWanted = false;
  cibDeferredReRead = false;
}

VELKORERR CDataFile::EndDeferredWrite() {
  cibDeferWrite = false;
  if (!cibDeferredWriteWanted) return VELKORERR_Success;
  cibDeferredWriteWanted = false;
  return WriteFile(cibDeferredReRead);
}

VELKORERR CDataFile::ObtainUpdateLock(unsigned aiTimeoutMs) {
  if (cpUpdateLock) return VELKORERR_Success;
  if (!ciszPath[0]) return VELKORERR_Failure;
  const VELKORERR result = CFileSystem::FileOpen(ciszUpdateLockPath, "w+b", &cpUpdateLock, aiTimeoutMs);
  if (result != VELKORERR_Success) cpUpdateLock = nullptr;
  return result;
}

void CDataFile::ReleaseUpdateLock() {
  // The lock file stays: deleting it would let a waiting program lock a file no longer named.
  if (cpUpdateLock) CFileSystem::FileClose(&cpUpdateLock);
  cpUpdateLock = nullptr;
}

uint32_t CDataFile::TakeFirstChangedPosition() {
  const uint32_t position = ciFirstChangedPosition;
  ciFirstChangedPosition = UINT32_MAX;
  return position;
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
    NoteChangeAt(0);
    list.push_back(apElement);
    ChangeReference_FirstElement(apElement);
    CDataFileElement* reference = cpRaceStartEvent;
    if (!reference) reference = cpDecoderStartEvent;
    if (!reference) reference = apElement;
    apElement->SetRelativeTimeFromStartMS(static_cast<int64_t>(apElement->GetRealTimeMS() - reference->GetRealTimeMS()));
    return true;
  }
  bool firstChanged = false;
  // Walked from the end: records arrive in time order, so the place is nearly always there. The
  // record goes after the last one that is not later than it.
  uint32_t position = list.count();
  auto it = list.rbegin();
  while (it != list.rend() && (*it)->GetRealTimeMS() > apElement->GetRealTimeMS()) {
    --it;
    --position;
  }
  NoteChangeAt(position);
  if (it == list.rbegin()) {
    list.push_back(apElement);
  } else if (it == list.rend()) {
    NoteDirty(list.front());
    list.push_front(apElement);
    ChangeReference_FirstElement(apElement);
    firstChanged = true;
  } else {
    auto after = it;
    ++after;
    NoteDirty(*after);
    list.insert_before(after, apElement);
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
  if (cibDeferWrite) {
    cibDeferredWriteWanted = true;
    cibDeferredReRead |= aibReRead;
    return VELKORERR_Success;
  }
  if (cibWriteRefused) {
    LogSystem("CDataFile::WriteFile %s was not understood when read: it is not overwritten", ciszPath);
    return VELKORERR_Failure;
  }
  // Writers of this file in every program take turns, so that a journal is only ever played over
  // the content it was made for.
  const bool lockedHere = !cpUpdateLock;
  if (lockedHere && ObtainUpdateLock(kWriteTimeoutMs) == VELKORERR_Timeout) {
    cibWriteFilePending = true;
    LogSystem("CDataFile::WriteFile WRITE FILE PENDING %s", ciszPath);
    return VELKORERR_Timeout;
  }
  VELKORERR result = VELKORERR_Failure;
  if (cibDiskImageValid && ciVersion == WrittenVersion) result = WriteSuffix(aibReRead);
  if (result == VELKORERR_Failure) result = WriteWhole(aibReRead);
  if (lockedHere) ReleaseUpdateLock();
  if (result != VELKORERR_Success) {
    cibWriteFilePending = true;
    LogSystem("CDataFile::WriteFile WRITE FILE PENDING %s", ciszPath);
    return result;
  }
  cibWriteFilePending = false;
  ciVersion = WrittenVersion;
  return VELKORERR_Success;
}

std::string CDataFile::BuildHeader() const {
  char line[128];
  std::string header;
  snprintf(line, sizeof line, "#MVDFV%u\r\n", WrittenVersion);
  header += line;
  header += "#Index;RealTimeMS;RecordType;DiscontDecTime;Transp;";
  header += "DecIdx0;BclNum;BclQuality;Hits;Batt;ManuallyAdd;Ignore;Finisher;";
  header += "G3GPSTime;UTCTime;GPSQOrTranspType\r\n";
  snprintf(line, sizeof line, "#Current UTC to local time offset is %d minutes\r\n", LocalOffsetMinutes());
  header += line;
  return header;
}

VELKORERR CDataFile::WriteWhole(bool aibReRead) {
  if (RetireJournal() != VELKORERR_Success) return VELKORERR_Failure;
  // Room for a typical file at once: growing by the lines' own steps would copy the whole file
  // again every few lines.
  CBuffer* buffer = new CBuffer(0);
  buffer->Reallocate(1024 + cpLists->ciElements.count() * 128u, 4096);
  const std::string header = BuildHeader();
  buffer->AppendString(header.c_str(), true, 500);
  for (auto it = cpLists->ciElements.begin(); it != cpLists->ciElements.end(); ++it) {
    const unsigned before = buffer->GetUsefulLength();
    (*it)->DumpInto(buffer);
    (*it)->ciFileOffset = before;
    (*it)->ciLineLength = buffer->GetUsefulLength() - before;
  }
  const uint64_t size = buffer->GetUsefulLength();
  const VELKORERR result = cpSecureWrite->Write(buffer, kWriteTimeoutMs);
  if (result != VELKORERR_Success) {
    cibDiskImageValid = false;
    return result;
  }
  ciDiskSignature = CFileSystem::FileGetSignature(ciszPath);
  if (!aibReRead) ciFileSignature = ciDiskSignature;
  ciDiskHeader = header;
  ciDiskSize = size;
  ciDirtyFrom = UINT64_MAX;
  cibDiskImageValid = true;
  return VELKORERR_Success;
}

namespace {

// The journal of a suffix write: this header, then the new lines. The checksum covers the header
// (state excluded) and the lines, so that a torn journal is never played.
struct JournalHeader {
  char magic[8];
  uint32_t state;  // 1 to be played, 0 done
  uint32_t reserved;
  uint64_t offset;
  uint64_t length;
  uint64_t checksum;
  // The bytes just before the offset, as the file held them: a journal is played only over them.
  uint64_t prefixLength;
  uint64_t prefixHash;
  uint64_t pad;
};
static_assert(sizeof(JournalHeader) == 64, "journal header");
const char kJournalMagic[8] = {'#', 'M', 'V', 'D', 'F', 'J', '1', 0};

uint64_t Fnv1a(uint64_t aiHash, const void* apData, size_t aiLength) {
  const unsigned char* bytes = static_cast<const unsigned char*>(apData);
  for (size_t i = 0; i < aiLength; ++i) {
    aiHash ^= bytes[i];
    aiHash *= 1099511628211ull;
  }
  return aiHash;
}

uint64_t JournalChecksum(const JournalHeader& aHeader, const void* apLines) {
  uint64_t hash = 14695981039346656037ull;
  hash = Fnv1a(hash, aHeader.magic, sizeof aHeader.magic);
  hash = Fnv1a(hash, &aHeader.offset, sizeof aHeader.offset);
  hash = Fnv1a(hash, &aHeader.length, sizeof aHeader.length);
  hash = Fnv1a(hash, &aHeader.prefixLength, sizeof aHeader.prefixLength);
  hash = Fnv1a(hash, &aHeader.prefixHash, sizeof aHeader.prefixHash);
  return Fnv1a(hash, apLines, static_cast<size_t>(aHeader.length));
}

VELKORERR WriteAll(void* apHandle, const unsigned char* apData, uint64_t aiLength) {
  uint64_t done = 0;
  while (done < aiLength) {
    const unsigned part = static_cast<unsigned>(aiLength - done < (1u << 30) ? aiLength - done : (1u << 30));
    unsigned written = 0;
    if (CFileSystem::FileWrite(apHandle, apData + done, part, &written) != VELKORERR_Success || written != part)
      return VELKORERR_Failure;
    done += part;
  }
  return VELKORERR_Success;
}

// Puts the lines at the offset and cuts the file after them, durably.
// Hash of the aiLength bytes before aiOffset in the open file; false when they cannot be read.
bool PrefixHash(void* apHandle, uint64_t aiOffset, uint64_t aiLength, uint64_t* aoHash) {
  unsigned char bytes[256];
  if (aiLength > sizeof bytes || aiLength > aiOffset) return false;
  unsigned got = 0;
  if (CFileSystem::FileSeek(apHandle, CFileSystem::SeekType_Begin, static_cast<int64_t>(aiOffset - aiLength)) !=
      VELKORERR_Success)
    return false;
  if (aiLength && (CFileSystem::FileRead(apHandle, bytes, static_cast<unsigned>(aiLength), &got) != VELKORERR_Success ||
                   got != aiLength))
    return false;
  *aoHash = Fnv1a(14695981039346656037ull, bytes, static_cast<size_t>(aiLength));
  return true;
}

VELKORERR PlayInto(const char* aiszPath, uint64_t aiOffset, const unsigned char* apLines, uint64_t aiLength,
                   unsigned aiTimeoutMs, uint64_t aiPrefixLength, uint64_t aiPrefixHash) {
  // A file that is gone (cleared) takes no journal, nor does the one made in its place.
  if (!CFileSystem::FileExists(aiszPath)) return VELKORERR_Failure;
  void* target = nullptr;
  if (CFileSystem::FileOpen(aiszPath, "r+b", &target, aiTimeoutMs) != VELKORERR_Success) return VELKORERR_Timeout;
  VELKORERR result = VELKORERR_Success;
  uint64_t prefix = 0;
  if (CFileSystem::FileGetSize(target) < aiOffset || !PrefixHash(target, aiOffset, aiPrefixLength, &prefix) ||
      prefix != aiPrefixHash)
    result = VELKORERR_Failure;
  if (result == VELKORERR_Success &&
      (CFileSystem::FileSeek(target, CFileSystem::SeekType_Begin, static_cast<int64_t>(aiOffset)) != VELKORERR_Success ||
       WriteAll(target, apLines, aiLength) != VELKORERR_Success))
    result = VELKORERR_Timeout;
  if (result == VELKORERR_Success) VelkorFileFaultPoint("suffix-written", aiszPath);
  if (result == VELKORERR_Success &&
      (CFileSystem::FileTruncate(target, static_cast<int64_t>(aiOffset + aiLength)) != VELKORERR_Success ||
       CFileSystem::FileSync(target) != VELKORERR_Success))
    result = VELKORERR_Timeout;
  CFileSystem::FileClose(&target);
  return result;
}

VELKORERR MarkJournal(void* apHandle, uint32_t aiState, bool aibDurable) {
  if (CFileSystem::FileSeek(apHandle, CFileSystem::SeekType_Begin, offsetof(JournalHeader, state)) != VELKORERR_Success)
    return VELKORERR_Failure;
  unsigned written = 0;
  if (CFileSystem::FileWrite(apHandle, reinterpret_cast<const unsigned char*>(&aiState), sizeof aiState, &written) !=
          VELKORERR_Success ||
      written != sizeof aiState)
    return VELKORERR_Failure;
  return aibDurable ? CFileSystem::FileSync(apHandle) : VELKORERR_Success;
}

std::string DirectoryOfPath(const char* aiszPath) {
  const char* slash = strrchr(aiszPath, '/');
  return slash ? std::string(aiszPath, static_cast<size_t>(slash - aiszPath) + 1) : std::string("./");
}

}  // namespace

VELKORERR CDataFile::WriteSuffix(bool aibReRead) {
  const std::string header = BuildHeader();
  if (header != ciDiskHeader) return VELKORERR_Failure;
  if (CFileSystem::FileGetSignature(ciszPath) != ciDiskSignature) return VELKORERR_Failure;
  // From the end back to the last record whose line is still in place: records arrive in time
  // order, so the walk is short.
  mylist<CDataFileElement>::node* first = nullptr;
  uint64_t start = header.size();
  for (mylist<CDataFileElement>::node* node = cpLists->ciElements.rbegin().elem; node; node = node->prev) {
    const CDataFileElement* element = node->e;
    if (element->ciFileOffset != UINT64_MAX && element->ciFileOffset < ciDirtyFrom) {
      start = element->ciFileOffset + element->ciLineLength;
      break;
    }
    first = node;
  }
  if (start > ciDiskSize) return VELKORERR_Failure;

  CBuffer lines(0);
  std::vector<std::pair<CDataFileElement*, uint64_t>> placed;
  for (mylist<CDataFileElement>::node* node = first; node; node = node->next) {
    const unsigned before = lines.GetUsefulLength();
    node->e->DumpInto(&lines);
    placed.emplace_back(node->e, before);
  }
  const uint64_t length = lines.GetUsefulLength();
  const unsigned char* bytes = lines.GetBuffer() ? lines.GetBuffer() : reinterpret_cast<const unsigned char*>("");

  // The journal is whole on the disk before the first byte of the file changes.
  JournalHeader journal;
  memset(&journal, 0, sizeof journal);
  memcpy(journal.magic, kJournalMagic, sizeof journal.magic);
  journal.state = 1;
  journal.offset = start;
  journal.length = length;
  journal.prefixLength = start < 256 ? start : 256;
  {
    void* target = nullptr;
    if (CFileSystem::FileOpen(ciszPath, "rb", &target, kWriteTimeoutMs) != VELKORERR_Success) return VELKORERR_Failure;
    const bool read = PrefixHash(target, start, journal.prefixLength, &journal.prefixHash);
    CFileSystem::FileClose(&target);
    if (!read) return VELKORERR_Failure;
  }
  journal.checksum = JournalChecksum(journal, bytes);
  // Written over in place, never emptied: freeing and allocating its blocks at every pass would cost
  // more than the write. What lies past the lines is not the journal's.
  const bool created = !CFileSystem::FileExists(ciszJournalPath);
  void* handle = nullptr;
  if (CFileSystem::FileOpen(ciszJournalPath, created ? "w+b" : "r+b", &handle, kWriteTimeoutMs) != VELKORERR_Success)
    return VELKORERR_Failure;
  VelkorFileFaultPoint("journal-open", ciszJournalPath);
  if (WriteAll(handle, reinterpret_cast<const unsigned char*>(&journal), sizeof journal) != VELKORERR_Success ||
      WriteAll(handle, bytes, length) != VELKORERR_Success || CFileSystem::FileSync(handle) != VELKORERR_Success ||
      (created && CFileSystem::DirSync(DirectoryOfPath(ciszJournalPath).c_str()) != VELKORERR_Success)) {
    // It may still be played: it is made harmless before the whole write that follows.
    CFileSystem::FileClose(&handle);
    return VELKORERR_Failure;
  }
  VelkorFileFaultPoint("journal-synced", ciszJournalPath);
  const VELKORERR played =
      PlayInto(ciszPath, start, bytes, length, kWriteTimeoutMs, journal.prefixLength, journal.prefixHash);
  if (played != VELKORERR_Success) {
    CFileSystem::FileClose(&handle);
    // The journal stays to be played by the next read or write of any program.
    cibDiskImageValid = false;
    return VELKORERR_Timeout;
  }
  VelkorFileFaultPoint("suffix-synced", ciszPath);
  // Played again after a crash it would write the same bytes: the mark need not reach the disk.
  MarkJournal(handle, 0, false);
  CFileSystem::FileClose(&handle);

  for (const auto& entry : placed) {
    entry.first->ciFileOffset = start + entry.second;
    entry.first->ciLineLength = 0;
  }
  for (size_t i = 0; i < placed.size(); ++i) {
    const uint64_t end = i + 1 < placed.size() ? placed[i + 1].second : length;
    placed[i].first->ciLineLength = static_cast<uint32_t>(end - placed[i].second);
  }
  ciDiskSize = start + length;
  ciDiskSignature = CFileSystem::FileGetSignature(ciszPath);
  if (!aibReRead) ciFileSignature = ciDiskSignature;
  ciDirtyFrom = UINT64_MAX;
  return VELKORERR_Success;
}

void CDataFile::RecoverJournal() {
  if (!CFileSystem::FileExists(ciszJournalPath)) return;
  void* handle = nullptr;
  if (CFileSystem::FileOpen(ciszJournalPath, "r+b", &handle, kWriteTimeoutMs) != VELKORERR_Success) return;
  JournalHeader journal;
  unsigned got = 0;
  if (CFileSystem::FileRead(handle, reinterpret_cast<unsigned char*>(&journal), sizeof journal, &got) !=
          VELKORERR_Success ||
      got != sizeof journal || journal.state != 1) {
    CFileSystem::FileClose(&handle);
    return;
  }
  const uint64_t size = CFileSystem::FileGetSize(handle);
  std::vector<unsigned char> lines;
  bool valid = memcmp(journal.magic, kJournalMagic, sizeof journal.magic) == 0 && journal.length <= size &&
               size - journal.length >= sizeof journal;
  if (valid) {
    lines.resize(static_cast<size_t>(journal.length) + 1);
    uint64_t done = 0;
    while (valid && done < journal.length) {
      unsigned part = 0;
      const unsigned want = static_cast<unsigned>(journal.length - done < (1u << 30) ? journal.length - done : (1u << 30));
      valid = CFileSystem::FileRead(handle, lines.data() + done, want, &part) == VELKORERR_Success && part > 0;
      done += part;
    }
    valid = valid && JournalChecksum(journal, lines.data()) == journal.checksum;
  }
  if (!valid) {
    // Torn before it was whole: the file was never touched by that write.
    MarkJournal(handle, 0, true);
    CFileSystem::FileClose(&handle);
    return;
  }
  const VELKORERR played = PlayInto(ciszPath, journal.offset, lines.data(), journal.length, kWriteTimeoutMs,
                                    journal.prefixLength, journal.prefixHash);
  if (played == VELKORERR_Success) {
    LogSystem("CDataFile(%s): an interrupted write was completed from its journal", ciszPath);
    MarkJournal(handle, 0, false);
    cibDiskImageValid = false;
  } else if (played == VELKORERR_Failure) {
    // The file no longer holds the lines before the journal's: it was replaced since.
    LogSystem("CDataFile(%s): a journal that no longer fits the file was dropped", ciszPath);
    MarkJournal(handle, 0, true);
  }
  CFileSystem::FileClose(&handle);
}

VELKORERR CDataFile::RetireJournal() {
  if (!CFileSystem::FileExists(ciszJournalPath)) return VELKORERR_Success;
  void* handle = nullptr;
  VELKORERR result = CFileSystem::FileOpen(ciszJournalPath, "r+b", &handle, kWriteTimeoutMs);
  if (result != VELKORERR_Success) return CFileSystem::FileExists(ciszJournalPath) ? result : VELKORERR_Success;
  result = MarkJournal(handle, 0, true);
  CFileSystem::FileClose(&handle);
  return result;
}

// ---- reading

void CDataFile::DropAllElements() {
  if (!cpLists->ciElements.isEmpty()) NoteChangeAt(0);
  ciDirtyFrom = 0;
  cpLists->ciElements.deleteAll();
  ClearReferences();
  ciFreeIndex = 1;
}

void CDataFile::RefuseWrites(uint64_t aiSeenSignature) {
  cibWriteRefused = true;
  cibDiskImageValid = false;
  cibHasReadFileAtLeastOnce = false;
  ciRefusedSignature = aiSeenSignature;
}

VELKORERR CDataFile::ReadFile() {
  // Reads wait for another program's read-apply-write, and finish a write that a crash cut short.
  // The update lock comes before the element mutex, as in the storage's pass.
  const bool lockedHere = !cpUpdateLock;
  if (lockedHere && ObtainUpdateLock(kOpenTimeoutMs) == VELKORERR_Timeout) return VELKORERR_Failure;
  ciElementsReadWriteMutex.Obtain();
  RecoverJournal();
  const VELKORERR result = ReadFileLocked();
  ciElementsReadWriteMutex.Release();
  if (lockedHere) ReleaseUpdateLock();
  return result;
}

VELKORERR CDataFile::ReadFileLocked() {
  // A pending write is never resumed over a file that was not understood.
  if (cibWriteFilePending && !cibWriteRefused) {
    LogSystem("CDataFile::ReadFile WRITE STILL PENDING, RESUMING ...");
    WriteFile(true);
    if (cibWriteFilePending) {
      LogSystem("CDataFile::ReadFile WRITE RESUME FAILED (Write still pending)");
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
    return VELKORERR_Timeout;
  }
  if (signature == SignatureAbsent && !CFileSystem::FileExists(ciszPath)) {
    // Only a file that does not exist is an empty race.
    DropAllElements();
    cibDiskImageValid = false;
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
    return VELKORERR_Timeout;
  }
  if (cibWriteRefused && ciRefusedSignature != 0 && signature == ciRefusedSignature) {
    // Still the file that was refused: already said.
    return VELKORERR_Failure;
  }

  void* handle = nullptr;
  const VELKORERR opened = CFileSystem::FileOpen(ciszPath, "rb", &handle, kOpenTimeoutMs);
  if (opened != VELKORERR_Success) {
    LogSystem("CDataFile::ReadFile cannot open %s (%s): records kept, nothing written over it until it is read",
              ciszPath, opened == VELKORERR_Timeout ? "busy" : "unreadable");
    RefuseWrites(0);
    return VELKORERR_Failure;
  }
  CBuffer* content = nullptr;
  const VELKORERR read = CFileSystem::FileReadFullBuffer(handle, &content);
  CFileSystem::FileClose(&handle);
  if (read != VELKORERR_Success || !content) {
    delete content;
    LogSystem("CDataFile::ReadFile cannot read %s: records kept, nothing written over it until it is read", ciszPath);
    RefuseWrites(0);
    return VELKORERR_Failure;
  }

  char empty[1] = {0};
  char* text = reinterpret_cast<char*>(content->GetBuffer());
  const uint64_t fileSize = content->GetUsefulLength();
  bool imageUsable = true;
  if (text)
    imageUsable = RaceDropNulBytes(text, content->GetUsefulLength()) == fileSize;
  else
    text = empty;
  const char* base = text;
  // The header's bytes as they stand, to tell whether a write may keep them.
  const std::string headerBytes(text, static_cast<size_t>(fileSize < 1024 ? fileSize : 1024));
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
    return result;
  }
  if (version < 5) LogSystem("Opening old v%u data file, will be converted on next write() operation", version);
  ciVersion = version;
  ciFileSignature = signature;
  cibHasReadFileAtLeastOnce = true;
  cibWriteRefused = false;
  ciRefusedSignature = 0;
  ClearReferences();
  ciDirtyFrom = UINT64_MAX;
  uint64_t firstRecord = ReadLines(rest ? rest : empty, version, cpLists->ciElements.begin(), imageUsable ? base : nullptr);
  if (firstRecord == UINT64_MAX) firstRecord = fileSize;
  cibDiskImageValid = imageUsable && firstRecord <= headerBytes.size();
  if (cibDiskImageValid) {
    ciDiskHeader = headerBytes.substr(0, static_cast<size_t>(firstRecord));
    ciDiskSize = fileSize;
    ciDiskSignature = signature;
  }
  delete content;
  return VELKORERR_Success;
}

uint64_t CDataFile::ReadLines(char* aiszText, unsigned aiVersion, mylist<CDataFileElement>::iterator aiCursor,
                              const char* aiBase) {
  mylist<CDataFileElement>& list = cpLists->ciElements;
  uint64_t firstRecord = UINT64_MAX;
  // Where the line stands in the file, and whether it holds exactly what a write would put there.
  auto place = [&](CDataFileElement* apElement, const char* apLine, size_t aiOriginalLength, bool aibCheck) {
    if (!aiBase) return;
    const uint64_t offset = static_cast<uint64_t>(apLine - aiBase);
    if (firstRecord == UINT64_MAX) firstRecord = offset;
    apElement->ciFileOffset = offset;
    apElement->ciLineLength = static_cast<uint32_t>(aiOriginalLength);
    if (!aibCheck) return;
    CBuffer dumped(0);
    apElement->DumpInto(&dumped);
    const size_t length = strlen(apLine);
    if (aiOriginalLength != length + 2 || dumped.GetUsefulLength() != aiOriginalLength ||
        memcmp(dumped.GetBuffer(), apLine, length) != 0)
      ciDirtyFrom = std::min(ciDirtyFrom, offset);
  };
  auto foreign = [&](const char* apLine) {
    // Before the first record it is part of the header, compared as a whole.
    if (!aiBase || firstRecord == UINT64_MAX) return;
    const uint64_t offset = static_cast<uint64_t>(apLine - aiBase);
    ciDirtyFrom = std::min(ciDirtyFrom, offset);
  };
  const unsigned maxFields = MaxFieldsOfVersion(aiVersion);
  static_assert(CDataFile_V5_MAXFIELDS == 16, "slots for the longest line");
  char fields[CDataFile_V5_MAXFIELDS][CDataFile_FIELD_SIZE];
  std::unordered_set<const CDataFileElement*> deleted;
  uint32_t position = 0;
  auto deleteFromCursor = [&]() {
    // Everything from the cursor to the end goes.
    unsigned count = 0;
    for (auto it = aiCursor; it != list.end(); ++it) ++count;
    if (count) NoteChangeAt(position);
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
    const size_t originalLength = next ? static_cast<size_t>(next + 1 - line) : strlen(line);
    if (next) *next++ = 0;
    char* out = line;
    for (char* in = line; *in; ++in)
      if (*in != '\r') *out++ = *in;
    *out = 0;
    // An empty line is passed over like a comment: the records after it are still the race's.
    if (line[0] == 0 || line[0] == '#') {
      if (originalLength) foreign(line);
      line = next;
      continue;
    }
    const uint32_t index = static_cast<uint32_t>(RaceParseInt32(line));
    if (index != UINT32_MAX && index + 1 > ciFreeIndex) ciFreeIndex = index + 1;
    unsigned separators = 0;
    for (const char* c = line; *c && separators < 3; ++c) separators += *c == ';';
    if (separators < 3) {
      foreign(line);
      line = next;
      continue;
    }
    // A record still in step is kept as it is: its line needs no splitting.
    if (inStep && aiCursor != list.end() && (*aiCursor)->GetIndex() == index) {
      place(*aiCursor, line, originalLength, false);
      UpdateReferencesFrom(*aiCursor);
      ++aiCursor;
      ++position;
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
      foreign(line);
      line = next;
      continue;
    }
    ParseElement(element, aiVersion, count, fields);
    place(element, line, originalLength, true);
    NoteChangeAt(position++);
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
  return firstRecord;
}
