/*
 * Builds, writes and reads the individual Ceres commands. Constructors store the fields, mostly in
 * fixed arrays filled through CopyText, Encode formats them as protocol text, and the static
 * Decode methods do the reverse. A reader first matches its keyword, then waits for as much of the
 * line as it needs, and only then creates the command, which the caller receives through a
 * pointer. Decoded with a null command means that the line is used up but its content was refused;
 * a reader that needs more bytes reports 0 consumed.
 */
#include "CeresCommands.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "CBuffer.h"
#include "CeresLine.h"
#include "CodecText.h"

using codec::Bytes;
using codec::BytesOf;
using codec::Format;
using codec::NewTextBuffer;
using codec::ToInt;

namespace {

// Reader of a command whose keyword alone is the command.
template <class T>
DecodeResult DecodeKeywordOnly(CBuffer* aBuffer, const char* aKeyword, T** aCommand, uint32_t* aConsumed) {
  *aCommand = nullptr;
  // Consumes the keyword and nothing else, so a line end behind it stays in the buffer. There is
  // nothing to wait for: the command is complete with its last keyword letter.
  DecodeResult lResult = CCeresCommand::CheckKeyword(aBuffer, aKeyword, aConsumed);
  if (lResult == DecodeResult_Decoded) *aCommand = new T();
  return lResult;
}

// Reader of a line "$X;text": the command is made from the text up to the line end.
template <class T>
DecodeResult DecodeTextLine(CBuffer* aBuffer, const char* aKeyword, T** aCommand, uint32_t* aConsumed) {
  *aCommand = nullptr;
  DecodeResult lResult = CCeresCommand::CheckKeyword(aBuffer, aKeyword, aConsumed);
  if (lResult != DecodeResult_Decoded) return lResult;
  std::string lBody;
  // *aConsumed holds the keyword length at this point. It is passed by value as well as by
  // pointer, so ReadLine has its copy before it sets the counter to 0.
  lResult = ceres::ReadLine(aBuffer, *aConsumed, true, &lBody, aConsumed);
  // The body is not split, so semicolons inside the text survive: "$M;a;b" gives the text "a;b".
  if (lResult == DecodeResult_Decoded) *aCommand = new T(lBody.c_str());
  return lResult;
}

// Lines of "$S", "$O", "$G" and "$B": the pieces ended by ";" after "$X;".
DecodeResult ReadPieces(CBuffer* aBuffer, const char* aKeyword, std::vector<std::string>* aPieces, std::string* aBody,
                        uint32_t* aConsumed) {
  // Shared first half of the readers with several fields. "$O;DE;GPS;" becomes the pieces "DE" and
  // "GPS"; the number and meaning of the pieces are left to the caller.
  DecodeResult lResult = CCeresCommand::CheckKeyword(aBuffer, aKeyword, aConsumed);
  if (lResult != DecodeResult_Decoded) return lResult;
  std::string lBody;
  lResult = ceres::ReadLine(aBuffer, static_cast<uint32_t>(strlen(aKeyword)), true, &lBody, aConsumed);
  if (lResult != DecodeResult_Decoded) return lResult;
  *aPieces = codec::SplitPieces(lBody, false);
  // Optional raw body for cmd_B, which has to scan the unsplit text before it looks at the pieces.
  if (aBody != nullptr) *aBody = lBody;
  return DecodeResult_Decoded;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
#define CERES_PLAIN_IMPL(name, keyword)    \
  name::name() : CCeresCommand(keyword) {} \
  name::~name() = default;
// Each keyword is written again in the matching Decode below; the two must stay equal, or a
// command would no longer be read back from its own text.
CERES_PLAIN_IMPL(cmd_VA, "$VA")
CERES_PLAIN_IMPL(cmd_NV, "$NV")
CERES_PLAIN_IMPL(cmd_ST, "$ST")
CERES_PLAIN_IMPL(cmd_AR, "$AR")
CERES_PLAIN_IMPL(cmd_FA, "$FA")
CERES_PLAIN_IMPL(cmd_FI, "$FI")
CERES_PLAIN_IMPL(cmd_TE, "TE")
#undef CERES_PLAIN_IMPL

DecodeResult cmd_ST::Decode(CBuffer* aBuffer, cmd_ST** aCommand, uint32_t* aConsumed) {
  return DecodeKeywordOnly(aBuffer, "$ST", aCommand, aConsumed);
}
DecodeResult cmd_AR::Decode(CBuffer* aBuffer, cmd_AR** aCommand, uint32_t* aConsumed) {
  return DecodeKeywordOnly(aBuffer, "$AR", aCommand, aConsumed);
}
DecodeResult cmd_FA::Decode(CBuffer* aBuffer, cmd_FA** aCommand, uint32_t* aConsumed) {
  return DecodeKeywordOnly(aBuffer, "$FA", aCommand, aConsumed);
}
DecodeResult cmd_FI::Decode(CBuffer* aBuffer, cmd_FI** aCommand, uint32_t* aConsumed) {
  return DecodeKeywordOnly(aBuffer, "$FI", aCommand, aConsumed);
}
// This keyword has no "$" in front, so the two letters alone make a complete command.
DecodeResult cmd_TE::Decode(CBuffer* aBuffer, cmd_TE** aCommand, uint32_t* aConsumed) {
  return DecodeKeywordOnly(aBuffer, "TE", aCommand, aConsumed);
}

// The line end is optional and not waited for: "$VA" takes 3 bytes, with a CR 4 and with CR LF 5.
// A line end that arrives later stays in the stream.
DecodeResult cmd_VA::Decode(CBuffer* aBuffer, cmd_VA** aCommand, uint32_t* aConsumed) {
  *aCommand = nullptr;
  DecodeResult lResult = CheckKeyword(aBuffer, "$VA", aConsumed);
  if (lResult != DecodeResult_Decoded) return lResult;
  Bytes lBytes = BytesOf(aBuffer);
  if (lBytes.length > 3 && lBytes.data[3] == '\r') {
    *aConsumed = 4;
    if (lBytes.length > 4 && lBytes.data[4] == '\n') *aConsumed = 5;
  }
  *aCommand = new cmd_VA();
  return DecodeResult_Decoded;
}

// Stricter than cmd_VA: the keyword must be followed by the end of the buffer, a "$" or a CR LF.
// Other bytes make it a different text, which is refused.
DecodeResult cmd_NV::Decode(CBuffer* aBuffer, cmd_NV** aCommand, uint32_t* aConsumed) {
  *aCommand = nullptr;
  DecodeResult lResult = CheckKeyword(aBuffer, "$NV", aConsumed);
  if (lResult != DecodeResult_Decoded) return lResult;
  Bytes lBytes = BytesOf(aBuffer);
  // The next command right behind it ("$NV$VA") ends it like a line end would: taking the pair
  // for garbage would drop the invalidation.
  if (lBytes.length > 3 && lBytes.data[3] != '$') {
    // Byte 4 is tested only if it has arrived; a lone CR passes here and is handled by the length
    // check below.
    if (lBytes.data[3] != '\r' || (lBytes.length > 4 && lBytes.data[4] != '\n')) {
      *aConsumed = 0;
      // CheckKeyword has already counted 3 bytes, so the counter had to go back to 0 before
      // refusing.
      return DecodeResult_NotThis;
    }
    // "$NV" and a CR whose LF has not arrived yet.
    if (lBytes.length == 4) {
      *aConsumed = 0;
      return DecodeResult_NeedMore;
    }
    *aConsumed = 5;
  }
  *aCommand = new cmd_NV();
  return DecodeResult_Decoded;
}

// ---------------------------------------------------------------------------------------------
cmd_Test_ST::cmd_Test_ST() : CCeresCommand("#ST") {}
cmd_Test_ST::~cmd_Test_ST() = default;
// Three keyword letters and four fillers make 7 bytes without a line end, the same length as the
// text of cmd_LV.
CBuffer* cmd_Test_ST::Encode() { return NewTextBuffer(std::string(ciszKeyword) + "****"); }

cmd_Test_AR::cmd_Test_AR() : CCeresCommand("#AR") {}
cmd_Test_AR::~cmd_Test_AR() = default;
CBuffer* cmd_Test_AR::Encode() { return NewTextBuffer(std::string(ciszKeyword) + "****"); }

// ---------------------------------------------------------------------------------------------
cmd_LV::cmd_LV(uint8_t aLevel) : CCeresCommand("#LV"), ciLevel(aLevel) {}
cmd_LV::~cmd_LV() = default;

// The level is written as one character, which is a digit for 0 to 9. Level 3 gives "#LV3***".
CBuffer* cmd_LV::Encode() {
  std::string lText = "#LV";
  lText += static_cast<char>('0' + ciLevel);
  lText += "***";
  return NewTextBuffer(lText);
}

DecodeResult cmd_LV::Decode(CBuffer* aBuffer, cmd_LV** aCommand, uint32_t* aConsumed) {
  *aCommand = nullptr;
  DecodeResult lResult = CheckKeyword(aBuffer, "#LV", aConsumed);
  if (lResult != DecodeResult_Decoded) return lResult;
  Bytes lBytes = BytesOf(aBuffer);
  // The frame has no line end, so its fixed length decides: 3 keyword bytes, 1 level character and
  // 3 fillers. The fillers are consumed without being compared.
  if (lBytes.length < 7) {
    *aConsumed = 0;
    return DecodeResult_NeedMore;
  }
  *aCommand = new cmd_LV(static_cast<uint8_t>(lBytes.data[3] - '0'));
  *aConsumed = 7;
  return DecodeResult_Decoded;
}

// ---------------------------------------------------------------------------------------------
cmd_CK::cmd_CK(int32_t aTick) : CCeresCommand("$CK"), ciTick(aTick) {}
cmd_CK::~cmd_CK() = default;

CBuffer* cmd_CK::Encode() {
  // A tick of -1 stands for "no number" and selects the bare keyword without a line end. Other
  // values make a full line, such as "$CK120" and CR LF.
  if (ciTick == -1) return CCeresCommand::Encode();
  return NewTextBuffer(Format("$CK%d\r\n", ciTick));
}

DecodeResult cmd_CK::Decode(CBuffer* aBuffer, cmd_CK** aCommand, uint32_t* aConsumed) {
  *aCommand = nullptr;
  DecodeResult lResult = CheckKeyword(aBuffer, "$CK", aConsumed);
  if (lResult != DecodeResult_Decoded) return lResult;
  Bytes lBytes = BytesOf(aBuffer);
  // With just the keyword present, the bare form and the form with a number look alike. The fourth
  // byte decides, so the reader waits for it.
  if (lBytes.length == 3) {
    *aConsumed = 0;
    return DecodeResult_NeedMore;
  }
  uint8_t lFourth = lBytes.data[3];
  // Bare form: the fourth byte belongs to whatever comes next and is not consumed. "$CK$VA" takes
  // 3 bytes here and leaves "$VA" whole.
  if (lFourth != '-' && (lFourth < '0' || lFourth > '9')) {
    *aCommand = new cmd_CK(-1);
    *aConsumed = 3;
    return DecodeResult_Decoded;
  }
  std::string lBody;
  // No ";" separates keyword and number, so the body starts at byte 3. For "$CK120" the body is
  // "120", and 8 bytes are consumed with the line end.
  lResult = ceres::ReadLine(aBuffer, 3, false, &lBody, aConsumed);
  if (lResult != DecodeResult_Decoded) return lResult;
  int lTick = -1;
  // A "-" without digits gets this far but does not convert; it ends up as the bare form.
  if (sscanf(lBody.c_str(), "%d", &lTick) != 1) lTick = -1;
  *aCommand = new cmd_CK(lTick);
  return DecodeResult_Decoded;
}

// ---------------------------------------------------------------------------------------------
cmd_CP::cmd_CP() : CCeresCommand("$CP") {}
cmd_CP::~cmd_CP() = default;

// The values are fixed, as the class is built without arguments. Decode likewise finds the end of
// the line and keeps none of its values.
CBuffer* cmd_CP::Encode() { return NewTextBuffer("$CP0;0;0;0;1;1;0;0;0;0;0;0;0\r\n"); }

DecodeResult cmd_CP::Decode(CBuffer* aBuffer, cmd_CP** aCommand, uint32_t* aConsumed) {
  *aCommand = nullptr;
  DecodeResult lResult = CheckKeyword(aBuffer, "$CP", aConsumed);
  if (lResult != DecodeResult_Decoded) return lResult;
  *aConsumed = 0;
  Bytes lBytes = BytesOf(aBuffer);
  if (lBytes.length == 3) return DecodeResult_NeedMore;
  // The line ends with its CR LF, or where the next command starts: what follows is kept.
  int64_t lCR = codec::FindCRLF(lBytes, 3);
  // The search starts behind the keyword, so the command's own "$" is not taken for the next one.
  int64_t lNext = codec::FindByte(lBytes, '$', 3);
  // Whichever end comes first wins. In "$CP0;0$VA" the next "$" is at index 6, so 6 bytes are
  // consumed and "$VA" stays. CCeresStream::MayComplete lists "$CP" for this reason and must be
  // kept in step with this rule.
  if (lNext >= 0 && (lCR < 0 || lNext < lCR)) {
    *aConsumed = static_cast<uint32_t>(lNext);
  } else if (lCR >= 0) {
    *aConsumed = static_cast<uint32_t>(lCR) + 2;
  } else {
    // *aConsumed was cleared after the keyword check, so waiting reports 0 here without another
    // reset.
    return DecodeResult_NeedMore;
  }
  *aCommand = new cmd_CP();
  return DecodeResult_Decoded;
}

// ---------------------------------------------------------------------------------------------
cmd_M::cmd_M(const char* aText) : CCeresCommand("$M"), ciText(aText ? aText : "") {}
cmd_M::~cmd_M() = default;
const char* cmd_M::GetText() const { return ciText.c_str(); }
void cmd_M::SetText(const char* aText) { ciText = aText ? aText : ""; }
CBuffer* cmd_M::Encode() { return NewTextBuffer("$M;" + ciText + "\r\n"); }

DecodeResult cmd_M::Decode(CBuffer* aBuffer, cmd_M** aCommand, uint32_t* aConsumed) {
  return DecodeTextLine(aBuffer, "$M", aCommand, aConsumed);
}

cmd_T::cmd_T(const char* aText) : CCeresCommand("$T"), ciText(aText ? aText : "") {}
cmd_T::~cmd_T() = default;
const char* cmd_T::GetText() const { return ciText.c_str(); }
void cmd_T::SetText(const char* aText) { ciText = aText ? aText : ""; }
CBuffer* cmd_T::Encode() { return NewTextBuffer("$T;" + ciText + ";\r\n"); }

DecodeResult cmd_T::Decode(CBuffer* aBuffer, cmd_T** aCommand, uint32_t* aConsumed) {
  return DecodeTextLine(aBuffer, "$T", aCommand, aConsumed);
}

// ---------------------------------------------------------------------------------------------
void cmd_S::SetKeywords(const char* aiszDE, const char* aiszSubKeyword) {
  memset(ciszValue, 0, sizeof(ciszValue));
  memset(ciszRSParams, 0, sizeof(ciszRSParams));
  VELKOR_ASSERT_TEXT(aiszDE != nullptr && !strcmp(aiszDE, "DE"), "!strcmp(aiszDE, \"DE\")");
  codec::CopyText(ciszOption, sizeof(ciszOption), aiszDE, "strlen(aiszDE) < sizeof(ciszOption)");
  codec::CopyText(ciszSubKeyword, sizeof(ciszSubKeyword), aiszSubKeyword,
                  "strlen(aiszSubKeyword) < sizeof(ciszSubKeyword)");
}

cmd_S::cmd_S(const char* aiszDE, const char* aiszSubKeyword, const char* aiszValue) : CCeresCommand("$S") {
  SetKeywords(aiszDE, aiszSubKeyword);
  // This form carries a single value and knows three subkeywords; "RS" with its parameter list has
  // a constructor of its own.
  if (strcmp(ciszSubKeyword, "BP") != 0 && strcmp(ciszSubKeyword, "HP") != 0 && strcmp(ciszSubKeyword, "TZ") != 0) {
    VELKOR_ASSERT_FAILED("0");
  }
  codec::CopyText(ciszValue, sizeof(ciszValue), aiszValue, "strlen(aiszValue) < sizeof(ciszValue)");
}

cmd_S::cmd_S(const char* aiszDE, const char* aiszRS, const char* aiszP1, const char* aiszP2, const char* aiszP3,
             const char* aiszP4, const char* aiszP5, const char* aiszP6, const char* aiszP7, const char* aiszP8,
             const char* aiszP9, const char* aiszP10, const char* aiszP11)
    : CCeresCommand("$S") {
  SetKeywords(aiszDE, aiszRS);
  if (strcmp(ciszSubKeyword, "RS") != 0) VELKOR_ASSERT_FAILED("0");
  // The array puts the arguments in line order. Encode writes them in this order and Decode passes
  // its pieces in the same one, so a change here has to be made in all three places.
  const char* lParams[RSParamCount] = {aiszP1, aiszP2, aiszP3, aiszP4,  aiszP5, aiszP6,
                                       aiszP7, aiszP8, aiszP9, aiszP10, aiszP11};
  for (int i = 0; i < RSParamCount; ++i) {
    codec::CopyText(ciszRSParams[i], sizeof(ciszRSParams[i]), lParams[i],
                    "strlen(aiszParam) < sizeof(ciszRSParams[0])");
  }
}

cmd_S::~cmd_S() = default;

CBuffer* cmd_S::Encode() {
  std::string lText = "$S;DE;";
  lText += ciszSubKeyword;
  lText += ";";
  // The subkeyword alone chooses between the parameter list and the single value. Every field gets
  // its own closing ";", so "BP" with value "5" becomes "$S;DE;BP;5;" and a line end.
  if (!strcmp(ciszSubKeyword, "RS")) {
    for (const auto& lParam : ciszRSParams) {
      lText += lParam;
      lText += ";";
    }
  } else if (!strcmp(ciszSubKeyword, "BP") || !strcmp(ciszSubKeyword, "HP") || !strcmp(ciszSubKeyword, "TZ")) {
    lText += ciszValue;
    lText += ";";
  } else {
    VELKOR_ASSERT_FAILED("0");
  }
  return NewTextBuffer(lText + "\r\n");
}

DecodeResult cmd_S::Decode(CBuffer* aBuffer, cmd_S** aCommand, uint32_t* aConsumed) {
  *aCommand = nullptr;
  std::vector<std::string> lPieces;
  DecodeResult lResult = ReadPieces(aBuffer, "$S", &lPieces, nullptr, aConsumed);
  if (lResult != DecodeResult_Decoded) return lResult;
  // Too few pieces for a value: the line is consumed without a command. This check also makes the
  // index 2 and the subtraction of 2 below valid.
  if (lPieces.size() < 3) return DecodeResult_Decoded;
  if (lPieces[0] != "DE") {
    VELKOR_ASSERT_FAILED("0");
    return DecodeResult_Decoded;
  }
  const std::string& lSub = lPieces[1];
  if (lSub == "RS") {
    // "DE" and "RS" take the first two places, so a complete line has 13 pieces. Another count is
    // refused, because p[0] to p[10] are read without further checks.
    if (lPieces.size() - 2 != RSParamCount) {
      VELKOR_ASSERT_FAILED("liAllParams.size()==11");
      return DecodeResult_Decoded;
    }
    const std::string* p = &lPieces[2];
    *aCommand = new cmd_S("DE", "RS", p[0].c_str(), p[1].c_str(), p[2].c_str(), p[3].c_str(), p[4].c_str(),
                          p[5].c_str(), p[6].c_str(), p[7].c_str(), p[8].c_str(), p[9].c_str(), p[10].c_str());
  } else if (lSub == "BP") {
    *aCommand = new cmd_S("DE", "BP", lPieces[2].c_str());
  } else if (lSub == "HP" || lSub == "TZ") {
    VELKOR_ASSERT_FAILED("0");
    *aCommand = new cmd_S("DE", "BP", lPieces[2].c_str());
  } else {
    VELKOR_ASSERT_FAILED("0");
  }
  return DecodeResult_Decoded;
}

// ---------------------------------------------------------------------------------------------
void cmd_O::Clear() {
  memset(ciszOption, 0, sizeof(ciszOption));
  memset(ciszDESubKeyword, 0, sizeof(ciszDESubKeyword));
  memset(ciszYYMMDD, 0, sizeof(ciszYYMMDD));
  memset(ciszHHMMSS1, 0, sizeof(ciszHHMMSS1));
  memset(ciszHHMMSS2, 0, sizeof(ciszHHMMSS2));
  memset(ciszTRSubKeyword, 0, sizeof(ciszTRSubKeyword));
  ciTRDigit = 0;
  memset(ciszBOSubKeyword, 0, sizeof(ciszBOSubKeyword));
  ciLoopID = 0;
  ciPower = 0;
  ciThird = 0;
  memset(ciABC, 0, sizeof(ciABC));
}

cmd_O::cmd_O(const char* aiszDE, const char* aiszSubKeyword, const char* aiszYYMMDD, const char* aiszHHMMSS1,
             const char* aiszHHMMSS2)
    : CCeresCommand("$O"), ciForm(Form_DE) {
  Clear();
  VELKOR_ASSERT_TEXT(aiszDE != nullptr && !strcmp(aiszDE, "DE"), "!strcmp(aiszDE, \"DE\")");
  codec::CopyText(ciszOption, sizeof(ciszOption), aiszDE, "strlen(aiszDE) < sizeof(ciszOption)");
  codec::CopyText(ciszDESubKeyword, sizeof(ciszDESubKeyword), aiszSubKeyword,
                  "strlen(aiszSubKeyword) < sizeof(ciszDESubKeyword)");
  codec::CopyText(ciszYYMMDD, sizeof(ciszYYMMDD), aiszYYMMDD, "strlen(aiszYYMMDD) < sizeof(ciszYYMMDD)");
  codec::CopyText(ciszHHMMSS1, sizeof(ciszHHMMSS1), aiszHHMMSS1, "strlen(aiszHHMMSS1) < sizeof(ciszHHMMSS1)");
  codec::CopyText(ciszHHMMSS2, sizeof(ciszHHMMSS2), aiszHHMMSS2, "strlen(aiszHHMMSS2) < sizeof(ciszHHMMSS2)");
  // "GPS" and "RAD" must come without date and times, while "RAT" needs all three, as Encode
  // writes them for "RAT" alone.
  if (!strcmp(ciszDESubKeyword, "GPS") || !strcmp(ciszDESubKeyword, "RAD")) {
    VELKOR_ASSERT_TEXT(!strcmp(ciszYYMMDD, ""), "!strcmp(aiszYYMMDD, \"\")");
    VELKOR_ASSERT_TEXT(!strcmp(ciszHHMMSS1, ""), "!strcmp(aiszHHMMSS1, \"\")");
    VELKOR_ASSERT_TEXT(!strcmp(ciszHHMMSS2, ""), "!strcmp(aiszHHMMSS2, \"\")");
  } else if (!strcmp(ciszDESubKeyword, "RAT")) {
    VELKOR_ASSERT_TEXT(strcmp(ciszYYMMDD, ""), "strcmp(aiszYYMMDD, \"\")");
    VELKOR_ASSERT_TEXT(strcmp(ciszHHMMSS1, ""), "strcmp(aiszHHMMSS1, \"\")");
    VELKOR_ASSERT_TEXT(strcmp(ciszHHMMSS2, ""), "strcmp(aiszHHMMSS2, \"\")");
  }
}

cmd_O::cmd_O(const char* aiszTR, const char* aiszSubKeyword, uint8_t aDigit) : CCeresCommand("$O"), ciForm(Form_TR) {
  Clear();
  VELKOR_ASSERT_TEXT(aiszTR != nullptr && !strcmp(aiszTR, "TR"), "!strcmp(aiszTR, \"TR\")");
  codec::CopyText(ciszOption, sizeof(ciszOption), aiszTR, "strlen(aiszTR) < sizeof(ciszOption)");
  codec::CopyText(ciszTRSubKeyword, sizeof(ciszTRSubKeyword), aiszSubKeyword,
                  "strlen(aiszSubKeyword) < sizeof(ciszTRSubKeyword)");
  ciTRDigit = aDigit;
}

cmd_O::cmd_O(const char* aiszBO, const char* aiszSubKeyword, int32_t aLoopID, uint8_t aPower, uint8_t aThird,
             char aChar1, char aChar2, char aChar3)
    : CCeresCommand("$O"), ciForm(Form_BO) {
  Clear();
  VELKOR_ASSERT_TEXT(aiszBO != nullptr && !strcmp(aiszBO, "BO"), "!strcmp(aiszBO, \"BO\")");
  codec::CopyText(ciszOption, sizeof(ciszOption), aiszBO, "strlen(aiszBO) < sizeof(ciszOption)");
  codec::CopyText(ciszBOSubKeyword, sizeof(ciszBOSubKeyword), aiszSubKeyword,
                  "strlen(aiszSubKeyword) < sizeof(ciszBOSubKeyword)");
  // "SE" is the one subkeyword this form accepts. For others the constructor stops here and the
  // numbers and letters keep the zeros from Clear.
  if (strcmp(ciszBOSubKeyword, "SE") != 0) {
    VELKOR_ASSERT_FAILED("0");
    return;
  }
  ciLoopID = aLoopID;
  ciPower = aPower;
  ciThird = aThird;
  ciABC[0] = aChar1;
  ciABC[1] = aChar2;
  ciABC[2] = aChar3;
}

cmd_O::~cmd_O() = default;

CBuffer* cmd_O::Encode() {
  // The form set by the constructor picks the layout, not the stored option text; the option is
  // written as a literal in each format.
  switch (ciForm) {
    case Form_DE:
      if (!strcmp(ciszDESubKeyword, "RAT")) {
        return NewTextBuffer(Format("$O;DE;RAT;%s;%s;%s;\r\n", ciszYYMMDD, ciszHHMMSS1, ciszHHMMSS2));
      }
      return NewTextBuffer(Format("$O;DE;%s;\r\n", ciszDESubKeyword));
    case Form_TR:
      return NewTextBuffer(Format("$O;TR;%s;%01u;\r\n", ciszTRSubKeyword, ciTRDigit));
    case Form_BO:
    default:
      // The widths are minimums padded with zeros: loop 7, power 50, third value 3 and the letters
      // A, B, C give "$O;BO;SE;007;050;03;ABC;".
      return NewTextBuffer(
          Format("$O;BO;SE;%03d;%03u;%02u;%c%c%c;\r\n", ciLoopID, ciPower, ciThird, ciABC[0], ciABC[1], ciABC[2]));
  }
}

DecodeResult cmd_O::Decode(CBuffer* aBuffer, cmd_O** aCommand, uint32_t* aConsumed) {
  *aCommand = nullptr;
  std::vector<std::string> lPieces;
  DecodeResult lResult = ReadPieces(aBuffer, "$O", &lPieces, nullptr, aConsumed);
  if (lResult != DecodeResult_Decoded) return lResult;
  // Option and subkeyword are both needed. With fewer than two pieces the unsigned "size() - 2"
  // below would wrap.
  if (lPieces.size() < 2) return DecodeResult_Decoded;
  const std::string& lOption = lPieces[0];
  const std::string& lSub = lPieces[1];
  if (lOption == "DE") {
    // Of the "DE" forms, "GPS" alone yields a command when read; other subkeywords fail the
    // assertion and leave the command null while the line is still consumed.
    if (lSub == "GPS") {
      *aCommand = new cmd_O("DE", "GPS", "", "", "");
    } else {
      VELKOR_ASSERT_FAILED("0");
    }
  } else if (lOption == "TR") {
    if (lSub != "SG" && lSub != "AR") {
      VELKOR_ASSERT_FAILED("0");
    } else if (lPieces.size() - 2 != 1) {
      VELKOR_ASSERT_FAILED("liAllParams.size()==1");
    } else {
      *aCommand = new cmd_O("TR", lSub.c_str(), static_cast<uint8_t>(ToInt(lPieces[2])));
    }
  } else if (lOption == "BO") {
    if (lSub != "SE") {
      VELKOR_ASSERT_FAILED("0");
    } else if (lPieces.size() - 2 != 4) {
      VELKOR_ASSERT_FAILED("liAllParams.size()==4");
    } else if (lPieces[5].size() < 3) {
      // Too short to hold the three characters: refused rather than read beyond the piece.
      VELKOR_ASSERT_FAILED("strlen(lpABC)>=3");
    } else {
      const std::string& lABC = lPieces[5];
      *aCommand = new cmd_O("BO", "SE", ToInt(lPieces[2]), static_cast<uint8_t>(ToInt(lPieces[3])),
                            static_cast<uint8_t>(ToInt(lPieces[4])), lABC[0], lABC[1], lABC[2]);
    }
  } else {
    VELKOR_ASSERT_FAILED("0");
  }
  return DecodeResult_Decoded;
}

// ---------------------------------------------------------------------------------------------
cmd_B::cmd_B(uint8_t aLoopNumber, const char* aiszDecoderID, const char* aiszLoopName, int32_t aLoopID, int32_t aPower,
             uint8_t aNumber, char aChar1, char aChar2, int32_t aValue)
    : CCeresCommand("$B"),
      ciLoopNumber(aLoopNumber),
      ciLoopID(aLoopID),
      ciPower(aPower),
      ciNumber(aNumber),
      ciChar1(aChar1),
      ciChar2(aChar2),
      ciValue(aValue) {
  codec::CopyText(ciszDecoderID, sizeof(ciszDecoderID), aiszDecoderID, "strlen(aiszDecoderID) < sizeof(ciszDecoderID)");
  codec::CopyText(ciszLoopName, sizeof(ciszLoopName), aiszLoopName, "strlen(aiszLoopName) < sizeof(ciszLoopName)");
}

cmd_B::~cmd_B() = default;

CBuffer* cmd_B::Encode() {
  // An empty decoder ID marks the short form, which holds just the loop number and a zero: loop 5
  // gives "$B;05;00". Unlike the long form, it has no ";" before the line end.
  if (ciszDecoderID[0] == '\0') return NewTextBuffer(Format("$B;%02d;%02d\r\n", ciLoopNumber, 0));
  return NewTextBuffer(Format("$B;%s;%s;%03d;%03d;%02d;%c%c;%03d;\r\n", ciszDecoderID, ciszLoopName, ciLoopID, ciPower,
                              ciNumber, ciChar1, ciChar2, ciValue));
}

DecodeResult cmd_B::Decode(CBuffer* aBuffer, cmd_B** aCommand, uint32_t* aConsumed) {
  *aCommand = nullptr;
  std::vector<std::string> lPieces;
  std::string lBody;
  DecodeResult lResult = ReadPieces(aBuffer, "$B", &lPieces, &lBody, aConsumed);
  if (lResult != DecodeResult_Decoded) return lResult;
  int lLoopNumber = 0;
  int lZero = 0;
  // The short form is tried on the raw body, before the pieces are counted. Both numbers must
  // convert, but the second is not kept. The command is built with an empty decoder ID, so Encode
  // writes the short form again.
  if (sscanf(lBody.c_str(), "%02d;%02d", &lLoopNumber, &lZero) == 2) {
    *aCommand = new cmd_B(static_cast<uint8_t>(lLoopNumber), "", "", 0, 0, 0, '0', '1', 0);
    return DecodeResult_Decoded;
  }
  // The long form closes each of its seven fields with ";". Another count is refused before the
  // pieces are read by index.
  if (lPieces.size() != 7) {
    VELKOR_ASSERT_FAILED("liAllParams.size()==7");
    return DecodeResult_Decoded;
  }
  // The piece count says nothing about the length of a piece, and two characters of this one are
  // read directly.
  if (lPieces[5].size() < 2) {
    // Too short to hold the two characters: refused rather than read beyond the piece.
    VELKOR_ASSERT_FAILED("strlen(lpAB)>=2");
    return DecodeResult_Decoded;
  }
  *aCommand = new cmd_B(0, lPieces[0].c_str(), lPieces[1].c_str(), ToInt(lPieces[2]), ToInt(lPieces[3]),
                        static_cast<uint8_t>(ToInt(lPieces[4])), lPieces[5][0], lPieces[5][1], ToInt(lPieces[6]));
  return DecodeResult_Decoded;
}

// ---------------------------------------------------------------------------------------------
cmd_G::cmd_G(const char* aiszText1, const char* aiszText2, const char* aiszText3, const char* aiszText4,
             const char* aiszText5, uint64_t aNumber)
    : CCeresCommand("$G"), ciNumber(aNumber) {
  codec::CopyText(ciszText1, sizeof(ciszText1), aiszText1, "strlen(aiszText1) < sizeof(ciszText1)");
  codec::CopyText(ciszText2, sizeof(ciszText2), aiszText2, "strlen(aiszText2) < sizeof(ciszText2)");
  codec::CopyText(ciszText3, sizeof(ciszText3), aiszText3, "strlen(aiszText3) < sizeof(ciszText3)");
  codec::CopyText(ciszText4, sizeof(ciszText4), aiszText4, "strlen(aiszText4) < sizeof(ciszText4)");
  codec::CopyText(ciszText5, sizeof(ciszText5), aiszText5, "strlen(aiszText5) < sizeof(ciszText5)");
}

cmd_G::~cmd_G() = default;

CBuffer* cmd_G::Encode() {
  // PRIu64 expands to the right length modifier for a 64-bit number on each platform; a plain "%u"
  // or "%lu" would not fit everywhere.
  return NewTextBuffer(
      Format("$G;%s;%s;%s;%s;%s;%" PRIu64 ";\r\n", ciszText1, ciszText2, ciszText3, ciszText4, ciszText5, ciNumber));
}

DecodeResult cmd_G::Decode(CBuffer* aBuffer, cmd_G** aCommand, uint32_t* aConsumed) {
  *aCommand = nullptr;
  std::vector<std::string> lPieces;
  DecodeResult lResult = ReadPieces(aBuffer, "$G", &lPieces, nullptr, aConsumed);
  if (lResult != DecodeResult_Decoded) return lResult;
  // Five texts and one number are expected, matching what Encode writes. The number goes through
  // ToU64 rather than ToInt because the field has 64 bits.
  if (lPieces.size() != 6) {
    VELKOR_ASSERT_FAILED("liAllParams.size()==6");
    return DecodeResult_Decoded;
  }
  *aCommand = new cmd_G(lPieces[0].c_str(), lPieces[1].c_str(), lPieces[2].c_str(), lPieces[3].c_str(),
                        lPieces[4].c_str(), codec::ToU64(lPieces[5]));
  return DecodeResult_Decoded;
}

// ---------------------------------------------------------------------------------------------
cmd_RC::cmd_RC(int32_t aNumber, const char* aiszText, int32_t aNumber2, int32_t aNumber3, int32_t aNumber4)
    : CCeresCommand("RC"), ciNumber(aNumber), ciNumber2(aNumber2), ciNumber3(aNumber3), ciNumber4(aNumber4) {
  codec::CopyText(ciszText, sizeof(ciszText), aiszText, "strlen(aiszText) < sizeof(ciszText)");
}

cmd_RC::~cmd_RC() = default;

CBuffer* cmd_RC::Encode() {
  // The text is right-aligned in a field of 10 characters, padded with blanks on the left. No ";"
  // stands between the keyword and the first number.
  return NewTextBuffer(Format("RC%d;%10s;%d;%d;%d\r\n", ciNumber, ciszText, ciNumber2, ciNumber3, ciNumber4));
}

DecodeResult cmd_RC::Decode(CBuffer* aBuffer, cmd_RC** aCommand, uint32_t* aConsumed) {
  *aCommand = nullptr;
  DecodeResult lResult = CheckKeyword(aBuffer, "RC", aConsumed);
  if (lResult != DecodeResult_Decoded) return lResult;
  std::string lBody;
  lResult = ceres::ReadLine(aBuffer, 2, false, &lBody, aConsumed);
  if (lResult != DecodeResult_Decoded) return lResult;
  int lNumber = 0, lNumber2 = 0, lNumber3 = 0, lNumber4 = 0;
  // Ten characters and the terminator: this size belongs to the "%10s" below, and widening one
  // without the other would write past the array.
  char lText[11] = "";
  // The number of converted fields is not checked. Scanning stops at the first field that does not
  // fit, the remaining ones keep 0 or the empty text, and a command is created in either case.
  sscanf(lBody.c_str(), "%d;%10s;%d;%d;%d", &lNumber, lText, &lNumber2, &lNumber3, &lNumber4);
  *aCommand = new cmd_RC(lNumber, lText, lNumber2, lNumber3, lNumber4);
  return DecodeResult_Decoded;
}

// ---------------------------------------------------------------------------------------------
cmd_ModeTest::cmd_ModeTest(int32_t aNumber1, int32_t aNumber2, int32_t aNumber3)
    : CCeresCommand("Mode Test"), ciNumber1(aNumber1), ciNumber2(aNumber2), ciNumber3(aNumber3) {}

cmd_ModeTest::~cmd_ModeTest() = default;

CBuffer* cmd_ModeTest::Encode() {
  // Numbers are padded with zeros to at least 2, 2 and 3 digits: 1, 2 and 3 give "Mode Test
  // 01:02:003".
  return NewTextBuffer(Format("Mode Test %02d:%02d:%03d\r\n", ciNumber1, ciNumber2, ciNumber3));
}

DecodeResult cmd_ModeTest::Decode(CBuffer* aBuffer, cmd_ModeTest** aCommand, uint32_t* aConsumed) {
  *aCommand = nullptr;
  DecodeResult lResult = CheckKeyword(aBuffer, "Mode Test", aConsumed);
  if (lResult != DecodeResult_Decoded) return lResult;
  std::string lBody;
  // 9 is the length of "Mode Test". The blank behind it becomes the first byte of the body, where
  // "%d" skips it.
  lResult = ceres::ReadLine(aBuffer, 9, false, &lBody, aConsumed);
  if (lResult != DecodeResult_Decoded) return lResult;
  // -1 marks a number that the line did not deliver: a body of "01:02" gives 1, 2 and -1. The
  // padded digits are read as decimal, so "003" is 3.
  int lNumbers[3] = {-1, -1, -1};
  sscanf(lBody.c_str(), "%d:%d:%d", &lNumbers[0], &lNumbers[1], &lNumbers[2]);
  *aCommand = new cmd_ModeTest(lNumbers[0], lNumbers[1], lNumbers[2]);
  return DecodeResult_Decoded;
}
