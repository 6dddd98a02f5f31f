// The displays' rules one by one: cell texts, the passings' row limit, team filter and due states,
// the transponder order, empty races, column switches, refused formats, and the cached answers while
// the race is busy.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "CXmlDocument.h"
#include "DisplayFixture.h"
#include "DisplayLapChart.h"
#include "DisplayPassings.h"
#include "DisplayRanking.h"
#include "DisplayTransponders.h"

namespace {

using namespace display_test;

// Splits at CR LF only, so a lone LF stays inside its line. Text after the last CR LF is dropped:
// "a\r\nb" gives just "a".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t from = 0;
  for (size_t end; (end = text.find("\r\n", from)) != std::string::npos; from = end + 2)
    lines.push_back(text.substr(from, end - from));
  return lines;
}

// Each cell must end with the separator: "a|b|" gives two cells, and "a|b" only the first. Quotes
// have no meaning here, so a CSV row with a quoted separator would be cut in the wrong place.
std::vector<std::string> Cells(const std::string& line, char separator = '|') {
  std::vector<std::string> cells;
  size_t from = 0;
  for (size_t at; (at = line.find(separator, from)) != std::string::npos; from = at + 1)
    cells.push_back(line.substr(from, at - from));
  return cells;
}

// HTML escapes the five markup characters and leaves UTF-8 bytes alone. CSV quotes a cell only for
// a semicolon, a quote or a line break, and doubles inner quotes; a comma needs nothing. Pipe
// turns the bar into the two-byte broken bar and CR and LF into one space each, hence the two
// spaces in "two  lines". XML text passes through unchanged. The literal before "b" is split
// because the hexadecimal escape would otherwise take the b as one more digit.
TEST(DisplayText, CellTextsPerFormat) {
  struct Case {
    BufferFormat format;
    const char* in;
    const char* out;
  } cases[] = {
      {BufferFormat_HTML, "a&b<c>\"d'e", "a&amp;b&lt;c&gt;&quot;d&#39;e"},
      {BufferFormat_HTML, "plain \xC3\xA9", "plain \xC3\xA9"},
      {BufferFormat_CSV, "plain, text", "plain, text"},
      {BufferFormat_CSV, "a;b", "\"a;b\""},
      {BufferFormat_CSV, "say \"hi\"", "\"say \"\"hi\"\"\""},
      {BufferFormat_CSV, "two\r\nlines", "\"two\r\nlines\""},
      {BufferFormat_CSV, "lf\nonly", "\"lf\nonly\""},
      {BufferFormat_Pipe, "a|b", "a\xC2\xA6" "b"},
      {BufferFormat_Pipe, "two\r\nlines", "two  lines"},
      {BufferFormat_Pipe, "a;b<c>", "a;b<c>"},
      {BufferFormat_XML, "a|b;<c>", "a|b;<c>"},
  };
  for (const Case& c : cases) EXPECT_EQ(DisplayText::Inert(c.format, c.in), c.out) << c.in;
  EXPECT_STREQ(DisplayText::TeamNumberTitle, "N\xC2\xB0");
}

TEST(DisplayText, DurationsAndNoTime) {
  // 86400000 ms, exactly 24 hours, stands for "no time" in LapTime and gives an empty text, while
  // Duration prints the same number as a real length. Hundredths are cut, not rounded: 65432 ms is
  // 1 min 5.432 s and gives "1:05,43", and 86399999 ms still ends in ",99".
  EXPECT_EQ(DisplayText::LapTime(86400000), "");
  EXPECT_EQ(DisplayText::LapTime(86399999), "23:59:59,99");
  EXPECT_EQ(DisplayText::LapTime(65432), "1:05,43");
  EXPECT_EQ(DisplayText::LapTime(-5000), "-0:05,00");
  EXPECT_EQ(DisplayText::Duration(86400000), "24:00:00,00");
  EXPECT_EQ(DisplayText::Int64(-30000), "-30000");
}

TEST(DisplayPassings, RowLimitKeepsTheLastRows) {
  vtest::NoUnexpectedAssertions guard;
  DisplayRace race;
  CAffichagePassages passings;
  HeadersConfig_t config = AllColumns();
  CBuffer all, last;
  // A limit of 0 means no limit; this full output is the reference for the two limited ones.
  ASSERT_EQ(passings.Dump(race.storage, &all, BufferFormat_Pipe, BufferOrder_Display, &config, 0), VELKORERR_Success);
  ASSERT_EQ(passings.Dump(race.storage, &last, BufferFormat_Pipe, BufferOrder_Display, &config, 5), VELKORERR_Success);
  std::vector<std::string> allRows = Lines(Text(all));
  ASSERT_EQ(allRows.size(), 20u);
  // The five rows kept are the newest, still in their original order.
  EXPECT_EQ(Lines(Text(last)), std::vector<std::string>(allRows.end() - 5, allRows.end()));
  CBuffer more;
  // A limit above the 20 rows present changes nothing.
  ASSERT_EQ(passings.Dump(race.storage, &more, BufferFormat_Pipe, BufferOrder_Display, &config, 350),
            VELKORERR_Success);
  EXPECT_EQ(Text(more), Text(all));
}

TEST(DisplayPassings, TeamFilterKeepsItsTeamsEventsAndUnknownTransponders) {
  vtest::NoUnexpectedAssertions guard;
  std::vector<Rec> records = FixtureRecords();
  // No team owns this transponder, so it tests what the filter does with a passing it cannot
  // assign.
  records.push_back(P(130, "00000999"));
  DisplayRace race(DataText(records), FixtureTeams());
  CAffichagePassages passings;
  HeadersConfig_t config = AllColumns("3,1");
  CBuffer buffer;
  ASSERT_EQ(passings.Dump(race.storage, &buffer, BufferFormat_CSV, BufferOrder_Display, &config, 0),
            VELKORERR_Success);
  std::vector<std::string> rows = Lines(Text(buffer));
  ASSERT_FALSE(rows.empty());
  // Drops the header row, so that only records remain.
  rows.erase(rows.begin());
  std::vector<std::string> kinds;
  for (const std::string& row : rows) {
    std::vector<std::string> cells = Cells(row, ';');
    // Guards the fixed cell positions used below: 0 is the kind of row, 4 the transponder id or
    // event name, 8 the team number, which is 0 for an unknown transponder.
    ASSERT_EQ(cells.size(), 20u) << row;
    EXPECT_NE(cells[0], "lap");
    if (cells[0] == "transponder") {
      EXPECT_TRUE(cells[8] == "1" || cells[8] == "3" || cells[8] == "0") << row;
    }
    kinds.push_back(cells[4]);
  }
  // Team 2's transponder 00000201 is absent, while the events raceStart and lastLap and the
  // unowned 00000999 remain, in time order.
  const std::vector<std::string> expected = {"00000101", "raceStart", "00000101", "00000102", "00000301",
                                             "00000301", "00000101",  "00000301", "lastLap",  "00000101",
                                             "00000301", "00000301",  "00000999"};
  EXPECT_EQ(kinds, expected);
}

TEST(DisplayPassings, SpreadsheetOrXmlIsRefusedAndNothingIsWritten) {
  DisplayRace race;
  CAffichagePassages passings;
  HeadersConfig_t config = AllColumns();
  for (BufferFormat format : {BufferFormat_XLS, BufferFormat_XmlSpreadsheet, BufferFormat_XML, BufferFormat(9)}) {
    // Made inside the loop, so each format is judged by its own guard; the refusal may log the
    // assertion "0" and nothing else.
    vtest::NoUnexpectedAssertions guard;
    guard.Allow("0");
    CBuffer buffer;
    // Text put in beforehand shows both kinds of damage: a refused dump must neither add to the
    // buffer nor clear it.
    buffer.AppendString("before", true, 16);
    EXPECT_EQ(passings.Dump(race.storage, &buffer, format, BufferOrder_Display, &config, 0), VELKORERR_Failure);
    EXPECT_EQ(Text(buffer), "before");
  }
}

TEST(DisplayPassings, NoDataFileOrNoRecordAnswersEnd) {
  vtest::NoUnexpectedAssertions guard;
  // The data file holds its header and no record. This case and the missing file further down give
  // the same answer, VELKORERR_End, with not a byte written.
  DisplayRace race(HeaderV5(), FixtureTeams());
  CAffichagePassages passings;
  HeadersConfig_t config = AllColumns();
  CBuffer buffer;
  EXPECT_EQ(passings.Dump(race.storage, &buffer, BufferFormat_CSV, BufferOrder_Display, &config, 0), VELKORERR_End);
  EXPECT_EQ(buffer.GetUsefulLength(), 0u);
  race.storage->SetDataFile("");
  EXPECT_EQ(passings.Dump(race.storage, &buffer, BufferFormat_CSV, BufferOrder_Display, &config, 0), VELKORERR_End);
  EXPECT_EQ(buffer.GetUsefulLength(), 0u);
}

// Whether a team is due, from its latest counted passing at 90 s after a 60 s lap, "now" being the
// race stop (a stopped race's "now" is its last record).
TEST(DisplayPassings, DueStatesOfTheLatestCountedPassing) {
  // The state follows from the time between the passing at 90 s and the stop, held against the 60
  // s lap: 5 s is "justpassed", 50 s "ok", 60 s "willpass" and 70 s "late". A stand record after
  // the passing turns "late" into "late_butstand", and a single passing gives "unknown" because
  // there is no lap to compare with.
  struct Case {
    const char* name;
    double stopAt;
    bool standAfter;
    bool singlePassing;
    const char* passings;
    const char* transponders;
  } cases[] = {
      {"just passed", 95, false, false, "justpassed", "justpassed"},
      {"in its lap", 140, false, false, "ok", "ok"},
      {"due", 150, false, false, "willpass", "willpass"},
      {"late", 160, false, false, "late", "late"},
      {"in the stand", 160, true, false, "late_butstand", "late_butstand"},
      {"one passing", 160, false, true, "unknown", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vtest::NoUnexpectedAssertions guard;
    std::vector<Rec> records = {E(0, "raceStart")};
    // The passings at 30 s and 90 s make the 60 s lap; leaving out the first one leaves the team
    // without a lap time.
    if (!c.singlePassing) records.push_back(P(30, "00000201"));
    records.push_back(P(90, "00000201"));
    records.push_back(E(c.stopAt, "raceStop"));
    std::string text = DataText(records);
    if (c.standAfter) {
      char line[128];
      snprintf(line, sizeof line, "9;%llu;stand;2;2023-11-14T22:13:20Z\r\n",
               static_cast<unsigned long long>(RealOf(100)));
      // Finds the start of the stop's line by going back to the CR LF before it and stepping over
      // those two characters. The stand thus goes in ahead of the stop, which must stay the last
      // record because it sets "now".
      const size_t stop = text.find(";event;raceStop");
      text.insert(text.rfind("\r\n", stop) + 2, line);
    }
    DisplayRace race(text, FixtureTeams());
    ASSERT_FALSE(race.storage->GetRaceStarted());
    CAffichagePassages passings;
    HeadersConfig_t config = AllColumns();
    CBuffer buffer;
    ASSERT_EQ(passings.Dump(race.storage, &buffer, BufferFormat_Pipe, BufferOrder_Display, &config, 0),
              VELKORERR_Success);
    std::string criticity;
    for (const std::string& row : Lines(Text(buffer))) {
      std::vector<std::string> cells = Cells(row);
      // Cell 1 is the time in milliseconds since the start. Only the latest passing carries a
      // state in cell 17; the one at 30 s must leave it empty.
      if (cells[0] == "transponder" && cells[1] == "90000") criticity = cells[17];
      if (cells[0] == "transponder" && cells[1] == "30000") {
        EXPECT_EQ(cells[17], "");
      }
    }
    EXPECT_EQ(criticity, c.passings);

    CAffichageTranspondeurs transponders;
    CBuffer states;
    transponders.Dump(race.storage, &states, false);
    std::vector<std::string> cells = Cells(Text(states));
    // The transponders come as one run of cells without line breaks, so the row is found by its
    // id, its first cell, and the state is nine cells further on.
    const auto line = std::find(cells.begin(), cells.end(), "00000201");
    ASSERT_LT(line + 9, cells.end());
    EXPECT_EQ(line[9], c.transponders);
  }
}

TEST(DisplayTransponders, ByteOrderAndTeamTranspondersNeverSeen) {
  vtest::NoUnexpectedAssertions guard;
  std::vector<Team> teams = FixtureTeams();
  teams.push_back({4, "Delta", "C", {"00000012", "ABC"}});
  // 00000100 belongs to no team, and 00000201 passes twice.
  std::vector<Rec> records = {E(0, "raceStart"), P(30, "00000100"), P(40, "00000201"), P(50, "00000201")};
  DisplayRace race(DataText(records), teams);
  CAffichageTranspondeurs transponders;
  CBuffer buffer;
  ASSERT_EQ(transponders.Dump(race.storage, &buffer, false), VELKORERR_Success);
  std::vector<std::string> cells = Cells(Text(buffer));
  // Eleven cells per transponder; the loop below steps by that number, reading the id at offset 0
  // and the seen mark at offset 10.
  ASSERT_EQ(cells.size() % 11, 0u);
  std::vector<std::string> ids, seen;
  for (size_t i = 0; i < cells.size(); i += 11) {
    ids.push_back(cells[i]);
    seen.push_back(cells[i + 10]);
  }
  // Plain byte order over team and unowned ids together, so "ABC" comes after the digits.
  EXPECT_EQ(ids, (std::vector<std::string>{"00000012", "00000100", "00000101", "00000102", "00000201", "00000301",
                                           "ABC"}));
  // The last cell is a mark and not a count: 00000201 passed twice and still shows 1.
  EXPECT_EQ(seen, (std::vector<std::string>{"0", "1", "0", "0", "1", "0", "0"}));
  // A transponder of no team, seen once: its dummy team, no lap.
  EXPECT_EQ(std::vector<std::string>(cells.begin() + 11, cells.begin() + 22),
            (std::vector<std::string>{"00000100", "", "5", "0", "0", "Transp#00000100", "", "", "", "unknown", "1"}));
  // Never seen: the team's line with nothing measured.
  EXPECT_EQ(std::vector<std::string>(cells.begin(), cells.begin() + 11),
            (std::vector<std::string>{"00000012", "", "0", "0", "4", "Delta", "C", "", "", "unknown", "0"}));
}

TEST(DisplayEmptyRace, EveryDisplayOfARaceWithoutTeams) {
  vtest::NoUnexpectedAssertions guard;
  DisplayRace race(HeaderV5(), {});
  HeadersConfig_t config = AllColumns();
  CAffichageClassement ranking;
  CBuffer pipe, csv;
  ranking.Dump("M", "R", race.storage, &pipe, BufferFormat_Pipe, BufferOrder_Display, &config);
  // The pipe ranking has no header, so no teams means no text at all; the CSV keeps its title and
  // header lines.
  EXPECT_EQ(Text(pipe), "");
  ranking.Dump("M", "R", race.storage, &csv, BufferFormat_CSV, BufferOrder_Export, &config);
  EXPECT_EQ(Lines(Text(csv)).size(), 2u);
  CXmlDocument document;
  ranking.Dump("M", "R", race.storage, &document, BufferFormat_XML, BufferOrder_Display, &config);
  CBuffer xml;
  document.dump(&xml, false, 0);
  EXPECT_EQ(Text(xml), "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n<mvXmlData version=\"1\"/>\r\n");

  CAffichageChronogramme lapChart;
  CBuffer chart;
  // With no lap to measure, the range keeps its starting values, a minimum of 86400000 above a
  // maximum of 0. Code that reads the chart has to expect the minimum above the maximum.
  ASSERT_EQ(lapChart.Dump(race.storage, "now", &chart), VELKORERR_Success);
  EXPECT_EQ(Text(chart),
            "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n<chronogramme timeGen=\"now\" rangeMinTime=\"86400000\" "
            "rangeMaxTime=\"0\" rangeMaxLaps=\"0\"/>\r\n");

  CAffichageTranspondeurs transponders;
  CBuffer states;
  race.storage->SetDataFile("");
  // Without a data file the transponders answer success with an empty text, where the passings
  // answer VELKORERR_End.
  EXPECT_EQ(transponders.Dump(race.storage, &states, true), VELKORERR_Success);
  EXPECT_EQ(Text(states), "");
}

TEST(DisplayRanking, SwitchesOffTeamZeroAndTheExportOrderForAnyOtherValue) {
  vtest::NoUnexpectedAssertions guard;
  std::vector<Team> teams = {{0, "Zero", "Z", {"00000201"}}};
  DisplayRace race(DataText({E(0, "raceStart"), P(30, "00000201"), P(60, "00000201")}), teams);
  CAffichageClassement ranking;
  // Zero-initialised, so every column switch is off; the three cells expected below do not depend
  // on the switches.
  HeadersConfig_t none{};
  CBuffer pipe;
  ranking.Dump("M", "R", race.storage, &pipe, BufferFormat_Pipe, BufferOrder_Display, &none);
  EXPECT_EQ(Text(pipe), "0|00000201|0:30,00|");  // trend, transponders, last lap

  HeadersConfig_t config = AllColumns();
  CBuffer csv;
  // 7 is neither the display nor the export order, and is handled as export.
  ranking.Dump("M", "R", race.storage, &csv, BufferFormat_CSV, BufferOrder(7), &config);
  // Index 2 is the first team, after the title and header lines. The 30 s lap comes from the
  // passings at 30 s and 60 s.
  EXPECT_EQ(Lines(Text(csv))[2], "1;;2;1;0;0:30,00;Zero;Z;0:00,00;0:00,00;");
}

// With the storage's semaphore held elsewhere the passings and the lap chart answer their last output
// after about a second; without one they fail with the time-out and write nothing.
TEST(DisplayBusy, PassingsAndLapChartAnswerTheirCachedCopy) {
  vtest::NoUnexpectedAssertions guard;
  DisplayRace race;
  HeadersConfig_t config = AllColumns();
  CAffichagePassages passings;
  CAffichageChronogramme lapChart;

  // The test thread itself holds the semaphore and the dumps below still time out, so holding it
  // gives the same thread no second entry. Between obtaining and releasing, the checks are EXPECT
  // and not ASSERT, because an early return would skip the release.
  ASSERT_EQ(race.storage->ObtainExternalAccessSemaphore(true, 1000), VELKORERR_Success);
  {
    CBuffer buffer;
    EXPECT_EQ(passings.Dump(race.storage, &buffer, BufferFormat_Pipe, BufferOrder_Display, &config, 0),
              VELKORERR_Timeout);
    EXPECT_EQ(buffer.GetUsefulLength(), 0u);
    EXPECT_EQ(lapChart.Dump(race.storage, "first", &buffer), VELKORERR_Timeout);
    EXPECT_EQ(buffer.GetUsefulLength(), 0u);
  }
  race.storage->ReleaseExternalAccessSemaphore();

  CBuffer passingsText, chartText;
  // A line written by the caller before the dump; it becomes part of the copy that the passings
  // keep.
  passingsText.AppendString("timeGen|x\r\n", true, 16);
  ASSERT_EQ(passings.Dump(race.storage, &passingsText, BufferFormat_Pipe, BufferOrder_Display, &config, 0),
            VELKORERR_Success);
  ASSERT_EQ(lapChart.Dump(race.storage, "first", &chartText), VELKORERR_Success);

  ASSERT_EQ(race.storage->ObtainExternalAccessSemaphore(true, 1000), VELKORERR_Success);
  vtest::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  CBuffer busyPassings, busyChart;
  // Starts with a different line on purpose. The result must equal the first dump, "timeGen|x"
  // included, so the cached copy replaces the buffer's content and is not appended to it.
  busyPassings.AppendString("timeGen|y\r\n", true, 16);
  EXPECT_EQ(passings.Dump(race.storage, &busyPassings, BufferFormat_Pipe, BufferOrder_Display, &config, 0),
            VELKORERR_Success);
  const long passingsMs = vtest::MsSince(start);
  EXPECT_EQ(lapChart.Dump(race.storage, "second", &busyChart), VELKORERR_Success);
  const long bothMs = vtest::MsSince(start);
  race.storage->ReleaseExternalAccessSemaphore();

  EXPECT_EQ(Text(busyPassings), Text(passingsText));
  EXPECT_EQ(Text(busyChart), Text(chartText));  // "timeGen" of the first dump included
  // Each display waits out its own time-out of about a second before turning to its copy. The
  // bound of 900 ms leaves room for timer error, and no upper bound is set, so a slow machine does
  // not fail the test.
  EXPECT_GE(passingsMs, 900);
  EXPECT_GE(bothMs - passingsMs, 900);
  EXPECT_TRUE(log.Contains("We use the cache for DumpPassage since DataFile is busy"));
  EXPECT_TRUE(log.Contains("We use the cache for DumpChronogramme since DataFile is busy"));
}

}  // namespace
