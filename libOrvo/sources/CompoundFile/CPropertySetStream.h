// Property-set streams ("\005SummaryInformation", "\005DocumentSummaryInformation"): the stream header,
// one or two property sets and the zero padding that brings the stream to its size.
#pragma once

#include <cstdint>

#include "CBuffer.h"
#include "CTypedPropertyValue.h"
#include "VelkorLog.h"
#include "mylist.h"

class CXmlElement;

// Names of property identifiers, used by the XML dump only.
typedef const char* (*IDToStringFunction)(int aiIdentifier);
const char* SummaryInformationIDToString(int aiIdentifier);
const char* DocumentSummaryInformationIDToString(int aiIdentifier);

// Format identifiers in their stored byte order.
extern const unsigned char FMTID_SummaryInformation[16];
extern const unsigned char FMTID_DocSummaryInformation[16];
extern const unsigned char FMTID_UserDefinedProperties[16];

// Stream paths inside a workbook's compound file ("\005" is the character 5).
#define SUMMARYINFORMATION_STREAM_PATH "/\\005SummaryInformation"
#define DOCUMENTSUMMARYINFORMATION_STREAM_PATH "/\\005DocumentSummaryInformation"

class CPropertySetStream;

struct IdentifierAndOffset {
  uint32_t PropertyIdentifier;
  uint32_t Offset;
};

class CPropertySet {
 public:
  CPropertySet(CPropertySetStream* apStream, IDToStringFunction apIDToString);
  virtual ~CPropertySet();
  virtual VELKORERR Parse(const unsigned char* apData, unsigned aiSize);
  virtual VELKORERR Write(CBuffer* apBuffer);
  virtual unsigned GetFullBinarySize();
  virtual VELKORERR DumpHex(CBuffer* apBuffer);
  virtual VELKORERR DumpXml(CXmlElement* apParent, int aiFlags);

  // An empty set holding the code-page property (1252).
  VELKORERR CreateDefault();
  // The set owns the property from then on.
  VELKORERR AddProperty(CProperty* apProperty);
  CProperty* FindProperty(unsigned aiIdentifier);
  VELKORERR OnPropertyResized(int aiChange, CProperty* apProperty);

  CPropertySetStream* GetStream() const { return cpStream; }
  short GetCodePage() const { return ciCodePage; }
  uint32_t GetSize() const { return Size; }
  uint32_t GetNumProperties() const { return NumProperties; }
  // Offset of the index-th property as the table holds it; 0 when there is none.
  uint32_t GetPropertyOffset(unsigned aiIndex);
  CProperty* GetProperty(unsigned aiIndex);

 private:
  CPropertySet(const CPropertySet&) = delete;
  CPropertySet& operator=(const CPropertySet&) = delete;
  void Clear();

  CPropertySetStream* cpStream;
  IDToStringFunction IDToString;
  uint32_t Size;
  uint32_t NumProperties;
  short ciCodePage;
  mylist<IdentifierAndOffset> ciIdentifiersAndOffsets;
  mylist<CProperty> ciProperties;
};

class CPropertySetStream {
 public:
  explicit CPropertySetStream(IDToStringFunction apIDToString);
  virtual ~CPropertySetStream();
  virtual VELKORERR Parse(const unsigned char* apData, unsigned aiSize);
  virtual VELKORERR Write(CBuffer* apBuffer);
  virtual unsigned GetFullBinarySize();
  virtual VELKORERR DumpXml(CXmlElement* apParent, int aiFlags);
  virtual VELKORERR DumpHex(CBuffer* apBuffer, int aiFlags);

  // A header with one property set of that format identifier (16 bytes), begun by its CreateDefault.
  VELKORERR CreateDefault(const unsigned char* apFMTID);
  // Zero padding so that the written stream is aiSize bytes long (none when the sets already fill it).
  void PadToSize(unsigned aiSize);

  CPropertySet* PropertySet0;
  CPropertySet* PropertySet1;

  uint16_t GetByteOrder() const { return ByteOrder; }
  uint32_t GetNumPropertySets() const { return NumPropertySets; }
  const unsigned char* GetFMTID0() const { return FMTID0; }
  unsigned GetPaddingLength() const { return cpPadding ? cpPadding->GetUsefulLength() : 0; }

 private:
  CPropertySetStream(const CPropertySetStream&) = delete;
  CPropertySetStream& operator=(const CPropertySetStream&) = delete;
  unsigned HeaderSize() const { return NumPropertySets == 2 ? 68 : 48; }
  void AppendHeader(CBuffer* apBuffer);

  IDToStringFunction IDToString;
  uint16_t ByteOrder;
  uint16_t Version;
  uint32_t SystemIdentifier;
  unsigned char CLSID[16];
  uint32_t NumPropertySets;
  unsigned char FMTID0[16];
  uint32_t Offset0;
  unsigned char FMTID1[16];
  uint32_t Offset1;
  CBuffer* cpPadding;
};
