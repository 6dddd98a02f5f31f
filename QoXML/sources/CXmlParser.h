// Reads XML text into a document of the object model; errors and warnings are recorded inside it.
#pragma once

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
  // Counts one recorded message; false once the limit is reached (the message is then dropped).
  bool takeMessageSlot();

  CXmlDocument* cXmlDocument;
  int32_t ciLine;
  int32_t ciDepth;
  int32_t ciMessages;
  // Search caches of one parse: no "?>" or "-->" starts at or after these positions.
  const char* cpNoPIEndFrom;
  const char* cpNoCommentEndFrom;
};
