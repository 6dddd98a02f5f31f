// Throughput of the XML library beside pugixml and libxml2, measured in the same run: building and
// writing a ranking-sized document and a large generated one (MB of output per second), parsing the
// large one (MB of input per second), and the heap a parsed document keeps per empty element.
#include <libxml/parser.h>
#include <malloc.h>
#include <libxml/tree.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "CBuffer.h"
#include "QoXML.h"

namespace {

// One row of a ranking: position, number, team, category, laps, times.
struct Row {
  // Cells 0 and 1 become attributes of a row and cells 2 to 7 its child elements, in the order of
  // kCellNames. Another cell means changing this size, that table and the loops of the three
  // builders together.
  std::string cells[8];
};

// The content depends on the row index alone, so repeated runs work on the same document. For i =
// 14 the cells are "15", "114", "Karting <Club> 14", "Senior", "238", "1:04,35", "5:59:24,125" and
// "+14 tours".
std::vector<Row> MakeRows(int aCount) {
  // Quotes, an ampersand, angle brackets and multi-byte UTF-8 letters give the writers characters
  // to escape. The fourth literal is cut in two because a hex escape takes in the hex digits that
  // follow it: the d would otherwise join \xB3.
  static const char* kNames[] = {"Les Fous du Volant", "\xC3\x89quipe Z\xC3\xA9nith", "Team \"Speed\" & Co",
                                 ("\xC5\x81\xC3\xB3" "d\xC5\xBA Racing"), "Karting <Club>"};
  std::vector<Row> lRows(aCount);
  for (int i = 0; i < aCount; i++) {
    Row& r = lRows[i];
    r.cells[0] = std::to_string(i + 1);
    r.cells[1] = std::to_string(100 + i);
    r.cells[2] = std::string(kNames[i % 5]) + " " + std::to_string(i);
    r.cells[3] = i % 3 ? "Senior" : "Junior";
    r.cells[4] = std::to_string(240 - i / 7);
    r.cells[5] = "1:0" + std::to_string(i % 10) + ",35";
    r.cells[6] = "5:59:" + std::to_string(10 + i % 50) + ",125";
    // The first row has an empty gap, so an empty text goes through the builders too.
    r.cells[7] = i ? "+" + std::to_string(i) + " tours" : "";
  }
  return lRows;
}

const char* kCellNames[8] = {"pos", "num", "team", "cat", "laps", "best", "total", "gap"};

std::string BuildQoXml(const std::vector<Row>& aRows) {
  CXmlDocument lDoc;
  lDoc.version("1.0");
  lDoc.encoding("utf-8");
  CXmlElement* lRoot = lDoc.createElement("mvXmlData");
  lDoc.documentElement(lRoot);
  lRoot->setAttribute("eventName", "24 Heures");
  for (const Row& r : aRows) {
    CXmlElement* lRow = lDoc.createElement("row");
    lRoot->appendChild(lRow);
    lRow->setAttribute("pos", r.cells[0].c_str());
    lRow->setAttribute("num", r.cells[1].c_str());
    for (int c = 2; c < 8; c++) {
      CXmlElement* lCell = lDoc.createElement(kCellNames[c]);
      lRow->appendChild(lCell);
      lCell->appendChild(lDoc.createTextNode(r.cells[c].c_str()));
    }
  }
  CBuffer lBuffer(0);
  lDoc.dump(&lBuffer, false, 0);
  // The length comes from the buffer, not from a terminator, and the string is a copy because
  // lBuffer ends with this function.
  return std::string(reinterpret_cast<const char*>(lBuffer.GetBuffer()), lBuffer.GetUsefulLength());
}

struct StringWriter : pugi::xml_writer {
  std::string text;
  // pugixml delivers its output in chunks of a given size, so each call has to append and must not
  // look for a terminator.
  void write(const void* data, size_t size) override { text.append(static_cast<const char*>(data), size); }
};

std::string BuildPugi(const std::vector<Row>& aRows) {
  pugi::xml_document lDoc;
  // pugixml adds a default declaration when the tree has none. Building the node here puts the
  // encoding into the output as well.
  pugi::xml_node lDecl = lDoc.append_child(pugi::node_declaration);
  lDecl.append_attribute("version") = "1.0";
  lDecl.append_attribute("encoding") = "utf-8";
  pugi::xml_node lRoot = lDoc.append_child("mvXmlData");
  lRoot.append_attribute("eventName") = "24 Heures";
  for (const Row& r : aRows) {
    pugi::xml_node lRow = lRoot.append_child("row");
    lRow.append_attribute("pos") = r.cells[0].c_str();
    lRow.append_attribute("num") = r.cells[1].c_str();
    for (int c = 2; c < 8; c++) lRow.append_child(kCellNames[c]).text() = r.cells[c].c_str();
  }
  StringWriter lWriter;
  lDoc.save(lWriter, "  ", pugi::format_indent, pugi::encoding_utf8);
  return lWriter.text;
}

std::string BuildLibxml2(const std::vector<Row>& aRows) {
  xmlDocPtr lDoc = xmlNewDoc(BAD_CAST "1.0");
  xmlNodePtr lRoot = xmlNewNode(nullptr, BAD_CAST "mvXmlData");
  xmlDocSetRootElement(lDoc, lRoot);
  xmlNewProp(lRoot, BAD_CAST "eventName", BAD_CAST "24 Heures");
  for (const Row& r : aRows) {
    xmlNodePtr lRow = xmlNewChild(lRoot, nullptr, BAD_CAST "row", nullptr);
    xmlNewProp(lRow, BAD_CAST "pos", BAD_CAST r.cells[0].c_str());
    xmlNewProp(lRow, BAD_CAST "num", BAD_CAST r.cells[1].c_str());
    // xmlNewTextChild takes the content as plain text and escapes it. xmlNewChild would expect
    // ready-made references, and the names here contain bare & and < characters.
    for (int c = 2; c < 8; c++) xmlNewTextChild(lRow, nullptr, BAD_CAST kCellNames[c], BAD_CAST r.cells[c].c_str());
  }
  xmlChar* lText = nullptr;
  int lSize = 0;
  // The last argument asks for indentation, as format_indent does in BuildPugi. libxml2 allocates
  // lText itself, hence the xmlFree once the text is copied.
  xmlDocDumpFormatMemoryEnc(lDoc, &lText, &lSize, "UTF-8", 1);
  std::string lOut(reinterpret_cast<const char*>(lText), lSize);
  xmlFree(lText);
  xmlFreeDoc(lDoc);
  return lOut;
}

size_t ParseQoXml(const std::string& aText) {
  CXmlParser lParser;
  XMLERR lResult = lParser.parseFromString(aText.c_str());
  // Compare only needs a nonzero value, so the three parse functions need not agree: this one
  // counts the root's child nodes of whatever kind, the other two its elements. A parse that ends
  // with a warning counts as failed here.
  return lResult == XMLERR_Ok ? static_cast<size_t>(lParser.getDocument()->documentElement(nullptr)->childNodes()->count()) : 0;
}

size_t ParsePugi(const std::string& aText) {
  pugi::xml_document lDoc;
  // load_buffer works on a copy of its own, so the shared text stays intact for the next round and
  // the other libraries.
  if (!lDoc.load_buffer(aText.data(), aText.size())) return 0;
  size_t lCount = 0;
  for (pugi::xml_node n : lDoc.document_element().children()) lCount += n.type() == pugi::node_element;
  return lCount;
}

size_t ParseLibxml2(const std::string& aText) {
  // XML_PARSE_HUGE lifts libxml2's built-in size limits for the large text, and XML_PARSE_NONET
  // keeps it off the network. The file name merely labels the document in messages.
  xmlDocPtr lDoc = xmlReadMemory(aText.data(), static_cast<int>(aText.size()), "bench.xml", nullptr, XML_PARSE_NONET | XML_PARSE_HUGE);
  if (!lDoc) return 0;
  size_t lCount = xmlChildElementCount(xmlDocGetRootElement(lDoc));
  xmlFreeDoc(lDoc);
  return lCount;
}

// Heap bytes in use (the libraries all allocate through malloc).
size_t HeapInUse() {
  struct mallinfo2 lInfo = mallinfo2();
  return lInfo.uordblks + lInfo.hblkhd;
}

// Bytes of heap a parsed document keeps per element, for a text of aCount empty elements.
template <class Parse>
double BytesPerElement(const std::string& aText, size_t aCount, Parse aParse) {
  malloc_trim(0);
  size_t lBefore = HeapInUse();
  size_t lAfter = aParse(aText);  // returns the heap in use while the document is alive
  // Both sides are converted before the subtraction, so a heap that shrank would show as a
  // negative figure instead of wrapping around.
  return (static_cast<double>(lAfter) - static_cast<double>(lBefore)) / static_cast<double>(aCount);
}

struct Contender {
  const char* name;
  std::function<size_t()> run;  // returns a check value (0: failed)
};

// Runs the contenders' rounds interleaved (the order rotates each round), so that a change of the
// machine's load falls on all of them alike; prints, for each other library, the ratio of its
// throughput to QoXML's: the median of the per-round ratios and their spread (lowest to highest).
void Compare(const char* aWhat, size_t aOurBytes, int aRounds, const std::vector<Contender>& aContenders) {
  std::vector<std::vector<double>> lSeconds(aContenders.size());
  for (int r = 0; r < aRounds; r++) {
    for (size_t k = 0; k < aContenders.size(); k++) {
      // With three contenders, round 0 runs them as 0, 1, 2, round 1 as 1, 2, 0 and round 2 as 2,
      // 0, 1.
      size_t i = (k + static_cast<size_t>(r)) % aContenders.size();
      auto lStart = std::chrono::steady_clock::now();
      size_t lCheck = aContenders[i].run();
      lSeconds[i].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - lStart).count());
      if (lCheck == 0) {
        std::printf("%s: %s failed\n", aWhat, aContenders[i].name);
        return;
      }
    }
  }
  // Index 0 has to be QoXML, the base of the ratios. The sort works on a copy because lSeconds
  // must stay in round order for the pairing below.
  std::vector<double> lOurs = lSeconds[0];
  std::sort(lOurs.begin(), lOurs.end());
  std::printf("%-34s QoXML %7.1f MB/s (median)\n", aWhat, aOurBytes / 1e6 / lOurs[lOurs.size() / 2]);
  for (size_t i = 1; i < aContenders.size(); i++) {
    std::vector<double> lRatios;
    // Throughput is the inverse of time for the same work, so QoXML's seconds go on top: 0.2 s
    // against 0.1 s in one round gives 2.00, the other library being twice as fast.
    for (int r = 0; r < aRounds; r++) lRatios.push_back(lSeconds[0][r] / lSeconds[i][r]);
    std::sort(lRatios.begin(), lRatios.end());
    std::printf("%-34s   %-8s x%.2f  (spread x%.2f .. x%.2f over %d rounds)\n", "", aContenders[i].name,
                lRatios[lRatios.size() / 2], lRatios.front(), lRatios.back(), aRounds);
  }
}

}  // namespace

int main() {
  SetLogSystemEnableConsoleOutput(0);
  // Doing libxml2's global set-up here keeps its cost out of the timed rounds.
  xmlInitParser();
  std::printf("Ratios: the other library's throughput divided by QoXML's (above 1: the other is faster).\n");

  std::vector<Row> lRanking = MakeRows(60);
  std::vector<Row> lLarge = MakeRows(200000);
  for (const auto& lCase : {std::make_pair("build+write ranking (60 teams)", &lRanking),
                            std::make_pair("build+write large (200000 rows)", &lLarge)}) {
    const std::vector<Row>& lRows = *lCase.second;
    // One build of 60 rows is too short to time well, so a round repeats it 500 times, and the
    // byte count given to Compare is multiplied to match. The round counts 15 and 7 are odd, which
    // makes the middle entry a true median.
    const int lRepeat = lRows.size() < 1000 ? 500 : 1;
    const int lRounds = lRows.size() < 1000 ? 15 : 7;
    size_t lOurs = BuildQoXml(lRows).size();
    auto lLoop = [&](std::string (*aBuild)(const std::vector<Row>&)) {
      // aBuild is copied because it is a parameter of the outer lambda, which has returned by the
      // time the loop runs. lRows and lRepeat are held by reference and outlive the Compare call.
      return [&, aBuild]() {
        size_t lTotal = 0;
        for (int i = 0; i < lRepeat; i++) lTotal += aBuild(lRows).size();
        return lTotal;
      };
    };
    Compare(lCase.first, lOurs * lRepeat, lRounds,
            {{"QoXML", lLoop(BuildQoXml)}, {"pugixml", lLoop(BuildPugi)}, {"libxml2", lLoop(BuildLibxml2)}});
  }

  // The three parsers read the same text, the one QoXML wrote, so one byte count serves them all.
  std::string lText = BuildQoXml(lLarge);
  std::printf("large document: %.1f MB\n", lText.size() / 1e6);
  Compare("parse large", lText.size(), 7,
          {{"QoXML", [&] { return ParseQoXml(lText); }},
           {"pugixml", [&] { return ParsePugi(lText); }},
           {"libxml2", [&] { return ParseLibxml2(lText); }}});

  // 4 MB of empty elements: the heap each library keeps per element.
  const size_t lCount = 1000000;
  std::string lEmpty = "<?xml version=\"1.0\" encoding=\"utf-8\"?><r>";
  for (size_t i = 0; i < lCount; i++) lEmpty += "<c/>";
  lEmpty += "</r>";
  double lOurBytes = BytesPerElement(lEmpty, lCount, [](const std::string& aText) {
    CXmlParser lParser;
    lParser.parseFromString(aText.c_str());
    // The figure is taken before lParser is destroyed, so what the parser still holds is counted.
    return HeapInUse();
  });
  double lPugiBytes = BytesPerElement(lEmpty, lCount, [](const std::string& aText) {
    pugi::xml_document lDoc;
    lDoc.load_buffer(aText.data(), aText.size());
    return HeapInUse();
  });
  double lLibBytes = BytesPerElement(lEmpty, lCount, [](const std::string& aText) {
    xmlDocPtr lDoc = xmlReadMemory(aText.data(), static_cast<int>(aText.size()), "e.xml", nullptr, XML_PARSE_NONET | XML_PARSE_HUGE);
    // This has to come before xmlFreeDoc, or the document would be missing from the figure.
    size_t lInUse = HeapInUse();
    xmlFreeDoc(lDoc);
    return lInUse;
  });
  std::printf("heap per empty element (%zu of them): QoXML %.0f bytes   pugixml %.0f bytes   libxml2 %.0f bytes\n", lCount,
              lOurBytes, lPugiBytes, lLibBytes);
  // This releases libxml2's global data, so it has to follow the last use of the library.
  xmlCleanupParser();
  return 0;
}
