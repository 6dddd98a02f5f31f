// Outside bytes through the text, time-text and hex/scrambler functions: no crash, no overread, and
// the round trips that must hold do.
#include <cstdlib>
#include <cstring>
#include <string>

#include "VelkorLog.h"
#include "VelkorString.h"
#include "VelkorText.h"
#include "VelkorTime.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetLogSystemEnableConsoleOutput(0);
  LogSetFile("/dev/null");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* c = text.c_str();  // stops at the first NUL, like every caller's text
  const unsigned limit = size ? data[0] % 8 : 0;

  // Exact-size copy without a terminator for the functions that take a size.
  char* exact = static_cast<char*>(malloc(size ? size : 1));
  if (size) memcpy(exact, data, size);
  char* last = nullptr;
  char lastLength = 0;
  int lastComplete = 0;
  Utf8GetLastCharacterInfo(exact, static_cast<int>(size), &last, &lastLength, &lastComplete);
  for (const char* mark : {static_cast<const char*>(nullptr), UCS2_BOM_BIGENDIAN, UCS2_BOM_LITTLEENDIAN}) {
    uint8_t* utf8 = nullptr;
    const int n = Unicode2BytesToUtf8(exact, static_cast<int>(size), &utf8, mark);
    if (utf8[n] != 0) abort();
    free(utf8);
  }
  free(exact);

  for (bool bigEndian : {false, true}) {
    uint16_t* units = nullptr;
    int unitsSize = 0;
    Utf8ToUnicode2Bytes(reinterpret_cast<const uint8_t*>(c), bigEndian, limit % 2 == 1, &units, &unitsSize, limit);
    free(units);
  }
  char* ansi = nullptr;
  Utf8ToAnsiWithCharacterLoose(c, &ansi, limit);
  free(ansi);
  // Windows-1252 -> UTF-8 -> Windows-1252 gives the text back.
  uint8_t* utf8 = nullptr;
  AnsiToUtf8(c, &utf8, 0);
  if (!AllUTF8Chars(reinterpret_cast<char*>(utf8))) abort();
  Utf8ToAnsiWithCharacterLoose(reinterpret_cast<char*>(utf8), &ansi, 0);
  if (strcmp(ansi, c) != 0) abort();
  free(ansi);
  free(utf8);
  AllISOLatinChars(c);

  int64_t ms = 0;
  HumanTimeYYYYMMDDTHHIISSZToTimeInMillisec1970(c, &ms);
  HumanTimeYYYYMMDDTHHIISSZToTimeInMillisec1601(c, &ms);
  HumanDurationToMS(c, &ms);
  char out[64];
  MSToHumanDuration(ms, out);
  TimeInMillisec1970ToHumanYYYYMMDDTHHIISSZ(static_cast<uint64_t>(ms), out, true, "Z");

  uint8_t* bytes = nullptr;
  unsigned bytesSize = 0;
  if (stringtohex(c, &bytes, &bytesSize) == VELKORERR_Success || bytes) free(bytes);

  // The scrambler undoes itself under any key, the key being the text up to the first comma.
  const size_t comma = text.find(',');
  if (comma != std::string::npos && comma > 0 && strlen(c) > comma) {
    const std::string key = text.substr(0, comma);
    const std::string payload = text.substr(comma + 1);
    uint8_t *enc = nullptr, *dec = nullptr;
    unsigned encSize = 0, decSize = 0;
    if (vcrypt_encode(reinterpret_cast<const uint8_t*>(payload.data()), static_cast<unsigned>(payload.size()),
                      key.c_str(), &enc, &encSize) == VELKORERR_Success) {
      vcrypt_decode(enc, encSize, key.c_str(), &dec, &decSize);
      if (decSize != payload.size() || memcmp(dec, payload.data(), decSize) != 0) abort();
      free(enc);
      free(dec);
    }
  }

  // Replace the text's first two characters (when any) everywhere in it, then undo nothing: no crash.
  if (strlen(c) >= 2) {
    char* block = strdup(c);
    const std::string search(c, 2);
    str_replace(&block, search.c_str(), c + (strlen(c) > 40 ? strlen(c) - 40 : 2), data[1] % 2 == 1);
    free(block);
  }
  return 0;
}
