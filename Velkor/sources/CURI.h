// A URI of the form scheme ":" hier-part [ "?" query ] [ "#" fragment ], kept parsed in fixed text
// fields: the scheme split at "." into protocols, the hier-part into authority and path (and the path
// into levels), the query into name/value parameters. Every setter keeps all fields consistent.
#pragma once

#include "CBuffer.h"
#include "CSortableInfiniteList.h"
#include "VelkorLog.h"
#include "infiniteList.h"
#include "mylist.h"

#define PARAMETER_MAX_NAME_LENGTH 100
#define PARAMETER_MAX_VALUE_LENGTH 100
// Size of every text field of a URI (599 characters and the terminator).
#define URI_MAX_TEXT_SIZE 600

struct _QueryParameter_t {
  char mName[PARAMETER_MAX_NAME_LENGTH];
  char mValue[PARAMETER_MAX_VALUE_LENGTH];
};

class _Query_t {
 public:
  _Query_t();
  virtual ~_Query_t();
  _Query_t(const _Query_t&) = delete;
  _Query_t& operator=(const _Query_t&) = delete;

  CBuffer* cpRawQuery;  // the encoded text after "?", always NUL-terminated
  infiniteList<_QueryParameter_t> ciParameters;
};

class CURI {
 public:
  CURI(const char* aiszURI = "dummy:dummy");

 private:
  virtual void Scheme_Parse();
  virtual void Hierpart_Parse();
  virtual void Hierpart_Path_Parse();

 public:
  virtual ~CURI();
  virtual const char* c_str();
  virtual const char* GetSchemeString();
  virtual unsigned Scheme_GetNumProtocols();
  virtual const char* Scheme_GetProtocol(unsigned aiIndex);
  virtual const char* Scheme_GetHighestProtocol();
  virtual VELKORERR Scheme_RemoveHighestProtocol();
  virtual const char* GetHierpartString();
  virtual const char* Hierpart_GetAuthorityString();
  virtual VELKORERR Hierpart_SetAuthorityString(const char* aiszAuthority);
  virtual const char* Hierpart_GetAddress();
  virtual const char* Hierpart_GetPort();
  virtual VELKORERR Hierpart_SetAddress(const char* aiszAddress);
  virtual VELKORERR Hierpart_SetPort(const char* aiszPort);
  virtual unsigned Hierpart_GetNbPathLevels();
  virtual const char* Hierpart_GetPathLevel(int aiIndex);
  virtual const char* Hierpart_GetPathString();
  virtual const char* Hierpart_GetPathStringForOS();
  virtual VELKORERR Hierpart_SetPathString(const char* aiszPath);
  virtual VELKORERR Query_AddParameter(const char* Name, const char* aiszValue);
  virtual VELKORERR Query_RemoveParameter(const char* aName);
  virtual VELKORERR Query_GetValueFromName(const char* aiszName, char* aiszOut, unsigned outBufferSize);
  virtual const char* Query_GetString();
  virtual VELKORERR Query_RemoveAll();

  VELKORERR SetURIString(const char* aiszURI);
  VELKORERR SortQueryParameters();
  bool equals(const CURI* aiOther, bool aibWithQuery);

  static bool IsToBeEncodedChar(char aiChar, bool aibSeparators);
  // Both return the number of escapes written or decoded; the output is always terminated within
  // aiSize (a text that does not fit is cut before the first unit that does not fit).
  static int encodeURIComponent(const char* aiszIn, char* aiszOut, unsigned aiSize, bool aibUnused,
                                bool aibSeparators);
  static int decodeURIComponent(const char* aiszIn, char* aiszOut, unsigned aiSize);
  static void SetCurrentParameterFromRawString(_QueryParameter_t* aiParameter, const char* aiszSegment);
  static void PublicParseQuery(_Query_t* aiQuery);
  static void PublicRebuildQuery(_Query_t* aiQuery);
  static VELKORERR PublicAddParameter(_Query_t* aiQuery, const char* Name, const char* aiszValue);
  static VELKORERR PublicRemoveParameter(_Query_t* aiQuery, const char* aName);
  static void PublicRemoveAllQuery(_Query_t* aiQuery);
  static VELKORERR PublicGetParamValueFromName(_Query_t* aiQuery, const char* aiszName, char* aiszOut,
                                               unsigned outBufferSize);
  static int SortQueryFunction(void* aiFirst, void* aiSecond);

  CURI(const CURI&) = delete;
  CURI& operator=(const CURI&) = delete;

 private:
  void PrivateRebuildURI();
  void PrivateRebuildScheme();
  void PrivateRebuildHierpart();
  void PrivateParseQuery();
  void PrivateRebuildQuery();

  char* cpszAddress;
  mylist<char> ciProtocols;
  mylist<char> ciPathLevels;
  char ciszURI[URI_MAX_TEXT_SIZE];
  char ciszScheme[URI_MAX_TEXT_SIZE];
  char ciszHierpart[URI_MAX_TEXT_SIZE];
  char ciszAuthority[URI_MAX_TEXT_SIZE];
  char ciszPath[URI_MAX_TEXT_SIZE];
  _Query_t ciQuery;
  char ciszFragment[URI_MAX_TEXT_SIZE];
};
