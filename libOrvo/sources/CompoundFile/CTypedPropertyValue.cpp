/*
 * Turns the stored bytes of single properties into objects, lets typed values be read and changed,
 * and gives them back as bytes or as XML attributes. SetType decides which storage a
 * CTypedPropertyValue has: a raw fixed-size buffer, a list of CCodePageString, or a list of nested
 * CTypedPropertyValue; the accessors, the parser and the writer then work on whichever exists.
 * Parsing walks forward by asking each parsed element for its GetFullBinarySize, so that size has
 * to equal the bytes the element consumed. Dictionaries and properties kept as raw bytes are
 * separate CProperty classes. Numbers are stored with the low byte first.
 */
#include "CTypedPropertyValue.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "PropertySetHelpers.h"
#include "QoXML.h"
#include "VelkorText.h"
#include "VelkorTime.h"
#include "XlsText.h"

using propertyset::AppendElement;
using propertyset::GetU32;
using propertyset::HexOf;

namespace {

// Builds the number from single bytes, so neither the alignment of p nor the byte order of the
// host matters: 1E 10 gives 0x101E.
uint16_t GetU16(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }

void AppendU16(CBuffer* apBuffer, uint16_t v) {
  const unsigned char b[2] = {uint8_t(v), uint8_t(v >> 8)};
  apBuffer->Append(b, 2, true, 256);
}

void AppendU32(CBuffer* apBuffer, uint32_t v) {
  const unsigned char b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  apBuffer->Append(b, 4, true, 256);
}

// 5 becomes 8 and 8 stays 8. Values above 0xFFFFFFFC wrap to 0, so a size read from data must not
// come through here before it is checked; CCodePageString::Parse does its own rounding in 64 bits.
unsigned RoundUp4(unsigned aiValue) { return (aiValue + 3u) & ~3u; }

// Bytes of the value of a fixed-size type, 0 for the others.
unsigned StandardValueLength(unsigned short aiBaseType) {
  // Types narrower than 4 bytes still occupy 4 in the stream, which is why the one-byte and
  // two-byte accessors also ask for a length of 4. A scalar type that is missing here and is not
  // empty, null, a string or a variant is refused by SetType.
  switch (aiBaseType) {
    case VT_I2:
    case VT_I4:
    case VT_R4:
    case VT_ERROR:
    case VT_BOOL:
    case VT_I1:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
      return 4;
    case VT_R8:
    case VT_I8:
    case VT_UI8:
    case VT_FILETIME:
      return 8;
    default:
      return 0;
  }
}

// aiszFormat must consume exactly one long long, as "%lld" and "0x%llx" do. The longest such text
// is 20 characters, so 32 bytes are enough.
void SetAttributeInt(CXmlElement* apElement, const char* aiszName, const char* aiszFormat, long long aiValue) {
  char lText[32];
  snprintf(lText, sizeof(lText), aiszFormat, aiValue);
  apElement->setAttribute(aiszName, lText);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

CProperty::CProperty(unsigned short aiCodePage, uint32_t aiID) : ciCodePage(aiCodePage), ciID(aiID) {}

CProperty::~CProperty() {}

unsigned short CProperty::GetCodePage() { return ciCodePage; }

uint32_t CProperty::GetID() { return ciID; }

// ---------------------------------------------------------------------------------------------

CCodePageString::CCodePageString(uint32_t aiCodePage)
    : ciCodePage(aiCodePage), ciSize(0), cpCharacters(new CBuffer(0)), cpUtf8(nullptr) {}

// The two buffers come from different allocators: cpCharacters from new, cpUtf8 from calloc or the
// text converters, so it is released with free.
CCodePageString::~CCodePageString() {
  delete cpCharacters;
  free(cpUtf8);
}

// Size counts bytes for every code page; UTF-16 characters are padded to a multiple of 4.
unsigned CCodePageString::CharacterBytes() const { return ciCodePage == CODEPAGE_UTF16 ? RoundUp4(ciSize) : ciSize; }

// Takes a 4-byte size followed by the characters. VELKORERR_End means that not even the size is
// there, VELKORERR_Failure that the announced characters do not fit. The bytes after the string
// are left to the caller, who skips GetFullBinarySize bytes.
VELKORERR CCodePageString::Parse(const unsigned char* apData, unsigned aiSize) {
  if (aiSize < 4) return VELKORERR_End;
  const uint32_t lSize = GetU32(apData);
  // Rounding in 64 bits keeps a huge size huge: 0xFFFFFFFD plus 3 would wrap to 0 in 32 bits and
  // pass the range check below.
  const uint64_t lBytes = ciCodePage == CODEPAGE_UTF16 ? (uint64_t(lSize) + 3) & ~uint64_t(3) : lSize;
  if (lBytes > aiSize - 4) return VELKORERR_Failure;
  ciSize = lSize;
  cpCharacters->SetUsefulLength(0);
  if (lBytes > 0 && cpCharacters->Append(apData + 4, unsigned(lBytes), true, 0) != VELKORERR_Success)
    return VELKORERR_Failure;
  // The cached UTF-8 text belongs to the previous characters; GetText would go on returning it if
  // it were kept.
  free(cpUtf8);
  cpUtf8 = nullptr;
  return VELKORERR_Success;
}

// Writes the announced size, not the number of bytes that follow. A UTF-16 string of 10 bytes
// writes the size 10 and then 12 bytes with its padding, 16 in all, which is what
// GetFullBinarySize reports.
VELKORERR CCodePageString::Write(CBuffer* apBuffer) {
  AppendU32(apBuffer, ciSize);
  if (cpCharacters->GetUsefulLength() > 0)
    apBuffer->Append(cpCharacters->GetBuffer(), cpCharacters->GetUsefulLength(), true, 256);
  return VELKORERR_Success;
}

unsigned CCodePageString::GetFullBinarySize() { return 4 + cpCharacters->GetUsefulLength(); }

// Converts on the first call and caches the result. The pointer stays owned by this object and is
// valid until the next SetText, Parse or destruction.
const char* CCodePageString::GetText() {
  if (cpUtf8) return cpUtf8;
  const char* lChars = reinterpret_cast<const char*>(cpCharacters->GetBuffer());
  unsigned lBytes = cpCharacters->GetUsefulLength();
  if (ciCodePage == CODEPAGE_UTF16) {
    // Leaves out the padding: with ciSize 10 the buffer holds 12 bytes, and only the first 10 are
    // text. The mask below drops a trailing odd byte, which cannot be a whole UTF-16 unit.
    if (lBytes > ciSize) lBytes = ciSize;
    uint8_t* lOut = nullptr;
    Unicode2BytesToUtf8(lChars, int(lBytes & ~1u), &lOut, UCS2_BOM_LITTLEENDIAN);
    cpUtf8 = reinterpret_cast<char*>(lOut);
  } else {
    // The stored characters need not hold their terminator.
    const size_t lLength = lChars ? strnlen(lChars, lBytes) : 0;
    // An empty string still gets an allocated terminator, so that the cache is set and can be
    // released with free like a converted text.
    if (lLength == 0) {
      cpUtf8 = static_cast<char*>(calloc(1, 1));
    } else {
      std::string lText(lChars, lLength);
      uint8_t* lOut = nullptr;
      AnsiToUtf8(lText.c_str(), &lOut, unsigned(lLength));
      cpUtf8 = reinterpret_cast<char*>(lOut);
    }
  }
  return cpUtf8;
}

// Replaces the text and returns by how many bytes the stored form grew, negative when it shrank.
// Null counts as an empty text. In a single-byte code page, "abc" without extra bytes needs 4
// bytes with its terminator, so setting it on a new string goes from 4 to 8 bytes and returns 4.
int CCodePageString::SetText(const char* aiszUtf8, unsigned aiExtraBytes) {
  const int lOldSize = int(GetFullBinarySize());
  if (!aiszUtf8) aiszUtf8 = "";
  cpCharacters->SetUsefulLength(0);
  if (ciCodePage == CODEPAGE_UTF16) {
    uint16_t* lUnits = nullptr;
    int lUnitBytes = 0;
    Utf8ToUnicode2Bytes(reinterpret_cast<const uint8_t*>(aiszUtf8), false, true, &lUnits, &lUnitBytes, 0);
    ciSize = unsigned(lUnitBytes) + aiExtraBytes;
    const unsigned lBytes = RoundUp4(ciSize);
    cpCharacters->Reallocate(lBytes, 0);
    // Only the text itself is copied in, so clearing first is what makes the extra bytes and the
    // padding zero.
    memset(cpCharacters->GetBuffer(), 0, lBytes);
    memcpy(cpCharacters->GetBuffer(), lUnits, size_t(lUnitBytes));
    cpCharacters->SetUsefulLength(lBytes);
    free(lUnits);
  } else {
    // A character the code page does not hold is written "?", never as a byte that means another
    // character (or a control character that readers take for a broken property set).
    const std::string lAnsi = xlstext::Utf8ToCp1252(aiszUtf8);
    const unsigned lLength = unsigned(lAnsi.size());
    // The added 1 is the terminator, which the announced size includes; the clearing below
    // provides it together with aiExtraBytes further zeros.
    ciSize = lLength + aiExtraBytes + 1;
    cpCharacters->Reallocate(ciSize, 0);
    memset(cpCharacters->GetBuffer(), 0, ciSize);
    memcpy(cpCharacters->GetBuffer(), lAnsi.data(), lLength);
    cpCharacters->SetUsefulLength(ciSize);
  }
  // Released only after the conversion, so aiszUtf8 may be the pointer that GetText of this same
  // string returned.
  free(cpUtf8);
  cpUtf8 = nullptr;
  return int(GetFullBinarySize()) - lOldSize;
}

// ---------------------------------------------------------------------------------------------

CTypedPropertyValue::CTypedPropertyValue(unsigned short aiCodePage, uint32_t aiID)
    : CProperty(aiCodePage, aiID),
      Type(VT_EMPTY),
      Padding(0),
      cibVector(false),
      cinNumVectorElements(0),
      cpStandardValue(nullptr) {}

CTypedPropertyValue::~CTypedPropertyValue() { ClearValue(); }

// Frees the storage of all three kinds but leaves Type, cibVector and cinNumVectorElements alone;
// SetType resets those itself.
void CTypedPropertyValue::ClearValue() {
  delete cpStandardValue;
  cpStandardValue = nullptr;
  ciCodePageStrings.deleteAll();
  ciVariantData.deleteAll();
}

unsigned short CTypedPropertyValue::GetType() { return Type; }

// Discards the old value and prepares empty storage for the new type. Returns the byte length of a
// fixed-size value, 0 for empty, string and variant types, and -1 for an unsupported type.
// Pointers obtained from GetString before the call are no longer valid.
int CTypedPropertyValue::SetType(unsigned short aiType) {
  ClearValue();
  Type = aiType;
  cibVector = false;
  cinNumVectorElements = 0;
  unsigned short lBase = aiType;
  if (aiType & VT_VECTOR) {
    cibVector = true;
    // The low byte is the element type: 0x101E is a vector of 0x1E, VT_LPSTR. Without VT_VECTOR
    // the type is compared whole, so other flag bits make it unsupported.
    lBase = aiType & 0xFF;
    if (lBase == 0) return 0;
  }
  if (lBase == VT_EMPTY || lBase == VT_NULL) return 0;
  const unsigned lLength = StandardValueLength(lBase);
  if (lLength > 0) {
    cpStandardValue = new CBuffer(lLength);
    memset(cpStandardValue->GetBuffer(), 0, lLength);
    cpStandardValue->SetUsefulLength(lLength);
    return int(lLength);
  }
  if (lBase == VT_BSTR || lBase == VT_LPSTR) {
    // One empty string is created even for a vector, whose count then starts at 1. SetString can
    // therefore fill index 0 without growing, and ParseValue can tell from the non-empty list
    // which kind of vector it has.
    ciCodePageStrings.push_back(new CCodePageString(GetCodePage()));
    if (cibVector) cinNumVectorElements++;
    return 0;
  }
  if (lBase == VT_VARIANT) {
    ciVariantData.push_back(new CTypedPropertyValue(GetCodePage(), 0));
    if (cibVector) cinNumVectorElements++;
    return 0;
  }
  LogSystem("Unsupported Property Type");
  return -1;
}

// Guards the raw buffer before an accessor touches it; the accessors check the type first and then
// call this with the number of bytes they are going to use.
bool CTypedPropertyValue::StandardValueOfLength(unsigned aiLength) {
  if (!cpStandardValue) {
    VELKOR_ASSERT_FAILED("cpStandardValue");
    return false;
  }
  if (cpStandardValue->GetUsefulLength() != aiLength) {
    if (aiLength == 4)
      VELKOR_ASSERT_FAILED("cpStandardValue->GetUsefulLength() == 4");
    else
      VELKOR_ASSERT_FAILED("cpStandardValue->GetUsefulLength() == 8");
    return false;
  }
  return true;
}

char CTypedPropertyValue::GetInt8() {
  if (Type != VT_I1 && Type != VT_BOOL) {
    VELKOR_ASSERT_FAILED("0");
    return 0;
  }
  if (!StandardValueOfLength(4)) return 0;
  return char(cpStandardValue->GetBuffer()[0]);
}

void CTypedPropertyValue::SetInt8(char aiValue) {
  if (Type != VT_I1 && Type != VT_BOOL) {
    VELKOR_ASSERT_FAILED("0");
    return;
  }
  if (!StandardValueOfLength(4)) return;
  // Clears all 4 bytes first, so that nothing of an earlier value remains in the three that hold
  // no data.
  memset(cpStandardValue->GetBuffer(), 0, 4);
  cpStandardValue->GetBuffer()[0] = uint8_t(aiValue);
}

short CTypedPropertyValue::GetShort() {
  if (Type != VT_I2) {
    VELKOR_ASSERT_FAILED("0");
    return 0;
  }
  if (!StandardValueOfLength(4)) return 0;
  return short(GetU16(cpStandardValue->GetBuffer()));
}

// The value goes into the first two bytes and the other two are zero: -2 is stored as FE FF 00 00.
// GetShort reads back only the first two.
void CTypedPropertyValue::SetShort(short aiValue) {
  if (Type != VT_I2) {
    VELKOR_ASSERT_FAILED("0");
    return;
  }
  if (!StandardValueOfLength(4)) return;
  unsigned char* p = cpStandardValue->GetBuffer();
  memset(p, 0, 4);
  p[0] = uint8_t(uint16_t(aiValue));
  p[1] = uint8_t(uint16_t(aiValue) >> 8);
}

int CTypedPropertyValue::GetInt32() {
  if (Type != VT_I4) {
    VELKOR_ASSERT_FAILED("0");
    return 0;
  }
  if (!StandardValueOfLength(4)) return 0;
  return int(GetU32(cpStandardValue->GetBuffer()));
}

void CTypedPropertyValue::SetInt32(int aiValue) {
  if (Type != VT_I4) {
    VELKOR_ASSERT_FAILED("0");
    return;
  }
  if (!StandardValueOfLength(4)) return;
  unsigned char* p = cpStandardValue->GetBuffer();
  for (int i = 0; i < 4; i++) p[i] = uint8_t(uint32_t(aiValue) >> (8 * i));
}

// VT_I8 is refused here although it also takes 8 bytes, which is why DumpXml puts that type
// together from its bytes itself.
uint64_t CTypedPropertyValue::GetInt64() {
  if (Type != VT_UI8 && Type != VT_FILETIME) {
    VELKOR_ASSERT_FAILED("0");
    return 0;
  }
  if (!StandardValueOfLength(8)) return 0;
  const unsigned char* p = cpStandardValue->GetBuffer();
  return uint64_t(GetU32(p)) | (uint64_t(GetU32(p + 4)) << 32);
}

void CTypedPropertyValue::SetInt64(uint64_t aiValue) {
  if (Type != VT_UI8 && Type != VT_FILETIME) {
    VELKOR_ASSERT_FAILED("0");
    return;
  }
  if (!StandardValueOfLength(8)) return;
  unsigned char* p = cpStandardValue->GetBuffer();
  for (int i = 0; i < 8; i++) p[i] = uint8_t(aiValue >> (8 * i));
}

// An index out of range gives an empty string, not null. Otherwise the text belongs to the string
// element and lasts until that element is changed, parsed again or removed by SetType.
const char* CTypedPropertyValue::GetString(unsigned aiIndex) {
  if (aiIndex >= ciCodePageStrings.count()) {
    VELKOR_ASSERT_FAILED("aiIndex < ciCodePageStrings.count()");
    return "";
  }
  return ciCodePageStrings.at(aiIndex)->GetText();
}

// Sets one string and returns the growth in bytes, including that of elements added on the way.
// With aibGrow a vector is filled with empty strings up to aiIndex, each costing 4 bytes for its
// size. Example: a single-byte vector with one empty string, "ab" set at index 2 without extra
// bytes: two new elements give 8, the text with its terminator 3, so 11 is returned.
int CTypedPropertyValue::SetString(const char* aiszText, unsigned aiExtraBytes, unsigned aiIndex, bool aibGrow) {
  int lChange = 0;
  if (aibGrow) {
    if (!cibVector) {
      VELKOR_ASSERT_FAILED("cibVector");
      return 0;
    }
    // The count is written to the stream separately from the list, so the vector is extended only
    // while both agree.
    if (cinNumVectorElements != ciCodePageStrings.count()) {
      VELKOR_ASSERT_FAILED("cinNumVectorElements == ciCodePageStrings.count()");
      return 0;
    }
    while (ciCodePageStrings.count() <= aiIndex) {
      CCodePageString* lString = new CCodePageString(GetCodePage());
      ciCodePageStrings.push_back(lString);
      lChange += int(lString->GetFullBinarySize());
      cinNumVectorElements++;
    }
  }
  if (aiIndex >= ciCodePageStrings.count()) {
    VELKOR_ASSERT_FAILED("aiIndex < ciCodePageStrings.count()");
    return lChange;
  }
  return lChange + ciCodePageStrings.at(aiIndex)->SetText(aiszText, aiExtraBytes);
}

// Makes sure that element aiIndex exists, adding empty variants when aibGrow is set, and reports
// the added bytes through aoChange. A new variant is only its 4-byte header: growing from one
// element to reach index 3 adds three and reports 12.
bool CTypedPropertyValue::ReachVariant(unsigned aiIndex, bool aibGrow, int* aoChange) {
  *aoChange = 0;
  if (aibGrow) {
    if (!cibVector) {
      VELKOR_ASSERT_FAILED("cibVector");
      return false;
    }
    if (cinNumVectorElements != ciVariantData.count()) {
      VELKOR_ASSERT_FAILED("cinNumVectorElements == ciVariantData.count()");
      return false;
    }
    while (ciVariantData.count() <= aiIndex) {
      CTypedPropertyValue* lElement = new CTypedPropertyValue(GetCodePage(), 0);
      ciVariantData.push_back(lElement);
      *aoChange += int(lElement->GetFullBinarySize());
      cinNumVectorElements++;
    }
  }
  if (aiIndex >= ciVariantData.count()) {
    VELKOR_ASSERT_FAILED("aiIndex < ciVariantData.count()");
    return false;
  }
  return true;
}

int CTypedPropertyValue::SetVariantString(unsigned short aiType, const char* aiszText, unsigned aiIndex, bool aibGrow) {
  int lChange = 0;
  if (!ReachVariant(aiIndex, aibGrow, &lChange)) return lChange;
  CTypedPropertyValue* lElement = ciVariantData.at(aiIndex);
  // Replaces whatever the element held and leaves it one empty string at index 0, which the next
  // line fills. aiType has to be a string type, otherwise there is no string to set and SetString
  // returns 0.
  lElement->SetType(aiType);
  return lElement->SetString(aiszText, 0, 0, false);
}

int CTypedPropertyValue::SetVariantInt(unsigned short aiType, int aiValue, unsigned aiIndex, bool aibGrow) {
  int lChange = 0;
  if (!ReachVariant(aiIndex, aibGrow, &lChange)) return lChange;
  CTypedPropertyValue* lElement = ciVariantData.at(aiIndex);
  // Has to come before the setters, since they refuse an element of another type and write into
  // the buffer that SetType allocates.
  lElement->SetType(aiType);
  if (aiType == VT_I1 || aiType == VT_BOOL)
    lElement->SetInt8(char(aiValue));
  else if (aiType == VT_I2)
    lElement->SetShort(short(aiValue));
  else
    lElement->SetInt32(aiValue);
  return 0;
}

// aiType selects the accessor and must be the type the element really has; on a mismatch the
// accessor asserts and returns 0.
int CTypedPropertyValue::GetVariantInt(unsigned short aiType, unsigned aiIndex) {
  if (aiIndex >= ciVariantData.count()) {
    VELKOR_ASSERT_FAILED("aiIndex < ciVariantData.count()");
    return 0;
  }
  if (!cibVector) VELKOR_ASSERT_FAILED("cibVector");
  if (cinNumVectorElements != ciVariantData.count())
    VELKOR_ASSERT_FAILED("cinNumVectorElements == ciVariantData.count()");
  CTypedPropertyValue* lElement = ciVariantData.at(aiIndex);
  // The cast to signed char makes the result independent of whether plain char is signed: the byte
  // 0xFF gives -1.
  if (aiType == VT_I1 || aiType == VT_BOOL) return int(static_cast<signed char>(lElement->GetInt8()));
  if (aiType == VT_I2) return int(lElement->GetShort());
  return lElement->GetInt32();
}

// Counts 4 bytes for type and padding, 4 more for the element count of a vector, then the one kind
// of storage in use. A vector of two strings holding 3 and 1 bytes takes 4 + 4 + 7 + 5 = 20. Write
// follows the same order of cases, so the two must be changed together.
unsigned CTypedPropertyValue::GetFullBinarySize() {
  unsigned lSize = 4;
  if (cibVector) lSize += 4;
  if (!ciCodePageStrings.isEmpty()) {
    for (auto it = ciCodePageStrings.begin(); it != ciCodePageStrings.end(); ++it) lSize += (*it)->GetFullBinarySize();
  } else if (!ciVariantData.isEmpty()) {
    for (auto it = ciVariantData.begin(); it != ciVariantData.end(); ++it) lSize += (*it)->GetFullBinarySize();
  } else if (cpStandardValue) {
    lSize += cpStandardValue->GetUsefulLength();
  }
  return lSize;
}

// Appends to whatever apBuffer already holds; the length noted at the start lets the closing
// assertion compare only the bytes added here with GetFullBinarySize.
VELKORERR CTypedPropertyValue::Write(CBuffer* apBuffer) {
  const unsigned len = apBuffer->GetUsefulLength();
  AppendU16(apBuffer, Type);
  AppendU16(apBuffer, Padding);
  if (cibVector) AppendU32(apBuffer, cinNumVectorElements);
  if (!ciCodePageStrings.isEmpty()) {
    for (auto it = ciCodePageStrings.begin(); it != ciCodePageStrings.end(); ++it) (*it)->Write(apBuffer);
  } else if (!ciVariantData.isEmpty()) {
    for (auto it = ciVariantData.begin(); it != ciVariantData.end(); ++it) (*it)->Write(apBuffer);
  } else if (cpStandardValue) {
    apBuffer->Append(cpStandardValue->GetBuffer(), cpStandardValue->GetUsefulLength(), true, 256);
  }
  VELKOR_ASSERT_TEXT((apBuffer->GetUsefulLength() - len) == GetFullBinarySize(),
                     "(apBuffer->GetUsefulLength()-len) == GetFullBinarySize()");
  return VELKORERR_Success;
}

VELKORERR CTypedPropertyValue::Parse(const unsigned char* apData, unsigned aiSize) {
  return ParseValue(apData, aiSize, false);
}

// Every count and size read is checked against the bytes that remain; a variant inside a variant
// is refused (the format has none, and it would let a file nest without bound).
VELKORERR CTypedPropertyValue::ParseValue(const unsigned char* apData, unsigned aiSize, bool aibNested) {
  if (aiSize < 4) return VELKORERR_End;
  const unsigned short lType = GetU16(apData);
  Padding = GetU16(apData + 2);
  VELKOR_ASSERT_TEXT(Padding == 0, "Padding==0");
  // The type is judged before SetType allocates anything for it. Vectors are refused inside a
  // variant as well, so nesting ends at one level.
  if (aibNested && ((lType & 0xFF) == VT_VARIANT || (lType & VT_VECTOR))) return VELKORERR_Failure;
  const int r = SetType(lType);
  if (r < 0) return VELKORERR_Failure;
  // Offset of the next unread byte. It never passes aiSize, because each step checks the remaining
  // bytes before it advances, so aiSize - lAt cannot wrap.
  unsigned lAt = 4;
  if (cibVector) {
    if (aiSize - lAt < 4) return VELKORERR_End;
    const uint32_t lCount = GetU32(apData + lAt);
    lAt += 4;
    if (ciCodePageStrings.isEmpty() && ciVariantData.isEmpty()) {
      // Vectors of fixed-size values are kept as raw bytes by the caller.
      VELKOR_ASSERT_FAILED("0");
      return VELKORERR_Failure;
    }
    // Each element takes 4 bytes at least.
    if (lCount > (aiSize - lAt) / 4) return VELKORERR_Failure;
    // Drops the single element that SetType created, so that the lists hold exactly lCount
    // elements. A count of 0 leaves both empty and is a valid empty vector.
    ciCodePageStrings.deleteAll();
    ciVariantData.deleteAll();
    cinNumVectorElements = lCount;
    const unsigned short lBase = lType & 0xFF;
    for (uint32_t i = 0; i < lCount; i++) {
      if (lBase == VT_VARIANT)
        ciVariantData.push_back(new CTypedPropertyValue(GetCodePage(), 0));
      else
        ciCodePageStrings.push_back(new CCodePageString(GetCodePage()));
    }
  }
  // A scalar string comes here too: it has no count and is parsed into the one element from
  // SetType. If an element fails, the ones before it keep their values, so after an error the
  // object is only partly filled.
  if (!ciCodePageStrings.isEmpty()) {
    for (auto it = ciCodePageStrings.begin(); it != ciCodePageStrings.end(); ++it) {
      const VELKORERR lResult = (*it)->Parse(apData + lAt, aiSize - lAt);
      if (lResult != VELKORERR_Success) return lResult;
      lAt += (*it)->GetFullBinarySize();
    }
  } else if (!ciVariantData.isEmpty()) {
    for (auto it = ciVariantData.begin(); it != ciVariantData.end(); ++it) {
      const VELKORERR lResult = (*it)->ParseValue(apData + lAt, aiSize - lAt, true);
      if (lResult != VELKORERR_Success) return lResult;
      lAt += (*it)->GetFullBinarySize();
    }
  } else if (cpStandardValue) {
    const unsigned lLength = cpStandardValue->GetUsefulLength();
    if (aiSize - lAt < lLength) return VELKORERR_End;
    memcpy(cpStandardValue->GetBuffer(), apData + lAt, lLength);
  }
  return VELKORERR_Success;
}

VELKORERR CTypedPropertyValue::DumpXml(CXmlElement* apParent, int aiFlags) {
  CXmlElement* lElement = AppendElement(apParent, "TypedPropertyValue");
  if (!lElement) return VELKORERR_Failure;
  SetAttributeInt(lElement, "Type", "0x%llx", Type);
  SetAttributeInt(lElement, "Padding", "%lld", Padding);
  if (cibVector) SetAttributeInt(lElement, "VectorElementNumber", "%lld", cinNumVectorElements);
  // The whole Type is compared, so a vector of one of these types does not match and its accessor
  // is not called.
  if (Type == VT_I2) {
    SetAttributeInt(lElement, "valShort", "%lld", GetShort());
  } else if (Type == VT_I4) {
    SetAttributeInt(lElement, "valInt", "%lld", GetInt32());
  } else if (Type == VT_I8) {
    // The signed 64-bit value, read straight from its bytes.
    if (StandardValueOfLength(8)) {
      const unsigned char* p = cpStandardValue->GetBuffer();
      SetAttributeInt(lElement, "valInt64", "%lld", (long long)(uint64_t(GetU32(p)) | (uint64_t(GetU32(p + 4)) << 32)));
    }
  } else if (Type == VT_FILETIME) {
    char lText[64];
    // A file time counts units of 100 nanoseconds from the year 1601; dividing by 10000 gives the
    // milliseconds this function expects, so 10000000 units become 1000 ms, one second.
    TimeInMillisec1601ToHumanYYYYMMDDTHHIISSZ(GetInt64() / 10000, lText, false, "Z");
    lElement->setAttribute("fileTime", lText);
  } else if (!ciCodePageStrings.isEmpty()) {
    if (!cibVector) {
      lElement->setAttribute("codepageString", ciCodePageStrings.front()->GetText());
    } else {
      for (auto it = ciCodePageStrings.begin(); it != ciCodePageStrings.end(); ++it) {
        CXmlElement* lString = AppendElement(lElement, "CodePageString");
        lString->setAttribute("value", (*it)->GetText());
      }
    }
  } else if (!ciVariantData.isEmpty()) {
    for (auto it = ciVariantData.begin(); it != ciVariantData.end(); ++it) (*it)->DumpXml(lElement, aiFlags);
  } else if (cpStandardValue) {
    lElement->setAttribute("standardValue",
                           HexOf(cpStandardValue->GetBuffer(), cpStandardValue->GetUsefulLength()).c_str());
  }
  return VELKORERR_Success;
}

// ---------------------------------------------------------------------------------------------

CDictionaryEntry::CDictionaryEntry(unsigned short aiCodePage)
    : ciCodePage(aiCodePage), PropertyIdentifier(0), Length(0), cpName(new CBuffer(0)) {}

CDictionaryEntry::~CDictionaryEntry() { delete cpName; }

// Length counts characters in UTF-16 and bytes in other code pages. A UTF-16 name of Length 5
// therefore has 10 bytes and the entry 18.
VELKORERR CDictionaryEntry::Parse(const unsigned char* apData, unsigned aiSize) {
  if (aiSize < 8) return VELKORERR_End;
  PropertyIdentifier = GetU32(apData);
  Length = GetU32(apData + 4);
  // Computed in 64 bits, because doubling a Length of 0x80000000 would give 0 in 32 bits and pass
  // the range check.
  const uint64_t lBytes = ciCodePage == CODEPAGE_UTF16 ? 2 * uint64_t(Length) : Length;
  if (lBytes > aiSize - 8) return VELKORERR_Failure;
  cpName->SetUsefulLength(0);
  if (lBytes > 0) cpName->Append(apData + 8, unsigned(lBytes), true, 0);
  return VELKORERR_Success;
}

unsigned CDictionaryEntry::GetFullBinarySize() { return 8 + cpName->GetUsefulLength(); }

CDictionnary::CDictionnary(unsigned short aiCodePage, uint32_t aiID) : CProperty(aiCodePage, aiID), NumEntries(0) {}

CDictionnary::~CDictionnary() { ciEntries.deleteAll(); }

// The entries have no offsets of their own: each one begins where the one before it ended, so they
// can only be read in order.
VELKORERR CDictionnary::Parse(const unsigned char* apData, unsigned aiSize) {
  if (aiSize < 4) return VELKORERR_End;
  const uint32_t lCount = GetU32(apData);
  // Each entry takes 8 bytes at least.
  if (lCount > (aiSize - 4) / 8) return VELKORERR_Failure;
  ciEntries.deleteAll();
  NumEntries = lCount;
  unsigned lAt = 4;
  for (uint32_t i = 0; i < lCount; i++) {
    CDictionaryEntry* lEntry = new CDictionaryEntry(GetCodePage());
    const VELKORERR lResult = lEntry->Parse(apData + lAt, aiSize - lAt);
    // An entry joins the list only after it was parsed, so it is still owned here and has to be
    // deleted on failure. NumEntries then keeps the announced count although the list is shorter.
    if (lResult != VELKORERR_Success) {
      delete lEntry;
      return lResult;
    }
    lAt += lEntry->GetFullBinarySize();
    ciEntries.push_back(lEntry);
  }
  VELKOR_ASSERT_TEXT(aiSize - lAt == 0, "dataSize == 0");
  return VELKORERR_Success;
}

VELKORERR CDictionnary::Write(CBuffer* apBuffer) {
  const unsigned len = apBuffer->GetUsefulLength();
  VELKOR_ASSERT_FAILED("0");
  VELKOR_ASSERT_TEXT((apBuffer->GetUsefulLength() - len) == GetFullBinarySize(),
                     "(apBuffer->GetUsefulLength()-len) == GetFullBinarySize()");
  return VELKORERR_Success;
}

unsigned CDictionnary::GetFullBinarySize() {
  unsigned lSize = 4;
  for (auto it = ciEntries.begin(); it != ciEntries.end(); ++it) lSize += (*it)->GetFullBinarySize();
  return lSize;
}

VELKORERR CDictionnary::DumpXml(CXmlElement* apParent, int) {
  CXmlElement* lElement = AppendElement(apParent, "Dictionnary");
  if (!lElement) return VELKORERR_Failure;
  SetAttributeInt(lElement, "NumEntries", "%lld", NumEntries);
  return VELKORERR_Success;
}

// ---------------------------------------------------------------------------------------------

CUnknownProperty::CUnknownProperty(unsigned short aiCodePage, uint32_t aiID)
    : CProperty(aiCodePage, aiID), cpData(nullptr) {}

CUnknownProperty::~CUnknownProperty() { delete cpData; }

// Keeps a copy of the bytes without interpreting them, so that Write can give them back unchanged.
// A second call replaces the first copy.
VELKORERR CUnknownProperty::Parse(const unsigned char* apData, unsigned aiSize) {
  delete cpData;
  cpData = new CBuffer(0);
  if (aiSize > 0 && cpData->Append(apData, aiSize, true, 0) != VELKORERR_Success) return VELKORERR_Failure;
  return VELKORERR_Success;
}

VELKORERR CUnknownProperty::Write(CBuffer* apBuffer) {
  VELKOR_ASSERT(cpData);
  if (cpData && cpData->GetUsefulLength() > 0)
    apBuffer->Append(cpData->GetBuffer(), cpData->GetUsefulLength(), true, 256);
  return VELKORERR_Success;
}

// Before Parse there is no buffer and the size is 0.
unsigned CUnknownProperty::GetFullBinarySize() { return cpData ? cpData->GetUsefulLength() : 0; }

VELKORERR CUnknownProperty::DumpXml(CXmlElement* apParent, int) {
  CXmlElement* lElement = AppendElement(apParent, "UnknownProperty");
  if (!lElement) return VELKORERR_Failure;
  // The temporary text from HexOf lives until the end of this statement, so its pointer is valid
  // for the whole call.
  lElement->setAttribute("value", cpData ? HexOf(cpData->GetBuffer(), cpData->GetUsefulLength()).c_str() : "0x");
  return VELKORERR_Success;
}
