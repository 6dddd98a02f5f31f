// OLE compound file (version 3, 512-byte sectors) held in a CBuffer: the container of a binary
// workbook. Streams are read and written whole through "/"-separated paths; every change is written
// into the buffer at once, through a one-sector cache.
#pragma once

#include <cstdint>
#include <vector>

#include "CBuffer.h"
#include "VelkorLog.h"
#include "mylist.h"

// Special sector numbers.
static const uint32_t CF_MAXREGSECT = 0xFFFFFFFAu;
static const uint32_t CF_DIFSECT = 0xFFFFFFFCu;
static const uint32_t CF_FATSECT = 0xFFFFFFFDu;
static const uint32_t CF_ENDOFCHAIN = 0xFFFFFFFEu;
static const uint32_t CF_FREESECT = 0xFFFFFFFFu;
static const uint32_t CF_NOSTREAM = 0xFFFFFFFFu;

static const unsigned CF_SECTOR_SIZE = 512;
static const unsigned CF_MINI_SECTOR_SIZE = 64;
static const unsigned CF_MINI_STREAM_CUTOFF = 4096;
static const unsigned CF_HEADER_DIFAT_SLOTS = 109;
static const unsigned CF_FAT_ENTRIES_PER_SECTOR = 128;
static const unsigned CF_DIRECTORY_ENTRIES_PER_SECTOR = 4;
static const unsigned CF_MAX_NAME_CHARS = 31;
static const unsigned CF_MAX_PATH_CHARS = 255;

// Directory entry object types.
static const uint8_t CF_TYPE_UNUSED = 0;
static const uint8_t CF_TYPE_STORAGE = 1;
static const uint8_t CF_TYPE_STREAM = 2;
static const uint8_t CF_TYPE_ROOT = 5;

#pragma pack(push, 1)
struct CFHeader_t {
  uint8_t mHeaderSignature[8];
  uint8_t mHeaderCLSID[16];
  uint16_t mMinorVersion;
  uint16_t mMajorVersion;
  uint16_t mByteOrder;
  uint16_t mSectorShift;
  uint16_t mMiniSectorShift;
  uint8_t mReserved[6];
  uint32_t mNumberOfDirectorySectors;
  uint32_t mNumberOfFATSectors;
  uint32_t mFirstDirectorySectorLocation;
  uint32_t mTransactionSignatureNumber;
  uint32_t mMiniStreamCutoffSize;
  uint32_t mFirstMiniFATSectorLocation;
  uint32_t mNumberOfMiniFATSectors;
  uint32_t mFirstDIFATSectorLocation;
  uint32_t mNumberOfDIFATSectors;
  uint32_t mDIFAT[CF_HEADER_DIFAT_SLOTS];
};

struct CFDirectoryEntry_t {
  uint16_t mName[32];
  uint16_t mNameLength;
  uint8_t mObjectType;
  uint8_t mColorFlag;
  uint32_t mLeftSiblingID;
  uint32_t mRightSiblingID;
  uint32_t mChildID;
  uint8_t mCLSID[16];
  uint32_t mStateBits;
  uint64_t mCreationTime;
  uint64_t mModifiedTime;
  uint32_t mStartingSectorLocation;
  uint64_t mStreamSize;
};
#pragma pack(pop)

static_assert(sizeof(CFHeader_t) == 512, "compound file header is one 512-byte block");
static_assert(sizeof(CFDirectoryEntry_t) == 128, "directory entry is 128 bytes");

// One directory entry and its index in the directory (entry n: sector n / 4, slot n mod 4).
struct AbsoluteDirectoryEntry_t {
  CFDirectoryEntry_t entry;
  uint32_t index;
};

class CCompoundFile;

// A view on one sector of the container; changes go through the container's sector buffer.
class CSector {
 public:
  CSector(CCompoundFile* apCompoundFile, uint32_t aiSectorNumber);
  virtual ~CSector();
  uint32_t GetSectorNumber() const { return ciSectorNumber; }

 protected:
  CCompoundFile* cpCompoundFile;
  uint32_t ciSectorNumber;
};

class CFATSector : public CSector {
 public:
  CFATSector(CCompoundFile* apCompoundFile, uint32_t aiSectorNumber);
  ~CFATSector() override;
  // FREESECT when the sector cannot be read.
  uint32_t GetEntry(unsigned aiIndex);
  VELKORERR SetEntry(unsigned aiIndex, uint32_t aiValue);
  // The lowest free entry, now ENDOFCHAIN; FREESECT when the sector is full or unreadable.
  uint32_t TakeFreeEntry();
  VELKORERR MarkFATSector(unsigned aiIndex);
  VELKORERR Initialize();
};

class CMiniFATSector : public CFATSector {
 public:
  CMiniFATSector(CCompoundFile* apCompoundFile, uint32_t aiSectorNumber);
  ~CMiniFATSector() override;
};

class CDirectorySector : public CSector {
 public:
  CDirectorySector(CCompoundFile* apCompoundFile, uint32_t aiSectorNumber);
  ~CDirectorySector() override;
  CFDirectoryEntry_t GetEntry(unsigned aiIndex, bool aibAllowMissing);
  VELKORERR SetEntry(unsigned aiIndex, const CFDirectoryEntry_t& aiEntry);
  VELKORERR Initialize();
};

// Ordered sector numbers with one cursor.
class CSectorChain {
 public:
  CSectorChain();
  virtual ~CSectorChain();
  void Clear();
  void Append(uint32_t aiSector);
  bool First(uint32_t* aoSector);
  bool Next(uint32_t* aoSector);
  bool Get(unsigned aiIndex, uint32_t* aoSector);
  unsigned Count() { return ciSectors.count(); }
  // The last number, or ENDOFCHAIN when empty.
  uint32_t Last();

 private:
  mylist<uint32_t> ciSectors;
  mylist<uint32_t>::iterator ciCursor;
};

// An open stream: its directory entry and its chain (of mini sectors for a mini stream).
class CCFVirtualFileHandle {
  friend class CCompoundFile;

 public:
  CCFVirtualFileHandle(CCompoundFile* apCompoundFile, const AbsoluteDirectoryEntry_t& aiEntry, bool aibMini);
  virtual ~CCFVirtualFileHandle();
  virtual uint64_t GetSize();
  virtual void SetSize(uint64_t aiSize);

 private:
  CCompoundFile* cpCompoundFile;
  AbsoluteDirectoryEntry_t ciEntry;
  CSectorChain* cpChain;
  unsigned ciChainPosition;
  unsigned ciOffset;
  bool cibMini;
};

class CCompoundFile {
  friend class CFATSector;
  friend class CDirectorySector;

 public:
  CCompoundFile();
  virtual ~CCompoundFile();
  virtual const CFHeader_t& GetHeader();

  // Mode "rb" reads the container in the buffer, "wb" creates a new one in it.
  VELKORERR Open(CBuffer* apBuffer, const char* aiszMode);
  VELKORERR Close();
  // *aoData: a new buffer with the whole stream, owned by the caller; untouched on failure.
  VELKORERR ReadStream(const char* aiszPath, CBuffer** aoData);
  VELKORERR WriteStream(const char* aiszPath, CBuffer* apData);

  VELKORERR OpenStream(const char* aiszPath, const char* aiszMode, CCFVirtualFileHandle** aoHandle);
  VELKORERR CloseStream(CCFVirtualFileHandle** apHandle);
  // 0 with the bytes read, 3 at the end of the stream, 1 when the container does not hold them.
  VELKORERR StreamRead(CCFVirtualFileHandle* apHandle, unsigned aiMaxBytes, CBuffer** aoData);
  VELKORERR StreamWrite(CCFVirtualFileHandle* apHandle, CBuffer* apData);

 private:
  CCompoundFile(const CCompoundFile&) = delete;
  CCompoundFile& operator=(const CCompoundFile&) = delete;

  void SetNewHeader();
  void DeleteTables();
  // Sectors present in the container, the last one counted even when cut short.
  uint32_t SectorCount();
  VELKORERR ReadSector(uint32_t aiSector);
  VELKORERR WriteSector(uint32_t aiSector);
  VELKORERR ReadHeader();
  VELKORERR WriteHeader();
  VELKORERR LoadTables();
  VELKORERR DoOpen();
  VELKORERR DoCreate();

  VELKORERR NextSector(uint32_t aiSector, uint32_t* aoNext);
  VELKORERR NextMiniSector(uint32_t aiSector, uint32_t* aoNext);
  // Follows the chain from aiStart; fails on a loop, a sector beyond aiLimit or a broken link.
  VELKORERR BuildChain(uint32_t aiStart, bool aibMini, uint32_t aiLimit, CSectorChain* apChain);

  AbsoluteDirectoryEntry_t ReadDirectoryEntry(uint32_t aiIndex, bool aibAllowMissing);
  VELKORERR WriteDirectoryEntry(const AbsoluteDirectoryEntry_t& aiEntry);
  uint32_t DirectoryEntryCount() { return ciDirectorySectors.count() * CF_DIRECTORY_ENTRIES_PER_SECTOR; }

  VELKORERR AllocateSector(bool aibMini, uint32_t* aoSector);
  VELKORERR AllocateNextSector(uint32_t aiPrevious, uint32_t* aoSector);
  VELKORERR AllocateMiniSector(uint32_t aiPrevious, uint32_t* aoSector);
  VELKORERR EnsureMiniStreamCovers(uint32_t aiMiniSector);

  // Children of a storage, found without recursion; a link seen twice is not followed again.
  void CollectChildren(const AbsoluteDirectoryEntry_t& aiParent, std::vector<uint32_t>* aoChildren);
  // The entry of the path, or an entry of type unused whose index is CF_NOSTREAM.
  AbsoluteDirectoryEntry_t FindEntry(const char* aiszPath);
  VELKORERR CreateEntry(AbsoluteDirectoryEntry_t* apParent, const char* aiszName, AbsoluteDirectoryEntry_t* aoEntry);
  VELKORERR CreateStream(const char* aiszPath, bool aibMini, AbsoluteDirectoryEntry_t* aoEntry);
  VELKORERR LocateInSector(CCFVirtualFileHandle* apHandle, uint32_t aiElement, uint32_t* aoSector,
                           unsigned* aoOffset);

  void* cpFileHandle;
  char ciMode[4];
  CBuffer* cpBufferHandle;
  uint64_t ciPosition;
  int64_t ciCurrentSector;
  CBuffer* cpSectorBuffer;
  CFHeader_t ciHeader;
  mylist<CFATSector> ciFATSectors;
  mylist<CMiniFATSector> ciMiniFATSectors;
  mylist<CDirectorySector> ciDirectorySectors;
  CSectorChain* cpMiniStream;
  unsigned ciMiniSectorsPerSector;
  // Direct access to the table sectors by position (the lists walk from their head).
  std::vector<CFATSector*> ciFATIndex;
  std::vector<CMiniFATSector*> ciMiniFATIndex;
  std::vector<CDirectorySector*> ciDirectoryIndex;
  std::vector<uint32_t> ciMiniStreamSectors;
  // Entries are never freed: table sectors before these are full and need no new search.
  size_t ciFirstFATWithRoom;
  size_t ciFirstMiniFATWithRoom;
};

// The empty directory entry of unused slots and of "not found" results.
CFDirectoryEntry_t CompoundFileEmptyEntry();
