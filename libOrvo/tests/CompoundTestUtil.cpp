/*
 * Builds compound files and property-set streams in memory, reads streams back through the
 * library's reader, and runs Python scripts as an outside check. Byte strings are the common form:
 * ToBuffer and ToString convert between them and the library's buffers. The two Fill functions
 * start from CreateDefault, add typed values to the first property set and pad at the end;
 * StreamBytes then serialises the result.
 */
#include "CompoundTestUtil.h"

#include <unistd.h>

#include "CBuffer.h"
#include "CCompoundFile.h"
#include "CPropertySetStream.h"
#include "VelkorTest.h"

namespace ctest {

// A null buffer and one without useful bytes both give an empty string.
std::string ToString(const CBuffer* apBuffer) {
  if (!apBuffer || apBuffer->GetUsefulLength() == 0) return std::string();
  return std::string(reinterpret_cast<const char*>(apBuffer->GetBuffer()), apBuffer->GetUsefulLength());
}

CBuffer* ToBuffer(const std::string& aiBytes) {
  CBuffer* lBuffer = new CBuffer(0);
  if (!aiBytes.empty())
    lBuffer->Append(reinterpret_cast<const unsigned char*>(aiBytes.data()), unsigned(aiBytes.size()), true, 512);
  return lBuffer;
}

// The seed only changes the starting state; the rest is a 32-bit multiply-and-add whose overflow
// wraps, so equal arguments give equal bytes.
std::string Pattern(size_t aiLength, unsigned aiSeed) {
  std::string lOut(aiLength, '\0');
  uint32_t lState = 2166136261u ^ aiSeed;
  for (size_t i = 0; i < aiLength; i++) {
    lState = lState * 16777619u + 0x9E3779B9u;
    // The top byte is used because the low bits of such a generator repeat soon: the lowest byte
    // cycles after at most 256 steps.
    lOut[i] = char(lState >> 24);
  }
  return lOut;
}

std::string WriteContainer(const std::vector<std::pair<std::string, std::string>>& aiStreams) {
  // Declared before lFile so that it is destroyed after it.
  CBuffer lContainer(0);
  CCompoundFile lFile;
  if (lFile.Open(&lContainer, "wb") != VELKORERR_Success) return std::string();
  for (const auto& lStream : aiStreams) {
    CBuffer* lData = ToBuffer(lStream.second);
    const VELKORERR lResult = lFile.WriteStream(lStream.first.c_str(), lData);
    // Deleted before the result is looked at, so the early return does not leak it.
    delete lData;
    if (lResult != VELKORERR_Success) return std::string();
  }
  lFile.Close();
  return ToString(&lContainer);
}

// A success code with a null buffer also counts as false. When Open or ReadStream fails, *aoBytes
// keeps its old value.
bool ReadContainerStream(const std::string& aiContainer, const std::string& aiPath, std::string* aoBytes) {
  CBuffer* lContainer = ToBuffer(aiContainer);
  CCompoundFile lFile;
  bool lOk = false;
  if (lFile.Open(lContainer, "rb") == VELKORERR_Success) {
    CBuffer* lData = nullptr;
    if (lFile.ReadStream(aiPath.c_str(), &lData) == VELKORERR_Success) {
      *aoBytes = ToString(lData);
      lOk = lData != nullptr;
      delete lData;
    }
    lFile.Close();
  }
  delete lContainer;
  return lOk;
}

// The code page is taken from the set the value will join, so CreateDefault has to run first.
// Callers hand the value to AddProperty and do not delete it.
static CTypedPropertyValue* Text(CPropertySet* apSet, unsigned aiId, const char* aiszText, unsigned aiExtra) {
  CTypedPropertyValue* lValue = new CTypedPropertyValue(uint16_t(apSet->GetCodePage()), aiId);
  lValue->SetType(VT_LPSTR);
  lValue->SetString(aiszText, aiExtra, 0, false);
  return lValue;
}

static CTypedPropertyValue* Typed(CPropertySet* apSet, unsigned aiId, unsigned short aiType) {
  CTypedPropertyValue* lValue = new CTypedPropertyValue(uint16_t(apSet->GetCodePage()), aiId);
  lValue->SetType(aiType);
  return lValue;
}

void FillDefaultSummaryInformation(CPropertySetStream* apStream, const char* aiszLastAuthor, uint64_t aiFileTime) {
  apStream->CreateDefault(FMTID_SummaryInformation);
  CPropertySet* lSet = apStream->PropertySet0;
  lSet->AddProperty(Text(lSet, 4, "A Default libOrvo Author", 0));
  lSet->AddProperty(Text(lSet, 8, aiszLastAuthor, 0));
  lSet->AddProperty(Text(lSet, 18, "libOrvo 2.02.2203", 0));
  CTypedPropertyValue* lCreated = Typed(lSet, 12, VT_FILETIME);
  lCreated->SetInt64(aiFileTime);
  lSet->AddProperty(lCreated);
  CTypedPropertyValue* lSaved = Typed(lSet, 13, VT_FILETIME);
  lSaved->SetInt64(aiFileTime);
  lSet->AddProperty(lSaved);
  CTypedPropertyValue* lSecurity = Typed(lSet, 19, VT_I4);
  lSecurity->SetInt32(0);
  lSet->AddProperty(lSecurity);
  // Padding comes after the last AddProperty, so it works on the complete set.
  apStream->PadToSize(4096);
}

void FillDefaultDocumentSummaryInformation(CPropertySetStream* apStream) {
  apStream->CreateDefault(FMTID_DocSummaryInformation);
  CPropertySet* lSet = apStream->PropertySet0;
  lSet->AddProperty(Text(lSet, 15, "", 3));
  CTypedPropertyValue* lVersion = Typed(lSet, 23, VT_I4);
  lVersion->SetInt32(0x000B270F);
  lSet->AddProperty(lVersion);
  for (unsigned lId : {11u, 16u, 19u, 22u}) {
    CTypedPropertyValue* lFlag = Typed(lSet, lId, VT_BOOL);
    lFlag->SetInt8(0);
    lSet->AddProperty(lFlag);
  }
  CTypedPropertyValue* lParts = Typed(lSet, 13, VT_VECTOR | VT_LPSTR);
  lParts->SetString("Feuil1", 0, 0, true);
  lSet->AddProperty(lParts);
  // The two variants form one heading pair, a text and the count 1. The count matches the single
  // name in lParts; a second name would need a 2 here.
  CTypedPropertyValue* lHeadings = Typed(lSet, 12, VT_VECTOR | VT_VARIANT);
  lHeadings->SetVariantString(VT_LPSTR, "Feuilles de calcul", 0, true);
  lHeadings->SetVariantInt(VT_I4, 1, 1, true);
  lSet->AddProperty(lHeadings);
  apStream->PadToSize(4096);
}

std::string StreamBytes(CPropertySetStream* apStream) {
  CBuffer lBuffer(0);
  apStream->Write(&lBuffer);
  return ToString(&lBuffer);
}

std::string ReferencePython() {
  // The Debian interpreter carries the Debian modules; another python3 may come first in PATH.
  if (access("/usr/bin/python3", X_OK) == 0) return "/usr/bin/python3";
  return "python3";
}

// Only the exit status counts. It starts at -1, so a run that never sets it reads as a missing
// tool.
bool HaveTool(const std::string& aiName) {
  int lStatus = -1;
  vtest::RunCommand("command -v " + aiName + " >/dev/null 2>&1", &lStatus);
  return lStatus == 0;
}

// Error output is merged into the returned text, so a Python traceback shows up in the test's
// message. Arguments are put in single quotes, which keeps blanks intact; an argument must not
// contain a single quote itself.
std::string RunReferencePython(const std::string& aiScript, const std::vector<std::string>& aiArguments,
                               int* aoStatus) {
  vtest::TempDir lDir;
  vtest::WriteFile(lDir.File("ref.py"), aiScript);
  std::string lCommand = ReferencePython() + " " + lDir.File("ref.py");
  for (const std::string& lArgument : aiArguments) lCommand += " '" + lArgument + "'";
  return vtest::RunCommand(lCommand + " 2>&1", aoStatus);
}

}  // namespace ctest
