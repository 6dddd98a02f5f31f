// AT configuration requests of BeChronized decoders (sent over UDP) and their answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "DecodeResult.h"

class CBuffer;

// Base of every AT request. Encode returns a new buffer owned by the caller.
class CATRequest {
 public:
  explicit CATRequest(const char* aName);
  // The name alone.
  virtual CBuffer* EncodeName();
  virtual ~CATRequest();
  virtual CBuffer* Encode() = 0;

  const char* GetName() const { return ciName.c_str(); }

  // Tries every request reader in the protocol's order.
  static DecodeResult DecodeAny(CATRequest** aRequest, uint32_t* aConsumed, CBuffer* aBuffer);
  // First step of every reader: the name at the start, then a request line ended by CR LF.
  // On success aConsumed is the offset of the first CR LF plus 2.
  static DecodeResult CheckName(CBuffer* aBuffer, const char* aName, uint32_t* aConsumed);

 protected:
  std::string ciName;
};

// "AT@UNLOCK" + access code: detection and unlocking.
class CAT_UNLOCK : public CATRequest {
 public:
  // With the system's access code setting.
  CAT_UNLOCK();
  explicit CAT_UNLOCK(const char* aAccessCode);
  CBuffer* Encode() override;
  // Exact comparison (same length, same bytes) with the system's setting.
  bool MatchesAccessCode() const;
  // The request as it may appear in a log line: the code is masked.
  std::string MaskedText() const;
  static DecodeResult Decode(CBuffer* aBuffer, CAT_UNLOCK** aRequest, uint32_t* aConsumed);

 private:
  std::string ciAccessCode;
};

// "ATI" [number]: information request; -1 means no number.
class CAT_I : public CATRequest {
 public:
  explicit CAT_I(int32_t aNumber = -1);
  CBuffer* Encode() override;
  int32_t GetNumber() const { return ciNumber; }
  static DecodeResult Decode(CBuffer* aBuffer, CAT_I** aRequest, uint32_t* aConsumed);

 private:
  int32_t ciNumber;
};

// "AT&V": configuration listing.
class CAT_V : public CATRequest {
 public:
  CAT_V();
  CBuffer* Encode() override;
  static DecodeResult Decode(CBuffer* aBuffer, CAT_V** aRequest, uint32_t* aConsumed);
};

// "AT&W": store the settings.
class CAT_W : public CATRequest {
 public:
  CAT_W();
  CBuffer* Encode() override;
  static DecodeResult Decode(CBuffer* aBuffer, CAT_W** aRequest, uint32_t* aConsumed);
};

// "ATZ": reset.
class CAT_Z : public CATRequest {
 public:
  CAT_Z();
  CBuffer* Encode() override;
  static DecodeResult Decode(CBuffer* aBuffer, CAT_Z** aRequest, uint32_t* aConsumed);
};

// "AT" + register + "=" + value.
class CAT_Register : public CATRequest {
 public:
  CAT_Register(const char* aRegister, const char* aValue);
  CBuffer* Encode() override;
  const char* GetRegister() const { return ciszRegister; }
  const char* GetValue() const { return ciszValue; }
  static DecodeResult Decode(CBuffer* aBuffer, CAT_Register** aRequest, uint32_t* aConsumed);

 private:
  char ciszRegister[17];
  char ciszValue[27];
};

// "AT@L" + TCP port.
class CAT_L : public CATRequest {
 public:
  explicit CAT_L(int32_t aPort);
  CBuffer* Encode() override;
  int32_t GetPort() const { return ciPort; }
  static DecodeResult Decode(CBuffer* aBuffer, CAT_L** aRequest, uint32_t* aConsumed);

 private:
  int32_t ciPort;
};

// "ATE" + 0 or 1: echo.
class CAT_E : public CATRequest {
 public:
  explicit CAT_E(bool aEcho);
  CBuffer* Encode() override;
  bool GetEcho() const { return ciEcho; }
  static DecodeResult Decode(CBuffer* aBuffer, CAT_E** aRequest, uint32_t* aConsumed);

 private:
  bool ciEcho;
};

// Answer of a decoder: "\n" + optional custom text (ended by CR LF) + generic result + CR LF.
class CATAnswer {
 public:
  explicit CATAnswer(const char* aGenericResult);
  virtual ~CATAnswer();
  virtual CBuffer* Encode();
  virtual CATAnswer* Clone() const;
  // Replaces the custom text with a copy; it is expected to end with CR LF.
  virtual void SetCustomText(const char* aCustomText);

  const char* GetGenericResult() const { return ciGenericResult.c_str(); }
  // Null when the answer has no custom text.
  const char* GetCustomText() const { return cibHasCustomText ? ciCustomText.c_str() : nullptr; }

  // Reads one answer filling the whole buffer (one datagram). NUL bytes of the buffer are turned
  // into TABs in place.
  static DecodeResult Decode(CATAnswer** aAnswer, uint32_t* aConsumed, CBuffer* aBuffer);

 protected:
  void StoreCustomText(const char* aCustomText);

  std::string ciGenericResult;
  bool cibHasCustomText;
  std::string ciCustomText;
};

// Answer to "AT&V": the configuration listing as a table of rows (name, value, AT command).
class CAT_V_Answer : public CATAnswer {
 public:
  enum { RowCount = 20, NameSize = 17, ValueSize = 25, CommandSize = 7 };
  struct Row {
    char mszName[NameSize];
    char mszValue[ValueSize];
    char mszCommand[CommandSize];
  };

  explicit CAT_V_Answer(const char* aGenericResult);
  ~CAT_V_Answer() override;
  CBuffer* Encode() override;
  CATAnswer* Clone() const override;
  // Stores the text and reads it as a listing into the table (replacing every row).
  void SetCustomText(const char* aCustomText) override;

  void AddRow(const char* aName, const char* aValue, const char* aCommand);
  // The value of the first used row whose command, or failing that whose name, equals aKey.
  bool GetValue(const char* aKey, char* aValue, size_t aValueSize) const;

 private:
  void ClearRows();
  Row ciRows[RowCount];
};

// Four address bytes as "%03d.%03d.%03d.%03d" (the form of addresses in AT registers); aText holds
// at least 16 bytes. Returns aText.
const char* FormatATIPAddress(const uint8_t aAddress[4], char* aText, size_t aSize);
