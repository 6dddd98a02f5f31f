// Writing an N-row x 10-column ranking as a binary workbook through the workbook model, against
// python3-xlwt writing the same cells, both timed in the same run (xlwt's time excludes the start of
// the interpreter). Prints milliseconds and the ratio ours / xlwt for N = 100, 1,000 and 10,000.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "CBuffer.h"
#include "CWorkbook.h"

namespace {

const unsigned kColumns = 10;

// Texts, or integers where the text is empty: the shape of the race core's rankings.
struct Cell {
  std::string text;
  long number;
};

std::vector<std::vector<Cell>> Ranking(unsigned aRows) {
  static const char* const kHeader[kColumns] = {"N\xC2\xB0", "Dossard", "\xC3\x89quipe", "Cat\xC3\xA9gorie", "Tours",
                                                "Temps", ("\xC3\x89" "cart"), "Meilleur tour", "Pays", "Pts"};
  std::vector<std::vector<Cell>> rows;
  std::vector<Cell> header;
  for (const char* h : kHeader) header.push_back({h, 0});
  rows.push_back(header);
  for (unsigned i = 1; i < aRows; i++) {
    rows.push_back({{"", long(i)},
                    {"", long(100 + i)},
                    {"\xC3\x89quipe " + std::to_string(i) + " \xD0\x9A\xD0\xBE\xD0\xBC\xD0\xB0\xD0\xBD\xD0\xB4\xD0\xB0", 0},
                    {i % 3 ? "Senior" : "V\xC3\xA9t\xC3\xA9ran", 0},
                    {"", long(400 - i / 7)},
                    {"5:59:" + std::to_string(10 + i % 50) + ".125", 0},
                    {"+" + std::to_string(i) + " tours", 0},
                    {"1:0" + std::to_string(i % 10) + ".35", 0},
                    {i % 2 ? "FR" : "\xE4\xB8\xAD\xE5\x9B\xBD", 0},
                    {"", long((aRows - i) * 10)}});
  }
  return rows;
}

double OursMs(const std::vector<std::vector<Cell>>& aRows) {
  const auto start = std::chrono::steady_clock::now();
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
  CBuffer* lpOut = nullptr;
  if (CWorkbook::Dump(lpBook, libOrvo_XlsBinary, 0, &lpOut) != VELKORERR_Success) {
    fprintf(stderr, "dump failed\n");
    exit(1);
  }
  delete lpOut;
  delete lpBook;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The same cells written by xlwt into memory; the best of the repeats in milliseconds.
double XlwtMs(const std::vector<std::vector<Cell>>& aRows, int aRepeats) {
  char lszDir[] = "/tmp/bench_xlsXXXXXX";
  if (!mkdtemp(lszDir)) return -1;
  const std::string lData = std::string(lszDir) + "/cells.tsv";
  FILE* f = fopen(lData.c_str(), "wb");
  for (const auto& row : aRows) {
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
  const std::string lScript = std::string(lszDir) + "/w.py";
  f = fopen(lScript.c_str(), "wb");
  fputs("import io, sys, time, xlwt\n"
        "rows = [l.rstrip('\\n').split('\\t') for l in open(sys.argv[1], encoding='utf-8')]\n"
        "rows = [[int(v[1:]) if v.startswith('#') else v for v in r] for r in rows]\n"
        "best = None\n"
        "for k in range(int(sys.argv[2])):\n"
        "    t = time.perf_counter()\n"
        "    book = xlwt.Workbook(encoding='utf-8')\n"
        "    sh = book.add_sheet('Resultats')\n"
        "    for r, row in enumerate(rows):\n"
        "        for c, v in enumerate(row):\n"
        "            sh.write(r, c, v)\n"
        "    out = io.BytesIO()\n"
        "    book.save(out)\n"
        "    d = (time.perf_counter() - t) * 1000\n"
        "    best = d if best is None or d < best else best\n"
        "print(best)\n",
        f);
  fclose(f);
  const std::string lCommand = "/usr/bin/python3 '" + lScript + "' '" + lData + "' " + std::to_string(aRepeats);
  FILE* p = popen(lCommand.c_str(), "r");
  double lMs = -1;
  if (p) {
    if (fscanf(p, "%lf", &lMs) != 1) lMs = -1;
    pclose(p);
  }
  std::string lClean = std::string("rm -rf '") + lszDir + "'";
  if (system(lClean.c_str()) != 0) fprintf(stderr, "could not remove %s\n", lszDir);
  return lMs;
}

}  // namespace

int main() {
  printf("%-8s %12s %12s %10s\n", "rows", "ours ms", "xlwt ms", "ours/xlwt");
  for (unsigned n : {100u, 1000u, 10000u}) {
    const std::vector<std::vector<Cell>> rows = Ranking(n);
    const int repeats = n >= 10000 ? 2 : 5;
    double ours = -1;
    for (int k = 0; k < repeats; k++) {
      const double ms = OursMs(rows);
      ours = (ours < 0 || ms < ours) ? ms : ours;
    }
    const double xlwt = XlwtMs(rows, repeats);
    if (xlwt <= 0) {
      printf("%-8u %12.1f %12s %10s\n", n, ours, "n/a", "n/a (python3-xlwt missing)");
      continue;
    }
    printf("%-8u %12.1f %12.1f %10.2f\n", n, ours, xlwt, ours / xlwt);
  }
  return 0;
}
