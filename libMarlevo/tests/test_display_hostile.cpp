// Team names, categories and comments holding markup, quotes, separators, line breaks, accents and
// Cyrillic letters come out of every display format intact and inert: outside readers find the
// same texts in the same cells, and no row gains or loses a cell.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "CXmlDocument.h"
#include "DisplayFixture.h"
#include "DisplayLapChart.h"
#include "DisplayPassings.h"
#include "DisplayRanking.h"
#include "DisplayTransponders.h"
#include "NamesFile.h"

namespace {

using namespace display_test;

// The position gives the team number, from 1 to 6, and only the first three teams have passings.
// Between them the names hold a script element, both kinds of quotes, the CSV and pipe separators,
// and LF, CR LF and CR alone. The last one has a ready-made "&amp;", which must come back as those
// five characters and not as a bare ampersand. The second literal is split so that the "a" of
// "ans" is not read as part of the hexadecimal escape.
const std::vector<std::string> kNames = {
    "A&B <script>alert('x')</script>",
    "Les \"Rapides\" d'Orl\xC3\xA9" "ans",
    "Semi;colon; \xC3\x89quipe \xC3\xA0\xC3\xA7\xC3\xBC",
    "Pipe|bar|",
    "Line\nbreak\r\nand CR\rend",
    "\xD0\x9A\xD0\xBE\xD0\xBC\xD0\xB0\xD0\xBD\xD0\xB4\xD0\xB0 &amp; <b>",
};
// One text with every separator and markup character, ending in the pipe separator, where a lost
// or extra cell would show at once.
const std::string kCategory = "Cat;<i>\"&'|";
// A comment cannot hold ';' or a line break (the data file's records are lines of fields).
const std::string kComment = "2 <i>Pit</i> & \"stop\" |x 'y'";

// The fixture's race with the three teams renamed to hostile names, three more hostile teams without
// passings, and a hostile comment for team 2.
class HostileRace : public DisplayRace {
 public:
  // The race is first loaded with ordinary names and then changed in memory, so the hostile texts
  // reach the displays without passing through the files' own formats. Data is static because it
  // runs before this object is constructed.
  HostileRace() : DisplayRace(Data(), FixtureTeams()) {
    CNamesFile* names = storage->GetNamesFile();
    names->ciTeams.deleteAll();
    const char* ids[] = {"00000101", "00000201", "00000301", "00000401", "00000501", "00000601"};
    for (int i = 0; i < 6; ++i) {
      CNamesAssociation* team = new CNamesAssociation(i + 1, kNames[i].c_str(), kCategory.c_str());
      team->AddTransponderId(strdup(ids[i]));
      // Team 1 has a second transponder, which makes seven ids for six teams; the transponder test
      // below counts on that number.
      if (i == 0) team->AddTransponderId(strdup("00000102"));
      names->ciTeams.push_back(team);
    }
    mylist<CDataFileElement>* elements = storage->GetDataFile()->GetElements();
    for (auto it = elements->begin(); it != elements->end(); ++it) {
      // The elements are of several kinds, and the cast picks out the events. Only the one named
      // "comment" gets the hostile text in place of "2 x".
      if (CCourseEvent* event = dynamic_cast<CCourseEvent*>(*it)) {
        if (!strcmp(event->GetEventName(), "comment")) event->SetExtraData(kComment.c_str());
      }
    }
    // The displays recompute when the storage reports a change.
    storage->SetConfigFile((tree.Race() + "race.conf").c_str());
    storage->RunOnePass();
  }

 private:
  static std::string Data() {
    std::vector<Rec> records = FixtureRecords();
    // Goes in as the twelfth record. The index is tied to the order of the fixture's records, so a
    // change to that list may mean moving it.
    records.insert(records.begin() + 11, E(65, "comment", "2 x"));
    return DataText(records);
  }
};

// Each cell of each row, as hexadecimal UTF-8, from Python's csv with ";".
std::vector<std::vector<std::string>> CsvCellsHex(const std::string& text) {
  // Hexadecimal digits contain no space or line break, so a space can separate cells and a line
  // can hold a row whatever the texts contain. On the Python side, newline='' keeps CR and LF
  // inside quoted cells as they are, and strict=True turns bad quoting into an error instead of a
  // guess.
  std::vector<std::vector<std::string>> rows;
  for (const std::string& line : RunSystemPython(
           "import csv,io,sys\n"
           "data=open(sys.argv[1],'rb').read().decode('utf-8','strict')\n"
           "for row in csv.reader(io.StringIO(data,newline=''),delimiter=';',strict=True):\n"
           "  print(' '.join(c.encode('utf-8').hex() for c in row))\n",
           text)) {
    std::vector<std::string> cells;
    size_t from = 0;
    for (;;) {
      // Splitting at every single space keeps empty cells: "41  42" gives "41", an empty cell and
      // "42". A row that ends with its separator therefore yields an empty last cell.
      size_t space = line.find(' ', from);
      cells.push_back(line.substr(from, space == std::string::npos ? std::string::npos : space - from));
      if (space == std::string::npos) break;
      from = space + 1;
    }
    rows.push_back(cells);
  }
  return rows;
}

// Every text an outside reader finds in an HTML table's cells (hexadecimal UTF-8), the cell counts of
// its rows, and "SCRIPT" for every script element.
std::vector<std::string> HtmlFacts(const std::string& text) {
  // A "b" element is reported as SCRIPT too, since one name and the ranking's title contain that
  // tag. Other tags that got through would still be noticed: itertext drops them, and the cell no
  // longer equals the expected text.
  return RunSystemPython(
      "import sys,html5lib\n"
      "doc=html5lib.parse(open(sys.argv[1],'rb').read().decode('utf-8','strict'),namespaceHTMLElements=False)\n"
      "for s in doc.iter('script'): print('SCRIPT')\n"
      "for s in doc.iter('b'): print('SCRIPT')\n"
      "for tr in doc.iter('tr'):\n"
      "  cells=[c for c in tr if c.tag in ('td','th')]\n"
      "  print('COUNT %d' % len(cells))\n"
      "  for c in cells: print('CELL '+''.join(c.itertext()).encode('utf-8').hex())\n",
      text);
}

// Every attribute value of an XML document (hexadecimal UTF-8).
std::set<std::string> XmlValues(const std::string& text) {
  // Element texts are collected along with the attributes, unless they are blank. The result is a
  // set, so a text that occurs in several places counts once, and the tests can ask only whether
  // it is present.
  std::vector<std::string> lines = RunSystemPython(
      "import sys,xml.etree.ElementTree as ET\n"
      "root=ET.parse(sys.argv[1]).getroot()\n"
      "for e in root.iter():\n"
      "  for v in e.attrib.values(): print(v.encode('utf-8').hex())\n"
      "  if e.text and e.text.strip(): print(e.text.encode('utf-8').hex())\n",
      text);
  return std::set<std::string>(lines.begin(), lines.end());
}

// HTML readers turn CR LF and CR into LF.
std::string HtmlNormalised(std::string text) {
  // CR LF has to be reduced first; the loop below would otherwise make two LF out of it.
  // "Line\nbreak\r\nand CR\rend" ends up with three single LF.
  for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
  for (char& c : text)
    if (c == '\r') c = '\n';
  return text;
}

// The expected text comes from the same function the displays are tested with; its exact results
// are fixed by the CellTextsPerFormat test.
std::string PipeSafe(const std::string& text) { return DisplayText::Inert(BufferFormat_Pipe, text.c_str()); }

// Every cell must end with a bar, and text left over after the last one fails the test. The check
// is EXPECT because ASSERT cannot be used in a function that returns a value.
std::vector<std::string> SplitPipes(const std::string& text) {
  std::vector<std::string> cells;
  size_t from = 0;
  for (size_t bar; (bar = text.find('|', from)) != std::string::npos; from = bar + 1)
    cells.push_back(text.substr(from, bar - from));
  EXPECT_EQ(from, text.size()) << "text after the last cell";
  return cells;
}

TEST(DisplayHostileNames, RankingInEveryFormat) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("CXlsBinWorkbook");
  HostileRace race;
  CAffichageClassement ranking;
  HeadersConfig_t config = AllColumns("Titre; <b>\"1\"</b>|");
  const std::vector<std::string> racing = {kNames[0], kNames[1], kNames[2]};

  {  // pipe: 13 cells a team, names with the separator replaced
    CBuffer buffer;
    ranking.Dump("M", "R", race.storage, &buffer, BufferFormat_Pipe, BufferOrder_Display, &config);
    std::vector<std::string> cells = SplitPipes(Text(buffer));
    // Teams without passings are ranked too, so there are 6 rows of 13 cells, 78 in all. One
    // unreplaced bar in a name would change that total and shift the cells after it.
    ASSERT_EQ(cells.size(), 13u * 6);
    std::set<std::string> names;
    for (size_t row = 0; row < 6; ++row) {
      names.insert(cells[row * 13 + 4]);
      EXPECT_EQ(cells[row * 13 + 5], PipeSafe(kCategory));
    }
    for (const std::string& name : kNames) EXPECT_EQ(names.count(PipeSafe(name)), 1u) << name;
    // The pipe ranking is a single run of cells, so any line break in it could only have come from
    // a name.
    EXPECT_EQ(Text(buffer).find_first_of("\r\n"), std::string::npos);
  }
  {  // CSV: every row as long as the header; the names and categories exact
    CBuffer buffer;
    ranking.Dump("M", "R", race.storage, &buffer, BufferFormat_CSV, BufferOrder_Export, &config);
    std::vector<std::vector<std::string>> rows = CsvCellsHex(Text(buffer));
    // Title, header and six teams. A line break inside a quoted name must not add a row.
    ASSERT_EQ(rows.size(), 8u);
    EXPECT_EQ(rows[0], std::vector<std::string>{vtest::Hex("Classement par tour - M R")});
    std::set<std::string> names;
    for (size_t i = 2; i < rows.size(); ++i) {
      // Stops at the first row of another length, before cells 6 and 7 are read as name and
      // category.
      ASSERT_EQ(rows[i].size(), rows[1].size());
      names.insert(rows[i][6]);
      EXPECT_EQ(rows[i][7], vtest::Hex(kCategory));
    }
    for (const std::string& name : kNames) EXPECT_EQ(names.count(vtest::Hex(name)), 1u) << name;
  }
  {  // HTML: no markup from the names, every row as long as the header
    CBuffer buffer;
    ranking.Dump("M", "R", race.storage, &buffer, BufferFormat_HTML, BufferOrder_Export, &config);
    std::vector<std::string> facts = HtmlFacts(Text(buffer));
    std::set<std::string> cells;
    for (const std::string& fact : facts) {
      EXPECT_NE(fact, "SCRIPT");
      if (fact.rfind("COUNT ", 0) == 0) {
        // Ten cells in every row, the header included.
        EXPECT_EQ(fact, "COUNT 10");
      }
      if (fact.rfind("CELL ", 0) == 0) cells.insert(fact.substr(5));
    }
    // The HTML reader has already turned CR into LF, so the expected name gets the same treatment.
    for (const std::string& name : kNames) EXPECT_EQ(cells.count(vtest::Hex(HtmlNormalised(name))), 1u) << name;
    EXPECT_EQ(cells.count(vtest::Hex(kCategory)), 1u);
  }
  {  // XML document and XML Spreadsheet: well-formed, texts exact
    CXmlDocument document;
    ranking.Dump("M", "R", race.storage, &document, BufferFormat_XML, BufferOrder_Display, &config);
    CBuffer xml;
    document.dump(&xml, false, 0);
    ASSERT_EQ(XmlLint(Text(xml)), "");
    std::set<std::string> values = XmlValues(Text(xml));
    // An XML reader turns a plain line break in an attribute into a space, so the name with LF, CR
    // LF and CR comes back exact only if they are written as character references.
    for (const std::string& name : kNames) EXPECT_EQ(values.count(vtest::Hex(name)), 1u) << name;

    CBuffer sheet;
    EXPECT_EQ(ranking.Dump("M", "R", race.storage, &sheet, BufferFormat_XmlSpreadsheet, BufferOrder_Export, &config),
              VELKORERR_Success);
    ASSERT_EQ(XmlLint(Text(sheet)), "");
    values = XmlValues(Text(sheet));
    for (const std::string& name : kNames) EXPECT_EQ(values.count(vtest::Hex(name)), 1u) << name;
    // The configured title is not used in the spreadsheet; its title is the fixed text followed by
    // the meeting and race names, as in the CSV.
    EXPECT_EQ(values.count(vtest::Hex(config.mszTitle)), 0u);
    EXPECT_EQ(values.count(vtest::Hex("Classement par tour - M R")), 1u);
  }
}

TEST(DisplayHostileNames, PassingsTranspondersAndLapChart) {
  vtest::NoUnexpectedAssertions guard;
  HostileRace race;
  HeadersConfig_t config = AllColumns();
  CAffichagePassages passings;
  {
    CBuffer buffer;
    ASSERT_EQ(passings.Dump(race.storage, &buffer, BufferFormat_CSV, BufferOrder_Display, &config, 0),
              VELKORERR_Success);
    std::vector<std::vector<std::string>> rows = CsvCellsHex(Text(buffer));
    std::set<std::string> cells;
    for (const auto& row : rows) {
      // Twenty cells plus the empty one that Python's reader finds after the final separator.
      EXPECT_EQ(row.size(), 21u);
      cells.insert(row.begin(), row.end());
    }
    // Teams 4 to 6 have no passings, so their names do not occur in this display.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(cells.count(vtest::Hex(kNames[i])), 1u) << kNames[i];
    EXPECT_EQ(cells.count(vtest::Hex(kComment)), 1u);
  }
  {
    CBuffer buffer;
    ASSERT_EQ(passings.Dump(race.storage, &buffer, BufferFormat_HTML, BufferOrder_Display, &config, 0),
              VELKORERR_Success);
    std::set<std::string> cells;
    for (const std::string& fact : HtmlFacts(Text(buffer))) {
      EXPECT_NE(fact, "SCRIPT");
      if (fact.rfind("COUNT ", 0) == 0) {
        // One fewer than in the CSV, since HTML cells have no closing separator.
        EXPECT_EQ(fact, "COUNT 20");
      }
      if (fact.rfind("CELL ", 0) == 0) cells.insert(fact.substr(5));
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(cells.count(vtest::Hex(HtmlNormalised(kNames[i]))), 1u) << kNames[i];
    EXPECT_EQ(cells.count(vtest::Hex(HtmlNormalised(kComment))), 1u);
  }
  {
    CBuffer buffer;
    ASSERT_EQ(passings.Dump(race.storage, &buffer, BufferFormat_Pipe, BufferOrder_Display, &config, 0),
              VELKORERR_Success);
    const std::string text = Text(buffer);
    size_t from = 0;
    for (size_t end; (end = text.find("\r\n", from)) != std::string::npos; from = end + 2) {
      // A line break from a name or the comment would cut a row here, and one of the pieces would
      // not have 20 cells.
      EXPECT_EQ(SplitPipes(text.substr(from, end - from)).size(), 20u);
    }
    // The output must end exactly with a CR LF, with nothing after it.
    EXPECT_EQ(from, text.size());
  }
  {
    CAffichageTranspondeurs transponders;
    CBuffer buffer;
    transponders.Dump(race.storage, &buffer, false);
    std::vector<std::string> cells = SplitPipes(Text(buffer));
    ASSERT_EQ(cells.size(), 11u * 7);  // four ids met, three never met
    std::set<std::string> names(cells.begin(), cells.end());
    for (const std::string& name : kNames) EXPECT_EQ(names.count(PipeSafe(name)), 1u) << name;
  }
  {
    CAffichageChronogramme lapChart;
    CBuffer buffer;
    // The generation time is the caller's text and needs the same escaping as the names.
    ASSERT_EQ(lapChart.Dump(race.storage, "<now> & \"then\"", &buffer), VELKORERR_Success);
    ASSERT_EQ(XmlLint(Text(buffer)), "");
    std::set<std::string> values = XmlValues(Text(buffer));
    // The lap chart lists all six teams, those without passings included.
    for (const std::string& name : kNames) EXPECT_EQ(values.count(vtest::Hex(name)), 1u) << name;
    EXPECT_EQ(values.count(vtest::Hex(kComment)), 1u);
    EXPECT_EQ(values.count(vtest::Hex("<now> & \"then\"")), 1u);
  }
}

}  // namespace
