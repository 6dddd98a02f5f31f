// The spreadsheet library's three roads of the race core, each timed whole in rounds that interleave
// what is compared, with the median and the spread (lowest and highest) of every ratio:
// - writing an N-row x 10-column ranking as a binary workbook through the workbook model (create,
//   name the sheet, every cell, dump, delete) against python3-xlwt writing the same cells into
//   memory (xlwt's time excludes the start of the interpreter): cells/s ours / cells/s xlwt, and
//   ours at 40,000 rows / ours at 10,000 rows;
// - the XML Spreadsheet export of a workbook of N rows x 10 distinct texts: 4,000 rows / 1,000 rows,
//   with the binary dump of the same workbook as the reference of each size;
// - reading every cell of a sheet (its text and type word) through the workbook model: 100,000
//   cells / 25,000 cells.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "CBuffer.h"
#include "CWorkbook.h"

namespace {

// Table rows must hold at least this many cells, because Fill and Prepare index columns 0 to
// kColumns - 1 without looking at the row's size. Another width needs a change to the header and
// the row literal in Ranking too.
const unsigned kColumns = 10;
using Clock = std::chrono::steady_clock;

// Fractional milliseconds on a monotonic clock, so a change of the system time during a round
// cannot distort a figure.
double MsSince(Clock::time_point aStart) {
  return std::chrono::duration<double, std::milli>(Clock::now() - aStart).count();
}

// Median and spread of a series.
struct Stats {
  double median, low, high;
};

// The series comes by value, so sorting leaves the caller's copy in round order. It must hold at
// least one value. For {3, 1, 2, 10} the sorted middle pair is 2 and 3, giving median 2.5, low 1
// and high 10.
Stats Of(std::vector<double> aValues) {
  std::sort(aValues.begin(), aValues.end());
  const size_t n = aValues.size();
  const double lMedian = n % 2 ? aValues[n / 2] : (aValues[n / 2 - 1] + aValues[n / 2]) / 2;
  return Stats{lMedian, aValues.front(), aValues.back()};
}

// The format must take exactly one double. With the default, the series above reads "2.50 [1.00 -
// 10.00]".
std::string Show(const Stats& s, const char* aFormat = "%.2f") {
  char lMedian[32], lLow[32], lHigh[32];
  snprintf(lMedian, sizeof lMedian, aFormat, s.median);
  snprintf(lLow, sizeof lLow, aFormat, s.low);
  snprintf(lHigh, sizeof lHigh, aFormat, s.high);
  return std::string(lMedian) + " [" + lLow + " - " + lHigh + "]";
}

// Texts, or integers where the text is empty: the shape of the race core's rankings. Texts repeat
// after 1,000 rows, so that 40,000 rows stay within the largest file the compound file writes.
struct Cell {
  std::string text;
  // Counts only where text is empty, so a cell that is meant to be blank cannot be expressed.
  long number;
};

// The row count includes the header: Ranking(100) gives the header and 99 data rows.
std::vector<std::vector<Cell>> Ranking(unsigned aRows) {
  // The literal for the seventh title is split because a hex escape takes in as many hex digits as
  // follow it: written in one piece, the "c" and "a" of "cart" would become part of the escape.
  static const char* const kHeader[kColumns] = {"N\xC2\xB0",
                                                "Dossard",
                                                "\xC3\x89quipe",
                                                "Cat\xC3\xA9gorie",
                                                "Tours",
                                                "Temps",
                                                ("\xC3\x89"
                                                 "cart"),
                                                "Meilleur tour",
                                                "Pays",
                                                "Pts"};
  std::vector<std::vector<Cell>> rows;
  std::vector<Cell> header;
  for (const char* h : kHeader) header.push_back({h, 0});
  rows.push_back(header);
  for (unsigned i = 1; i < aRows; i++) {
    // The modulo terms set how often a text comes back. Row 1234 gets team 234, "Senior" (1234 % 3
    // is 1), "5:59:44.125" (10 + 34), "+234 tours" and "1:04.35".
    rows.push_back(
        {{"", long(i)},
         {"", long(100 + i)},
         {"\xC3\x89quipe " + std::to_string(i % 1000) + " \xD0\x9A\xD0\xBE\xD0\xBC\xD0\xB0\xD0\xBD\xD0\xB4\xD0\xB0", 0},
         {i % 3 ? "Senior" : "V\xC3\xA9t\xC3\xA9ran", 0},
         {"", long(400 - i / 7)},
         {"5:59:" + std::to_string(10 + i % 50) + ".125", 0},
         {"+" + std::to_string(i % 1000) + " tours", 0},
         {"1:0" + std::to_string(i % 10) + ".35", 0},
         {i % 2 ? "FR" : "\xE4\xB8\xAD\xE5\x9B\xBD", 0},
         {"", long((aRows - i) * 10)}});
  }
  return rows;
}

// Every cell a text of its own.
std::vector<std::vector<Cell>> DistinctTexts(unsigned aRows) {
  // No header row here. The slash keeps row and column apart, so row 1, column 12 ("1/12") could
  // not be confused with row 11, column 2 ("11/2"). 1,000 rows make 10,000 different texts.
  std::vector<std::vector<Cell>> rows(aRows);
  for (unsigned r = 0; r < aRows; r++)
    for (unsigned c = 0; c < kColumns; c++)
      rows[r].push_back({"\xC3\x89quipe " + std::to_string(r) + "/" + std::to_string(c), 0});
  return rows;
}

// Builds the workbook cell by cell and hands it to the caller, who must delete it. The model
// counts sheets, rows and columns from 1, hence the + 1 on both loop indices.
CWorkbook* Fill(const std::vector<std::vector<Cell>>& aRows) {
  CWorkbook* lpBook = CWorkbook::Create(libOrvo_XlsBinary);
  CWorksheet lSheet = lpBook->Sheets().Item(1);
  lSheet.Name(RGBUTF8_AUTO) = "Resultats";
  for (unsigned r = 0; r < aRows.size(); r++)
    for (unsigned c = 0; c < kColumns; c++) {
      const Cell& cell = aRows[r][c];
      if (cell.text.empty())
        lSheet.Cells(r + 1, c + 1).Value(RGBUTF8_AUTO) = double(cell.number);
      else
        lSheet.Cells(r + 1, c + 1).Value(RGBUTF8_AUTO) = cell.text.c_str();
    }
  return lpBook;
}

// Times one dump of a workbook built beforehand, so filling it stays out of the figure; freeing
// the output buffer is included. A failed dump ends the program, as the ratios would have no value
// to work with.
double DumpMs(CWorkbook* apBook, libOrvo_FileFormat aFormat) {
  const Clock::time_point lStart = Clock::now();
  CBuffer* lpOut = nullptr;
  if (CWorkbook::Dump(apBook, aFormat, 0, &lpOut) != VELKORERR_Success) {
    fprintf(stderr, "dump failed\n");
    exit(1);
  }
  delete lpOut;
  return MsSince(lStart);
}

// The race core's whole road.
double WriteMs(const std::vector<std::vector<Cell>>& aRows) {
  const Clock::time_point lStart = Clock::now();
  CWorkbook* lpBook = Fill(aRows);
  CBuffer* lpOut = nullptr;
  if (CWorkbook::Dump(lpBook, libOrvo_XlsBinary, 0, &lpOut) != VELKORERR_Success) {
    fprintf(stderr, "dump failed\n");
    exit(1);
  }
  delete lpOut;
  delete lpBook;
  return MsSince(lStart);
}

// Walks the range by its running index, from 1 to Count(). If Item(k) had to search from the start
// of the sheet, four times the cells would take about sixteen times as long, which the ratio in
// BenchReading would show. Adding up the lengths makes use of both strings; a null one counts as
// 0.
double ReadMs(CWorkbook* apBook, size_t* aoChars) {
  const Clock::time_point lStart = Clock::now();
  CWorksheet lSheet = apBook->Sheets().Item(1);
  CRange lAll = lSheet.Cells(0, 0);
  size_t lChars = 0;
  for (unsigned k = 1; k <= lAll.Count(); k++) {
    CCell lCell = lAll.Item(k);
    const char* lpText = lCell.Value(RGBUTF8_AUTO);
    const char* lpType = lCell.NumberFormat();
    lChars += (lpText ? strlen(lpText) : 0) + (lpType ? strlen(lpType) : 0);
  }
  *aoChars = lChars;
  return MsSince(lStart);
}

// xlwt writing the same cells into memory, in a directory of its own.
class Xlwt {
 public:
  // mkdtemp writes the final name into its argument, so the template has to be a local array and
  // not a literal. The script starts its own timer after the cells are read and converted, which
  // leaves the import and the parsing out of its time.
  Xlwt() {
    char lszDir[] = "/tmp/bench_xlsXXXXXX";
    if (mkdtemp(lszDir)) cDir = lszDir;
    FILE* f = fopen((cDir + "/w.py").c_str(), "wb");
    if (!f) return;
    fputs(
        "import io, sys, time, xlwt\n"
        "rows = [l.rstrip('\\n').split('\\t') for l in open(sys.argv[1], encoding='utf-8')]\n"
        "rows = [[int(v[1:]) if v.startswith('#') else v for v in r] for r in rows]\n"
        "t = time.perf_counter()\n"
        "book = xlwt.Workbook(encoding='utf-8')\n"
        "sh = book.add_sheet('Resultats')\n"
        "for r, row in enumerate(rows):\n"
        "    for c, v in enumerate(row):\n"
        "        sh.write(r, c, v)\n"
        "out = io.BytesIO()\n"
        "book.save(out)\n"
        "print((time.perf_counter() - t) * 1000)\n",
        f);
    fclose(f);
  }
  ~Xlwt() {
    if (cDir.empty()) return;
    const std::string lClean = "rm -rf '" + cDir + "'";
    if (system(lClean.c_str()) != 0) fprintf(stderr, "could not remove %s\n", cDir.c_str());
  }
  // Writes the table in the form the script reads: one line per row, tabs between cells, and a "#"
  // before integers, so 42 becomes "#42". A text must therefore hold no tab or line break and not
  // begin with "#". Ms finds the file by the same row count, so this has to run first.
  void Prepare(unsigned aRows, const std::vector<std::vector<Cell>>& aCells) {
    const std::string lData = cDir + "/cells" + std::to_string(aRows) + ".tsv";
    FILE* f = fopen(lData.c_str(), "wb");
    if (!f) return;
    for (const auto& row : aCells) {
      for (unsigned c = 0; c < kColumns; c++) {
        if (c) fputc('\t', f);
        if (row[c].text.empty())
          fprintf(f, "#%ld", row[c].number);
        else
          fputs(row[c].text.c_str(), f);
      }
      fputc('\n', f);
    }
    fclose(f);
  }
  // Milliseconds, or a negative value when xlwt cannot run.
  double Ms(unsigned aRows) {
    // The script prints its own measured time, which is what comes back, not the duration of the
    // command. Error output is dropped: if the import fails nothing is printed, fscanf finds no
    // number and the result stays -1.
    const std::string lCommand =
        "/usr/bin/python3 '" + cDir + "/w.py' '" + cDir + "/cells" + std::to_string(aRows) + ".tsv' 2>/dev/null";
    FILE* p = popen(lCommand.c_str(), "r");
    double lMs = -1;
    if (p) {
      if (fscanf(p, "%lf", &lMs) != 1) lMs = -1;
      pclose(p);
    }
    return lMs;
  }

 private:
  std::string cDir;
};

void BenchWriting(int aRounds) {
  const unsigned kSizes[] = {100, 1000, 10000, 40000};
  std::map<unsigned, std::vector<std::vector<Cell>>> lTables;
  Xlwt lXlwt;
  for (unsigned n : kSizes) {
    // Tables and data files are ready before the first round, so preparing them is in neither
    // side's time.
    lTables[n] = Ranking(n);
    lXlwt.Prepare(n, lTables[n]);
  }
  std::map<unsigned, std::vector<double>> lOurs, lTheirs, lSpeed;
  std::vector<double> lScaling;
  bool lbXlwt = true;
  for (int k = 0; k < aRounds; k++) {
    for (unsigned n : kSizes) {
      const double lMine = WriteMs(lTables[n]);
      // Stored before the xlwt check, because the scaling ratio below needs a fresh value for
      // 10,000 and 40,000 rows in each round, even without xlwt.
      lOurs[n].push_back(lMine);
      if (!lbXlwt) continue;
      const double lOther = lXlwt.Ms(n);
      if (lOther <= 0) {
        // The first failure turns xlwt off for the remaining sizes and rounds, and the table then
        // shows "n/a" on every line, including sizes already measured.
        lbXlwt = false;
        continue;
      }
      lTheirs[n].push_back(lOther);
      // Both sides write the same number of cells, so the ratio of speeds is the inverse ratio of
      // times: 20 ms against 300 ms gives 15.
      lSpeed[n].push_back(lOther / lMine);
    }
    // Divides two times of the same round, so a slow spell of the machine weighs on both. Four
    // times the rows give 4 if the cost is linear and 16 if it is quadratic.
    lScaling.push_back(lOurs[40000].back() / lOurs[10000].back());
  }
  printf("writing a ranking of N rows x %u cells, %d rounds: median [lowest - highest]\n", kColumns, aRounds);
  printf("%-7s %-26s %-26s %s\n", "rows", "ours ms", "xlwt ms", "cells/s ours / xlwt (goal >= 10)");
  for (unsigned n : kSizes) {
    if (!lbXlwt) {
      printf("%-7u %-26s %-26s %s\n", n, Show(Of(lOurs[n])).c_str(), "n/a", "n/a (python3-xlwt missing)");
      continue;
    }
    printf("%-7u %-26s %-26s %s\n", n, Show(Of(lOurs[n])).c_str(), Show(Of(lTheirs[n])).c_str(),
           Show(Of(lSpeed[n])).c_str());
  }
  printf("time(40000 rows) / time(10000 rows): %s (goal <= 5)\n\n", Show(Of(lScaling)).c_str());
}

void BenchExport(int aRounds) {
  const unsigned kSizes[] = {1000, 4000};
  std::map<unsigned, CWorkbook*> lBooks;
  // Filled once and dumped again in each round; the map's pointers own the workbooks until the
  // loop at the end deletes them.
  for (unsigned n : kSizes) lBooks[n] = Fill(DistinctTexts(n));
  std::map<unsigned, std::vector<double>> lXml, lXls;
  std::vector<double> lScaling;
  for (int k = 0; k < aRounds; k++) {
    for (unsigned n : kSizes) {
      lXml[n].push_back(DumpMs(lBooks[n], libOrvo_XlsXml));
      lXls[n].push_back(DumpMs(lBooks[n], libOrvo_XlsBinary));
    }
    lScaling.push_back(lXml[4000].back() / lXml[1000].back());
  }
  printf("XML Spreadsheet export of N rows x %u distinct texts, %d rounds: median [lowest - highest]\n", kColumns,
         aRounds);
  printf("%-7s %-26s %-26s %s\n", "rows", "XML Spreadsheet ms", "XLS dump ms", "XML / XLS");
  for (unsigned n : kSizes) {
    std::vector<double> lRatio;
    // Index i is the same round in both series, since each round appends one value to each of
    // them.
    for (size_t i = 0; i < lXml[n].size(); i++) lRatio.push_back(lXml[n][i] / lXls[n][i]);
    printf("%-7u %-26s %-26s %s\n", n, Show(Of(lXml[n])).c_str(), Show(Of(lXls[n])).c_str(), Show(Of(lRatio)).c_str());
  }
  printf("export(4000 rows) / export(1000 rows): %s (goal <= 6)\n\n", Show(Of(lScaling)).c_str());
  for (auto& b : lBooks) delete b.second;
}

void BenchReading(int aRounds) {
  const unsigned kRows[] = {2500, 10000};
  std::map<unsigned, CWorkbook*> lBooks;
  for (unsigned n : kRows) lBooks[n] = Fill(DistinctTexts(n));
  std::map<unsigned, std::vector<double>> lTimes;
  std::vector<double> lScaling;
  size_t lChars = 0;
  for (int k = 0; k < aRounds; k++) {
    for (unsigned n : kRows) lTimes[n].push_back(ReadMs(lBooks[n], &lChars));
    // 10,000 rows against 2,500 rows of 10 columns: the 100,000 and 25,000 cells of the printed
    // line.
    lScaling.push_back(lTimes[10000].back() / lTimes[2500].back());
  }
  printf("reading every cell (text and type word) of N cells, %d rounds: median [lowest - highest]\n", aRounds);
  for (unsigned n : kRows) printf("%-7u cells %-26s ms\n", n * kColumns, Show(Of(lTimes[n])).c_str());
  printf("read(100000 cells) / read(25000 cells): %s (goal <= 6, linear: 4)\n", Show(Of(lScaling)).c_str());
  for (auto& b : lBooks) delete b.second;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, and max raises that or a negative count to 1. At
  // least one round must run, or the statistics would be taken from empty series.
  const int lRounds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
  BenchWriting(lRounds);
  BenchExport(lRounds);
  BenchReading(lRounds);
  // The goals are printed for the reader and not enforced: a missed one does not change the exit
  // code.
  return 0;
}
