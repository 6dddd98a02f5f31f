// The application base class: the dispatcher's table (missing, null and extra arguments, unknown
// names, the answers it gives itself), the watchdog on a test clock, the INI file, the root
// directory and the start-up banner.
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "CFileSystem.h"
#include "MarlevoApp.h"
#include "VelkorTest.h"
#include "WebFunctionsDoc.h"

namespace {

// A concrete application whose quit requests are counted instead of carried out, so the test
// process survives them. The counters are atomic because the watchdog's thread calls WatchdogQuit
// while the test's thread reads the count.
class CTestApp : public CMarlevoApp {
 public:
  // The object comes from new and is given back through Release, once for each Create in these
  // tests.
  static CTestApp* Create() { return new CTestApp(); }

  CCourseManagerMain* GetCourseManager() override { return mpCourseManager; }
  void RequestQuit() override { miQuitRequests++; }
  void GetNameAndVersion(char* out) override { strcpy(out, "TestApp 9.9"); }
  void WatchdogQuit() override { miWatchdogQuits++; }
  const char* GetAppName() override { return "TestApp"; }

  // The answer of one call, "<null>" for none.
  std::string Call(const std::vector<const char*>& aArgs, unsigned* aLength = nullptr) {
    // The dispatcher takes a C argument vector of non-const strings, hence the copy and the cast.
    // The function name is argument 0, so {"about"} makes argc 1 and an empty list makes argc 0.
    std::vector<char*> lArgv;
    for (const char* lArg : aArgs) lArgv.push_back(const_cast<char*>(lArg));
    char* lAnswer = nullptr;
    CallWebFunction(this, static_cast<int>(lArgv.size()), lArgv.data(), &lAnswer, aLength);
    // The text is copied before the answer is freed. "<null>" keeps a call without an answer apart
    // from one answered with an empty string.
    std::string lText = lAnswer ? lAnswer : "<null>";
    free(lAnswer);
    return lText;
  }
  void SetIniFile(const std::string& aPath) { strcpy(ciszIniFile, aPath.c_str()); }
  void Detect() { DetectRootDirectory(); }

  CCourseManagerMain* mpCourseManager = nullptr;
  std::atomic<int> miQuitRequests{0};
  std::atomic<int> miWatchdogQuits{0};
};

// The course manager's side of the dispatcher, as the hooks see it.
struct SeenCall {
  // Holds copies of the strings, so a record stays valid after the call's argument pointers are
  // gone.
  std::string mName;
  std::vector<std::string> mArgs;
};
// Global because the hook is a plain function that has no test object to write to. The fixture
// clears it before each test.
std::vector<SeenCall> gSeen;
void RecordCall(CMarlevoApp*, const SMarlevoWebFunction* aFunction, char* const* aArgs, char** aAnswer, unsigned*) {
  SeenCall lCall{aFunction->mszName, {}};
  // miArgc counts the function name but aArgs starts after it: a function with miArgc 2 has the
  // single entry aArgs[0]. A null entry is an optional argument that was not given.
  for (int i = 0; i < aFunction->miArgc - 1; i++) lCall.mArgs.push_back(aArgs[i] ? aArgs[i] : "<null>");
  gSeen.push_back(lCall);
  *aAnswer = strdup("handled");
}

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gSeen.clear();
    // Zeroed first, so the hooks that the test does not set are null.
    SMarlevoCourseManagerHooks lHooks = {};
    lHooks.mpWebFunction = RecordCall;
    MarlevoApp_SetCourseManagerHooks(&lHooks);
    cApp = CTestApp::Create();
    // A non-null address is enough here: RecordCall ignores the application it is given and does
    // not look at a manager. The pointer must not be used as a real course manager.
    cApp->mpCourseManager = reinterpret_cast<CCourseManagerMain*>(&cFakeManager);
  }
  void TearDown() override {
    // The application goes first, while the hooks are still installed; clearing them then keeps
    // RecordCall out of later tests.
    cApp->Release();
    MarlevoApp_SetCourseManagerHooks(nullptr);
  }
  int cFakeManager = 0;
  CTestApp* cApp = nullptr;
  // As a member it is built before SetUp and destroyed after TearDown, so its span covers the
  // application's whole life.
  vtest::NoThreadLeft cNoThreadLeft;
};

TEST_F(DispatcherTest, EveryFunctionWithAnArgumentMissingAnswersItsNameAndReachesNothing) {
  unsigned lCount = 0;
  const SMarlevoWebFunction* lTable = MarlevoApp_GetWebFunctions(&lCount);
  ASSERT_EQ(58u, lCount);
  unsigned lChecked = 0;
  for (unsigned f = 0; f < lCount; f++) {
    const SMarlevoWebFunction& lFunction = lTable[f];
    // lGiven counts the name too, so it starts at 1 and stops one short of the required count.
    // With miRequiredArgc 3 and lGiven 2 the call is the name and one "x", and the missing
    // argument is mpszArgNames[1]. A function that requires just its name makes no turn.
    for (int lGiven = 1; lGiven < lFunction.miRequiredArgc; lGiven++) {
      std::vector<const char*> lArgs = {lFunction.mszName};
      for (int i = 1; i < lGiven; i++) lArgs.push_back("x");
      const std::string lMissing =
          std::string("error, missing '") + lFunction.mpszArgNames[lGiven - 1] + "' parameter";
      vtest::LogCapture lLog;
      EXPECT_EQ(lMissing, cApp->Call(lArgs)) << lFunction.mszName << " with " << lGiven;
      EXPECT_TRUE(lLog.HasAssertion("argc==" + std::to_string(lFunction.miArgc))) << lFunction.mszName;
      // A null argument in its place is as missing as an absent one, and no assertion then.
      lArgs.push_back(nullptr);
      // Filled up to the full count, so that the null is the sole thing wrong: with miArgc 4 and
      // lGiven 2 the call is name, "x", null, "x".
      for (int i = lGiven + 1; i < lFunction.miArgc; i++) lArgs.push_back("x");
      // Drops the assertion of the short call, so the check below sees the second call alone.
      lLog.Clear();
      EXPECT_EQ(lMissing, cApp->Call(lArgs)) << lFunction.mszName << " with a null";
      EXPECT_TRUE(lLog.Assertions().empty()) << lFunction.mszName;
      lChecked++;
    }
  }
  EXPECT_TRUE(gSeen.empty()) << gSeen[0].mName;
  // The number of function and missing-argument pairs, which also shows that the loops really ran.
  // It changes with the table's required arguments, as the 58 above does with its size.
  EXPECT_EQ(71u, lChecked);
}

TEST_F(DispatcherTest, ArgumentsReachTheCourseManagerSideExtraOnesIgnored) {
  vtest::NoUnexpectedAssertions lGuard;
  // Each allowed text belongs to a case with too many arguments: selectPlateau with 4 instead of
  // 2, resultsExport with 15 instead of 14, and getPlateauConf with 3 instead of 1 or 2.
  lGuard.Allow("argc==2");
  lGuard.Allow("argc==14");
  lGuard.Allow("(argc==1) || (argc==2)");
  struct Case {
    std::vector<const char*> mArgs;
    std::vector<std::string> mSeen;
  } lCases[] = {
      {{"selectPlateau", "Meeting"}, {"Meeting"}},
      {{"selectPlateau", "Meeting", "extra", "more"}, {"Meeting"}},
      {{"getPlateauConf"}, {"<null>"}},
      {{"getPlateauConf", nullptr}, {"<null>"}},
      {{"getPlateauConf", "M"}, {"M"}},
      {{"getPlateauConf", "M", "extra"}, {"M"}},
      {{"getClassement"}, {}},
      {{"addComment", "now", "a comment"}, {"now", "a comment"}},
      {{"resultsExport", "classement", "csv", "1", "1", "1", "1", "1", "1", "1", "1", "1", "1", "Title", "x"},
       {"classement", "csv", "1", "1", "1", "1", "1", "1", "1", "1", "1", "1", "Title"}},
  };
  for (const Case& lCase : lCases) {
    // Cleared for each case, so a size of 1 means that this very call reached the hook once.
    gSeen.clear();
    EXPECT_EQ("handled", cApp->Call(lCase.mArgs)) << lCase.mArgs[0];
    ASSERT_EQ(1u, gSeen.size());
    EXPECT_EQ(lCase.mArgs[0], gSeen[0].mName);
    EXPECT_EQ(lCase.mSeen, gSeen[0].mArgs) << lCase.mArgs[0];
  }
  // Of the four getPlateauConf cases one alone asserts, the one with "extra"; leaving the optional
  // argument out or passing null is accepted silently.
  EXPECT_EQ(1u, lGuard.Log().Count("(argc==1) || (argc==2)"));
}

TEST_F(DispatcherTest, TheShellAnswersItsOwnFunctionsAndUnknownNames) {
  vtest::NoUnexpectedAssertions lGuard;
  lGuard.Allow("0");
  EXPECT_EQ("TestApp", cApp->Call({"getAppName", "any", "thing"}));
  EXPECT_EQ("TestApp 9.9", cApp->Call({"about"}));
  // An arbitrary start value: exit gives no answer and must leave the caller's length as it was.
  unsigned lLength = 77;
  EXPECT_EQ("<null>", cApp->Call({"exit"}, &lLength));
  EXPECT_EQ(77u, lLength);
  EXPECT_EQ(1, cApp->miQuitRequests.load());
  // Names compare exactly; Viewer names are not the race core's.
  for (const char* lName : {"getappname", "getPublishUrl", "", "about "}) {
    // Unknown names are answered with an empty string, not null, and each leaves an assertion. The
    // list covers a difference in case and a trailing space.
    vtest::LogCapture lLog;
    EXPECT_EQ("", cApp->Call({lName})) << lName;
    EXPECT_TRUE(lLog.HasAssertion("0")) << lName;
  }
  // A null name and an empty argument list take the same answer as an unknown name.
  EXPECT_EQ("", cApp->Call({nullptr}));
  EXPECT_EQ("", cApp->Call({}));
  EXPECT_TRUE(gSeen.empty());
}

TEST_F(DispatcherTest, WithoutACourseManagerItsFunctionsAnswerError) {
  cApp->mpCourseManager = nullptr;
  vtest::LogCapture lLog;
  EXPECT_EQ("error", cApp->Call({"getPlateaux"}));
  EXPECT_TRUE(lLog.Contains("TestApp: no course manager to answer getPlateaux"));
  // The opposite half: a manager is present but no hook is installed, and the answer is again
  // "error". Creating a manager then gives null, and restoring a session gives 1.
  MarlevoApp_SetCourseManagerHooks(nullptr);
  cApp->mpCourseManager = reinterpret_cast<CCourseManagerMain*>(&cFakeManager);
  EXPECT_EQ("error", cApp->Call({"selectPlateau", "M"}));
  EXPECT_EQ(nullptr, MarlevoApp_CreateCourseManager(cApp, "/x/data/", false));
  EXPECT_EQ(1, MarlevoApp_RestoreLastSession(nullptr));
  EXPECT_TRUE(gSeen.empty());
}

// ---- watchdog

std::atomic<uint32_t> gNow{0};
std::atomic<unsigned> gReads{0};
// Runs on the watchdog's thread. The read is counted before the time is loaded, so a read counted
// after gNow was changed is sure to return the new time.
uint32_t TestClock(void*) {
  gReads++;
  return gNow;
}

TEST(WatchdogTest, LogsFromTwoMinutesAndQuitsAfterADay) {
  vtest::NoThreadLeft lNoThreadLeft;
  vtest::LogCapture lLog;
  // Near the tick's wrap: the minutes count in unsigned 32-bit arithmetic.
  gNow = 0xFFFFFFFFu - 30000u;
  CTestApp* lApp = CTestApp::Create();
  lApp->SetWatchdogClock(TestClock, nullptr, 5);
  const unsigned lFirst = gReads;
  // The turn on the system clock that is still running ends first.
  ASSERT_TRUE(vtest::WaitUntil([&] { return gReads >= lFirst + 1; }, 5000));
  auto Minutes = [&](unsigned aMinutes) { return "TestApp: No IHM Callback for a long period (" +
                                                  std::to_string(aMinutes) + " minutes)"; };
  // The watchdog reads the clock once a turn: three reads make sure a whole turn saw the new time.
  auto Advance = [&](uint32_t aMs) {
    // The time moves before the reads are counted; the other way round, the three reads could all
    // have seen the old time. An ASSERT inside the lambda leaves the lambda, not the test.
    gNow += aMs;
    const unsigned lReads = gReads;
    ASSERT_TRUE(vtest::WaitUntil([&] { return gReads >= lReads + 3; }, 10000));
  };
  const uint32_t kMinute = 60000;
  // One millisecond short of two minutes, and past the wrap: the clock goes from 4294937295 to
  // 89998, and their unsigned difference is still 119999, so one full minute is counted and
  // nothing is logged.
  Advance(kMinute + kMinute - 1);
  EXPECT_EQ(0u, lLog.Count("No IHM Callback"));
  Advance(1);
  EXPECT_EQ(1u, lLog.Count(Minutes(2))) << "once, however many turns";
  Advance(kMinute);
  EXPECT_EQ(1u, lLog.Count(Minutes(3)));
  // A call to the dispatcher starts the count again, without a line.
  lLog.Clear();
  // The count restarts at the current test time, so the next minute counts as 1 and stays silent,
  // and the one after it logs 2 again.
  EXPECT_EQ("TestApp", lApp->Call({"getAppName"}));
  Advance(kMinute);
  EXPECT_EQ(0u, lLog.Count("No IHM Callback"));
  Advance(kMinute);
  EXPECT_EQ(1u, lLog.Count(Minutes(2)));
  // 2 + 1438 gives 1440 minutes, exactly a day: the minute line appears but no quit yet. The quit
  // comes with minute 1441.
  Advance(1438 * kMinute);
  EXPECT_EQ(1u, lLog.Count(Minutes(1440)));
  EXPECT_EQ(0u, lLog.Count("24H Without IHM Callback"));
  EXPECT_EQ(0, lApp->miWatchdogQuits.load());
  Advance(kMinute);
  EXPECT_EQ(1u, lLog.Count(Minutes(1441)));
  // The override lets the thread go on, so the quit is requested again on later turns; waiting for
  // the second request proves the repetition.
  EXPECT_TRUE(vtest::WaitUntil([&] { return lApp->miWatchdogQuits.load() >= 2; }, 5000));
  EXPECT_GE(lLog.Count("TestApp: 24H Without IHM Callback => exit"), 2u) << "again on every turn";
  EXPECT_EQ(VELKORERR_Success, lApp->Release());
}

// The clock is not replaced here, so the thread waits as it does in normal use, and Release must
// wake it well before two seconds have passed.
TEST(WatchdogTest, ReleaseEndsTheThreadWithoutWaitingForItsTurn) {
  vtest::NoThreadLeft lNoThreadLeft;
  CTestApp* lApp = CTestApp::Create();
  auto lStart = std::chrono::steady_clock::now();
  EXPECT_EQ(VELKORERR_Success, lApp->Release());
  EXPECT_LT(vtest::MsSince(lStart), 2000);
}

// ---- INI file, root directory, start-up

TEST(AppShellTest, IniFileThroughTheProfileFunctions) {
  vtest::TempDir lDir;
  CTestApp* lApp = CTestApp::Create();
  lApp->SetIniFile(lDir.File("TestApp.ini"));
  char lOut[30];
  // The file does not exist yet, so the default is copied out. The result is the text's length
  // without its terminator: 7 for "default", and 9 for "Meeting 1" below.
  EXPECT_EQ(7u, lApp->ReadIniFile("Course", "LastPlateau", "default", lOut, sizeof lOut));
  EXPECT_STREQ("default", lOut);
  EXPECT_TRUE(lApp->WriteIniFile("Course", "LastPlateau", "Meeting 1"));
  // A value with a line break is refused, since an INI entry takes one line.
  EXPECT_FALSE(lApp->WriteIniFile("Course", "LastActiveCourse", "two\nlines"));
  // Section and key are found whatever their case, although they were written with capitals.
  EXPECT_EQ(9u, lApp->ReadIniFile("course", "lastplateau", "", lOut, sizeof lOut));
  EXPECT_STREQ("Meeting 1", lOut);
  EXPECT_EQ(std::vector<std::string>({"Course LastPlateau Meeting 1"}),
            vtest::RunPython("import configparser, sys\n"
                             "c = configparser.ConfigParser(); c.read(open(sys.argv[1]).read())\n"
                             "for s in c.sections():\n"
                             "  for k, v in c.items(s): print(s, k if k != 'lastplateau' else 'LastPlateau', v)\n",
                             lDir.File("TestApp.ini")));
  lApp->Release();
}

TEST(AppShellTest, RootDirectoryHereInTheDevelopmentTreeOrAsserted) {
  vtest::NoUnexpectedAssertions lGuard;
  lGuard.Allow("0");
  vtest::TempDir lDir;
  const std::string lTop = lDir.Path() + "/";
  // The same object detects three times, so each detection must replace the root found before it.
  CTestApp* lApp = CTestApp::Create();
  {
    // Neither "www/" here nor a development tree above: the current directory, asserted.
    mkdir((lTop + "bare").c_str(), 0755);
    vtest::ScopedChdir lIn(lTop + "bare");
    vtest::LogCapture lLog;
    lApp->Detect();
    EXPECT_EQ(lTop + "bare/", lApp->GetRootDirectory());
    EXPECT_TRUE(lLog.HasAssertion("0"));
  }
  {
    mkdir((lTop + "www").c_str(), 0755);
    vtest::ScopedChdir lIn(lTop);
    vtest::LogCapture lLog;
    lApp->Detect();
    EXPECT_EQ(lTop, lApp->GetRootDirectory());
    EXPECT_TRUE(lLog.Assertions().empty());
  }
  {
    // Deep in a development tree: its "workdir/" becomes the current directory.
    const std::string lTree = lTop + "tree/";
    // Parents come before children, because mkdir makes one level at a time.
    for (const char* lSub : {"tree", "tree/a", "tree/a/b", "tree/workdir", "tree/workdir/www"})
      mkdir((lTop + lSub).c_str(), 0755);
    // The project line in CMakeLists.txt identifies the tree. Detection starts two levels below
    // it, in a/b, and has to climb to find it.
    vtest::WriteFile(lTree + "CMakeLists.txt", "project(LapTiming LANGUAGES C CXX)\n");
    vtest::ScopedChdir lIn(lTree + "a/b");
    vtest::LogCapture lLog;
    lApp->Detect();
    EXPECT_EQ(lTree + "workdir/", lApp->GetRootDirectory());
    char lCwd[260];
    // The process itself must have moved, not just the stored root: relative paths depend on the
    // current directory.
    ASSERT_EQ(VELKORERR_Success, CFileSystem::DirGetCwd(lCwd, sizeof lCwd));
    EXPECT_EQ(lTree + "workdir/", lCwd);
    EXPECT_TRUE(lLog.Assertions().empty());
  }
  lApp->Release();
}

TEST(AppShellTest, InitializeLogsTheBannerIntoAnAbsoluteLogFile) {
  vtest::TempDir lDir;
  vtest::LogCapture lLog;
  CTestApp* lApp = CTestApp::Create();
  {
    vtest::ScopedChdir lIn(lDir.Path());
    EXPECT_TRUE(lApp->Initialize("--x --console --y"));
  }
  std::vector<std::string> lMessages = lLog.Messages();
  const std::vector<std::string> kBanner = {"", "========================", "Demarrage de TestApp",
                                            "Version 2.07.2503.1471", "========================"};
  // Must hold before end() minus five is taken. Comparing the last five messages lets others come
  // before the banner.
  ASSERT_GE(lMessages.size(), kBanner.size());
  EXPECT_EQ(kBanner, std::vector<std::string>(lMessages.end() - kBanner.size(), lMessages.end()));
  // Written after leaving the directory: the log stays where it was set.
  LogSystem("after the start");
  const std::string lFile = vtest::ReadFile(lDir.File("TestApp.log"));
  EXPECT_NE(std::string::npos, lFile.find("Demarrage de TestApp"));
  EXPECT_NE(std::string::npos, lFile.find("after the start"));
  lApp->Release();
  // Points the log away from the temporary directory before lDir is destroyed, so later tests do
  // not log into a removed place.
  LogSetFile("SystemLogFile.log");
}

TEST(AppShellTest, ConsoleAnywhereOnTheCommandLineMakesTheStreamsUnbuffered) {
  vtest::TempDir lDir;
  vtest::ScopedChdir lIn(lDir.Path());
  // The switch absent, in the middle and alone: the first must leave the buffering as it was, the
  // other two must end it.
  for (const char* lCommandLine : {"--x", "--x --console --y", "--console"}) {
    // Buffers of our own: a stream once unbuffered keeps its one-byte buffer otherwise.
    static char lOut[4096], lErr[4096];
    // Pending output is written out before the buffers are exchanged. They are static because the
    // streams may go on using them after the test returns.
    fflush(stdout);
    fflush(stderr);
    setvbuf(stdout, lOut, _IOFBF, sizeof lOut);
    setvbuf(stderr, lErr, _IOFBF, sizeof lErr);
    CTestApp* lApp = CTestApp::Create();
    lApp->Initialize(lCommandLine);
    const bool lConsole = strstr(lCommandLine, "--console") != nullptr;
    fputc('\n', stdout);
    fputc('\n', stderr);
    // The buffer stays at 4096 bytes without the switch; a size of 1 or less means unbuffered.
    EXPECT_EQ(lConsole, __fbufsize(stdout) <= 1) << lCommandLine;
    EXPECT_EQ(lConsole, __fbufsize(stderr) <= 1) << lCommandLine;
    lApp->Release();
  }
  LogSetFile("SystemLogFile.log");
}

// docs/web-functions.md is the pages' reference: it lists exactly the dispatcher's functions, each
// with the argument names that the "missing" answers give.
TEST(RaceCoreWebFunctionsDocument, ListsEveryFunctionOfTheDispatcherWithItsArguments) {
  const std::vector<vtest::DocumentedWebFunction> lDocumented = vtest::DocumentedWebFunctions("Race core");
  unsigned lCount = 0;
  const SMarlevoWebFunction* lTable = MarlevoApp_GetWebFunctions(&lCount);
  std::vector<std::string> lNames;
  for (unsigned f = 0; f < lCount; f++) {
    const SMarlevoWebFunction& lFunction = lTable[f];
    lNames.push_back(lFunction.mszName);
    std::vector<std::string> lArgs;
    // The name is argument 0, so argument i has its name at i - 1.
    for (int i = 1; i < lFunction.miArgc; i++) lArgs.push_back(lFunction.mpszArgNames[i - 1]);
    unsigned lFound = 0;
    for (const vtest::DocumentedWebFunction& lEntry : lDocumented) {
      if (lEntry.mName != lFunction.mszName) continue;
      lFound++;
      EXPECT_EQ(lArgs, lEntry.mArgs) << lFunction.mszName;
      // What lies between the required and the full count is optional: getPlateauConf takes 1 or
      // 2, so the document must mark one argument optional.
      EXPECT_EQ(static_cast<unsigned>(lFunction.miArgc - lFunction.miRequiredArgc), lEntry.mOptional)
          << lFunction.mszName;
    }
    // Zero would mean a function left out of the document, two a function listed twice.
    EXPECT_EQ(1u, lFound) << lFunction.mszName;
  }
  // The other direction: a documented name that the table does not hold fails here.
  for (const vtest::DocumentedWebFunction& lEntry : lDocumented)
    EXPECT_NE(lNames.end(), std::find(lNames.begin(), lNames.end(), lEntry.mName)) << lEntry.mName;
}

}  // namespace
