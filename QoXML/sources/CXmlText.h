// Text preparation for the serialiser (internal to the library).
#pragma once

#include <string>

#include "VelkorLog.h"

class CXmlDocument;

enum class CXmlTextKind {
  Escaped,  // text node or attribute value: the five special characters become entity references
  CData,    // CDATA section content: written raw, a "]]>" inside it splits the section
};

// The bytes that represent text in the output of a document owned by owner: "windows-1252" output
// converts each character that has a Windows-1252 code and writes the others as "&#N;"; any other
// encoding keeps UTF-8. Bytes XML cannot carry are dropped (control bytes) or become "?" (bytes that
// are not valid UTF-8).
std::string QoXmlPrepareText(const char* text, CXmlDocument* owner, CXmlTextKind kind);

class CBuffer;

// AppendString(text, true, granularity), with the buffer grown geometrically first: growing by one
// granularity step per overflow would copy a large document over and over.
VELKORERR QoXmlAppend(CBuffer* buffer, const char* text, unsigned granularity);

// Appends the bytes that represent text (QoXmlPrepareText) to buffer.
VELKORERR QoXmlAppendText(CBuffer* buffer, const char* text, CXmlDocument* owner, CXmlTextKind kind, unsigned granularity);
