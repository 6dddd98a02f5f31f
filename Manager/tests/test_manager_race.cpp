// A whole race driven through the Manager's pages, its restart on the same root, every race edit and
// the data.csv it leaves, and every race-core web function with good, missing and hostile arguments.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "CBuffer.h"
#include "CourseManagerMain.h"
#include "ManagerApp.h"
#include "VelkorTest.h"

namespace {

// Each byte outside ASCII letters, digits and "-_.~" becomes a percent sign and two hex digits, so
// "\r\n" turns into %0D%0A. Call relies on this twice: an argument cannot break the query string,
// nor end the single quotes that hold the address in the shell command, since ' becomes %27.
std::string UrlEncode(const std::string& aText) {
  std::string lOut;
  // The unsigned type matters: a UTF-8 byte held in a signed char could be negative, which isalnum
  // does not accept and which %02X would print with eight digits.
  for (unsigned char c : aText) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      lOut += static_cast<char>(c);
    } else {
      // Room for the percent sign, two digits and the closing zero.
      char lHex[4];
      snprintf(lHex, sizeof lHex, "%%%02X", c);
      lOut += lHex;
    }
  }
  return lOut;
}

// Every path under aDir with its size, but for the entries named in aSkip (first level).
void Snapshot(const std::string& aDir, const std::string& aRel, const std::set<std::string>& aSkip,
              std::map<std::string, long long>* aOut) {
  // A directory that cannot be opened adds nothing, and the walk goes on with its siblings.
  DIR* lDir = opendir(aDir.c_str());
  if (!lDir) return;
  while (dirent* lEntry = readdir(lDir)) {
    const std::string lName = lEntry->d_name;
    if (lName == "." || lName == "..") continue;
    // aRel is empty at the top level alone, so "data" in the root is skipped while "x/data" would
    // still be recorded.
    if (aRel.empty() && aSkip.count(lName)) continue;
    const std::string lPath = aDir + "/" + lName;
    struct stat lStat;
    // With lstat a symbolic link is recorded as itself and not followed. Directories get -1 in
    // place of a size, so a directory counts as present whatever its own size does.
    if (lstat(lPath.c_str(), &lStat) != 0) continue;
    (*aOut)[aRel + lName] = S_ISDIR(lStat.st_mode) ? -1 : static_cast<long long>(lStat.st_size);
    if (S_ISDIR(lStat.st_mode)) Snapshot(lPath, aRel + lName + "/", {}, aOut);
  }
  closedir(lDir);
}

// Each test gets its own temporary root, in which Start runs the real program as a child process.
// Call reaches the program through curl and the call.php written by SetUp, and Stop ends it and
// checks its exit. Start may be called again on the same root after Stop, which is how a restart
// is tested.
class ManagerRace : public ::testing::Test {
 protected:
  void SetUp() override {
    cRoot = cDir.Path() + "/";
    mkdir((cRoot + "run").c_str(), 0700);
    mkdir((cRoot + "www").c_str(), 0755);
    // f: the web function; a[]: its arguments, n: one null argument after them.
    vtest::WriteFile(cRoot + "www/call.php",
                     "<?php $a = $_GET['a'] ?? []; if (isset($_GET['n'])) $a[] = null;\n"
                     "echo internalCall($_GET['f'], ...$a);");
  }
  void TearDown() override {
    // cPid is still set here when a test left before Stop finished, for instance on a failed
    // assertion. The child is killed and reaped so that it does not outlive its root directory.
    if (cPid > 0) {
      kill(cPid, SIGKILL);
      waitpid(cPid, nullptr, 0);
    }
  }

  // Starts the Manager and waits for the page it opens: the base address of its pages.
  void Start() {
    const std::string lProgram = std::string(LAPTIMING_BINARY_DIR) + "/bin/Manager";
    const std::string lRecord = cRoot + "opened.txt";
    // On a restart the record of the previous run would satisfy the wait below at once, and cBase
    // would keep the old address.
    unlink(lRecord.c_str());
    cPid = fork();
    if (cPid == 0) {
      // The child leaves with _exit, so it neither runs the exit handlers nor flushes the stdio
      // buffers it inherited from the test program.
      if (chdir(cRoot.c_str()) != 0) _exit(127);
      // Appending keeps the output of the first run when the program is restarted on the same
      // root.
      int lFd = open((cRoot + "out.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(lFd, 1);
      dup2(lFd, 2);
      // Without either display variable the program runs the same way on a desktop and on a build
      // machine.
      unsetenv("DISPLAY");
      unsetenv("WAYLAND_DISPLAY");
      setenv("XDG_RUNTIME_DIR", (cRoot + "run").c_str(), 1);
      setenv("LAPTIMING_OPEN_RECORD", lRecord.c_str(), 1);
      // No fixed port is asked for, so runs do not compete for one; the address really used is
      // read from the record below.
      setenv("LAPTIMING_HTTP_PORT", "0", 1);
      execl(lProgram.c_str(), lProgram.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Waiting for the newline, not just for the file, avoids reading a half-written address. A
    // failed ASSERT leaves this method alone, hence the ASSERT_NO_FATAL_FAILURE around each call
    // of Start and Stop.
    ASSERT_TRUE(vtest::WaitUntil([&] { return vtest::ReadFile(lRecord).find('\n') != std::string::npos; }, 20000, 20));
    const std::string lPage = vtest::ReadFile(lRecord);
    // The search starts after the two slashes of the scheme, so the slash found is the one that
    // ends host and port. It is kept: "host:4000/a.php" gives "host:4000/", and Call appends the
    // page name directly.
    cBase = lPage.substr(0, lPage.find('/', strlen("http://")) + 1);
  }

  void Stop() {
    ASSERT_EQ(0, kill(cPid, SIGTERM));
    int lStatus = 0;
    // Polling with WNOHANG makes a program that ignores SIGTERM fail after 20 seconds where a
    // plain wait would block. cPid is cleared only once the child is reaped; until then TearDown
    // still has to kill it.
    ASSERT_TRUE(vtest::WaitUntil([&] { return waitpid(cPid, &lStatus, WNOHANG) == cPid; }, 20000, 20));
    cPid = 0;
    EXPECT_TRUE(WIFEXITED(lStatus) && WEXITSTATUS(lStatus) == 0) << lStatus;
  }

  // With WNOHANG, waitpid gives 0 while the child exists and has not ended.
  bool Running() { return cPid > 0 && waitpid(cPid, nullptr, WNOHANG) == 0; }

  // What the program asked to open in its current run, one entry per line. A last line without its
  // newline is left out. The first entry is the page Start waited for.
  std::vector<std::string> Opened() {
    std::vector<std::string> lLines;
    std::string lText = vtest::ReadFile(cRoot + "opened.txt");
    for (size_t lStart = 0, lEnd; (lEnd = lText.find('\n', lStart)) != std::string::npos; lStart = lEnd + 1)
      lLines.push_back(lText.substr(lStart, lEnd - lStart));
    return lLines;
  }

  // Returns the body of the page, which is the answer of the web function. Option -g stops curl
  // from reading the brackets of "a[]" as a range, and the time limit ends a call that hangs.
  std::string Call(const std::string& aName, const std::vector<std::string>& aArgs = {}, bool aNullLast = false) {
    std::string lUrl = cBase + "call.php?f=" + UrlEncode(aName);
    for (const std::string& lArg : aArgs) lUrl += "&a[]=" + UrlEncode(lArg);
    if (aNullLast) lUrl += "&n";
    return vtest::RunCommand("curl -s -g --max-time 30 '" + lUrl + "'");
  }

  // The ten "1" switch on the ten columns, the same ten that the first test sets in
  // HeadersConfig_t; the two must stay in step for its byte comparison to hold. The last argument
  // is the title.
  std::vector<std::string> Export(const std::string& aKind, const std::string& aFormat) {
    return {aKind, aFormat, "1", "1", "1", "1", "1", "1", "1", "1", "1", "1", "Essais"};
  }

  vtest::TempDir cDir;
  std::string cRoot, cBase;
  // 0 means there is no child to stop or kill.
  pid_t cPid = 0;
};

// The order counts: the ranking and the XLS bytes taken in the first run are the reference for the
// restarted program, and then for a course manager created in this process.
TEST_F(ManagerRace, AWholeRaceThroughThePagesAndItsRestart) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // An empty answer means the edit was accepted; a refusal comes back as text.
  EXPECT_EQ("", Call("newPlateau", {"Coupe"}));
  EXPECT_EQ("Le nom de plateau est incorrect : existe deja ou contient des caracteres invalides.",
            Call("newPlateau", {"Coupe"}));
  EXPECT_EQ("", Call("selectPlateau", {"Coupe"}));
  // One team per line: number, name, category and transponder. The ids match those the crossings
  // below build from the team number.
  EXPECT_EQ("", Call("setParts", {"Coupe", "1|Alpha|A|00000001\r\n2|Beta|B|00000002\r\n3|Gamma|A|00000003\r\n"}));
  EXPECT_EQ("1|Alpha|A|00000001\r\n2|Beta|B|00000002\r\n3|Gamma|A|00000003\r\n", Call("getParts", {"Coupe"}));
  EXPECT_EQ("", Call("newCourse", {"Finale"}));
  EXPECT_EQ("", Call("selectCourse", {"Finale"}));
  EXPECT_EQ("Finale", Call("getActiveCourse"));
  EXPECT_EQ("Finale|", Call("getCourses", {"Coupe"}));
  EXPECT_EQ("", Call("raceStart", {"now"}));
  // A time that cannot be read is refused, and the race started just before stays as it is.
  EXPECT_EQ(CCourseManagerMain::kInvalidTime, Call("raceStart", {"soon"}));
  // An edit is answered before it is applied, so its effect is polled for. The same holds for the
  // other waits in this test.
  EXPECT_TRUE(vtest::WaitUntil([&] { return Call("getRaceState") == "1"; }, 20000, 50)) << Call("getRaceState");

  // Ten laps each, Alpha ahead, Gamma a lap behind.
  for (int lLap = 1; lLap <= 10; lLap++) {
    for (int lTeam = 1; lTeam <= 3; lTeam++) {
      // Gamma thus has nine crossings. The last is at 9 * 60 + 3 * 2 = 546 seconds, written
      // "9:06,03", the text kGammaLast looks for.
      if (lTeam == 3 && lLap == 10) continue;
      char lAt[32];
      const int lSeconds = lLap * 60 + lTeam * 2;
      // Minutes, seconds and hundredths, with the team number as hundredths: lap 1 of team 2 is at
      // 64 seconds and gives "1:04,02".
      snprintf(lAt, sizeof lAt, "%d:%02d,%02d", lSeconds / 60, lSeconds % 60, lTeam);
      EXPECT_EQ("", Call("addPassage", {lAt, "0000000" + std::to_string(lTeam)})) << lAt;
    }
  }
  // Later than the last crossing, Beta's at 10:04,02, so every crossing falls inside the race.
  EXPECT_EQ("", Call("raceStop", {"12:00,00"}));
  // The pages show what the storage has applied so far: wait for the last crossing.
  const std::string kGammaLast = "|9:06,03|00000003|";
  std::string lPassages;
  ASSERT_TRUE(vtest::WaitUntil(
      [&] {
        lPassages = Call("getPassages", {"100"});
        return lPassages.find(kGammaLast) != std::string::npos && Call("getClassement").find("Gamma") != std::string::npos;
      },
      20000, 50))
      << lPassages;
  // The stop is applied with the last crossing or soon after: a stopped race is no longer started.
  EXPECT_TRUE(vtest::WaitUntil([&] { return Call("getRaceState") == "0"; }, 20000, 50)) << Call("getRaceState");

  // rfind from position 0 can match at the very start only, so this is a test of the prefix.
  EXPECT_EQ(0u, lPassages.rfind("timeGen|", 0)) << lPassages;
  // Gamma's last crossing is ignored: a lap less.
  const size_t lLine = lPassages.rfind("\ntransponder|", lPassages.find(kGammaLast));
  ASSERT_NE(std::string::npos, lPassages.find(kGammaLast)) << lPassages;
  // Skips two separators to reach the third field of that line, the absolute time in milliseconds
  // by which ignoreFrame finds a passing.
  const size_t lRealAt = lPassages.find('|', lPassages.find('|', lLine + 1) + 1) + 1;
  const std::string lReal = lPassages.substr(lRealAt, lPassages.find('|', lRealAt) - lRealAt);
  // The trailing "x" spoils the number. Had this call been accepted too, the count awaited below
  // would no longer prove what the good call did.
  EXPECT_EQ(CCourseManagerMain::kInvalidTime, Call("ignoreFrame", {lReal + "x", "00000003"}));
  EXPECT_EQ("", Call("ignoreFrame", {lReal, "00000003"}));
  // Team 3 is third with 8 laps: nine crossings less the ignored one.
  ASSERT_TRUE(vtest::WaitUntil(
      [&] { return Call("resultsExport", Export("classement", "csv")).find("\n3;3;8;") != std::string::npos; },
      20000, 50))
      << Call("resultsExport", Export("classement", "csv"));

  // Past its first field, the time it was made.
  auto Ranking = [&] {
    const std::string lText = Call("getClassement");
    // Without a separator find gives npos, and substr would throw; the smaller of the two values
    // gives an empty string instead.
    return lText.substr(std::min(lText.size(), lText.find('|')));
  };
  const std::string lRanking = Ranking();
  // Positions in the text stand for ranks. A missing Alpha gives npos, the largest value, and
  // fails here.
  EXPECT_LT(lRanking.find("Alpha"), lRanking.find("Beta")) << lRanking;
  EXPECT_LT(lRanking.find("Beta"), lRanking.find("Gamma")) << lRanking;
  const std::string lXml = Call("getClassementXml");
  vtest::WriteFile(cRoot + "ranking.xml", lXml);
  // Starts as a failure, so a zero has to come from xmllint, which gives it when the document is
  // well formed.
  int lStatus = -1;
  vtest::RunCommand("xmllint --noout '" + cRoot + "ranking.xml'", &lStatus);
  EXPECT_EQ(0, lStatus) << lXml;
  EXPECT_NE(std::string::npos, Call("getChronogramme").find("chronogramme"));

  const std::string lCsv = Call("resultsExport", Export("classement", "csv"));
  // The ranking names itself after the meeting and the race; the export's title argument does not replace it.
  EXPECT_EQ(0u, lCsv.find("Classement par tour - Coupe Finale\r\n")) << lCsv;
  EXPECT_EQ(std::string::npos, lCsv.find("Essais")) << lCsv;
  // Every passing here was added by hand: each counts as a lap but none bounds a lap time, so the best
  // lap stays empty (decoder passings fill it).
  EXPECT_NE(std::string::npos, lCsv.find(";;Alpha;A;")) << lCsv;
  EXPECT_LT(lCsv.find("Alpha"), lCsv.find("Gamma")) << lCsv;
  const std::string lSpreadsheet = Call("resultsExport", Export("classement", "xml"));
  vtest::WriteFile(cRoot + "ranking.xml", lSpreadsheet);
  vtest::RunCommand("xmllint --noout '" + cRoot + "ranking.xml'", &lStatus);
  EXPECT_EQ(0, lStatus) << lSpreadsheet;
  EXPECT_NE(std::string::npos, lSpreadsheet.find("urn:schemas-microsoft-com:office:spreadsheet"));
  // Kept as the reference for the two later exports of the same race.
  const std::string lXls = Call("resultsExport", Export("classement", "xls"));
  EXPECT_EQ("error", Call("resultsExport", Export("classement", "pdf")));
  vtest::WriteFile(cRoot + "ranking.xls", lXls);
  // Reads the workbook back with an independent reader and joins the cells row by row, so
  // "|Gamma|A|" shows that name and category sit in neighbouring cells.
  const std::string lCells = vtest::RunCommand(
      "/usr/bin/python3 -c \"import sys, xlrd; s = xlrd.open_workbook(sys.argv[1]).sheet_by_index(0);"
      " print('|'.join(str(s.cell_value(r, c)) for r in range(s.nrows) for c in range(s.ncols)))\" '" + cRoot +
          "ranking.xls'",
      &lStatus);
  EXPECT_EQ(0, lStatus) << lCells;
  EXPECT_NE(std::string::npos, lCells.find("Alpha")) << lCells;
  EXPECT_NE(std::string::npos, lCells.find("|Gamma|A|")) << lCells;

  // The restart finds the meeting and the race again from its INI file.
  ASSERT_NO_FATAL_FAILURE(Stop());
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ("Coupe", Call("getPlateau"));
  EXPECT_EQ("Finale", Call("getActiveCourse"));
  // The restarted program may still be loading the race when it first answers, so the ranking is
  // polled until it equals the earlier one.
  ASSERT_TRUE(vtest::WaitUntil([&] { return Ranking() == lRanking; }, 20000, 50)) << Ranking();
  // A second export of unchanged data shows which bytes depend on the moment of the export. The
  // program is then stopped before this process opens the same files.
  const std::string lXlsAgain = Call("resultsExport", Export("classement", "xls"));
  ASSERT_NO_FATAL_FAILURE(Stop());

  // The course manager's own export of the same race, in this process, gives the same bytes.
  CIniFileCourseManagerHost lHost((cRoot + "Manager.ini").c_str());
  {
    // The block ends the manager's life before that of lHost, whose address it was given.
    CCourseManagerMain lManager(&lHost, (cRoot + "data/").c_str(), false);
    lManager.TryRestoreLastActiveSession();
    EXPECT_STREQ("Finale", lManager.getActiveCourse());
    HeadersConfig_t lConfig;
    // Fields not set below stay zero, so the comparison does not depend on stack contents.
    memset(&lConfig, 0, sizeof lConfig);
    lConfig.mbRank = lConfig.mbTeamNumber = lConfig.mbTeamName = lConfig.mbTeamCategory = lConfig.mbNbTours =
        lConfig.mbBestTime = lConfig.mbEcartPrev = lConfig.mbEcartPremier = lConfig.mbPassedRaceStop =
            lConfig.mbViewedTransponder = true;
    snprintf(lConfig.mszTitle, sizeof lConfig.mszTitle, "Essais");
    // Two exports of one race differ only in the time the file was made: those bytes are not compared.
    ASSERT_EQ(lXls.size(), lXlsAgain.size());
    // A byte may differ from the first export only where the two exports of the program already
    // differ from each other. If those differ at byte 100 alone, any value passes there and every
    // other byte must match.
    auto SameBut = [&](const std::string& aBytes) {
      if (aBytes.size() != lXls.size()) return false;
      for (size_t i = 0; i < aBytes.size(); i++)
        if (aBytes[i] != lXls[i] && lXls[i] == lXlsAgain[i]) return false;
      return true;
    };
    CBuffer* lOwn = nullptr;
    std::string lOwnBytes;
    EXPECT_TRUE(vtest::WaitUntil([&] {
      // Each try frees the buffer of the one before. Resetting the pointer keeps a failed export
      // from leaving a freed address to be deleted again.
      delete lOwn;
      lOwn = nullptr;
      if (lManager.exportResults(BufferFormat_XLS, BufferOrder_Export, &lConfig, &lOwn) != VELKORERR_Success)
        return false;
      lOwnBytes.assign(reinterpret_cast<const char*>(lOwn->GetBuffer()), lOwn->GetUsefulLength());
      return SameBut(lOwnBytes);
    }, 10000, 50));
    size_t lDiffering = 0;
    for (size_t i = 0; i < lXls.size(); i++) lDiffering += lXls[i] != lXlsAgain[i];
    // Bounds what SameBut may excuse: with many differing bytes between the two exports, the
    // comparison would prove little.
    EXPECT_GE(16u, lDiffering);
    delete lOwn;
  }
}

// ---- every race edit and the data.csv it leaves

const uint64_t kRaceStart = 1700000000000ull;

// Seconds since the race start to absolute milliseconds: 30 gives 1700000030000.
uint64_t RealAt(double aSeconds) { return kRaceStart + static_cast<uint64_t>(aSeconds * 1000); }

std::string UtcText(uint64_t aMs) {
  // The milliseconds are cut off, not rounded, and the text is in UTC whatever the time zone of
  // the machine.
  const time_t lSeconds = static_cast<time_t>(aMs / 1000);
  struct tm lTm;
  gmtime_r(&lSeconds, &lTm);
  char lText[32];
  strftime(lText, sizeof lText, "%Y-%m-%dT%H:%M:%SZ", &lTm);
  return lText;
}

// Lines of data.csv without their index field (the order of creation numbers them).
std::string EventLine(double aSeconds, const std::string& aName, const std::string& aExtra = "") {
  // aExtra adds a field of its own only when it is given: a comment "hello" at 40 gives
  // "1700000040000;event;comment;hello;" and the UTC text.
  return std::to_string(RealAt(aSeconds)) + ";event;" + aName + (aExtra.empty() ? "" : ";" + aExtra) + ";" +
         UtcText(RealAt(aSeconds));
}
std::string StandLine(double aSeconds, int aTeam) {
  return std::to_string(RealAt(aSeconds)) + ";stand;" + std::to_string(aTeam) + ";" + UtcText(RealAt(aSeconds));
}
// A decoder's passing (decoder time, hits 5) or one added by hand (no decoder time, hits 100, mark 1).
std::string PassingLine(double aSeconds, const std::string& aId, bool aByHand, int aIgnore = 0, int aFinisher = 0) {
  // The decoder's clock is set apart from the race time, 1010000 for a passing at 10 seconds, so a
  // mix-up of the two fields would show.
  const uint64_t lDecoder = aByHand ? 0 : static_cast<uint64_t>(aSeconds * 1000) + 1000000;
  // aIgnore takes the values the edits below leave: 0 for none, 1 after ignoreFrame, 2 after
  // ignoreFromFrame and -1 after forceUnignoreFrame.
  return std::to_string(RealAt(aSeconds)) + ";transponder;" + std::to_string(lDecoder) + ";" + aId + ";0;1;0;" +
         (aByHand ? "100" : "5") + ";0;" + (aByHand ? "1" : "0") + ";" + std::to_string(aIgnore) + ";" +
         std::to_string(aFinisher) + ";;" + UtcText(RealAt(aSeconds)) + ";";
}

// The record lines of a data file without their index, sorted; "<header>" when the file does not
// start as a version 5 file.
std::vector<std::string> RecordLines(const std::string& aText) {
  std::vector<std::string> lLines;
  // This single entry equals no model, so the wait goes on, and it shows in the failure message if
  // the file stays that way.
  if (aText.rfind("#MVDFV5\r\n", 0) != 0) return {"<header>"};
  // A line counts once its "\r\n" is there, so a record still being written is left out.
  for (size_t lStart = 0, lEnd; (lEnd = aText.find("\r\n", lStart)) != std::string::npos; lStart = lEnd + 2) {
    const std::string lLine = aText.substr(lStart, lEnd - lStart);
    if (lLine.empty() || lLine[0] == '#') continue;
    lLines.push_back(lLine.substr(lLine.find(';') + 1));
  }
  // Sorting makes the comparison independent of the order in the file; the caller sorts its model
  // too.
  std::sort(lLines.begin(), lLines.end());
  return lLines;
}

// Each row: one call of a race edit through the pages, its answer, and the lines of data.csv it
// takes away and leaves. After every row the whole file must hold exactly what the rows so far
// leave: a wrong storage command, or a refused call that was queued all the same, shows there.
TEST_F(ManagerRace, EveryRaceEditLeavesItsLineInTheDataFile) {
  // The meeting and the race are written by hand before the program starts, because the edits
  // under test need decoder passings, while addPassage makes passings marked as added by hand.
  const std::string lRace = cRoot + "data/M/R/";
  mkdir((cRoot + "data").c_str(), 0755);
  mkdir((cRoot + "data/M").c_str(), 0755);
  mkdir(lRace.c_str(), 0755);
  vtest::WriteFile(cRoot + "data/M/names.csv",
                   "#MVNAFV2\r\n#N\xC2\xB0 EQUIPE;NOM D'EQUIPE;CATEGORIE;ID TRANSPONDEUR\r\n"
                   "1;Alpha;A;00000001;\r\n2;Beta;B;00000002;\r\n");
  vtest::WriteFile(lRace + "race.conf", "minimumLapTime:5\r\n");
  // Different records for different rows to work on: the passing at 20 is ignored and restored,
  // the one at 30 becomes a finisher and back, the stand at 60 is removed.
  const std::vector<std::string> lInitial = {
      EventLine(0, "raceStart"),           PassingLine(10, "00000001", false), PassingLine(20, "00000002", false),
      PassingLine(30, "00000001", false), EventLine(40, "comment", "hello"),  EventLine(50, "yellow"),
      StandLine(60, 1),                   PassingLine(70, "00000002", false), EventLine(80, "manualStart"),
      EventLine(90, "lastLap"),           EventLine(100, "raceStop")};
  std::string lText =
      "#MVDFV5\r\n"
      "#Index;RealTimeMS;RecordType;DiscontDecTime;Transp;DecIdx0;BclNum;BclQuality;Hits;Batt;ManuallyAdd;"
      "Ignore;Finisher;G3GPSTime;UTCTime;GPSQOrTranspType\r\n"
      "#Current UTC to local time offset is 0 minutes\r\n";
  for (size_t i = 0; i < lInitial.size(); i++) lText += std::to_string(i + 1) + ";" + lInitial[i] + "\r\n";
  vtest::WriteFile(lRace + "data.csv", lText);
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ("", Call("selectPlateau", {"M"}));
  EXPECT_EQ("", Call("selectCourse", {"R"}));

  // Calls that mark or remove a record name it by its absolute milliseconds, while those that add
  // one take a race clock such as "0:45,00".
  auto Real = [](double aSeconds) { return std::to_string(RealAt(aSeconds)); };
  struct Row {
    std::string mName;
    // For setManualEditFrom these are a start in milliseconds after the race start and a text:
    // 80000 with "(20)" and team 2 gives a passing and a manualStop at 80 + 20 = 100 seconds.
    std::vector<std::string> mArgs;
    std::string mAnswer;
    std::vector<std::string> mTaken, mLeft;
  };
  // Too long for a transponder id. Other refused rows use numbers that would wrap: 4294967298 is
  // 2^32 + 2 and cut to 32 bits would name team 2, whose stand at 17 exists by then;
  // 18446744073709551616 is 2^64 and would become 0 hours.
  const std::string kId30(30, '1');
  // Rows build on each other and cannot be reordered freely: unsetFinisher takes away the very
  // line setFinisher left, and forceUnignoreFrame starts from the line unignoreFrame restored.
  const Row lRows[] = {
      {"addFlag", {"0:45,00", "blue"}, "", {}, {EventLine(45, "blue")}},
      {"removeFlag", {Real(50), "yellow"}, "", {EventLine(50, "yellow")}, {}},
      {"addLastLap", {"1:25,00"}, "", {}, {EventLine(85, "lastLap")}},
      {"removeLastLap", {Real(90)}, "", {EventLine(90, "lastLap")}, {}},
      {"setFinisher", {Real(30), "00000001"}, "", {PassingLine(30, "00000001", false)},
       {PassingLine(30, "00000001", false, 0, 1)}},
      {"unsetFinisher", {Real(30), "00000001"}, "", {PassingLine(30, "00000001", false, 0, 1)},
       {PassingLine(30, "00000001", false)}},
      {"ignoreFrame", {Real(20), "00000002"}, "", {PassingLine(20, "00000002", false)},
       {PassingLine(20, "00000002", false, 1)}},
      {"unignoreFrame", {Real(20), "00000002"}, "", {PassingLine(20, "00000002", false, 1)},
       {PassingLine(20, "00000002", false)}},
      {"forceUnignoreFrame", {Real(20), "00000002"}, "", {PassingLine(20, "00000002", false)},
       {PassingLine(20, "00000002", false, -1)}},
      {"ignoreFromFrame", {Real(70), "00000002"}, "", {PassingLine(70, "00000002", false)},
       {PassingLine(70, "00000002", false, 2)}},
      {"removePassage", {Real(10), "00000001"}, "", {PassingLine(10, "00000001", false)}, {}},
      {"addPassage", {"0:15,00", "3"}, "", {}, {PassingLine(15, "00000003", true)}},
      {"addParticipant", {"0:16,00", "2", "", "0"}, "", {}, {PassingLine(16, "00000002", true)}},
      {"addParticipant", {"0:17,00", "2s", "", "0"}, "", {}, {StandLine(17, 2)}},
      {"removeStand", {Real(60), "1"}, "", {StandLine(60, 1)}, {}},
      {"addComment", {"0:41,00", "bonjour"}, "", {}, {EventLine(41, "comment", "bonjour")}},
      {"removeComment", {Real(40)}, "", {EventLine(40, "comment", "hello")}, {}},
      {"raceStop", {"1:50,00"}, "", {}, {EventLine(110, "raceStop")}},
      {"removeRaceStop", {Real(100)}, "", {EventLine(100, "raceStop")}, {}},
      {"setManualEditFrom", {"80000", "(20)\n2"}, "", {},
       {PassingLine(100, "00000002", true), EventLine(100, "manualStop")}},
      // Out of range: refused with their own answers, nothing queued.
      {"raceStop", {"0:99,99"}, CCourseManagerMain::kInvalidTime, {}, {}},
      {"addFlag", {"99999999:00,00", "late"}, CCourseManagerMain::kInvalidTime, {}, {}},
      {"addComment", {"18446744073709551616:00:00,00", "x"}, CCourseManagerMain::kInvalidTime, {}, {}},
      {"addPassage", {"0:20,00", kId30}, CCourseManagerMain::kInvalidTransponder, {}, {}},
      {"addParticipant", {"0:20,00", "99999999999", "", "0"}, CCourseManagerMain::kInvalidTeamNumber, {}, {}},
      {"addParticipant", {"0:20,00", "99999999999s", "", "0"}, CCourseManagerMain::kInvalidTeamNumber, {}, {}},
      {"removeStand", {Real(17), "4294967298"}, CCourseManagerMain::kInvalidTeamNumber, {}, {}},
      {"setManualEditFrom", {"80000", "(20)\n99999999999"}, CCourseManagerMain::kInvalidTeamNumber, {}, {}},
      // The race reference moves last: every time above was counted from the first start.
      {"raceStart", {"0:05,00"}, "", {}, {EventLine(5, "raceStart")}},
      {"removeRaceStart", {Real(0)}, "", {EventLine(0, "raceStart")}, {}},
  };
  std::vector<std::string> lModel = lInitial;
  for (const Row& lRow : lRows) {
    const std::string lLabel = lRow.mName + " " + lRow.mArgs[0];
    EXPECT_EQ(lRow.mAnswer, Call(lRow.mName, lRow.mArgs)) << lLabel;
    for (const std::string& lLine : lRow.mTaken) {
      // Removes one matching line. A line absent from the model means the table contradicts
      // itself, so the test stops there.
      auto lAt = std::find(lModel.begin(), lModel.end(), lLine);
      ASSERT_NE(lModel.end(), lAt) << lLabel << ": " << lLine;
      lModel.erase(lAt);
    }
    lModel.insert(lModel.end(), lRow.mLeft.begin(), lRow.mLeft.end());
    std::sort(lModel.begin(), lModel.end());
    std::vector<std::string> lFile;
    // The file is written after the answer, so it is read again until it matches; lFile keeps the
    // last reading for the message.
    EXPECT_TRUE(vtest::WaitUntil([&] { return (lFile = RecordLines(vtest::ReadFile(lRace + "data.csv"))) == lModel; },
                                 20000, 20))
        << lLabel << "\nfile:  " << ::testing::PrintToString(lFile) << "\nmodel: " << ::testing::PrintToString(lModel);
  }
  ASSERT_NO_FATAL_FAILURE(Stop());
}

// Every race-core web function with good arguments, one missing and hostile names: the program
// answers them all, and nothing outside data/ changes or is opened.
TEST_F(ManagerRace, EveryWebFunctionStaysInsideTheDataDirectory) {
  // Bait for the hostile names: seen from data/, "../x" is this directory and ".." is the root,
  // and both hold a names file that could be read or overwritten.
  mkdir((cRoot + "x").c_str(), 0755);
  vtest::WriteFile(cRoot + "x/names.csv", "1|Outside\r\n");
  vtest::WriteFile(cRoot + "x/plateau.conf", "outside");
  vtest::WriteFile(cRoot + "names.csv", "1|Outside\r\n");
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::set<std::string> kProgramFiles = {"data", "www_Manager", "Manager.log", "Manager.ini",
                                               "out.txt", "opened.txt", "run"};
  // Taken once the program is up, and without the files it writes itself, so a later difference
  // comes from a call.
  std::map<std::string, long long> lBefore;
  Snapshot(cDir.Path(), "", kProgramFiles, &lBefore);

  // Without a race: nothing to clear, nothing to edit.
  EXPECT_EQ("error", Call("clearData"));
  EXPECT_EQ(CCourseManagerMain::kNoActiveRace, Call("raceStart", {"now"}));
  EXPECT_EQ("", Call("getPlateauConf"));
  // M2 and R2 exist to be deleted by the good delete calls, so M and R remain for the other
  // functions.
  for (const char* lName : {"M", "M2"}) EXPECT_EQ("", Call("newPlateau", {lName}));
  EXPECT_EQ("", Call("selectPlateau", {"M"}));
  for (const char* lName : {"R", "R2"}) EXPECT_EQ("", Call("newCourse", {lName}));
  EXPECT_EQ("", Call("selectCourse", {"R"}));
  EXPECT_EQ("", Call("setParts", {"M", "1|Alpha|A|00000001\r\n"}));

  // Arguments that end up as directory names; the hostile values go into these.
  const std::set<std::string> kNameArgs = {"plateau", "course", "name"};
  auto GoodArg = [](const std::string& aFunction, const std::string& aArg) -> std::string {
    static const std::map<std::string, std::string> kArgs = {
        {"nb", "10"},      {"cat", "C"},  {"conf", "key:value;\r\n"}, {"parts", "1|Alpha|A|00000001\r\n"},
        {"com", "hello"},  {"flag", "yellow"}, {"transponder", "00000001"}, {"team", "1"}, {"after", ""},
        {"kind", "0"},     {"text", ""},  {"title", "T"}, {"format", "csv"}};
    // The delete functions get the spare names, the others the selected ones.
    if (aArg == "plateau") return aFunction == "deletePlateau" ? "M2" : "M";
    if (aArg == "course") return aFunction == "deleteCourse" ? "R2" : "R";
    // The functions that create a meeting or a course make "N", which the lists at the end expect.
    if (aArg == "name") return "N";
    if (aArg == "h") {
      // Functions that add something, or start or stop the race, take a clock time; the others
      // name an existing record by its absolute time.
      const bool lAdd = aFunction.rfind("add", 0) == 0 || aFunction == "raceStart" || aFunction == "raceStop";
      return lAdd ? "now" : "1";
    }
    if (aFunction == "resultsExport" && aArg == "kind") return "classement";
    auto lIt = kArgs.find(aArg);
    return lIt != kArgs.end() ? lIt->second : "1";
  };

  unsigned lCount = 0;
  const SMarlevoWebFunction* lFunctions = MarlevoApp_GetWebFunctions(&lCount);
  // A function added to the table fails here first, a reminder to look at the argument values and
  // the expected answers below.
  ASSERT_EQ(58u, lCount);
  for (unsigned f = 0; f < lCount; f++) {
    const SMarlevoWebFunction& lFunction = lFunctions[f];
    const std::string lName = lFunction.mszName;
    // Left out because the calls after it need the program running.
    if (lName == "exit") continue;
    // miArgc counts one more than the named arguments, as the indexes below also assume.
    const int lArgs = lFunction.miArgc > 0 ? lFunction.miArgc - 1 : 0;
    std::vector<std::string> lGood;
    bool lTakesName = false;
    for (int i = 0; i < lArgs; i++) {
      lGood.push_back(GoodArg(lName, lFunction.mpszArgNames[i]));
      lTakesName = lTakesName || kNameArgs.count(lFunction.mpszArgNames[i]);
    }
    const std::string lAnswer = Call(lName, lGood);
    EXPECT_EQ(std::string::npos, lAnswer.find("error, missing")) << lName << ": " << lAnswer;
    // These drop the selection that later functions in the table work on. The meeting comes first,
    // since the course is looked up in it.
    if (lName == "unselectPlateau" || lName == "unselectCourse") {
      EXPECT_EQ("", Call("selectPlateau", {"M"}));
      EXPECT_EQ("", Call("selectCourse", {"R"}));
    }

    if (lFunction.miRequiredArgc > 1) {
      // Leaves out the last required argument: with miRequiredArgc 3, one argument is sent and the
      // answer must name mpszArgNames[1].
      std::vector<std::string> lMissing(lGood.begin(), lGood.begin() + lFunction.miRequiredArgc - 2);
      EXPECT_EQ(std::string("error, missing '") + lFunction.mpszArgNames[lFunction.miRequiredArgc - 2] + "' parameter",
                Call(lName, lMissing))
          << lName;
    }
    if (!lTakesName) continue;
    for (const char* lHostile : {"../x", "", "..", "../../x", "/etc"}) {
      // The other arguments stay good, so a refusal is due to the name.
      std::vector<std::string> lArgsHostile = lGood;
      for (int i = 0; i < lArgs; i++)
        if (kNameArgs.count(lFunction.mpszArgNames[i])) lArgsHostile[i] = lHostile;
      const std::string lHostileAnswer = Call(lName, lArgsHostile);
      // Edits answer "error", readers of a configuration give nothing, and the functions that
      // create give a reason. For the remaining functions the final snapshot is the check.
      if (lName == "editParts" || lName == "launchWorkdir" || lName == "deletePlateau" || lName == "deleteCourse" ||
          lName == "getParts" || lName == "setPlateauConf" || lName == "setRaceConf" || lName == "addCat") {
        EXPECT_EQ("error", lHostileAnswer) << lName << " " << lHostile;
      } else if (lName == "getPlateauConf" || lName == "getRaceConf") {
        EXPECT_EQ("", lHostileAnswer) << lName << " " << lHostile;
      } else if (lName == "newPlateau" || lName == "newCourse") {
        EXPECT_NE("", lHostileAnswer) << lName << " " << lHostile;
      }
    }
  }
  EXPECT_TRUE(Running());
  EXPECT_EQ("Manager", Call("getAppName"));

  std::map<std::string, long long> lAfter;
  Snapshot(cDir.Path(), "", kProgramFiles, &lAfter);
  // The maps are equal only if no path appeared, vanished or changed its size.
  EXPECT_EQ(lBefore, lAfter);
  // Only the meeting's names file and the race directory were opened, besides the first page.
  const std::vector<std::string> lOpened = Opened();
  // Also protects the begin() + 1 below, which skips the start page.
  ASSERT_FALSE(lOpened.empty());
  EXPECT_EQ((std::vector<std::string>{cRoot + "data/M/names.csv", cRoot + "data/M/R"}),
            std::vector<std::string>(lOpened.begin() + 1, lOpened.end()));
  // The good deletes removed what they named, and only that.
  // In the order of the directory listing.
  auto Sorted = [](const std::string& aList) {
    // A multiset ignores the order but keeps duplicates, so a name listed twice would fail.
    std::multiset<std::string> lNames;
    for (size_t lStart = 0, lEnd; (lEnd = aList.find('|', lStart)) != std::string::npos; lStart = lEnd + 1)
      lNames.insert(aList.substr(lStart, lEnd - lStart));
    return lNames;
  };
  // M2 is deleted and N was created by newPlateau; in M, likewise, R2 is gone and N came from
  // newCourse.
  EXPECT_EQ((std::multiset<std::string>{"M", "N"}), Sorted(Call("getPlateaux")));
  EXPECT_EQ((std::multiset<std::string>{"N", "R"}), Sorted(Call("getCourses", {"M"})));
  ASSERT_NO_FATAL_FAILURE(Stop());
}

}  // namespace
