// The records whose payload is one 16-bit value.
#pragma once

#include "CRecord.h"

// Base of the one-value records: it holds the value and does the parsing, sizing and writing, so a
// derived class supplies only its type, its default and its dump.
class CU16Record : public CRecord {
 public:
  explicit CU16Record(uint16_t recordType);
  ~CU16Record() override;
  int Parse(const unsigned char* payload, unsigned size) override;
  unsigned GetFullBinarySize() override;
  int Write(CBuffer* buffer) override;
  // Sets 0 here; the classes made by the macro below override it with their own default.
  virtual void SetDefault();

  uint16_t value;

 protected:
  // Shared by the generated DumpXml methods, which differ only in the element name they pass.
  void DumpValue(CXmlElement* parent, const char* element);
};

// Makes one record class from its type, XML element name and default. The constructor assigns the
// default itself, since CU16Record's constructor starts from 0, so a fresh record needs no
// SetDefault call. SetDefault puts the value back after a parse or an edit.
#define ORVO_U16_RECORD(cls, type, element, defaultValue)                                          \
  class cls : public CU16Record {                                                                  \
   public:                                                                                         \
    static const uint16_t DefaultValue = defaultValue;                                             \
    cls() : CU16Record(type) { value = DefaultValue; }                                             \
    void DumpXml(CXmlElement* parent, unsigned) override { DumpValue(parent, element); }           \
    void SetDefault() override { value = DefaultValue; }                                           \
  };

// For example, a new CCalcCount holds 100 and writes its header followed by the word 0x0064. A
// further one-value record takes one line here, before the #undef, with a default that fits 16
// bits.
ORVO_U16_RECORD(CCalcCount, RecordType_CalcCount, "CalcCount", 100)
ORVO_U16_RECORD(CCalcMode, RecordType_CalcMode, "CalcMode", 1)
ORVO_U16_RECORD(CCalcPrecision, RecordType_CalcPrecision, "CalcPrecision", 1)
ORVO_U16_RECORD(CCalcRefMode, RecordType_CalcRefMode, "CalcRefMode", 1)
ORVO_U16_RECORD(CCalcIter, RecordType_CalcIter, "CalcIter", 0)
ORVO_U16_RECORD(CProtect, RecordType_Protect, "Protect", 0)
ORVO_U16_RECORD(CPassword, RecordType_Password, "Password", 0)
ORVO_U16_RECORD(CWinProtect, RecordType_WinProtect, "WinProtect", 0)
ORVO_U16_RECORD(CDate1904, RecordType_Date1904, "Date1904", 0)
ORVO_U16_RECORD(CPrintRowCol, RecordType_PrintRowCol, "PrintRowCol", 0)
ORVO_U16_RECORD(CBackup, RecordType_Backup, "Backup", 0)
ORVO_U16_RECORD(CCodePage, RecordType_CodePage, "CodePage", 1200)
ORVO_U16_RECORD(CDefColWidth, RecordType_DefColWidth, "DefColWidth", 10)
ORVO_U16_RECORD(CCalcSaveRecalc, RecordType_CalcSaveRecalc, "CalcSaveRecalc", 1)
ORVO_U16_RECORD(CGridSet, RecordType_GridSet, "GridSet", 1)
ORVO_U16_RECORD(CHCenter, RecordType_HCenter, "HCenter", 0)
ORVO_U16_RECORD(CVCenter, RecordType_VCenter, "VCenter", 0)
ORVO_U16_RECORD(CHideObj, RecordType_HideObj, "HideObj", 0)
ORVO_U16_RECORD(CBuiltInFnGroupCount, RecordType_BuiltInFnGroupCount, "BuiltInFnGroupCount", 14)
ORVO_U16_RECORD(CInterfaceHdr, RecordType_InterfaceHdr, "InterfaceHdr", 1200)
ORVO_U16_RECORD(CUsesELFs, RecordType_UsesELFs, "UsesELFs", 1)
ORVO_U16_RECORD(CDSF, RecordType_DSF, "DSF", 0)
ORVO_U16_RECORD(CProt4Rev, RecordType_Prot4Rev, "Prot4Rev", 0)
ORVO_U16_RECORD(CRefreshAll, RecordType_RefreshAll, "RefreshAll", 0)
ORVO_U16_RECORD(CProt4RevPass, RecordType_Prot4RevPass, "Prot4RevPass", 0)

#undef ORVO_U16_RECORD
