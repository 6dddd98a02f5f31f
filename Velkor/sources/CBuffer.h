// Growable byte block with a useful length and owned side data: the container in which bytes
// travel between every part of the system. Ownership passes with the pointer.
#pragma once

#include <cstdint>

#include "VelkorLog.h"
#include "mylist.h"

// Base of the typed side data attached to a buffer (sender of a datagram, TCP event ...).
// Every subclass overrides clone, which is how a copied buffer gets its own side data.
class CBufferAdditionalData {
 protected:
  CBufferAdditionalData();

 public:
  CBufferAdditionalData(const CBufferAdditionalData& other);
  virtual ~CBufferAdditionalData();
  virtual CBufferAdditionalData* clone();
};

// Holder of a buffer's side-data list and its single cursor; deletes the objects with itself.
class CBufferLists {
 public:
  CBufferLists();
  // Holds, in order, the clone of every side-data object of the other holder.
  CBufferLists(const CBufferLists& other);
  CBufferLists& operator=(const CBufferLists&) = delete;
  virtual ~CBufferLists();

  mylist<CBufferAdditionalData>* cpAdditionalData;
  mylist<CBufferAdditionalData>::iterator ciCursor;
};

class CBuffer {
 public:
  explicit CBuffer(unsigned size = 0);
  CBuffer(const CBuffer& other);
  // Copies like the copy constructor: block, lengths and clones of the side data.
  CBuffer& operator=(const CBuffer& other);

  virtual ~CBuffer();
  virtual VELKORERR Append(const unsigned char* bytes, unsigned length, bool autoGrow, unsigned granularity);
  // Appends the text and keeps a NUL just beyond the useful length.
  virtual VELKORERR AppendString(const char* text, bool autoGrow, unsigned granularity);
  virtual unsigned GetBufferLength() const;
  virtual unsigned GetUsefulLength() const;
  // Sets the allocation to size rounded up to a multiple of granularity (0: exactly size).
  virtual VELKORERR Reallocate(unsigned size, unsigned granularity);
  virtual unsigned char* GetBuffer() const;
  virtual void AddAdditionalData(CBufferAdditionalData* data);
  // Unlinks the object when held and deletes it in any case.
  virtual void RemoveAdditionalData(CBufferAdditionalData* data);
  // One cursor per buffer: walks must not nest.
  virtual CBufferAdditionalData* GetFirstAdditionalData() const;
  virtual CBufferAdditionalData* GetNextAdditionalData() const;
  virtual void SetUsefulLength(unsigned value);
  virtual void shiftLeft(unsigned bytesAmount);
  // Hands the block (from malloc; the caller frees it) over and leaves the buffer without one.
  virtual unsigned char* popAllocatedBuffer(unsigned* allocatedLength, unsigned* usefulLength);

 private:
  void copyFrom(const CBuffer& other);

  unsigned char* _Buffer;
  uint32_t _BufferLength;
  uint32_t _WritePosition;
  uint32_t _BufferUsefulLength;
  CBufferLists* cpLists;
};
