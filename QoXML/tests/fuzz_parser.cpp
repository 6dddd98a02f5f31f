// libFuzzer target: the parser on arbitrary bytes, then the serialiser on what it built and on the
// bytes taken as text; whatever the serialiser writes must parse again without an error.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CBuffer.h"
#include "QoXML.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetLogSystemEnableConsoleOutput(0);
  return 0;
}

static void Check(bool condition) {
  if (!condition) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CBuffer input(0);
  input.Append(data, static_cast<unsigned>(size), true, 1024);
  CXmlParser parser;
  XMLERR result = parser.parseFromBuffer(&input);
  Check(result >= XMLERR_Error && result <= XMLERR_Warning);
  CXmlDocument* parsed = parser.getDocument();
  for (int indent : {-1, 0}) {
    CBuffer out(0);
    parsed->dump(&out, true, indent);
  }
  CXmlDocument* copy = static_cast<CXmlDocument*>(parsed->cloneNode(true));
  delete copy;

  // The same bytes as the text of a built document, in both output encodings.
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();
  for (const char* encoding : {"utf-8", "windows-1252"}) {
    CXmlDocument doc;
    doc.version("1.0");
    doc.encoding(encoding);
    CXmlElement* root = doc.createElement("r");
    doc.documentElement(root);
    root->setAttribute("a", text.c_str());
    root->appendChild(doc.createTextNode(text.c_str()));
    root->appendChild(doc.createCDATASection(text.c_str()));
    CBuffer out(0);
    doc.dump(&out, false, 0);
    CXmlParser again;
    XMLERR reparsed = again.parseFromBuffer(&out);
    Check(reparsed == XMLERR_Ok);
  }
  return 0;
}
