/*
 * Lays down the record order of the workbook-globals substream, fills an empty one with the
 * records of a new workbook, and keeps the EXTSST entries in step with the shared strings. The
 * constructor feeds the grammar to cpABNF, and CreateDefault appends its records in the order that
 * grammar gives. OnRecordModified reads the SST position and the string positions and writes them
 * into EXTSST, so it needs both records present and runs after the change, not before it.
 */
#include "CGlobalsSubstream.h"

#include <cstring>

#include "CU16Records.h"

namespace {

// ABNF notation: brackets mark an optional part and n*m a repeat count. 8*218Format and 16*XF set
// minimums that CreateDefault meets exactly, with eight formats and sixteen XFs, so dropping one
// there breaks the grammar.
const char* const kGlobalsGrammar[] = {
    "FORMATTING = 1*510Font 8*218Format XFS *DXF STYLES [TABLESTYLES] [Palette] [ClrtClient]",
    "XFS_CRC_PART = XFCRC 16*4050XFExt",
    "XFS = 16*XF [XFS_CRC_PART]",
    "STYLE_AND_EXT = Style [StyleExt]",
    "STYLES = 1*STYLE_AND_EXT",
    "PROTECTION = WinProtect Protect Password Prot4Rev Prot4RevPass",
    "INTERFACE = InterfaceHdr Mms InterfaceEnd",
    "WORKBOOKCONTENT_1 = [WriteProtect] [FilePass] [Template] INTERFACE WriteAccess [FileSharing] CodePage "
    "*2047Lel DSF [Excel9File] RRTabId [ObProj] [ObNoMacros] [CodeName] [FNGROUPS] *Lbl [OleObjectSize] "
    "PROTECTION 1*Window1 Backup HideObj Date1904 CalcPrecision RefreshAll BookBool",
    "WORKBOOKCONTENT_2 = FORMATTING *PIVOTCACHEDEFINITION [DOCROUTE] *UserBView UsesELFs 1*BUNDLESHEET METADATA "
    "[MTRSettings] [ForceFullCalculation] Country *SUPBOOK *LBL *RTD [RecalcId] *HFPicture *MSODRAWINGGROUP "
    "[SHAREDSTRINGS] ExtSST *WebPub [WOpt] [CrErr] [BookExt] *FeatHdr *DConn [THEME] [CompressPictures] "
    "[Compat12] [GUIDTypeLib] EOF",
    "PIVOTCACHEDEFINITION = ",
    "FNGROUPS = BuiltInFnGroupCount *FnGroupName *FnGrp12",
    "BUNDLESHEET = BoundSheet8",
    "MDX_OTHER_PART = ",
    "METADATA = *MDTINFO *MDXSTR *MDX_OTHER_PART *MDBLOCK",
    "SHAREDSTRINGS = SST *Continue",
};

// Number formats of a new workbook; the euro sign is U+20AC, given in UTF-8.
struct DefaultFormat {
  uint16_t ifmt;
  const char* text;
};
// A hex escape swallows every hex digit after it. Here a backslash always follows \xAC and ends
// it; a digit or a letter from A to F in that place would become part of the escape.
const DefaultFormat kFormats[] = {
    {5, "#,##0\\ \"\xE2\x82\xAC\";\\-#,##0\\ \"\xE2\x82\xAC\""},
    {6, "#,##0\\ \"\xE2\x82\xAC\";[Red]\\-#,##0\\ \"\xE2\x82\xAC\""},
    {7, "#,##0.00\\ \"\xE2\x82\xAC\";\\-#,##0.00\\ \"\xE2\x82\xAC\""},
    {8, "#,##0.00\\ \"\xE2\x82\xAC\";[Red]\\-#,##0.00\\ \"\xE2\x82\xAC\""},
    {168, "_(\"\xE2\x82\xAC\"* #,##0_);_(\"\xE2\x82\xAC\"* \\(#,##0\\);_(\"\xE2\x82\xAC\"* \"-\"_);_(@_)"},
    {169, "_(* #,##0_);_(* \\(#,##0\\);_(* \"-\"_);_(@_)"},
    {170, "_(\"\xE2\x82\xAC\"* #,##0.00_);_(\"\xE2\x82\xAC\"* \\(#,##0.00\\);_(\"\xE2\x82\xAC\"* \"-\"?\?_);_(@_)"},
    {171, "_(* #,##0.00_);_(* \\(#,##0.00\\);_(* \"-\"?\?_);_(@_)"},
};

// CRecord declares no SetDefault, so the template keeps the concrete type; handing the pointer
// back lets the call sit inside Append.
template <class T>
T* Defaulted(T* record) {
  record->SetDefault();
  return record;
}

}  // namespace

CGlobalsSubstream::CGlobalsSubstream() {
  for (const char* rule : kGlobalsGrammar) cpABNF->AddDefString(rule, false);
  // Added after the table because it joins BOF to the two content rules defined there.
  cpABNF->AddDefString("WORKBOOK = BOF WORKBOOKCONTENT_1 WORKBOOKCONTENT_2", true);
}

CGlobalsSubstream::~CGlobalsSubstream() {}

void CGlobalsSubstream::CreateDefault() {
  // Append adds behind what is already there, so BOF comes first only if the substream starts
  // empty.
  VELKOR_ASSERT(GetFullBinarySize() == 0);
  CBOF* bof = Defaulted(new CBOF());
  // Set after Defaulted, so that SetDefault cannot replace it.
  bof->dt = 0x0005;
  Append(bof);
  Append(new CInterfaceHdr());
  Append(new CMms());
  Append(new CInterfaceEnd());
  CWriteAccess* writeAccess = new CWriteAccess();
  // The environment gives the name in UTF-8; a name beyond ASCII is stored as UTF-16.
  writeAccess->SetUserName(CWriteAccess::EnvironmentUserName(), RGBUTF8_AUTO);
  Append(writeAccess);
  Append(new CCodePage());
  Append(new CDSF());
  Append(new CExcel9File());
  CRRTabId* tabIds = new CRRTabId();
  // NewTabId moves the free id on, so the id stored for the one sheet below is not handed out
  // again.
  tabIds->AddTabIdLast(tabIds->NewTabId());
  Append(tabIds);
  Append(new CBuiltInFnGroupCount());
  Append(new CWinProtect());
  Append(new CProtect());
  Append(new CPassword());
  Append(new CProt4Rev());
  Append(new CProt4RevPass());
  Append(new CWindow1());
  Append(new CBackup());
  Append(new CHideObj());
  Append(new CDate1904());
  Append(new CCalcPrecision());
  Append(new CRefreshAll());
  Append(new CBookBool());
  // The XFs below refer to these fonts by index, so the fonts at 1 and 2 must exist.
  for (int i = 0; i < 4; i++) Append(new CFontRecord());
  for (const DefaultFormat& f : kFormats) {
    CFormat* format = new CFormat();
    // Only texts with the euro sign need more than ASCII: format 168 has it and takes
    // RGBUTF8_AUTO, format 169 does not and takes RGBUTF8_FORCEANSI.
    bool euro = strstr(f.text, "\xE2\x82\xAC") != nullptr;
    format->Set(f.ifmt, f.text, euro ? RGBUTF8_AUTO : RGBUTF8_FORCEANSI);
    Append(format);
  }
  // XFs 1 to 4 get fonts 1, 1, 2, 2. The last one, 15, is turned into a cell XF; the others stay
  // as constructed.
  for (unsigned i = 0; i < 16; i++) {
    CXF* xf = new CXF();
    if (i == 1 || i == 2) xf->ifnt = 1;
    if (i == 3 || i == 4) xf->ifnt = 2;
    if (i == 15) {
      xf->SetCellXF(new CCellXF());
      // The mask keeps the four low flag bits and clears the 12 parent bits: 0xFFF1 would become
      // 0x0001.
      xf->flags &= 0x000F;  // ixfParent 0: the Normal style
    }
    Append(xf);
  }
  Append(new CStyleRecord());
  Append(new CUsesELFs());
  Append(new CBoundSheet8());
  Append(new CCountry());
  Append(new CRecalcId());
  Append(new CSST());
  Append(new CExtSST());
  Append(new CBookExt());
  Append(Defaulted(new CXlsEOF()));
}

// BOUNDSHEET8 and RRTABID stand before the SST, so a change in their size moves every string. The
// entries are recomputed in full from the current layout, not shifted by a difference.
void CGlobalsSubstream::OnRecordModified(uint16_t aiModifiedRecordType) {
  VELKOR_ASSERT(aiModifiedRecordType != RecordType_WRONG);
  if (aiModifiedRecordType != RecordType_BoundSheet8 && aiModifiedRecordType != RecordType_SST &&
      aiModifiedRecordType != RecordType_ExtSST && aiModifiedRecordType != RecordType_RRTabId) {
    VELKOR_ASSERT_FAILED("0");
    return;
  }
  RecordAdvancedIterator itSST = Find(RecordType_SST);
  VELKOR_ASSERT(itSST != end());
  if (itSST == end()) return;
  CSST* lpSST = dynamic_cast<CSST*>(*itSST);
  VELKOR_ASSERT(lpSST);
  CExtSST* lpExtSST = dynamic_cast<CExtSST*>(GetRecord(RecordType_ExtSST, 0));
  VELKOR_ASSERT(lpExtSST);
  if (!lpSST || !lpExtSST) return;
  const unsigned P = itSST.GetOffset();
  const unsigned dsst = lpExtSST->dsst;
  unsigned i = 0;
  // Entry i describes string i * dsst: with dsst 8, entries 0, 1 and 2 stand for strings 0, 8 and
  // 16. The number of entries is left as it is.
  for (auto it = lpExtSST->rgISSTInf.begin(); it != lpExtSST->rgISSTInf.end(); ++it, ++i) {
    // Positions follow the records the table is written as, CONTINUE headers included.
    unsigned recordOffset = 0;
    // position is relative to the SST record, so P is added: P 2000 and position 12 give ib 2012.
    const unsigned position = lpSST->GetStringPosition(i * dsst, &recordOffset);
    (*it)->ib = P + position;
    (*it)->cbOffset = uint16_t(recordOffset);
    (*it)->reserved = 0;
  }
}

// n counts from 0 among the XF records alone; after CreateDefault, GetXF(15) is the cell XF.
CXF* CGlobalsSubstream::GetXF(unsigned n) {
  CRecord* r = GetRecord(RecordType_XF, n);
  if (!r) return nullptr;
  CXF* lpXF = dynamic_cast<CXF*>(r);
  VELKOR_ASSERT(lpXF);
  return lpXF;
}
