/*
 * Recognises Ceres commands in pending bytes and decides what to do with bytes that are none.
 * DecodeAny offers the buffer to one reader after another; the readers use CheckKeyword and, for
 * lines, ReadLine. CCeresStream gives the stream parser its protocol rules: when a waiting line is
 * worth another try, what an overflow drops and how unknown bytes are skipped.
 */
#include "CCeresCommand.h"

#include <cstring>
#include <string>

#include "ATCommands.h"
#include "CBuffer.h"
#include "CeresCommands.h"
#include "CeresLine.h"
#include "CodecText.h"
#include "cmd_P.h"

using codec::Bytes;
using codec::BytesOf;
using codec::TryReader;

namespace ceres {

// The body lies between the keyword (and its ";" if asked for) and the CR LF. "$M;hi" with its
// line end gives body "hi" and 7 consumed bytes; while the line end is missing, *aConsumed stays
// 0.
DecodeResult ReadLine(CBuffer* aBuffer, uint32_t aKeywordLength, bool aSemicolon, std::string* aBody,
                      uint32_t* aConsumed) {
  *aConsumed = 0;
  Bytes lBytes = BytesOf(aBuffer);
  if (lBytes.length <= aKeywordLength) return DecodeResult_NeedMore;
  uint32_t lBodyStart = aKeywordLength;
  if (aSemicolon) {
    VELKOR_ASSERT_TEXT(lBytes.data[aKeywordLength] == ';', "*dataStart == ';'");
    lBodyStart++;
  }
  int64_t lCR = codec::FindCRLF(lBytes, aKeywordLength);
  if (lCR < 0) return DecodeResult_NeedMore;
  // A line ending right behind the keyword would put the body start past the CR, and the unsigned
  // length below would wrap.
  if (lBodyStart > lCR) lBodyStart = static_cast<uint32_t>(lCR);
  *aBody = codec::Text(lBytes, lBodyStart, static_cast<uint32_t>(lCR) - lBodyStart);
  *aConsumed = static_cast<uint32_t>(lCR) + 2;
  return DecodeResult_Decoded;
}

}  // namespace ceres

CCeresCommand::CCeresCommand(const char* aKeyword) {
  // The longest keyword, "Mode Test", fills the ten bytes exactly with its terminator.
  codec::CopyText(ciszKeyword, sizeof(ciszKeyword), aKeyword, "strlen(aKeyword) < sizeof(ciszKeyword)");
}

CCeresCommand::~CCeresCommand() = default;

CBuffer* CCeresCommand::Encode() { return codec::NewTextBuffer(ciszKeyword); }

DecodeResult CCeresCommand::CheckKeyword(CBuffer* aBuffer, const char* aKeyword, uint32_t* aConsumed) {
  return codec::MatchPrefix(BytesOf(aBuffer), aKeyword, aConsumed);
}

DecodeResult CCeresCommand::DecodeAny(CCeresCommand** aCommand, uint32_t* aConsumed, CBuffer* aBuffer) {
  *aCommand = nullptr;
  *aConsumed = 0;
  bool lNeedMore = false;
#define CERES_TRY(type)                                                                           \
  if (TryReader(&type::Decode, aBuffer, aCommand, aConsumed, &lNeedMore) == DecodeResult_Decoded) \
    return DecodeResult_Decoded;
  // Order matters where one keyword begins another: "$S" also matches "$ST", so cmd_ST has to come
  // before cmd_S.
  CERES_TRY(cmd_ST)
  CERES_TRY(cmd_AR)
  CERES_TRY(cmd_VA)
  CERES_TRY(cmd_NV)
  CERES_TRY(cmd_M)
  CERES_TRY(cmd_FA)
  CERES_TRY(cmd_FI)
  CERES_TRY(cmd_B)
  CERES_TRY(cmd_P)
  CERES_TRY(cmd_TE)
  CERES_TRY(cmd_LV)
  CERES_TRY(cmd_CK)
  CERES_TRY(cmd_CP)
  CERES_TRY(cmd_ModeTest)
  CERES_TRY(cmd_RC)
  CERES_TRY(cmd_S)
  CERES_TRY(cmd_O)
  CERES_TRY(cmd_G)
  CERES_TRY(cmd_T)
#undef CERES_TRY
  *aConsumed = 0;
  // A reader that waits does not stop the later ones; its request counts only when none of them
  // decodes.
  return lNeedMore ? DecodeResult_NeedMore : DecodeResult_NotThis;
}

// ---------------------------------------------------------------------------------------------
uint32_t CCeresStream::OverflowDrop(const Bytes& aBytes) const {
  // The length must not be below the limit, or the subtraction wraps. With 4 bytes of excess and
  // the next "$" at index 10, 10 bytes go; without a "$", everything goes.
  int64_t lNext = codec::FindByte(aBytes, '$', aBytes.length - kMaxPendingBytes);
  return lNext > 0 ? static_cast<uint32_t>(lNext) : aBytes.length;
}

bool CCeresStream::MayComplete(const Bytes& aBytes, uint32_t aFrom) const {
  // The longest keyword ("Mode Test") decides which reader waits.
  if (aFrom < 9) return true;
  const bool lCutByNext = (aBytes.length >= 2 && memcmp(aBytes.data, "$P", 2) == 0) ||
                          (aBytes.length >= 3 && memcmp(aBytes.data, "$CP", 3) == 0);
  // Bytes before aFrom are not looked at again, so aFrom must not lie behind a CR still waiting
  // for its LF.
  for (uint32_t i = aFrom; i < aBytes.length; ++i) {
    if (aBytes.data[i] == '\r' && i + 1 < aBytes.length && aBytes.data[i + 1] == '\n') return true;
    if (lCutByNext && aBytes.data[i] == '$') return true;
  }
  return false;
}

uint32_t CCeresStream::SkipUnknown(CBuffer* aPending) const {
  // An AT request holds no "$": only the bytes before the next one are offered to the AT readers,
  // so that garbage costs one pass.
  Bytes lBytes = BytesOf(aPending);
  // The search starts at 1 because a "$" at index 0 belongs to the bytes just refused.
  int64_t lNext = lBytes.length > 1 ? codec::FindByte(lBytes, '$', 1) : -1;
  CBuffer lSegment(0);
  lSegment.Append(lBytes.data, lNext > 0 ? static_cast<uint32_t>(lNext) : lBytes.length, true, 500);
  CATRequest* lRequest = nullptr;
  uint32_t lConsumed = 0;
  if (CATRequest::DecodeAny(&lRequest, &lConsumed, &lSegment) == DecodeResult_Decoded) {
    // The unlock request carries the access code: it never reaches the log.
    std::string lText;
    if (CAT_UNLOCK* lUnlock = dynamic_cast<CAT_UNLOCK*>(lRequest)) {
      lText = lUnlock->MaskedText();
    } else {
      CBuffer* lEncoded = lRequest->Encode();
      lText = codec::Text(BytesOf(lEncoded), 0, lEncoded->GetUsefulLength());
      delete lEncoded;
    }
    LogSystem("Caught unexpected ATRequest on TCP link: %s", lText.c_str());
    delete lRequest;
    // At least one byte is dropped, so the same request cannot be found again forever.
    return lConsumed != 0 ? lConsumed : 1;
  }
  if (lNext > 0) {
    LogSystem("CCeresCommandParser ? : %s\n", codec::Text(lBytes, 0, static_cast<uint32_t>(lNext)).c_str());
    return static_cast<uint32_t>(lNext);
  }
  LogSystem("CCeresCommandParser ?? : %s\n", codec::Text(lBytes, 0, lBytes.length).c_str());
  return lBytes.length;
}
