/*
 * Reads the token bytes of a BIFF8 cell formula, writes them back and renders them as R1C1 text.
 * Parsing cuts the bytes into tokens, each owning a copy of its bytes with one view pointer set to
 * tell its kind. Whatever is not cut into tokens is kept raw, so that writing can append it after
 * them. The text conversion runs over the same token list, passing operands through a small queue,
 * and is refused when raw bytes were kept.
 */
#include "CCellParsedFormula.h"

#include <cstdio>
#include <string>

namespace {

struct TokenKind {
  uint8_t first;
  unsigned length;
};

}  // namespace

CPtg::CPtg()
    : cpBytes(nullptr), cpPtgRef(nullptr), cpPtgAdd(nullptr), cpPtgSub(nullptr), cpPtgMul(nullptr),
      cpPtgDiv(nullptr), cpPtgExp(nullptr), cpPtgArea(nullptr), cpPtgAttrSum(nullptr), cpPtgInt(nullptr),
      cpPtgNum(nullptr) {}

// The views point into cpBytes, so it is the one allocation to free.
CPtg::~CPtg() { delete cpBytes; }

// Clears all views together with the buffer: one left set would dangle and would also make the
// token pass for two kinds.
void CPtg::Reset() {
  delete cpBytes;
  cpBytes = nullptr;
  cpPtgRef = cpPtgAdd = cpPtgSub = cpPtgMul = cpPtgDiv = cpPtgExp = cpPtgArea = cpPtgAttrSum = cpPtgInt = cpPtgNum =
      nullptr;
}

// Makes a zero-filled token with only its first byte set; the caller fills in the operands through
// the returned pointer, which is also stored in the kind's view.
unsigned char* CPtg::Make(unsigned length, uint8_t first, unsigned char** view) {
  Reset();
  cpBytes = new CBuffer(length);
  cpBytes->SetUsefulLength(length);
  memset(cpBytes->GetBuffer(), 0, length);
  cpBytes->GetBuffer()[0] = first;
  *view = cpBytes->GetBuffer();
  return *view;
}

unsigned char* CPtg::MakePtgRef() { return Make(5, 0x24, &cpPtgRef); }
unsigned char* CPtg::MakePtgAdd() { return Make(1, 0x03, &cpPtgAdd); }
unsigned char* CPtg::MakePtgSub() { return Make(1, 0x04, &cpPtgSub); }
unsigned char* CPtg::MakePtgMul() { return Make(1, 0x05, &cpPtgMul); }
unsigned char* CPtg::MakePtgDiv() { return Make(1, 0x06, &cpPtgDiv); }
unsigned char* CPtg::MakePtgArea() { return Make(9, 0x25, &cpPtgArea); }
unsigned char* CPtg::MakePtgAttrSum() {
  unsigned char* p = Make(4, 0x19, &cpPtgAttrSum);
  // This second byte marks the attribute token as a sum; Parse accepts 0x19 with no other value
  // here.
  p[1] = 0x10;
  return p;
}
unsigned char* CPtg::MakePtgNum() { return Make(9, 0x1f, &cpPtgNum); }
unsigned char* CPtg::MakePtgInt() { return Make(3, 0x1e, &cpPtgInt); }

// Returns 0 on success, 3 when the bytes are too few and 1 for a token that is not supported. The
// token's old contents are replaced only after all checks have passed.
int CPtg::Parse(const unsigned char* data, unsigned size) {
  if (!data || size == 0) return 3;
  unsigned length = 0;
  unsigned char** view = nullptr;
  switch (data[0]) {
    case 0x24:
    // Both first bytes share one view; the copy keeps the byte that was read, so Write gives back
    // the same one.
    case 0x44:
      length = 5;
      view = &cpPtgRef;
      break;
    case 0x02:
      length = 5;
      view = &cpPtgExp;
      break;
    case 0x03:
      length = 1;
      view = &cpPtgAdd;
      break;
    case 0x04:
      length = 1;
      view = &cpPtgSub;
      break;
    case 0x05:
      length = 1;
      view = &cpPtgMul;
      break;
    case 0x06:
      length = 1;
      view = &cpPtgDiv;
      break;
    case 0x25:
      length = 9;
      view = &cpPtgArea;
      break;
    case 0x19:
      if (size < 2) return 3;
      if (data[1] != 0x10) {
        VELKOR_ASSERT_FAILED("0");
        return 1;
      }
      length = 4;
      view = &cpPtgAttrSum;
      break;
    case 0x1e:
      length = 3;
      view = &cpPtgInt;
      break;
    case 0x1f:
      length = 9;
      view = &cpPtgNum;
      break;
    default:
      LogSystem("libOrvo does not support a part of a Formula");
      return 1;
  }
  // A token is never read past the bytes that remain from its position.
  if (size < length) return 3;
  Reset();
  cpBytes = new CBuffer(length);
  cpBytes->Append(data, length, true, biff::kGrowStep);
  *view = cpBytes->GetBuffer();
  return 0;
}

int CPtg::Write(CBuffer* b) {
  if (cpBytes) biff::Put(b, cpBytes->GetBuffer(), cpBytes->GetUsefulLength());
  return 0;
}

unsigned CPtg::GetFullBinarySize() { return cpBytes ? cpBytes->GetUsefulLength() : 0; }

// ---------------------------------------------------------------------------------------------
CCellParsedFormula::CCellParsedFormula() : ciCce(0), cpExtraData(nullptr), cpR1C1Text(nullptr) {}

CCellParsedFormula::~CCellParsedFormula() {
  delete cpExtraData;
  ciTokens.deleteAll();
  delete cpR1C1Text;
}

// The first two bytes give the length of the token part. With ciCce 11, two references and an
// addition move pos to 5, 10 and 11, which ends the loop. Each accepted token has at least one
// byte, so the loop always advances.
int CCellParsedFormula::Parse(const unsigned char* data, unsigned size) {
  if (!data || size < 2) return 3;
  ciCce = biff::U16(data);
  const unsigned char* tokens = data + 2;
  unsigned dataSize = size - 2;
  ciTokens.deleteAll();
  unsigned pos = 0;
  int result = 0;
  while (pos < ciCce) {
    CPtg* token = new CPtg();
    int r = token->Parse(tokens + pos, dataSize - pos);
    if (r != 0) {
      // Not in the list yet, so deleteAll would not free it.
      delete token;
      result = r;
      break;
    }
    ciTokens.push_back(token);
    pos += token->GetFullBinarySize();
  }
  if (result == 0) VELKOR_ASSERT_TEXT(pos <= ciCce, "subSize==0");
  delete cpExtraData;
  cpExtraData = nullptr;
  // Holds both after an unsupported token, whose bytes start at pos, and when data follows the
  // token part.
  if (pos < dataSize) {
    printf("Formula not entirely implemented for now.\n");
    cpExtraData = new CBuffer(dataSize - pos);
    cpExtraData->Append(tokens + pos, dataSize - pos, true, biff::kGrowStep);
  }
  return result;
}

int CCellParsedFormula::Write(CBuffer* apBuffer) {
  unsigned len = apBuffer->GetUsefulLength();
  // The length goes out as stored, not derived from the tokens, so a change to the token list
  // needs ciCce set to match.
  biff::PutU16(apBuffer, ciCce);
  for (auto it = ciTokens.begin(); it != ciTokens.end(); ++it) (*it)->Write(apBuffer);
  if (cpExtraData) biff::Put(apBuffer, cpExtraData->GetBuffer(), cpExtraData->GetUsefulLength());
  VELKOR_ASSERT(apBuffer->GetUsefulLength() - len == GetFullBinarySize());
  return 0;
}

unsigned CCellParsedFormula::GetFullBinarySize() {
  unsigned size = 2;
  for (auto it = ciTokens.begin(); it != ciTokens.end(); ++it) size += (*it)->GetFullBinarySize();
  if (cpExtraData) size += cpExtraData->GetUsefulLength();
  return size;
}

namespace {

// Operand queue of the R1C1 conversion: first in, first out, at most two texts.
class OperandQueue {
 public:
  // A third text is refused and the queue stays as it was.
  bool Add(const std::string& text) {
    bool ok = ciCount < 2;
    if (ok) cItems[ciCount++] = text;
    VELKOR_ASSERT_TEXT(ok, "stackErr == VELKORERR_Success");
    return ok;
  }
  bool Take(std::string* out) {
    bool ok = ciCount > 0;
    VELKOR_ASSERT_TEXT(ok, "stackErr == VELKORERR_Success");
    if (!ok) return false;
    *out = cItems[0];
    cItems[0] = cItems[1];
    ciCount--;
    return true;
  }
  unsigned size() const { return ciCount; }

 private:
  std::string cItems[2];
  unsigned ciCount = 0;
};

// One coordinate: "R"/"C" with the offset in brackets (nothing when 0), or the absolute number.
std::string Part(char letter, unsigned value0, unsigned base1, bool relative) {
  if (!relative) return biff::Format("%c%u", letter, value0 + 1);
  long offset = long(value0) + 1 - long(base1);
  if (offset == 0) return std::string(1, letter);
  return biff::Format("%c[%ld]", letter, offset);
}

}  // namespace

// Row and column are those of the formula's cell, counted from 1. The result belongs to this
// object and is kept, so later calls return the text made for the first cell.
const char* CCellParsedFormula::ToR1C1Text(unsigned row, unsigned column) {
  if (cpR1C1Text) return reinterpret_cast<const char*>(cpR1C1Text->GetBuffer());
  if (cpExtraData) return nullptr;
  OperandQueue queue;
  for (auto it = ciTokens.begin(); it != ciTokens.end(); ++it) {
    CPtg* t = *it;
    if (t->cpPtgRef) {
      const unsigned char* p = t->cpPtgRef;
      uint16_t rw = biff::U16(p + 1), col = biff::U16(p + 3);
      // The column field also carries the flags: 0x8000 makes the row relative, 0x4000 the column.
      // Thus 0xC002 is column index 2 with both relative.
      queue.Add(Part('R', rw, row, col & 0x8000) + Part('C', col & 0x3FFF, column, col & 0x4000));
    } else if (t->cpPtgArea) {
      const unsigned char* p = t->cpPtgArea;
      uint16_t rwFirst = biff::U16(p + 1), rwLast = biff::U16(p + 3);
      uint16_t colFirst = biff::U16(p + 5) & 0x3FFF, colLast = biff::U16(p + 7) & 0x3FFF;
      queue.Add(Part('R', rwFirst, row, true) + Part('C', colFirst, column, true) + ":" + Part('R', rwLast, row, true) +
                Part('C', colLast, column, true));
    } else if (t->cpPtgAttrSum) {
      std::string text = "SUM(", operand;
      bool first = true;
      // The sum takes everything queued, oldest first, and its text becomes the next operand.
      while (queue.size() > 0 && queue.Take(&operand)) {
        if (!first) text += ";";
        text += operand;
        first = false;
      }
      text += ")";
      queue.Add(text);
    } else if (t->cpPtgInt) {
      queue.Add(biff::Format("%d", int(biff::U16(t->cpPtgInt + 1))));
    } else if (t->cpPtgNum) {
      queue.Add(biff::Format("%lf", biff::Double(t->cpPtgNum + 1)));
    } else if (t->cpPtgAdd || t->cpPtgSub || t->cpPtgMul || t->cpPtgDiv) {
      const char* symbol = t->cpPtgAdd ? "+" : t->cpPtgSub ? "-" : t->cpPtgMul ? "*" : "/";
      VELKOR_ASSERT_TEXT(queue.size() == 2, "lpStack->size() == 2");
      std::string left, right;
      // The text queued earlier comes out first and is the left operand, which matters for "-" and
      // "/".
      bool haveLeft = queue.Take(&left);
      bool haveRight = queue.Take(&right);
      if (haveLeft && haveRight) queue.Add(left + symbol + right);
    } else {
      VELKOR_ASSERT_FAILED("0");
    }
  }
  VELKOR_ASSERT_TEXT(queue.size() == 1, "lpStack->size() == 1");
  std::string text = "=", operand;
  // With nothing queued the text is just "=".
  if (queue.size() > 0 && queue.Take(&operand)) text += operand;
  cpR1C1Text = new CBuffer(0);
  cpR1C1Text->AppendString(text.c_str(), true, biff::kGrowStep);
  return reinterpret_cast<const char*>(cpR1C1Text->GetBuffer());
}
