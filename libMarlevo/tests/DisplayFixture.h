// The hand-computed race of the storage tests seen through the result displays: a storage on the
// race's files driven pass by pass (no thread), a variant with a stand, a passing ignored by hand, a
// comment and a second decoder's reading, and the outside readers the outputs are checked with.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "CBuffer.h"
#include "CourseDataStorage.h"
#include "DisplayFormats.h"
#include "RaceBuilder.h"
#include "VelkorTest.h"

namespace display_test {

using namespace race_test;

// Team 1 "Alpha" cat A ids 101, 102; team 2 "Beta" cat B id 201; team 3 "Gamma" cat A id 301.
inline std::vector<Team> FixtureTeams() {
  return {{1, "Alpha", "A", {"00000101", "00000102"}}, {2, "Beta", "B", {"00000201"}}, {3, "Gamma", "A", {"00000301"}}};
}

// Minimum lap 20 s: Beta 3 laps, Alpha 3 laps, Gamma 2 laps; Beta finishes at 80 s.
inline std::vector<Rec> FixtureRecords() {
  return {P(-30, "00000101"),    E(0, "raceStart"),  P(5, "00000201"),  P(25, "00000101", 10), P(26, "00000102", 4),
          P(30, "00000201"),     P(40, "00000301"),  P(50, "00000301"), P(55, "00000101"),     P(60, "00000201"),
          P(62, "00000301"),     E(70, "lastLap"),   P(80, "00000201"), P(85, "00000101"),     P(90, "00000301"),
          P(100, "00000201"),    P(120, "00000301")};
}

// The fixture with, in time order: a stand of team 1 at 57 s, a comment for team 2 at 65 s, a second
// decoder's reading of 201 at 80 s and Gamma's 90 s passing ignored by hand.
inline std::string VariantDataText() {
  std::vector<Rec> records = FixtureRecords();
  records[14].ignore = 1;  // 301@90
  records.insert(records.begin() + 11, E(65, "comment", "2 Pit stop"));
  std::string text = DataText(records);
  // Raw lines, placed after the record of the same or an earlier time.
  auto insertAfter = [&text](const std::string& afterFragment, const std::string& line) {
    size_t at = text.find(afterFragment);
    at = text.find("\r\n", at) + 2;
    text.insert(at, line);
  };
  char line[256];
  snprintf(line, sizeof line, "90;%llu;stand;1;2023-11-14T22:13:20Z\r\n",
           static_cast<unsigned long long>(RealOf(57)));
  insertAfter(";" + std::to_string(RealOf(55)) + ";transponder", line);
  snprintf(line, sizeof line, "91;%llu;transponder;%llu;00000201;1;1;0;3;0;0;0;0;;2023-11-14T22:13:20Z;\r\n",
           static_cast<unsigned long long>(RealOf(80)), static_cast<unsigned long long>(80 * 1000 + 1000000));
  insertAfter(";" + std::to_string(RealOf(80)) + ";transponder", line);
  return text;
}

// A storage on one race, brought up to date by one pass.
class DisplayRace {
 public:
  DisplayRace(const std::string& dataText, const std::vector<Team>& teams, int minimumLap = 20) {
    vtest::WriteFile(tree.Meeting() + "names.csv", NamesText(teams));
    vtest::WriteFile(tree.Race() + "race.conf", "minimumLapTime:" + std::to_string(minimumLap) + "\n");
    vtest::WriteFile(tree.Race() + "data.csv", dataText);
    storage = new CCourseDataStorage(tree.Data().c_str(), false);
    storage->SetNamesAssociationFile((tree.Meeting() + "names.csv").c_str());
    storage->SetConfigFile((tree.Race() + "race.conf").c_str());
    storage->SetDataFile((tree.Race() + "data.csv").c_str());
    storage->RunOnePass();
  }
  DisplayRace() : DisplayRace(DataText(FixtureRecords()), FixtureTeams()) {}
  ~DisplayRace() { storage->Release(); }
  DisplayRace(const DisplayRace&) = delete;
  DisplayRace& operator=(const DisplayRace&) = delete;

  RaceTree tree;
  CCourseDataStorage* storage;
};

inline HeadersConfig_t AllColumns(const char* title = "") {
  HeadersConfig_t config{};
  config.miKind = -1;
  config.mbRank = config.mbTeamNumber = config.mbTeamName = config.mbTeamCategory = true;
  config.mbBestTime = config.mbNbTours = config.mbEcartPrev = config.mbEcartPremier = true;
  config.mbViewedTransponder = config.mbPassedRaceStop = true;
  snprintf(config.mszTitle, sizeof config.mszTitle, "%s", title);
  return config;
}

inline std::string Text(CBuffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.GetBuffer()), buffer.GetUsefulLength());
}

// Runs a Python script of the system's own interpreter (where html5lib is installed) on a file
// holding the input; fails the test unless it exits with 0.
inline std::vector<std::string> RunSystemPython(const std::string& script, const std::string& input) {
  vtest::TempDir dir;
  vtest::WriteFile(dir.File("ref.py"), script);
  vtest::WriteFile(dir.File("in.txt"), input);
  int status = -1;
  const std::string out = vtest::RunCommand("/usr/bin/python3 " + dir.File("ref.py") + " " + dir.File("in.txt"), &status);
  EXPECT_EQ(status, 0) << out;
  std::vector<std::string> lines;
  size_t from = 0;
  while (from < out.size()) {
    size_t end = out.find('\n', from);
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(from, end - from));
    from = end + 1;
  }
  return lines;
}

// Outside readers. Each returns the rows as Python sees them, one line per row, cells joined by "\t".
inline std::vector<std::string> CsvRows(const std::string& text) {
  return RunSystemPython(
      "import csv,sys\n"
      "data=open(sys.argv[1],'rb').read().decode('utf-8','strict')\n"
      "import io\n"
      "for row in csv.reader(io.StringIO(data,newline=''),delimiter=';',strict=True):\n"
      "  print('\\t'.join(c.encode('unicode_escape').decode('ascii') for c in row))\n",
      text);
}

// Every table row of an HTML text as html5lib parses it: its cell count, then its texts.
inline std::vector<std::string> HtmlRows(const std::string& text) {
  return RunSystemPython(
      "import sys,html5lib\n"
      "doc=html5lib.parse(open(sys.argv[1],'rb').read().decode('utf-8','strict'),namespaceHTMLElements=False)\n"
      "for tr in doc.iter('tr'):\n"
      "  cells=[c for c in tr if c.tag in ('td','th')]\n"
      "  print(str(len(cells))+':'+'\\t'.join(''.join(c.itertext()).encode('unicode_escape').decode('ascii') for c in cells))\n"
      "for s in doc.iter('script'): print('SCRIPT')\n",
      text);
}

// xmllint's verdict on a document: "" when well-formed, else its messages.
inline std::string XmlLint(const std::string& text) {
  vtest::TempDir dir;
  const std::string path = dir.File("doc.xml");
  vtest::WriteFile(path, text);
  int status = 0;
  std::string out = vtest::RunCommand("xmllint --noout '" + path + "' 2>&1", &status);
  return status == 0 ? std::string() : "xmllint failed: " + out;
}

}  // namespace display_test
