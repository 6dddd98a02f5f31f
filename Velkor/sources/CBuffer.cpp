/*
 * Manages one malloc'd block whose write position equals the useful length after each call, so new
 * bytes land directly behind the content. Append, and AppendString through it, get room from
 * Reallocate; shiftLeft drops bytes from the front, and popAllocatedBuffer gives the block away.
 * Copies duplicate the block and clone the side data, which sits in a separate holder together
 * with the cursor that a First/Next walk moves.
 */
#include "CBuffer.h"

#include <cstdlib>
#include <cstring>

CBufferAdditionalData::CBufferAdditionalData() {}
CBufferAdditionalData::CBufferAdditionalData(const CBufferAdditionalData&) {}
CBufferAdditionalData::~CBufferAdditionalData() {}

CBufferAdditionalData* CBufferAdditionalData::clone() {
  // Only subclasses are ever attached, and each of them clones itself.
  VELKOR_ASSERT_FAILED("0");
  return new CBufferAdditionalData();
}

namespace {
CBufferAdditionalData* CloneAdditionalData(CBufferAdditionalData* data) { return data ? data->clone() : nullptr; }
}  // namespace

CBufferLists::CBufferLists() : cpAdditionalData(new mylist<CBufferAdditionalData>(0)) {
  ciCursor = cpAdditionalData->end();
}

CBufferLists::CBufferLists(const CBufferLists& other)
    : cpAdditionalData(new mylist<CBufferAdditionalData>(*other.cpAdditionalData, CloneAdditionalData)) {
  // The other holder's cursor points into the other list, so the copy starts with its own end
  // position.
  ciCursor = cpAdditionalData->end();
}

CBufferLists::~CBufferLists() {
  cpAdditionalData->deleteAll();
  delete cpAdditionalData;
}

CBuffer::CBuffer(unsigned size)
    : _Buffer(nullptr), _BufferLength(0), _WritePosition(0), _BufferUsefulLength(0), cpLists(new CBufferLists()) {
  if (size > 0) {
    _Buffer = static_cast<unsigned char*>(malloc(size));
    VELKOR_ASSERT(_Buffer);
    // The length is set only once a block exists; after a failed malloc the buffer is simply one
    // of length 0.
    if (_Buffer) _BufferLength = size;
  }
}

CBuffer::CBuffer(const CBuffer& other)
    : _Buffer(nullptr), _BufferLength(0), _WritePosition(0), _BufferUsefulLength(0), cpLists(nullptr) {
  copyFrom(other);
}

CBuffer& CBuffer::operator=(const CBuffer& other) {
  // Self-assignment would free the very block that is about to be copied.
  if (this != &other) {
    free(_Buffer);
    _Buffer = nullptr;
    // copyFrom leaves the lengths alone when the source has no block or malloc fails, so they must
    // already be zero.
    _BufferLength = _WritePosition = _BufferUsefulLength = 0;
    delete cpLists;
    cpLists = nullptr;
    copyFrom(other);
  }
  return *this;
}

// The whole allocation is copied, also the bytes beyond the useful length (a NUL after a text).
void CBuffer::copyFrom(const CBuffer& other) {
  // Overwrites _Buffer and cpLists without freeing them, so callers must have released or never
  // set both.
  if (other._Buffer && other._BufferLength > 0) {
    _Buffer = static_cast<unsigned char*>(malloc(other._BufferLength));
    VELKOR_ASSERT(_Buffer);
    if (_Buffer) {
      memcpy(_Buffer, other._Buffer, other._BufferLength);
      _BufferLength = other._BufferLength;
      _WritePosition = other._WritePosition;
      _BufferUsefulLength = other._BufferUsefulLength;
    }
  }
  cpLists = new CBufferLists(*other.cpLists);
}

CBuffer::~CBuffer() {
  free(_Buffer);
  delete cpLists;
}

VELKORERR CBuffer::Append(const unsigned char* bytes, unsigned length, bool autoGrow, unsigned granularity) {
  // 64-bit sums: a length near 4 GiB must not wrap into an apparent fit.
  if (uint64_t(_WritePosition) + length > _BufferLength) {
    if (!autoGrow) {
      VELKOR_ASSERT_FAILED("0");
      return VELKORERR_Failure;
    }
    // Growth counts from the allocation, not the write position: with 8 of 10 bytes used,
    // appending 5 requests 15, which granularity 8 rounds to 16.
    uint64_t request = uint64_t(_BufferLength) + length;
    if (request > UINT32_MAX) {
      VELKOR_ASSERT_FAILED("_Buffer");
      return VELKORERR_Failure;
    }
    if (Reallocate(unsigned(request), granularity) != VELKORERR_Success) return VELKORERR_Failure;
    // Reallocate is virtual, so the room is measured again before memcpy relies on it.
    if (uint64_t(_WritePosition) + length > _BufferLength) return VELKORERR_Failure;
  }
  if (length > 0) memcpy(_Buffer + _WritePosition, bytes, length);
  _WritePosition += length;
  _BufferUsefulLength = _WritePosition;
  return VELKORERR_Success;
}

VELKORERR CBuffer::AppendString(const char* text, bool autoGrow, unsigned granularity) {
  size_t length = strlen(text);
  // The cast below would cut a longer size: 4294967299 would become 3.
  if (length > UINT32_MAX) {
    VELKOR_ASSERT_FAILED("0");
    return VELKORERR_Failure;
  }
  VELKORERR result = Append(reinterpret_cast<const unsigned char*>(text), unsigned(length), autoGrow, granularity);
  if (result != VELKORERR_Success) return result;
  static const unsigned char kNul = 0;
  // The NUL goes through Append to get its own room, then both lengths step back over it. "abc" in
  // an empty buffer occupies 4 bytes with useful length 3, and the next append overwrites the NUL.
  result = Append(&kNul, 1, autoGrow, granularity);
  if (result != VELKORERR_Success) return result;
  _WritePosition--;
  _BufferUsefulLength--;
  return VELKORERR_Success;
}

unsigned CBuffer::GetBufferLength() const { return _BufferLength; }

unsigned CBuffer::GetUsefulLength() const { return _BufferUsefulLength; }

VELKORERR CBuffer::Reallocate(unsigned size, unsigned granularity) {
  uint64_t newLength = size;
  // Rounds up in 64 bits: 13 with granularity 8 gives 16, and 16 stays 16. Size 4294967295 with
  // granularity 500 gives 4294967500, which the check below refuses.
  if (granularity != 0) newLength = (uint64_t(size) + granularity - 1) / granularity * granularity;
  if (newLength > UINT32_MAX) {
    // The rounded size does not fit the 32-bit length: refused like an exhausted heap.
    VELKOR_ASSERT_FAILED("_Buffer");
    return VELKORERR_Failure;
  }
  if (newLength == 0) {
    free(_Buffer);
    _Buffer = nullptr;
  } else {
    unsigned char* block = static_cast<unsigned char*>(_Buffer ? realloc(_Buffer, newLength) : malloc(newLength));
    if (!block) {
      // The old block and lengths stay as they were.
      VELKOR_ASSERT_FAILED("_Buffer");
      return VELKORERR_Failure;
    }
    _Buffer = block;
  }
  _BufferLength = uint32_t(newLength);
  // A shrink below the content would leave the useful length beyond the block.
  if (_BufferUsefulLength > _BufferLength) _BufferUsefulLength = _WritePosition = _BufferLength;
  return VELKORERR_Success;
}

// Null while there is no block; a pointer obtained earlier may dangle after any call that
// reallocates.
unsigned char* CBuffer::GetBuffer() const { return _Buffer; }

void CBuffer::AddAdditionalData(CBufferAdditionalData* data) { cpLists->cpAdditionalData->push_back(data); }

void CBuffer::RemoveAdditionalData(CBufferAdditionalData* data) {
  mylist<CBufferAdditionalData>* list = cpLists->cpAdditionalData;
  for (mylist<CBufferAdditionalData>::iterator it = list->begin(); it != list->end(); ++it) {
    if (*it == data) {
      // A walk standing on the removed entry ends instead of reading a freed node.
      if (cpLists->ciCursor == it) cpLists->ciCursor = list->end();
      // The loop must stop after this, as the iterator stood on the entry just removed.
      list->removeAt(it);
      break;
    }
  }
  delete data;
}

CBufferAdditionalData* CBuffer::GetFirstAdditionalData() const {
  // The cursor lies behind the cpLists pointer, so even this const method moves it.
  // GetNextAdditionalData depends on this call, since a new holder's cursor starts at the end.
  cpLists->ciCursor = cpLists->cpAdditionalData->begin();
  return *cpLists->ciCursor;
}

CBufferAdditionalData* CBuffer::GetNextAdditionalData() const {
  ++cpLists->ciCursor;
  return *cpLists->ciCursor;
}

void CBuffer::SetUsefulLength(unsigned value) {
  VELKOR_ASSERT(value <= _BufferLength);
  // Beyond the allocation the content is left as it was.
  if (value > _BufferLength) return;
  // Lets content written directly through GetBuffer be counted, as FileReadFullBuffer does after
  // its read; the next Append continues from here.
  _BufferUsefulLength = _WritePosition = value;
}

void CBuffer::shiftLeft(unsigned bytesAmount) {
  if (bytesAmount == 0) return;
  bool valid = true;
  if (!(bytesAmount <= _BufferUsefulLength)) {
    VELKOR_ASSERT_FAILED("bytesAmount <= _BufferUsefulLength");
    valid = false;
  }
  if (!_Buffer) {
    VELKOR_ASSERT_FAILED("_Buffer");
    valid = false;
  }
  // An impossible shift leaves the content untouched.
  if (!valid) return;
  if (bytesAmount == _BufferUsefulLength) {
    _Buffer[0] = 0;
  } else {
    unsigned remaining = _BufferUsefulLength - bytesAmount;
    // The ranges may overlap, hence memmove. Shifting "abcdef" by 2 moves "cdef" to the front,
    // puts a NUL at index 4 and leaves useful length 4.
    memmove(_Buffer, _Buffer + bytesAmount, remaining);
    _Buffer[remaining] = 0;
  }
  _BufferUsefulLength -= bytesAmount;
  _WritePosition = _BufferUsefulLength;
}

unsigned char* CBuffer::popAllocatedBuffer(unsigned* allocatedLength, unsigned* usefulLength) {
  if (allocatedLength) *allocatedLength = _BufferLength;
  if (usefulLength) *usefulLength = _BufferUsefulLength;
  unsigned char* block = _Buffer;
  // Forgetting the block keeps the destructor from freeing what the caller now owns. The side data
  // stays here, and a growing Append can allocate a new block.
  _Buffer = nullptr;
  _BufferLength = _WritePosition = _BufferUsefulLength = 0;
  return block;
}
