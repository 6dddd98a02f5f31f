/*
 * Converts AT requests and answers between objects and the bytes of a CBuffer. Going out, a
 * request writes its name, its argument and CR LF. Coming in, DecodeAny offers the buffer to one
 * reader after another, and the readers check name and line end with CheckName before they use the
 * argument. An answer is a line feed, optional custom text and a result line. The listing answer
 * also keeps its text as a table of rows, filled by SetCustomText and written back by Encode.
 */
#include "ATCommands.h"

#include <cstdio>
#include <cstring>

#include "ATAccessCode.h"
#include "CBuffer.h"
#include "CodecText.h"
#include "VelkorLog.h"

using codec::Bytes;
using codec::BytesOf;
using codec::NewTextBuffer;
using codec::TryReader;

namespace {

// Encoded request: the name (from EncodeName) followed by the argument text and CR LF.
CBuffer* EncodeWith(CATRequest* aRequest, const std::string& aArgument) {
  CBuffer* lBuffer = aRequest->EncodeName();
  lBuffer->AppendString((aArgument + "\r\n").c_str(), true, 500);
  return lBuffer;
}

// The text of the request line between the name and its CR (the reader consumed through the LF).
std::string ArgumentText(CBuffer* aBuffer, const char* aName, uint32_t aConsumed) {
  // Call this only after CheckName succeeded, as the unsigned length could wrap otherwise. For
  // "ATI3\r\n" aConsumed is 6 and the name takes 3, so the length is 6 - 2 - 3 = 1 and the text is
  // "3".
  uint32_t lStart = static_cast<uint32_t>(strlen(aName));
  return codec::Text(BytesOf(aBuffer), lStart, aConsumed - 2 - lStart);
}

// Reader of a request that takes no argument (anything up to its CR LF is ignored).
template <class T>
DecodeResult DecodeWithoutArgument(CBuffer* aBuffer, const char* aName, T** aRequest, uint32_t* aConsumed) {
  *aRequest = nullptr;
  DecodeResult lResult = CATRequest::CheckName(aBuffer, aName, aConsumed);
  if (lResult == DecodeResult_Decoded) *aRequest = new T();
  return lResult;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
CATRequest::CATRequest(const char* aName) : ciName(aName) {}

CATRequest::~CATRequest() = default;

CBuffer* CATRequest::EncodeName() { return NewTextBuffer(ciName); }

DecodeResult CATRequest::CheckName(CBuffer* aBuffer, const char* aName, uint32_t* aConsumed) {
  *aConsumed = 0;
  Bytes lBytes = BytesOf(aBuffer);
  uint32_t lNameLength = 0;
  DecodeResult lResult = codec::MatchPrefix(lBytes, aName, &lNameLength);
  if (lResult != DecodeResult_Decoded) return lResult;
  // The search starts after the name, and the signed 64-bit result keeps -1 apart from a 32-bit
  // offset. Without a CR LF the count stays 0.
  int64_t lEnd = codec::FindCRLF(lBytes, lNameLength);
  if (lEnd < 0) return DecodeResult_NeedMore;
  *aConsumed = static_cast<uint32_t>(lEnd) + 2;
  return DecodeResult_Decoded;
}

DecodeResult CATRequest::DecodeAny(CATRequest** aRequest, uint32_t* aConsumed, CBuffer* aBuffer) {
  *aRequest = nullptr;
  *aConsumed = 0;
  bool lNeedMore = false;
  // The first reader that decodes wins, so the order matters. CAT_Register needs only the prefix
  // "AT" and an "=" in the first word; placed before CAT_UNLOCK, it would take an unlock whose
  // code holds "=". It refuses "AT@L5000" and "ATE1", which have none, and so leaves them to the
  // readers behind it.
  if (TryReader(&CAT_UNLOCK::Decode, aBuffer, aRequest, aConsumed, &lNeedMore) == DecodeResult_Decoded ||
      TryReader(&CAT_I::Decode, aBuffer, aRequest, aConsumed, &lNeedMore) == DecodeResult_Decoded ||
      TryReader(&CAT_V::Decode, aBuffer, aRequest, aConsumed, &lNeedMore) == DecodeResult_Decoded ||
      TryReader(&CAT_W::Decode, aBuffer, aRequest, aConsumed, &lNeedMore) == DecodeResult_Decoded ||
      TryReader(&CAT_Z::Decode, aBuffer, aRequest, aConsumed, &lNeedMore) == DecodeResult_Decoded ||
      TryReader(&CAT_Register::Decode, aBuffer, aRequest, aConsumed, &lNeedMore) == DecodeResult_Decoded ||
      TryReader(&CAT_L::Decode, aBuffer, aRequest, aConsumed, &lNeedMore) == DecodeResult_Decoded ||
      TryReader(&CAT_E::Decode, aBuffer, aRequest, aConsumed, &lNeedMore) == DecodeResult_Decoded) {
    return DecodeResult_Decoded;
  }
  *aConsumed = 0;
  // A reader that wanted more bytes outweighs those that refused, so that the caller does not take
  // the beginning of a request for something foreign.
  return lNeedMore ? DecodeResult_NeedMore : DecodeResult_NotThis;
}

// ---------------------------------------------------------------------------------------------
CAT_UNLOCK::CAT_UNLOCK() : CATRequest("AT@UNLOCK") {
  // The code is copied here, so a later ATAccessCode_Set does not change this request.
  char lCode[ATAccessCode_Length + 1];
  ATAccessCode_Get(lCode, sizeof(lCode));
  ciAccessCode = lCode;
}

CAT_UNLOCK::CAT_UNLOCK(const char* aAccessCode)
    : CATRequest("AT@UNLOCK"), ciAccessCode(aAccessCode ? aAccessCode : "") {}

CBuffer* CAT_UNLOCK::Encode() { return EncodeWith(this, ciAccessCode); }

// Compares with the setting at the time of the call, not of construction. Passing the size makes a
// NUL inside the code count as a byte.
bool CAT_UNLOCK::MatchesAccessCode() const { return ATAccessCode_Matches(ciAccessCode.data(), ciAccessCode.size()); }

// Eight asterisks whatever the code's length, so that the length is not shown either.
std::string CAT_UNLOCK::MaskedText() const { return ciName + "********\r\n"; }

DecodeResult CAT_UNLOCK::Decode(CBuffer* aBuffer, CAT_UNLOCK** aRequest, uint32_t* aConsumed) {
  *aRequest = nullptr;
  DecodeResult lResult = CheckName(aBuffer, "AT@UNLOCK", aConsumed);
  if (lResult != DecodeResult_Decoded) return lResult;
  // The received code keeps its exact length (NUL bytes included) for the comparison.
  *aRequest = new CAT_UNLOCK("");
  (*aRequest)->ciAccessCode = ArgumentText(aBuffer, "AT@UNLOCK", *aConsumed);
  return DecodeResult_Decoded;
}

// ---------------------------------------------------------------------------------------------
CAT_I::CAT_I(int32_t aNumber) : CATRequest("ATI"), ciNumber(aNumber) {}

CBuffer* CAT_I::Encode() {
  char lText[16] = "";
  if (ciNumber >= 0) snprintf(lText, sizeof(lText), "%d", ciNumber);
  return EncodeWith(this, lText);
}

DecodeResult CAT_I::Decode(CBuffer* aBuffer, CAT_I** aRequest, uint32_t* aConsumed) {
  *aRequest = nullptr;
  DecodeResult lResult = CheckName(aBuffer, "ATI", aConsumed);
  if (lResult != DecodeResult_Decoded) return lResult;
  std::string lText = ArgumentText(aBuffer, "ATI", *aConsumed);
  int lNumber = -1;
  // The number is optional: "ATI\r\n" gives -1 and still decodes. Text after the digits is
  // ignored, so "ATI3x" gives 3.
  if (sscanf(lText.c_str(), "%d", &lNumber) != 1) lNumber = -1;
  *aRequest = new CAT_I(lNumber);
  return DecodeResult_Decoded;
}

// ---------------------------------------------------------------------------------------------
CAT_V::CAT_V() : CATRequest("AT&V") {}
CBuffer* CAT_V::Encode() { return EncodeWith(this, ""); }
DecodeResult CAT_V::Decode(CBuffer* aBuffer, CAT_V** aRequest, uint32_t* aConsumed) {
  return DecodeWithoutArgument(aBuffer, "AT&V", aRequest, aConsumed);
}

CAT_W::CAT_W() : CATRequest("AT&W") {}
CBuffer* CAT_W::Encode() { return EncodeWith(this, ""); }
DecodeResult CAT_W::Decode(CBuffer* aBuffer, CAT_W** aRequest, uint32_t* aConsumed) {
  return DecodeWithoutArgument(aBuffer, "AT&W", aRequest, aConsumed);
}

CAT_Z::CAT_Z() : CATRequest("ATZ") {}
CBuffer* CAT_Z::Encode() { return EncodeWith(this, ""); }
DecodeResult CAT_Z::Decode(CBuffer* aBuffer, CAT_Z** aRequest, uint32_t* aConsumed) {
  return DecodeWithoutArgument(aBuffer, "ATZ", aRequest, aConsumed);
}

// ---------------------------------------------------------------------------------------------
CAT_Register::CAT_Register(const char* aRegister, const char* aValue) : CATRequest("AT") {
  // Text that is too long is reported by CopyText and cut, to 16 characters for the register and
  // 26 for the value.
  codec::CopyText(ciszRegister, sizeof(ciszRegister), aRegister, "strlen(aiszRegister) < sizeof(ciszRegister)");
  codec::CopyText(ciszValue, sizeof(ciszValue), aValue, "strlen(aiszValue) < sizeof(ciszValue)");
}

CBuffer* CAT_Register::Encode() { return EncodeWith(this, std::string(ciszRegister) + "=" + ciszValue); }

DecodeResult CAT_Register::Decode(CBuffer* aBuffer, CAT_Register** aRequest, uint32_t* aConsumed) {
  *aRequest = nullptr;
  DecodeResult lResult = CheckName(aBuffer, "AT", aConsumed);
  if (lResult != DecodeResult_Decoded) return lResult;
  std::string lText = ArgumentText(aBuffer, "AT", *aConsumed);
  char lWord[41] = "";
  // Only the first word up to white space is used, at most 40 characters so that it fits lWord
  // with its NUL. It is split at its first "=": "@IP=a=b" gives the register "@IP" and the value
  // "a=b".
  if (sscanf(lText.c_str(), "%40s", lWord) != 1) lWord[0] = '\0';
  char* lEqual = strchr(lWord, '=');
  // CheckName has already set the count, so a refusal must put it back to 0.
  if (lEqual == nullptr) {
    *aConsumed = 0;
    return DecodeResult_NotThis;
  }
  *lEqual = '\0';
  *aRequest = new CAT_Register(lWord, lEqual + 1);
  return DecodeResult_Decoded;
}

// ---------------------------------------------------------------------------------------------
CAT_L::CAT_L(int32_t aPort) : CATRequest("AT@L"), ciPort(aPort) {}

CBuffer* CAT_L::Encode() { return EncodeWith(this, std::to_string(ciPort)); }

DecodeResult CAT_L::Decode(CBuffer* aBuffer, CAT_L** aRequest, uint32_t* aConsumed) {
  *aRequest = nullptr;
  DecodeResult lResult = CheckName(aBuffer, "AT@L", aConsumed);
  if (lResult != DecodeResult_Decoded) return lResult;
  std::string lText = ArgumentText(aBuffer, "AT@L", *aConsumed);
  int lPort = 0;
  // The port is required: a line without a number is refused, whereas CAT_I accepts one.
  if (sscanf(lText.c_str(), "%d", &lPort) != 1) {
    *aConsumed = 0;
    return DecodeResult_NotThis;
  }
  *aRequest = new CAT_L(lPort);
  return DecodeResult_Decoded;
}

CAT_E::CAT_E(bool aEcho) : CATRequest("ATE"), ciEcho(aEcho) {}

CBuffer* CAT_E::Encode() { return EncodeWith(this, ciEcho ? "1" : "0"); }

DecodeResult CAT_E::Decode(CBuffer* aBuffer, CAT_E** aRequest, uint32_t* aConsumed) {
  *aRequest = nullptr;
  DecodeResult lResult = CheckName(aBuffer, "ATE", aConsumed);
  if (lResult != DecodeResult_Decoded) return lResult;
  std::string lText = ArgumentText(aBuffer, "ATE", *aConsumed);
  // Any non-zero number turns echo on, so "ATE2" decodes and is encoded again as "ATE1".
  int lEcho = 0;
  if (sscanf(lText.c_str(), "%d", &lEcho) != 1) {
    *aConsumed = 0;
    return DecodeResult_NotThis;
  }
  *aRequest = new CAT_E(lEcho != 0);
  return DecodeResult_Decoded;
}

// ---------------------------------------------------------------------------------------------
CATAnswer::CATAnswer(const char* aGenericResult)
    : ciGenericResult(aGenericResult ? aGenericResult : ""), cibHasCustomText(false) {}

CATAnswer::~CATAnswer() = default;

// With the custom text "A\r\n" and the result "OK" the bytes are "\nA\r\nOK\r\n". The custom text
// must bring its own line end, or Decode could not tell its last line from the result.
CBuffer* CATAnswer::Encode() {
  std::string lText = "\n";
  if (cibHasCustomText) lText += ciCustomText;
  lText += ciGenericResult;
  lText += "\r\n";
  return NewTextBuffer(lText);
}

// The caller owns the copy. CAT_V_Answer overrides this because a plain CATAnswer copy would lose
// the rows.
CATAnswer* CATAnswer::Clone() const { return new CATAnswer(*this); }

void CATAnswer::StoreCustomText(const char* aCustomText) {
  if (aCustomText == nullptr) aCustomText = "";
  size_t len = strlen(aCustomText);
  // Null was turned into an empty string, which fails this check. Testing len > 2 first keeps len
  // - 2 from wrapping.
  VELKOR_ASSERT_TEXT((len > 2) && (aCustomText[len - 2] == '\r') && (aCustomText[len - 1] == '\n'),
                     "(len > 2) && (aiszCustomField[len-2]=='\\r') && (aiszCustomField[len-1]=='\\n')");
  ciCustomText = aCustomText;
  cibHasCustomText = true;
}

void CATAnswer::SetCustomText(const char* aCustomText) { StoreCustomText(aCustomText); }

DecodeResult CATAnswer::Decode(CATAnswer** aAnswer, uint32_t* aConsumed, CBuffer* aBuffer) {
  *aAnswer = nullptr;
  *aConsumed = 0;
  Bytes lBytes = BytesOf(aBuffer);
  // Some decoders separate the listing's columns with NUL bytes: they are read as TABs.
  for (uint32_t i = 0; i < lBytes.length; ++i) {
    // This comes before the checks, so the buffer is changed even when the answer is then refused.
    // It also keeps the c_str() below from ending at a NUL.
    if (lBytes.data[i] == '\0') aBuffer->GetBuffer()[i] = '\t';
  }
  if (lBytes.length == 0) return DecodeResult_NeedMore;
  if (lBytes.data[0] != '\n') return DecodeResult_NotThis;
  if (lBytes.length <= 3) return DecodeResult_NeedMore;
  // The answer must fill the buffer, so a missing CR LF at the end is a refusal and not a wait for
  // more.
  if (lBytes.data[lBytes.length - 2] != '\r' || lBytes.data[lBytes.length - 1] != '\n') {
    return DecodeResult_NotThis;
  }
  // The result line is found from the end. In "\nA\r\nOK\r\n" (8 bytes) the final CR is at 6 and
  // the last LF before it at 3: the result is the 2 bytes from 4, "OK", and the custom text the 3
  // bytes from 1, "A\r\n". In "\nOK\r\n" the last LF is the leading one, so there is no custom
  // text.
  uint32_t lFinalCR = lBytes.length - 2;
  uint32_t lLastLF = 0;  // byte 0 is a LF, so there is always one
  for (uint32_t i = lFinalCR; i-- > 0;) {
    if (lBytes.data[i] == '\n') {
      lLastLF = i;
      break;
    }
  }
  CATAnswer* lAnswer = new CATAnswer(codec::Text(lBytes, lLastLF + 1, lFinalCR - lLastLF - 1).c_str());
  if (lLastLF + 1 != 1) {
    lAnswer->ciCustomText = codec::Text(lBytes, 1, lLastLF);
    lAnswer->cibHasCustomText = true;
  }
  *aAnswer = lAnswer;
  *aConsumed = lBytes.length;
  return DecodeResult_Decoded;
}

// ---------------------------------------------------------------------------------------------
CAT_V_Answer::CAT_V_Answer(const char* aGenericResult) : CATAnswer(aGenericResult) {
  ClearRows();
  // The two heading rows take up table space, leaving 18 of 20, and GetValue can find them too:
  // "Field" gives "Value".
  AddRow("Field", "Value", "AT Cmd");
  AddRow("---------", "-----------------", "------");
}

CAT_V_Answer::~CAT_V_Answer() = default;

// An empty name marks a free row, so zeroing the bytes frees the whole table.
void CAT_V_Answer::ClearRows() { memset(ciRows, 0, sizeof(ciRows)); }

CATAnswer* CAT_V_Answer::Clone() const { return new CAT_V_Answer(*this); }

// Fills the first free row. An empty name leaves its row free, and the next call writes over it.
// With all 20 rows used, the new one is not stored and the assertion is raised.
void CAT_V_Answer::AddRow(const char* aName, const char* aValue, const char* aCommand) {
  for (Row& lRow : ciRows) {
    if (lRow.mszName[0] != '\0') continue;
    codec::CopyText(lRow.mszName, sizeof(lRow.mszName), aName, "strlen(aiszName) < sizeof(mszName)");
    codec::CopyText(lRow.mszValue, sizeof(lRow.mszValue), aValue, "strlen(aiszValue) < sizeof(mszValue)");
    codec::CopyText(lRow.mszCommand, sizeof(lRow.mszCommand), aCommand, "strlen(aiszCommand) < sizeof(mszCommand)");
    return;
  }
  VELKOR_ASSERT_FAILED("0");
}

// Searches the commands of all rows before any name, so a command match in a late row beats a name
// match in an early one. aValue may be null to ask only whether the key exists, and it is left
// alone when nothing is found.
bool CAT_V_Answer::GetValue(const char* aKey, char* aValue, size_t aValueSize) const {
  if (aKey == nullptr) return false;
  const Row* lFound = nullptr;
  for (const Row& lRow : ciRows) {
    if (lRow.mszName[0] != '\0' && !strcmp(lRow.mszCommand, aKey)) {
      lFound = &lRow;
      break;
    }
  }
  if (lFound == nullptr) {
    for (const Row& lRow : ciRows) {
      if (lRow.mszName[0] != '\0' && !strcmp(lRow.mszName, aKey)) {
        lFound = &lRow;
        break;
      }
    }
  }
  if (lFound == nullptr) return false;
  if (aValue != nullptr && aValueSize > 0) {
    codec::CopyText(aValue, aValueSize, lFound->mszValue, "strlen(mszValue) < aValueSize");
  }
  return true;
}

// Rebuilds the custom text from the rows, replacing the text stored before; the base class then
// adds the line feed and the result.
CBuffer* CAT_V_Answer::Encode() {
  std::string lListing;
  for (const Row& lRow : ciRows) {
    if (lRow.mszName[0] == '\0') continue;
    lListing += '\t';
    lListing += lRow.mszName;
    size_t lNameLength = strlen(lRow.mszName);
    // Pads the name to 16 columns with tabs of 8, rounding up: 2 characters need (14 + 7) / 8 = 2
    // tabs, 9 characters (7 + 7) / 8 = 1.
    if (lNameLength < 16) lListing.append((16 - lNameLength + 7) / 8, '\t');
    lListing += lRow.mszValue;
    if (lRow.mszCommand[0] != '\0') {
      size_t lValueLength = strlen(lRow.mszValue);
      // The same rounding to 24 columns: a value of 3 characters gets (21 + 7) / 8 = 3 tabs.
      if (lValueLength < 24) lListing.append((24 - lValueLength + 7) / 8, '\t');
      lListing += lRow.mszCommand;
    }
    lListing += "\r\n";
  }
  ciCustomText = lListing;
  cibHasCustomText = true;
  return CATAnswer::Encode();
}

// The constructor's heading rows go too, so the text must bring its own. A line is read as tabs,
// name, tabs, value, then tabs and command if there is one, and CR LF. In
// "\tIP\t\tabc\t\t\t@IP\r\n" the name ends before 3, the value runs from 5 up to 8 and the command
// from 11 up to 14.
void CAT_V_Answer::SetCustomText(const char* aCustomText) {
  StoreCustomText(aCustomText);
  ClearRows();
  const std::string& lText = ciCustomText;
  size_t lPos = 0;
  while (lPos < lText.size()) {
    VELKOR_ASSERT_TEXT(lText[lPos] == '\t', "*pos == '\\t'");
    while (lPos < lText.size() && lText[lPos] == '\t') ++lPos;
    size_t lNameEnd = lText.find('\t', lPos);
    VELKOR_ASSERT_TEXT(lNameEnd != std::string::npos, "posEnd");
    // A missing separator ends the reading, and the rows added so far stay.
    if (lNameEnd == std::string::npos) break;
    std::string lName = lText.substr(lPos, lNameEnd - lPos);
    lPos = lNameEnd;
    while (lPos < lText.size() && lText[lPos] == '\t') ++lPos;
    size_t lValueEnd = lText.find_first_of("\t\r", lPos);
    VELKOR_ASSERT_TEXT(lValueEnd != std::string::npos, "posEnd");
    if (lValueEnd == std::string::npos) break;
    std::string lValue = lText.substr(lPos, lValueEnd - lPos);
    std::string lCommand;
    lPos = lValueEnd;
    // lValueEnd was found, so this index exists; a CR here means that the row has no command.
    if (lText[lPos] == '\t') {
      while (lPos < lText.size() && lText[lPos] == '\t') ++lPos;
      size_t lCommandEnd = lText.find('\r', lPos);
      VELKOR_ASSERT_TEXT(lCommandEnd != std::string::npos, "posEnd");
      if (lCommandEnd == std::string::npos) break;
      lCommand = lText.substr(lPos, lCommandEnd - lPos);
      lPos = lCommandEnd;
    }
    AddRow(lName.c_str(), lValue.c_str(), lCommand.c_str());
    ++lPos;  // the CR
    VELKOR_ASSERT_TEXT(lPos < lText.size() && lText[lPos] == '\n', "*pos == '\\n'");
    // The LF is skipped only when present, so a line without it costs the next one no character.
    if (lPos < lText.size() && lText[lPos] == '\n') ++lPos;
  }
}

const char* FormatATIPAddress(const uint8_t aAddress[4], char* aText, size_t aSize) {
  // Three digits per byte, 7 becoming "007", make 15 characters plus the NUL. In a smaller buffer
  // snprintf cuts the text.
  snprintf(aText, aSize, "%03d.%03d.%03d.%03d", aAddress[0], aAddress[1], aAddress[2], aAddress[3]);
  return aText;
}
