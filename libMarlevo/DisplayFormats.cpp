// Cell texts of the result displays.
#include "DisplayFormats.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "CBuffer.h"
#include "VelkorTime.h"

namespace DisplayText {

// Turns numbers, times and outside text into cell texts, and copies whole outputs for the
// displays' caches. A text display builds a cell with helpers such as Int or LapTime, passes it
// through Inert, which picks the escaping for the output format, and hands the outcome to Append,
// which escapes nothing itself. CopyOf saves an output and ReplaceBy puts it back later. No state
// is kept between calls.
const char* const TeamNumberTitle = "N\xC2\xB0";

void Append(CBuffer* apOut, const char* aiszText) { apOut->AppendString(aiszText ? aiszText : "", true, CellGranularity); }

void Append(CBuffer* apOut, const std::string& aText) { Append(apOut, aText.c_str()); }

static std::string HtmlEscaped(const char* aiszText) {
  std::string out;
  for (const char* p = aiszText; *p; ++p) {
    switch (*p) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += *p; break;
    }
  }
  return out;
}

static std::string CsvQuoted(const char* aiszText) {
  // A field without these characters stays bare: ab stays ab, while a"b becomes "a""b".
  if (!strpbrk(aiszText, ";\"\r\n")) return aiszText;
  std::string out = "\"";
  for (const char* p = aiszText; *p; ++p) {
    if (*p == '"') out += '"';
    out += *p;
  }
  out += '"';
  return out;
}

static std::string PipeSafe(const char* aiszText) {
  std::string out;
  for (const char* p = aiszText; *p; ++p) {
    if (*p == '|') {
      out += "\xC2\xA6";  // broken bar
    } else if (*p == '\r' || *p == '\n') {
      out += ' ';
    } else {
      out += *p;
    }
  }
  return out;
}

std::string Inert(BufferFormat aFormat, const char* aiszText) {
  // The helpers below read up to the terminator without a null check, so null becomes an empty
  // text first.
  const char* text = aiszText ? aiszText : "";
  switch (aFormat) {
    case BufferFormat_HTML: return HtmlEscaped(text);
    case BufferFormat_CSV: return CsvQuoted(text);
    case BufferFormat_Pipe: return PipeSafe(text);
    default: return text;
  }
}

std::string Int64(int64_t aiValue) {
  char text[32];
  snprintf(text, sizeof text, "%" PRId64, aiValue);
  return text;
}

std::string Int(int aiValue) {
  char text[16];
  snprintf(text, sizeof text, "%d", aiValue);
  return text;
}

std::string Unsigned(unsigned aiValue) {
  char text[16];
  snprintf(text, sizeof text, "%u", aiValue);
  return text;
}

std::string Duration(int64_t aiMs) {
  char text[64];
  MSToHumanDuration(aiMs, text);
  return text;
}

std::string LapTime(int64_t aiMs) { return aiMs == NoTime ? std::string() : Duration(aiMs); }

const char* DueState(int64_t aiLapMs, int64_t aiSinceMs, uint64_t aiPassingTime, uint64_t aiStandTime) {
  if (aiLapMs == NoTime) return "unknown";
  // NoTime cast to unsigned means no stand entry. A stand entry later than the latest passing wins
  // over the time-based states below.
  if (aiStandTime != static_cast<uint64_t>(NoTime) && aiPassingTime < aiStandTime) return "late_butstand";
  if (aiSinceMs < 10000) return "justpassed";
  const float since = static_cast<float>(aiSinceMs);
  const float lap = static_cast<float>(aiLapMs);
  // For a lap of 100000 ms: ok from 10000 to about 90000 ms since the passing, willpass to about
  // 110000, then late.
  if (since < 0.9f * lap) return "ok";
  if (since <= 1.1f * lap) return "willpass";
  return "late";
}

CBuffer* CopyOf(CBuffer* apBuffer) {
  // The caller owns the new buffer and has to delete it.
  CBuffer* copy = new CBuffer(0);
  copy->Append(apBuffer->GetBuffer(), apBuffer->GetUsefulLength(), true, CacheGranularity);
  copy->AppendString("", true, CacheGranularity);
  return copy;
}

void ReplaceBy(CBuffer* apOut, CBuffer* apCopy) {
  apOut->SetUsefulLength(0);
  apOut->Append(apCopy->GetBuffer(), apCopy->GetUsefulLength(), true, CellGranularity);
  apOut->AppendString("", true, CellGranularity);
}

}  // namespace DisplayText
