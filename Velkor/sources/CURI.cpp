/*
 * Splits the text of a URI into scheme, authority, path, query and fragment, lets callers change
 * single parts, and joins the parts into one text again. SetURIString cuts the text and fills the
 * parts; the parse steps then split the scheme at ".", the path at "/" and the query at "&" into
 * lists. A setter changes its own part and then rebuilds upwards: protocols into ciszScheme,
 * authority and path into ciszHierpart, parameters into the raw query, and these into ciszURI. The
 * functions that take a _Query_t work on that query alone, so their caller must rebuild ciszURI.
 */
#include "CURI.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "VelkorString.h"

namespace {

// Appends within a field of aSize bytes, cutting what does not fit.
void AppendText(char* aOut, size_t aSize, const char* aIn) {
  // The search for the end stops at aSize, and a field with room for no more than its terminator
  // is left as it is. Several appends in a row thus need no check between them.
  size_t lUsed = strnlen(aOut, aSize);
  if (lUsed + 1 >= aSize) return;
  Velkor_CopyText(aOut + lUsed, aSize - lUsed, aIn);
}

void SetRawQuery(_Query_t* aQuery, const char* aText) {
  aQuery->cpRawQuery->SetUsefulLength(0);
  aQuery->cpRawQuery->AppendString(aText, true, URI_MAX_TEXT_SIZE);
}

// Points into the query's own buffer, so the text is good only until the next SetRawQuery on the
// same query.
const char* RawQuery(_Query_t* aQuery) { return reinterpret_cast<const char*>(aQuery->cpRawQuery->GetBuffer()); }

// Gives -1 for anything but a hexadecimal digit, including the terminator, which lets the decoder
// stop on it.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each block has the full URI_MAX_TEXT_SIZE bytes however short the name is, and comes from malloc
// because Scheme_RemoveHighestProtocol gives it to free. Null means no memory; Scheme_Parse then
// leaves that protocol out of the list.
char* NewProtocolBlock(const char* aBegin, size_t aLength) {
  char* lBlock = static_cast<char*>(malloc(URI_MAX_TEXT_SIZE));
  if (!lBlock) return nullptr;
  size_t n = aLength < URI_MAX_TEXT_SIZE - 1 ? aLength : URI_MAX_TEXT_SIZE - 1;
  memcpy(lBlock, aBegin, n);
  lBlock[n] = 0;
  return lBlock;
}

}  // namespace

_Query_t::_Query_t() : cpRawQuery(new CBuffer(1)) { cpRawQuery->AppendString("", true, URI_MAX_TEXT_SIZE); }

_Query_t::~_Query_t() { delete cpRawQuery; }

// cpszAddress must start as null: Hierpart_GetAddress frees the old value before it stores its
// first one.
CURI::CURI(const char* aiszURI)
    : cpszAddress(nullptr),
      ciProtocols(0),
      ciPathLevels(0),
      ciszURI{},
      ciszScheme{},
      ciszHierpart{},
      ciszAuthority{},
      ciszPath{},
      ciszFragment{} {
  SetURIString(aiszURI);
}

CURI::~CURI() {
  ciProtocols.deleteAll();
  ciPathLevels.deleteAll();
  free(cpszAddress);
}

// Works on single bytes, so each byte of a multi-byte UTF-8 character gets an escape of its own.
// The control range is tested first, which also keeps a zero byte away from strchr, where it would
// match the end of the list. aibSeparators adds "/", ":" and the backslash.
bool CURI::IsToBeEncodedChar(char aiChar, bool aibSeparators) {
  unsigned char c = static_cast<unsigned char>(aiChar);
  if (c < 0x20 || c >= 0x7F) return true;
  if (strchr("$&+,;=?@ \"<>#%{}|^~[]`", c)) return true;
  if (aibSeparators && (c == '/' || c == ':' || c == '\\')) return true;
  return false;
}

// Returns the number of escapes left in the output, not its length. The output is terminated
// whenever there is a buffer with a size above 0, even when the text had to be cut.
int CURI::encodeURIComponent(const char* aiszIn, char* aiszOut, unsigned aiSize, bool, bool aibSeparators) {
  static const char kHex[] = "0123456789ABCDEF";
  if (!aiszOut || aiSize == 0) {
    VELKOR_ASSERT_FAILED("!libEncodeURIComponentCancelAssertUnsufficientBufferSpace");
    return 0;
  }
  unsigned lPos = 0, lLastUnit = 0;
  int lEscaped = 0;
  bool lCut = false;
  for (const char* p = aiszIn ? aiszIn : ""; *p; p++) {
    bool lEscape = IsToBeEncodedChar(*p, aibSeparators);
    unsigned lNeed = lEscape ? 3 : 1;
    // Room for the terminator is not counted here but settled after the loop. With a size of 4, "a
    // b" becomes "a%20" and fills the buffer; the "b" is then refused, the last unit is dropped,
    // and "a" with a count of 0 remains.
    if (lPos + lNeed > aiSize) {
      lCut = true;
      break;
    }
    // Start of the unit about to be written, so that the end of the function can take back a whole
    // escape or a single character.
    lLastUnit = lPos;
    if (lEscape) {
      unsigned char c = static_cast<unsigned char>(*p);
      aiszOut[lPos++] = '%';
      aiszOut[lPos++] = kHex[c >> 4];
      aiszOut[lPos++] = kHex[c & 15];
      lEscaped++;
    } else {
      aiszOut[lPos++] = *p;
    }
  }
  if (lCut || lPos + 1 > aiSize) {
    VELKOR_ASSERT_FAILED("!libEncodeURIComponentCancelAssertUnsufficientBufferSpace");
    // No room for the terminator: drop the last unit whole rather than leave half an escape.
    if (lPos + 1 > aiSize) {
      // A "%" in the output can only begin an escape, since a "%" in the input is itself escaped;
      // the test therefore tells whether the dropped unit was counted.
      if (lPos > lLastUnit && aiszOut[lLastUnit] == '%') lEscaped--;
      lPos = lLastUnit;
    }
  }
  aiszOut[lPos] = 0;
  return lEscaped;
}

// "%" and up to two hexadecimal digits give one byte (none gives 0), and the two characters after
// the "%" are skipped; a "%" with fewer than two characters after it is copied as it stands.
int CURI::decodeURIComponent(const char* aiszIn, char* aiszOut, unsigned aiSize) {
  if (!aiszOut || aiSize == 0) {
    VELKOR_ASSERT_FAILED("!libDecodeURIComponentCancelAssertUnsufficientBufferSpace");
    return 0;
  }
  const char* p = aiszIn ? aiszIn : "";
  unsigned lPos = 0;
  int lDecoded = 0;
  bool lCut = false;
  while (*p) {
    char lByte;
    // The tests run from left to right, so p[2] is not read when the text ends at p[1].
    if (p[0] == '%' && p[1] && p[2]) {
      int lValue = 0;
      for (int k = 1; k <= 2 && HexValue(p[k]) >= 0; k++) lValue = lValue * 16 + HexValue(p[k]);
      lByte = static_cast<char>(lValue);
      p += 3;
      lDecoded++;
    } else {
      lByte = *p++;
    }
    if (lPos + 1 > aiSize) {
      lCut = true;
      break;
    }
    aiszOut[lPos++] = lByte;
  }
  if (lCut || lPos + 1 > aiSize) {
    VELKOR_ASSERT_FAILED("!libDecodeURIComponentCancelAssertUnsufficientBufferSpace");
    // The loop may fill the buffer to its last byte; that byte then gives way to the terminator.
    // "abcd" with a size of 4 comes out as "abc".
    if (lPos + 1 > aiSize) lPos = aiSize - 1;
  }
  aiszOut[lPos] = 0;
  return lDecoded;
}

// Replaces all parts at once. The cuts below are made in a local copy, so the caller's text stays
// whole, and it may even be this object's own c_str().
VELKORERR CURI::SetURIString(const char* aiszURI) {
  char lWork[URI_MAX_TEXT_SIZE];
  Velkor_CopyText(lWork, sizeof lWork, aiszURI);

  const char* lRest = lWork;
  ciszScheme[0] = 0;
  const char* lMark = strstr(lWork, ":/");
  if (lMark && lMark - lWork >= 3) {
    Velkor_CopyText(ciszScheme, static_cast<size_t>(lMark - lWork) + 1, lWork);
    lRest = lMark + 1;
  }

  char* lQuery = strchr(const_cast<char*>(lRest), '?');
  // With a query present the search starts at its "?", and the "#" is overwritten with zero before
  // the query is stored; the raw query therefore ends where the fragment begins.
  char* lFragment = strchr(lQuery ? lQuery : const_cast<char*>(lRest), '#');
  if (lFragment) {
    Velkor_CopyText(ciszFragment, sizeof ciszFragment, lFragment + 1);
    *lFragment = 0;
  } else {
    ciszFragment[0] = 0;
  }
  if (lQuery) {
    SetRawQuery(&ciQuery, lQuery + 1);
    *lQuery = 0;
  } else {
    SetRawQuery(&ciQuery, "");
  }
  // Decoding comes after the cuts, so an escaped "?" or "#" in the path does not split the text.
  // The query is kept raw here, and its parameters are decoded one by one later.
  decodeURIComponent(lRest, ciszHierpart, sizeof ciszHierpart);
  PublicParseQuery(&ciQuery);

  Scheme_Parse();
  Hierpart_Parse();
  PrivateRebuildURI();
  return VELKORERR_Success;
}

// "abc.def" gives "abc" and "def", the first being the highest protocol. Nothing is added for a
// "." at the very end, but two dots in a row give an empty name between them.
void CURI::Scheme_Parse() {
  ciProtocols.deleteAll();
  const char* p = ciszScheme;
  for (;;) {
    const char* lDot = strchr(p, '.');
    if (!lDot) break;
    if (char* lBlock = NewProtocolBlock(p, static_cast<size_t>(lDot - p))) ciProtocols.push_back(lBlock);
    p = lDot + 1;
  }
  if (*p) {
    if (char* lBlock = NewProtocolBlock(p, strlen(p))) ciProtocols.push_back(lBlock);
  }
}

// "//host:80/a/b" gives the authority "host:80" and the path "/a/b"; without the leading "//"
// everything is path and the authority is empty. The path keeps its first "/", which
// Hierpart_Path_Parse expects.
void CURI::Hierpart_Parse() {
  ciszAuthority[0] = 0;
  ciszPath[0] = 0;
  if (strncmp(ciszHierpart, "//", 2) == 0) {
    const char* lAuthority = ciszHierpart + 2;
    const char* lSlash = strchr(lAuthority, '/');
    size_t lLength = lSlash ? static_cast<size_t>(lSlash - lAuthority) : strlen(lAuthority);
    // The size passed is the length plus one for the terminator, which makes the copy stop just
    // before the "/".
    Velkor_CopyText(ciszAuthority, lLength + 1 < sizeof ciszAuthority ? lLength + 1 : sizeof ciszAuthority, lAuthority);
    if (lSlash) Velkor_CopyText(ciszPath, sizeof ciszPath, lSlash);
  } else {
    Velkor_CopyText(ciszPath, sizeof ciszPath, ciszHierpart);
  }
  Hierpart_Path_Parse();
}

// "/a/b" and "/a/b/" both give the levels "a" and "b", "/a//b" has an empty level in the middle,
// and "/" alone has none. ciszPath itself keeps the exact spelling.
void CURI::Hierpart_Path_Parse() {
  ciPathLevels.deleteAll();
  const char* p = ciszPath;
  if (!*p) return;
  VELKOR_ASSERT_TEXT(*p == '/', "*p=='/'");
  p++;
  for (;;) {
    const char* lSlash = strchr(p, '/');
    if (!lSlash) break;
    ciPathLevels.push_back(strndup(p, static_cast<size_t>(lSlash - p)));
    p = lSlash + 1;
  }
  if (*p) ciPathLevels.push_back(strdup(p));
}

void CURI::PrivateRebuildURI() {
  ciszURI[0] = 0;
  if (ciszScheme[0]) {
    AppendText(ciszURI, sizeof ciszURI, ciszScheme);
    AppendText(ciszURI, sizeof ciszURI, ":");
  }
  AppendText(ciszURI, sizeof ciszURI, ciszHierpart);
  if (RawQuery(&ciQuery)[0]) {
    AppendText(ciszURI, sizeof ciszURI, "?");
    AppendText(ciszURI, sizeof ciszURI, RawQuery(&ciQuery));
  }
  if (ciszFragment[0]) {
    AppendText(ciszURI, sizeof ciszURI, "#");
    AppendText(ciszURI, sizeof ciszURI, ciszFragment);
  }
}

void CURI::PrivateRebuildScheme() {
  ciszScheme[0] = 0;
  bool lFirst = true;
  for (mylist<char>::iterator i = ciProtocols.begin(); i != ciProtocols.end(); ++i) {
    if (!lFirst) AppendText(ciszScheme, sizeof ciszScheme, ".");
    AppendText(ciszScheme, sizeof ciszScheme, *i);
    lFirst = false;
  }
  PrivateRebuildURI();
}

// An empty path stays empty: only a non-empty path without its leading "/" gets one.
void CURI::PrivateRebuildHierpart() {
  ciszHierpart[0] = 0;
  if (ciszAuthority[0]) {
    AppendText(ciszHierpart, sizeof ciszHierpart, "//");
    AppendText(ciszHierpart, sizeof ciszHierpart, ciszAuthority);
  }
  if (ciszPath[0] && ciszPath[0] != '/') AppendText(ciszHierpart, sizeof ciszHierpart, "/");
  AppendText(ciszHierpart, sizeof ciszHierpart, ciszPath);
  PrivateRebuildURI();
}

void CURI::PrivateParseQuery() { PublicParseQuery(&ciQuery); }

void CURI::PrivateRebuildQuery() {
  PublicRebuildQuery(&ciQuery);
  PrivateRebuildURI();
}

// Only the first "=" divides, so "a=b=c" gives the name "a" and the value "b=c". The structure is
// zeroed first, which leaves the value empty when there is no "=".
void CURI::SetCurrentParameterFromRawString(_QueryParameter_t* aiParameter, const char* aiszSegment) {
  char lWork[URI_MAX_TEXT_SIZE];
  Velkor_CopyText(lWork, sizeof lWork, aiszSegment);
  memset(aiParameter, 0, sizeof *aiParameter);
  char* lEqual = strchr(lWork, '=');
  if (lEqual) {
    size_t lPos = static_cast<size_t>(lEqual - lWork);
    VELKOR_ASSERT((size_t)lPos < PARAMETER_MAX_NAME_LENGTH);
    *lEqual = 0;
    Velkor_CopyText(aiParameter->mName, sizeof aiParameter->mName, lWork);
    decodeURIComponent(lEqual + 1, aiParameter->mValue, sizeof aiParameter->mValue);
  } else {
    decodeURIComponent(lWork, aiParameter->mName, sizeof aiParameter->mName);
  }
}

// Every stretch between two "&" gives a parameter, empty ones included, so an empty raw query
// still leaves one parameter with an empty name in the list.
void CURI::PublicParseQuery(_Query_t* aiQuery) {
  aiQuery->ciParameters.clear();
  std::string lRaw = RawQuery(aiQuery);
  size_t lStart = 0;
  for (;;) {
    size_t lAmp = lRaw.find('&', lStart);
    std::string lSegment = lRaw.substr(lStart, lAmp == std::string::npos ? std::string::npos : lAmp - lStart);
    _QueryParameter_t lParameter;
    SetCurrentParameterFromRawString(&lParameter, lSegment.c_str());
    aiQuery->ciParameters.push_back(lParameter);
    if (lAmp == std::string::npos) break;
    lStart = lAmp + 1;
  }
}

// Writes the list back in its present order and in one spelling: "a=" turns into "a", and
// "p=a%2Fb" into "p=a/b", because separators are not escaped here.
void CURI::PublicRebuildQuery(_Query_t* aiQuery) {
  std::string lRaw;
  char lEncoded[URI_MAX_TEXT_SIZE];
  for (infiniteList<_QueryParameter_t>::iterator i = aiQuery->ciParameters.begin();
       i != aiQuery->ciParameters.end(); i++) {
    // No "&" is written while the text is still empty, so the nameless parameter of an empty query
    // leaves no trace: adding x=1 after it gives "x=1", not "&x=1".
    if (!lRaw.empty()) lRaw += '&';
    encodeURIComponent((*i).mName, lEncoded, sizeof lEncoded, false, false);
    lRaw += lEncoded;
    if ((*i).mValue[0]) {
      encodeURIComponent((*i).mValue, lEncoded, sizeof lEncoded, false, false);
      lRaw += '=';
      lRaw += lEncoded;
    }
  }
  if (lRaw.size() >= URI_MAX_TEXT_SIZE) lRaw.resize(URI_MAX_TEXT_SIZE - 1);
  SetRawQuery(aiQuery, lRaw.c_str());
}

// Removes the first parameter with exactly this name, case included; later ones of the same name
// stay. A name that is not found counts as success too.
VELKORERR CURI::PublicRemoveParameter(_Query_t* aiQuery, const char* aName) {
  if (!aName) {
    VELKOR_ASSERT(aName);
    return VELKORERR_Failure;
  }
  for (infiniteList<_QueryParameter_t>::iterator i = aiQuery->ciParameters.begin();
       i != aiQuery->ciParameters.end(); i++) {
    if (strcmp((*i).mName, aName) == 0) {
      aiQuery->ciParameters.erase(i);
      // Leaves the loop at once, as the iterator's element is gone after the erase.
      break;
    }
  }
  return VELKORERR_Success;
}

// A replaced parameter moves to the end: setting a to 3 in "a=1&b=2" gives "b=2&a=3". Name and
// value are taken unencoded; PublicRebuildQuery escapes them.
VELKORERR CURI::PublicAddParameter(_Query_t* aiQuery, const char* Name, const char* aiszValue) {
  if (!Name) {
    VELKOR_ASSERT(Name);
    return VELKORERR_Failure;
  }
  PublicRemoveParameter(aiQuery, Name);
  _QueryParameter_t lParameter;
  memset(&lParameter, 0, sizeof lParameter);
  Velkor_CopyText(lParameter.mName, sizeof lParameter.mName, Name);
  Velkor_CopyText(lParameter.mValue, sizeof lParameter.mValue, aiszValue ? aiszValue : "");
  aiQuery->ciParameters.push_back(lParameter);
  return VELKORERR_Success;
}

void CURI::PublicRemoveAllQuery(_Query_t* aiQuery) { aiQuery->ciParameters.clear(); }

// The first parameter of that name wins. If nothing is found, or the name is null, the output is
// set to an empty text, so the caller's buffer holds no old content after a failure.
VELKORERR CURI::PublicGetParamValueFromName(_Query_t* aiQuery, const char* aiszName, char* aiszOut,
                                            unsigned outBufferSize) {
  if (aiszName) {
    for (infiniteList<_QueryParameter_t>::iterator i = aiQuery->ciParameters.begin();
         i != aiQuery->ciParameters.end(); i++) {
      _QueryParameter_t* lpParameter = &*i;
      if (strcmp(lpParameter->mName, aiszName) != 0) continue;
      VELKOR_ASSERT_TEXT(strlen(lpParameter->mValue) < outBufferSize, "strlen(lpParameter->mValue)<outBufferSize");
      if (aiszOut) Velkor_CopyText(aiszOut, outBufferSize, lpParameter->mValue);
      return VELKORERR_Success;
    }
  }
  VELKOR_ASSERT_TEXT(outBufferSize > 0, "outBufferSize>0");
  if (aiszOut && outBufferSize > 0) aiszOut[0] = 0;
  return VELKORERR_Failure;
}

// Nameless parameters go last. Values are not compared, so parameters of equal name count as
// equal.
int CURI::SortQueryFunction(void* aiFirst, void* aiSecond) {
  _QueryParameter_t* a = static_cast<_QueryParameter_t*>(aiFirst);
  _QueryParameter_t* b = static_cast<_QueryParameter_t*>(aiSecond);
  bool lEmptyA = a->mName[0] == 0, lEmptyB = b->mName[0] == 0;
  if (lEmptyA && lEmptyB) return 0;
  if (lEmptyA) return 1;
  if (lEmptyB) return -1;
  return stringSortFunction(a->mName, b->mName);
}

// The same buffer each time: later changes to the object show through a pointer handed out
// earlier, so copy the text to keep it.
const char* CURI::c_str() { return ciszURI; }

const char* CURI::GetSchemeString() { return ciszScheme; }

unsigned CURI::Scheme_GetNumProtocols() { return ciProtocols.count(); }

const char* CURI::Scheme_GetProtocol(unsigned aiIndex) { return ciProtocols.at(aiIndex); }

const char* CURI::Scheme_GetHighestProtocol() { return ciProtocols.at(0); }

VELKORERR CURI::Scheme_RemoveHighestProtocol() {
  // pop_front takes the block out of the list, so it must be freed here. "abc.def" becomes "def",
  // in ciszURI as well.
  free(ciProtocols.pop_front());
  PrivateRebuildScheme();
  return VELKORERR_Success;
}

const char* CURI::GetHierpartString() { return ciszHierpart; }

const char* CURI::Hierpart_GetAuthorityString() { return ciszAuthority; }

VELKORERR CURI::Hierpart_SetAuthorityString(const char* aiszAuthority) {
  Velkor_CopyText(ciszAuthority, sizeof ciszAuthority, aiszAuthority);
  PrivateRebuildHierpart();
  return VELKORERR_Success;
}

// The object owns the result, which lasts until the next call or the object's end. It is a
// snapshot: a new authority does not show in it before the method is called again.
const char* CURI::Hierpart_GetAddress() {
  free(cpszAddress);
  cpszAddress = strndup(ciszAuthority, strcspn(ciszAuthority, ":"));
  return cpszAddress;
}

// Never null. With a port the result points into ciszAuthority and changes along with it.
const char* CURI::Hierpart_GetPort() {
  const char* lColon = strchr(ciszAuthority, ':');
  return lColon ? lColon + 1 : "";
}

// The authority is built in 200 characters; a longer host or port is cut.
VELKORERR CURI::Hierpart_SetAddress(const char* aiszAddress) {
  // The port is kept: "old:80" with the new address "new" becomes "new:80".
  char lAuthority[200];
  std::string lPort = Hierpart_GetPort();
  if (lPort.empty())
    snprintf(lAuthority, sizeof lAuthority, "%s", aiszAddress ? aiszAddress : "");
  else
    snprintf(lAuthority, sizeof lAuthority, "%s:%s", aiszAddress ? aiszAddress : "", lPort.c_str());
  return Hierpart_SetAuthorityString(lAuthority);
}

// Keeps everything before the first ":" and replaces the rest, so both "h" and "h:80" become
// "h:81" for port "81".
VELKORERR CURI::Hierpart_SetPort(const char* aiszPort) {
  char lAuthority[200];
  std::string lAddress(ciszAuthority, strcspn(ciszAuthority, ":"));
  snprintf(lAuthority, sizeof lAuthority, "%s:%s", lAddress.c_str(), aiszPort ? aiszPort : "");
  return Hierpart_SetAuthorityString(lAuthority);
}

unsigned CURI::Hierpart_GetNbPathLevels() { return ciPathLevels.count(); }

const char* CURI::Hierpart_GetPathLevel(int aiIndex) { return ciPathLevels.at(static_cast<unsigned>(aiIndex)); }

const char* CURI::Hierpart_GetPathString() { return ciszPath; }

// "/C:/dir/file" names a drive path: the leading "/" goes. Any other path is given as it stands.
const char* CURI::Hierpart_GetPathStringForOS() {
  // Each test runs only if the one before held, so a short path is not read past its terminator.
  // "/C:" gives "C:", while "/C:x" is returned unchanged. The result points into ciszPath.
  const char* p = ciszPath;
  if (p[0] == '/' && isalpha(static_cast<unsigned char>(p[1])) && p[2] == ':' &&
      (p[3] == '/' || p[3] == '\\' || p[3] == 0))
    return p + 1;
  return p;
}

VELKORERR CURI::Hierpart_SetPathString(const char* aiszPath) {
  Velkor_CopyText(ciszPath, sizeof ciszPath, aiszPath);
  // The levels are a second form of ciszPath and are not refreshed by the rebuild, so they are
  // parsed again here.
  Hierpart_Path_Parse();
  PrivateRebuildHierpart();
  return VELKORERR_Success;
}

VELKORERR CURI::Query_AddParameter(const char* Name, const char* aiszValue) {
  VELKORERR lResult = PublicAddParameter(&ciQuery, Name, aiszValue);
  // The list changes first, then the raw query and ciszURI follow; on failure all three stay as
  // they were.
  if (lResult == VELKORERR_Success) PrivateRebuildQuery();
  return lResult;
}

VELKORERR CURI::Query_RemoveParameter(const char* aName) {
  VELKORERR lResult = PublicRemoveParameter(&ciQuery, aName);
  if (lResult == VELKORERR_Success) PrivateRebuildQuery();
  return lResult;
}

VELKORERR CURI::Query_GetValueFromName(const char* aiszName, char* aiszOut, unsigned outBufferSize) {
  return PublicGetParamValueFromName(&ciQuery, aiszName, aiszOut, outBufferSize);
}

// The encoded text without its "?"; use Query_GetValueFromName for a decoded value.
const char* CURI::Query_GetString() { return RawQuery(&ciQuery); }

VELKORERR CURI::Query_RemoveAll() {
  PublicRemoveAllQuery(&ciQuery);
  PrivateRebuildQuery();
  return VELKORERR_Success;
}

VELKORERR CURI::SortQueryParameters() {
  CSortableInfiniteList<_QueryParameter_t> lSortable(&ciQuery.ciParameters);
  if (lSortable.sort(SortQueryFunction) != 0) PrivateRebuildQuery();
  return VELKORERR_Success;
}

bool CURI::equals(const CURI* aiOther, bool aibWithQuery) {
  if (!aiOther) return false;
  if (!aibWithQuery) {
    char a[URI_MAX_TEXT_SIZE], b[URI_MAX_TEXT_SIZE];
    Velkor_CopyText(a, sizeof a, ciszURI);
    Velkor_CopyText(b, sizeof b, aiOther->ciszURI);
    a[strcspn(a, "?")] = 0;
    b[strcspn(b, "?")] = 0;
    return strcmp(a, b) == 0;
  }
  CURI* lMine = new CURI(ciszURI);
  CURI* lTheirs = new CURI(aiOther->ciszURI);
  lMine->SortQueryParameters();
  lTheirs->SortQueryParameters();
  bool lEqual = strcmp(lMine->c_str(), lTheirs->c_str()) == 0;
  delete lMine;
  delete lTheirs;
  return lEqual;
}
