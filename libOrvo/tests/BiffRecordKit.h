// Helpers of the BIFF8 record tests and fuzzer: a record object for every type the library has a
// record class for, exact-size payload copies (so that a sanitizer sees any read past them), the
// written bytes and the XML dump of one record.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "CCellRecords.h"
#include "CGlobalsRecords.h"
#include "CRowBlockRecords.h"
#include "CU16Records.h"
#include "CWorksheetRecords.h"
#include "CXLUnicodeString.h"
#include "QoXML.h"

namespace biffkit {

// The record class of the type; CUnknownRecord for any other type.
inline CRecord* NewRecord(uint16_t type) {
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
    case RecordType_LabelSst: return new CLabelSst();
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
    default: return new CUnknownRecord(type);
  }
}

// Parses from a heap copy of exactly size bytes.
template <class T>
int ParseExact(T* object, const std::string& bytes) {
  std::unique_ptr<unsigned char[]> copy(new unsigned char[bytes.size() ? bytes.size() : 1]);
  if (!bytes.empty()) memcpy(copy.get(), bytes.data(), bytes.size());
  return object->Parse(bytes.empty() ? copy.get() : copy.get(), unsigned(bytes.size()));
}

template <class T>
std::string Written(T* object) {
  CBuffer buffer(0);
  object->Write(&buffer);
  return std::string(reinterpret_cast<const char*>(buffer.GetBuffer()), buffer.GetUsefulLength());
}

// The element an object's DumpXml appends, serialised without indentation.
template <class T>
std::string Xml(T* object, unsigned flags = 0) {
  CXmlDocument doc;
  CXmlElement* root = doc.createElement("Dump");
  doc.documentElement(root);
  object->DumpXml(root, flags);
  CBuffer buffer(0);
  CXmlNode* child = root->firstChild();
  if (child) child->dump(&buffer, false, -1);
  return std::string(reinterpret_cast<const char*>(buffer.GetBuffer()), buffer.GetUsefulLength());
}

// Bytes from hexadecimal text; blanks are ignored.
inline std::string FromHex(const std::string& text) {
  std::string out;
  int high = -1;
  for (char c : text) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out += char(high * 16 + v);
      high = -1;
    }
  }
  return out;
}

// One record input as the fuzzer takes it (type, payload size, payload): read with the class of its
// type and, when read, written, dumped, read back and written again. False when a record writes
// another size than it announces or when writing what it read twice gives other bytes.
inline bool CheckRecordInput(const uint8_t* data, size_t size) {
  if (size < 4) return true;
  const uint16_t type = uint16_t(data[0] | (data[1] << 8));
  const unsigned length = unsigned(data[2] | (data[3] << 8));
  if (length > size - 4) return true;
  const std::string payload(reinterpret_cast<const char*>(data + 4), length);
  auto exercise = [](auto* object) {
    std::string written = Written(object);
    Xml(object, 0);
    Xml(object, 3);
    return written.size() == object->GetFullBinarySize();
  };
  if (type == RecordType_SST) {
    // No record class of its own yet: its entries are the rich strings.
    CXLUnicodeRichExtendedString entry;
    if (ParseExact(&entry, payload) != 0) return true;
    entry.GetText(RGBUTF8_FORCEANSI);
    return exercise(&entry);
  }
  std::unique_ptr<CRecord> record(NewRecord(type));
  if (ParseExact(record.get(), payload) != 0) return true;
  if (!exercise(record.get())) return false;
  CBuffer hex(0);
  record->DumpHex(&hex, 0);
  const std::string first = Written(record.get());
  std::unique_ptr<CRecord> again(NewRecord(type));
  if (ParseExact(again.get(), first.substr(4)) != 0) return false;
  return Written(again.get()) == first;
}

}  // namespace biffkit
