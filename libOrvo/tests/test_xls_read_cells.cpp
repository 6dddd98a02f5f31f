// The cells of binary workbook files listed through the workbook model, as the XML Spreadsheet
// export lists them: runs whose columns do not match their entries are refused as malformed, and
// records the library keeps unread (booleans of xlwt and gnumeric) hide no other cell.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CBuffer.h"
#include "CWorkbook.h"
#include "CXlsBinWorkbook.h"
#include "CompoundTestUtil.h"
#include "VelkorTest.h"
#include "WorkbookOracleUtil.h"

namespace {

// Every cell of every sheet as "row,column:text" (1-based), in the model's order.
std::string Listing(CWorkbook& aBook) {
  std::string lOut;
  CWorksheets lSheets = aBook.Sheets();
  for (unsigned i = 1; i <= lSheets.Count(); i++) {
    CWorksheet lSheet = lSheets.Item(i);
    CRange lCells = lSheet.Cells(0, 0);
    for (unsigned k = 1; k <= lCells.Count(); k++) {
      CCell lCell = lCells.Item(k);
      const char* lpText = lCell.Value(RGBUTF8_AUTO);
      lOut +=
          std::to_string(lCell.Row()) + "," + std::to_string(lCell.Col()) + ":" + (lpText ? lpText : "(null)") + " ";
    }
  }
  return lOut;
}

bool ReadFile(const std::string& aFile, CXlsBinWorkbook* apBook) {
  std::unique_ptr<CBuffer> lpBuffer(ctest::ToBuffer(aFile));
  testing::internal::CaptureStdout();
  const VELKORERR lResult = apBook->ParseBuffer(lpBuffer.get());
  testing::internal::GetCapturedStdout();
  return lResult == VELKORERR_Success;
}

void PutU16(std::string& aStream, size_t aAt, unsigned aValue) {
  aStream[aAt] = char(aValue & 0xFF);
  aStream[aAt + 1] = char(aValue >> 8);
}

}  // namespace

TEST(XlsReadCells, RunsWhoseColumnsDoNotFitTheirEntriesAreLeftOutAndTheRestIsListed) {
  // Row 1: a number run (columns 1-2), a text, a blank run (columns 4-5) and a text; row 2: a text.
  CXlsBinWorkbook lWritten;
  {
    CWorksheet lSheet = lWritten.Sheets().Item(1);
    lSheet.Cells(1, 1).Value(RGBUTF8_AUTO) = 1.0;
    lSheet.Cells(1, 2).Value(RGBUTF8_AUTO) = 12.0;
    lSheet.Cells(1, 3).Value(RGBUTF8_AUTO) = "x";
    lSheet.Cells(1, 4).Value(RGBUTF8_AUTO) = "";
    lSheet.Cells(1, 5).Value(RGBUTF8_AUTO) = "";
    lSheet.Cells(1, 6).Value(RGBUTF8_AUTO) = "y";
    lSheet.Cells(2, 1).Value(RGBUTF8_AUTO) = "z";
  }
  const std::string lStream = xlsoracle::WorkbookStream(lWritten);
  EXPECT_EQ(Listing(lWritten), "1,1:1.000000 1,2:12.000000 1,3:x 1,4: 1,5: 1,6:y 2,1:z ");

  // Each case changes the first and last column of the run of that record type.
  struct Case {
    const char* name;
    uint16_t type;
    unsigned colFirst, colLast;
    const char* listing;
  } kCases[] = {
      {"number run as written", 0x00BD, 0, 1, "1,1:1.000000 1,2:12.000000 1,3:x 1,4: 1,5: 1,6:y 2,1:z "},
      {"number run ending at column 0xFFFF", 0x00BD, 0, 0xFFFF, "1,3:x 1,4: 1,5: 1,6:y 2,1:z "},
      {"number run whose first column is after its last", 0x00BD, 1, 0, "1,3:x 1,4: 1,5: 1,6:y 2,1:z "},
      {"number run of more columns than entries", 0x00BD, 0, 2, "1,3:x 1,4: 1,5: 1,6:y 2,1:z "},
      {"blank run ending at column 0xFFFF", 0x00BE, 3, 0xFFFF, "1,1:1.000000 1,2:12.000000 1,3:x 1,6:y 2,1:z "},
      {"blank run whose first column is after its last", 0x00BE, 4, 3, "1,1:1.000000 1,2:12.000000 1,3:x 1,6:y 2,1:z "},
  };
  for (const Case& c : kCases) {
    std::string lBad = lStream;
    bool lbFound = false;
    for (const xlsoracle::Rec& r : xlsoracle::Records(lStream)) {
      if (r.type != c.type) continue;
      PutU16(lBad, r.pos + 4 + 2, c.colFirst);
      PutU16(lBad, r.pos + 4 + r.payload.size() - 2, c.colLast);
      lbFound = true;
      break;
    }
    ASSERT_TRUE(lbFound) << c.name;
    vtest::NoUnexpectedAssertions lGuard;
    CXlsBinWorkbook lRead;
    ASSERT_TRUE(ReadFile(ctest::WriteContainer({{"/Workbook", lBad}}), &lRead)) << c.name;
    EXPECT_EQ(Listing(lRead), c.listing) << c.name;
    // The XML Spreadsheet export lists the same cells.
    CBuffer* lpXml = nullptr;
    ASSERT_EQ(CWorkbook::Dump(&lRead, libOrvo_XlsXml, 0, &lpXml), VELKORERR_Success) << c.name;
    const std::string lXml = ctest::ToString(lpXml);
    delete lpXml;
    EXPECT_NE(lXml.find(">z</Data>"), std::string::npos) << c.name;
    EXPECT_LT(lXml.size(), 20000u) << c.name;
  }
}

TEST(XlsReadCells, BooleansOfXlwtAndGnumericHideNoOtherCell) {
  vtest::TempDir lDir;
  // Row 1: a text, a boolean, a text, a number; row 2: a boolean, a text, a number; row 3: a text.
  const std::string kWanted = "1,1:a 1,3:b 1,4:7.000000 2,2:c 2,3:2.500000 3,1:d ";
  const char kXlwt[] = R"PY(
import sys
import xlwt
book = xlwt.Workbook(encoding='utf-8')
sheet = book.add_sheet('Flags')
for r, row in enumerate([['a', True, 'b', 7], [False, 'c', 2.5], ['d']]):
    for c, v in enumerate(row):
        sheet.write(r, c, v)
book.save(sys.argv[1])
)PY";
  int lStatus = -1;
  std::string lOut = ctest::RunReferencePython(kXlwt, {lDir.File("xlwt.xls")}, &lStatus);
  if (lStatus != 0 && lOut.find("No module named 'xlwt'") != std::string::npos) {
    ADD_FAILURE() << "python3-xlwt is not installed";
  } else {
    ASSERT_EQ(lStatus, 0) << lOut;
    CXlsBinWorkbook lRead;
    ASSERT_TRUE(ReadFile(vtest::ReadFile(lDir.File("xlwt.xls")), &lRead));
    EXPECT_EQ(Listing(lRead), kWanted);
  }

  if (!ctest::HaveTool("ssconvert")) {
    ADD_FAILURE() << "gnumeric (ssconvert) is not installed";
    return;
  }
  vtest::WriteFile(lDir.File("flags.csv"), "a,TRUE,b,7\nFALSE,c,2.5\nd\n");
  lOut = vtest::RunCommand("cd '" + lDir.Path() + "' && HOME='" + lDir.Path() +
                               "' timeout 120 ssconvert -T Gnumeric_Excel:excel_biff8 flags.csv gnumeric.xls 2>&1",
                           &lStatus);
  ASSERT_EQ(lStatus, 0) << lOut;
  CXlsBinWorkbook lRead;
  ASSERT_TRUE(ReadFile(vtest::ReadFile(lDir.File("gnumeric.xls")), &lRead));
  // gnumeric adds a formatted blank cell (xlrd shows it too, with its formatting).
  EXPECT_EQ(Listing(lRead), std::string(kWanted) + "3,3: ");
}
