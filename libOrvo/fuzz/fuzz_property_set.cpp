// libFuzzer target: property-set streams, single sets and single property values parsed from
// arbitrary bytes; whatever was read is written, dumped and, for typed values, read through.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "CBuffer.h"
#include "CPropertySetStream.h"
#include "CTypedPropertyValue.h"
#include "QoXML.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetLogSystemEnableConsoleOutput(0);
  LogSetFile("/dev/null");
  return 0;
}

static void Check(bool condition) {
  if (!condition) abort();
}

static void Exercise(CPropertySet* set) {
  if (!set) return;
  for (unsigned id = 0; id < 32; id++) {
    CTypedPropertyValue* value = dynamic_cast<CTypedPropertyValue*>(set->FindProperty(id));
    if (!value) continue;
    const unsigned short type = value->GetType();
    if (type == VT_LPSTR || type == VT_BSTR || type == (VT_VECTOR | VT_LPSTR)) Check(value->GetString(0) != nullptr);
    if (type == VT_I2) value->GetShort();
    if (type == VT_I4) value->GetInt32();
    if (type == VT_FILETIME) value->GetInt64();
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact heap copy: a read past the end is seen by the sanitizer.
  std::vector<unsigned char> bytes(data, data + size);
  const unsigned length = unsigned(size);
  {
    CPropertySetStream stream(DocumentSummaryInformationIDToString);
    if (stream.Parse(bytes.data(), length) == VELKORERR_Success) {
      Check(stream.PropertySet0 != nullptr);
      CBuffer out(0);
      Check(stream.Write(&out) == VELKORERR_Success);
      CBuffer hex(0);
      stream.DumpHex(&hex, 0);
      CXmlDocument doc;
      CXmlElement* root = doc.createElement("Stream");
      doc.documentElement(root);
      stream.DumpXml(root, 0);
      Exercise(stream.PropertySet0);
      Exercise(stream.PropertySet1);
      stream.PadToSize(4096);
      Check(stream.GetFullBinarySize() >= 48);
    }
  }
  {
    CPropertySet set(nullptr, SummaryInformationIDToString);
    if (set.Parse(bytes.data(), length) == VELKORERR_Success) {
      Check(set.GetSize() <= length);
      CBuffer out(0);
      set.Write(&out);
      Exercise(&set);
    }
  }
  for (unsigned short codePage : {1252, 1200}) {
    CTypedPropertyValue value(codePage, 2);
    if (value.Parse(bytes.data(), length) == VELKORERR_Success) {
      Check(value.GetFullBinarySize() <= length);
      CBuffer out(0);
      value.Write(&out);
      // A value is written back exactly as it was read.
      Check(out.GetUsefulLength() == value.GetFullBinarySize());
      Check(memcmp(out.GetBuffer(), bytes.data(), out.GetUsefulLength()) == 0);
    }
    CDictionnary dictionary(codePage, 0);
    if (dictionary.Parse(bytes.data(), length) == VELKORERR_Success) Check(dictionary.GetFullBinarySize() <= length);
  }
  return 0;
}
