// Helpers of the BIFF8 record tests and fuzzer: a record object for every type the library has a
// record class for, exact-size payload copies (so that a sanitizer sees any read past them), the
// written bytes and the XML dump of one record.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "CCellRecords.h"
#include "CGlobalsRecords.h"
#include "CRowBlockRecords.h"
#include "CU16Records.h"
#include "CRecordParser.h"
#include "CSST.h"
#include "CWorksheetRecords.h"
#include "CXLUnicodeString.h"
#include "QoXML.h"

namespace biffkit {

// The record class of the type; CUnknownRecord for any other type.
inline CRecord* NewRecord(uint16_t type) { return CRecordParser::CreateRecord(type); }

// Parses from a heap copy of exactly size bytes.
template <class T>
int ParseExact(T* object, const std::string& bytes) {
  std::unique_ptr<unsigned char[]> copy(new unsigned char[bytes.size() ? bytes.size() : 1]);
  if (!bytes.empty()) memcpy(copy.get(), bytes.data(), bytes.size());
  return object->Parse(bytes.empty() ? copy.get() : copy.get(), unsigned(bytes.size()));
}

template <class T>
std::string Written(T* object) {
  CBuffer buffer(0);
  object->Write(&buffer);
  return std::string(reinterpret_cast<const char*>(buffer.GetBuffer()), buffer.GetUsefulLength());
}

// The element an object's DumpXml appends, serialised without indentation.
template <class T>
std::string Xml(T* object, unsigned flags = 0) {
  CXmlDocument doc;
  CXmlElement* root = doc.createElement("Dump");
  doc.documentElement(root);
  object->DumpXml(root, flags);
  CBuffer buffer(0);
  CXmlNode* child = root->firstChild();
  if (child) child->dump(&buffer, false, -1);
  return std::string(reinterpret_cast<const char*>(buffer.GetBuffer()), buffer.GetUsefulLength());
}

// Bytes from hexadecimal text; blanks are ignored.
inline std::string FromHex(const std::string& text) {
  std::string out;
  int high = -1;
  for (char c : text) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out += char(high * 16 + v);
      high = -1;
    }
  }
  return out;
}

// One record input as the fuzzer takes it (type, payload size, payload): read with the class of its
// type and, when read, written, dumped, read back and written again. False when a record writes
// another size than it announces or when writing what it read twice gives other bytes.
inline bool CheckRecordInput(const uint8_t* data, size_t size) {
  if (size < 4) return true;
  const uint16_t type = uint16_t(data[0] | (data[1] << 8));
  const unsigned length = unsigned(data[2] | (data[3] << 8));
  if (length > size - 4) return true;
  const std::string payload(reinterpret_cast<const char*>(data + 4), length);
  auto exercise = [](auto* object) {
    std::string written = Written(object);
    Xml(object, 0);
    Xml(object, 3);
    return written.size() == object->GetFullBinarySize();
  };
  std::unique_ptr<CRecord> record(NewRecord(type));
  if (ParseExact(record.get(), payload) != 0) return true;
  if (!exercise(record.get())) return false;
  CBuffer hex(0);
  record->DumpHex(&hex, 0);
  const std::string first = Written(record.get());
  if (type == RecordType_SST) {
    // A large table is written as an SST and its CONTINUE records: read back through the parser.
    CRecordParser parser;
    CRecord* read = nullptr;
    unsigned length = 0;
    const int result = parser.Parse(reinterpret_cast<const unsigned char*>(first.data()), unsigned(first.size()),
                                    &read, &length);
    std::unique_ptr<CRecord> again(read);
    return result == 0 && length == first.size() && Written(again.get()) == first;
  }
  std::unique_ptr<CRecord> again(NewRecord(type));
  if (ParseExact(again.get(), first.substr(4)) != 0) return false;
  return Written(again.get()) == first;
}

}  // namespace biffkit
