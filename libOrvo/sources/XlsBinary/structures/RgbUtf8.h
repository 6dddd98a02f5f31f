// How a text crosses the spreadsheet library's interface (the aiEncFlag of its calls): UTF-8,
// stored 8-bit when it is plain ASCII (AUTO); Windows-1252 stored 8-bit (FORCEANSI); UTF-8 stored
// as UTF-16 whatever it holds (FORCEUNICODE).
#pragma once

enum RgbUtf8Flag : int {
  RGBUTF8_AUTO = 0,
  RGBUTF8_FORCEANSI = 1,
  RGBUTF8_FORCEUNICODE = 2,
};
