// Recursive-descent routines of the parser, one per production of XML 1.0 (internal to the library).
// Each takes the position in a NUL-terminated text, a place for the position where it stopped
// (written when it returns XMLERR_Ok or XMLERR_Warning), for some an out text, and the context node
// that receives the messages and gives access to the parser's line counter.
#pragma once

#include <string>

#include "CXmlNode.h"

class CXmlAttribute;
class CXmlTextNode;

class CW3C {
 public:
  static XMLERR document(const char* p, const char** aoEnd, CXmlDocument* apDocument);      // [1]
  static XMLERR element(const char* p, const char** aoEnd, CXmlElement* apElement);         // [39]
  static XMLERR Attribute(const char* p, const char** aoEnd, CXmlAttribute* apAttribute);   // [41]

 private:
  static XMLERR S(const char* p, const char** aoEnd, CXmlParseContext* c);                           // [3]
  static XMLERR Name(const char* p, const char** aoEnd, std::string* aoName);                        // [5]
  static XMLERR Eq(const char* p, const char** aoEnd, CXmlParseContext* c);                          // [25]
  static XMLERR AttValue(const char* p, const char** aoEnd, std::string* aoValue, CXmlParseContext* c);  // [10]
  // The data is the text from p to *aoEnd.
  static XMLERR CharData(const char* p, const char** aoEnd, CXmlParseContext* c);                    // [14]
  static XMLERR Comment(const char* p, const char** aoEnd, char** aoText, CXmlParseContext* c);      // [15]
  static XMLERR PI(const char* p, const char** aoEnd, char** aoText, CXmlParseContext* c);           // [16]
  static XMLERR CDSect(const char* p, const char** aoEnd, char** aoText, CXmlParseContext* c);       // [18]
  static XMLERR prolog(const char* p, const char** aoEnd, CXmlDocument* d);                          // [22]
  static XMLERR XMLDecl(const char* p, const char** aoEnd, CXmlDocument* d);                         // [23]
  static XMLERR VersionInfo(const char* p, const char** aoEnd, CXmlDocument* d);                     // [24]
  static XMLERR VersionNum(const char* p, const char** aoEnd, CXmlDocument* d);                      // [26]
  static XMLERR Misc(const char* p, const char** aoEnd, char** aoText, CXmlParseContext* c);         // [27]
  static XMLERR doctypedecl(const char* p, const char** aoEnd, CXmlDocument* d);                     // [28]
  static XMLERR SDDecl(const char* p, const char** aoEnd, CXmlDocument* d);                          // [32]
  static XMLERR EncodingDecl(const char* p, const char** aoEnd, CXmlDocument* d);                    // [80]
  static XMLERR EncName(const char* p, const char** aoEnd, CXmlDocument* d);                         // [81]
  static XMLERR ETag(const char* p, const char** aoEnd, std::string* aoName);                        // [42]
  static XMLERR content(const char* p, const char** aoEnd, CXmlElement* apElement);                 // [43]
  static XMLERR CharRef(const char* p, const char** aoEnd, std::string* aoText, CXmlParseContext* c);    // [66]
  static XMLERR EntityRef(const char* p, const char** aoEnd, std::string* aoText, CXmlParseContext* c);  // [68]
  // EntityRef, else CharRef, else a literal "&" with "Unknown reference type".
  static XMLERR Reference(const char* p, const char** aoEnd, std::string* aoText, CXmlParseContext* c);

  // The pseudo-attributes of the XML declaration [24] [32] [80]: S, aName, Eq and the opening
  // quote. XMLERR_NotMatched without S and aName; XMLERR_Error (with aEqMessage when given, or
  // "Missing quote to start " and the production) on a malformed start; else XMLERR_Ok with
  // *aoValue after the quote and *aoQuote the quote that has to end the value.
  static XMLERR DeclValueStart(const char* p, const char* aName, const char* aProduction, const char* aEqMessage,
                               CXmlDocument* d, const char** aoValue, char* aoQuote);
  // The closing quote at p ("Missing quote to end " and the production when it is another byte).
  static XMLERR DeclValueEnd(const char* p, const char** aoEnd, char aQuote, const char* aProduction,
                             CXmlDocument* d);

  // Misc* into a document's prolog or epilog list.
  static XMLERR MiscList(const char* p, const char** aoEnd, infiniteListWithPtr<CXmlNode>* apList,
                         CXmlDocument* d);
  // Converts the rest of a Windows-1252 text into the parser's UTF-8 copy, which the parse goes on in.
  static const char* ConvertFromWindows1252(const char* p, CXmlDocument* d);
  // The position in the caller's text that q (perhaps in the converted copy) stands for.
  static const char* OriginalPosition(const char* q, CXmlParser* parser);
  // A text node holding a copy of length bytes of text (no text yet for null).
  static CXmlTextNode* NewTextNode(CXmlDocument* owner, CXmlParser* parser, const char* text, size_t length);
  static void CountLines(CXmlParseContext* c, const char* from, const char* to);
};
