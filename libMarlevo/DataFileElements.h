// The records of a race data file: a transponder passing, a race event and a team's stand entry.
// Each writes itself as one line of the file (always the newest format) and reads itself back from
// the split fields of a line of any format the system reads (versions 2 to 5).
#pragma once

#include <cstdint>

#include "VelkorLog.h"

class CBuffer;

// Fields of one split line: every field is a terminated text in its own slot.
enum { CDataFile_FIELD_SIZE = 260 };

enum {
  CDataFile_V2_MAXFIELDS = 11,
  CDataFile_V3_MAXFIELDS = 12,
  CDataFile_V4_MAXFIELDS = 15,
  CDataFile_V5_MAXFIELDS = 16,
};

class CDataFileElement {
 public:
  explicit CDataFileElement(uint32_t aiIndex);
  CDataFileElement(const CDataFileElement& other);
  CDataFileElement& operator=(const CDataFileElement& other);
  virtual ~CDataFileElement();
  // Records come from a pool whose memory is mapped in large blocks at once: a busy race adds
  // hundreds of records a second, each of which would otherwise fault in fresh heap pages one by one.
  static void* operator new(size_t aiSize);
  static void operator delete(void* apRecord, size_t aiSize);
  // Appends the record's line, "\r\n" included.
  virtual void DumpInto(CBuffer* apBuffer) const = 0;

  uint32_t GetIndex() const { return ciIndex; }
  void SetIndex(uint32_t aiIndex) { ciIndex = aiIndex; }
  uint64_t GetRealTimeMS() const { return ciRealTimeMS; }
  // With aibComputeUTC the UTC text follows the new time; otherwise it is left as it is.
  void SetRealTimeMS(uint64_t aiRealTimeMS, bool aibComputeUTC);
  int64_t GetRelativeTimeFromStartMS() const { return ciRelativeTimeMS; }
  void SetRelativeTimeFromStartMS(int64_t aiRelativeTimeMS) { ciRelativeTimeMS = aiRelativeTimeMS; }
  const char* GetUTCTime() const { return ciszUTCTime; }
  void SetUTCTime(const char* aiszUTCTime);

  // Where the record's line stands in its data file as last written or read there (not copied with
  // the record): lets a write replace only the lines from the first change on.
  uint64_t ciFileOffset = UINT64_MAX;
  uint32_t ciLineLength = 0;

 protected:
  void ComputeUTCTimeFromRealTimeMS();
  // Fields 0 and 1 of a line, and the UTC text: read from its field from version 3 on, computed
  // from the real time in version 2.
  void ParseCommonFields(unsigned aiVersion, char aiFields[][CDataFile_FIELD_SIZE], const char* aiszUTCField);

  uint64_t ciRealTimeMS;
  int64_t ciRelativeTimeMS;
  uint32_t ciIndex;
  char ciszUTCTime[40];
};

class CTransponderInfo : public CDataFileElement {
 public:
  // Computed by the status pass, never stored: 0 counts (with Ignore 0).
  enum Status : int32_t {
    Status_Ok = 0,
    Status_AfterFinish = -1,
    Status_IgnoredFrom = -2,
    Status_RaceNotStarted = -3,
    Status_TooSoonAfterStart = -4,
    Status_LapTooShort = -5,
    Status_Duplicate = -6,
  };

  explicit CTransponderInfo(uint32_t aiIndex);
  // Copies every stored and computed field; the team links and the display-cache use counts start
  // afresh (null, 0).
  CTransponderInfo(const CTransponderInfo& other);
  // Copies every field, links and caches included.
  CTransponderInfo& operator=(const CTransponderInfo& other);
  ~CTransponderInfo() override;
  void DumpInto(CBuffer* apBuffer) const override;
  virtual void ParseCSV(unsigned aiVersion, unsigned aiNumCSVFields, char aiFields[][CDataFile_FIELD_SIZE]);

  const char* GetTransponderName() const { return ciszTransponderName; }
  // Also sets the team dummy name "Transp#<id>".
  void SetTransponderName(const char* aiszId);
  const char* GetTeamDummyName() const { return ciszTeamDummyName; }
  const char* GetBclNum() const { return ciszBclNum; }
  void SetBclNum(const char* aiszBclNum);
  const char* GetG3GPSTime() const { return ciszG3GPSTime; }
  void SetG3GPSTime(const char* aiszText);
  const char* GetGPSQOrTranspType() const { return ciszGPSQOrTranspType; }
  void SetGPSQOrTranspType(const char* aiszText);

  int32_t GetStatus() const { return ciStatus; }
  void SetStatus(int32_t aiStatus) { ciStatus = aiStatus; }
  CTransponderInfo* GetPreviousTransponderFromSameTeam() const { return cpPreviousTransponderFromSameTeam; }
  void SetPreviousTransponderFromSameTeam(CTransponderInfo* apInfo) { cpPreviousTransponderFromSameTeam = apInfo; }
  CTransponderInfo* GetNextTransponderFromSameTeam() const { return cpNextTransponderFromSameTeam; }
  void SetNextTransponderFromSameTeam(CTransponderInfo* apInfo) { cpNextTransponderFromSameTeam = apInfo; }

  // Ignore -1, or Ignore 0 with status 0.
  bool TakenIntoAccount() const;
  // Counts and was reported by a decoder: a passing added by hand never bounds a lap time.
  bool ValidForLapTime() const;

 protected:
  char ciszTeamDummyName[128];
  // The fields of the record itself (not its links nor its display cache).
  void CopyRecordFields(const CTransponderInfo& other);
  CTransponderInfo* cpPreviousTransponderFromSameTeam;
  CTransponderInfo* cpNextTransponderFromSameTeam;

 public:
  // Decoder clock at the passing (0 for a passing added by hand).
  uint64_t cDiscontinuousDecoderTime;

 protected:
  char ciszTransponderName[20];

 public:
  uint32_t ciDecoderIndex;

 protected:
  char ciszBclNum[50];

 public:
  uint8_t ciBclQuality;
  uint8_t ciHits;
  uint8_t ciBatt;
  // 0 decoder passing; 1 or 2 added by hand.
  int32_t ciManuallyAdd;
  // 0 normal; 1 ignored; 2 ignored from here on; -1 forced to count.
  int32_t ciIgnore;

 protected:
  int32_t ciStatus;

 public:
  // 0 none; 1 marked by hand; 2 marked by the last-lap rule.
  int32_t ciFinisher;

 protected:
  char ciszG3GPSTime[20];
  char ciszGPSQOrTranspType[10];

 public:
  // Caches of the passings display; only it writes them (the use counts are cleared by the storage).
  int32_t ciTeamCacheUseCount;
  char ciszCachedTeamName[128];
  char ciszCachedTeamCategory[100];
  char ciszCachedTeamNumber[100];
  int32_t ciStandCacheUseCount;
  uint64_t ciCachedLastStandTime;
};

class CCourseEvent : public CDataFileElement {
 public:
  CCourseEvent(uint32_t aiIndex, const char* aiszEventName);
  CCourseEvent(const CCourseEvent& other);
  CCourseEvent& operator=(const CCourseEvent& other);
  ~CCourseEvent() override;
  void DumpInto(CBuffer* apBuffer) const override;
  virtual void ParseCSV(unsigned aiVersion, unsigned aiNumCSVFields, char aiFields[][CDataFile_FIELD_SIZE]);

  // A new copy that the caller owns.
  CCourseEvent* clone() const;
  const char* GetEventName() const { return ciszEventName; }
  const char* GetExtraData() const { return ciszExtraData; }
  void SetExtraData(const char* pData);

 protected:
  char ciszEventName[20];
  char ciszExtraData[300];
};

class CStandEntering : public CDataFileElement {
 public:
  explicit CStandEntering(uint32_t aiIndex);
  CStandEntering(const CStandEntering& other);
  CStandEntering& operator=(const CStandEntering& other);
  ~CStandEntering() override;
  void DumpInto(CBuffer* apBuffer) const override;
  virtual void SetTeamNumber(int aiTeamNumber);
  virtual int GetTeamNumber() const;
  virtual void ParseCSV(unsigned aiVersion, unsigned aiNumCSVFields, char aiFields[][CDataFile_FIELD_SIZE]);

 protected:
  int32_t ciTeamNumber;
};

// A passing held by a team's result, with the number of simultaneous readings merged into it.
class CResultTransponder : public CTransponderInfo {
 public:
  explicit CResultTransponder(const CTransponderInfo& aInfo);
  CResultTransponder(const CResultTransponder& other);
  CResultTransponder& operator=(const CResultTransponder& other);
  ~CResultTransponder() override;
  virtual unsigned GetAntennaNumber() const;
  virtual void SetAntennaNumber(unsigned aiCount);

 protected:
  uint32_t ciAntennaNumber;
};
