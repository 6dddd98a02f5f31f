// The records of the workbook-globals substream that carry more than one 16-bit value (BOF and EOF
// also open and close every worksheet substream).
#pragma once

#include "CRecord.h"
#include "CXFParts.h"
#include "CXLUnicodeString.h"
#include "mylist.h"

class CBOF : public CRecord {
 public:
  CBOF();
  int Parse(const unsigned char* payload, unsigned size) override;
  unsigned GetFullBinarySize() override;
  int Write(CBuffer* buffer) override;
  void DumpXml(CXmlElement* parent, unsigned flags) override;
  virtual void SetDefault();

  uint16_t vers;
  uint16_t dt;
  uint16_t rupBuild;
  uint16_t rupYear;
  uint32_t Flags1;
  uint32_t Flags2;
};

// A record without payload; element: its XML element name.
class CEmptyRecord : public CRecord {
 public:
  CEmptyRecord(uint16_t recordType, const char* element);
  int Parse(const unsigned char* payload, unsigned size) override;
  unsigned GetFullBinarySize() override;
  int Write(CBuffer* buffer) override;
  void DumpXml(CXmlElement* parent, unsigned flags) override;
  virtual void SetDefault();

 private:
  const char* cpElement;
};

class CXlsEOF : public CEmptyRecord {
 public:
  CXlsEOF() : CEmptyRecord(RecordType_EOF, "EOF") {}
};
class CInterfaceEnd : public CEmptyRecord {
 public:
  CInterfaceEnd() : CEmptyRecord(RecordType_InterfaceEnd, "InterfaceEnd") {}
};
class CExcel9File : public CEmptyRecord {
 public:
  CExcel9File() : CEmptyRecord(RecordType_Excel9File, "Excel9File") {}
};

class CMms : public CRecord {
 public:
  CMms();
  int Parse(const unsigned char* payload, unsigned size) override;
  unsigned GetFullBinarySize() override;
  int Write(CBuffer* buffer) override;
  void DumpXml(CXmlElement* parent, unsigned flags) override;
  virtual void SetDefault();

  uint8_t reserved1;
  uint8_t reserved2;
};

class CBookBool : public CRecord {
 public:
  CBookBool();
  int Parse(const unsigned char* payload, unsigned size) override;
  unsigned GetFullBinarySize() override;
  int Write(CBuffer* buffer) override;
  void DumpXml(CXmlElement* parent, unsigned flags) override;
  virtual void SetDefault();

  uint16_t Flags;
};

class CCountry : public CRecord {
 public:
  CCountry();
  int Parse(const unsigned char* payload, unsigned size) override;
  unsigned GetFullBinarySize() override;
  int Write(CBuffer* buffer) override;
  void DumpXml(CXmlElement* parent, unsigned flags) override;
  virtual void SetDefault();

  uint16_t iCountryDef;
  uint16_t iCountryWinIni;
};

class CRecalcId : public CRecord {
 public:
  CRecalcId();
  int Parse(const unsigned char* payload, unsigned size) override;
  unsigned GetFullBinarySize() override;
  int Write(CBuffer* buffer) override;
  void DumpXml(CXmlElement* parent, unsigned flags) override;
  virtual void SetDefault();

  uint16_t rt;
  uint16_t reserved;
  uint32_t dwBuild;
};

class CWindow1 : public CRecord {
 public:
  CWindow1();
  int Parse(const unsigned char* payload, unsigned size) override;
  unsigned GetFullBinarySize() override;
  int Write(CBuffer* buffer) override;
  void DumpXml(CXmlElement* parent, unsigned flags) override;
  virtual void SetDefault();

  uint16_t xWn;
  uint16_t yWn;
  uint16_t dxWn;
  uint16_t dyWn;
  uint16_t Flags;
  uint16_t itabCur;
  uint16_t itabFirst;
  uint16_t ctabSel;
  uint16_t wTabRatio;
};

class CBookExt : public CRecord {
 public:
  CBookExt();
  // 3 also when cb announces grbit1 or grbit2 and the payload ends before them.
  int Parse(const unsigned char* payload, unsigned size) override;
  unsigned GetFullBinarySize() override;
  int Write(CBuffer* buffer) override;
  void DumpXml(CXmlElement* parent, unsigned flags) override;
  virtual void SetDefault();

  uint16_t rt;
  uint16_t grbitFr;
  unsigned char reserved[8];
  uint32_t cb;
  uint32_t Flags;
  uint8_t grbit1;
  uint8_t grbit2;
};

class CWriteAccess : public CRecord {
 public:
  static const unsigned PayloadSize = 112;

  CWriteAccess();
  ~CWriteAccess() override;
  int Parse(const unsigned char* payload, unsigned size) override;
  // 4 + the name + the filler: 116 for every record the library makes.
  unsigned GetFullBinarySize() override;
  int Write(CBuffer* buffer) override;
  void DumpXml(CXmlElement* parent, unsigned flags) override;
  // The user name of the environment again.
  virtual void SetDefault();
  // A name too long for the 112 bytes is cut to the characters that fit.
  void SetUserName(const char* text, int aiEncFlag);
  const char* GetUserName(int aiEncFlag);
  // The user name of the environment (UTF-8): USERNAME, else USER, else "Unknown".
  static const char* EnvironmentUserName();

 private:
  CXLUnicodeString* cpUserName;
  CBuffer* cpUnused;
};

class CRRTabId : public CRecord {
 public:
  CRRTabId();
  ~CRRTabId() override;
  int Parse(const unsigned char* payload, unsigned size) override;
  unsigned GetFullBinarySize() override;
  int Write(CBuffer* buffer) override;
  void DumpXml(CXmlElement* parent, unsigned flags) override;
  virtual void SetDefault();
  // Both return 2, the growth of the record.
  virtual unsigned AddTabIdFirst(uint16_t tabId);
  virtual unsigned AddTabIdLast(uint16_t tabId);
  // The next free id; the one after it becomes free.
  virtual uint16_t NewTabId();

  mylist<uint16_t> ciTabIds;
  uint16_t ciFreeTabId;
};

class CBoundSheet8 : public CRecord {
 public:
  CBoundSheet8();
  ~CBoundSheet8() override;
  int Parse(const unsigned char* payload, unsigned size) override;
  unsigned GetFullBinarySize() override;
  int Write(CBuffer* buffer) override;
  void DumpXml(CXmlElement* parent, unsigned flags) override;
  // The name "Feuil1" again; the other fields stay.
  virtual void SetDefault();
  void SetName(const char* text, int aiEncFlag);
  const char* GetName(int aiEncFlag);

  uint32_t lbPlyPos;
  uint8_t Flags;
  uint8_t dt;

 private:
  CShortXLUnicodeString* stName;
};

class CFontRecord : public CRecord {
 public:
  CFontRecord();
  ~CFontRecord() override;
  int Parse(const unsigned char* payload, unsigned size) override;
  unsigned GetFullBinarySize() override;
  int Write(CBuffer* buffer) override;
  // Bit 1 of flags shows the unused fields as stored.
  void DumpXml(CXmlElement* parent, unsigned flags) override;
  virtual void SetDefault();
  // Stored as UTF-16 whatever it holds.
  virtual void SetName(const char* text);
  const char* GetName(int aiEncFlag);

  uint16_t dyHeight;
  uint8_t flagBits;
  uint8_t reserved;
  uint16_t icv;
  uint16_t bls;
  uint16_t sss;
  uint8_t uls;
  uint8_t bFamily;
  uint8_t bCharSet;
  uint8_t unused3;

 private:
  CShortXLUnicodeString* fontName;
};

class CFormat : public CRecord {
 public:
  CFormat();
  ~CFormat() override;
  int Parse(const unsigned char* payload, unsigned size) override;
  unsigned GetFullBinarySize() override;
  int Write(CBuffer* buffer) override;
  void DumpXml(CXmlElement* parent, unsigned flags) override;
  void Set(uint16_t ifmt, const char* text, int aiEncFlag);
  const char* GetFormat(int aiEncFlag);

  uint16_t ifmt;

 private:
  CXLUnicodeString* stFormat;
};

class CXF : public CRecord {
 public:
  CXF();
  ~CXF() override;
  // 3 when the payload ends before the 14-byte part.
  int Parse(const unsigned char* payload, unsigned size) override;
  unsigned GetFullBinarySize() override;
  int Write(CBuffer* buffer) override;
  void DumpXml(CXmlElement* parent, unsigned flags) override;
  virtual void SetDefault();
  // The XF takes the part over and becomes a cell XF.
  void SetCellXF(CCellXF* part);
  CCellXF* GetCellXF() { return cpCellXF; }
  CStyleXF* GetStyleXF() { return cpStyleXF; }

  uint16_t ifnt;
  uint16_t ifmt;
  uint16_t flags;  // fLocked, fHidden, fStyle, f123Prefix, ixfParent (12 bits)

 private:
  CCellXF* cpCellXF;
  CStyleXF* cpStyleXF;
};

// istyBuiltIn and iLevel of a built-in style.
struct BuiltInStyle {
  uint8_t istyBuiltIn;
  uint8_t iLevel;
};

class CStyleRecord : public CRecord {
 public:
  CStyleRecord();
  ~CStyleRecord() override;
  // 3 when the payload ends before builtInData or inside the user name.
  int Parse(const unsigned char* payload, unsigned size) override;
  unsigned GetFullBinarySize() override;
  int Write(CBuffer* buffer) override;
  void DumpXml(CXmlElement* parent, unsigned flags) override;
  virtual uint16_t* GetIxfeWord();
  virtual void SetBuiltInData(uint16_t data);
  virtual void SetBuiltInStyle(BuiltInStyle style);
  virtual void SetDefault();
  const char* GetUserName(int aiEncFlag);

  uint16_t ixfeWord;  // ixfe (12 bits), unused (3), fBuiltIn (1)
  uint16_t builtInData;

 private:
  CXLUnicodeString* cpUser;
};

// Records read but not interpreted: kept and written back as read.
class CCodeName : public CRawPayloadRecord {
 public:
  CCodeName();
  ~CCodeName() override;
  // 3 when the name runs past the payload.
  int Parse(const unsigned char* payload, unsigned size) override;
  const char* GetCodeName(int aiEncFlag);

 private:
  CXLUnicodeString* cpCodeName;
};

class CObProj : public CRawPayloadRecord {
 public:
  CObProj() : CRawPayloadRecord(RecordType_ObProj) {}
};

class CSXVDEx : public CRawPayloadRecord {
 public:
  CSXVDEx();
  ~CSXVDEx() override;
  // 3 below 10 bytes or when the optional part runs past the payload.
  int Parse(const unsigned char* payload, unsigned size) override;
  CSXVDEx_Opt* GetOpt() { return cpOpt; }

  uint16_t fields[5];

 private:
  CSXVDEx_Opt* cpOpt;
};
