/*
 * Reads and writes a compound file held in a memory buffer: a 512-byte header, then sectors whose
 * order is kept in FAT chains. Opening loads the header, FAT, directory, mini FAT and mini stream
 * in that order, because the later steps read through the earlier ones. Streams are found by path,
 * opened as handles that hold their sector chain, and moved through one shared buffer that caches
 * the sector last read or written. Code that refills this buffer directly must first reset the
 * cached number. Changes go straight to the memory buffer, so closing has nothing to flush.
 */
#include "CCompoundFile.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "CFileSystem.h"
#include "VelkorText.h"

namespace {

const uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
// CLSID of an Excel 97-2003 workbook, as stored.
const uint8_t kWorkbookCLSID[16] = {0x20, 0x08, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                    0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

// Builds the value byte by byte, so the stored little-endian order holds on any host and p needs
// no alignment: bytes 01 02 00 00 give 0x201.
uint32_t GetU32(const unsigned char* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void PutU32(unsigned char* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// "\005" stands for the character 5: a backslash and decimal digits make one character.
std::string UnescapeName(const char* aiszName, size_t aiLength) {
  std::string lOut;
  for (size_t i = 0; i < aiLength; i++) {
    if (aiszName[i] == '\\' && i + 1 < aiLength && aiszName[i + 1] >= '0' && aiszName[i + 1] <= '9') {
      unsigned lCode = 0;
      i++;
      // Takes every digit that follows, so a digit meant as the next character is absorbed into
      // the code: \0051 gives code 51, not character 5 and a 1.
      while (i < aiLength && aiszName[i] >= '0' && aiszName[i] <= '9') {
        lCode = (lCode * 10 + unsigned(aiszName[i] - '0')) & 0xFFFF;
        i++;
      }
      i--;
      lOut.push_back(char(lCode & 0xFF));
    } else {
      lOut.push_back(aiszName[i]);
    }
  }
  return lOut;
}

// The stored name in UTF-8 (the name length is bounded by the 64-byte field).
std::string EntryNameUtf8(const CFDirectoryEntry_t& aiEntry) {
  unsigned lBytes = aiEntry.mNameLength;
  if (lBytes > sizeof(aiEntry.mName)) lBytes = sizeof(aiEntry.mName);
  if (lBytes < 2) return std::string();
  // The stored length counts the terminator: Root Entry has 22 bytes, of which 20 are converted.
  // Clearing the low bit keeps an odd length from splitting a UTF-16 unit.
  lBytes = (lBytes - 2) & ~1u;
  uint8_t* lUtf8 = nullptr;
  const int lLength =
      Unicode2BytesToUtf8(reinterpret_cast<const char*>(aiEntry.mName), int(lBytes), &lUtf8, UCS2_BOM_LITTLEENDIAN);
  std::string lOut(reinterpret_cast<char*>(lUtf8), size_t(lLength > 0 ? lLength : 0));
  free(lUtf8);
  // A terminator inside the field ends the name.
  const size_t lNul = lOut.find('\0');
  if (lNul != std::string::npos) lOut.resize(lNul);
  return lOut;
}

// Sibling order: a shorter name first; equal lengths by the stored bytes taken as signed values.
bool GoesLeftOf(const CFDirectoryEntry_t& aiNew, const CFDirectoryEntry_t& aiNode) {
  if (aiNew.mNameLength != aiNode.mNameLength) return aiNew.mNameLength < aiNode.mNameLength;
  const int8_t* lNew = reinterpret_cast<const int8_t*>(aiNew.mName);
  const int8_t* lNode = reinterpret_cast<const int8_t*>(aiNode.mName);
  unsigned lBytes = aiNew.mNameLength;
  if (lBytes > sizeof(aiNew.mName)) lBytes = sizeof(aiNew.mName);
  for (unsigned i = 0; i < lBytes; i++) {
    // As signed values, bytes from 0x80 up come before the ASCII ones: 0xE9 counts as -23 and goes
    // left of 0x41.
    if (lNode[i] != lNew[i]) return lNode[i] > lNew[i];
  }
  return false;
}

// The sector after aiSector in a chain whose links are held by aTables, in order.
template <class TTable>
VELKORERR NextInTables(const std::vector<TTable*>& aTables, uint32_t aiSector, uint32_t* aoNext) {
  *aoNext = CF_FREESECT;
  // With 128 links to a table, sector 300 is entry 44 of table 2.
  const uint32_t lTable = aiSector / CF_FAT_ENTRIES_PER_SECTOR;
  if (lTable >= aTables.size()) {
    VELKOR_ASSERT_FAILED("0");
    return VELKORERR_Failure;
  }
  const uint32_t lNext = aTables[lTable]->GetEntry(aiSector % CF_FAT_ENTRIES_PER_SECTOR);
  // GetEntry also returns this value when it cannot read, so one test covers a failed read and a
  // chain that runs into a free sector. The end-of-chain mark is passed on as a success.
  if (lNext == CF_FREESECT) {
    VELKOR_ASSERT_FAILED("0");
    return VELKORERR_Failure;
  }
  *aoNext = lNext;
  return VELKORERR_Success;
}

}  // namespace

// Gives an entry with no name, type, relatives or data. The links and the start need explicit
// marks, because zero would be a real entry or sector number.
CFDirectoryEntry_t CompoundFileEmptyEntry() {
  CFDirectoryEntry_t lEntry;
  memset(&lEntry, 0, sizeof(lEntry));
  lEntry.mColorFlag = 1;
  lEntry.mLeftSiblingID = CF_NOSTREAM;
  lEntry.mRightSiblingID = CF_NOSTREAM;
  lEntry.mChildID = CF_NOSTREAM;
  lEntry.mStartingSectorLocation = CF_ENDOFCHAIN;
  return lEntry;
}

// ---------------------------------------------------------------------------------------------
// Sector views

CSector::CSector(CCompoundFile* apCompoundFile, uint32_t aiSectorNumber)
    : cpCompoundFile(apCompoundFile), ciSectorNumber(aiSectorNumber) {}

CSector::~CSector() {}

CFATSector::CFATSector(CCompoundFile* apCompoundFile, uint32_t aiSectorNumber) : CSector(apCompoundFile, aiSectorNumber) {}

CFATSector::~CFATSector() {}

// Reads through the shared buffer, so the sector is fetched again only if another has displaced
// it. A failed read and a bad index both give CF_FREESECT.
uint32_t CFATSector::GetEntry(unsigned aiIndex) {
  if (cpCompoundFile->ReadSector(ciSectorNumber) != VELKORERR_Success) {
    VELKOR_ASSERT_FAILED("0");
    return CF_FREESECT;
  }
  if (aiIndex >= CF_FAT_ENTRIES_PER_SECTOR) {
    VELKOR_ASSERT_FAILED("0");
    return CF_FREESECT;
  }
  return GetU32(cpCompoundFile->cpSectorBuffer->GetBuffer() + 4 * aiIndex);
}

// Reads the whole sector, patches four bytes and writes it back, so the neighbouring links
// survive. A sector cut short by the end of the data is refused.
VELKORERR CFATSector::SetEntry(unsigned aiIndex, uint32_t aiValue) {
  VELKORERR lResult = cpCompoundFile->ReadSector(ciSectorNumber);
  if (lResult != VELKORERR_Success) {
    VELKOR_ASSERT_FAILED("0");
    return VELKORERR_Failure;
  }
  if (aiIndex >= CF_FAT_ENTRIES_PER_SECTOR) {
    VELKOR_ASSERT_FAILED("0");
    return VELKORERR_Failure;
  }
  PutU32(cpCompoundFile->cpSectorBuffer->GetBuffer() + 4 * aiIndex, aiValue);
  return cpCompoundFile->WriteSector(ciSectorNumber);
}

// Returns an index within this sector, not a sector number; the caller adds the table's base.
// CF_FREESECT means the table is full or could not be read or written.
uint32_t CFATSector::TakeFreeEntry() {
  if (cpCompoundFile->ReadSector(ciSectorNumber) != VELKORERR_Success) {
    VELKOR_ASSERT_FAILED("0");
    return CF_FREESECT;
  }
  unsigned char* lData = cpCompoundFile->cpSectorBuffer->GetBuffer();
  for (unsigned i = 0; i < CF_FAT_ENTRIES_PER_SECTOR; i++) {
    if (GetU32(lData + 4 * i) == CF_FREESECT) {
      // The end-of-chain mark claims the entry at once: the next search passes over it, and the
      // new sector is a valid one-sector chain before anything links to it.
      PutU32(lData + 4 * i, CF_ENDOFCHAIN);
      if (cpCompoundFile->WriteSector(ciSectorNumber) != VELKORERR_Success) return CF_FREESECT;
      return i;
    }
  }
  return CF_FREESECT;
}

VELKORERR CFATSector::MarkFATSector(unsigned aiIndex) { return SetEntry(aiIndex, CF_FATSECT); }

// Filling with 0xFF makes the entries equal CF_FREESECT. The cached number is dropped first
// because the buffer stops matching that sector; WriteSector then sets it to this one.
VELKORERR CFATSector::Initialize() {
  CBuffer* lSector = cpCompoundFile->cpSectorBuffer;
  cpCompoundFile->ciCurrentSector = -1;
  memset(lSector->GetBuffer(), 0xFF, CF_SECTOR_SIZE);
  lSector->SetUsefulLength(CF_SECTOR_SIZE);
  return cpCompoundFile->WriteSector(ciSectorNumber);
}

CMiniFATSector::CMiniFATSector(CCompoundFile* apCompoundFile, uint32_t aiSectorNumber)
    : CFATSector(apCompoundFile, aiSectorNumber) {}

CMiniFATSector::~CMiniFATSector() {}

CDirectorySector::CDirectorySector(CCompoundFile* apCompoundFile, uint32_t aiSectorNumber)
    : CSector(apCompoundFile, aiSectorNumber) {}

CDirectorySector::~CDirectorySector() {}

// Returns a copy, so changes need SetEntry to be stored. A failed read or bad index gives an empty
// entry; aibAllowMissing silences the assertion for the bad index and changes nothing else.
CFDirectoryEntry_t CDirectorySector::GetEntry(unsigned aiIndex, bool aibAllowMissing) {
  if (cpCompoundFile->ReadSector(ciSectorNumber) != VELKORERR_Success) return CompoundFileEmptyEntry();
  if (aiIndex >= CF_DIRECTORY_ENTRIES_PER_SECTOR) {
    if (!aibAllowMissing) VELKOR_ASSERT_FAILED("0");
    return CompoundFileEmptyEntry();
  }
  CFDirectoryEntry_t lEntry;
  memcpy(&lEntry, cpCompoundFile->cpSectorBuffer->GetBuffer() + sizeof(lEntry) * aiIndex, sizeof(lEntry));
  return lEntry;
}

VELKORERR CDirectorySector::SetEntry(unsigned aiIndex, const CFDirectoryEntry_t& aiEntry) {
  if (aiIndex >= CF_DIRECTORY_ENTRIES_PER_SECTOR) {
    VELKOR_ASSERT_FAILED("0");
    return VELKORERR_Failure;
  }
  if (cpCompoundFile->ReadSector(ciSectorNumber) != VELKORERR_Success) {
    VELKOR_ASSERT_FAILED("0");
    return VELKORERR_Failure;
  }
  memcpy(cpCompoundFile->cpSectorBuffer->GetBuffer() + sizeof(aiEntry) * aiIndex, &aiEntry, sizeof(aiEntry));
  return cpCompoundFile->WriteSector(ciSectorNumber);
}

// A new directory sector needs proper empty entries rather than zeroes, because a zero sibling or
// child link would point at entry 0, the root.
VELKORERR CDirectorySector::Initialize() {
  CBuffer* lSector = cpCompoundFile->cpSectorBuffer;
  cpCompoundFile->ciCurrentSector = -1;
  const CFDirectoryEntry_t lEmpty = CompoundFileEmptyEntry();
  for (unsigned i = 0; i < CF_DIRECTORY_ENTRIES_PER_SECTOR; i++)
    memcpy(lSector->GetBuffer() + sizeof(lEmpty) * i, &lEmpty, sizeof(lEmpty));
  lSector->SetUsefulLength(CF_SECTOR_SIZE);
  return cpCompoundFile->WriteSector(ciSectorNumber);
}

// ---------------------------------------------------------------------------------------------
// Chains and stream handles

CSectorChain::CSectorChain() {}

CSectorChain::~CSectorChain() { ciSectors.deleteAll(); }

// The cursor goes to the end because the element it pointed to is gone; First must be called
// before the next walk.
void CSectorChain::Clear() {
  ciSectors.deleteAll();
  ciCursor = ciSectors.end();
}

void CSectorChain::Append(uint32_t aiSector) { ciSectors.push_back(new uint32_t(aiSector)); }

bool CSectorChain::First(uint32_t* aoSector) {
  ciCursor = ciSectors.begin();
  if (ciCursor == ciSectors.end()) return false;
  *aoSector = **ciCursor;
  return true;
}

// Stepping past the last sector is an error here, not the normal end of a walk: it asserts and
// parks the cursor at the end. Callers therefore compare their position with Count first.
bool CSectorChain::Next(uint32_t* aoSector) {
  if (ciCursor == ciSectors.end() || ciCursor.elem->next == nullptr) {
    VELKOR_ASSERT_FAILED("0");
    ciCursor = ciSectors.end();
    return false;
  }
  ++ciCursor;
  *aoSector = **ciCursor;
  return true;
}

// Walks from the start on each call, so the cost grows with the index. It leaves the cursor on the
// found sector, which StreamRead relies on when it continues with Next.
bool CSectorChain::Get(unsigned aiIndex, uint32_t* aoSector) {
  if (aiIndex >= ciSectors.count()) return false;
  if (!First(aoSector)) return false;
  for (unsigned i = 0; i < aiIndex; i++) {
    if (!Next(aoSector)) return false;
  }
  return true;
}

uint32_t CSectorChain::Last() {
  uint32_t* lLast = ciSectors.back();
  return lLast ? *lLast : CF_ENDOFCHAIN;
}

// Keeps a copy of the directory entry and owns its chain, which starts empty and is filled by
// OpenStream or WriteStream. The position is a place in the chain plus an offset in that unit, 64
// bytes for a mini stream and 512 otherwise.
CCFVirtualFileHandle::CCFVirtualFileHandle(CCompoundFile* apCompoundFile, const AbsoluteDirectoryEntry_t& aiEntry,
                                           bool aibMini)
    : cpCompoundFile(apCompoundFile),
      ciEntry(aiEntry),
      cpChain(new CSectorChain()),
      ciChainPosition(0),
      ciOffset(0),
      cibMini(aibMini) {}

CCFVirtualFileHandle::~CCFVirtualFileHandle() { delete cpChain; }

// Version 3 files use the low 32 bits of the size field and the upper half may hold leftovers, so
// it is masked off: 0x100000200 reads as 512 bytes.
uint64_t CCFVirtualFileHandle::GetSize() {
  if (cpCompoundFile->GetHeader().mMajorVersion == 3) return ciEntry.entry.mStreamSize & 0xFFFFFFFFu;
  return ciEntry.entry.mStreamSize;
}

void CCFVirtualFileHandle::SetSize(uint64_t aiSize) {
  if (cpCompoundFile->GetHeader().mMajorVersion == 3)
    ciEntry.entry.mStreamSize = (ciEntry.entry.mStreamSize & ~uint64_t(0xFFFFFFFFu)) | (aiSize & 0xFFFFFFFFu);
  else
    ciEntry.entry.mStreamSize = aiSize;
}

// ---------------------------------------------------------------------------------------------
// Container

CCompoundFile::CCompoundFile()
    : cpFileHandle(nullptr),
      cpBufferHandle(nullptr),
      ciPosition(0),
      ciCurrentSector(-1),
      cpSectorBuffer(nullptr),
      cpMiniStream(nullptr),
      ciMiniSectorsPerSector(1u << (9 - 6)),
      ciFirstFATWithRoom(0),
      ciFirstMiniFATWithRoom(0) {
  ciMode[0] = 0;
  SetNewHeader();
}

// The memory buffer is not deleted, here or in Close: it stays with the caller that passed it to
// Open. The sector buffer and the tables belong to this object.
CCompoundFile::~CCompoundFile() {
  VELKOR_ASSERT_TEXT(cpFileHandle == nullptr, "cpFileHandle==NULL");
  DeleteTables();
  delete cpSectorBuffer;
}

const CFHeader_t& CCompoundFile::GetHeader() { return ciHeader; }

// Describes a container without sectors: zero counts, chains that end before they begin and free
// DIFAT slots. The values must pass the checks in ReadHeader, because WriteHeader reads the header
// straight back.
void CCompoundFile::SetNewHeader() {
  memset(&ciHeader, 0, sizeof(ciHeader));
  memcpy(ciHeader.mHeaderSignature, kSignature, sizeof(kSignature));
  ciHeader.mMinorVersion = 0x003E;
  ciHeader.mMajorVersion = 0x0003;
  ciHeader.mByteOrder = 0xFFFE;
  ciHeader.mSectorShift = 9;
  ciHeader.mMiniSectorShift = 6;
  ciHeader.mFirstDirectorySectorLocation = CF_ENDOFCHAIN;
  ciHeader.mMiniStreamCutoffSize = CF_MINI_STREAM_CUTOFF;
  ciHeader.mFirstMiniFATSectorLocation = CF_ENDOFCHAIN;
  ciHeader.mFirstDIFATSectorLocation = CF_ENDOFCHAIN;
  for (unsigned i = 0; i < CF_HEADER_DIFAT_SLOTS; i++) ciHeader.mDIFAT[i] = CF_FREESECT;
}

// The index vectors hold the same pointers as the lists, for access by number, and do not own
// them. Both must be cleared together, or the vectors would point at deleted sectors. The
// first-with-room hints are positions in those vectors, so they start over too.
void CCompoundFile::DeleteTables() {
  ciFATSectors.deleteAll();
  ciMiniFATSectors.deleteAll();
  ciDirectorySectors.deleteAll();
  ciFATIndex.clear();
  ciMiniFATIndex.clear();
  ciDirectoryIndex.clear();
  ciMiniStreamSectors.clear();
  ciFirstFATWithRoom = 0;
  ciFirstMiniFATWithRoom = 0;
  delete cpMiniStream;
  cpMiniStream = nullptr;
}

// Counts the sectors after the header, a cut-off last one included: 1212 bytes leave 700 after the
// header and give 2. ReadSector still reports the short one as VELKORERR_End.
uint32_t CCompoundFile::SectorCount() {
  if (!cpBufferHandle) return 0;
  const unsigned lUseful = cpBufferHandle->GetUsefulLength();
  if (lUseful <= CF_SECTOR_SIZE) return 0;
  return (lUseful - CF_SECTOR_SIZE + CF_SECTOR_SIZE - 1) / CF_SECTOR_SIZE;
}

// Brings one sector into the shared buffer and succeeds only for a whole one. A partial last
// sector is padded with zeroes and gives VELKORERR_End; one outside the data gives
// VELKORERR_Failure and leaves the buffer as it was.
VELKORERR CCompoundFile::ReadSector(uint32_t aiSector) {
  VELKOR_ASSERT(cpFileHandle || cpBufferHandle);
  VELKOR_ASSERT(cpSectorBuffer);
  if (!cpBufferHandle || !cpSectorBuffer) return VELKORERR_Failure;
  if (ciCurrentSector >= 0 && uint64_t(ciCurrentSector) == aiSector)
    return cpSectorBuffer->GetUsefulLength() == CF_SECTOR_SIZE ? VELKORERR_Success : VELKORERR_End;
  // The header fills the first 512 bytes, so sector 0 begins at byte 512 and sector 3 at byte
  // 2048.
  const uint64_t lPosition = (uint64_t(aiSector) + 1) * CF_SECTOR_SIZE;
  const uint64_t lUseful = cpBufferHandle->GetUsefulLength();
  if (lUseful <= lPosition) return VELKORERR_Failure;
  const unsigned lCount = unsigned(lUseful - lPosition < CF_SECTOR_SIZE ? lUseful - lPosition : CF_SECTOR_SIZE);
  memset(cpSectorBuffer->GetBuffer(), 0, CF_SECTOR_SIZE);
  memcpy(cpSectorBuffer->GetBuffer(), cpBufferHandle->GetBuffer() + lPosition, lCount);
  cpSectorBuffer->SetUsefulLength(lCount);
  ciPosition = lPosition;
  ciCurrentSector = aiSector;
  return lCount == CF_SECTOR_SIZE ? VELKORERR_Success : VELKORERR_End;
}

// Stores the shared buffer as the given sector, growing the container if the sector lies beyond
// its end. Afterwards the buffer counts as holding that sector. If the container cannot grow, the
// cached number is dropped, since the contents were not stored.
VELKORERR CCompoundFile::WriteSector(uint32_t aiSector) {
  VELKOR_ASSERT(cpFileHandle || cpBufferHandle);
  VELKOR_ASSERT(cpSectorBuffer);
  if (!cpBufferHandle || !cpSectorBuffer) return VELKORERR_Failure;
  const uint64_t lPosition = (uint64_t(aiSector) + 1) * CF_SECTOR_SIZE;
  // Buffer lengths are 32-bit, so a sector that would end past UINT32_MAX is refused before the
  // narrowing below.
  if (lPosition + CF_SECTOR_SIZE > UINT32_MAX) {
    ciCurrentSector = -1;
    return VELKORERR_Failure;
  }
  ciPosition = lPosition;
  ciCurrentSector = aiSector;
  const unsigned lEnd = unsigned(lPosition + CF_SECTOR_SIZE);
  // The container grows by whole steps of its own size, not sector by sector: each step copies it.
  uint64_t lGrown = uint64_t(cpBufferHandle->GetBufferLength()) * 2;
  // A 10240-byte buffer that must hold 10752 bytes grows to 20480. The exact end is used instead
  // when doubling is too little or would leave the 32-bit range.
  if (lGrown < lEnd) lGrown = lEnd;
  if (lGrown > UINT32_MAX - CF_SECTOR_SIZE) lGrown = lEnd;
  if (cpBufferHandle->GetBufferLength() < lEnd &&
      cpBufferHandle->Reallocate(unsigned(lGrown), CF_SECTOR_SIZE) != VELKORERR_Success) {
    ciCurrentSector = -1;
    return VELKORERR_Failure;
  }
  const unsigned lUseful = cpBufferHandle->GetUsefulLength();
  if (lUseful < lEnd) {
    // Sectors are added in order; a gap would only hold whatever the allocation held.
    if (lUseful < lPosition) memset(cpBufferHandle->GetBuffer() + lUseful, 0, size_t(lPosition - lUseful));
    cpBufferHandle->SetUsefulLength(lEnd);
  }
  memcpy(cpBufferHandle->GetBuffer() + lPosition, cpSectorBuffer->GetBuffer(), CF_SECTOR_SIZE);
  cpSectorBuffer->SetUsefulLength(CF_SECTOR_SIZE);
  return VELKORERR_Success;
}

// Replaces the sector buffer and checks the header. Pointers into the old buffer are dead
// afterwards. Data shorter than a header gives VELKORERR_End; unsupported values give
// VELKORERR_Failure and leave no sector buffer, so ReadSector and WriteSector then fail.
VELKORERR CCompoundFile::ReadHeader() {
  ciPosition = 0;
  delete cpSectorBuffer;
  cpSectorBuffer = new CBuffer(CF_SECTOR_SIZE);
  ciCurrentSector = -1;
  if (!cpBufferHandle || cpBufferHandle->GetUsefulLength() < CF_SECTOR_SIZE) return VELKORERR_End;
  memcpy(&ciHeader, cpBufferHandle->GetBuffer(), sizeof(ciHeader));
  static const uint8_t kZero[16] = {0};
  // The minor version is only advisory: common producers write 0x003B.
  const bool lValid = memcmp(ciHeader.mHeaderSignature, kSignature, sizeof(kSignature)) == 0 &&
                      memcmp(ciHeader.mHeaderCLSID, kZero, sizeof(kZero)) == 0 &&
                      ciHeader.mMajorVersion == 3 && ciHeader.mByteOrder == 0xFFFE && ciHeader.mSectorShift == 9 &&
                      ciHeader.mMiniSectorShift == 6 && ciHeader.mNumberOfDirectorySectors == 0 &&
                      ciHeader.mMiniStreamCutoffSize == CF_MINI_STREAM_CUTOFF;
  if (!lValid) {
    delete cpSectorBuffer;
    cpSectorBuffer = nullptr;
    return VELKORERR_Failure;
  }
  return VELKORERR_Success;
}

// Stores the header and reads it back, which is also how a new container gets its sector buffer.
// That buffer is replaced on each call, so sector contents prepared in it must be written first.
VELKORERR CCompoundFile::WriteHeader() {
  if (!cpBufferHandle) return VELKORERR_Failure;
  if (cpBufferHandle->GetBufferLength() < CF_SECTOR_SIZE &&
      cpBufferHandle->Reallocate(CF_SECTOR_SIZE, CF_SECTOR_SIZE) != VELKORERR_Success)
    return VELKORERR_Failure;
  memcpy(cpBufferHandle->GetBuffer(), &ciHeader, sizeof(ciHeader));
  if (cpBufferHandle->GetUsefulLength() < CF_SECTOR_SIZE) cpBufferHandle->SetUsefulLength(CF_SECTOR_SIZE);
  return ReadHeader();
}

VELKORERR CCompoundFile::NextSector(uint32_t aiSector, uint32_t* aoNext) {
  return NextInTables(ciFATIndex, aiSector, aoNext);
}

VELKORERR CCompoundFile::NextMiniSector(uint32_t aiSector, uint32_t* aoNext) {
  if (ciMiniFATIndex.empty()) {
    *aoNext = CF_FREESECT;
    VELKOR_ASSERT(ciHeader.mNumberOfMiniFATSectors > 0);
    return VELKORERR_Failure;
  }
  return NextInTables(ciMiniFATIndex, aiSector, aoNext);
}

// Follows the links from aiStart into a list. aiLimit counts sectors, or mini sectors when aibMini
// is set. A stream without data starts at CF_ENDOFCHAIN and gives an empty chain and success;
// after a failure the list may hold the part already followed.
VELKORERR CCompoundFile::BuildChain(uint32_t aiStart, bool aibMini, uint32_t aiLimit, CSectorChain* apChain) {
  apChain->Clear();
  if (aiStart == CF_ENDOFCHAIN) return VELKORERR_Success;
  // A chain visits each sector once at most: a loop or a link outside the data is a broken file.
  std::vector<bool> lSeen(aiLimit, false);
  uint32_t lSector = aiStart;
  for (;;) {
    // The range test comes first because it guards the index into lSeen. It also catches the
    // special marks, which are larger than any real sector number.
    if (lSector >= aiLimit || lSeen[lSector]) return VELKORERR_Failure;
    lSeen[lSector] = true;
    apChain->Append(lSector);
    uint32_t lNext = CF_FREESECT;
    const VELKORERR lResult = aibMini ? NextMiniSector(lSector, &lNext) : NextSector(lSector, &lNext);
    if (lResult != VELKORERR_Success) return VELKORERR_Failure;
    if (lNext == CF_ENDOFCHAIN) return VELKORERR_Success;
    lSector = lNext;
  }
}

// Rebuilds the tables in order of dependence: chains need the FAT, the root entry needs the
// directory, and the mini stream starts where the root entry says. A failure leaves some of them
// loaded, and Open then clears them.
VELKORERR CCompoundFile::LoadTables() {
  DeleteTables();
  const uint32_t lSectors = SectorCount();

  // FAT: the header's DIFAT slots only; counts that the data cannot hold are refused.
  const uint32_t lFATCount = ciHeader.mNumberOfFATSectors;
  if (lFATCount > lSectors) return VELKORERR_Failure;
  if (lFATCount > CF_HEADER_DIFAT_SLOTS) VELKOR_ASSERT_FAILED("0");
  const uint32_t lSlots = lFATCount < CF_HEADER_DIFAT_SLOTS ? lFATCount : CF_HEADER_DIFAT_SLOTS;
  for (uint32_t i = 0; i < lSlots; i++) {
    const uint32_t lSector = ciHeader.mDIFAT[i];
    if (lSector == CF_FREESECT) continue;
    if (lSector >= lSectors) return VELKORERR_Failure;
    CFATSector* lFAT = new CFATSector(this, lSector);
    ciFATSectors.push_back(lFAT);
    ciFATIndex.push_back(lFAT);
  }

  // Directory.
  CSectorChain lDirectory;
  if (BuildChain(ciHeader.mFirstDirectorySectorLocation, false, lSectors, &lDirectory) != VELKORERR_Success)
    return VELKORERR_Failure;
  uint32_t lSector = 0;
  // The count ends this loop, not a false return from Next, which would assert at the last sector.
  for (bool lMore = lDirectory.First(&lSector); lMore;) {
    CDirectorySector* lDir = new CDirectorySector(this, lSector);
    ciDirectorySectors.push_back(lDir);
    ciDirectoryIndex.push_back(lDir);
    if (ciDirectoryIndex.size() >= lDirectory.Count()) break;
    lMore = lDirectory.Next(&lSector);
  }

  // Mini FAT: its sectors follow one another in the FAT.
  const uint32_t lMiniFATCount = ciHeader.mNumberOfMiniFATSectors;
  if (lMiniFATCount > lSectors) return VELKORERR_Failure;
  if (lMiniFATCount > 0) {
    // The header says how many sectors to expect, but an end mark may stop the walk sooner. lSeen
    // refuses a chain that returns to a sector already taken.
    std::vector<bool> lSeen(lSectors, false);
    lSector = ciHeader.mFirstMiniFATSectorLocation;
    for (uint32_t i = 0; i < lMiniFATCount; i++) {
      if (lSector == CF_FREESECT || lSector == CF_ENDOFCHAIN) break;
      if (lSector >= lSectors || lSeen[lSector]) return VELKORERR_Failure;
      lSeen[lSector] = true;
      CMiniFATSector* lMiniFAT = new CMiniFATSector(this, lSector);
      ciMiniFATSectors.push_back(lMiniFAT);
      ciMiniFATIndex.push_back(lMiniFAT);
      if (i + 1 < lMiniFATCount && NextSector(lSector, &lSector) != VELKORERR_Success) {
        VELKOR_ASSERT_FAILED("0");
        break;
      }
    }
  }

  // Mini stream: the root entry's stream.
  if (!ciMiniFATSectors.isEmpty()) {
    const AbsoluteDirectoryEntry_t lRoot = ReadDirectoryEntry(0, true);
    if (lRoot.entry.mObjectType != CF_TYPE_ROOT) {
      VELKOR_ASSERT_FAILED("0");
      return VELKORERR_Failure;
    }
    cpMiniStream = new CSectorChain();
    if (BuildChain(lRoot.entry.mStartingSectorLocation, false, lSectors, cpMiniStream) != VELKORERR_Success)
      return VELKORERR_Failure;
    uint32_t lMini = 0;
    for (bool lMore = cpMiniStream->First(&lMini); lMore;) {
      // The vector gives LocateInSector direct access by position, where the list would have to be
      // walked.
      ciMiniStreamSectors.push_back(lMini);
      if (ciMiniStreamSectors.size() >= cpMiniStream->Count()) break;
      lMore = cpMiniStream->Next(&lMini);
    }
  }
  return VELKORERR_Success;
}

// Turns a file-wide number into a sector and a slot: with four entries to a sector, entry 6 is
// slot 2 of the second one. The index is returned even when no such entry exists, so callers tell
// a missing one by its type.
AbsoluteDirectoryEntry_t CCompoundFile::ReadDirectoryEntry(uint32_t aiIndex, bool aibAllowMissing) {
  AbsoluteDirectoryEntry_t lResult;
  lResult.index = aiIndex;
  const uint32_t lSector = aiIndex / CF_DIRECTORY_ENTRIES_PER_SECTOR;
  if (lSector >= ciDirectoryIndex.size()) {
    if (!aibAllowMissing) VELKOR_ASSERT_FAILED("0");
    lResult.entry = CompoundFileEmptyEntry();
    return lResult;
  }
  lResult.entry = ciDirectoryIndex[lSector]->GetEntry(aiIndex % CF_DIRECTORY_ENTRIES_PER_SECTOR, aibAllowMissing);
  return lResult;
}

// Extends the directory until the index fits, then stores the entry whole, links included.
// CreateEntry appends by passing the first index past the end.
VELKORERR CCompoundFile::WriteDirectoryEntry(const AbsoluteDirectoryEntry_t& aiEntry) {
  const uint32_t lSectorIndex = aiEntry.index / CF_DIRECTORY_ENTRIES_PER_SECTOR;
  while (lSectorIndex >= ciDirectoryIndex.size()) {
    uint32_t lSector = CF_FREESECT;
    if (AllocateSector(false, &lSector) != VELKORERR_Success) {
      VELKOR_ASSERT_FAILED("0");
      return VELKORERR_Failure;
    }
    // The first directory sector is reached through the header, later ones through the FAT link of
    // the one before. AllocateSector has already ended the chain at the new sector, so setting
    // that one link is enough.
    if (ciDirectoryIndex.empty()) {
      ciHeader.mFirstDirectorySectorLocation = lSector;
      if (WriteHeader() != VELKORERR_Success) return VELKORERR_Failure;
    } else {
      const uint32_t lLast = ciDirectoryIndex.back()->GetSectorNumber();
      if (lLast / CF_FAT_ENTRIES_PER_SECTOR >= ciFATIndex.size() ||
          ciFATIndex[lLast / CF_FAT_ENTRIES_PER_SECTOR]->SetEntry(lLast % CF_FAT_ENTRIES_PER_SECTOR, lSector) !=
              VELKORERR_Success)
        return VELKORERR_Failure;
    }
    CDirectorySector* lDir = new CDirectorySector(this, lSector);
    ciDirectorySectors.push_back(lDir);
    ciDirectoryIndex.push_back(lDir);
    // AllocateSector left its filler in the sector, which would read as entries in use with
    // meaningless links.
    if (lDir->Initialize() != VELKORERR_Success) return VELKORERR_Failure;
  }
  return ciDirectoryIndex[lSectorIndex]->SetEntry(aiEntry.index % CF_DIRECTORY_ENTRIES_PER_SECTOR, aiEntry.entry);
}

// Finds a free sector, adding a FAT sector when the existing ones are full. The result is marked
// as the end of a chain, and linking it to a predecessor is left to the caller. Mini sectors have
// their own allocator.
VELKORERR CCompoundFile::AllocateSector(bool aibMini, uint32_t* aoSector) {
  if (aibMini) {
    VELKOR_ASSERT_FAILED("0");
    return VELKORERR_Failure;
  }
  uint32_t lSector = CF_FREESECT;
  // ciFirstFATWithRoom skips tables already found full, so repeated allocation does not scan them
  // again. Entry 5 of table 2 is sector 261.
  for (size_t k = ciFirstFATWithRoom; k < ciFATIndex.size() && lSector == CF_FREESECT; k++) {
    const uint32_t lEntry = ciFATIndex[k]->TakeFreeEntry();
    if (lEntry != CF_FREESECT)
      lSector = uint32_t(k * CF_FAT_ENTRIES_PER_SECTOR + lEntry);
    else
      ciFirstFATWithRoom = k + 1;
  }
  if (lSector == CF_FREESECT) {
    // Every FAT sector is full. The header has 109 slots and no DIFAT sector follows it.
    if (ciHeader.mNumberOfFATSectors >= CF_HEADER_DIFAT_SLOTS) {
      VELKOR_ASSERT_FAILED("ciHeader.mNumberOfFATSectors < 109");
      return VELKORERR_Failure;
    }
    // The new FAT sector goes at the end of the data. In a new container only the header exists,
    // so it becomes sector 0; with 128 sectors present it becomes sector 128.
    const uint32_t lNumber = cpBufferHandle->GetUsefulLength() / CF_SECTOR_SIZE - 1;
    ciHeader.mDIFAT[ciHeader.mNumberOfFATSectors] = lNumber;
    ciHeader.mNumberOfFATSectors++;
    if (WriteHeader() != VELKORERR_Success) {
      VELKOR_ASSERT_FAILED("0");
      return VELKORERR_Failure;
    }
    CFATSector* lFAT = new CFATSector(this, lNumber);
    ciFATSectors.push_back(lFAT);
    ciFATIndex.push_back(lFAT);
    if (lFAT->Initialize() != VELKORERR_Success) return VELKORERR_Failure;
    // The new table must be in ciFATIndex by now because it may have to mark itself: sector 128 is
    // entry 0 of table 1, the one just added. The free entry taken next is then 1, which gives
    // sector 129.
    const uint32_t lCovering = lNumber / CF_FAT_ENTRIES_PER_SECTOR;
    if (lCovering >= ciFATIndex.size() ||
        ciFATIndex[lCovering]->MarkFATSector(lNumber % CF_FAT_ENTRIES_PER_SECTOR) != VELKORERR_Success)
      return VELKORERR_Failure;
    const uint32_t lEntry = lFAT->TakeFreeEntry();
    if (lEntry == CF_FREESECT) return VELKORERR_Failure;
    lSector = uint32_t((ciFATIndex.size() - 1) * CF_FAT_ENTRIES_PER_SECTOR + lEntry);
  }
  // Writing the filler extends the data over the new sector. Without it StreamWrite would fail
  // there, because it reads a sector before changing it.
  ciCurrentSector = -1;
  memset(cpSectorBuffer->GetBuffer(), 0xDA, CF_SECTOR_SIZE);
  cpSectorBuffer->SetUsefulLength(CF_SECTOR_SIZE);
  if (WriteSector(lSector) != VELKORERR_Success) return VELKORERR_Failure;
  *aoSector = lSector;
  return VELKORERR_Success;
}

// Adds a sector after aiPrevious, which must be the last of its chain, since its link is
// overwritten. The link is set after the allocation, so a failed allocation leaves the chain as it
// was.
VELKORERR CCompoundFile::AllocateNextSector(uint32_t aiPrevious, uint32_t* aoSector) {
  uint32_t lSector = CF_FREESECT;
  if (AllocateSector(false, &lSector) != VELKORERR_Success) return VELKORERR_Failure;
  const uint32_t lTable = aiPrevious / CF_FAT_ENTRIES_PER_SECTOR;
  if (lTable >= ciFATIndex.size()) {
    VELKOR_ASSERT_FAILED("FATSectorIndex < ciFATSectors.count()");
    return VELKORERR_Failure;
  }
  if (ciFATIndex[lTable]->SetEntry(aiPrevious % CF_FAT_ENTRIES_PER_SECTOR, lSector) != VELKORERR_Success)
    return VELKORERR_Failure;
  *aoSector = lSector;
  return VELKORERR_Success;
}

// Makes the mini stream long enough to hold the given mini sector and records its start and size
// in the root entry, which must already exist.
VELKORERR CCompoundFile::EnsureMiniStreamCovers(uint32_t aiMiniSector) {
  AbsoluteDirectoryEntry_t lRoot = ReadDirectoryEntry(0, false);
  if (lRoot.entry.mObjectType != CF_TYPE_ROOT) return VELKORERR_Failure;
  if (!cpMiniStream) cpMiniStream = new CSectorChain();
  // Eight mini sectors fit in one sector, so mini sector 7 needs one and mini sector 8 makes the
  // loop add a second.
  while (uint64_t(ciMiniStreamSectors.size()) * ciMiniSectorsPerSector <= aiMiniSector) {
    uint32_t lSector = CF_FREESECT;
    const VELKORERR lResult = ciMiniStreamSectors.empty()
                                  ? AllocateSector(false, &lSector)
                                  : AllocateNextSector(ciMiniStreamSectors.back(), &lSector);
    if (lResult != VELKORERR_Success) return VELKORERR_Failure;
    // Mini sectors not yet used stay zero.
    ciCurrentSector = -1;
    memset(cpSectorBuffer->GetBuffer(), 0, CF_SECTOR_SIZE);
    cpSectorBuffer->SetUsefulLength(CF_SECTOR_SIZE);
    if (WriteSector(lSector) != VELKORERR_Success) return VELKORERR_Failure;
    if (ciMiniStreamSectors.empty()) lRoot.entry.mStartingSectorLocation = lSector;
    ciMiniStreamSectors.push_back(lSector);
    cpMiniStream->Append(lSector);
  }
  // The size reaches the end of the highest mini sector used: mini sector 8 needs 9 times 64, or
  // 576 bytes. It is never lowered here.
  const uint64_t lEnd = (uint64_t(aiMiniSector) + 1) * CF_MINI_SECTOR_SIZE;
  if ((lRoot.entry.mStreamSize & 0xFFFFFFFFu) < lEnd) lRoot.entry.mStreamSize = lEnd;
  return WriteDirectoryEntry(lRoot);
}

// Works like AllocateSector one level down: the mini FAT supplies a free number and the mini
// stream supplies the bytes. CF_ENDOFCHAIN as aiPrevious starts a new chain; any other value is
// taken as the chain's last mini sector and linked to the new one.
VELKORERR CCompoundFile::AllocateMiniSector(uint32_t aiPrevious, uint32_t* aoSector) {
  uint32_t lMini = CF_FREESECT;
  for (size_t k = ciFirstMiniFATWithRoom; k < ciMiniFATIndex.size() && lMini == CF_FREESECT; k++) {
    const uint32_t lEntry = ciMiniFATIndex[k]->TakeFreeEntry();
    if (lEntry != CF_FREESECT)
      lMini = uint32_t(k * CF_FAT_ENTRIES_PER_SECTOR + lEntry);
    else
      ciFirstMiniFATWithRoom = k + 1;
  }
  if (lMini == CF_FREESECT) {
    uint32_t lSector = CF_FREESECT;
    const VELKORERR lResult = ciMiniFATIndex.empty()
                                  ? AllocateSector(false, &lSector)
                                  : AllocateNextSector(ciMiniFATIndex.back()->GetSectorNumber(), &lSector);
    if (lResult != VELKORERR_Success) return VELKORERR_Failure;
    if (ciMiniFATIndex.empty()) ciHeader.mFirstMiniFATSectorLocation = lSector;
    // The header's count has to keep pace, because LoadTables reads no more mini FAT sectors than
    // it states.
    ciHeader.mNumberOfMiniFATSectors++;
    if (WriteHeader() != VELKORERR_Success) return VELKORERR_Failure;
    CMiniFATSector* lMiniFAT = new CMiniFATSector(this, lSector);
    ciMiniFATSectors.push_back(lMiniFAT);
    ciMiniFATIndex.push_back(lMiniFAT);
    if (lMiniFAT->Initialize() != VELKORERR_Success) return VELKORERR_Failure;
    const uint32_t lEntry = lMiniFAT->TakeFreeEntry();
    if (lEntry == CF_FREESECT) return VELKORERR_Failure;
    lMini = uint32_t((ciMiniFATIndex.size() - 1) * CF_FAT_ENTRIES_PER_SECTOR + lEntry);
  }
  // Space comes before the link, so a failure here leaves the previous chain unchanged.
  if (EnsureMiniStreamCovers(lMini) != VELKORERR_Success) return VELKORERR_Failure;
  if (aiPrevious != CF_ENDOFCHAIN) {
    const uint32_t lTable = aiPrevious / CF_FAT_ENTRIES_PER_SECTOR;
    if (lTable >= ciMiniFATIndex.size() ||
        ciMiniFATIndex[lTable]->SetEntry(aiPrevious % CF_FAT_ENTRIES_PER_SECTOR, lMini) != VELKORERR_Success)
      return VELKORERR_Failure;
  }
  *aoSector = lMini;
  return VELKORERR_Success;
}

// Gathers the sibling tree below a parent, using a stack of pending indexes in place of recursion,
// so a very deep tree cannot exhaust the call stack. Both sides of a node are visited, so lookup
// does not depend on how the siblings are sorted.
void CCompoundFile::CollectChildren(const AbsoluteDirectoryEntry_t& aiParent, std::vector<uint32_t>* aoChildren) {
  aoChildren->clear();
  const uint32_t lCount = DirectoryEntryCount();
  std::vector<bool> lSeen(lCount, false);
  std::vector<uint32_t> lPending(1, aiParent.entry.mChildID);
  while (!lPending.empty()) {
    const uint32_t lIndex = lPending.back();
    lPending.pop_back();
    // CF_NOSTREAM is larger than any entry count, so absent links drop out here along with bad
    // ones. A link back to a visited entry ends here instead of looping.
    if (lIndex >= lCount || lSeen[lIndex]) continue;
    lSeen[lIndex] = true;
    aoChildren->push_back(lIndex);
    const AbsoluteDirectoryEntry_t lEntry = ReadDirectoryEntry(lIndex, true);
    lPending.push_back(lEntry.entry.mRightSiblingID);
    lPending.push_back(lEntry.entry.mLeftSiblingID);
  }
}

// Walks the path from the root one name at a time and compares names exactly, case included. A
// lone slash gives the root, and a trailing slash is accepted. Index CF_NOSTREAM means not found.
AbsoluteDirectoryEntry_t CCompoundFile::FindEntry(const char* aiszPath) {
  AbsoluteDirectoryEntry_t lNotFound;
  lNotFound.entry = CompoundFileEmptyEntry();
  lNotFound.index = CF_NOSTREAM;
  if (!aiszPath || aiszPath[0] != '/') {
    VELKOR_ASSERT_FAILED("*pDir == '/'");
    return lNotFound;
  }
  const size_t lPathLength = strlen(aiszPath);
  if (lPathLength > CF_MAX_PATH_CHARS) return lNotFound;
  AbsoluteDirectoryEntry_t lCurrent = ReadDirectoryEntry(0, true);
  if (lCurrent.entry.mObjectType != CF_TYPE_ROOT) return lNotFound;
  const char* lName = aiszPath + 1;
  std::vector<uint32_t> lChildren;
  while (*lName) {
    const char* lSlash = strchr(lName, '/');
    const size_t lLength = lSlash ? size_t(lSlash - lName) : strlen(lName);
    // A path that goes on below a stream is not found, because streams have no children.
    if (lCurrent.entry.mObjectType != CF_TYPE_STORAGE && lCurrent.entry.mObjectType != CF_TYPE_ROOT) return lNotFound;
    const std::string lWanted = UnescapeName(lName, lLength);
    CollectChildren(lCurrent, &lChildren);
    bool lFound = false;
    for (uint32_t lIndex : lChildren) {
      const AbsoluteDirectoryEntry_t lChild = ReadDirectoryEntry(lIndex, true);
      if (lChild.entry.mObjectType == CF_TYPE_UNUSED) continue;
      if (EntryNameUtf8(lChild.entry) == lWanted) {
        lCurrent = lChild;
        lFound = true;
        break;
      }
    }
    if (!lFound) return lNotFound;
    lName += lLength;
    if (*lName == '/') lName++;
  }
  return lCurrent;
}

// Adds a named entry below apParent as a storage; CreateStream turns it into a stream afterwards.
// It does not look for an existing entry of that name, so callers run FindEntry first. The parent
// copy must be current, since it may be written back.
VELKORERR CCompoundFile::CreateEntry(AbsoluteDirectoryEntry_t* apParent, const char* aiszName,
                                     AbsoluteDirectoryEntry_t* aoEntry) {
  const std::string lName = UnescapeName(aiszName, strlen(aiszName));
  // Stops at a zero byte, which the escape \0 can produce. A limit of 31 leaves room for the
  // terminator in the 32 units of the name field.
  const size_t lChars = strlen(lName.c_str());
  if (lChars == 0) {
    VELKOR_ASSERT_FAILED("strlen(liszFileName)");
    return VELKORERR_Failure;
  }
  if (lChars > CF_MAX_NAME_CHARS) {
    VELKOR_ASSERT_FAILED("strlen(liszFileName) <= 31");
    return VELKORERR_Failure;
  }
  const uint32_t lCount = DirectoryEntryCount();
  // Stays one past the end when no unused entry is found, which makes WriteDirectoryEntry add a
  // sector.
  uint32_t lIndex = lCount;
  for (uint32_t i = 0; i < lCount; i++) {
    if (ReadDirectoryEntry(i, true).entry.mObjectType == CF_TYPE_UNUSED) {
      lIndex = i;
      break;
    }
  }
  AbsoluteDirectoryEntry_t lEntry;
  lEntry.entry = CompoundFileEmptyEntry();
  lEntry.entry.mObjectType = CF_TYPE_STORAGE;
  lEntry.index = lIndex;
  if (WriteDirectoryEntry(lEntry) != VELKORERR_Success) return VELKORERR_Failure;

  char* lUnits = nullptr;
  int lSize = 0;
  AnsiToUnicode2Bytes(lName.c_str(), false, true, &lUnits, &lSize, unsigned(lChars));
  memcpy(lEntry.entry.mName, lUnits, size_t(lSize));
  free(lUnits);
  lEntry.entry.mNameLength = uint16_t(lSize);
  if (WriteDirectoryEntry(lEntry) != VELKORERR_Success) return VELKORERR_Failure;

  if (apParent->entry.mChildID == CF_NOSTREAM) {
    apParent->entry.mChildID = lIndex;
    if (WriteDirectoryEntry(*apParent) != VELKORERR_Success) return VELKORERR_Failure;
  } else {
    // Goes down the tree, without rebalancing, until the side chosen by GoesLeftOf is empty, and
    // hangs the entry there. lSeen is sized after the entry was written, so it covers a directory
    // sector just added.
    std::vector<bool> lSeen(DirectoryEntryCount(), false);
    uint32_t lAt = apParent->entry.mChildID;
    for (;;) {
      if (lAt >= lSeen.size() || lSeen[lAt]) return VELKORERR_Failure;
      lSeen[lAt] = true;
      AbsoluteDirectoryEntry_t lNode = ReadDirectoryEntry(lAt, false);
      uint32_t* lLink = GoesLeftOf(lEntry.entry, lNode.entry) ? &lNode.entry.mLeftSiblingID : &lNode.entry.mRightSiblingID;
      if (*lLink == CF_NOSTREAM) {
        *lLink = lIndex;
        if (WriteDirectoryEntry(lNode) != VELKORERR_Success) return VELKORERR_Failure;
        break;
      }
      lAt = *lLink;
    }
  }
  *aoEntry = lEntry;
  return VELKORERR_Success;
}

// Splits the path at its last slash: /a/b means b under /a, and /b means b under the root. The
// parent must already exist; missing storages are not made.
VELKORERR CCompoundFile::CreateStream(const char* aiszPath, bool aibMini, AbsoluteDirectoryEntry_t* aoEntry) {
  const char* lLastSlash = strrchr(aiszPath, '/');
  if (!lLastSlash) return VELKORERR_Failure;
  const std::string lParentPath =
      lLastSlash == aiszPath ? std::string("/") : std::string(aiszPath, size_t(lLastSlash - aiszPath));
  AbsoluteDirectoryEntry_t lParent = FindEntry(lParentPath.c_str());
  if (lParent.index == CF_NOSTREAM) return VELKORERR_Failure;
  if (lParent.entry.mObjectType != CF_TYPE_STORAGE && lParent.entry.mObjectType != CF_TYPE_ROOT)
    return VELKORERR_Failure;
  AbsoluteDirectoryEntry_t lEntry;
  if (CreateEntry(&lParent, lLastSlash + 1, &lEntry) != VELKORERR_Success) return VELKORERR_Failure;
  lEntry.entry.mObjectType = CF_TYPE_STREAM;
  // A mini stream keeps its empty start and gets its first unit in StreamWrite. A regular stream
  // gets a sector now, which must then be in the handle's chain.
  if (!aibMini) {
    uint32_t lSector = CF_FREESECT;
    const VELKORERR sectorSearch = AllocateSector(false, &lSector);
    if (sectorSearch != VELKORERR_Success) {
      VELKOR_ASSERT_TEXT(sectorSearch == VELKORERR_Success, "sectorSearch==VELKORERR_Success");
      return VELKORERR_Failure;
    }
    lEntry.entry.mStartingSectorLocation = lSector;
  }
  if (WriteDirectoryEntry(lEntry) != VELKORERR_Success) return VELKORERR_Failure;
  *aoEntry = lEntry;
  return VELKORERR_Success;
}

// LoadTables checks the root entry only when there is a mini FAT, so it is checked again here for
// files without one.
VELKORERR CCompoundFile::DoOpen() {
  VELKORERR lResult = ReadHeader();
  if (lResult != VELKORERR_Success) return lResult;
  if (LoadTables() != VELKORERR_Success) return VELKORERR_Failure;
  if (ReadDirectoryEntry(0, true).entry.mObjectType != CF_TYPE_ROOT) return VELKORERR_Failure;
  return VELKORERR_Success;
}

// Storing the root entry creates the first FAT sector as sector 0 and the directory as sector 1.
// The tables are then loaded again from those bytes, so a new container meets the same checks as
// an opened one.
VELKORERR CCompoundFile::DoCreate() {
  // A new container starts the buffer afresh: sector numbers count from the header.
  cpBufferHandle->SetUsefulLength(0);
  DeleteTables();
  SetNewHeader();
  VELKORERR lResult = WriteHeader();
  if (lResult != VELKORERR_Success) return lResult;
  if (ciHeader.mFirstDirectorySectorLocation == CF_ENDOFCHAIN) {
    AbsoluteDirectoryEntry_t lRoot;
    lRoot.entry = CompoundFileEmptyEntry();
    static const char kRootName[] = "Root Entry";
    for (unsigned i = 0; kRootName[i]; i++) lRoot.entry.mName[i] = uint16_t(kRootName[i]);
    // Ten characters of two bytes and a two-byte terminator give 22.
    lRoot.entry.mNameLength = uint16_t(2 * (sizeof(kRootName) - 1) + 2);
    lRoot.entry.mObjectType = CF_TYPE_ROOT;
    memcpy(lRoot.entry.mCLSID, kWorkbookCLSID, sizeof(kWorkbookCLSID));
    lRoot.index = 0;
    if (WriteDirectoryEntry(lRoot) != VELKORERR_Success) return VELKORERR_Failure;
  }
  if (LoadTables() != VELKORERR_Success) return VELKORERR_Failure;
  if (ciDirectoryIndex.empty() || ciDirectoryIndex[0]->GetEntry(0, false).mObjectType != CF_TYPE_ROOT)
    return VELKORERR_Failure;
  return VELKORERR_Success;
}

// An r in the mode opens what the buffer holds and is tested first; a w discards it and starts an
// empty container. The buffer must live until Close. On failure this object lets go of it.
VELKORERR CCompoundFile::Open(CBuffer* apBuffer, const char* aiszMode) {
  DeleteTables();
  cpBufferHandle = apBuffer;
  ciMode[0] = 0;
  if (aiszMode) {
    strncpy(ciMode, aiszMode, sizeof(ciMode) - 1);
    ciMode[sizeof(ciMode) - 1] = 0;
  }
  VELKORERR lResult = VELKORERR_Failure;
  if (!apBuffer) {
    lResult = VELKORERR_Failure;
  } else if (aiszMode && strchr(aiszMode, 'r')) {
    lResult = DoOpen();
  } else if (aiszMode && strchr(aiszMode, 'w')) {
    lResult = DoCreate();
  } else {
    VELKOR_ASSERT_FAILED("0");
    lResult = VELKORERR_Failure;
  }
  if (lResult != VELKORERR_Success) {
    DeleteTables();
    cpBufferHandle = nullptr;
    ciCurrentSector = -1;
  }
  return lResult;
}

// Lets go of the buffer without freeing it. Handles do not keep the container open, so they can no
// longer reach data after this.
VELKORERR CCompoundFile::Close() {
  DeleteTables();
  ciCurrentSector = -1;
  if (cpBufferHandle) {
    cpBufferHandle = nullptr;
    return VELKORERR_Success;
  }
  if (cpFileHandle) return CFileSystem::FileClose(&cpFileHandle);
  return VELKORERR_Success;
}

// Gives the caller a handle to release with CloseStream. Write mode creates a missing stream, but
// not the storages above it. aoHandle is set only on success.
VELKORERR CCompoundFile::OpenStream(const char* aiszPath, const char* aiszMode, CCFVirtualFileHandle** aoHandle) {
  if (!aoHandle || !aiszPath || !aiszMode || !cpBufferHandle) return VELKORERR_Failure;
  if (ReadDirectoryEntry(0, true).entry.mObjectType != CF_TYPE_ROOT || aiszPath[0] != '/') return VELKORERR_Failure;
  AbsoluteDirectoryEntry_t lEntry;
  if (strchr(aiszMode, 'r')) {
    lEntry = FindEntry(aiszPath);
  } else if (strchr(aiszMode, 'w')) {
    lEntry = FindEntry(aiszPath);
    if (lEntry.index == CF_NOSTREAM) {
      if (CreateStream(aiszPath, false, &lEntry) != VELKORERR_Success) return VELKORERR_Failure;
    } else if (lEntry.entry.mObjectType != CF_TYPE_STREAM) {
      return VELKORERR_Failure;
    }
  } else {
    return VELKORERR_Failure;
  }
  if (lEntry.index == CF_NOSTREAM) return VELKORERR_Failure;
  // A size under 4096 bytes means the chain is in the mini FAT. The root is excepted because its
  // stream is the mini stream itself, which lies in regular sectors.
  const bool lMini = !ciMiniFATSectors.isEmpty() && lEntry.entry.mObjectType != CF_TYPE_ROOT &&
                     (lEntry.entry.mStreamSize & 0xFFFFFFFFu) < CF_MINI_STREAM_CUTOFF;
  CCFVirtualFileHandle* lHandle = new CCFVirtualFileHandle(this, lEntry, lMini);
  // Mini chains are checked in mini sectors: three mini stream sectors allow numbers 0 to 23.
  const uint32_t lLimit = lMini ? uint32_t(ciMiniStreamSectors.size() * ciMiniSectorsPerSector) : SectorCount();
  if (BuildChain(lEntry.entry.mStartingSectorLocation, lMini, lLimit, lHandle->cpChain) != VELKORERR_Success) {
    delete lHandle;
    return VELKORERR_Failure;
  }
  *aoHandle = lHandle;
  return VELKORERR_Success;
}

// Clears the caller's pointer as well, so a second call has nothing to delete.
VELKORERR CCompoundFile::CloseStream(CCFVirtualFileHandle** apHandle) {
  VELKOR_ASSERT(apHandle);
  if (!apHandle) return VELKORERR_Success;
  VELKOR_ASSERT(*apHandle);
  delete *apHandle;
  *apHandle = nullptr;
  return VELKORERR_Success;
}

// Turns a chain element into a sector and a byte offset in it. Mini sector 10 is the third in the
// second mini stream sector, so its offset is 128; a regular element is the sector itself.
VELKORERR CCompoundFile::LocateInSector(CCFVirtualFileHandle* apHandle, uint32_t aiElement, uint32_t* aoSector,
                                        unsigned* aoOffset) {
  if (!apHandle->cibMini) {
    *aoSector = aiElement;
    *aoOffset = 0;
    return VELKORERR_Success;
  }
  const uint32_t lIndex = aiElement / ciMiniSectorsPerSector;
  if (lIndex >= ciMiniStreamSectors.size()) {
    VELKOR_ASSERT_FAILED("libResult");
    return VELKORERR_Failure;
  }
  *aoSector = ciMiniStreamSectors[lIndex];
  *aoOffset = CF_MINI_SECTOR_SIZE * (aiElement % ciMiniSectorsPerSector);
  return VELKORERR_Success;
}

// Reads from the handle's position into a new buffer that the caller must delete, and moves the
// position on. A request past the end is shortened to what remains; at the end it gives
// VELKORERR_End. A failure part-way does not move the position back.
VELKORERR CCompoundFile::StreamRead(CCFVirtualFileHandle* apHandle, unsigned aiMaxBytes, CBuffer** aoData) {
  if (!apHandle || !aoData) return VELKORERR_Failure;
  const unsigned lUnit = apHandle->cibMini ? CF_MINI_SECTOR_SIZE : CF_SECTOR_SIZE;
  const uint64_t lSize = apHandle->GetSize();
  const uint64_t lDone = uint64_t(apHandle->ciChainPosition) * lUnit + apHandle->ciOffset;
  if (lDone >= lSize) return VELKORERR_End;
  const uint64_t lRemaining = lSize - lDone;
  unsigned lWanted = lRemaining < aiMaxBytes ? unsigned(lRemaining) : aiMaxBytes;
  uint32_t lElement = 0;
  const bool libRes = apHandle->cpChain->Get(apHandle->ciChainPosition, &lElement);
  if (!libRes) {
    // The chain is shorter than the stream it should hold.
    VELKOR_ASSERT(libRes);
    return VELKORERR_Failure;
  }
  // A stream longer than its chain is cut short: refused before anything is allocated for it.
  if (uint64_t(apHandle->cpChain->Count()) * lUnit < lDone + lWanted) {
    VELKOR_ASSERT_FAILED("0");
    return VELKORERR_End;
  }
  CBuffer* lData = new CBuffer(0);
  if (lData->Reallocate(lWanted, 0) != VELKORERR_Success) {
    delete lData;
    return VELKORERR_Failure;
  }
  while (lWanted > 0) {
    uint32_t lSector = 0;
    unsigned lBase = 0;
    // A sector that is not present whole in the data fails the read.
    if (LocateInSector(apHandle, lElement, &lSector, &lBase) != VELKORERR_Success ||
        ReadSector(lSector) != VELKORERR_Success) {
      delete lData;
      return VELKORERR_Failure;
    }
    // From the start of a regular stream, 1000 bytes are taken as 512 and then 488.
    const unsigned lTake = lUnit - apHandle->ciOffset < lWanted ? lUnit - apHandle->ciOffset : lWanted;
    if (lData->Append(cpSectorBuffer->GetBuffer() + lBase + apHandle->ciOffset, lTake, true, 500) !=
        VELKORERR_Success) {
      delete lData;
      return VELKORERR_Failure;
    }
    lWanted -= lTake;
    apHandle->ciOffset += lTake;
    // Moves on as soon as a unit is used up, unless it is the last. There the offset stays at the
    // full unit, so the position computed by the next call is still right.
    if (apHandle->ciOffset == lUnit && apHandle->ciChainPosition + 1 < apHandle->cpChain->Count()) {
      apHandle->cpChain->Next(&lElement);
      apHandle->ciChainPosition++;
      apHandle->ciOffset = 0;
    } else if (lWanted > 0 && apHandle->ciOffset == lUnit) {
      VELKOR_ASSERT_FAILED("0");
      delete lData;
      return VELKORERR_End;
    }
  }
  *aoData = lData;
  return VELKORERR_Success;
}

// Writes at the handle's position, extends the chain as needed and stores the start and size in
// the directory. Null or empty data succeeds and changes nothing.
VELKORERR CCompoundFile::StreamWrite(CCFVirtualFileHandle* apHandle, CBuffer* apData) {
  VELKOR_ASSERT(apHandle);
  if (!apHandle || !cpBufferHandle) return VELKORERR_Failure;
  const unsigned lLength = apData ? apData->GetUsefulLength() : 0;
  if (lLength == 0) return VELKORERR_Success;
  const unsigned lUnit = apHandle->cibMini ? CF_MINI_SECTOR_SIZE : CF_SECTOR_SIZE;
  AbsoluteDirectoryEntry_t& lEntry = apHandle->ciEntry;

  if (apHandle->cpChain->Count() == 0) {
    // An empty stream gets its first sector with its first bytes.
    uint32_t lFirst = CF_FREESECT;
    const VELKORERR lResult =
        apHandle->cibMini ? AllocateMiniSector(CF_ENDOFCHAIN, &lFirst) : AllocateSector(false, &lFirst);
    if (lResult != VELKORERR_Success) return VELKORERR_Failure;
    apHandle->cpChain->Append(lFirst);
    apHandle->ciChainPosition = 0;
    apHandle->ciOffset = 0;
    lEntry.entry.mStartingSectorLocation = lFirst;
  }
  uint32_t lElement = 0;
  const bool libRes = apHandle->cpChain->Get(apHandle->ciChainPosition, &lElement);
  if (!libRes) {
    VELKOR_ASSERT(libRes);
    return VELKORERR_Failure;
  }
  const unsigned char* lBytes = apData->GetBuffer();
  unsigned lWritten = 0;
  VELKORERR lResult = VELKORERR_Success;
  while (lWritten < lLength) {
    // The next unit is taken only when more bytes remain, so 512 bytes in a regular stream fill
    // one sector and do not allocate an empty second one.
    if (apHandle->ciOffset == lUnit) {
      uint32_t lNext = CF_FREESECT;
      if (apHandle->ciChainPosition + 1 < apHandle->cpChain->Count()) {
        apHandle->cpChain->Get(apHandle->ciChainPosition + 1, &lNext);
      } else {
        const VELKORERR lAllocated =
            apHandle->cibMini ? AllocateMiniSector(lElement, &lNext) : AllocateNextSector(lElement, &lNext);
        if (lAllocated != VELKORERR_Success) {
          VELKOR_ASSERT_FAILED("libRes");
          lResult = VELKORERR_Failure;
          break;
        }
        apHandle->cpChain->Append(lNext);
      }
      lElement = lNext;
      apHandle->ciChainPosition++;
      apHandle->ciOffset = 0;
    }
    uint32_t lSector = 0;
    unsigned lBase = 0;
    // The sector is read first because a mini sector shares it with seven others, which the write
    // below must put back unchanged.
    if (LocateInSector(apHandle, lElement, &lSector, &lBase) != VELKORERR_Success ||
        ReadSector(lSector) != VELKORERR_Success) {
      lResult = VELKORERR_Failure;
      break;
    }
    const unsigned lLeft = lLength - lWritten;
    const unsigned lCount = lUnit - apHandle->ciOffset < lLeft ? lUnit - apHandle->ciOffset : lLeft;
    // Taken after the allocation and the read, since allocating can replace the sector buffer
    // through WriteHeader.
    unsigned char* lTarget = cpSectorBuffer->GetBuffer() + lBase;
    memcpy(lTarget + apHandle->ciOffset, lBytes + lWritten, lCount);
    // The rest of a stream's last unit is zero, never what the sector held before.
    if (apHandle->ciOffset + lCount < lUnit) memset(lTarget + apHandle->ciOffset + lCount, 0, lUnit - apHandle->ciOffset - lCount);
    if (WriteSector(lSector) != VELKORERR_Success) {
      lResult = VELKORERR_Failure;
      break;
    }
    lWritten += lCount;
    apHandle->ciOffset += lCount;
    const uint64_t lEnd = uint64_t(apHandle->ciChainPosition) * lUnit + apHandle->ciOffset;
    if (lEnd > apHandle->GetSize()) apHandle->SetSize(lEnd);
  }
  // Only the start and size are ours to change: the links may have moved since the handle was made.
  AbsoluteDirectoryEntry_t lStored = ReadDirectoryEntry(lEntry.index, false);
  // This runs after a failed write too, so the directory matches the bytes that were stored.
  lStored.entry.mStartingSectorLocation = lEntry.entry.mStartingSectorLocation;
  lStored.entry.mStreamSize = lEntry.entry.mStreamSize;
  if (WriteDirectoryEntry(lStored) != VELKORERR_Success) lResult = VELKORERR_Failure;
  lEntry = lStored;
  return lResult;
}

// Returns the whole stream in a new buffer that the caller must delete. On failure aoData is left
// untouched.
VELKORERR CCompoundFile::ReadStream(const char* aiszPath, CBuffer** aoData) {
  CCFVirtualFileHandle* lHandle = nullptr;
  if (OpenStream(aiszPath, "rb", &lHandle) != VELKORERR_Success) return VELKORERR_Failure;
  CBuffer* lData = nullptr;
  VELKORERR err = VELKORERR_Success;
  const uint64_t lSize = lHandle->GetSize();
  // StreamRead answers VELKORERR_End for an empty stream, so its empty buffer is made here.
  if (lSize == 0) {
    lData = new CBuffer(0);
  } else if (lSize > UINT32_MAX - CF_SECTOR_SIZE) {
    err = VELKORERR_Failure;
  } else {
    err = StreamRead(lHandle, unsigned(lSize), &lData);
  }
  CloseStream(&lHandle);
  if (err != VELKORERR_Success) {
    VELKOR_ASSERT(err == VELKORERR_Success);
    return VELKORERR_Failure;
  }
  *aoData = lData;
  return VELKORERR_Success;
}

VELKORERR CCompoundFile::WriteStream(const char* aiszPath, CBuffer* apData) {
  if (!aiszPath || !cpBufferHandle) return VELKORERR_Failure;
  CCFVirtualFileHandle* lHandle = nullptr;
  const AbsoluteDirectoryEntry_t lExisting = aiszPath[0] == '/' ? FindEntry(aiszPath) : AbsoluteDirectoryEntry_t();
  if (aiszPath[0] == '/' && lExisting.index == CF_NOSTREAM) {
    // Streams under the cut-off live in the mini stream, where readers look for them.
    const unsigned lLength = apData ? apData->GetUsefulLength() : 0;
    // A stream of 4095 bytes goes to the mini stream, one of 4096 to regular sectors.
    const bool lMini = lLength < CF_MINI_STREAM_CUTOFF;
    if (ReadDirectoryEntry(0, true).entry.mObjectType != CF_TYPE_ROOT) return VELKORERR_Failure;
    AbsoluteDirectoryEntry_t lEntry;
    if (CreateStream(aiszPath, lMini, &lEntry) != VELKORERR_Success) return VELKORERR_Failure;
    // The handle is made directly because OpenStream judges by the stored size, which is still 0:
    // with a mini FAT present it would treat a new large stream as a mini one. A regular stream's
    // first sector is already allocated and must be in the chain, or StreamWrite would allocate
    // another.
    lHandle = new CCFVirtualFileHandle(this, lEntry, lMini);
    if (!lMini) lHandle->cpChain->Append(lEntry.entry.mStartingSectorLocation);
  } else if (OpenStream(aiszPath, "wb", &lHandle) != VELKORERR_Success) {
    return VELKORERR_Failure;
  }
  const VELKORERR err = StreamWrite(lHandle, apData);
  CloseStream(&lHandle);
  if (err != VELKORERR_Success) {
    VELKOR_ASSERT(err == VELKORERR_Success);
    return VELKORERR_Failure;
  }
  return VELKORERR_Success;
}
