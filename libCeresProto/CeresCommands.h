// Ceres commands other than the passing: acknowledgements, start and stop, loop power, beats,
// clock, loop statuses, messages, settings and reports.
#pragma once

#include <cstdint>
#include <string>

#include "CCeresCommand.h"

// Commands without fields: the keyword alone is the whole command.
#define CERES_PLAIN_COMMAND(name)                                                       \
  class name : public CCeresCommand {                                                   \
   public:                                                                              \
    name();                                                                             \
    ~name() override;                                                                   \
    static DecodeResult Decode(CBuffer* aBuffer, name** aCommand, uint32_t* aConsumed); \
  };

CERES_PLAIN_COMMAND(cmd_VA)  // "$VA": the passing was recorded
CERES_PLAIN_COMMAND(cmd_NV)  // "$NV": the passing was not recorded
CERES_PLAIN_COMMAND(cmd_ST)  // "$ST": start
CERES_PLAIN_COMMAND(cmd_AR)  // "$AR": stop
CERES_PLAIN_COMMAND(cmd_FA)  // "$FA": filter active
CERES_PLAIN_COMMAND(cmd_FI)  // "$FI": filter inactive
CERES_PLAIN_COMMAND(cmd_TE)  // "TE": beat request
#undef CERES_PLAIN_COMMAND

// "#ST" and "#AR": start and stop in test mode; only ever sent.
class cmd_Test_ST : public CCeresCommand {
 public:
  cmd_Test_ST();
  ~cmd_Test_ST() override;
  CBuffer* Encode() override;
};

class cmd_Test_AR : public CCeresCommand {
 public:
  cmd_Test_AR();
  ~cmd_Test_AR() override;
  CBuffer* Encode() override;
};

// "#LV": loop power of a G2 decoder, one digit.
class cmd_LV : public CCeresCommand {
 public:
  explicit cmd_LV(uint8_t aLevel);
  ~cmd_LV() override;
  CBuffer* Encode() override;
  uint8_t GetLevel() const { return ciLevel; }
  static DecodeResult Decode(CBuffer* aBuffer, cmd_LV** aCommand, uint32_t* aConsumed);

 private:
  uint8_t ciLevel;
};

// "$CK": clock; tick -1 means none.
class cmd_CK : public CCeresCommand {
 public:
  explicit cmd_CK(int32_t aTick);
  ~cmd_CK() override;
  CBuffer* Encode() override;
  int32_t GetTick() const { return ciTick; }
  static DecodeResult Decode(CBuffer* aBuffer, cmd_CK** aCommand, uint32_t* aConsumed);

 private:
  int32_t ciTick;
};

// "$CP".
class cmd_CP : public CCeresCommand {
 public:
  cmd_CP();
  ~cmd_CP() override;
  CBuffer* Encode() override;
  static DecodeResult Decode(CBuffer* aBuffer, cmd_CP** aCommand, uint32_t* aConsumed);
};

// "$M": a message of a G2 decoder.
class cmd_M : public CCeresCommand {
 public:
  explicit cmd_M(const char* aText);
  ~cmd_M() override;
  CBuffer* Encode() override;
  virtual const char* GetText() const;
  virtual void SetText(const char* aText);
  static DecodeResult Decode(CBuffer* aBuffer, cmd_M** aCommand, uint32_t* aConsumed);

 private:
  std::string ciText;
};

// "$T": a message of a G3 decoder.
class cmd_T : public CCeresCommand {
 public:
  explicit cmd_T(const char* aText);
  ~cmd_T() override;
  CBuffer* Encode() override;
  virtual const char* GetText() const;
  virtual void SetText(const char* aText);
  static DecodeResult Decode(CBuffer* aBuffer, cmd_T** aCommand, uint32_t* aConsumed);

 private:
  std::string ciText;
};

// "$S": settings ("DE" with "BP", "HP" or "TZ" and a value) and the settings report ("DE", "RS").
class cmd_S : public CCeresCommand {
 public:
  enum { RSParamCount = 11 };
  cmd_S(const char* aiszDE, const char* aiszSubKeyword, const char* aiszValue);
  cmd_S(const char* aiszDE, const char* aiszRS, const char* aiszP1, const char* aiszP2, const char* aiszP3,
        const char* aiszP4, const char* aiszP5, const char* aiszP6, const char* aiszP7, const char* aiszP8,
        const char* aiszP9, const char* aiszP10, const char* aiszP11);
  ~cmd_S() override;
  CBuffer* Encode() override;
  const char* GetSubKeyword() const { return ciszSubKeyword; }
  const char* GetRSParam1() const { return ciszRSParams[0]; }
  const char* GetRSParam10() const { return ciszRSParams[9]; }
  const char* GetRSParam11() const { return ciszRSParams[10]; }
  static DecodeResult Decode(CBuffer* aBuffer, cmd_S** aCommand, uint32_t* aConsumed);

 private:
  void SetKeywords(const char* aiszDE, const char* aiszSubKeyword);

  char ciszOption[20];
  char ciszSubKeyword[20];
  char ciszValue[20];
  char ciszRSParams[RSParamCount][20];
};

// "$O": options "DE" (GPS state, replay of the memory), "TR" (start and stop) and "BO" (loop power).
class cmd_O : public CCeresCommand {
 public:
  // DE: sub-keyword "GPS", "RAD" or "RAT" (the three texts are for "RAT" only).
  cmd_O(const char* aiszDE, const char* aiszSubKeyword, const char* aiszYYMMDD, const char* aiszHHMMSS1,
        const char* aiszHHMMSS2);
  // TR: sub-keyword "SG" or "AR" and a digit.
  cmd_O(const char* aiszTR, const char* aiszSubKeyword, uint8_t aDigit);
  // BO: sub-keyword "SE", loop id, power, third number and three characters.
  cmd_O(const char* aiszBO, const char* aiszSubKeyword, int32_t aLoopID, uint8_t aPower, uint8_t aThird, char aChar1,
        char aChar2, char aChar3);
  ~cmd_O() override;
  CBuffer* Encode() override;
  const char* GetOptionKeyword() const { return ciszOption; }
  const char* GetSubKeyword() const { return ciszBOSubKeyword; }
  const char* GetTRSubKeyword() const { return ciszTRSubKeyword; }
  int32_t GetLoopID() const { return ciLoopID; }
  uint8_t GetPower() const { return ciPower; }
  static DecodeResult Decode(CBuffer* aBuffer, cmd_O** aCommand, uint32_t* aConsumed);

 private:
  enum Form { Form_DE, Form_TR, Form_BO };
  void Clear();

  Form ciForm;
  char ciszOption[20];
  char ciszDESubKeyword[20];
  char ciszYYMMDD[20];
  char ciszHHMMSS1[20];
  char ciszHHMMSS2[20];
  char ciszTRSubKeyword[20];
  uint8_t ciTRDigit;
  char ciszBOSubKeyword[23];
  int32_t ciLoopID;
  uint8_t ciPower;
  uint8_t ciThird;
  char ciABC[3];
};

// "$B": loop status; short form (G2: loop number) or long form (G3: decoder id, loop name ...).
class cmd_B : public CCeresCommand {
 public:
  cmd_B(uint8_t aLoopNumber, const char* aiszDecoderID, const char* aiszLoopName, int32_t aLoopID, int32_t aPower,
        uint8_t aNumber, char aChar1, char aChar2, int32_t aValue);
  ~cmd_B() override;
  CBuffer* Encode() override;
  uint8_t GetLoopNumber() const { return ciLoopNumber; }
  const char* GetDecoderID() const { return ciszDecoderID; }
  const char* GetLoopName() const { return ciszLoopName; }
  int32_t GetLoopID() const { return ciLoopID; }
  int32_t GetPower() const { return ciPower; }
  uint8_t GetNumber() const { return ciNumber; }
  char GetChar1() const { return ciChar1; }
  char GetChar2() const { return ciChar2; }
  int32_t GetValue() const { return ciValue; }
  static DecodeResult Decode(CBuffer* aBuffer, cmd_B** aCommand, uint32_t* aConsumed);

 private:
  uint8_t ciLoopNumber;
  char ciszDecoderID[30];
  char ciszLoopName[33];
  int32_t ciLoopID;
  int32_t ciPower;
  uint8_t ciNumber;
  char ciChar1;
  char ciChar2;
  int32_t ciValue;
};

// "$G": beat of a G3 decoder.
class cmd_G : public CCeresCommand {
 public:
  cmd_G(const char* aiszText1, const char* aiszText2, const char* aiszText3, const char* aiszText4,
        const char* aiszText5, uint64_t aNumber);
  ~cmd_G() override;
  CBuffer* Encode() override;
  static DecodeResult Decode(CBuffer* aBuffer, cmd_G** aCommand, uint32_t* aConsumed);

 private:
  char ciszText1[20];
  char ciszText2[20];
  char ciszText3[30];
  char ciszText4[30];
  char ciszText5[36];
  uint64_t ciNumber;
};

// "RC": a transponder report in test mode.
class cmd_RC : public CCeresCommand {
 public:
  cmd_RC(int32_t aNumber, const char* aiszText, int32_t aNumber2, int32_t aNumber3, int32_t aNumber4);
  ~cmd_RC() override;
  CBuffer* Encode() override;
  static DecodeResult Decode(CBuffer* aBuffer, cmd_RC** aCommand, uint32_t* aConsumed);

 private:
  int32_t ciNumber;
  char ciszText[11];
  int32_t ciNumber2;
  int32_t ciNumber3;
  int32_t ciNumber4;
};

// "Mode Test": the decoder's test-mode report.
class cmd_ModeTest : public CCeresCommand {
 public:
  cmd_ModeTest(int32_t aNumber1, int32_t aNumber2, int32_t aNumber3);
  ~cmd_ModeTest() override;
  CBuffer* Encode() override;
  static DecodeResult Decode(CBuffer* aBuffer, cmd_ModeTest** aCommand, uint32_t* aConsumed);

 private:
  int32_t ciNumber1;
  int32_t ciNumber2;
  int32_t ciNumber3;
};
