// Bump allocator for the nodes of one document (internal to the library).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Holds one reference for its document and one for each node made in it, so that it lives as long
// as the last of them: a node removed from the tree may outlive its document. Allocation is for the
// document's thread only; references may be dropped from any thread.
class CXmlArena {
 public:
  CXmlArena() : ciRefs(1), cpCursor(nullptr), cpEnd(nullptr), cpBlocks(nullptr), ciNextBlock(4096) {}
  CXmlArena(const CXmlArena&) = delete;
  CXmlArena& operator=(const CXmlArena&) = delete;

  void* Allocate(size_t size) {
    const size_t liPad = static_cast<size_t>(-reinterpret_cast<uintptr_t>(cpCursor)) & 7;
    if (static_cast<size_t>(cpEnd - cpCursor) < size + liPad) {
      if (!NewBlock(size)) return nullptr;
    } else {
      cpCursor += liPad;
    }
    void* p = cpCursor;
    cpCursor += size;
    ciRefs.fetch_add(1, std::memory_order_relaxed);
    return p;
  }
  // Room for a text of a node that lives in this arena (and so keeps it alive).
  char* AllocateText(size_t size) {
    if (static_cast<size_t>(cpEnd - cpCursor) < size && !NewBlock(size)) return nullptr;
    char* p = cpCursor;
    cpCursor += size;
    return p;
  }
  void AddRef() { ciRefs.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (ciRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 private:
  ~CXmlArena();
  bool NewBlock(size_t size);

  std::atomic<long> ciRefs;
  char* cpCursor;
  char* cpEnd;
  void* cpBlocks;  // each block starts with the pointer to the previous one
  size_t ciNextBlock;
};
