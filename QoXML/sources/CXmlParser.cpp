#include "CXmlParser.h"

#include <cstring>

#include "CBuffer.h"
#include "CFileSystem.h"
#include "CXmlDocument.h"

CXmlParser::CXmlParser()
    : cXmlDocument(nullptr), ciLine(0), ciDepth(0), ciMessages(0), cpNoPIEndFrom(nullptr), cpConvertedFrom(nullptr) {}

CXmlParser::~CXmlParser() { delete cXmlDocument; }

void CXmlParser::startDocument() {
  // A document still held is replaced; keeping it would leak it.
  delete cXmlDocument;
  cXmlDocument = new CXmlDocument(this);
  ciDepth = 0;
  ciMessages = 0;
  cpNoPIEndFrom = nullptr;
  cConverted.clear();
  cpConvertedFrom = nullptr;
}

CXmlParser::MessageSlot CXmlParser::takeMessageSlot() {
  if (ciMessages > MaxMessages) return MessageSlot::Full;
  ciMessages++;
  return ciMessages > MaxMessages ? MessageSlot::Last : MessageSlot::Free;
}

XMLERR CXmlParser::parseFromString(const char* text) {
  VELKOR_ASSERT_TEXT(cXmlDocument == nullptr, "cXmlDocument==NULL");
  startDocument();
  ciLine = 1;
  if (!text) {
    VELKOR_ASSERT(text);
    return XMLERR_Error;
  }
  const char* lpEnd = text;
  XMLERR lResult = cXmlDocument->parseFromString(text, &lpEnd);
  std::string().swap(cConverted);
  return lResult;
}

XMLERR CXmlParser::parseFromBuffer(CBuffer* buffer) {
  VELKOR_ASSERT(buffer);
  if (!buffer) return XMLERR_Error;
  buffer->AppendString("", true, 500);
  const char* lpText = reinterpret_cast<const char*>(buffer->GetBuffer());
  unsigned liLength = buffer->GetUsefulLength();
  XMLERR lResult = parseFromString(lpText ? lpText : "");
  // The parse stops at the first NUL: one inside the content must not pass for the end of the text.
  if (lpText && memchr(lpText, 0, liLength)) {
    cXmlDocument->addErrorMessage("Unexpected NUL byte in the text");
    lResult = XMLERR_Error;
  }
  return lResult;
}

XMLERR CXmlParser::parse(const char* path) {
  void* lpHandle = nullptr;
  if (!path || CFileSystem::FileOpen(path, "rb", &lpHandle) != VELKORERR_Success) {
    startDocument();
    cXmlDocument->addErrorMessage("File not found");
    return XMLERR_Error;
  }
  CBuffer* lpBuffer = new CBuffer(0);
  unsigned char lChunk[1024];
  unsigned liRead = 0;
  while (CFileSystem::FileRead(lpHandle, lChunk, sizeof(lChunk), &liRead) == VELKORERR_Success) {
    // Doubling keeps a large file from being copied once per chunk.
    if (lpBuffer->GetUsefulLength() + liRead > lpBuffer->GetBufferLength() && lpBuffer->GetBufferLength() < 0x40000000u) {
      lpBuffer->Reallocate(lpBuffer->GetBufferLength() * 2 + liRead, 1024);
    }
    lpBuffer->Append(lChunk, liRead, true, 1024);
  }
  XMLERR lResult = parseFromBuffer(lpBuffer);
  delete lpBuffer;
  CFileSystem::FileClose(&lpHandle);
  return lResult;
}

CXmlDocument* CXmlParser::getDocument() {
  VELKOR_ASSERT(cXmlDocument);
  return cXmlDocument;
}

CXmlDocument* CXmlParser::popDocument() {
  VELKOR_ASSERT(cXmlDocument);
  CXmlDocument* lpDocument = cXmlDocument;
  cXmlDocument = nullptr;
  // The document outlives this parser: nothing in it may point here any more.
  if (lpDocument) lpDocument->detachParser();
  return lpDocument;
}
