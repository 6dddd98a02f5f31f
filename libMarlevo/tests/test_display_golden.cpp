// The displays of the hand-computed race (and of its variant with a stand, a passing ignored by hand,
// a comment and a second decoder's reading) against golden outputs checked by hand, and every output
// read back by outside readers: xmllint, Python's csv and html5lib.
#include <gtest/gtest.h>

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

// LAPTIMING_SOURCE_DIR is set at build time, so golden files are read from and written to the
// source tree, whatever the working directory.
std::string GoldenPath(const std::string& name) {
  return std::string(LAPTIMING_SOURCE_DIR) + "/libMarlevo/tests/display_golden/" + name;
}

// Compares with the golden file; LAPTIMING_UPDATE_GOLDEN=1 writes it instead (to be checked by hand).
void ExpectGolden(const std::string& name, const std::string& text) {
  // The variable's presence alone counts, so even a value of 0 rewrites the files. Nothing is
  // compared in that mode, and a pass then says nothing about the output.
  if (getenv("LAPTIMING_UPDATE_GOLDEN")) {
    vtest::WriteFile(GoldenPath(name), text);
    return;
  }
  EXPECT_EQ(text, vtest::ReadFile(GoldenPath(name))) << name;
}

// The result is the extension of the golden files, so changing a text here means renaming them.
// The formats used in these tests all have a name of their own.
const char* FormatName(BufferFormat format) {
  switch (format) {
    case BufferFormat_Pipe: return "pipe";
    case BufferFormat_CSV: return "csv";
    case BufferFormat_HTML: return "html";
    case BufferFormat_XML: return "xml";
    default: return "other";
  }
}

// Every CSV row after the title line has as many fields as the header line.
void ExpectCsvShape(const std::string& text, bool hasTitleLine) {
  std::vector<std::string> rows = CsvRows(text);
  ASSERT_GE(rows.size(), hasTitleLine ? 2u : 1u);
  // CsvRows separates fields with tabs, so a row has one field more than it has tabs.
  auto fields = [](const std::string& row) { return std::count(row.begin(), row.end(), '\t') + 1; };
  if (hasTitleLine) {
    EXPECT_EQ(fields(rows[0]), 1) << rows[0];
  }
  const size_t header = hasTitleLine ? 1 : 0;
  // Starts at the row after the header: index 2 with a title line, 1 without.
  for (size_t i = header + 1; i < rows.size(); ++i) EXPECT_EQ(fields(rows[i]), fields(rows[header])) << rows[i];
}

// Every HTML table row has as many cells as the header row.
void ExpectHtmlShape(const std::string& text) {
  std::vector<std::string> rows = HtmlRows(text);
  ASSERT_GE(rows.size(), 1u);
  // The part of each row before the first colon is its cell count, compared as text with the
  // header's.
  const std::string header = rows[0].substr(0, rows[0].find(':'));
  for (const std::string& row : rows) {
    EXPECT_NE(row, "SCRIPT");
    EXPECT_EQ(row.substr(0, row.find(':')), header) << row;
  }
}

struct RankingCase {
  bool chrono;
  BufferOrder order;
  BufferFormat format;
};

// The parameter chooses the data: 0 is the plain race, 1 its variant.
class GoldenRace : public ::testing::TestWithParam<int> {};

TEST_P(GoldenRace, RankingsInEveryTextFormat) {
  vtest::NoUnexpectedAssertions guard;
  const int variant = GetParam();
  DisplayRace race(variant ? VariantDataText() : DataText(FixtureRecords()), FixtureTeams());
  CAffichageClassement ranking;
  HeadersConfig_t config = AllColumns();
  // Two rankings, two orders and four formats make 16 golden files for each parameter, with names
  // such as "race_laps_display.csv" or "variant_chrono_export.xml".
  for (bool chrono : {false, true}) {
    for (BufferOrder order : {BufferOrder_Display, BufferOrder_Export}) {
      for (BufferFormat format : {BufferFormat_Pipe, BufferFormat_CSV, BufferFormat_HTML, BufferFormat_XML}) {
        std::string text;
        // XML is built as a document and becomes text only through dump, while the other formats
        // write straight into a buffer.
        if (format == BufferFormat_XML) {
          CXmlDocument document;
          EXPECT_EQ(chrono ? ranking.DumpChrono("Meeting", "Race", race.storage, &document, format, order, &config)
                           : ranking.Dump("Meeting", "Race", race.storage, &document, format, order, &config),
                    VELKORERR_Success);
          CBuffer buffer;
          document.dump(&buffer, false, 0);
          text = Text(buffer);
          // An empty answer means that xmllint had no complaint; this runs even when the golden
          // files are being rewritten.
          EXPECT_EQ(XmlLint(text), "");
        } else {
          CBuffer buffer;
          EXPECT_EQ(chrono ? ranking.DumpChrono("Meeting", "Race", race.storage, &buffer, format, order, &config)
                           : ranking.Dump("Meeting", "Race", race.storage, &buffer, format, order, &config),
                    VELKORERR_Success);
          text = Text(buffer);
          if (format == BufferFormat_CSV) ExpectCsvShape(text, true);
          if (format == BufferFormat_HTML) ExpectHtmlShape(text);
        }
        ExpectGolden(std::string(variant ? "variant" : "race") + (chrono ? "_chrono_" : "_laps_") +
                         (order == BufferOrder_Display ? "display." : "export.") + FormatName(format),
                     text);
      }
    }
  }
}

TEST_P(GoldenRace, PassingsTranspondersAndLapChart) {
  vtest::NoUnexpectedAssertions guard;
  const int variant = GetParam();
  const std::string prefix = variant ? "variant" : "race";
  DisplayRace race(variant ? VariantDataText() : DataText(FixtureRecords()), FixtureTeams());
  HeadersConfig_t config = AllColumns();
  CAffichagePassages passings;
  // XML is left out because the passings refuse it.
  for (BufferFormat format : {BufferFormat_Pipe, BufferFormat_CSV, BufferFormat_HTML}) {
    CBuffer buffer;
    EXPECT_EQ(passings.Dump(race.storage, &buffer, format, BufferOrder_Display, &config, 0), VELKORERR_Success);
    const std::string text = Text(buffer);
    // Unlike the rankings, the passings' CSV begins directly with its header.
    if (format == BufferFormat_CSV) ExpectCsvShape(text, false);
    if (format == BufferFormat_HTML) ExpectHtmlShape(text);
    ExpectGolden(prefix + "_passings." + FormatName(format), text);
  }

  CAffichageTranspondeurs transponders;
  CBuffer states;
  EXPECT_EQ(transponders.Dump(race.storage, &states, false), VELKORERR_Success);
  ExpectGolden(prefix + "_transponders.pipe", Text(states));

  CAffichageChronogramme lapChart;
  CBuffer chart;
  // The generation time is a fixed text passed in by the caller, which keeps the chart identical
  // from run to run.
  EXPECT_EQ(lapChart.Dump(race.storage, "17/12/2026 10:00:00", &chart), VELKORERR_Success);
  EXPECT_EQ(XmlLint(Text(chart)), "");
  ExpectGolden(prefix + "_lapchart.xml", Text(chart));
}

// The name function replaces the bare indexes 0 and 1 in the test names by "Race" and "Variant".
// GoogleTest requires such names to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(FixtureAndVariant, GoldenRace, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param ? std::string("Variant") : std::string("Race");
                         });

}  // namespace
