/*
 * Keeps the records of a race in memory and turns them into lines of the data file and back.
 * CDataFileElement holds the index, the times and the UTC text, and its operator new and delete
 * draw small records from one process-wide pool guarded by a mutex. A derived DumpInto builds its
 * line in a local buffer and hands it to AppendLine; the matching ParseCSV finds the split fields
 * by format version and leaves the common ones to ParseCommonFields. A copied passing loses its
 * team links, while an assigned one takes them over.
 */
#include "DataFileElements.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <pthread.h>
#include <sys/mman.h>

#include "CBuffer.h"
#include "CThread.h"
#include "RaceText.h"
#include "VelkorTime.h"

namespace {

// Longest text a line can carry back: a field of a split line holds at most this many bytes, so a
// longer extra data would read back shorter than it was written.
const size_t kLineFieldMax = CDataFile_FIELD_SIZE - 1;

// The shared last step of the DumpInto methods: with a null buffer the finished line is dropped
// without an error.
void AppendLine(CBuffer* apBuffer, const char* aiszLine) {
  if (apBuffer) apBuffer->AppendString(aiszLine, true, 500);
}

// Keeps the low eight bits of the parsed number, so 300 is stored as 44 and -1 as 255; the values
// 0 to 255 that DumpInto writes come back unchanged.
uint8_t Low8(const char* aiszText) { return static_cast<uint8_t>(RaceParseInt32(aiszText) & 0xFF); }

}  // namespace

// ---- CDataFileElement

CDataFileElement::CDataFileElement(uint32_t aiIndex) : ciRealTimeMS(0), ciRelativeTimeMS(0), ciIndex(aiIndex) {
  ciszUTCTime[0] = 0;
}

// The initialisers in the class run before this body, so a copy starts with ciFileOffset at
// UINT64_MAX and ciLineLength at 0.
CDataFileElement::CDataFileElement(const CDataFileElement& other) { *this = other; }

// ciFileOffset and ciLineLength are not assigned: the target keeps its own place in the file,
// whatever record its new values came from.
CDataFileElement& CDataFileElement::operator=(const CDataFileElement& other) {
  if (this == &other) return *this;
  ciRealTimeMS = other.ciRealTimeMS;
  ciRelativeTimeMS = other.ciRelativeTimeMS;
  ciIndex = other.ciIndex;
  memcpy(ciszUTCTime, other.ciszUTCTime, sizeof ciszUTCTime);
  return *this;
}

CDataFileElement::~CDataFileElement() {}

namespace {

#if defined(__SANITIZE_ADDRESS__)
// Under the address sanitizer records come from the heap one by one, so a use after delete can be
// noticed; a pooled place would be handed out again and hide it.
#define DATAFILE_RECORD_POOL 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DATAFILE_RECORD_POOL 0
#endif
#endif
#ifndef DATAFILE_RECORD_POOL
#define DATAFILE_RECORD_POOL 1
#endif

#if DATAFILE_RECORD_POOL
// Free lists by size in steps of 64 bytes; blocks are never given back, only reused (a race's
// records are freed when the race changes, and the next race takes their places).
class CRecordPool {
 public:
  // Sizes are rounded up to whole steps: 65 bytes give slot (65 + 63) / 64 = 2, a place of 128
  // bytes. Take and Give must compute the slot alike, or a place would land in the list of another
  // size.
  static const size_t kStep = 64;
  static const size_t kLargest = 2048;
  // Must stay a power of two, since NewBlock rounds addresses with the mask kBlock - 1.
  static const size_t kBlock = 2u << 20;

  void* Take(size_t aiSize) {
    const size_t slot = (aiSize + kStep - 1) / kStep;
    std::lock_guard<std::mutex> guard(ciMutex);
    // A freed place of the same slot goes out first, the latest freed before older ones, and no
    // block space is used for it.
    if (FreeRecord* record = ciFree[slot]) {
      ciFree[slot] = record->next;
      return record;
    }
    const size_t bytes = slot * kStep;
    // The rest of the old block, at most 1984 bytes, is abandoned when a new one takes over.
    // ciNext and ciLeft change only once a block is in hand, so after a failed mapping smaller
    // records can still use that rest.
    if (ciLeft < bytes) {
      char* block = ciSpare;
      ciSpare = nullptr;
      if (!block) block = NewBlock();
      // Without a block, from the heap: given back to the pool all the same, as a place of its size.
      if (!block) return ::operator new(bytes);
      ciNext = block;
      ciLeft = kBlock;
    }
    void* record = ciNext;
    ciNext += bytes;
    ciLeft -= bytes;
    // Starts when less than 1 MiB of the block is left. cibPreparing allows one preparer at a
    // time; it is cleared when the thread cannot start or has done its work, so a later Take can
    // try again.
    if (ciLeft < kBlock / 2 && !ciSpare && !cibPreparing) {
      // The next block is made present beside the work that fills this one, not in its way.
      cibPreparing = true;
      pthread_t preparer;
      if (VELKOR_CreateThread(&preparer, nullptr, &CRecordPool::PrepareSpare, this) == 0)
        pthread_detach(preparer);
      else
        cibPreparing = false;
    }
    return record;
  }
  void Give(void* apRecord, size_t aiSize) {
    const size_t slot = (aiSize + kStep - 1) / kStep;
    std::lock_guard<std::mutex> guard(ciMutex);
    // The link is written into the freed place itself, so the free lists need no memory of their
    // own; even the smallest place, 64 bytes, has room for it.
    FreeRecord* record = static_cast<FreeRecord*>(apRecord);
    record->next = ciFree[slot];
    ciFree[slot] = record;
  }

 private:
  struct FreeRecord {
    FreeRecord* next;
  };
  static void* PrepareSpare(void* apPool) {
    CRecordPool* pool = static_cast<CRecordPool*>(apPool);
    // Mapped and filled before the lock is taken, so Take and Give in other threads do not wait
    // while the pages are made present.
    char* spare = NewBlock();
    std::lock_guard<std::mutex> guard(pool->ciMutex);
    if (pool->ciSpare && spare)
      munmap(spare, kBlock);
    else
      pool->ciSpare = spare;
    pool->cibPreparing = false;
    return nullptr;
  }
  // A block on a boundary of its size, made of one large page where the system allows it, and
  // present at return: one page to find instead of hundreds as records fill it.
  static char* NewBlock() {
    // Twice the size is asked for because mmap aligns only to pages: somewhere in that area there
    // is a whole block that starts on a kBlock boundary.
    void* area = mmap(nullptr, 2 * kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) return nullptr;
    char* start = static_cast<char*>(area);
    // Rounds up to the next boundary: a start ending in 0x123000 becomes 0x200000. The 0xDD000
    // bytes before the block and the 0x123000 bytes after it are then unmapped.
    char* block = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(start) + kBlock - 1) & ~(uintptr_t)(kBlock - 1));
    if (block > start) munmap(start, static_cast<size_t>(block - start));
    if (block + kBlock < start + 2 * kBlock) munmap(block + kBlock, static_cast<size_t>(start + 2 * kBlock - (block + kBlock)));
#ifdef MADV_HUGEPAGE
    // Has to come before the pages are first touched, so that the faults below can be met with a
    // large page.
    madvise(block, kBlock, MADV_HUGEPAGE);
#endif
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
    // A kernel that does not know this advice refuses it, and one write in each 4096 bytes brings
    // the pages in instead. The zero changes nothing, as fresh anonymous memory already reads as
    // zero.
    if (madvise(block, kBlock, MADV_POPULATE_WRITE) != 0)
      for (size_t at = 0; at < kBlock; at += 4096) block[at] = 0;
    return block;
  }
  // Guards the members below; Take and Give hold it throughout, PrepareSpare only to hand over its
  // block.
  std::mutex ciMutex;
  // Indexed by slot, 1 to 32 for sizes up to kLargest; entry 0 stays empty because no object has
  // size 0.
  FreeRecord* ciFree[kLargest / kStep + 1] = {};
  char* ciNext = nullptr;
  size_t ciLeft = 0;
  char* ciSpare = nullptr;
  bool cibPreparing = false;
};

CRecordPool& RecordPool() {
  // Never destroyed: records may outlive every static of the program.
  static CRecordPool* pool = new CRecordPool();
  return *pool;
}
#endif

}  // namespace

// The size test must match the one in operator delete, or a heap record would end in the pool's
// lists or a pooled one in the heap.
void* CDataFileElement::operator new(size_t aiSize) {
#if DATAFILE_RECORD_POOL
  if (aiSize <= CRecordPool::kLargest) return RecordPool().Take(aiSize);
#endif
  return ::operator new(aiSize);
}

// Through the virtual destructor aiSize is the size of the real record even when it is deleted by
// a base pointer, so Give finds the slot that Take used.
void CDataFileElement::operator delete(void* apRecord, size_t aiSize) {
  if (!apRecord) return;
#if DATAFILE_RECORD_POOL
  if (aiSize <= CRecordPool::kLargest) {
    RecordPool().Give(apRecord, aiSize);
    return;
  }
#else
  (void)aiSize;
#endif
  ::operator delete(apRecord);
}

void CDataFileElement::SetRealTimeMS(uint64_t aiRealTimeMS, bool aibComputeUTC) {
  ciRealTimeMS = aiRealTimeMS;
  if (aibComputeUTC) ComputeUTCTimeFromRealTimeMS();
}

// Null is taken as an empty text, and the copy is limited to the 40 bytes of ciszUTCTime,
// terminator included.
void CDataFileElement::SetUTCTime(const char* aiszUTCTime) {
  if (!aiszUTCTime) aiszUTCTime = "";
  VELKOR_ASSERT_TEXT(strlen(aiszUTCTime) < sizeof(ciszUTCTime), "strlen(aiszUTCTime)<sizeof(ciszUTCTime)");
  RaceFieldCopy(ciszUTCTime, sizeof ciszUTCTime, aiszUTCTime);
}

void CDataFileElement::ComputeUTCTimeFromRealTimeMS() {
  // Every new passing gets its text: the date is made once a day, the time of day put after it.
  const uint64_t kDayMs = 86400000ull;
  // From year 10000 on the full form keeps the text's width: it alone makes those.
  const uint64_t kYear10000Ms = 253402300800000ull;
  if (ciRealTimeMS >= kYear10000Ms) {
    TimeInMillisec1970ToHumanYYYYMMDDTHHIISSZ(ciRealTimeMS, ciszUTCTime, false, "Z");
    return;
  }
  // One cache per thread, so no lock is needed. The start value matches no possible day, which
  // makes the first call fill cachedDate before it is read.
  thread_local uint64_t cachedDay = ~0ull;
  thread_local char cachedDate[sizeof ciszUTCTime];
  const uint64_t day = ciRealTimeMS / kDayMs;
  if (day != cachedDay) {
    TimeInMillisec1970ToHumanYYYYMMDDTHHIISSZ(day * kDayMs, cachedDate, false, "");
    cachedDate[11] = 0;  // "YYYY-MM-DDT"
    cachedDay = day;
  }
  // For 1700000000000 ms the day is 19675 and 80000000 ms remain: 80000 seconds, split into 22, 13
  // and 20, so the text is 2023-11-14T22:13:20Z. Milliseconds are cut off, not rounded.
  const unsigned seconds = static_cast<unsigned>(ciRealTimeMS % kDayMs / 1000);
  const unsigned parts[3] = {seconds / 3600, seconds / 60 % 60, seconds % 60};
  memcpy(ciszUTCTime, cachedDate, 11);
  char* p = ciszUTCTime + 11;
  for (unsigned i = 0; i < 3; ++i) {
    *p++ = static_cast<char>('0' + parts[i] / 10);
    *p++ = static_cast<char>('0' + parts[i] % 10);
    *p++ = i < 2 ? ':' : 'Z';
  }
  *p = 0;
}

void CDataFileElement::ParseCommonFields(unsigned aiVersion, char aiFields[][CDataFile_FIELD_SIZE],
                                         const char* aiszUTCField) {
  ciIndex = static_cast<uint32_t>(RaceParseInt32(aiFields[0]));
  ciRealTimeMS = static_cast<uint64_t>(RaceParseInt64(aiFields[1]));
  // ciRealTimeMS must already be set here, since the version 2 text is derived from it;
  // aiszUTCField is then not looked at.
  if (aiVersion <= 2)
    ComputeUTCTimeFromRealTimeMS();
  else
    RaceFieldCopy(ciszUTCTime, sizeof ciszUTCTime, aiszUTCField);
}

// ---- CTransponderInfo

CTransponderInfo::CTransponderInfo(uint32_t aiIndex)
    : CDataFileElement(aiIndex),
      cpPreviousTransponderFromSameTeam(nullptr),
      cpNextTransponderFromSameTeam(nullptr),
      cDiscontinuousDecoderTime(0),
      ciDecoderIndex(0),
      ciBclQuality(0),
      ciHits(0),
      ciBatt(0),
      ciManuallyAdd(0),
      ciIgnore(0),
      ciStatus(0),
      ciFinisher(0),
      ciTeamCacheUseCount(0),
      ciStandCacheUseCount(0),
      ciCachedLastStandTime(0) {
  ciszTeamDummyName[0] = 0;
  ciszTransponderName[0] = 0;
  // A passing whose number is never set therefore writes 0 in that field instead of leaving it
  // empty.
  strcpy(ciszBclNum, "0");
  ciszG3GPSTime[0] = 0;
  ciszGPSQOrTranspType[0] = 0;
  ciszCachedTeamName[0] = 0;
  ciszCachedTeamCategory[0] = 0;
  ciszCachedTeamNumber[0] = 0;
}

CTransponderInfo::CTransponderInfo(const CTransponderInfo& other) : CDataFileElement(other) {
  // A copy is made of every passing taken into the results: its display cache starts unused, so
  // its texts are not copied.
  CopyRecordFields(other);
  cpPreviousTransponderFromSameTeam = nullptr;
  cpNextTransponderFromSameTeam = nullptr;
  ciTeamCacheUseCount = 0;
  ciszCachedTeamName[0] = 0;
  ciszCachedTeamCategory[0] = 0;
  ciszCachedTeamNumber[0] = 0;
  ciStandCacheUseCount = 0;
  ciCachedLastStandTime = other.ciCachedLastStandTime;
}

CTransponderInfo& CTransponderInfo::operator=(const CTransponderInfo& other) {
  if (this == &other) return *this;
  CDataFileElement::operator=(other);
  CopyRecordFields(other);
  cpPreviousTransponderFromSameTeam = other.cpPreviousTransponderFromSameTeam;
  cpNextTransponderFromSameTeam = other.cpNextTransponderFromSameTeam;
  ciTeamCacheUseCount = other.ciTeamCacheUseCount;
  memcpy(ciszCachedTeamName, other.ciszCachedTeamName, sizeof ciszCachedTeamName);
  memcpy(ciszCachedTeamCategory, other.ciszCachedTeamCategory, sizeof ciszCachedTeamCategory);
  memcpy(ciszCachedTeamNumber, other.ciszCachedTeamNumber, sizeof ciszCachedTeamNumber);
  ciStandCacheUseCount = other.ciStandCacheUseCount;
  ciCachedLastStandTime = other.ciCachedLastStandTime;
  return *this;
}

// Used by both the copy constructor and the assignment, so a field added to the record must be
// added here to survive either. The callers treat links and caches themselves, because they differ
// there.
void CTransponderInfo::CopyRecordFields(const CTransponderInfo& other) {
  memcpy(ciszTeamDummyName, other.ciszTeamDummyName, sizeof ciszTeamDummyName);
  cDiscontinuousDecoderTime = other.cDiscontinuousDecoderTime;
  memcpy(ciszTransponderName, other.ciszTransponderName, sizeof ciszTransponderName);
  ciDecoderIndex = other.ciDecoderIndex;
  memcpy(ciszBclNum, other.ciszBclNum, sizeof ciszBclNum);
  ciBclQuality = other.ciBclQuality;
  ciHits = other.ciHits;
  ciBatt = other.ciBatt;
  ciManuallyAdd = other.ciManuallyAdd;
  ciIgnore = other.ciIgnore;
  ciStatus = other.ciStatus;
  ciFinisher = other.ciFinisher;
  memcpy(ciszG3GPSTime, other.ciszG3GPSTime, sizeof ciszG3GPSTime);
  memcpy(ciszGPSQOrTranspType, other.ciszGPSQOrTranspType, sizeof ciszGPSQOrTranspType);
}

CTransponderInfo::~CTransponderInfo() {}

void CTransponderInfo::SetTransponderName(const char* aiszId) {
  RaceFieldCopy(ciszTransponderName, sizeof ciszTransponderName, aiszId);
  // 7 + 20 = 27 of the 128 bytes are needed at most. The dummy name is built from the stored id,
  // not from the argument, so an id that was cut is the same in both.
  static_assert(sizeof ciszTeamDummyName >= 7 + sizeof ciszTransponderName, "the whole id fits");
  memcpy(ciszTeamDummyName, "Transp#", 7);
  memcpy(ciszTeamDummyName + 7, ciszTransponderName, strlen(ciszTransponderName) + 1);
}

void CTransponderInfo::SetBclNum(const char* aiszBclNum) { RaceFieldCopy(ciszBclNum, sizeof ciszBclNum, aiszBclNum); }

void CTransponderInfo::SetG3GPSTime(const char* aiszText) {
  RaceFieldCopy(ciszG3GPSTime, sizeof ciszG3GPSTime, aiszText);
}

void CTransponderInfo::SetGPSQOrTranspType(const char* aiszText) {
  RaceFieldCopy(ciszGPSQOrTranspType, sizeof ciszGPSQOrTranspType, aiszText);
}

// A forced passing counts whatever its status: ciIgnore -1 with status -5 gives true, ciIgnore 0
// with status -5 gives false, and ciIgnore 1 or 2 gives false even with status 0.
bool CTransponderInfo::TakenIntoAccount() const { return ciIgnore == -1 || (ciIgnore == 0 && ciStatus == 0); }

// Forcing does not lift the rule on manual passings: ciIgnore -1 with ciManuallyAdd 1 is taken
// into account but gives false here.
bool CTransponderInfo::ValidForLapTime() const { return TakenIntoAccount() && ciManuallyAdd == 0; }

void CTransponderInfo::DumpInto(CBuffer* apBuffer) const {
  // Every new passing's line is made at every write: put together field by field, as
  // "%d;%lld;transponder;%lld;%s;%u;%s;%d;%d;%d;%d;%d;%d;%s;%s;%s\r\n" would print it.
  char line[512];
  // Nothing below checks p against the end of the buffer. The longest line takes 267 bytes: 146 of
  // text, 103 of digits and signs, 15 separators and 3 for the end. Count again when a field is
  // added or widened.
  char* p = line;
  auto number = [&p](int64_t aiValue, char aiAfter) {
    // The longest value is a sign and 19 digits, so 24 characters are enough and to_chars cannot
    // fail.
    p = std::to_chars(p, p + 24, aiValue).ptr;
    *p++ = aiAfter;
  };
  auto text = [&p](const char* aiszText, size_t aiSize, char aiAfter) {
    const size_t length = strnlen(aiszText, aiSize - 1);
    memcpy(p, aiszText, length);
    p += length;
    if (aiAfter) *p++ = aiAfter;
  };
  // Written as a signed number: index 4294967295 appears as -1, and the cast in ParseCommonFields
  // turns it back. The 16 fields from here on follow the version 5 positions in ParseCSV, so both
  // must change together.
  number(static_cast<int>(ciIndex), ';');
  number(static_cast<int64_t>(ciRealTimeMS), ';');
  text("transponder", 12, ';');
  number(static_cast<int64_t>(cDiscontinuousDecoderTime), ';');
  text(ciszTransponderName, sizeof ciszTransponderName, ';');
  number(ciDecoderIndex, ';');
  text(ciszBclNum, sizeof ciszBclNum, ';');
  number(ciBclQuality, ';');
  number(ciHits, ';');
  number(ciBatt, ';');
  number(ciManuallyAdd, ';');
  number(ciIgnore, ';');
  number(ciFinisher, ';');
  text(ciszG3GPSTime, sizeof ciszG3GPSTime, ';');
  text(ciszUTCTime, sizeof ciszUTCTime, ';');
  text(ciszGPSQOrTranspType, sizeof ciszGPSQOrTranspType, 0);
  // Three bytes, because the terminator is copied along with the line end.
  memcpy(p, "\r\n", 3);
  AppendLine(apBuffer, line);
}

// Field 2, the record word, is not looked at, so the caller must already have chosen the right
// class. Status, team links and display caches keep their values.
void CTransponderInfo::ParseCSV(unsigned aiVersion, unsigned aiNumCSVFields, char aiFields[][CDataFile_FIELD_SIZE]) {
  // Positions of the fields that moved between versions; -1 for a field the version lacks.
  int decoderIndex = 5, bclNum = 6, bclQuality = 7, hits = 8, batt = 9, manuallyAdd = 10, ignore = 11,
      finisher = 12, g3 = 13, utc = 14, gpsq = 15;
  switch (aiVersion) {
    case 2:
    case 3:
      VELKOR_ASSERT_TEXT(aiVersion != 2 || aiNumCSVFields == CDataFile_V2_MAXFIELDS,
                         "aiNumCSVFields==CDataFile_V2_MAXFIELDS");
      VELKOR_ASSERT_TEXT(aiVersion != 3 || aiNumCSVFields == CDataFile_V3_MAXFIELDS,
                         "aiNumCSVFields==CDataFile_V3_MAXFIELDS");
      // Without the decoder index and the quality, later fields move down: hits from 8 to 6,
      // finisher from 12 to 10. Version 3 differs from version 2 by the UTC text at 11.
      decoderIndex = -1, bclNum = 5, bclQuality = -1, hits = 6, batt = 7, manuallyAdd = 8, ignore = 9, finisher = 10,
      g3 = -1, utc = aiVersion == 3 ? 11 : -1, gpsq = -1;
      break;
    case 4:
      VELKOR_ASSERT_TEXT(aiNumCSVFields == CDataFile_V4_MAXFIELDS, "aiNumCSVFields==CDataFile_V4_MAXFIELDS");
      gpsq = -1;
      break;
    case 5:
      VELKOR_ASSERT_TEXT(aiNumCSVFields == CDataFile_V5_MAXFIELDS, "aiNumCSVFields==CDataFile_V5_MAXFIELDS");
      break;
    default:
      VELKOR_ASSERT_FAILED("0");
      break;
  }
  // A position of -1 yields an empty text, so absent fields pass through the same parsers and
  // setters as present ones.
  auto field = [&](int position) -> const char* { return position < 0 ? "" : aiFields[position]; };
  ParseCommonFields(aiVersion, aiFields, field(utc));
  cDiscontinuousDecoderTime = static_cast<uint64_t>(RaceParseInt64(aiFields[3]));
  char id[sizeof ciszTransponderName];
  // The normalised id goes through SetTransponderName so that the team dummy name is set with it.
  RaceNormaliseTransponderId(id, sizeof id, aiFields[4]);
  SetTransponderName(id);
  ciDecoderIndex = static_cast<uint32_t>(RaceParseInt32(field(decoderIndex)));
  SetBclNum(field(bclNum));
  ciBclQuality = Low8(field(bclQuality));
  ciHits = Low8(field(hits));
  ciBatt = Low8(field(batt));
  ciManuallyAdd = RaceParseInt32(field(manuallyAdd));
  ciIgnore = RaceParseInt32(field(ignore));
  ciFinisher = RaceParseInt32(field(finisher));
  SetG3GPSTime(field(g3));
  // Relies on ciszG3GPSTime having just been set. In version 4 a non-empty G3 text gives the type
  // G3; versions 2 and 3 lack that field, so their type stays empty.
  if (gpsq >= 0)
    SetGPSQOrTranspType(field(gpsq));
  else
    SetGPSQOrTranspType(ciszG3GPSTime[0] ? "G3" : "");
}

// ---- CCourseEvent

CCourseEvent::CCourseEvent(uint32_t aiIndex, const char* aiszEventName) : CDataFileElement(aiIndex) {
  RaceFieldCopy(ciszEventName, sizeof ciszEventName, aiszEventName);
  ciszExtraData[0] = 0;
}

CCourseEvent::CCourseEvent(const CCourseEvent& other) : CDataFileElement(other) { *this = other; }

CCourseEvent& CCourseEvent::operator=(const CCourseEvent& other) {
  if (this == &other) return *this;
  CDataFileElement::operator=(other);
  memcpy(ciszEventName, other.ciszEventName, sizeof ciszEventName);
  memcpy(ciszExtraData, other.ciszExtraData, sizeof ciszExtraData);
  return *this;
}

CCourseEvent::~CCourseEvent() {}

// The copy comes from the record pool through the class's operator new, and the owner's delete
// gives it back there.
CCourseEvent* CCourseEvent::clone() const { return new CCourseEvent(*this); }

void CCourseEvent::SetExtraData(const char* pData) {
  if (!pData) pData = "";
  VELKOR_ASSERT(strlen(pData) < sizeof(ciszExtraData));
  // The limit is the 260 bytes of a line field, not the 300 of ciszExtraData: a text of 280 bytes
  // passes the assertion above but is cut to 259.
  RaceFieldCopy(ciszExtraData, kLineFieldMax + 1, pData);
}

void CCourseEvent::DumpInto(CBuffer* apBuffer) const {
  char line[1024];
  // snprintf returns the length it wanted, so the remaining size stays right only while nothing is
  // cut; the longest line is about 400 bytes, well within 1024.
  int length = snprintf(line, sizeof line, "%d;%" PRId64 ";event;%s", static_cast<int>(ciIndex),
                        static_cast<int64_t>(ciRealTimeMS), ciszEventName);
  // Empty extra data leaves out the field and its separator, so the line has 5 fields instead of
  // 6.
  if (ciszExtraData[0]) length += snprintf(line + length, sizeof line - length, ";%s", ciszExtraData);
  snprintf(line + length, sizeof line - length, ";%s\r\n", ciszUTCTime);
  AppendLine(apBuffer, line);
}

void CCourseEvent::ParseCSV(unsigned aiVersion, unsigned aiNumCSVFields, char aiFields[][CDataFile_FIELD_SIZE]) {
  const char* utc = "";
  ciszExtraData[0] = 0;
  if (aiVersion <= 2) {
    VELKOR_ASSERT_TEXT(aiNumCSVFields == 4 || aiNumCSVFields == 5, "(aiNumCSVFields==4) || (aiNumCSVFields==5)");
    // Slot 4 is read even when the line had 4 fields, so the caller must leave a terminated text
    // there, empty for no extra data.
    RaceFieldCopy(ciszExtraData, kLineFieldMax + 1, aiFields[4]);
  } else {
    VELKOR_ASSERT_TEXT(aiNumCSVFields == 5 || aiNumCSVFields == 6, "(aiNumCSVFields==5) || (aiNumCSVFields==6)");
    // The count alone tells whether field 4 is the extra data or already the UTC text, as DumpInto
    // writes both forms.
    if (aiNumCSVFields >= 6) {
      RaceFieldCopy(ciszExtraData, kLineFieldMax + 1, aiFields[4]);
      utc = aiFields[5];
    } else {
      utc = aiFields[4];
    }
  }
  RaceFieldCopy(ciszEventName, sizeof ciszEventName, aiFields[3]);
  ParseCommonFields(aiVersion, aiFields, utc);
}

// ---- CStandEntering

CStandEntering::CStandEntering(uint32_t aiIndex) : CDataFileElement(aiIndex), ciTeamNumber(0) {}

CStandEntering::CStandEntering(const CStandEntering& other) : CDataFileElement(other) { *this = other; }

CStandEntering& CStandEntering::operator=(const CStandEntering& other) {
  if (this == &other) return *this;
  CDataFileElement::operator=(other);
  ciTeamNumber = other.ciTeamNumber;
  return *this;
}

CStandEntering::~CStandEntering() {}

void CStandEntering::SetTeamNumber(int aiTeamNumber) { ciTeamNumber = aiTeamNumber; }

int CStandEntering::GetTeamNumber() const { return ciTeamNumber; }

void CStandEntering::DumpInto(CBuffer* apBuffer) const {
  char line[256];
  snprintf(line, sizeof line, "%d;%" PRId64 ";stand;%d;%s\r\n", static_cast<int>(ciIndex),
           static_cast<int64_t>(ciRealTimeMS), ciTeamNumber, ciszUTCTime);
  AppendLine(apBuffer, line);
}

void CStandEntering::ParseCSV(unsigned aiVersion, unsigned aiNumCSVFields, char aiFields[][CDataFile_FIELD_SIZE]) {
  if (aiVersion <= 2)
    VELKOR_ASSERT_TEXT(aiNumCSVFields == 4, "aiNumCSVFields==4");
  else
    VELKOR_ASSERT_TEXT(aiNumCSVFields == 5, "aiNumCSVFields==5");
  ciTeamNumber = RaceParseInt32(aiFields[3]);
  // A version 2 line has no field 4, but ParseCommonFields ignores this argument for that version
  // and computes the text.
  ParseCommonFields(aiVersion, aiFields, aiFields[4]);
}

// ---- CResultTransponder

CResultTransponder::CResultTransponder(const CTransponderInfo& aInfo) : CTransponderInfo(aInfo), ciAntennaNumber(1) {}

CResultTransponder::CResultTransponder(const CResultTransponder& other)
    : CTransponderInfo(other), ciAntennaNumber(other.ciAntennaNumber) {}

// Unlike the copy constructor, this also takes over the team links and the display caches, through
// the base assignment.
CResultTransponder& CResultTransponder::operator=(const CResultTransponder& other) {
  if (this == &other) return *this;
  CTransponderInfo::operator=(other);
  ciAntennaNumber = other.ciAntennaNumber;
  return *this;
}

CResultTransponder::~CResultTransponder() {}

unsigned CResultTransponder::GetAntennaNumber() const { return ciAntennaNumber; }

// The count starts at 1, for the passing itself. The inherited DumpInto and ParseCSV do not handle
// it, so it is lost when the record goes through the file.
void CResultTransponder::SetAntennaNumber(unsigned aiCount) { ciAntennaNumber = aiCount; }
