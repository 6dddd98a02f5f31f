// Cuts a workbook stream into record objects of the class of each record's type.
#pragma once

#include "CRecord.h"

class CRecordParser {
 public:
  CRecordParser() : cibLastWasEOF(false) {}
  virtual ~CRecordParser() {}

  // Reads the record at data (size: the bytes from there to the end of the stream).
  // 0 a record was read into *apRecord; 3 the end of the stream (nothing left, or the zero padding
  // after an EOF); 1 malformed (a cut header, a zero type elsewhere, a payload past the end); any
  // other value is the record's own Parse result, *apRecord then holding the record all the same.
  // Whenever a record was made the caller owns it. aoLength, when given, receives the bytes the
  // record takes in the stream as its headers say: an SST is read together with the CONTINUE
  // records that follow it.
  int Parse(const unsigned char* data, unsigned size, CRecord** apRecord, unsigned* aoLength = nullptr);

  // A new record object of the type's class; a CUnknownRecord for a type without one.
  static CRecord* CreateRecord(uint16_t aType);
  static bool HasClass(uint16_t aType);

 private:
  bool cibLastWasEOF;
};
