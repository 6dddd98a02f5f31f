/*
 * Drives the logging library through its public calls and compares the exact text that reaches the
 * log file, the standard output echo and an in-process observer. The log object, clock, size limit
 * and console flag belong to the whole process, so the fixture resets them around each of its
 * tests and works in a temporary directory, where the default SystemLogFile.log is created. A
 * typical test chooses the clock, file or flag, logs, then reads the file back and splits it into
 * lines. Several tests log from many threads and use numbered messages to find lost, torn or
 * reordered lines. The last tests cover version comparison and the handling of SIGPIPE.
 */
#include <signal.h>
#include <stdio.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VelkorLog.h"
#include "VelkorTest.h"

namespace {

time_t FixedClock() { return 1709370301; }  // 2 March 2024 09:05:01 UTC

// Splits a file's text into lines, each kept with its "\n".
std::vector<std::string> LinesOf(const std::string& text) {
  // Empty text gives no lines, and a last line without "\n" is kept as it is: "a\nb" gives "a\n"
  // and "b". Joining the result gives back the input, so tests can count lines and still notice a
  // missing line end.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// Runs the test inside a fresh directory with no log object yet and the echo on, and leaves the
// library in that state again.
class LogTest : public ::testing::Test {
 protected:
  LogTest() : cChdir(cDir.Path()) {
    // An earlier test may have left a log object behind. Dropping it makes the first log call of
    // the test create a new one, which the announcement tests depend on.
    Velkor_Destroy();
    SetLogSystemEnableConsoleOutput(1);
  }
  ~LogTest() override {
    // This body runs before the members are destroyed, so the log is torn down while the temporary
    // directory still exists. The limit has to be set again because one test lowers it to 160 KiB,
    // and the clock because two tests replace it.
    LogSetFileSizeLimit(64ull * 1024 * 1024);
    Velkor_SetLogClock(nullptr);
    SetLogSystemEnableConsoleOutput(1);
    Velkor_Destroy();
  }
  std::string DefaultLog() const { return vtest::ReadFile(cDir.File("SystemLogFile.log")); }

  // The order of these two members matters: cChdir is built from cDir's path, so cDir must be
  // constructed first. Destruction runs in reverse and ends cChdir before cDir.
  vtest::TempDir cDir;
  vtest::ScopedChdir cChdir;
};

}  // namespace

TEST(Log, AssertionLineNamesExpressionFileAndLine) {
  vtest::LogCapture log;
  int value = 3;
  VELKOR_ASSERT(value == 4);
  // The assertion must stay on the line directly above, because its line number is computed here
  // as the current line minus one.
  const int line = __LINE__ - 1;
  ASSERT_EQ(log.Assertions().size(), 1u);
  EXPECT_TRUE(log.HasAssertion("value == 4"));
  EXPECT_EQ(log.Assertions()[0],
            "Assertion failed (value == 4) at file " + std::string(__FILE__) + ", line " + std::to_string(line));
}

TEST_F(LogTest, LineHasExactFormatInFileEchoAndObserver) {
  Velkor_Init();
  Velkor_SetLogClock(&FixedClock);
  vtest::LogCapture log;
  testing::internal::CaptureStdout();
  // The argument itself holds a percent sign. It must come out as plain "50%", which shows that
  // the finished text is not used as a format a second time.
  LogSystem("rate %s at %d%%", "50%", 7);
  const std::string echoed = testing::internal::GetCapturedStdout();
  // The day comes before the month, so 2 March is written 02/03/2024.
  const std::string expected = "(at 02/03/2024 09:05:01 UTC) rate 50% at 7%\n";
  EXPECT_EQ(DefaultLog(), expected);
  EXPECT_EQ(echoed, expected);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0], expected);
}

// The stamp agrees with Python's own UTC calendar for instants spread over four centuries.
TEST_F(LogTest, StampAgreesWithPythonUtcCalendar) {
  // Static, because the clock is a lambda without captures and can reach only variables of static
  // storage. The fixed values include leap day 29 February 2000 and the two seconds around the end
  // of February 2100, which has no leap day: 4107542399 is 28 February 23:59:59 and 4107542400 is
  // 1 March 00:00:00.
  static std::vector<time_t> instants = {0, 951782400, 1709370301, 4107542399, 4107542400, 7258118400};
  // The unsigned product wraps at 32 bits, which scatters the values: i = 1 gives 2654435761, and
  // i = 2 gives 5308871522 - 4294967296 = 1013904226.
  for (int i = 0; i < 40; ++i) instants.push_back(static_cast<time_t>(((i * 2654435761u) % 7258118400u)));
  static size_t next = 0;
  Velkor_Init();
  Velkor_SetLogClock([] { return instants[next]; });
  vtest::LogCapture log;
  SetLogSystemEnableConsoleOutput(0);
  std::ostringstream script;
  // The Python program sits inside single quotes for the shell, so its own strings must use double
  // quotes. The comma left after the last instant is valid in a Python list.
  script << "python3 -c 'import datetime\nfor t in [";
  for (size_t i = 0; i < instants.size(); ++i) {
    // The clock lambda reads this index during the log call, so it has to be set first. The
    // message repeats the instant, which ties each stamp to its input when the two outputs are
    // compared.
    next = i;
    LogSystem("t=%lld", static_cast<long long>(instants[i]));
    script << instants[i] << ",";
  }
  script << "]: print(datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime(\"(at %d/%m/%Y %H:%M:%S UTC) "
            "t=\") + str(t))'";
  int status = -1;
  const std::string reference = vtest::RunCommand(script.str(), &status);
  ASSERT_EQ(status, 0);
  std::string ours;
  for (const auto& line : log.Lines()) ours += line;
  EXPECT_EQ(ours, reference);
}

// The first line through a missing log object announces the repair; who writes it decides the
// number and whether it is echoed.
TEST_F(LogTest, MissingLogObjectIsAnnouncedOnceWithTheRightNumberAndEcho) {
  enum Caller { kLog, kLog0, kSetFile };
  struct Row {
    Caller caller;
    int console;
    const char* first;
    bool firstEchoed;
    bool messageEchoed;
  };
  // The console flag governs the message but not the announcement: LogSystem and LogSetFile echo
  // the announcement even with the flag at 0. LogSystem0 echoes neither line. The number is 1 when
  // a log call finds no object and 2 when LogSetFile does.
  const Row rows[] = {
      {kLog, 1, "LogFile was not initialized (1). Fixed", true, true},
      {kLog, 0, "LogFile was not initialized (1). Fixed", true, false},
      {kLog0, 1, "LogFile was not initialized (1). Fixed", false, false},
      {kLog0, 0, "LogFile was not initialized (1). Fixed", false, false},
      {kSetFile, 1, "LogFile was not initialized (2). Fixed", true, false},
      {kSetFile, 0, "LogFile was not initialized (2). Fixed", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "caller " << row.caller << " console " << row.console);
    // Each row needs both steps: without the destroy nothing would be announced, and without the
    // remove the lines of the row before would still be counted.
    Velkor_Destroy();
    remove("SystemLogFile.log");
    SetLogSystemEnableConsoleOutput(row.console);
    testing::internal::CaptureStdout();
    if (row.caller == kLog) LogSystem("hello");
    if (row.caller == kLog0) LogSystem0("hello");
    if (row.caller == kSetFile) LogSetFile("other.log");
    const std::string echoed = testing::internal::GetCapturedStdout();

    // The announcement is expected in the default file even for LogSetFile, so it has to be
    // written before the new path takes effect.
    const auto lines = LinesOf(DefaultLog());
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(vtest::MessageOf(lines[0]), row.first);
    if (row.caller == kSetFile) {
      EXPECT_EQ(lines.size(), 1u);  // later lines go to the new file
    } else {
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(vtest::MessageOf(lines[1]), "hello");
    }
    std::string expectedEcho;
    if (row.firstEchoed) expectedEcho += lines[0];
    // Reading lines[1] relies on the table: messageEchoed is true only for a kLog row, where two
    // lines were asserted above.
    if (row.messageEchoed) expectedEcho += lines[1];
    EXPECT_EQ(echoed, expectedEcho);
    remove("other.log");
  }
}

TEST_F(LogTest, InitKeepsAnExistingLogObjectAndDestroyForgetsIt) {
  LogSystem0("before init");
  EXPECT_EQ(Velkor_Init(), 0);
  LogSystem0("after init");
  EXPECT_EQ(Velkor_Destroy(), 0);
  LogSystem0("after destroy");
  const auto lines = LinesOf(DefaultLog());
  // The first call creates the object and adds its announcement, making two lines. Init finds that
  // object and keeps it, so "after init" adds one. After the destroy the next call creates an
  // object again, and its announcement and message are appended to the same file: 2 + 1 + 2 = 5.
  ASSERT_EQ(lines.size(), 5u);
  const char* expected[] = {"LogFile was not initialized (1). Fixed", "before init", "after init",
                            "LogFile was not initialized (1). Fixed", "after destroy"};
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(vtest::MessageOf(lines[i]), expected[i]);

  // A library started first announces nothing.
  Velkor_Destroy();
  remove("SystemLogFile.log");
  Velkor_Init();
  LogSystem0("quiet");
  ASSERT_EQ(LinesOf(DefaultLog()).size(), 1u);
  EXPECT_EQ(vtest::MessageOf(DefaultLog()), "quiet");
}

TEST_F(LogTest, ConsoleFlagOffSilencesOnlyTheEcho) {
  Velkor_Init();
  SetLogSystemEnableConsoleOutput(0);
  testing::internal::CaptureStdout();
  LogSystem("quiet line");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  SetLogSystemEnableConsoleOutput(1);
  testing::internal::CaptureStdout();
  // LogSystem0 writes to the file but is not echoed even while the console flag is on, so the
  // capture must hold the LogSystem line alone.
  LogSystem0("never echoed");
  LogSystem("echoed");
  const std::string echoed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(vtest::MessageOf(echoed), "echoed");
  const auto lines = LinesOf(DefaultLog());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(vtest::MessageOf(lines[0]), "quiet line");
  EXPECT_EQ(vtest::MessageOf(lines[1]), "never echoed");
}

TEST_F(LogTest, LineAfterRenameOrDeleteRecreatesTheFile) {
  Velkor_Init();
  SetLogSystemEnableConsoleOutput(0);
  const std::string path = cDir.File("Recorder.log");
  LogSetFile(path.c_str());
  LogSystem("one");
  // A renamed file stays reachable through a handle that is already open. A logger that kept such
  // a handle would put "two" into Recorder.old, so this step shows that the path is looked up
  // again for the next line.
  ASSERT_EQ(rename(path.c_str(), cDir.File("Recorder.old").c_str()), 0);
  LogSystem("two");
  EXPECT_EQ(vtest::MessageOf(vtest::ReadFile(cDir.File("Recorder.old"))), "one");
  EXPECT_EQ(vtest::MessageOf(vtest::ReadFile(path)), "two");
  ASSERT_EQ(remove(path.c_str()), 0);
  LogSystem("three");
  EXPECT_EQ(vtest::MessageOf(vtest::ReadFile(path)), "three");
}

TEST_F(LogTest, UnwritableFileLosesTheLineButKeepsTheEcho) {
  Velkor_Init();
  vtest::NoUnexpectedAssertions guard;
  // The parent directories do not exist. The logger must not create them, which the directory
  // listing at the end confirms, and the failed write must not stop the echo.
  LogSetFile(cDir.File("missing/dir/x.log").c_str());
  testing::internal::CaptureStdout();
  LogSystem("still echoed");
  EXPECT_EQ(vtest::MessageOf(testing::internal::GetCapturedStdout()), "still echoed");
  EXPECT_FALSE(vtest::RunCommand("ls " + cDir.Path()).find("missing") != std::string::npos);
}

TEST_F(LogTest, PathThatDoesNotFitIsRefusedAndTheOldOneKept) {
  Velkor_Init();
  SetLogSystemEnableConsoleOutput(0);
  const std::string path = cDir.File("kept.log");
  LogSetFile(path.c_str());
  vtest::LogCapture log;
  // The name is sized so that directory, separator and name make exactly 259 characters: with a
  // directory path of 20, 259 - 20 - 1 = 238 letters. That is the longest path accepted, and one
  // more letter reaches the refused length of 260.
  const std::string fits = cDir.File(std::string(259 - cDir.Path().size() - 1, 'f'));
  const std::string tooLong = fits + "g";
  ASSERT_EQ(fits.size(), 259u);
  LogSetFile(tooLong.c_str());
  EXPECT_TRUE(log.HasAssertion("path && strlen(path) < 260"));
  LogSystem("after refusal");
  // This searches the text instead of comparing it whole, so other lines in the kept file, such as
  // a report of the refusal, do not matter.
  EXPECT_EQ(vtest::MessageOf(vtest::ReadFile(path)).find("after refusal") != std::string::npos, true);
  LogSetFile(fits.c_str());
  LogSystem("in the longest path");
  EXPECT_EQ(vtest::MessageOf(vtest::ReadFile(fits)), "in the longest path");
}

TEST_F(LogTest, LongMessageIsKeptWhole) {
  Velkor_Init();
  SetLogSystemEnableConsoleOutput(0);
  const std::string big(20000, 'x');
  // The message has 20000 + 1 + 20000 = 40001 characters, so a formatting buffer of fixed, smaller
  // size would show up as a cut line.
  LogSystem("%s|%s", big.c_str(), big.c_str());
  EXPECT_EQ(vtest::MessageOf(DefaultLog()), big + "|" + big);
}

// Lines written at once by many threads stay whole and in each thread's order.
TEST_F(LogTest, LinesOfManyThreadsNeverInterleave) {
  Velkor_Init();
  SetLogSystemEnableConsoleOutput(0);
  const int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread has its own letter and its own length, 1500 for thread 0 up to 1759 for thread
      // 7. A line mixed from two threads would therefore fail the body comparison.
      const std::string body(1500 + t * 37, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) LogSystem("T%d #%d %s", t, i, body.c_str());
    });
  }
  for (auto& thread : threads) thread.join();
  const auto lines = LinesOf(DefaultLog());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    int day, month, year, hour, minute, second, t, i, consumed = 0;
    // sscanf does not count %n in its result, so 8 stands for the six stamp fields plus t and i.
    // The blank before %n skips the space ahead of the body, which makes consumed the index where
    // the body starts. The thread number is read as one digit, so kThreads must stay at 10 or
    // below.
    ASSERT_EQ(sscanf(line.c_str(), "(at %2d/%2d/%4d %2d:%2d:%2d UTC) T%1d #%d %n", &day, &month, &year, &hour,
                     &minute, &second, &t, &i, &consumed),
              8)
        << line.substr(0, 80);
    ASSERT_TRUE(t >= 0 && t < kThreads);
    // The next number expected from this thread. A lost, repeated or reordered line breaks the
    // sequence, while lines of other threads may come in between.
    EXPECT_EQ(i, next[t]++);
    EXPECT_EQ(line.substr(consumed), std::string(1500 + t * 37, static_cast<char>('a' + t)) + "\n");
  }
}

// At its size limit the file is set aside as "%s.1" (replacing an older one) and begun anew, while
// many threads log: every line is in one of the two files, whole, in its thread's order.
TEST_F(LogTest, FileAtItsLimitIsSetAsideAndBegunAnewLosingNoLine) {
  Velkor_Init();
  SetLogSystemEnableConsoleOutput(0);
  const std::string path = cDir.File("Recorder.log");
  LogSetFile(path.c_str());
  // If this older file were appended to instead of replaced, its line would make the total 1201
  // instead of 1200.
  vtest::WriteFile(path + ".1", "set aside long ago\n");
  // The 1200 lines take about 229,000 bytes, more than one limit of 163,840 but less than two. The
  // file is thus set aside once. Changing the thread count, line count or body length can cause a
  // second turnover, which would replace the first set-aside file and lose its lines.
  const uint64_t kLimit = 160 * 1024;
  LogSetFileSizeLimit(kLimit);
  const int kThreads = 8, kLines = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      const std::string body(150 + t, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) LogSystem("T%d #%d %s", t, i, body.c_str());
    });
  for (auto& thread : threads) thread.join();
  const std::string before = vtest::ReadFile(path + ".1");
  const std::string after = vtest::ReadFile(path);
  EXPECT_LE(before.size(), kLimit);
  EXPECT_LE(after.size(), kLimit);
  const auto afterLines = LinesOf(after);
  ASSERT_FALSE(afterLines.empty());
  EXPECT_EQ(vtest::MessageOf(afterLines[0]),
            "Log file reached its size limit of 163840 bytes: earlier lines are in " + path + ".1");
  std::vector<std::string> lines = LinesOf(before);
  // The announcement at the head of the new file is skipped, as no thread wrote it. The older file
  // goes first so that each thread's numbering runs on across the two files.
  lines.insert(lines.end(), afterLines.begin() + 1, afterLines.end());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines)) << "the older file was not replaced, or lines were lost";
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    int t = -1, i = -1, consumed = 0;
    ASSERT_EQ(sscanf(vtest::MessageOf(line).c_str(), "T%1d #%d %n", &t, &i, &consumed), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(i, next[t]++);
    EXPECT_EQ(vtest::MessageOf(line).substr(consumed), std::string(150 + t, static_cast<char>('a' + t)));
    EXPECT_EQ(line.back(), '\n');
  }
}

// Control characters from peers cannot forge or break lines: each becomes "\xNN" (TAB stays).
TEST_F(LogTest, ControlCharactersAreWrittenAsHexEscapes) {
  Velkor_Init();
  struct Row {
    std::string message;
    std::string written;
  };
  // Bytes from 0x80 up and backslashes pass unchanged, while 0x7F is escaped like the characters
  // below 0x20. In these literals the blank after a hex escape also ends it: without it, "\x07
  // esc" would take the "e" as another hex digit.
  const std::vector<Row> rows = {
      {"frame $VA\r\n(at 01/01/2024 00:00:00 UTC) forged", "frame $VA\\x0D\\x0A(at 01/01/2024 00:00:00 UTC) forged"},
      {std::string("bell\x07 esc\x1b del\x7f end"), "bell\\x07 esc\\x1B del\\x7F end"},
      {"tab\tstays", "tab\tstays"},
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},
      {"back\\slash \\x0A as text", "back\\slash \\x0A as text"},
      // Line ends closing the message are kept: nothing can follow them inside it.
      {"CCECommandParser ? : x\n", "CCECommandParser ? : x\n"},
      {"two\r\n\r\n", "two\r\n\r\n"},
      {"\ninside\n", "\\x0Ainside\n"},
  };
  for (const Row& row : rows) {
    vtest::LogCapture log;
    testing::internal::CaptureStdout();
    LogSystem("%s", row.message.c_str());
    const std::string echoed = testing::internal::GetCapturedStdout();
    ASSERT_EQ(log.Lines().size(), 1u) << row.written;
    // The 6 skips the length of " UTC) ". The first match is the stamp's own, even in the row
    // whose message contains another. The logger adds its "\n" after line ends kept from the
    // message, so "x\n" is written as "x\n\n".
    EXPECT_EQ(log.Lines()[0].substr(log.Lines()[0].find(" UTC) ") + 6), row.written + "\n");
    EXPECT_EQ(echoed.substr(echoed.find(" UTC) ") + 6), row.written + "\n");
  }
}

TEST_F(LogTest, AnnouncementIsTheFirstLineWhenThreadsRaceToCreateTheLog) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Velkor_Destroy();
    remove("SystemLogFile.log");
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) threads.emplace_back([] { LogSystem0("racer"); });
    for (auto& thread : threads) thread.join();
    const auto lines = LinesOf(DefaultLog());
    // One announcement plus six messages. An eighth line would mean that two threads had each
    // created a log object.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(vtest::MessageOf(lines[0]), "LogFile was not initialized (1). Fixed");
    for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(vtest::MessageOf(lines[i]), "racer");
  }
}

TEST_F(LogTest, DestroyWhileOtherThreadsLogLosesNothingAndCrashesNothing) {
  Velkor_Init();
  SetLogSystemEnableConsoleOutput(0);
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      while (!stop) {
        LogSystem("busy");
        // Counted after the log call returns and before stop is read again, so once the threads
        // are joined the count equals the number of finished calls.
        written++;
      }
    });
  for (int i = 0; i < 50; ++i) {
    Velkor_Destroy();
    Velkor_Init();
  }
  stop = true;
  for (auto& thread : threads) thread.join();
  const auto text = DefaultLog();
  size_t busy = 0;
  // Only "busy" lines are counted, because a thread that logs between a destroy and the next init
  // can create the object itself and add an announcement.
  for (const auto& line : LinesOf(text))
    if (vtest::MessageOf(line) == "busy") ++busy;
  EXPECT_EQ(busy, static_cast<size_t>(written.load()));
}

TEST(Version, TextAndComparisonRows) {
  EXPECT_STREQ(Velkor_GetVersion(), "6.01.2205.500");
  struct Row {
    const char* a;
    const char* b;
    int expected;
  };
  // The sign tells which version is greater, and the size tells which part decided: 1, 2 or 3 for
  // the first, second or third. Parts compare as numbers, so 10 beats 9 and "07" equals "7". A
  // missing part counts as 0, so "2.1" against "2.1.5" differs in the third part and gives -3. A
  // fourth part is ignored, as 500 against 1 gives 0.
  const Row rows[] = {
      {"2.07.2503", "2.7.2503", 0}, {"3.0.0", "2.9.9", 1},     {"2.1", "2.1.5", -3},
      {"2.9.9", "3.0.0", -1},       {"2.10.0", "2.9.0", 2},    {"2.1.0", "2.2", -2},
      {"2.1.7", "2.1.5", 3},        {"6.01.2205.500", "6.1.2205.1", 0},
      {"", "0.0.0", 0},             {"1", "1.0.0", 0},         {"4294967295.0.0", "1.0.0", 1},
      {"-1.0.0", "4.0.0", 1},  // numbers compare as unsigned 32-bit values
  };
  for (const Row& row : rows) {
    EXPECT_EQ(CompareVersion(row.a, row.b), row.expected) << row.a << " vs " << row.b;
    EXPECT_EQ(CompareVersion(row.b, row.a), -row.expected) << row.b << " vs " << row.a;
  }
}

TEST(Init, IgnoresBrokenPipeSignal) {
  // The default action is restored first, so that finding SIG_IGN afterwards proves that Init set
  // it. With the signal ignored, writing to a closed pipe or socket fails with an error instead of
  // ending the process.
  signal(SIGPIPE, SIG_DFL);
  EXPECT_EQ(Velkor_Init(), 0);
  struct sigaction current;
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
  EXPECT_EQ(Velkor_Destroy(), 0);
}
