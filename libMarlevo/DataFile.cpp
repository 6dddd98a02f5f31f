#include "DataFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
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
  // Opened without emptying it: the lock is taken twice a pass, and each emptying would touch the
  // file's times on the disk.
  const VELKORERR result = CFileSystem::FileOpen(ciszUpdateLockPath, "a+b", &cpUpdateLock, aiTimeoutMs);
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
  if (reference != ciRelativeTimesReference && !cpLists->ciElements.isEmpty()) NoteChangeAt(0);
  ciRelativeTimesReference = reference;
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

// The journal of the changed-end writes ("%s.journal"): a head written durably when the journal
// starts a new generation, a mark of the last record played into the file (never flushed: it is
// trusted only while the machine has not restarted since the head was written), then records
// appended one per write, each flushed once before the file changes. Records of other generations
// (stale bytes of earlier ones) and a torn tail fail their checksum or sequence and end the scan.
const uint64_t kJournalRecordsAt = 4096;
// Past this the file is flushed and the journal starts a new generation from its first record. The
// journal takes no more room than the records it holds.
const uint64_t kJournalCapacity = 4u << 20;

struct JournalHead {
  char magic[8];
  uint64_t generation;
  char bootId[40];
  uint64_t checksum;
};
struct JournalMark {
  char magic[8];
  uint64_t generation;
  uint64_t sequence;  // last record played into the file
  uint64_t position;  // where the next record goes
  uint64_t pad[3];
  uint64_t checksum;
};
struct JournalRecord {
  char magic[8];
  uint64_t generation;
  uint64_t sequence;
  uint64_t offset;
  uint64_t length;
  // The bytes just before the offset, as the file held them: a journal is played only over them.
  uint32_t prefixLength;
  // Pending-command frames whose change the lines hold (number and stamp, 12 bytes each after the
  // lines): a frame left on disk by a stop before its deletion is known as applied.
  uint32_t frameCount;
  uint64_t prefixHash;
  uint64_t checksum;  // of the fields above, the lines and the frames
};
const size_t kFrameEntrySize = 12;
static_assert(sizeof(JournalHead) == 64 && sizeof(JournalMark) == 64 && sizeof(JournalRecord) == 64,
              "journal layout");
const char kHeadMagic[8] = {'#', 'M', 'V', 'D', 'F', 'J', '2', 0};
const char kMarkMagic[8] = {'#', 'M', 'V', 'D', 'F', 'M', '2', 0};
const char kRecordMagic[8] = {'#', 'M', 'V', 'D', 'F', 'R', '2', 0};
const uint64_t kFnvBasis = 14695981039346656037ull;

uint64_t Fnv1a(uint64_t aiHash, const void* apData, size_t aiLength) {
  const unsigned char* bytes = static_cast<const unsigned char*>(apData);
  for (size_t i = 0; i < aiLength; ++i) {
    aiHash ^= bytes[i];
    aiHash *= 1099511628211ull;
  }
  return aiHash;
}

template <class T>
uint64_t FieldsChecksum(const T& aValue) {
  return Fnv1a(kFnvBasis, &aValue, offsetof(T, checksum));
}

std::string& BootIdOverride() {
  static std::string value;
  return value;
}

// Changes at every start of the machine: a mark written since is still in the page cache with the
// lines it stands for.
const char* BootId() {
  if (!BootIdOverride().empty()) return BootIdOverride().c_str();
  static const std::string id = [] {
    std::string text;
    FILE* f = fopen("/proc/sys/kernel/random/boot_id", "r");
    if (f) {
      char line[64] = {0};
      if (fgets(line, sizeof line, f)) text = line;
      fclose(f);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text.substr(0, 39);
  }();
  return id.c_str();
}

uint64_t NewGeneration() {
  static std::atomic<uint64_t> counter{0};
  std::random_device random;
  uint64_t value = (static_cast<uint64_t>(random()) << 32) ^ random();
  value ^= GetTimeInMillisec1970() * 1000003ull ^ (static_cast<uint64_t>(getpid()) << 40) ^ ++counter;
  return value ? value : 1;
}

bool ReadAt(int aiFd, void* apData, size_t aiLength, uint64_t aiOffset) {
  unsigned char* out = static_cast<unsigned char*>(apData);
  while (aiLength) {
    const ssize_t got = pread(aiFd, out, aiLength, static_cast<off_t>(aiOffset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    aiLength -= static_cast<size_t>(got);
    aiOffset += static_cast<uint64_t>(got);
  }
  return true;
}

bool WriteAt(int aiFd, const void* apData, size_t aiLength, uint64_t aiOffset) {
  const unsigned char* in = static_cast<const unsigned char*>(apData);
  while (aiLength) {
    const ssize_t put = pwrite(aiFd, in, aiLength, static_cast<off_t>(aiOffset));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    in += put;
    aiLength -= static_cast<size_t>(put);
    aiOffset += static_cast<uint64_t>(put);
  }
  return true;
}

bool DataSync(int aiFd) {
  while (fdatasync(aiFd) != 0)
    if (errno != EINTR) return false;
  return true;
}

// Written and on the disk at return. Only these bytes are flushed: the mark, left in the page
// cache by the previous write, is not worth a second place on the disk in the same flush.
bool WriteDurably(int aiFd, const void* apData, size_t aiLength, uint64_t aiOffset) {
#ifdef RWF_DSYNC
  struct iovec part;
  part.iov_base = const_cast<void*>(apData);
  part.iov_len = aiLength;
  if (pwritev2(aiFd, &part, 1, static_cast<off_t>(aiOffset), RWF_DSYNC) == static_cast<ssize_t>(aiLength)) return true;
  // Not supported here, short or failed: written over again and flushed whole below.
#endif
  return WriteAt(aiFd, apData, aiLength, aiOffset) && DataSync(aiFd);
}

struct JournalState {
  JournalHead head;
  JournalMark mark;
  uint64_t size = 0;
  bool headValid = false;
  // The mark tells what is already in the file: written since the machine last started.
  bool markTrusted = false;
};

JournalState ReadJournalState(int aiFd) {
  JournalState state;
  memset(&state.head, 0, sizeof state.head);
  memset(&state.mark, 0, sizeof state.mark);
  struct stat st;
  if (fstat(aiFd, &st) != 0) return state;
  state.size = static_cast<uint64_t>(st.st_size);
  unsigned char block[sizeof(JournalHead) + sizeof(JournalMark)];
  if (state.size < kJournalRecordsAt || !ReadAt(aiFd, block, sizeof block, 0)) return state;
  memcpy(&state.head, block, sizeof state.head);
  memcpy(&state.mark, block + sizeof state.head, sizeof state.mark);
  state.headValid = !memcmp(state.head.magic, kHeadMagic, sizeof kHeadMagic) &&
                    state.head.checksum == FieldsChecksum(state.head);
  state.markTrusted = state.headValid && !strncmp(state.head.bootId, BootId(), sizeof state.head.bootId) &&
                      !memcmp(state.mark.magic, kMarkMagic, sizeof kMarkMagic) &&
                      state.mark.checksum == FieldsChecksum(state.mark) &&
                      state.mark.generation == state.head.generation && state.mark.position >= kJournalRecordsAt &&
                      state.mark.position <= state.size;
  return state;
}

struct PendingRecord {
  JournalRecord record;
  std::vector<unsigned char> lines;
  std::vector<unsigned char> frames;
};

// The whole records of the head's generation from the given place on, in order.
std::vector<PendingRecord> ScanRecords(int aiFd, const JournalState& aState, uint64_t aiPosition, uint64_t aiSequence) {
  std::vector<PendingRecord> records;
  uint64_t position = aiPosition;
  for (uint64_t sequence = aiSequence;; ++sequence) {
    PendingRecord pending;
    JournalRecord& r = pending.record;
    if (position + sizeof r > aState.size || !ReadAt(aiFd, &r, sizeof r, position)) break;
    if (memcmp(r.magic, kRecordMagic, sizeof kRecordMagic) || r.generation != aState.head.generation ||
        r.sequence != sequence || r.length > aState.size - position - sizeof r || r.prefixLength > 256)
      break;
    const uint64_t framesLength = static_cast<uint64_t>(r.frameCount) * kFrameEntrySize;
    if (framesLength > aState.size - position - sizeof r - r.length) break;
    pending.lines.resize(static_cast<size_t>(r.length));
    pending.frames.resize(static_cast<size_t>(framesLength));
    if (r.length && !ReadAt(aiFd, pending.lines.data(), pending.lines.size(), position + sizeof r)) break;
    if (framesLength && !ReadAt(aiFd, pending.frames.data(), pending.frames.size(), position + sizeof r + r.length))
      break;
    uint64_t checksum = Fnv1a(FieldsChecksum(r), pending.lines.data(), pending.lines.size());
    checksum = Fnv1a(checksum, pending.frames.data(), pending.frames.size());
    if (checksum != r.checksum) break;
    position += sizeof r + r.length + framesLength;
    records.push_back(std::move(pending));
  }
  return records;
}

std::string DirectoryOfPath(const char* aiszPath) {
  const char* slash = strrchr(aiszPath, '/');
  return slash ? std::string(aiszPath, static_cast<size_t>(slash - aiszPath) + 1) : std::string("./");
}

// Starts a new generation: no record written so far is played again. The records go with their
// room: the journal keeps only its first block, and grows again record by record.
bool ResetJournal(int aiFd, const char* aiszPath, bool aibCreated, JournalState* aoState) {
  if (ftruncate(aiFd, static_cast<off_t>(kJournalRecordsAt)) != 0) return false;
  const uint64_t size = kJournalRecordsAt;
  JournalState state;
  memset(&state.head, 0, sizeof state.head);
  memcpy(state.head.magic, kHeadMagic, sizeof kHeadMagic);
  state.head.generation = NewGeneration();
  RaceTextCopy(state.head.bootId, sizeof state.head.bootId, BootId());
  state.head.checksum = FieldsChecksum(state.head);
  memset(&state.mark, 0, sizeof state.mark);
  memcpy(state.mark.magic, kMarkMagic, sizeof kMarkMagic);
  state.mark.generation = state.head.generation;
  state.mark.position = kJournalRecordsAt;
  state.mark.checksum = FieldsChecksum(state.mark);
  unsigned char block[sizeof(JournalHead) + sizeof(JournalMark)];
  memcpy(block, &state.head, sizeof state.head);
  memcpy(block + sizeof state.head, &state.mark, sizeof state.mark);
  if (!WriteAt(aiFd, block, sizeof block, 0) || !DataSync(aiFd)) return false;
  if (aibCreated && CFileSystem::DirSync(DirectoryOfPath(aiszPath).c_str()) != VELKORERR_Success) return false;
  VelkorFileFaultPoint("journal-reset", aiszPath);
  state.size = size;
  state.headValid = true;
  state.markTrusted = true;
  if (aoState) *aoState = state;
  return true;
}

// Records the last record played; not flushed (see the mark).
bool WriteMark(int aiFd, JournalMark* aioMark, uint64_t aiSequence, uint64_t aiPosition) {
  aioMark->sequence = aiSequence;
  aioMark->position = aiPosition;
  aioMark->checksum = FieldsChecksum(*aioMark);
  return WriteAt(aiFd, aioMark, sizeof *aioMark, sizeof(JournalHead));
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

VELKORERR ReadAll(void* apHandle, unsigned char* apData, uint64_t aiLength) {
  uint64_t done = 0;
  while (done < aiLength) {
    const unsigned want = static_cast<unsigned>(aiLength - done < (1u << 30) ? aiLength - done : (1u << 30));
    unsigned got = 0;
    if (CFileSystem::FileRead(apHandle, apData + done, want, &got) != VELKORERR_Success || got == 0)
      return VELKORERR_Failure;
    done += got;
  }
  return VELKORERR_Success;
}

// Hash of the aiLength bytes before aiOffset in the open file; false when they cannot be read.
bool PrefixHash(void* apHandle, uint64_t aiOffset, uint64_t aiLength, uint64_t* aoHash) {
  unsigned char bytes[256];
  if (aiLength > sizeof bytes || aiLength > aiOffset) return false;
  if (CFileSystem::FileSeek(apHandle, CFileSystem::SeekType_Begin, static_cast<int64_t>(aiOffset - aiLength)) !=
      VELKORERR_Success)
    return false;
  if (aiLength && ReadAll(apHandle, bytes, aiLength) != VELKORERR_Success) return false;
  *aoHash = Fnv1a(kFnvBasis, bytes, static_cast<size_t>(aiLength));
  return true;
}

// Plays the records in order into the file and flushes it. The bytes before the lowest offset of
// the records were never written since the journal's generation began, so they must still be the
// ones its record saw: else the file was replaced and the journal is not its own (Failure).
// Timeout when the file could not be written. *aoChanged: a byte of the file was changed.
VELKORERR PlayRecords(const char* aiszPath, const std::vector<PendingRecord>& aRecords, unsigned aiTimeoutMs,
                      bool* aoChanged) {
  *aoChanged = false;
  if (!CFileSystem::FileExists(aiszPath)) return VELKORERR_Failure;
  void* target = nullptr;
  if (CFileSystem::FileOpen(aiszPath, "r+b", &target, aiTimeoutMs) != VELKORERR_Success) return VELKORERR_Timeout;
  uint64_t size = CFileSystem::FileGetSize(target);
  const PendingRecord* lowest = &aRecords.front();
  for (const PendingRecord& pending : aRecords)
    if (pending.record.offset < lowest->record.offset) lowest = &pending;
  uint64_t prefix = 0;
  if (size < lowest->record.offset ||
      !PrefixHash(target, lowest->record.offset, lowest->record.prefixLength, &prefix) ||
      prefix != lowest->record.prefixHash) {
    CFileSystem::FileClose(&target);
    return VELKORERR_Failure;
  }
  // Every byte at or past a later record's offset is written again or cut by that record: a record
  // is played only up to the lowest offset of those after it. What it plays must follow the end that
  // the file has by then; a record that begins past it was never made for this file, and nothing of
  // the journal is played (so a journal never makes the file larger than its records).
  const size_t count = aRecords.size();
  std::vector<uint64_t> until(count, UINT64_MAX);
  for (size_t i = count - 1; i > 0; --i) until[i - 1] = std::min(until[i], aRecords[i].record.offset);
  uint64_t reach = size;
  for (size_t i = 0; i < count; ++i) {
    const JournalRecord& r = aRecords[i].record;
    if (r.offset >= until[i]) continue;
    if (r.offset > reach) {
      CFileSystem::FileClose(&target);
      return VELKORERR_Failure;
    }
    const uint64_t end = r.offset + r.length;
    reach = end <= until[i] ? end : std::max(reach, until[i]);
  }
  VELKORERR result = VELKORERR_Success;
  std::vector<unsigned char> held;
  for (size_t i = 0; i < count && result == VELKORERR_Success; ++i) {
    const PendingRecord& pending = aRecords[i];
    const JournalRecord& r = pending.record;
    if (r.offset >= until[i]) continue;
    const bool whole = r.offset + r.length <= until[i];
    const uint64_t length = whole ? r.length : until[i] - r.offset;
    // Lines already in place are not written again: after a clean restart nothing changes.
    bool same = size >= r.offset + length;
    if (same && length) {
      held.resize(static_cast<size_t>(length));
      same = CFileSystem::FileSeek(target, CFileSystem::SeekType_Begin, static_cast<int64_t>(r.offset)) ==
                 VELKORERR_Success &&
             ReadAll(target, held.data(), length) == VELKORERR_Success &&
             memcmp(held.data(), pending.lines.data(), static_cast<size_t>(length)) == 0;
    }
    if (!same) {
      if (CFileSystem::FileSeek(target, CFileSystem::SeekType_Begin, static_cast<int64_t>(r.offset)) !=
              VELKORERR_Success ||
          WriteAll(target, pending.lines.data(), length) != VELKORERR_Success) {
        result = VELKORERR_Timeout;
        break;
      }
      *aoChanged = true;
      VelkorFileFaultPoint("replay-written", aiszPath);
    }
    if (!whole) {
      size = std::max(size, r.offset + length);
      continue;
    }
    if (size != r.offset + r.length) {
      if (CFileSystem::FileTruncate(target, static_cast<int64_t>(r.offset + r.length)) != VELKORERR_Success) {
        result = VELKORERR_Timeout;
        break;
      }
      *aoChanged = true;
    }
    size = r.offset + r.length;
  }
  if (result == VELKORERR_Success && CFileSystem::FileSync(target) != VELKORERR_Success) result = VELKORERR_Timeout;
  CFileSystem::FileClose(&target);
  return result;
}

// The file's lines are on the disk: the journal may forget them.
bool FlushFile(const char* aiszPath, unsigned aiTimeoutMs) {
  if (!CFileSystem::FileExists(aiszPath)) return true;
  void* target = nullptr;
  if (CFileSystem::FileOpen(aiszPath, "r+b", &target, aiTimeoutMs) != VELKORERR_Success)
    return !CFileSystem::FileExists(aiszPath);
  const bool synced = CFileSystem::FileSync(target) == VELKORERR_Success;
  CFileSystem::FileClose(&target);
  return synced;
}

}  // namespace

void DataFileJournalSetBootId(const char* aiszBootId) { BootIdOverride() = aiszBootId ? aiszBootId : ""; }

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

  // The record's header and the lines, written to the journal at once; room for them all at once.
  unsigned count = 0;
  for (mylist<CDataFileElement>::node* node = first; node; node = node->next) ++count;
  CBuffer lines(0);
  lines.Reallocate(static_cast<unsigned>(sizeof(JournalRecord)) + 4096 + count * 128u, 4096);
  JournalRecord blank;
  memset(&blank, 0, sizeof blank);
  JournalRecord record = blank;
  lines.Append(reinterpret_cast<const unsigned char*>(&blank), sizeof blank, true, 4096);
  std::vector<std::pair<CDataFileElement*, uint64_t>> placed;
  for (mylist<CDataFileElement>::node* node = first; node; node = node->next) {
    const unsigned before = lines.GetUsefulLength() - static_cast<unsigned>(sizeof blank);
    node->e->DumpInto(&lines);
    placed.emplace_back(node->e, before);
  }
  const uint64_t length = lines.GetUsefulLength() - sizeof blank;
  // The frames whose change these lines hold follow them in the journal record.
  for (const auto& frame : ciFramesOfNextWrite) {
    unsigned char entry[kFrameEntrySize];
    memcpy(entry, &frame.first, 4);
    memcpy(entry + 4, &frame.second, 8);
    lines.Append(entry, sizeof entry, true, 4096);
  }
  const uint64_t framesLength = static_cast<uint64_t>(ciFramesOfNextWrite.size()) * kFrameEntrySize;
  record.frameCount = static_cast<uint32_t>(ciFramesOfNextWrite.size());

  void* target = nullptr;
  if (CFileSystem::FileOpen(ciszPath, "r+b", &target, kWriteTimeoutMs) != VELKORERR_Success) return VELKORERR_Failure;
  memcpy(record.magic, kRecordMagic, sizeof kRecordMagic);
  record.offset = start;
  record.length = length;
  record.prefixLength = static_cast<uint32_t>(start < 256 ? start : 256);
  if (CFileSystem::FileGetSize(target) != ciDiskSize ||
      !PrefixHash(target, start, record.prefixLength, &record.prefixHash)) {
    CFileSystem::FileClose(&target);
    return VELKORERR_Failure;
  }

  bool created = false;
  int fd = open(ciszJournalPath, O_RDWR | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = open(ciszJournalPath, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    created = fd >= 0;
  }
  if (fd < 0 && CFileSystem::FileExists(ciszJournalPath)) {
    CFileSystem::FileClose(&target);
    return VELKORERR_Failure;
  }
  if (fd >= 0) VelkorFileFaultPoint("journal-open", ciszJournalPath);
  JournalState state;
  if (fd >= 0) state = ReadJournalState(fd);
  // Without the journal the lines may still be written in place, unless it holds records that a
  // later recovery would play over them; those it holds and that were played go once flushed.
  bool mayWriteInPlace = true;
  bool holdsRecords = false;
  bool usable = fd >= 0;
  if (fd < 0) {
    // No journal, and none can be made.
  } else if (!state.headValid) {
    // Nothing in it may be played: it starts afresh.
    usable = ResetJournal(fd, ciszJournalPath, created, &state);
    holdsRecords = usable;
  } else if (!state.markTrusted) {
    usable = false;  // the whole write plays what it holds first
    mayWriteInPlace = false;
  } else {
    holdsRecords = true;
    // A record after the mark was not played (a program stopped in its write): not over it.
    JournalRecord next;
    if (state.mark.position + sizeof next <= state.size && ReadAt(fd, &next, sizeof next, state.mark.position) &&
        !memcmp(next.magic, kRecordMagic, sizeof kRecordMagic) && next.generation == state.head.generation &&
        next.sequence == state.mark.sequence + 1) {
      usable = false;
      mayWriteInPlace = false;
    }
  }
  if (usable && state.mark.position > kJournalRecordsAt &&
      state.mark.position + sizeof record + length + framesLength > kJournalCapacity) {
    // Checkpoint: the lines played so far reach the disk, then the journal starts again.
    usable = CFileSystem::FileSync(target) == VELKORERR_Success;
    VelkorFileFaultPoint("checkpoint-synced", ciszPath);
    usable = usable && ResetJournal(fd, ciszJournalPath, false, &state);
  }
  unsigned char* bytes = lines.GetBuffer();
  if (usable) {
    record.generation = state.head.generation;
    record.sequence = state.mark.sequence + 1;
    record.checksum = Fnv1a(FieldsChecksum(record), bytes + sizeof record, static_cast<size_t>(length + framesLength));
    memcpy(bytes, &record, sizeof record);
    // The record is whole on the disk before the first byte of the file changes: the only flush.
    usable = WriteDurably(fd, bytes, static_cast<size_t>(sizeof record + length + framesLength), state.mark.position);
    // A record that did not fit leaves no part of itself, nor its room.
    if (!usable && ftruncate(fd, static_cast<off_t>(state.mark.position)) != 0) mayWriteInPlace = false;
  }
  if (!usable) {
    // Every record it holds is played: when the journal cannot take this write (no room left on
    // the disk), the file is flushed, the journal emptied, which needs no room, and the changed end
    // written in place and flushed: it needs only the room of its own lines.
    const bool emptied = mayWriteInPlace && (!holdsRecords || (CFileSystem::FileSync(target) == VELKORERR_Success &&
                                                               ftruncate(fd, 0) == 0 && DataSync(fd)));
    if (fd >= 0) close(fd);
    if (!emptied) {
      CFileSystem::FileClose(&target);
      return VELKORERR_Failure;
    }
    if (CFileSystem::FileSeek(target, CFileSystem::SeekType_Begin, static_cast<int64_t>(start)) != VELKORERR_Success ||
        WriteAll(target, bytes + sizeof record, length) != VELKORERR_Success ||
        (start + length < ciDiskSize &&
         CFileSystem::FileTruncate(target, static_cast<int64_t>(start + length)) != VELKORERR_Success) ||
        CFileSystem::FileSync(target) != VELKORERR_Success) {
      // Part of the lines may be there: the next write is the whole file.
      CFileSystem::FileClose(&target);
      cibDiskImageValid = false;
      return VELKORERR_Timeout;
    }
    CFileSystem::FileClose(&target);
    LogSystem("CDataFile(%s): no room for the journal, the changed end was written in place", ciszPath);
    ciFramesOfNextWrite.clear();
    PlaceWrittenLines(placed, start, length, aibReRead);
    return VELKORERR_Success;
  }
  VelkorFileFaultPoint("journal-synced", ciszJournalPath);
  // In place, through the page cache that every reader shares; the journal holds it until the
  // next checkpoint flushes the file.
  VELKORERR played = VELKORERR_Success;
  if (CFileSystem::FileSeek(target, CFileSystem::SeekType_Begin, static_cast<int64_t>(start)) != VELKORERR_Success ||
      WriteAll(target, bytes + sizeof record, length) != VELKORERR_Success)
    played = VELKORERR_Timeout;
  if (played == VELKORERR_Success) VelkorFileFaultPoint("suffix-written", ciszPath);
  // Lines that end before the old end leave the rest of it to cut.
  if (played == VELKORERR_Success && start + length < ciDiskSize &&
      CFileSystem::FileTruncate(target, static_cast<int64_t>(start + length)) != VELKORERR_Success)
    played = VELKORERR_Timeout;
  CFileSystem::FileClose(&target);
  if (played != VELKORERR_Success) {
    close(fd);
    // The record stays to be played by the next read or write of any program.
    cibDiskImageValid = false;
    return VELKORERR_Timeout;
  }
  VelkorFileFaultPoint("suffix-cut", ciszPath);
  WriteMark(fd, &state.mark, record.sequence, state.mark.position + sizeof record + length + framesLength);
  ciFramesOfNextWrite.clear();
  close(fd);
  VelkorFileFaultPoint("journal-marked", ciszJournalPath);

  PlaceWrittenLines(placed, start, length, aibReRead);
  return VELKORERR_Success;
}

void CDataFile::PlaceWrittenLines(const std::vector<std::pair<CDataFileElement*, uint64_t>>& aPlaced, uint64_t aiStart,
                                  uint64_t aiLength, bool aibReRead) {
  for (size_t i = 0; i < aPlaced.size(); ++i) {
    const uint64_t end = i + 1 < aPlaced.size() ? aPlaced[i + 1].second : aiLength;
    aPlaced[i].first->ciFileOffset = aiStart + aPlaced[i].second;
    aPlaced[i].first->ciLineLength = static_cast<uint32_t>(end - aPlaced[i].second);
  }
  ciDiskSize = aiStart + aiLength;
  ciDiskSignature = CFileSystem::FileGetSignature(ciszPath);
  if (!aibReRead) ciFileSignature = ciDiskSignature;
  ciDirtyFrom = UINT64_MAX;
}

void CDataFile::CompleteInterruptedWrite() {
  ciElementsReadWriteMutex.Obtain();
  RecoverJournal();
  ciElementsReadWriteMutex.Release();
}

bool CDataFile::RecoverJournal() {
  const int fd = open(ciszJournalPath, O_RDWR | O_CLOEXEC);
  if (fd < 0) return true;
  const JournalState state = ReadJournalState(fd);
  if (!state.headValid) {
    // Never begun, or torn while a new generation began: the file was flushed before.
    close(fd);
    return true;
  }
  if (!cibJournalFramesRead) {
    // Once, before anything here starts the journal again: the frames whose change is in the file.
    cibJournalFramesRead = true;
    for (const PendingRecord& pending : ScanRecords(fd, state, kJournalRecordsAt, 1)) {
      for (size_t at = 0; at + kFrameEntrySize <= pending.frames.size(); at += kFrameEntrySize) {
        uint32_t number = 0;
        uint64_t stamp = 0;
        memcpy(&number, pending.frames.data() + at, 4);
        memcpy(&stamp, pending.frames.data() + at + 4, 8);
        ciJournalFrames.insert(std::make_pair(number, stamp));
      }
    }
  }
  // Since the machine started the mark tells what was played; else everything since the head.
  const std::vector<PendingRecord> records =
      state.markTrusted ? ScanRecords(fd, state, state.mark.position, state.mark.sequence + 1)
                        : ScanRecords(fd, state, kJournalRecordsAt, 1);
  if (records.empty()) {
    // Nothing since the head: the journal goes on under this start of the machine.
    if (!state.markTrusted) ResetJournal(fd, ciszJournalPath, false, nullptr);
    close(fd);
    return true;
  }
  bool changed = false;
  const VELKORERR played = PlayRecords(ciszPath, records, kWriteTimeoutMs, &changed);
  if (played == VELKORERR_Success) {
    if (changed) {
      LogSystem("CDataFile(%s): an interrupted write was completed from its journal", ciszPath);
      cibDiskImageValid = false;
    }
    // The frames whose change the file now holds stay known in the new generation, in a record of
    // no lines: the program whose frames they are may not have read the journal yet.
    std::vector<unsigned char> frames;
    for (const PendingRecord& pending : ScanRecords(fd, state, kJournalRecordsAt, 1))
      frames.insert(frames.end(), pending.frames.begin(), pending.frames.end());
    JournalState fresh;
    if (ResetJournal(fd, ciszJournalPath, false, &fresh) && !frames.empty()) AppendFramesRecord(fd, &fresh, frames);
  } else if (played == VELKORERR_Failure) {
    // The file no longer holds the lines before the journal's: it was replaced since.
    LogSystem("CDataFile(%s): a journal that no longer fits the file was dropped", ciszPath);
    ResetJournal(fd, ciszJournalPath, false, nullptr);
  }
  close(fd);
  return played != VELKORERR_Timeout;
}

void CDataFile::AppendFramesRecord(int aiFd, void* apState, const std::vector<unsigned char>& aFrames) {
  JournalState& state = *static_cast<JournalState*>(apState);
  void* target = nullptr;
  if (CFileSystem::FileOpen(ciszPath, "rb", &target, kOpenTimeoutMs) != VELKORERR_Success) return;
  JournalRecord record;
  memset(&record, 0, sizeof record);
  memcpy(record.magic, kRecordMagic, sizeof kRecordMagic);
  record.offset = CFileSystem::FileGetSize(target);
  record.prefixLength = static_cast<uint32_t>(record.offset < 256 ? record.offset : 256);
  const bool hashed = PrefixHash(target, record.offset, record.prefixLength, &record.prefixHash);
  CFileSystem::FileClose(&target);
  if (!hashed) return;
  record.frameCount = static_cast<uint32_t>(aFrames.size() / kFrameEntrySize);
  record.generation = state.head.generation;
  record.sequence = state.mark.sequence + 1;
  record.checksum = Fnv1a(FieldsChecksum(record), aFrames.data(), aFrames.size());
  std::vector<unsigned char> bytes(sizeof record + aFrames.size());
  memcpy(bytes.data(), &record, sizeof record);
  memcpy(bytes.data() + sizeof record, aFrames.data(), aFrames.size());
  if (WriteDurably(aiFd, bytes.data(), bytes.size(), state.mark.position))
    WriteMark(aiFd, &state.mark, record.sequence, state.mark.position + bytes.size());
}

VELKORERR CDataFile::RetireJournal() {
  if (!CFileSystem::FileExists(ciszJournalPath)) return VELKORERR_Success;
  // What it holds goes into the file first, and reaches the disk before the journal forgets it;
  // while the file cannot take it, nothing is written over the file.
  if (!RecoverJournal()) return VELKORERR_Failure;
  const int fd = open(ciszJournalPath, O_RDWR | O_CLOEXEC);
  if (fd < 0) return CFileSystem::FileExists(ciszJournalPath) ? VELKORERR_Failure : VELKORERR_Success;
  // Emptied, which needs no room on a full disk: the next changed end begins it again.
  const bool done = FlushFile(ciszPath, kWriteTimeoutMs) && ftruncate(fd, 0) == 0 && DataSync(fd);
  close(fd);
  return done ? VELKORERR_Success : VELKORERR_Failure;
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
