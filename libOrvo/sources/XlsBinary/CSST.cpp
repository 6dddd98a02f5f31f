/*
 * Reads and writes the shared string table across record limits and works out where each string
 * starts without writing it. SstEmitter decides every split: given a buffer it writes records,
 * given none it just counts, so sizes and positions follow the same steps as the bytes. Layout
 * runs it in both ways; the counting run resumes after the last string already laid out. For
 * reading, PieceReader walks the payloads and ReadSplitString joins each string into one unsplit
 * image for the string class to parse.
 */
#include "CSST.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

// Lays the table out in records of at most CSST::MaxPayload bytes, as [MS-XLS] asks: a string's
// header and its first character stay together; characters that do not fit go on in a CONTINUE
// record that starts with a flags byte (bit 0: 16-bit characters); format runs are never split.
class SstEmitter {
 public:
  // The three numbers let a counting run resume where an earlier one stopped. A null out means
  // nothing is stored or written.
  SstEmitter(CBuffer* out, unsigned recordStart, unsigned payload, unsigned largest)
      : cpOut(out), ciRecordStart(recordStart), ciPayload(payload), ciLargest(largest) {}

  unsigned RecordStart() const { return ciRecordStart; }
  unsigned Payload() const { return ciPayload; }
  unsigned Largest() const { return ciLargest; }

  void Put(const unsigned char* bytes, unsigned n) {
    // Bytes are held in ciCurrent because the record header goes out first and needs the final
    // payload size. When counting, bytes may be null, as it is not read.
    if (cpOut) ciCurrent.append(reinterpret_cast<const char*>(bytes), n);
    ciPayload += n;
  }

  // Ends the current record; the next bytes go into a new CONTINUE record.
  void NextRecord() {
    // Flush must come before ciRecordStart moves, since a start of 0 is what marks the SST record.
    // After a full first record the next start is 4 + 8224 = 8228.
    Flush();
    ciLargest = std::max(ciLargest, ciPayload);
    ciRecordStart += CRecord::HeaderSize + ciPayload;
    ciPayload = 0;
  }

  // Leaves ciPayload as it is; NextRecord resets it. The last record has no NextRecord after it,
  // so Layout calls Flush itself.
  void Flush() {
    if (!cpOut) return;
    biff::PutU16(cpOut, ciRecordStart == 0 ? RecordType_SST : RecordType_Continue);
    biff::PutU16(cpOut, uint16_t(ciPayload));
    if (!ciCurrent.empty()) biff::Put(cpOut, ciCurrent.data(), unsigned(ciCurrent.size()));
    ciCurrent.clear();
  }

  // Lays out one string; position and recordOffset receive where it starts.
  void String(CXLUnicodeRichExtendedString* s, uint32_t* position, uint16_t* recordOffset) {
    const uint8_t flags = s->GetFlags();
    const unsigned width = (flags & 1) ? 2 : 1;
    const unsigned cch = s->GetNumChars();
    // Character count (2) and flags (1), then 2 bytes for the run count and 4 for the size of the
    // extended data when their bits are set: 3 to 9 bytes.
    const unsigned header = 3 + ((flags & 8) ? 2 : 0) + ((flags & 4) ? 4 : 0);
    const unsigned runs = s->GetRunCount();
    unsigned ext = s->GetExtRstSize();
    CBuffer image(0);
    const unsigned char* p = nullptr;
    // The image is built just for writing. When counting, p stays null and the steps below use
    // lengths alone.
    if (cpOut) {
      s->Write(&image);
      p = image.GetBuffer();
    }
    auto take = [&](unsigned n) {
      Put(p, n);
      if (p) p += n;
    };
    // An 8-bit string with a 3-byte header needs 4 free bytes, a 16-bit one 5, and an empty one
    // its header alone. The position is taken after this step, so it refers to the record that
    // really holds the start.
    if (Room() < header + (cch ? width : 0)) NextRecord();
    *position = ciRecordStart + CRecord::HeaderSize + ciPayload;
    *recordOffset = uint16_t(CRecord::HeaderSize + ciPayload);
    take(header);
    unsigned left = cch;
    // Example: 9000 8-bit characters as the table's first string. The counts and header take 11
    // bytes, so 8213 characters fill the SST record; the other 787 go into a CONTINUE record whose
    // payload, with its flags byte, is 788.
    while (left) {
      // The division rounds down, so a single free byte is left unused rather than given half of a
      // 16-bit character.
      unsigned fit = Room() / width;
      if (fit == 0) {
        NextRecord();
        const unsigned char continuedFlags = width == 2 ? 1 : 0;
        // The flags byte uses payload too: 8223 bytes remain, enough for 8223 narrow or 4111 wide
        // characters.
        Put(&continuedFlags, 1);
        continue;
      }
      const unsigned n = std::min(fit, left);
      take(n * width);
      left -= n;
    }
    for (unsigned i = 0; i < runs; i++) {
      // Up to 3 bytes may stay unused here. No flags byte follows, because just a continuation of
      // characters starts with one.
      if (Room() < 4) NextRecord();
      take(4);
    }
    // Extended data may be cut at any byte, so each record is filled to the end.
    while (ext) {
      if (Room() == 0) NextRecord();
      const unsigned n = std::min(Room(), ext);
      take(n);
      ext -= n;
    }
  }

 private:
  // Unsigned, so ciPayload must not pass MaxPayload; String checks the room before each take.
  unsigned Room() const { return CSST::MaxPayload - ciPayload; }

  CBuffer* cpOut;
  std::string ciCurrent;
  unsigned ciRecordStart;
  unsigned ciPayload;
  unsigned ciLargest;
};

// Reads bytes across the payloads of an SST record and its CONTINUE records.
class PieceReader {
 public:
  PieceReader(const unsigned char* const* pieces, const unsigned* sizes, unsigned count)
      : cpPieces(pieces), cpSizes(sizes), ciCount(count) {}

  unsigned Left() const { return ciPiece < ciCount ? cpSizes[ciPiece] - ciOffset : 0; }
  // Valid while a piece is current; callers test Left or NextPiece first.
  const unsigned char* Here() const { return cpPieces[ciPiece] + ciOffset; }
  // n must not exceed Left(), or the next Left() wraps to a huge number.
  void Skip(unsigned n) { ciOffset += n; }
  // Moves to the start of the next piece; false when there is none.
  bool NextPiece() {
    if (ciPiece >= ciCount) return false;
    ciPiece++;
    ciOffset = 0;
    return ciPiece < ciCount;
  }
  // Also steps over used-up and empty pieces, so a string that begins a CONTINUE record is then
  // read from that record's first byte.
  bool AtEnd() {
    while (ciPiece < ciCount && Left() == 0) NextPiece();
    return ciPiece >= ciCount;
  }
  // n bytes that may run over piece boundaries; false when the pieces end first.
  bool Bytes(unsigned n, std::string* out) {
    while (n) {
      // An empty piece gives k = 0 below and the loop goes on to the next one. Bytes already
      // copied stay in out on failure.
      if (Left() == 0 && !NextPiece()) return false;
      const unsigned k = std::min(n, Left());
      out->append(reinterpret_cast<const char*>(Here()), k);
      Skip(k);
      n -= k;
    }
    return true;
  }

 private:
  const unsigned char* const* cpPieces;
  const unsigned* cpSizes;
  unsigned ciCount;
  unsigned ciPiece = 0;
  unsigned ciOffset = 0;
};

// One string read from the pieces, returned as the contiguous bytes of a single-record string (the
// characters widened to 16 bits when any part of them is stored so). Empty when the string is cut.
std::string ReadSplitString(PieceReader& r) {
  // The header must lie within one piece. A successful result has at least these 3 bytes, even for
  // a string of no characters, so an empty result can stand for failure.
  if (r.Left() < 3) return std::string();
  const unsigned char* h = r.Here();
  const uint16_t cch = biff::U16(h);
  const uint8_t flags = h[2];
  const unsigned headerSize = 3 + ((flags & 8) ? 2 : 0) + ((flags & 4) ? 4 : 0);
  if (r.Left() < headerSize) return std::string();
  const uint16_t runs = (flags & 8) ? biff::U16(h + 3) : 0;
  const uint32_t ext = (flags & 4) ? biff::U32(h + 3 + ((flags & 8) ? 2 : 0)) : 0;
  std::string header(reinterpret_cast<const char*>(h), headerSize);
  r.Skip(headerSize);

  std::vector<uint16_t> chars;
  chars.reserve(cch);
  bool high = flags & 1;
  bool anyHigh = high;
  unsigned left = cch;
  while (left) {
    // Reached just while characters are missing. If the last character ends a piece exactly, no
    // flags byte is taken and the runs start at the next piece's first byte.
    if (r.Left() == 0) {
      if (!r.NextPiece() || r.Left() == 0) return std::string();
      // Each piece sets its own width: a string may start with 8-bit characters and go on with
      // 16-bit ones. All are kept as 16-bit values until the final width is known.
      high = *r.Here() & 1;
      anyHigh = anyHigh || high;
      r.Skip(1);
      continue;
    }
    const unsigned width = high ? 2 : 1;
    const unsigned n = std::min(left, r.Left() / width);
    // A lone byte where a 16-bit character is due counts as a cut string.
    if (n == 0) return std::string();
    const unsigned char* p = r.Here();
    for (unsigned i = 0; i < n; i++) chars.push_back(high ? biff::U16(p + 2 * i) : p[i]);
    r.Skip(n * width);
    left -= n;
  }
  std::string tail;
  if (!r.Bytes(4u * runs, &tail) || !r.Bytes(ext, &tail)) return std::string();

  // The character count stays valid because it counts characters, not bytes; just the width bit
  // has to match the joined form.
  header[2] = char(anyHigh ? (flags | 1) : (flags & ~1));
  std::string out = header;
  for (uint16_t c : chars) {
    out += char(c & 0xFF);
    if (anyHigh) out += char(c >> 8);
  }
  return out + tail;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
CSST::CSST() : CRecord(RecordType_SST), cstTotal(0), cstUnique(0) { ResetLayout(); }

CSST::~CSST() { ciStrings.deleteAll(); }

void CSST::SetDefault() { cstTotal = cstUnique = 0; }

void CSST::ResetLayout() {
  ciLaidOut = 0;
  cpLastLaidOut = nullptr;
  // The payload starts at 8 because the two counts come before the first string.
  ciState = LayoutState{0, 8, 0};
  ciStringPositions.clear();
  ciStringRecordOffsets.clear();
}

void CSST::Layout(CBuffer* out) {
  if (out) {
    // Writing starts from nothing and leaves the cached layout alone. The payload starts at 0
    // here, as putting the counts adds their 8 bytes.
    SstEmitter e(out, 0, 0, 0);
    unsigned char counts[8];
    // Low byte first, whatever the byte order of the machine.
    for (int i = 0; i < 4; i++) {
      counts[i] = uint8_t(cstTotal >> (8 * i));
      counts[4 + i] = uint8_t(cstUnique >> (8 * i));
    }
    e.Put(counts, 8);
    uint32_t position;
    uint16_t offset;
    for (auto it = ciStrings.begin(); it != ciStrings.end(); ++it) e.String(*it, &position, &offset);
    e.Flush();
    return;
  }
  // The layout of the strings already laid out stays as long as they are the same strings.
  const unsigned count = ciStrings.count();
  if (count < ciLaidOut) ResetLayout();
  mylist<CXLUnicodeRichExtendedString>::iterator it = ciStrings.begin();
  if (ciLaidOut) {
    it = ciStrings.rbegin();
    // Walks back from the end over the new strings: with 5 strings and 3 laid out, two steps lead
    // to the third.
    for (unsigned i = count; i > ciLaidOut; i--) --it;
    // Just the last laid-out string is compared, by address. Replacing or changing an earlier
    // string goes unnoticed, so code that does so must call ResetLayout.
    if (*it == cpLastLaidOut) {
      ++it;
    } else {
      ResetLayout();
      it = ciStrings.begin();
    }
  }
  SstEmitter e(nullptr, ciState.recordStart, ciState.payload, ciState.largest);
  for (; it != ciStrings.end(); ++it) {
    uint32_t position;
    uint16_t offset;
    e.String(*it, &position, &offset);
    ciStringPositions.push_back(position);
    ciStringRecordOffsets.push_back(offset);
    cpLastLaidOut = *it;
    ciLaidOut++;
  }
  ciState = LayoutState{e.RecordStart(), e.Payload(), e.Largest()};
}

unsigned CSST::GetFullBinarySize() {
  Layout(nullptr);
  // For the 9000-character example this is 8228 + 4 + 788 = 9020 bytes.
  return ciState.recordStart + HeaderSize + ciState.payload;
}

unsigned CSST::GetLargestPayload() {
  Layout(nullptr);
  // The saved largest value covers closed records, so the current one is compared as well.
  return std::max(ciState.largest, ciState.payload);
}

unsigned CSST::GetStringPosition(unsigned index, unsigned* recordOffset) {
  Layout(nullptr);
  if (index < ciStringPositions.size()) {
    if (recordOffset) *recordOffset = ciStringRecordOffsets[index];
    return ciStringPositions[index];
  }
  if (recordOffset) *recordOffset = HeaderSize + ciState.payload;
  return ciState.recordStart + HeaderSize + ciState.payload;
}

int CSST::Parse(const unsigned char* payload, unsigned size) {
  const unsigned char* pieces[1] = {payload};
  return ParsePieces(pieces, &size, 1);
}

int CSST::ParsePieces(const unsigned char* const* pieces, const unsigned* sizes, unsigned count) {
  // Both counts must lie in the first piece.
  if (count == 0 || !pieces[0] || sizes[0] < 8) return 3;
  PieceReader r(pieces, sizes, count);
  const uint32_t total = biff::U32(r.Here());
  const uint32_t unique = biff::U32(r.Here() + 4);
  r.Skip(8);
  // Strings are collected here first, so a failure frees them and leaves the table as it was.
  std::vector<std::unique_ptr<CXLUnicodeRichExtendedString>> read;
  // The pieces' end stops the loop, not the stored counts, which are kept without being compared
  // to the number of strings read.
  while (!r.AtEnd()) {
    const std::string bytes = ReadSplitString(r);
    if (bytes.empty()) return 1;
    std::unique_ptr<CXLUnicodeRichExtendedString> s(new CXLUnicodeRichExtendedString());
    if (s->Parse(reinterpret_cast<const unsigned char*>(bytes.data()), unsigned(bytes.size())) != 0) return 1;
    read.push_back(std::move(s));
  }
  ciStrings.deleteAll();
  for (auto& s : read) ciStrings.push_back(s.release());
  cstTotal = total;
  cstUnique = unique;
  // Needed even though Layout compares addresses: a new string may be allocated where the old last
  // one was.
  ResetLayout();
  return 0;
}

int CSST::Write(CBuffer* apBuffer) {
  unsigned len = apBuffer->GetUsefulLength();
  // Layout writes the record headers itself, as their number depends on the splits.
  Layout(apBuffer);
  CheckWritten(apBuffer, len);
  return 0;
}

void CSST::DumpXml(CXmlElement* parent, unsigned flags) {
  CXmlElement* e = biff::AddElement(parent, "SST");
  biff::AttrD(e, "cstTotal", cstTotal);
  biff::AttrD(e, "cstUnique", cstUnique);
  for (auto it = ciStrings.begin(); it != ciStrings.end(); ++it) (*it)->DumpXml(e, flags);
}

int CSST::AddString(const char* text) {
  if (!text) text = "";
  // Counted before the search, so duplicates add to it: "a", "b", "a" gives a total of 3 and 2
  // unique strings.
  cstTotal++;
  // A linear search, so each call costs time in proportion to the table's size.
  for (auto it = ciStrings.begin(); it != ciStrings.end(); ++it) {
    if (strcmp((*it)->GetText(RGBUTF8_AUTO), text) == 0) return 0;
  }
  bool ascii = true;
  for (const char* c = text; *c; c++) ascii = ascii && (static_cast<unsigned char>(*c) < 0x80);
  CXLUnicodeRichExtendedString* s = new CXLUnicodeRichExtendedString();
  s->SetText(text, ascii ? RGBUTF8_FORCEANSI : RGBUTF8_AUTO);
  // Appending keeps the existing indexes and the cached layout valid; the next counting run lays
  // out just the new string.
  ciStrings.push_back(s);
  cstUnique++;
  return 0;
}

// ---------------------------------------------------------------------------------------------
CExtSST::CExtSST() : CRecord(RecordType_ExtSST), dsst(8) {}

CExtSST::~CExtSST() { rgISSTInf.deleteAll(); }

void CExtSST::SetDefault() {
  dsst = 8;
  rgISSTInf.deleteAll();
}

int CExtSST::Parse(const unsigned char* payload, unsigned size) {
  biff::Reader r(payload, size);
  if (!r.Has(2)) return 3;
  dsst = r.U16();
  rgISSTInf.deleteAll();
  // A payload of 18 bytes gives (18 - 2) / 8 = 2 entries; a rest shorter than 8 bytes is left for
  // the assertion.
  while (r.Has(8)) {
    ISSTInf* entry = new ISSTInf();
    entry->ib = r.U32();
    entry->cbOffset = r.U16();
    entry->reserved = r.U16();
    rgISSTInf.push_back(entry);
  }
  VELKOR_ASSERT_TEXT(r.Left() == 0, "dataSize == 0");
  return 0;
}

unsigned CExtSST::GetFullBinarySize() { return HeaderSize + 2 + 8 * rgISSTInf.count(); }

int CExtSST::Write(CBuffer* b) {
  unsigned len = b->GetUsefulLength();
  WriteHeader(b);
  biff::PutU16(b, dsst);
  for (auto it = rgISSTInf.begin(); it != rgISSTInf.end(); ++it) {
    biff::PutU32(b, (*it)->ib);
    biff::PutU16(b, (*it)->cbOffset);
    biff::PutU16(b, (*it)->reserved);
  }
  CheckWritten(b, len);
  return 0;
}

void CExtSST::DumpXml(CXmlElement* parent, unsigned) {
  CXmlElement* e = biff::AddElement(parent, "ExtSST");
  biff::AttrD(e, "dsst", dsst);
  for (auto it = rgISSTInf.begin(); it != rgISSTInf.end(); ++it) {
    CXmlElement* entry = biff::AddElement(e, "ISSTInf");
    biff::AttrD(entry, "ib", (*it)->ib);
    biff::AttrD(entry, "cbOffset", (*it)->cbOffset);
    biff::AttrX(entry, "reserved", (*it)->reserved);
  }
}
