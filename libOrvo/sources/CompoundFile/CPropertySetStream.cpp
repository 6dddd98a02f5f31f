/*
 * Parses, builds, writes and dumps property set streams: a little-endian header of 48 bytes (68
 * with two sets), one or two property sets, then optional padding. CPropertySetStream owns the
 * sets and the padding, and passes a set the bytes that begin where the previous part ended. A
 * CPropertySet keeps two parallel lists, so entry n of the identifier and offset table describes
 * property n, and both lists must grow together. Sizes are computed from the properties
 * themselves, while offsets and Size are stored, so AddProperty or OnPropertyResized has to bring
 * them up to date before Write.
 */
#include "CPropertySetStream.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "PropertySetHelpers.h"
#include "QoXML.h"

// Format identifiers are kept as raw bytes in stream order, because CreateDefault, Parse and
// AppendHeader copy them with memcpy and swap nothing.
const unsigned char FMTID_SummaryInformation[16] = {0xE0, 0x85, 0x9F, 0xF2, 0xF9, 0x4F, 0x68, 0x10,
                                                    0xAB, 0x91, 0x08, 0x00, 0x2B, 0x27, 0xB3, 0xD9};
const unsigned char FMTID_DocSummaryInformation[16] = {0x02, 0xD5, 0xCD, 0xD5, 0x9C, 0x2E, 0x1B, 0x10,
                                                       0x93, 0x97, 0x08, 0x00, 0x2B, 0x2C, 0xF9, 0xAE};
// Differs from the identifier above in its first byte alone, so a comparison has to include that
// byte.
const unsigned char FMTID_UserDefinedProperties[16] = {0x05, 0xD5, 0xCD, 0xD5, 0x9C, 0x2E, 0x1B, 0x10,
                                                       0x93, 0x97, 0x08, 0x00, 0x2B, 0x2C, 0xF9, 0xAE};

using propertyset::AppendElement;
using propertyset::GetU32;
using propertyset::HexOf;

namespace {

// Writes the low byte first whatever the host's byte order: 0x00020004 goes out as 04 00 02 00.
void AppendU32(CBuffer* apBuffer, uint32_t v) {
  const unsigned char b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  apBuffer->Append(b, 4, true, 512);
}

void AppendHexBytes(CBuffer* apBuffer, const unsigned char* apData, unsigned aiLength) {
  // Two hex digits, the space and the terminating zero fill these four bytes exactly; a longer
  // format would be cut by snprintf.
  char lByte[4];
  for (unsigned i = 0; i < aiLength; i++) {
    snprintf(lByte, sizeof(lByte), "%02x ", apData[i]);
    apBuffer->AppendString(lByte, true, 512);
  }
}

// The value is passed as unsigned long, so the format must hold exactly one conversion of that
// type, such as %lu or 0x%lx. Narrower fields are widened by the call.
void SetAttributeFormatted(CXmlElement* apElement, const char* aiszName, const char* aiszFormat, unsigned long aiValue) {
  char lText[32];
  snprintf(lText, sizeof(lText), aiszFormat, aiValue);
  apElement->setAttribute(aiszName, lText);
}

}  // namespace

// The position in the table is the property identifier, so the order must not change: 2 gives
// GKPIDSI_TITLE and 19, the last one, GKPIDSI_DOC_SECURITY.
const char* SummaryInformationIDToString(int aiIdentifier) {
  static const char* const kNames[] = {
      "",
      "GKPIDSI_CODEPAGE",
      "GKPIDSI_TITLE",
      "GKPIDSI_SUBJECT",
      "GKPIDSI_AUTHOR",
      "GKPIDSI_KEYWORDS",
      "GKPIDSI_COMMENTS",
      "GKPIDSI_TEMPLATE",
      "GKPIDSI_LASTAUTHOR",
      "GKPIDSI_REVNUMBER",
      "GKPIDSI_EDITTIME",
      "GKPIDSI_LASTPRINTED",
      "GKPIDSI_CREATE_DTM",
      "GKPIDSI_LASTSAVE_DTM",
      "GKPIDSI_PAGECOUNT",
      "GKPIDSI_WORDCOUNT",
      "GKPIDSI_CHARCOUNT",
      "GKPIDSI_THUMBNAIL",
      "GKPIDSI_APPNAME",
      "GKPIDSI_DOC_SECURITY",
  };
  // DumpXml casts a 32-bit identifier to int, so one with the top bit set arrives here as a
  // negative number. It gets the empty string, as does one past the end of the table.
  if (aiIdentifier < 0 || aiIdentifier >= int(sizeof(kNames) / sizeof(kNames[0]))) return "";
  return kNames[aiIdentifier];
}

// Indexed by identifier like the table above. The empty strings at 18 and 25 hold the place of
// identifiers without a name; removing one would shift the names that follow.
const char* DocumentSummaryInformationIDToString(int aiIdentifier) {
  static const char* const kNames[] = {
      "",
      "GKPIDDSI_CODEPAGE",
      "GKPIDDSI_CATEGORY",
      "GKPIDDSI_PRESFORMAT",
      "GKPIDDSI_BYTECOUNT",
      "GKPIDDSI_LINECOUNT",
      "GKPIDDSI_PARACOUNT",
      "GKPIDDSI_SLIDECOUNT",
      "GKPIDDSI_NOTECOUNT",
      "GKPIDDSI_HIDDENCOUNT",
      "GKPIDDSI_MMCLIPCOUNT",
      "GKPIDDSI_SCALE",
      "GKPIDDSI_HEADINGPAIR",
      "GKPIDDSI_DOCPARTS",
      "GKPIDDSI_MANAGER",
      "GKPIDDSI_COMPANY",
      "GKPIDDSI_LINKSDIRTY",
      "GKPIDDSI_CCHWITHSPACES",
      "",
      "GKPIDDSI_SHAREDDOC",
      "GKPIDDSI_LINKBASE",
      "GKPIDDSI_HLINKS",
      "GKPIDDSI_HYPERLINKSCHANGED",
      "GKPIDDSI_VERSION",
      "GKPIDDSI_DIGSIG",
      "",
      "GKPIDDSI_CONTENTTYPE",
      "GKPIDDSI_CONTENTSTATUS",
      "GKPIDDSI_LANGUAGE",
      "GKPIDDSI_DOCVERSION",
  };
  if (aiIdentifier < 0 || aiIdentifier >= int(sizeof(kNames) / sizeof(kNames[0]))) return "";
  return kNames[aiIdentifier];
}

// ---------------------------------------------------------------------------------------------

CPropertySet::CPropertySet(CPropertySetStream* apStream, IDToStringFunction apIDToString)
    : cpStream(apStream), IDToString(apIDToString), Size(0), NumProperties(0), ciCodePage(0) {}

CPropertySet::~CPropertySet() { Clear(); }

// Destroys the entries and the properties, which belong to the set. Size and NumProperties keep
// their old values, so CreateDefault and Parse assign both right after this call.
void CPropertySet::Clear() {
  ciIdentifiersAndOffsets.deleteAll();
  ciProperties.deleteAll();
}

// Offsets count from the first byte of the set. An index out of range gives 0, where the Size
// field lies, so it cannot be mistaken for an offset assigned by AddProperty.
uint32_t CPropertySet::GetPropertyOffset(unsigned aiIndex) {
  if (aiIndex >= ciIdentifiersAndOffsets.count()) return 0;
  return ciIdentifiersAndOffsets.at(aiIndex)->Offset;
}

CProperty* CPropertySet::GetProperty(unsigned aiIndex) {
  if (aiIndex >= ciProperties.count()) return nullptr;
  return ciProperties.at(aiIndex);
}

// Leaves a set with one property, identifier 1, holding code page 1252 as a VT_I2. The Size of 8
// is provisional, since AddProperty computes it again.
VELKORERR CPropertySet::CreateDefault() {
  Clear();
  Size = 8;
  NumProperties = 0;
  ciCodePage = 1252;
  CTypedPropertyValue* lCodePage = new CTypedPropertyValue(uint16_t(ciCodePage), 1);
  lCodePage->SetType(VT_I2);
  lCodePage->SetShort(1252);
  return AddProperty(lCodePage);
}

// Takes ownership of the property and places it directly behind the last one. With an 8-byte first
// property, the first call gives it offset 16; the second call moves it to 24 and puts the new
// property at 24 + 8 = 32.
VELKORERR CPropertySet::AddProperty(CProperty* apProperty) {
  // The table of entries lies in front of the properties and is about to grow by one 8-byte entry,
  // which pushes the existing properties back by 8.
  for (auto it = ciIdentifiersAndOffsets.begin(); it != ciIdentifiersAndOffsets.end(); ++it) (*it)->Offset += 8;
  uint32_t lLastOffset = ciIdentifiersAndOffsets.back() ? ciIdentifiersAndOffsets.back()->Offset : 0;
  const uint32_t lLastSize = ciProperties.back() ? ciProperties.back()->GetFullBinarySize() : 0;
  // Reached with an empty set: 8 bytes for Size and NumProperties plus 8 for the entry about to be
  // added, so the first property starts at 16.
  if (lLastOffset == 0) lLastOffset = 8 * ciIdentifiersAndOffsets.count() + 16;
  ciIdentifiersAndOffsets.push_back(new IdentifierAndOffset{apProperty->GetID(), lLastOffset + lLastSize});
  ciProperties.push_back(apProperty);
  // Must come before the size is computed, because GetFullBinarySize takes the length of the entry
  // table from NumProperties.
  NumProperties++;
  Size = GetFullBinarySize();
  return VELKORERR_Success;
}

// Walks both lists in step, since the identifier is in one and the property in the other. With
// duplicate identifiers the first one wins; the result stays owned by the set and is null when
// nothing matches.
CProperty* CPropertySet::FindProperty(unsigned aiIdentifier) {
  auto lProperty = ciProperties.begin();
  for (auto it = ciIdentifiersAndOffsets.begin(); it != ciIdentifiersAndOffsets.end(); ++it, ++lProperty) {
    if (lProperty == ciProperties.end()) break;
    if ((*it)->PropertyIdentifier == aiIdentifier) return *lProperty;
  }
  return nullptr;
}

// To be called once the property already has its new length, because Size is recomputed from the
// properties. aiChange is new length minus old and may be negative.
VELKORERR CPropertySet::OnPropertyResized(int aiChange, CProperty* apProperty) {
  Size = GetFullBinarySize();
  bool libFound = false;
  auto lEntry = ciIdentifiersAndOffsets.begin();
  for (auto it = ciProperties.begin(); it != ciProperties.end() && lEntry != ciIdentifiersAndOffsets.end();
       ++it, ++lEntry) {
    // The test stands before the comparison below so that the resized property keeps its own
    // offset and the ones behind it move. If the property at 24 grows by 4, the next one goes from
    // 32 to 36.
    if (libFound) (*lEntry)->Offset = uint32_t(int64_t((*lEntry)->Offset) + aiChange);
    if (*it == apProperty) libFound = true;
  }
  VELKOR_ASSERT(libFound);
  return VELKORERR_Success;
}

// Counts 8 bytes of leading fields, 8 per entry and the properties, then rounds up to a multiple
// of 4: one property of 6 bytes makes 8 + 8 + 6 = 22, returned as 24.
unsigned CPropertySet::GetFullBinarySize() {
  unsigned lSize = 8 + 8 * NumProperties;
  for (auto it = ciProperties.begin(); it != ciProperties.end(); ++it) lSize += (*it)->GetFullBinarySize();
  return (lSize + 3) & ~3u;
}

// Every count and offset read is checked against the set's bytes; a set that does not fit fails.
VELKORERR CPropertySet::Parse(const unsigned char* apData, unsigned aiSize) {
  if (aiSize < 8) return VELKORERR_End;
  const uint32_t lSize = GetU32(apData);
  const uint32_t lCount = GetU32(apData + 4);
  if (lSize < 8 || lSize > aiSize) return VELKORERR_Failure;
  // Dividing rather than multiplying keeps a huge count from overflowing 8 * lCount. A set of 48
  // bytes admits at most (48 - 8) / 8 = 5 entries.
  if (lCount > (lSize - 8) / 8) return VELKORERR_Failure;
  Clear();
  Size = lSize;
  NumProperties = lCount;
  for (uint32_t i = 0; i < lCount; i++)
    ciIdentifiersAndOffsets.push_back(new IdentifierAndOffset{GetU32(apData + 8 + 8 * i), GetU32(apData + 12 + 8 * i)});
  // The properties run to the set's announced end, never beyond it.
  const unsigned lEnd = lSize;
  // Properties are read one after another from the end of the table: with 2 entries the first
  // starts at 24. The stored offset is compared with this position but does not steer the reading.
  unsigned curOffset = 8 * lCount + 8;
  for (auto it = ciIdentifiersAndOffsets.begin(); it != ciIdentifiersAndOffsets.end(); ++it) {
    IdentifierAndOffset* lpID = *it;
    VELKOR_ASSERT(curOffset == lpID->Offset);
    if (curOffset > lEnd) return VELKORERR_Failure;
    CProperty* lProperty = nullptr;
    // Identifier 0 is the dictionary, which has a layout of its own; the others are typed values.
    // Both get the code page known so far, so the value of property 1 affects the properties
    // listed after it.
    if (lpID->PropertyIdentifier == 0)
      lProperty = new CDictionnary(uint16_t(ciCodePage), 0);
    else
      lProperty = new CTypedPropertyValue(uint16_t(ciCodePage), lpID->PropertyIdentifier);
    VELKORERR ret = lProperty->Parse(apData + curOffset, lEnd - curOffset);
    // A property that cannot be parsed does not fail the set. Its bytes, up to the next entry's
    // offset or the end of the set, go to a CUnknownProperty instead: a bad one at 24 followed by
    // an entry with offset 40 gets 16 bytes.
    if (ret != VELKORERR_Success) {
      delete lProperty;
      auto lNext = it;
      ++lNext;
      const uint32_t lUntil = lNext != ciIdentifiersAndOffsets.end() ? (*lNext)->Offset : lSize;
      // The next offset comes straight from the data. Without this test one lying before curOffset
      // would make the unsigned length below wrap round.
      if (lUntil < curOffset || lUntil > lEnd) return VELKORERR_Failure;
      lProperty = new CUnknownProperty(uint16_t(ciCodePage), lpID->PropertyIdentifier);
      ret = lProperty->Parse(apData + curOffset, lUntil - curOffset);
      VELKOR_ASSERT(ret == VELKORERR_Success);
    } else if (lpID->PropertyIdentifier == 1) {
      CTypedPropertyValue* lCodePage = static_cast<CTypedPropertyValue*>(lProperty);
      if (lCodePage->GetType() == VT_I2) ciCodePage = lCodePage->GetShort();
    }
    ciProperties.push_back(lProperty);
    curOffset += lProperty->GetFullBinarySize();
    // Keeps lEnd - curOffset from wrapping in the next pass. The set is left partly filled on this
    // return, and the destructor or the next Clear frees what it holds.
    if (curOffset > lEnd) return VELKORERR_Failure;
  }
  // What remains should be the 0 to 3 bytes that round the set up to a multiple of 4, as
  // GetFullBinarySize does.
  const int64_t extraBytes = int64_t(lSize) - int64_t(curOffset);
  VELKOR_ASSERT((extraBytes < 4) && (extraBytes >= 0));
  return VELKORERR_Success;
}

// Writes the stored Size and offsets as they stand, so they must already agree with the
// properties; the assertion on Size catches a change made without an update.
VELKORERR CPropertySet::Write(CBuffer* apBuffer) {
  const unsigned lStart = apBuffer->GetUsefulLength();
  const unsigned liFullBinarySize = GetFullBinarySize();
  VELKOR_ASSERT(Size == liFullBinarySize);
  AppendU32(apBuffer, Size);
  AppendU32(apBuffer, NumProperties);
  for (auto it = ciIdentifiersAndOffsets.begin(); it != ciIdentifiersAndOffsets.end(); ++it) {
    AppendU32(apBuffer, (*it)->PropertyIdentifier);
    AppendU32(apBuffer, (*it)->Offset);
  }
  for (auto it = ciProperties.begin(); it != ciProperties.end(); ++it) (*it)->Write(apBuffer);
  const unsigned liWrittenLength = apBuffer->GetUsefulLength() - lStart;
  const unsigned liShouldHaveWritten = liFullBinarySize;
  // The properties may end off a 4-byte boundary while the size in the header is rounded up. Zeros
  // fill the gap: 22 bytes written against a size of 24 need 2.
  if (liShouldHaveWritten > liWrittenLength) {
    VELKOR_ASSERT(liShouldHaveWritten - liWrittenLength < 4);
    static const unsigned char kZeros[4] = {0, 0, 0, 0};
    unsigned lMissing = liShouldHaveWritten - liWrittenLength;
    while (lMissing > 0) {
      const unsigned lStep = lMissing < 4 ? lMissing : 4;
      apBuffer->Append(kZeros, lStep, true, 512);
      lMissing -= lStep;
    }
  }
  return VELKORERR_Success;
}

// Prints the values that Write would store, as text. The running length starts at 8 for Size and
// NumProperties and is compared with the full size at the end to report the padding.
VELKORERR CPropertySet::DumpHex(CBuffer* apBuffer) {
  char lLine[64];
  snprintf(lLine, sizeof(lLine), "    Size: %d\n", int(Size));
  apBuffer->AppendString(lLine, true, 512);
  snprintf(lLine, sizeof(lLine), "    NumProperties: %d\n", int(NumProperties));
  apBuffer->AppendString(lLine, true, 512);
  unsigned liWrittenLength = 8;
  for (auto it = ciIdentifiersAndOffsets.begin(); it != ciIdentifiersAndOffsets.end(); ++it) {
    unsigned char lBytes[8];
    const uint32_t lId = (*it)->PropertyIdentifier;
    const uint32_t lOffset = (*it)->Offset;
    for (int i = 0; i < 4; i++) {
      lBytes[i] = uint8_t(lId >> (8 * i));
      lBytes[4 + i] = uint8_t(lOffset >> (8 * i));
    }
    apBuffer->AppendString("    IdentifierAndOffset: ", true, 512);
    AppendHexBytes(apBuffer, lBytes, 8);
    apBuffer->AppendString("\n", true, 512);
    liWrittenLength += 8;
  }
  for (auto it = ciProperties.begin(); it != ciProperties.end(); ++it) {
    // The property is written to a scratch buffer first, so the dump shows its serialized form and
    // its true length is added to the count.
    CBuffer lBytes(0);
    (*it)->Write(&lBytes);
    apBuffer->AppendString("    Property: ", true, 512);
    AppendHexBytes(apBuffer, lBytes.GetBuffer(), lBytes.GetUsefulLength());
    apBuffer->AppendString("\n", true, 512);
    liWrittenLength += lBytes.GetUsefulLength();
  }
  const unsigned liShouldHaveWritten = GetFullBinarySize();
  if (liShouldHaveWritten > liWrittenLength) {
    VELKOR_ASSERT(liShouldHaveWritten - liWrittenLength < 4);
    snprintf(lLine, sizeof(lLine), "  PropertySetPadding: %d '0' bytes\n", int(liShouldHaveWritten - liWrittenLength));
    apBuffer->AppendString(lLine, true, 512);
  }
  return VELKORERR_Success;
}

VELKORERR CPropertySet::DumpXml(CXmlElement* apParent, int aiFlags) {
  CXmlElement* lSet = AppendElement(apParent, "PropertySet");
  if (!lSet) return VELKORERR_Failure;
  SetAttributeFormatted(lSet, "Size", "%lu", Size);
  SetAttributeFormatted(lSet, "NumProperties", "%lu", NumProperties);
  unsigned lCovered = 8;
  for (auto it = ciIdentifiersAndOffsets.begin(); it != ciIdentifiersAndOffsets.end(); ++it) {
    CXmlElement* lEntry = AppendElement(lSet, "IdentifierAndOffset");
    SetAttributeFormatted(lEntry, "ID", "%lu", (*it)->PropertyIdentifier);
    SetAttributeFormatted(lEntry, "Offset", "%lu", (*it)->Offset);
    // The name is optional: the set may have been built without a lookup function. An identifier
    // unknown to the two lookups above yields an empty attribute.
    if (IDToString) lEntry->setAttribute("IDToString", IDToString(int((*it)->PropertyIdentifier)));
    lCovered += 8;
  }
  for (auto it = ciProperties.begin(); it != ciProperties.end(); ++it) {
    (*it)->DumpXml(lSet, aiFlags);
    lCovered += (*it)->GetFullBinarySize();
  }
  const unsigned lFull = GetFullBinarySize();
  if (lFull > lCovered) {
    CXmlElement* lPadding = AppendElement(lSet, "PropertySetPadding");
    SetAttributeFormatted(lPadding, "numZeroBytes", "%lu", lFull - lCovered);
  }
  return VELKORERR_Success;
}

// ---------------------------------------------------------------------------------------------

CPropertySetStream::CPropertySetStream(IDToStringFunction apIDToString)
    : PropertySet0(nullptr),
      PropertySet1(nullptr),
      IDToString(apIDToString),
      ByteOrder(0),
      Version(0),
      SystemIdentifier(0),
      NumPropertySets(0),
      Offset0(0),
      Offset1(0),
      cpPadding(nullptr) {
  memset(CLSID, 0, sizeof(CLSID));
  memset(FMTID0, 0, sizeof(FMTID0));
  memset(FMTID1, 0, sizeof(FMTID1));
}

CPropertySetStream::~CPropertySetStream() {
  delete PropertySet0;
  delete PropertySet1;
  delete cpPadding;
}

// Starts over with one set that holds just the code page property; earlier sets and padding are
// deleted. A null apFMTID gives an all-zero format identifier.
VELKORERR CPropertySetStream::CreateDefault(const unsigned char* apFMTID) {
  ByteOrder = 0xFFFE;
  Version = 0;
  SystemIdentifier = 0x00020004;
  memset(CLSID, 0, sizeof(CLSID));
  NumPropertySets = 1;
  if (apFMTID)
    memcpy(FMTID0, apFMTID, sizeof(FMTID0));
  else
    memset(FMTID0, 0, sizeof(FMTID0));
  // The first set follows a header of 28 fixed bytes plus 20 for one identifier and its offset: 28
  // + 20 = 48.
  Offset0 = 48;
  memset(FMTID1, 0, sizeof(FMTID1));
  Offset1 = 0;
  delete PropertySet0;
  delete PropertySet1;
  delete cpPadding;
  PropertySet1 = nullptr;
  cpPadding = nullptr;
  PropertySet0 = new CPropertySet(this, IDToString);
  return PropertySet0->CreateDefault();
}

// Returns End when the data is shorter than the header and Failure when the contents are not
// acceptable. The sets are read back to back behind the header; Offset0 and Offset1 are kept as
// fields and do not locate them.
VELKORERR CPropertySetStream::Parse(const unsigned char* apData, unsigned aiSize) {
  if (aiSize < 48) return VELKORERR_End;
  ByteOrder = uint16_t(apData[0] | (apData[1] << 8));
  Version = uint16_t(apData[2] | (apData[3] << 8));
  SystemIdentifier = GetU32(apData + 4);
  memcpy(CLSID, apData + 8, 16);
  NumPropertySets = GetU32(apData + 24);
  memcpy(FMTID0, apData + 28, 16);
  Offset0 = GetU32(apData + 44);
  if (ByteOrder != 0xFFFE) return VELKORERR_Failure;
  if (NumPropertySets == 2) {
    // The second identifier and offset take another 20 bytes, 48 + 20 = 68, which the first length
    // check did not cover.
    if (aiSize < 68) return VELKORERR_End;
    memcpy(FMTID1, apData + 48, 16);
    Offset1 = GetU32(apData + 64);
  } else if (NumPropertySets != 1) {
    VELKOR_ASSERT_FAILED("0");
    return VELKORERR_Failure;
  }
  // The sets replace the old ones only once both were read: a failing set fails the stream.
  unsigned lAt = HeaderSize();
  CPropertySet* lSet0 = new CPropertySet(this, IDToString);
  CPropertySet* lSet1 = nullptr;
  VELKORERR lResult = lSet0->Parse(apData + lAt, aiSize - lAt);
  if (lResult == VELKORERR_Success) {
    lAt += lSet0->GetFullBinarySize();
    // Rounding can carry the position past the data: a 45-byte set at 48 ends at 93 but counts as
    // 48 bytes, giving 96. The test stops the unsigned aiSize - lAt from wrapping when it is used
    // next.
    if (lAt > aiSize) lResult = VELKORERR_Failure;
  }
  if (lResult == VELKORERR_Success && NumPropertySets == 2) {
    lSet1 = new CPropertySet(this, IDToString);
    lResult = lSet1->Parse(apData + lAt, aiSize - lAt);
    if (lResult == VELKORERR_Success) {
      lAt += lSet1->GetFullBinarySize();
      if (lAt > aiSize) lResult = VELKORERR_Failure;
    }
  }
  // Neither new set has been handed to the object yet, so both are freed here; deleting a null
  // lSet1 is harmless.
  if (lResult != VELKORERR_Success) {
    delete lSet0;
    delete lSet1;
    return lResult == VELKORERR_End ? VELKORERR_End : VELKORERR_Failure;
  }
  delete PropertySet0;
  delete PropertySet1;
  PropertySet0 = lSet0;
  PropertySet1 = lSet1;
  delete cpPadding;
  cpPadding = nullptr;
  // Whatever follows the last set is kept byte for byte, so Write puts it back and the total
  // length survives a round trip.
  if (aiSize > lAt) {
    cpPadding = new CBuffer(0);
    cpPadding->Append(apData + lAt, aiSize - lAt, true, 0);
  }
  return VELKORERR_Success;
}

// Fills the 68-byte layout for two sets in full, then appends as much of it as HeaderSize() gives.
// DumpHex uses this too, so the dump and the written stream show the same header.
void CPropertySetStream::AppendHeader(CBuffer* apBuffer) {
  unsigned char lHeader[68];
  lHeader[0] = uint8_t(ByteOrder);
  lHeader[1] = uint8_t(ByteOrder >> 8);
  lHeader[2] = uint8_t(Version);
  lHeader[3] = uint8_t(Version >> 8);
  for (int i = 0; i < 4; i++) {
    lHeader[4 + i] = uint8_t(SystemIdentifier >> (8 * i));
    lHeader[24 + i] = uint8_t(NumPropertySets >> (8 * i));
    lHeader[44 + i] = uint8_t(Offset0 >> (8 * i));
    lHeader[64 + i] = uint8_t(Offset1 >> (8 * i));
  }
  memcpy(lHeader + 8, CLSID, 16);
  memcpy(lHeader + 28, FMTID0, 16);
  memcpy(lHeader + 48, FMTID1, 16);
  apBuffer->Append(lHeader, HeaderSize(), true, 512);
}

// Refuses a set count other than 1 or 2 before anything is appended. The final assertion measures
// from the buffer's length on entry, so the buffer may already hold other data.
VELKORERR CPropertySetStream::Write(CBuffer* apBuffer) {
  const unsigned len = apBuffer->GetUsefulLength();
  if (NumPropertySets != 1 && NumPropertySets != 2) {
    VELKOR_ASSERT_FAILED("0");
    return VELKORERR_Failure;
  }
  AppendHeader(apBuffer);
  VELKOR_ASSERT(PropertySet0);
  if (PropertySet0) PropertySet0->Write(apBuffer);
  if (NumPropertySets == 2) {
    VELKOR_ASSERT(PropertySet1);
    if (PropertySet1) PropertySet1->Write(apBuffer);
  }
  if (cpPadding && cpPadding->GetUsefulLength() > 0)
    apBuffer->Append(cpPadding->GetBuffer(), cpPadding->GetUsefulLength(), true, 512);
  VELKOR_ASSERT_TEXT((apBuffer->GetUsefulLength() - len) == GetFullBinarySize(),
                     "(apBuffer->GetUsefulLength()-len) == GetFullBinarySize()");
  return VELKORERR_Success;
}

// The second set counts only when NumPropertySets is 2, the same condition Write uses; the two
// have to stay in step.
unsigned CPropertySetStream::GetFullBinarySize() {
  unsigned lSize = HeaderSize();
  if (PropertySet0) lSize += PropertySet0->GetFullBinarySize();
  if (NumPropertySets == 2 && PropertySet1) lSize += PropertySet1->GetFullBinarySize();
  if (cpPadding) lSize += cpPadding->GetUsefulLength();
  return lSize;
}

// Fills the stream with zeros up to aiSize: header and sets of 200 bytes padded to 4096 get 3896.
// The amount is fixed at this moment and does not follow later changes to the sets, so pad after
// the last edit.
void CPropertySetStream::PadToSize(unsigned aiSize) {
  // The old padding has to go first, because GetFullBinarySize would count it and the new padding
  // would come out too short.
  delete cpPadding;
  cpPadding = nullptr;
  // Signed: sets already larger than the size asked for get no padding at all.
  const int64_t linNumPaddingBytes = int64_t(aiSize) - int64_t(GetFullBinarySize());
  VELKOR_ASSERT_TEXT(linNumPaddingBytes > 0, "linNumPaddingBytes>0");
  cpPadding = new CBuffer(0);
  if (linNumPaddingBytes > 0) {
    cpPadding->Reallocate(unsigned(linNumPaddingBytes), 0);
    memset(cpPadding->GetBuffer(), 0, size_t(linNumPaddingBytes));
    cpPadding->SetUsefulLength(unsigned(linNumPaddingBytes));
  }
}

VELKORERR CPropertySetStream::DumpHex(CBuffer* apBuffer, int) {
  if (NumPropertySets != 1 && NumPropertySets != 2) {
    VELKOR_ASSERT_FAILED("0");
    return VELKORERR_Failure;
  }
  CBuffer lHeader(0);
  AppendHeader(&lHeader);
  apBuffer->AppendString("  StreamHeader: ", true, 512);
  // The first 48 bytes are the header common to both forms; the 20 bytes for a second set get a
  // line of their own below.
  AppendHexBytes(apBuffer, lHeader.GetBuffer(), 48);
  apBuffer->AppendString("\n", true, 512);
  if (NumPropertySets == 2) {
    apBuffer->AppendString("Header1: ", true, 512);
    AppendHexBytes(apBuffer, lHeader.GetBuffer() + 48, 20);
    apBuffer->AppendString("\n", true, 512);
  }
  if (PropertySet0) PropertySet0->DumpHex(apBuffer);
  if (NumPropertySets == 2 && PropertySet1) PropertySet1->DumpHex(apBuffer);
  if (cpPadding && cpPadding->GetUsefulLength() > 0) {
    char lLine[64];
    snprintf(lLine, sizeof(lLine), "  PropertySetStreamPadding: %d '0' bytes\n", int(cpPadding->GetUsefulLength()));
    apBuffer->AppendString(lLine, true, 512);
  }
  return VELKORERR_Success;
}

// Adds the header, the sets and the padding as siblings under apParent. The second identifier and
// its offset appear only with two sets, and aiFlags is handed on to the sets.
VELKORERR CPropertySetStream::DumpXml(CXmlElement* apParent, int aiFlags) {
  CXmlElement* lHeader = AppendElement(apParent, "header");
  if (!lHeader) return VELKORERR_Failure;
  SetAttributeFormatted(lHeader, "ByteOrder", "0x%lx", ByteOrder);
  SetAttributeFormatted(lHeader, "Version", "0x%lx", Version);
  SetAttributeFormatted(lHeader, "SystemIdentifier", "0x%lx", SystemIdentifier);
  lHeader->setAttribute("CLSID", HexOf(CLSID, 16).c_str());
  SetAttributeFormatted(lHeader, "NumPropertySets", "%lu", NumPropertySets);
  lHeader->setAttribute("FMTID0", HexOf(FMTID0, 16).c_str());
  if (NumPropertySets == 2) {
    lHeader->setAttribute("FMTID1", HexOf(FMTID1, 16).c_str());
    SetAttributeFormatted(lHeader, "Offset1", "%lu", Offset1);
  }
  if (PropertySet0) PropertySet0->DumpXml(apParent, aiFlags);
  if (NumPropertySets == 2 && PropertySet1) PropertySet1->DumpXml(apParent, aiFlags);
  if (cpPadding && cpPadding->GetUsefulLength() > 0) {
    CXmlElement* lPadding = AppendElement(apParent, "PropertySetStreamPadding");
    SetAttributeFormatted(lPadding, "numZeroBytes", "%lu", cpPadding->GetUsefulLength());
  }
  return VELKORERR_Success;
}
