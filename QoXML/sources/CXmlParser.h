// Reads XML text into a document of the object model; errors and warnings are recorded inside it.
#pragma once

#include <string>

#include "CXmlNode.h"

class CXmlParser {
  friend class CW3C;
  friend class CXmlElement;

 public:
  CXmlParser();
  virtual ~CXmlParser();

  virtual XMLERR parseFromString(const char* text);
  virtual XMLERR parseFromBuffer(CBuffer* buffer);
  virtual XMLERR parse(const char* path);
  virtual CXmlDocument* getDocument();
  virtual CXmlDocument* popDocument();

  // The line being parsed (1 for the first line of a text).
  int32_t line() const { return ciLine; }

  // Limits that keep hostile input from exhausting the stack or the memory.
  static constexpr int MaxElementDepth = 1024;
  static constexpr int MaxMessages = 1000;

 private:
  CXmlParser(const CXmlParser&) = delete;
  CXmlParser& operator=(const CXmlParser&) = delete;
  // Starts a parse with a fresh document bound to this parser (the previous one is deleted).
  void startDocument();
  // Counts one recorded message: Free below the limit, Last for the one that reaches it (recorded
  // as "too many messages"), Full after that (dropped).
  enum class MessageSlot { Free, Last, Full };
  MessageSlot takeMessageSlot();

  CXmlDocument* cXmlDocument;
  int32_t ciLine;
  int32_t ciDepth;
  int32_t ciMessages;
  // Search cache of one parse: no "?>" starts at or after this position.
  const char* cpNoPIEndFrom;
  // The rest of a text in another encoding, converted to UTF-8 after its declaration, and where it
  // started in the caller's text.
  std::string cConverted;
  const char* cpConvertedFrom;
};
