// The shared string table (SST) and its index of string positions (EXTSST).
// A table larger than one record's payload is written as an SST record followed by CONTINUE records,
// and read back from the same; GetFullBinarySize counts every one of those records.
#pragma once

#include <vector>

#include "CRecord.h"
#include "CXLUnicodeString.h"
#include "mylist.h"

class CSST : public CRecord {
 public:
  // The largest payload of one record of the workbook stream.
  static const unsigned MaxPayload = 8224;

  CSST();
  ~CSST() override;
  // One payload, no continuation: 1 when a string runs past its end.
  int Parse(const unsigned char* payload, unsigned size) override;
  // The payload of the SST record (pieces[0]) followed by those of its CONTINUE records.
  // 0 read; 3 shorter than the two counts; 1 when a string is cut or a piece starts where no
  // string part may start. Nothing changes unless the whole table was read.
  int ParsePieces(const unsigned char* const* pieces, const unsigned* sizes, unsigned count);
  // Every record the table is written as: the SST and its CONTINUE records, headers included.
  unsigned GetFullBinarySize() override;
  int Write(CBuffer* buffer) override;
  void DumpXml(CXmlElement* parent, unsigned flags) override;
  // Both counts 0 (the strings stay).
  virtual void SetDefault();
  // Counts one assignment; appends the text unless a string already reads back as it. 0.
  int AddString(const char* text);

  // Where the index-th string starts, from the first byte of the SST record's header; for an index
  // past the last string, the end of the table. recordOffset receives the string's offset inside
  // the record (SST or CONTINUE) that holds its start, that record's header included.
  unsigned GetStringPosition(unsigned index, unsigned* recordOffset);
  // The largest payload of the records Write produces.
  unsigned GetLargestPayload();

  uint32_t cstTotal;
  uint32_t cstUnique;
  // In table order; a string's index is the isst of the cells that show it. Strings are appended
  // and never changed in place once in the table.
  mylist<CXLUnicodeRichExtendedString> ciStrings;

 private:
  // Lays out the strings from the first one not laid out yet; the table is written when out is set.
  void Layout(CBuffer* out);
  void ResetLayout();

  // Layout state at the end of the strings laid out so far.
  struct LayoutState {
    unsigned recordStart;    // position of the current record's header
    unsigned payload;        // bytes in the current record's payload
    unsigned largest;        // largest payload of the records before the current one
  };
  unsigned ciLaidOut;
  CXLUnicodeRichExtendedString* cpLastLaidOut;
  LayoutState ciState;
  std::vector<uint32_t> ciStringPositions;
  std::vector<uint16_t> ciStringRecordOffsets;
};

struct ISSTInf {
  uint32_t ib;
  uint16_t cbOffset;
  uint16_t reserved;
};

class CExtSST : public CRecord {
 public:
  CExtSST();
  ~CExtSST() override;
  int Parse(const unsigned char* payload, unsigned size) override;
  unsigned GetFullBinarySize() override;
  int Write(CBuffer* buffer) override;
  void DumpXml(CXmlElement* parent, unsigned flags) override;
  // dsst 8, no entry.
  virtual void SetDefault();
  ISSTInf* GetISSTInf(unsigned index) { return rgISSTInf.at(index); }

  uint16_t dsst;
  mylist<ISSTInf> rgISSTInf;
};
