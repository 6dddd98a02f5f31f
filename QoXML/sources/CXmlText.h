// Text preparation for the serialiser and the parser (internal to the library).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "VelkorLog.h"

class CBuffer;
class CXmlDocument;

enum class CXmlTextKind {
  Text,       // text node: the five special characters and CR become references
  Attribute,  // attribute value: as text, and TAB and LF too (readers turn them into spaces)
  CData,      // CDATA section content: written raw, a "]]>" or a CR inside it splits the section
  Markup,     // a comment, processing instruction or white space kept before or after the root
};

// True when output of a document with this encoding is converted to Windows-1252.
bool QoXmlIsWindows1252(const char* encoding);

// The code point of a Windows-1252 byte (bytes the code page leaves free map to the C1 control
// of the same value, as Windows does).
uint32_t QoXmlCp1252ToCodePoint(unsigned char byte);

// Appends the UTF-8 form of a code point (at most U+10FFFF) to out.
void QoXmlAppendUtf8(std::string* out, uint32_t codePoint);

// Appends bytes to a CBuffer without going through a call per piece: the writer fills the buffer's
// block directly and grows it geometrically. The buffer's useful length and its terminating NUL are
// brought up to date by Sync (and by the destructor).
class CXmlWriter {
 public:
  explicit CXmlWriter(CBuffer* buffer);
  ~CXmlWriter() { Sync(); }
  CXmlWriter(const CXmlWriter&) = delete;
  CXmlWriter& operator=(const CXmlWriter&) = delete;

  void Put(const char* bytes, size_t length) {
    if (ciLength + length + 1 > ciCapacity && !Grow(length)) return;
    if (length) memcpy(cpData + ciLength, bytes, length);
    ciLength += length;
  }
  void Put(const char* text) { Put(text, strlen(text)); }
  void Put(char c) {
    if (ciLength + 2 > ciCapacity && !Grow(1)) return;
    cpData[ciLength++] = c;
  }
  void Spaces(size_t count);
  // Escapes and converts text (UTF-8) as kind requires; windows1252 converts to that code page.
  void Text(const char* text, CXmlTextKind kind, bool windows1252);

  // Makes the buffer consistent (useful length, NUL), so that others may append to it.
  void Sync();
  // Takes up the buffer again after others appended to it.
  void Reload();
  VELKORERR Result() const { return cibFailed ? VELKORERR_Failure : VELKORERR_Success; }

 private:
  bool Grow(size_t extra);
  void SlowText(const unsigned char* p, CXmlTextKind kind, bool windows1252);

  CBuffer* cpBuffer;
  char* cpData;
  size_t ciLength;
  size_t ciCapacity;
  bool cibFailed;
};
