/*
 * Turns the bytes at the head of a BIFF stream into one record object per call. Parse checks the
 * header, has the type switch make the object, lets it read its payload and reports the length
 * used, so that a caller can step to the next record. An SST also takes in the CONTINUE records
 * behind it. The one state kept between calls is cibLastWasEOF, which decides whether a zero type
 * means the end of the data or an error.
 */
#include "CRecordParser.h"

#include <vector>

#include "CCellRecords.h"
#include "CGlobalsRecords.h"
#include "CRowBlockRecords.h"
#include "CSST.h"
#include "CU16Records.h"
#include "CWorksheetRecords.h"

namespace {

// Null means that no class exists for the type, and the callers build on that. Parse also casts
// the SST result to CSST without a check, so that case must keep returning a CSST.
CRecord* NewRecordOfClass(uint16_t type) {
  switch (type) {
    case RecordType_Formula: return new CFormula();
    case RecordType_EOF: return new CXlsEOF();
    case RecordType_CalcCount: return new CCalcCount();
    case RecordType_CalcMode: return new CCalcMode();
    case RecordType_CalcPrecision: return new CCalcPrecision();
    case RecordType_CalcRefMode: return new CCalcRefMode();
    case RecordType_CalcDelta: return new CCalcDelta();
    case RecordType_CalcIter: return new CCalcIter();
    case RecordType_Protect: return new CProtect();
    case RecordType_Password: return new CPassword();
    case RecordType_Header: return new CHeader();
    case RecordType_Footer: return new CFooter();
    case RecordType_WinProtect: return new CWinProtect();
    case RecordType_Selection: return new CSelection();
    case RecordType_Date1904: return new CDate1904();
    case RecordType_PrintRowCol: return new CPrintRowCol();
    case RecordType_PrintGrid: return new CPrintGrid();
    case RecordType_Font: return new CFontRecord();
    case RecordType_Window1: return new CWindow1();
    case RecordType_Backup: return new CBackup();
    case RecordType_CodePage: return new CCodePage();
    case RecordType_Pls: return new CPls();
    case RecordType_DefColWidth: return new CDefColWidth();
    case RecordType_WriteAccess: return new CWriteAccess();
    case RecordType_CalcSaveRecalc: return new CCalcSaveRecalc();
    case RecordType_ColInfo: return new CColInfo();
    case RecordType_Guts: return new CGuts();
    case RecordType_WsBool: return new CWsBool();
    case RecordType_GridSet: return new CGridSet();
    case RecordType_HCenter: return new CHCenter();
    case RecordType_VCenter: return new CVCenter();
    case RecordType_BoundSheet8: return new CBoundSheet8();
    case RecordType_Country: return new CCountry();
    case RecordType_HideObj: return new CHideObj();
    case RecordType_BuiltInFnGroupCount: return new CBuiltInFnGroupCount();
    case RecordType_Setup: return new CSetup();
    case RecordType_MulRk: return new CMulRk();
    case RecordType_MulBlank: return new CMulBlank();
    case RecordType_Mms: return new CMms();
    case RecordType_ObProj: return new CObProj();
    case RecordType_DBCell: return new CDBCell();
    case RecordType_BookBool: return new CBookBool();
    case RecordType_XF: return new CXF();
    case RecordType_InterfaceHdr: return new CInterfaceHdr();
    case RecordType_InterfaceEnd: return new CInterfaceEnd();
    case RecordType_PhoneticInfo: return new CPhoneticInfo();
    case RecordType_SST: return new CSST();
    case RecordType_LabelSst: return new CLabelSst();
    case RecordType_ExtSST: return new CExtSST();
    case RecordType_SXVDEx: return new CSXVDEx();
    case RecordType_RRTabId: return new CRRTabId();
    case RecordType_UsesELFs: return new CUsesELFs();
    case RecordType_DSF: return new CDSF();
    case RecordType_Prot4Rev: return new CProt4Rev();
    case RecordType_RefreshAll: return new CRefreshAll();
    case RecordType_CodeName: return new CCodeName();
    case RecordType_Prot4RevPass: return new CProt4RevPass();
    case RecordType_Excel9File: return new CExcel9File();
    case RecordType_RecalcId: return new CRecalcId();
    case RecordType_Dimensions: return new CDimensions();
    case RecordType_Blank: return new CBlank();
    case RecordType_Number: return new CNumber();
    case RecordType_Row: return new CRowRecord();
    case RecordType_Index: return new CIndex();
    case RecordType_DefaultRowHeight: return new CDefaultRowHeight();
    case RecordType_Window2: return new CWindow2();
    case RecordType_RK: return new CRK();
    case RecordType_Style: return new CStyleRecord();
    case RecordType_Format: return new CFormat();
    case RecordType_BOF: return new CBOF();
    case RecordType_BookExt: return new CBookExt();
    default: return nullptr;
  }
}

}  // namespace

// Asks the switch itself by making a record and deleting it, so there is no second list of types
// to keep in step.
bool CRecordParser::HasClass(uint16_t aType) {
  CRecord* r = NewRecordOfClass(aType);
  delete r;
  return r != nullptr;
}

// Falls back to a raw record, so an unlisted type still gives an object, which the caller owns.
CRecord* CRecordParser::CreateRecord(uint16_t aType) {
  CRecord* r = NewRecordOfClass(aType);
  return r ? r : new CUnknownRecord(aType);
}

// The early returns leave *apRecord untouched and the length 0. Once the header is accepted, the
// caller receives the record and its length even when the result is not 0, and has to delete the
// record in that case too. aoLength may be null, apRecord may not.
int CRecordParser::Parse(const unsigned char* data, unsigned size, CRecord** apRecord, unsigned* aoLength) {
  if (aoLength) *aoLength = 0;
  // No bytes left is the ordinary end, so this comes before the test that calls a short header
  // malformed.
  if (size == 0) return 3;
  if (size < CRecord::HeaderSize || !data) return 1;
  const uint16_t type = biff::U16(data);
  const unsigned liRecordSize = biff::U16(data + 2);
  if (type == 0) {
    // Zero bytes after an EOF record count as padding and end the reading with 3. The flag is used
    // up by this, so a second call on zeros gives 1.
    if (cibLastWasEOF) {
      cibLastWasEOF = false;
      return 3;
    }
    return 1;
  }
  // size is at least 4 here, so the subtraction cannot wrap. With size 10, a payload of 6 passes
  // and one of 7 is refused.
  if (liRecordSize > size - CRecord::HeaderSize) return 1;
  cibLastWasEOF = false;

  if (type == RecordType_SXVDEx) VELKOR_ASSERT_FAILED("0");
  CRecord* record = NewRecordOfClass(type);
  if (!record) {
    LogSystem("XLS Binary unsupported RecordType %d\n", type);
    record = new CUnknownRecord(type);
  }
  *apRecord = record;

  unsigned length = CRecord::HeaderSize + liRecordSize;
  int result;
  // Beyond giving access to ParsePieces, sst serves below as the sign that the size check still
  // applies to a table.
  CSST* sst = type == RecordType_SST ? static_cast<CSST*>(record) : nullptr;
  if (sst) {
    // The table goes on in the CONTINUE records that directly follow it.
    std::vector<const unsigned char*> pieces{data + CRecord::HeaderSize};
    std::vector<unsigned> sizes{liRecordSize};
    // length never exceeds size, so size - length cannot wrap. With size 30 and an SST payload of
    // 10, length starts at 14; a CONTINUE of 8 bytes moves it to 26, and the 4 bytes left are just
    // enough for another header.
    while (size - length >= CRecord::HeaderSize && biff::U16(data + length) == RecordType_Continue) {
      const unsigned continued = biff::U16(data + length + 2);
      // A CONTINUE cut short is not counted in length, so a caller that steps on by length meets
      // it next and gets 1 from the payload check above.
      if (continued > size - length - CRecord::HeaderSize) break;
      pieces.push_back(data + length + CRecord::HeaderSize);
      sizes.push_back(continued);
      length += CRecord::HeaderSize + continued;
    }
    // The pieces point into data and stay separate, so the table can see where one record ends and
    // the next begins.
    result = sst->ParsePieces(pieces.data(), sizes.data(), unsigned(pieces.size()));
    if (pieces.size() > 1) sst = nullptr;  // re-split by its own layout: its size may differ
  } else {
    result = record->Parse(data + CRecord::HeaderSize, liRecordSize);
  }
  // Covers the CONTINUE records taken in as well; stepping by the SST's own size would read them a
  // second time.
  if (aoLength) *aoLength = length;
  if (type == RecordType_EOF) cibLastWasEOF = true;
  // A record that read well must report the size it was read from: a payload of 8 calls for 12. A
  // difference means bytes left over or a layout that would be written with another length; it is
  // reported and the result stays 0.
  if (result == 0 && (type != RecordType_SST || sst)) {
    VELKOR_ASSERT_TEXT(record->GetFullBinarySize() == liRecordSize + 2 * sizeof(unsigned short),
                       "(*apRecord)->GetFullBinarySize() == liRecordSize+2*sizeof(unsigned short)");
  }
  return result;
}
