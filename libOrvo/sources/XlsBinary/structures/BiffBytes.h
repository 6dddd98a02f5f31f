// Little-endian field access and the small helpers shared by the BIFF8 records and structures:
// appends to a CBuffer (grown in steps of 500 bytes), bounded reads and the XML dump attributes.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "CBuffer.h"
#include "CXmlDocument.h"
#include "CXmlElement.h"
#include "RgbUtf8.h"


namespace biff {

const unsigned kGrowStep = 500;

inline void Put(CBuffer* b, const void* p, unsigned n) {
  b->Append(static_cast<const unsigned char*>(p), n, true, kGrowStep);
}
inline void PutU8(CBuffer* b, uint8_t v) { Put(b, &v, 1); }
inline void PutU16(CBuffer* b, uint16_t v) {
  unsigned char t[2] = {uint8_t(v), uint8_t(v >> 8)};
  Put(b, t, 2);
}
inline void PutU32(CBuffer* b, uint32_t v) {
  unsigned char t[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  Put(b, t, 4);
}
inline void PutDouble(CBuffer* b, double v) {
  uint64_t u;
  memcpy(&u, &v, 8);
  PutU32(b, uint32_t(u));
  PutU32(b, uint32_t(u >> 32));
}

inline uint16_t U16(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t U32(const unsigned char* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline double Double(const unsigned char* p) {
  uint64_t u = uint64_t(U32(p)) | (uint64_t(U32(p + 4)) << 32);
  double v;
  memcpy(&v, &u, 8);
  return v;
}

// Sequential reader over a payload: every read is checked against the bytes that remain.
class Reader {
 public:
  Reader(const unsigned char* data, unsigned size) : cpData(data), ciLeft(data ? size : 0) {}
  unsigned Left() const { return ciLeft; }
  const unsigned char* Here() const { return cpData; }
  bool Has(unsigned n) const { return n <= ciLeft; }
  void Skip(unsigned n) {
    if (n > ciLeft) n = ciLeft;
    cpData += n;
    ciLeft -= n;
  }
  uint8_t U8() {
    uint8_t v = cpData[0];
    Skip(1);
    return v;
  }
  uint16_t U16() {
    uint16_t v = biff::U16(cpData);
    Skip(2);
    return v;
  }
  uint32_t U32() {
    uint32_t v = biff::U32(cpData);
    Skip(4);
    return v;
  }
  double Double() {
    double v = biff::Double(cpData);
    Skip(8);
    return v;
  }

 private:
  const unsigned char* cpData;
  unsigned ciLeft;
};

// printf into a std::string of any length.
inline std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    out.resize(size_t(n) + 1);
    vsnprintf(&out[0], out.size(), format, args);
    out.resize(size_t(n));
  }
  va_end(args);
  return out;
}

// A new element of the parent's document, appended to the parent.
inline CXmlElement* AddElement(CXmlElement* parent, const char* name) {
  CXmlDocument* doc = parent->ownerDocument();
  CXmlElement* e = (doc ? doc : &QoXMLDocument)->createElement(name);
  parent->appendChild(e);
  return e;
}
inline void AttrD(CXmlElement* e, const char* name, long long v) { e->setAttribute(name, Format("%lld", v).c_str()); }
inline void AttrX(CXmlElement* e, const char* name, unsigned long long v) {
  e->setAttribute(name, Format("0x%llx", v).c_str());
}
inline void AttrF(CXmlElement* e, const char* name, double v) { e->setAttribute(name, Format("%lf", v).c_str()); }
inline void AttrS(CXmlElement* e, const char* name, const char* v) { e->setAttribute(name, v ? v : ""); }
// "0x" followed by each byte as two lower-case hexadecimal digits.
inline void AttrBytes(CXmlElement* e, const char* name, const unsigned char* p, unsigned n) {
  std::string s = "0x";
  for (unsigned i = 0; i < n; i++) s += Format("%02x", p[i]);
  e->setAttribute(name, s.c_str());
}

}  // namespace biff
