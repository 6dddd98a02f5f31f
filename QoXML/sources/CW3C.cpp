/*
 * Parses XML text by recursive descent and builds the nodes of a CXmlDocument. Productions take a
 * read position in zero-terminated text and, on success, set *aoEnd just past what they took;
 * NotMatched lets the caller try something else, Warning means parsing goes on, Error gives up.
 * Control runs from document through prolog, the root element and the trailing Misc, while element
 * and content handle nested elements through CXmlElement::parseFromString. The parser object holds
 * the shared state: line count, element depth, the last failed search for a PI end and the
 * converted copy of a Windows-1252 text.
 */
#include "CW3C.h"

#include <cstdlib>
#include <cstring>

#include "CXmlAttribute.h"
#include "CXmlDocument.h"
#include "CXmlElement.h"
#include "CXmlParser.h"
#include "CXmlText.h"
#include "CXmlTextNode.h"
#include "QoXMLUtil.h"

namespace {

inline bool IsS(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Names are limited to ASCII characters here: a byte of 0x80 or above neither starts nor continues
// one.
inline bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == ':' || c == '_'; }
inline bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }
inline bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// strncmp stops at the terminator, so a text shorter than the prefix is not read past its end.
inline bool StartsWith(const char* p, const char* prefix) { return strncmp(p, prefix, strlen(prefix)) == 0; }
inline const char* SkipS(const char* p) {
  while (IsS(*p)) p++;
  return p;
}
// The result is a zero-terminated heap copy of the half-open range, to be released with free.
inline char* Copy(const char* from, const char* to) { return strndup(from, static_cast<size_t>(to - from)); }

// Keeps the parser's element depth for the life of one element production.
class DepthGuard {
 public:
  explicit DepthGuard(int32_t* apDepth) : cpDepth(apDepth) { ++*cpDepth; }
  // Counting down in the destructor covers the many early returns of element, so a failed element
  // cannot leave the depth too high.
  ~DepthGuard() { --*cpDepth; }

 private:
  int32_t* cpDepth;
};

}  // namespace

// Adds the newlines of the half-open range to the parser's line count; without a parser there is
// nothing to count into. A range must be passed once only, so callers that may still back out look
// ahead with SkipS first.
void CW3C::CountLines(CXmlParseContext* c, const char* from, const char* to) {
  CXmlParser* lpParser = c->GetParser();
  if (!lpParser) return;
  for (const char* p = from; p < to; p++) {
    if (*p == '\n') lpParser->ciLine++;
  }
}

// Allocates node and text as one arena block: length + 1 extra bytes hold the text and its
// terminator right behind the object. With a null text no room is reserved and the caller sets
// cpszString later, as content does through copyText.
CXmlTextNode* CW3C::NewTextNode(CXmlDocument* owner, CXmlParser* parser, const char* text, size_t length) {
  CXmlTextNode* lpNode =
      new (owner->cpArena, text ? length + 1 : 0) CXmlTextNode(static_cast<CXmlNode*>(nullptr), owner, parser);
  if (text) lpNode->cpszString = lpNode->inlineText(sizeof(CXmlTextNode), 0, text, length, CXmlNode::InlineFirst);
  return lpNode;
}

// The position is passed by value and *aoEnd is written last, so callers may pass the same
// variable for both. Without white space *aoEnd is untouched, which lets S(q, &q, c) serve as an
// optional skip.
XMLERR CW3C::S(const char* p, const char** aoEnd, CXmlParseContext* c) {
  const char* q = SkipS(p);
  if (q == p) return XMLERR_NotMatched;
  CountLines(c, p, q);
  *aoEnd = q;
  return XMLERR_Ok;
}

XMLERR CW3C::Name(const char* p, const char** aoEnd, std::string* aoName) {
  if (!IsNameStart(*p)) {
    // The placeholder gives an element without a readable name something to be called; a name the
    // caller already holds is kept.
    if (aoName->empty()) *aoName = "nameError";
    return XMLERR_Error;
  }
  const char* q = p + 1;
  while (IsNameChar(*q)) q++;
  aoName->assign(p, static_cast<size_t>(q - p));
  *aoEnd = q;
  return XMLERR_Ok;
}

XMLERR CW3C::Eq(const char* p, const char** aoEnd, CXmlParseContext* c) {
  const char* q = p;
  S(q, &q, c);
  if (*q != '=') return XMLERR_Error;
  q++;
  S(q, &q, c);
  *aoEnd = q;
  return XMLERR_Ok;
}

// Resolves the five predefined entities. An unknown or unterminated reference is not fatal: its
// bare name becomes the text, so "&foo;" yields "foo" with a warning.
XMLERR CW3C::EntityRef(const char* p, const char** aoEnd, std::string* aoText, CXmlParseContext* c) {
  if (*p != '&') return XMLERR_NotMatched;
  std::string lName;
  const char* q;
  // "&#65;" leaves here, since '#' cannot start a name. No message is added because Reference
  // tries CharRef next.
  if (Name(p + 1, &q, &lName) != XMLERR_Ok) return XMLERR_NotMatched;
  if (*q != ';') {
    c->addErrorMessage("Unterminated entity reference");
    *aoText = lName;
    *aoEnd = q;
    return XMLERR_Warning;
  }
  static const struct {
    const char* name;
    const char* text;
  } lPredefined[] = {{"lt", "<"}, {"gt", ">"}, {"amp", "&"}, {"apos", "'"}, {"quot", "\""}};
  for (const auto& lEntity : lPredefined) {
    if (lName == lEntity.name) {
      *aoText = lEntity.text;
      *aoEnd = q + 1;
      return XMLERR_Ok;
    }
  }
  c->addErrorMessage("Unknown entity reference");
  *aoText = lName;
  *aoEnd = q + 1;
  return XMLERR_Warning;
}

XMLERR CW3C::CharRef(const char* p, const char** aoEnd, std::string* aoText, CXmlParseContext* c) {
  if (p[0] != '&' || p[1] != '#') return XMLERR_NotMatched;
  const char* q = p + 2;
  const bool libHex = *q == 'x';
  if (libHex) q++;
  const char* lpDigits = q;
  // Saturates instead of wrapping, so that a huge value stays out of range.
  uint32_t liValue = 0;
  for (;; q++) {
    int liDigit;
    if (*q >= '0' && *q <= '9') {
      liDigit = *q - '0';
    } else if (libHex && *q >= 'a' && *q <= 'f') {
      liDigit = *q - 'a' + 10;
    } else if (libHex && *q >= 'A' && *q <= 'F') {
      liDigit = *q - 'A' + 10;
    } else {
      break;
    }
    liValue = liValue * (libHex ? 16 : 10) + static_cast<uint32_t>(liDigit);
    // The cap lies above 0x10FFFF, so a capped value is still refused below, and 0xFFFFFF * 16 +
    // 15 still fits in 32 bits.
    if (liValue > 0xFFFFFF) liValue = 0xFFFFFF;
  }
  if (q == lpDigits) {
    c->addErrorMessage("Invalid character reference");
    // What was read stays in the text: "&#;" gives "&#" here, and the ';' follows as ordinary
    // character data.
    aoText->assign(p, static_cast<size_t>(q - p));
    *aoEnd = q;
    return XMLERR_Warning;
  }
  if (*q != ';') {
    c->addErrorMessage("Unterminated character reference");
    aoText->assign(p, static_cast<size_t>(q - p));
    *aoEnd = q;
    return XMLERR_Warning;
  }
  // Any character XML 1.0 can carry, as UTF-8 like every text of the tree; surrogates have none.
  if (liValue > 0x10FFFF || (liValue >= 0xD800 && liValue <= 0xDFFF)) {
    c->addErrorMessage("Out of range character reference. Max 65535");
    // This error does not stop the parse. Reference turns it into a plain "&" and moves on by one
    // character, so "&#xD800;" ends up in the text as written, with a warning.
    return XMLERR_Error;
  }
  aoText->clear();
  // "&#0;" is accepted but adds nothing, as a zero byte would end the zero-terminated texts of the
  // tree.
  if (liValue) QoXmlAppendUtf8(aoText, liValue);
  *aoEnd = q + 1;
  return XMLERR_Ok;
}

// Once the text starts with '&' this yields Ok or Warning and moves at least one character
// forward, so the loops in AttValue and content cannot stall on a reference.
XMLERR CW3C::Reference(const char* p, const char** aoEnd, std::string* aoText, CXmlParseContext* c) {
  if (*p != '&') return XMLERR_NotMatched;
  XMLERR lResult = EntityRef(p, aoEnd, aoText, c);
  if (lResult == XMLERR_Ok || lResult == XMLERR_Warning) return lResult;
  lResult = CharRef(p, aoEnd, aoText, c);
  if (lResult == XMLERR_Ok || lResult == XMLERR_Warning) return lResult;
  c->addErrorMessage("Unknown reference type");
  *aoText = "&";
  *aoEnd = p + 1;
  return XMLERR_Warning;
}

// Reads a quoted value, alternating between references and runs of plain characters. It appends to
// aoValue, so the caller starts with an empty string. On an error *aoEnd stays where it was.
XMLERR CW3C::AttValue(const char* p, const char** aoEnd, std::string* aoValue, CXmlParseContext* c) {
  const char lQuote = *p;
  if (lQuote != '"' && lQuote != '\'') {
    c->addErrorMessage("Missing quote to start attribute");
    *aoValue = "valueError";
    return XMLERR_Error;
  }
  XMLERR lResult = XMLERR_Ok;
  const char* q = p + 1;
  std::string lText;
  while (*q != lQuote) {
    // Stopping at '<' as well as at the terminator keeps a forgotten quote from swallowing the
    // markup that follows.
    if (*q == '<' || *q == 0) {
      c->addErrorMessage("Missing quote to end attribute");
      return XMLERR_Error;
    }
    if (*q == '&') {
      if (Reference(q, &q, &lText, c) == XMLERR_Warning) lResult = XMLERR_Warning;
      *aoValue += lText;
      continue;
    }
    const char* lpRun = q;
    while (*q != lQuote && *q != '<' && *q != '&' && *q) q++;
    CountLines(c, lpRun, q);
    aoValue->append(lpRun, static_cast<size_t>(q - lpRun));
  }
  *aoEnd = q + 1;
  return lResult;
}

XMLERR CW3C::CharData(const char* p, const char** aoEnd, CXmlParseContext* c) {
  const char* q = p;
  int32_t liLines = 0;
  for (;; q++) {
    const char ch = *q;
    if (static_cast<unsigned char>(ch) > ']') continue;  // the common case: letters
    if (ch == 0 || ch == '<' || ch == '&') break;
    if (ch == '\n') liLines++;
    // "]]>" may not stand in character data, so the run ends before it. The tests go from left to
    // right, so q[2] is not read when q[1] is the terminator.
    if (ch == ']' && q[1] == ']' && q[2] == '>') break;
  }
  if (q == p) return XMLERR_NotMatched;
  if (liLines) {
    // The lines are added once for the whole run, which keeps the parser out of the character
    // loop.
    if (CXmlParser* lpParser = c->GetParser()) lpParser->ciLine += liLines;
  }
  *aoEnd = q;
  return XMLERR_Ok;
}

// The text handed out includes the comment marks, so a text node can hold the comment as it was
// written. The caller frees it.
XMLERR CW3C::Comment(const char* p, const char** aoEnd, char** aoText, CXmlParseContext* c) {
  if (!StartsWith(p, "<!--")) return XMLERR_NotMatched;
  const char* lpClose = strstr(p + 4, "-->");
  if (!lpClose) {
    c->addErrorMessage("Unterminated comment");
    return XMLERR_Error;
  }
  const char* q = lpClose + 3;
  CountLines(c, p, q);
  *aoText = Copy(p, q);
  *aoEnd = q;
  return XMLERR_Ok;
}

XMLERR CW3C::PI(const char* p, const char** aoEnd, char** aoText, CXmlParseContext* c) {
  if (p[0] != '<' || p[1] != '?') return XMLERR_NotMatched;
  std::string lName;
  const char* q;
  if (Name(p + 2, &q, &lName) != XMLERR_Ok) return XMLERR_Error;
  if (lName == "xml") {
    c->addErrorMessage("Unexpected XML Declaration at this location");
    return XMLERR_Error;
  }
  // A search that failed once fails from every later position of the same text: remembering it
  // keeps a run of unterminated instructions linear.
  CXmlParser* lpParser = c->GetParser();
  const char* lpClose = nullptr;
  // The comparison holds only within one text, which is why document and an outermost element
  // clear the remembered position. From an earlier position the search is made again, since an end
  // mark may lie in between.
  if (!lpParser || !lpParser->cpNoPIEndFrom || q < lpParser->cpNoPIEndFrom) {
    lpClose = strstr(q, "?>");
    if (!lpClose && lpParser) lpParser->cpNoPIEndFrom = q;
  }
  if (!lpClose) {
    c->addErrorMessage("Unterminated PI");
    *aoText = Copy(p, q);
    *aoEnd = q;
    return XMLERR_Warning;
  }
  *aoText = Copy(p, lpClose + 2);
  *aoEnd = lpClose + 2;
  return XMLERR_Ok;
}

XMLERR CW3C::CDSect(const char* p, const char** aoEnd, char** aoText, CXmlParseContext* c) {
  if (!StartsWith(p, "<![CDATA[")) return XMLERR_NotMatched;
  // Unlike Comment and PI, this hands out the inner text without its marks. "]]>" directly after
  // the opening mark gives an empty string, not null.
  const char* lpStart = p + 9;
  const char* lpClose = strstr(lpStart, "]]>");
  if (!lpClose) {
    c->addErrorMessage("Unterminated CDATA Section");
    return XMLERR_Error;
  }
  CountLines(c, p, lpClose + 3);
  *aoText = Copy(lpStart, lpClose);
  *aoEnd = lpClose + 3;
  return XMLERR_Ok;
}

// White space is tried last and returned as a heap copy too, so the three kinds look alike to
// MiscList. A text that is handed out belongs to the caller.
XMLERR CW3C::Misc(const char* p, const char** aoEnd, char** aoText, CXmlParseContext* c) {
  XMLERR lResult = Comment(p, aoEnd, aoText, c);
  if (lResult != XMLERR_NotMatched) return lResult;
  lResult = PI(p, aoEnd, aoText, c);
  if (lResult != XMLERR_NotMatched) return lResult;
  const char* q;
  if (S(p, &q, c) != XMLERR_Ok) return XMLERR_NotMatched;
  *aoText = Copy(p, q);
  *aoEnd = q;
  return XMLERR_Ok;
}

// Appends one text node for each comment, instruction or run of white space. A matched item is at
// least one character long, so the loop ends at the first thing that is none of these.
XMLERR CW3C::MiscList(const char* p, const char** aoEnd, infiniteListWithPtr<CXmlNode>* apList, CXmlDocument* d) {
  XMLERR lResult = XMLERR_Ok;
  for (;;) {
    char* lpText = nullptr;
    XMLERR r = Misc(p, &p, &lpText, d);
    if (r == XMLERR_NotMatched) break;
    if (r == XMLERR_Error) return XMLERR_Error;
    if (r == XMLERR_Warning) lResult = XMLERR_Warning;
    // The node needs a copy of its own, as lpText is freed right after.
    apList->push_back(NewTextNode(d, d->cpParser, lpText, strlen(lpText)));
    free(lpText);
  }
  *aoEnd = p;
  return lResult;
}

XMLERR CW3C::VersionNum(const char* p, const char** aoEnd, CXmlDocument* d) {
  if (p[0] != '1' || p[1] != '.' || !(p[2] >= '0' && p[2] <= '9')) return XMLERR_Error;
  const char* q = p + 2;
  while (*q >= '0' && *q <= '9') q++;
  // The document must not have a version yet. EncName and SDDecl expect the same of their fields.
  VELKOR_ASSERT_TEXT(d->cpXmlVersion == nullptr, "cpXmlVersion==NULL");
  std::string lVersion(p, static_cast<size_t>(q - p));
  d->version(lVersion.c_str());
  // A text declared as "1.1" keeps that version in the document and still returns Ok; the message
  // alone tells of it.
  if (lVersion != "1.0") d->addWarningMessage("This XML Parser only parses 1.0 document, version ignored");
  *aoEnd = q;
  return XMLERR_Ok;
}

// Reads the part the three declaration attributes share: white space, name, equals sign and
// opening quote. The quote goes back to the caller, because DeclValueEnd must find the same one
// behind the value.
XMLERR CW3C::DeclValueStart(const char* p, const char* aName, const char* aProduction, const char* aEqMessage,
                            CXmlDocument* d, const char** aoValue, char* aoQuote) {
  const char* q = SkipS(p);
  if (q == p || !StartsWith(q, aName)) return XMLERR_NotMatched;
  // The white space is counted only now that the name has matched. After a NotMatched the next
  // production reads the same characters again, and their newlines would count twice.
  S(p, &q, d);
  q += strlen(aName);
  if (Eq(q, &q, d) != XMLERR_Ok) {
    if (aEqMessage) d->addErrorMessage(aEqMessage);
    return XMLERR_Error;
  }
  if (*q != '"' && *q != '\'') {
    d->addErrorMessage((std::string("Missing quote to start ") + aProduction).c_str());
    return XMLERR_Error;
  }
  *aoQuote = *q;
  *aoValue = q + 1;
  return XMLERR_Ok;
}

XMLERR CW3C::DeclValueEnd(const char* p, const char** aoEnd, char aQuote, const char* aProduction, CXmlDocument* d) {
  if (*p != aQuote) {
    d->addErrorMessage((std::string("Missing quote to end ") + aProduction).c_str());
    return XMLERR_Error;
  }
  *aoEnd = p + 1;
  return XMLERR_Ok;
}

XMLERR CW3C::VersionInfo(const char* p, const char** aoEnd, CXmlDocument* d) {
  const char* q = nullptr;
  char lQuote = 0;
  XMLERR lResult = DeclValueStart(p, "version", "VersionInfo", "version attribute syntax error", d, &q, &lQuote);
  if (lResult != XMLERR_Ok) return lResult;
  if (VersionNum(q, &q, d) != XMLERR_Ok) {
    d->addErrorMessage("version number syntax error");
    return XMLERR_Error;
  }
  return DeclValueEnd(q, aoEnd, lQuote, "VersionInfo", d);
}

XMLERR CW3C::EncName(const char* p, const char** aoEnd, CXmlDocument* d) {
  if (!IsLetter(*p)) {
    d->addErrorMessage("Missing A-Za-z to start EncName");
    return XMLERR_Error;
  }
  const char* q = p + 1;
  while (IsLetter(*q) || (*q >= '0' && *q <= '9') || *q == '.' || *q == '_' || *q == '-') q++;
  VELKOR_ASSERT_TEXT(d->cpXmlEncoding == nullptr, "cpXmlEncoding==NULL");
  std::string lName(p, static_cast<size_t>(q - p));
  d->encoding(lName.c_str());
  *aoEnd = q;
  // Windows-1252 is read too (prolog converts the text): it is what the serialiser writes.
  if (QoXmlEqualsIgnoreCase(lName.c_str(), "utf-8") || QoXmlIsWindows1252(lName.c_str())) return XMLERR_Ok;
  d->addErrorMessage("Unsupported encoding type");
  // The name is stored and *aoEnd is set even so, which lets the rest of the declaration be read;
  // prolog then leaves the text unconverted.
  return XMLERR_Warning;
}

XMLERR CW3C::EncodingDecl(const char* p, const char** aoEnd, CXmlDocument* d) {
  const char* q = nullptr;
  char lQuote = 0;
  XMLERR lResult = DeclValueStart(p, "encoding", "EncodingDecl", nullptr, d, &q, &lQuote);
  if (lResult != XMLERR_Ok) return lResult;
  lResult = EncName(q, &q, d);
  // A Warning passes through: the closing quote is still checked, and the Warning is returned at
  // the end.
  if (lResult == XMLERR_Error) return lResult;
  if (DeclValueEnd(q, aoEnd, lQuote, "EncodingDecl", d) != XMLERR_Ok) return XMLERR_Error;
  return lResult;
}

XMLERR CW3C::SDDecl(const char* p, const char** aoEnd, CXmlDocument* d) {
  const char* q = nullptr;
  char lQuote = 0;
  XMLERR lResult = DeclValueStart(p, "standalone", "SDDecl", nullptr, d, &q, &lQuote);
  if (lResult != XMLERR_Ok) return lResult;
  const char* lpValue;
  if (StartsWith(q, "yes")) {
    lpValue = "yes";
  } else if (StartsWith(q, "no")) {
    lpValue = "no";
  } else {
    d->addErrorMessage("Expecting 'yes' or 'no'");
    return XMLERR_Error;
  }
  q += strlen(lpValue);
  // This also refuses longer words: for "yesterday" the prefix "yes" matches, but the next
  // character is a 't' and not the quote.
  if (DeclValueEnd(q, &q, lQuote, "SDDecl", d) != XMLERR_Ok) return XMLERR_Error;
  VELKOR_ASSERT_TEXT(d->cpXmlStandalone == nullptr, "cpXmlStandalone==NULL");
  d->standalone(lpValue);
  *aoEnd = q;
  return XMLERR_Ok;
}

XMLERR CW3C::XMLDecl(const char* p, const char** aoEnd, CXmlDocument* d) {
  // "<?xml-stylesheet" and the like are processing instructions, not the declaration.
  if (!StartsWith(p, "<?xml") || IsNameChar(p[5])) return XMLERR_NotMatched;
  const char* q = p + 5;
  XMLERR lResult = VersionInfo(q, &q, d);
  // The version is mandatory, so even NotMatched is an error: "<?xml?>" fails here.
  if (lResult != XMLERR_Ok) {
    d->addErrorMessage("Cannot read version attribute from XML Declaration");
    return XMLERR_Error;
  }
  XMLERR r = EncodingDecl(q, &q, d);
  if (r == XMLERR_Error) return r;
  if (r == XMLERR_Warning) lResult = XMLERR_Warning;
  // Encoding and standalone may both be missing, since NotMatched leaves q in place, but their
  // order is fixed. With standalone first, the encoding is still unread at the "?>" test below and
  // the declaration fails.
  r = SDDecl(q, &q, d);
  if (r == XMLERR_Error) return r;
  S(q, &q, d);
  if (q[0] != '?' || q[1] != '>') {
    d->addErrorMessage("Unterminated XML Decl");
    return XMLERR_Error;
  }
  *aoEnd = q + 2;
  return lResult;
}

// Accepts just a name between "<!DOCTYPE" and '>'. An internal subset or an external identifier
// makes it fail, and the name itself is not kept.
XMLERR CW3C::doctypedecl(const char* p, const char** aoEnd, CXmlDocument* d) {
  if (!StartsWith(p, "<!DOCTYPE")) return XMLERR_NotMatched;
  const char* q = p + 9;
  const char* lpAfter = SkipS(q);
  if (lpAfter == q) return XMLERR_Error;
  std::string lName;
  if (Name(lpAfter, &lpAfter, &lName) != XMLERR_Ok) return XMLERR_Error;
  lpAfter = SkipS(lpAfter);
  if (*lpAfter != '>') {
    d->addErrorMessage("Unterminated DOCTYPE");
    return XMLERR_Error;
  }
  // Counting waits until the whole declaration has matched, so a failed attempt leaves the line
  // count as it was.
  CountLines(d, p, lpAfter);
  *aoEnd = lpAfter + 1;
  return XMLERR_Ok;
}

// Converts the rest of the text into a string owned by the parser. Parsing goes on inside that
// string, so it must not change while read positions point into it.
const char* CW3C::ConvertFromWindows1252(const char* p, CXmlDocument* d) {
  CXmlParser* lpParser = d->cpParser;
  std::string& lOut = lpParser->cConverted;
  lOut.clear();
  lOut.reserve(strlen(p) + 64);
  for (const unsigned char* b = reinterpret_cast<const unsigned char*>(p); *b; b++) {
    if (*b < 0x80) {
      lOut += static_cast<char>(*b);
    } else {
      QoXmlAppendUtf8(&lOut, QoXmlCp1252ToCodePoint(*b));
    }
  }
  // Remembered so that OriginalPosition can walk the source text again.
  lpParser->cpConvertedFrom = p;
  return lOut.c_str();
}

// Maps a position in the converted copy back to the caller's text by adding up the UTF-8 length of
// each source byte. For the source bytes E9 80 61 the lengths are 2, 3 and 1, so offset 5 in the
// copy is source byte 2.
const char* CW3C::OriginalPosition(const char* q, CXmlParser* parser) {
  const std::string& lText = parser->cConverted;
  // A position outside the copy belongs to the caller's text already. The end of the copy counts
  // as inside, as that is where a fully read text stops.
  if (!parser->cpConvertedFrom || q < lText.c_str() || q > lText.c_str() + lText.size()) return q;
  size_t liOffset = static_cast<size_t>(q - lText.c_str());
  const unsigned char* b = reinterpret_cast<const unsigned char*>(parser->cpConvertedFrom);
  for (size_t liAt = 0; liAt < liOffset && *b; b++) {
    uint32_t liCode = QoXmlCp1252ToCodePoint(*b);
    liAt += liCode < 0x80 ? 1 : liCode < 0x800 ? 2 : 3;
  }
  return reinterpret_cast<const char*>(b);
}

XMLERR CW3C::prolog(const char* p, const char** aoEnd, CXmlDocument* d) {
  const char* q = p;
  XMLERR lResult = XMLDecl(p, &q, d);
  if (lResult == XMLERR_Error) return lResult;
  // The tree holds UTF-8: a text in Windows-1252 is converted once its declaration is read.
  if (lResult == XMLERR_Ok && QoXmlIsWindows1252(d->cpXmlEncoding)) q = ConvertFromWindows1252(q, d);
  if (lResult != XMLERR_Ok) {
    // Without a declaration (or with an encoding this parser cannot read) the text is still parsed.
    d->addWarningMessage("Prolog SHOULD start with an XML Declaration");
    lResult = XMLERR_Warning;
  }
  XMLERR r = MiscList(q, &q, d->cpProlog, d);
  if (r == XMLERR_Error) return r;
  if (r == XMLERR_Warning) lResult = XMLERR_Warning;
  const char* lpAfterDoctype;
  // A DOCTYPE that fails does not end the prolog: q stays in front of it for the root element to
  // deal with.
  if (doctypedecl(q, &lpAfterDoctype, d) == XMLERR_Ok) {
    q = lpAfterDoctype;
    r = MiscList(q, &q, d->cpProlog, d);
    if (r == XMLERR_Error) return r;
    if (r == XMLERR_Warning) lResult = XMLERR_Warning;
  }
  *aoEnd = q;
  return lResult;
}

XMLERR CW3C::document(const char* p, const char** aoEnd, CXmlDocument* d) {
  CXmlParser* lpParser = d->cpParser;
  // The remembered position may point into a text parsed earlier, where comparing it with the new
  // one would mean nothing.
  lpParser->cpNoPIEndFrom = nullptr;
  // A UTF-8 byte-order mark may start the text.
  if (StartsWith(p, "\xEF\xBB\xBF")) p += 3;
  const char* q = p;
  XMLERR lResult = prolog(p, &q, d);
  if (lResult == XMLERR_NotMatched || lResult == XMLERR_Error) {
    d->addErrorMessage("Missing prolog");
    return lResult;
  }
  // A document element that already exists is reused, and the text is parsed into it.
  if (!d->cpDocumentElement) d->cpDocumentElement = new (d->cpArena, 0) CXmlElement(static_cast<CXmlNode*>(nullptr), d, lpParser);
  XMLERR r = d->cpDocumentElement->parseFromString(q, &q);
  if (r == XMLERR_NotMatched || r == XMLERR_Error) return r;
  if (r == XMLERR_Warning) lResult = XMLERR_Warning;
  r = MiscList(q, &q, d->cpEpilog, d);
  if (r == XMLERR_Error) return r;
  if (r == XMLERR_Warning) lResult = XMLERR_Warning;
  // Leftover text after the epilog costs a warning, not the tree. *aoEnd then points at the first
  // character left over.
  if (*q) {
    d->addErrorMessage("Garbage data found after document element");
    lResult = XMLERR_Warning;
  }
  if (aoEnd) *aoEnd = OriginalPosition(q, lpParser);
  return lResult;
}

XMLERR CW3C::Attribute(const char* p, const char** aoEnd, CXmlAttribute* apAttribute) {
  std::string lName;
  const char* q;
  if (Name(p, &q, &lName) != XMLERR_Ok) return XMLERR_Error;
  if (Eq(q, &q, apAttribute) != XMLERR_Ok) return XMLERR_Error;
  std::string lValue;
  XMLERR lResult = AttValue(q, &q, &lValue, apAttribute);
  // Name and value are stored even when the value failed; the return value tells the caller
  // whether to keep the attribute.
  apAttribute->cpName = apAttribute->copyText(lName.data(), lName.size(), CXmlNode::InlineFirst);
  apAttribute->cpValue = apAttribute->copyText(lValue.data(), lValue.size(), CXmlNode::InlineSecond);
  if (lResult != XMLERR_Error && aoEnd) *aoEnd = q;
  return lResult;
}

XMLERR CW3C::ETag(const char* p, const char** aoEnd, std::string* aoName) {
  if (p[0] != '<' || p[1] != '/') return XMLERR_NotMatched;
  const char* q;
  if (Name(p + 2, &q, aoName) != XMLERR_Ok) return XMLERR_Error;
  q = SkipS(q);
  if (*q != '>') return XMLERR_Error;
  *aoEnd = q + 1;
  return XMLERR_Ok;
}

// Reads one element from '<' to its end tag, or to "/>". The name is set as soon as it is read, so
// an element that fails later still carries it. The parser must not be null here.
XMLERR CW3C::element(const char* p, const char** aoEnd, CXmlElement* e) {
  CXmlParser* lpParser = e->cpParser;
  if (lpParser->ciDepth == 0) lpParser->cpNoPIEndFrom = nullptr;
  DepthGuard lDepth(&lpParser->ciDepth);
  if (p[0] != '<') {
    // The placeholder name marks an element that was asked to parse something other than a start
    // tag.
    e->setName("startElementError1");
    return XMLERR_NotMatched;
  }
  if (p[1] == '/') {
    e->setName("startElementError2");
    return XMLERR_NotMatched;
  }
  std::string lName;
  const char* q;
  if (Name(p + 1, &q, &lName) != XMLERR_Ok) {
    e->addErrorMessage("Expecting name");
    // lName holds the placeholder set by Name at this point; a name the element already has takes
    // precedence.
    if (!e->cpName) e->setName(lName.c_str());
    return XMLERR_Error;
  }
  e->setNameBytes(lName.data(), lName.size());
  XMLERR lResult = XMLERR_Ok;
  // An attribute needs white space before it. In "<a >" the space brings the loop here once more,
  // Attribute finds no name, and the break is the normal way out.
  while (S(q, &q, e) == XMLERR_Ok) {
    CXmlAttribute* lpAttribute = new (e->ownerDocument()->cpArena, 0) CXmlAttribute(e, e->ownerDocument(), lpParser);
    const char* lpAfter;
    XMLERR r = lpAttribute->parseFromString(q, &lpAfter);
    if (r != XMLERR_Ok && r != XMLERR_Warning) {
      // q has not moved, so a malformed attribute surfaces in the checks below: in "<a b=1>" q
      // still stands on the b, which is neither '/' nor '>'.
      delete lpAttribute;
      break;
    }
    e->linkAttribute(lpAttribute);
    if (r == XMLERR_Warning) lResult = XMLERR_Warning;
    q = lpAfter;
  }
  S(q, &q, e);
  if (q[0] == '/') {
    if (q[1] != '>') return XMLERR_Error;
    *aoEnd = q + 2;
    return lResult;
  }
  if (q[0] != '>') {
    e->addErrorMessage("Unterminated Tag Start");
    return XMLERR_Error;
  }
  XMLERR r = content(q + 1, &q, e);
  if (r == XMLERR_Error) return r;
  if (r == XMLERR_Warning) lResult = XMLERR_Warning;
  std::string lEndName;
  r = ETag(q, &q, &lEndName);
  if (r == XMLERR_NotMatched || r == XMLERR_Error) return r;
  if (lEndName != lName) {
    e->addErrorMessage("Found closing tag that does not match opening one");
    return XMLERR_Error;
  }
  *aoEnd = q;
  return lResult;
}

// Reads what lies between the tags into children of e. In "x&amp;y<c/>z" the children are the
// texts "x" and "&y", the element c and the text "z": a reference starts a new text node, later
// character data joins it, and an element or CDATA section closes it.
XMLERR CW3C::content(const char* p, const char** aoEnd, CXmlElement* e) {
  CXmlParser* lpParser = e->cpParser;
  CXmlDocument* lpOwner = e->ownerDocument();
  XMLERR lResult = XMLERR_Ok;
  // The current text node collects reference texts (and the character data after them); its text
  // is built here and handed over once, so that a long run of references stays linear.
  CXmlTextNode* lpCurrent = nullptr;
  std::string lCurrentText;
  auto lFlush = [&]() {
    if (lpCurrent) lpCurrent->cpszString = lpCurrent->copyText(lCurrentText.data(), lCurrentText.size(), CXmlNode::InlineFirst);
    lpCurrent = nullptr;
  };
  auto lAddText = [&](const std::string& aText) {
    if (!lpCurrent) {
      lpCurrent = NewTextNode(lpOwner, lpParser, nullptr, 0);
      // The node joins the tree before its text is complete, which fixes its place among the
      // children. Each way out of content must therefore pass lFlush, or the node would stay
      // without text.
      e->appendParsedChild(lpCurrent);
      lCurrentText.clear();
    }
    lCurrentText += aText;
  };
  const char* q = p;
  char* lpText = nullptr;
  const char* lpData = q;
  // Taking leading character data first lets each turn of the loop start at markup, a reference or
  // the end, and finish with the character data behind it.
  if (CharData(q, &q, e) == XMLERR_Ok) e->appendParsedChild(NewTextNode(lpOwner, lpParser, lpData, static_cast<size_t>(q - lpData)));
  for (;;) {
    std::string lReference;
    XMLERR r = Reference(q, &q, &lReference, e);
    if (r != XMLERR_NotMatched) {
      lAddText(lReference);
      if (r == XMLERR_Warning) lResult = XMLERR_Warning;
    } else if ((r = CDSect(q, &q, &lpText, e)) != XMLERR_NotMatched) {
      if (r == XMLERR_Error) {
        lFlush();
        return r;
      }
      lFlush();
      CDataSectionNode* lpSection = new (lpOwner->cpArena, 0) CDataSectionNode(static_cast<CXmlNode*>(nullptr), lpOwner, lpParser);
      lpSection->cpData = lpText;  // from the heap: freed with the section
      e->appendParsedChild(lpSection);
    } else if ((r = PI(q, &q, &lpText, e)) != XMLERR_NotMatched || (r = Comment(q, &q, &lpText, e)) != XMLERR_NotMatched) {
      if (r == XMLERR_Error) {
        lFlush();
        return r;
      }
      // Instructions and comments become part of the surrounding text with their marks, not nodes
      // of their own.
      lAddText(lpText);
      free(lpText);
      if (r == XMLERR_Warning) lResult = XMLERR_Warning;
    } else {
      // An end tag or the end of the text ends the content; the element production checks which.
      if (q[0] != '<' || q[1] == '/') break;
      // ciDepth counts the elements open now, e included. The test comes before the child is
      // created and bounds the recursion, so deep nesting ends in an error instead of using up the
      // stack.
      if (lpParser->ciDepth >= CXmlParser::MaxElementDepth) {
        lFlush();
        e->addErrorMessage("Element nesting too deep");
        return XMLERR_Error;
      }
      CXmlElement* lpChild = new (lpOwner->cpArena, 0) CXmlElement(static_cast<CXmlNode*>(nullptr), lpOwner, lpParser);
      const char* lpAfter = q;
      r = lpChild->parseFromString(q, &lpAfter);
      if (r == XMLERR_NotMatched) {
        delete lpChild;
        // The break still reaches the final lFlush, so text collected before the dropped child is
        // kept.
        break;
      }
      lFlush();
      // The child is attached before the error test, so a partly read element stays in the tree
      // and has an owner.
      e->appendParsedChild(lpChild);
      if (r == XMLERR_Error) return r;
      if (r == XMLERR_Warning) lResult = XMLERR_Warning;
      q = lpAfter;
    }
    lpData = q;
    if (CharData(q, &q, e) == XMLERR_Ok) {
      if (lpCurrent) {
        lCurrentText.append(lpData, static_cast<size_t>(q - lpData));
      } else {
        e->appendParsedChild(NewTextNode(lpOwner, lpParser, lpData, static_cast<size_t>(q - lpData)));
      }
    }
  }
  lFlush();
  *aoEnd = q;
  return lResult;
}
