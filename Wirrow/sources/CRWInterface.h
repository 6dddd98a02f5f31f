// The read/write interface shared by every transport layer and by the bounded queue CFifo.
#pragma once

#include "VelkorLog.h"

template <class T>
class CRWInterface {
 public:
  virtual VELKORERR Open() = 0;
  virtual VELKORERR Close() = 0;
  // On success the caller owns *out.
  virtual VELKORERR Read(T** out, unsigned timeoutMs) = 0;
  // The callee owns the item from the call on, whatever the result (the file layer excepted).
  virtual VELKORERR Write(T* item, unsigned timeoutMs) = 0;

 protected:
  // Nothing is ever deleted through this interface.
  CRWInterface() = default;
  ~CRWInterface() = default;
};
