// The simulated BeChronized decoders on their Ceres port, driven by a scripted Recorder: the orders
// and their answers, the loop statuses, and the passings with their acknowledgement.
#include <cstdlib>
#include <string>
#include <vector>

#include "QuilletTestSupport.h"
#include "VelkorNetns.h"

namespace {

const char kStatusG2[] = "$B;00;00\r\n";
const char kWarning[] = "    *** WARNING: No answer from software, what should I do ???\n";

std::string Without(std::string text, const std::string& piece) {
  for (size_t p = text.find(piece); p != std::string::npos; p = text.find(piece)) text.erase(p, piece.size());
  return text;
}

// The clock value printed when the frame file was opened (the n-th time, from 1).
// The simulator's console may reach us after the frames it sent: wait for the line.
long long OpeningClock(const qtest::QuilletProcess& quillet, size_t n = 1) {
  std::vector<std::string> lines;
  vtest::WaitUntil(
      [&]() {
        lines = quillet.LinesStartingWith("    File open. Start sending QuilletFrames.txt. It is ");
        return lines.size() >= n;
      },
      5000);
  if (lines.size() < n) return -1;
  return atoll(lines[n - 1].c_str() + strlen("    File open. Start sending QuilletFrames.txt. It is "));
}

std::string Sent(const std::string& line) { return "[TCP] Try to send : " + line + "\r\n"; }

struct Simulator {
  vtest::TempDir dir;
  std::unique_ptr<qtest::QuilletProcess> process;
  std::string ip;

  Simulator(const std::vector<std::string>& args, const std::vector<std::string>& env, const char* frames) {
    if (frames) vtest::WriteFile(dir.File("QuilletFrames.txt"), frames);
    process.reset(new qtest::QuilletProcess(args, dir.Path(), env));
    ip = qtest::Interface0();
  }
  qtest::QuilletProcess& operator*() { return *process; }
  qtest::QuilletProcess* operator->() { return process.get(); }
};

}  // namespace

// Every G2 order gets its console line and its answer; the statuses keep coming; orders of no
// meaning to a G2 are printed and dropped.
TEST(NetnsQuilletTcp, G2OrdersAnswersAndStatus) {
  VTEST_REQUIRE_NETNS();
  Simulator sim({}, {"QUILLET_TEST_STATUS_TICKS=4"}, "");
  qtest::TcpPeer peer;
  ASSERT_TRUE(peer.Connect(sim.ip, 4001));
  // The short loop status, about every 400 ms.
  ASSERT_NE(peer.WaitFor(kStatusG2, 3000), std::string::npos);
  peer.Take();

  struct Step {
    const char* send;
    const char* answer;   // "" for none
    const char* console;  // the line it prints
  } steps[] = {
      {"$ST", "$M;START\r\n", "[TCP] CMD::START\n"},
      {"$ST\r\n", "$M;RESTART\r\n", "[TCP] CMD::START\n"},
      {"$FA", "$M;FILTRE ACTIF\r\n", "[TCP] CMD::SET FILTRE ACTIF\n"},
      {"$FI", "$M;FILTRE INACTIF\r\n", "[TCP] CMD::SET FILTRE INACTIF\n"},
      {"#LV7***", "", "[TCP] CMD::SET POWER\n"},
      {"TE", "", "[TCP] Ping ! (TE)\n"},
      {"$NV\r\n", "", "[TCP] CMD::INVALIDATE\n"},
      {"$VA\r\n", "", "[TCP] CMD::VALIDATE\n"},
      {"$CK\r\n", "", "[TCP] Recognized command \"$CK\" but not managed\n"},
      {"$O;TR;SG;1;\r\n", "", "[TCP] Recognized command \"$O\" but not managed\n"},
      {"$AR", "$M;STOP\r\n", "[TCP] CMD::ARRET\n"},
  };
  std::string answers;
  std::vector<std::string> console;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.send);
    size_t before = sim->Count(s.console);
    peer.Send(s.send);
    ASSERT_TRUE(sim->WaitFor(s.console, 3000, before + 1)) << sim->Output();
    if (*s.answer) {
      EXPECT_NE(peer.WaitFor(s.answer, 3000), std::string::npos);
    }
    answers += s.answer;
    console.push_back(s.console);
  }
  peer.Receive(300);
  EXPECT_EQ(Without(peer.Take(), kStatusG2), answers);
  EXPECT_TRUE(sim->HasLinesInOrder(console));
  sim->Quit();
}

// Two programs connected at once: each one's bytes are read apart (a half command of one is not
// completed by the other's bytes), and the answers go to both.
TEST(NetnsQuilletTcp, EachConnectionHasItsOwnCommandStream) {
  VTEST_REQUIRE_NETNS();
  Simulator sim({}, {}, "");
  qtest::TcpPeer a, b;
  ASSERT_TRUE(a.Connect(sim.ip, 4001));
  ASSERT_TRUE(b.Connect(sim.ip, 4001));
  b.Send("$F");
  qtest::SleepMs(200);
  a.Send("$ST");
  EXPECT_NE(a.WaitFor("$M;START\r\n", 3000), std::string::npos);
  EXPECT_NE(b.WaitFor("$M;START\r\n", 3000), std::string::npos);
  b.Send("A");
  EXPECT_NE(a.WaitFor("$M;FILTRE ACTIF\r\n", 3000), std::string::npos);
  EXPECT_NE(b.WaitFor("$M;FILTRE ACTIF\r\n", 3000), std::string::npos);
  EXPECT_EQ(sim->Count("[TCP] Recognized command"), 0u) << sim->Output();
  sim->Quit();
}

// The frame file replayed at its recorded times from the opening: an acknowledged passing, one with
// a wrong check value (sent all the same), a line that is no passing (skipped), an unacknowledged
// passing after a late acknowledgement of the previous one (which must not count for it), the end.
TEST(NetnsQuilletTcp, G2ReplaysTheFrameFileAndWaitsForEachAcknowledgement) {
  VTEST_REQUIRE_NETNS();
  std::string first = qtest::G2Line(1, "123", 5, 4, 0);
  std::string badCheck = qtest::G2Line(1, "88", 6, 3, 600);
  std::string badCheckInFile = badCheck.substr(0, badCheck.size() - 3) + "000";
  std::string last = qtest::G2Line(2, "4567", 7, 3, 1800);
  Simulator sim({}, {"QUILLET_TEST_ACK_WAIT_MS=1200"},
                (first + "\r\n" + badCheckInFile + "\nnot a passing\n" + last).c_str());
  qtest::TcpPeer peer;
  ASSERT_TRUE(peer.Connect(sim.ip, 4001));
  peer.Send("$ST");

  ASSERT_NE(peer.WaitFor("$P;01;     123;", 5000), std::string::npos);
  peer.Send("$VA\r\n");
  long long c = OpeningClock(*sim);
  ASSERT_GE(c, 0);
  EXPECT_NE(peer.WaitFor(qtest::G2Line(1, "123", 5, 4, c) + "\r\n", 100), std::string::npos) << peer.Take();

  // The second passing goes unanswered until after the warning.
  ASSERT_NE(peer.WaitFor(qtest::G2Line(1, "88", 6, 3, 600 + c) + "\r\n", 3000), std::string::npos) << peer.Take();
  ASSERT_TRUE(sim->WaitFor(kWarning, 3000));
  peer.Send("$VA\r\n");
  ASSERT_NE(peer.WaitFor(qtest::G2Line(2, "4567", 7, 3, 1800 + c) + "\r\n", 4000), std::string::npos)
      << peer.Take();
  EXPECT_TRUE(sim->WaitFor(kWarning, 3000, 2)) << sim->Output();
  ASSERT_TRUE(sim->WaitFor("[TCP] EOF ? Closing file.\n", 3000));
  qtest::SleepMs(1500);
  EXPECT_EQ(sim->Count("[TCP] Try to send"), 3u);
  EXPECT_EQ(sim->Count("    File open."), 1u);
  EXPECT_EQ(sim->Count("[TCP] CMD::VALIDATE\n"), 2u);

  EXPECT_TRUE(sim->HasLinesInOrder({
      "[TCP] CMD::START\n",
      "    File open. Start sending QuilletFrames.txt. It is " + std::to_string(c) + " ms\n",
      Sent(qtest::G2Line(1, "123", 5, 4, c)),
      "[TCP] CMD::VALIDATE\n",
      "[TCP] CRC Error, must fix it !!\n",
      Sent(qtest::G2Line(1, "88", 6, 3, 600 + c)),
      kWarning,
      "[TCP] CMD::VALIDATE\n",
      Sent(qtest::G2Line(2, "4567", 7, 3, 1800 + c)),
      kWarning,
      "[TCP] EOF ? Closing file.\n",
  })) << sim->Output();
  // The line that is no passing is reported as a failed check and skipped.
  EXPECT_NE(sim->Output().find("Assertion failed (0) at file"), std::string::npos);
  EXPECT_EQ(sim->Count("[TCP] CRC Error"), 1u);
  sim->Quit();
}

// When the first passing goes out: at its recorded time after the opening, or, with "--nowait", a
// lead time after the opening; "--loop" replays the file, timed anew from its reopening.
TEST(NetnsQuilletTcp, NoWaitAndLoopModes) {
  VTEST_REQUIRE_NETNS();
  struct Case {
    std::vector<std::string> args;
    long long firstRecorded;
    long long firstDelay;  // after the opening clock
    bool loop;
  } cases[] = {
      {{"--G2"}, 1500, 1500, false},
      {{"--nowait", "--loop"}, 100000, 1000, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.args[0]);
    std::string frames = qtest::G2Line(3, "42", 9, 2, k.firstRecorded) + "\n" +
                         qtest::G2Line(3, "43", 9, 2, k.firstRecorded + 600) + "\n";
    Simulator sim(k.args, {"QUILLET_TEST_ACK_WAIT_MS=200", "QUILLET_TEST_NOWAIT_LEAD_MS=1000"}, frames.c_str());
    qtest::TcpPeer peer;
    ASSERT_TRUE(peer.Connect(sim.ip, 4001));
    peer.Send("$ST");
    ASSERT_TRUE(sim->WaitFor("[TCP] EOF ? Closing file.\n", 8000)) << sim->Output();
    long long c = OpeningClock(*sim);
    ASSERT_GE(c, 0);
    long long due = c + k.firstDelay;
    EXPECT_TRUE(sim->HasLinesInOrder({
        "    Wait for sending frame, it's not the right time (it is " + std::to_string(c) + " ms, wait until " +
            std::to_string(due) + " ms)\n",
        Sent(qtest::G2Line(3, "42", 9, 2, due)),
        Sent(qtest::G2Line(3, "43", 9, 2, due + 600)),
        "[TCP] EOF ? Closing file.\n",
    })) << sim->Output();
    EXPECT_NE(peer.WaitFor(qtest::G2Line(3, "43", 9, 2, due + 600) + "\r\n", 1000), std::string::npos);
    if (k.loop) {
      ASSERT_TRUE(sim->WaitFor("    File open.", 5000, 2));
      long long again = OpeningClock(*sim, 2);
      EXPECT_GT(again, c);
      EXPECT_TRUE(sim->WaitFor(Sent(qtest::G2Line(3, "42", 9, 2, again + 1000)), 5000)) << sim->Output();
    } else {
      qtest::SleepMs(1300);
      EXPECT_EQ(sim->Count("    File open."), 1u);
      EXPECT_EQ(sim->Count("[TCP] Try to send"), 2u);
    }
    sim->Quit();
  }
}

// A stop drops the clock and the file; the next start replays the file from its first line. A start
// while started restarts the clock near 0.
TEST(NetnsQuilletTcp, StopAndRestartReplayFromTheTop) {
  VTEST_REQUIRE_NETNS();
  std::string frames = qtest::G2Line(1, "7", 3, 1, 0) + "\n" + qtest::G2Line(1, "8", 3, 1, 100000) + "\n";
  Simulator sim({}, {"QUILLET_TEST_ACK_WAIT_MS=200"}, frames.c_str());
  qtest::TcpPeer peer;
  ASSERT_TRUE(peer.Connect(sim.ip, 4001));
  peer.Send("$ST");
  ASSERT_TRUE(sim->WaitFor("    Wait for sending frame", 5000, 3));
  // A start while started: the clock starts again near 0.
  auto waitingClocks = [&]() {
    std::vector<long long> clocks;
    for (const std::string& l : sim->LinesStartingWith("    Wait for sending frame, it's not the right time (it is "))
      clocks.push_back(atoll(l.c_str() + strlen("    Wait for sending frame, it's not the right time (it is ")));
    return clocks;
  };
  long long before = waitingClocks().back();
  EXPECT_GE(before, 1500);
  peer.Send("$ST");
  ASSERT_NE(peer.WaitFor("$M;RESTART\r\n", 3000), std::string::npos);
  size_t seen = waitingClocks().size();
  ASSERT_TRUE(vtest::WaitUntil([&]() { return waitingClocks().size() > seen; }, 3000));
  EXPECT_LT(waitingClocks()[seen], 1000);

  peer.Send("$AR");
  ASSERT_NE(peer.WaitFor("$M;STOP\r\n", 3000), std::string::npos);
  qtest::SleepMs(800);
  size_t waiting = waitingClocks().size();
  qtest::SleepMs(800);
  EXPECT_EQ(waitingClocks().size(), waiting);  // stopped: no clock, nothing pending
  peer.Send("$ST");
  ASSERT_TRUE(sim->WaitFor("    File open.", 5000, 2));
  long long c2 = OpeningClock(*sim, 2);
  EXPECT_LT(c2, 1000);
  EXPECT_TRUE(sim->WaitFor(Sent(qtest::G2Line(1, "7", 3, 1, c2)), 3000)) << sim->Output();
  EXPECT_EQ(sim->Count(Sent(qtest::G2Line(1, "7", 3, 1, c2)).substr(0, 30)), 2u);
  sim->Quit();
}

// Without a frame file a started decoder sends a random passing about every 600 ms: loop 1, an
// 8-digit transponder, 1 to 99 hits spread over the range, battery 4, the clock as its time.
TEST(NetnsQuilletTcp, RandomPassingsWithoutFrameFile) {
  VTEST_REQUIRE_NETNS();
  Simulator sim({}, {"QUILLET_TEST_ACK_WAIT_MS=3000"}, nullptr);
  qtest::TcpPeer peer;
  ASSERT_TRUE(peer.Connect(sim.ip, 4001));
  peer.Send("$ST");
  std::vector<std::string> lines;
  size_t from = 0;
  while (lines.size() < 5) {
    size_t start = peer.WaitFor("$P;", 4000, from);
    ASSERT_NE(start, std::string::npos) << sim->Output();
    size_t end = peer.WaitFor("\r\n", 1000, start);
    ASSERT_NE(end, std::string::npos);
    lines.push_back(peer.Receive(0).substr(start, end + 2 - start));
    from = end + 2;
    peer.Send("$VA");
  }
  int hitsAboveOne = 0;
  long long previousTime = -1;
  for (const std::string& l : lines) {
    // "$P;01;" 8 digits ";" 2 digits ";4;" 9 digits ";" 3 digits CR LF
    ASSERT_EQ(l.size(), 35u) << l;
    ASSERT_EQ(l.substr(0, 6), "$P;01;");
    ASSERT_EQ(l.substr(14, 1) + l.substr(17, 3) + l.substr(29, 1) + l.substr(33), ";;4;;\r\n") << l;
    std::string name = l.substr(6, 8);
    EXPECT_EQ(name.find_first_not_of("0123456789"), std::string::npos) << l;
    int hits = atoi(l.substr(15, 2).c_str());
    EXPECT_GE(hits, 1);
    EXPECT_LE(hits, 99);
    if (hits > 1) hitsAboveOne++;
    long long time = atoll(l.substr(20, 9).c_str());
    EXPECT_GE(time - previousTime, 500) << l;
    previousTime = time;
    EXPECT_EQ(l, qtest::G2Line(1, name.c_str(), hits, 4, time) + "\r\n");
  }
  EXPECT_GE(hitsAboveOne, 3);
  EXPECT_GE(sim->Count("    Unable to read QuilletFrames.txt. Making random\n"), 5u);
  EXPECT_EQ(sim->Count(kWarning), 0u);
  sim->Quit();
}

// A mass start: passings whose time has come wait in the G2, which sends each one as soon as the
// previous one is acknowledged instead of one every sixth tick. With a loop status on every tick, the
// statuses seen between the first and the last passing count the ticks that the passings took.
TEST(NetnsQuilletTcp, G2SendsItsWaitingPassingsAsFastAsTheyAreAcknowledged) {
  VTEST_REQUIRE_NETNS();
  const int kPassings = 40;
  std::string frames;
  for (int k = 0; k < kPassings; k++) frames += qtest::G2Line(1, std::to_string(1001 + k).c_str(), 5, 4, 1000) + "\n";
  frames += qtest::G2Line(1, "9999", 5, 4, 3600000) + "\n";
  Simulator sim({"--nowait"}, {"QUILLET_TEST_NOWAIT_LEAD_MS=0", "QUILLET_TEST_STATUS_TICKS=1"}, frames.c_str());
  qtest::TcpPeer peer;
  ASSERT_TRUE(peer.Connect(sim.ip, 4001));
  peer.Send("$ST");
  size_t first = std::string::npos, from = 0;
  for (int k = 0; k < kPassings; k++) {
    size_t at = peer.WaitFor("$P;01;    " + std::to_string(1001 + k) + ";", 10000, from);
    ASSERT_NE(at, std::string::npos) << k << "\n" << sim->Output();
    if (k == 0) first = at;
    // Nothing else of the file went out before this passing was acknowledged.
    EXPECT_EQ(peer.Receive(0).find("$P;", from), at);
    from = at + 1;
    peer.Send("$VA\r\n");
  }
  const std::string between = peer.Receive(0).substr(first, from - first);
  size_t statuses = 0;
  for (size_t p = between.find(kStatusG2); p != std::string::npos; p = between.find(kStatusG2, p + 1)) statuses++;
  // One passing every sixth tick would show about 6 statuses per passing; a test thread slowed by a
  // busy machine acknowledges late, so up to 3 per passing still counts as sent at once.
  EXPECT_LT(statuses, static_cast<size_t>(kPassings) * 3) << between;
  // The last line's time has not come: it waits, and the console says so.
  EXPECT_TRUE(sim->WaitFor("    Wait for sending frame, it's not the right time", 3000)) << sim->Output();
  EXPECT_EQ(sim->Count("[TCP] Try to send"), static_cast<size_t>(kPassings));
  EXPECT_EQ(sim->Count(kWarning), 0u);
  sim->Quit();
}

// A stop order while waiting passings go out: nothing of the file is prepared until the next start,
// which replays it from its first line.
TEST(NetnsQuilletTcp, StopWhileWaitingPassingsGoOutRewindsTheFile) {
  VTEST_REQUIRE_NETNS();
  const int kPassings = 200;
  std::string frames;
  for (int k = 0; k < kPassings; k++) frames += qtest::G2Line(1, std::to_string(1001 + k).c_str(), 5, 4, 1000) + "\n";
  Simulator sim({"--nowait"}, {"QUILLET_TEST_NOWAIT_LEAD_MS=0"}, frames.c_str());
  qtest::TcpPeer peer;
  ASSERT_TRUE(peer.Connect(sim.ip, 4001));
  peer.Send("$ST");
  size_t from = 0;
  for (int k = 0; k < 20; k++) {
    size_t at = peer.WaitFor("$P;01;    " + std::to_string(1001 + k) + ";", 10000, from);
    ASSERT_NE(at, std::string::npos) << k;
    from = at + 1;
    // The stop order comes just before the last acknowledgement, which the simulator waits for.
    peer.Send(k == 19 ? "$AR\r\n$VA\r\n" : "$VA\r\n");
  }
  ASSERT_TRUE(sim->WaitFor("[TCP] CMD::ARRET\n", 5000));
  // Two sixth ticks of a stopped decoder.
  qtest::SleepMs(1500);
  peer.Send("$ST");
  ASSERT_TRUE(sim->WaitFor("[TCP] CMD::START\n", 5000, 2));
  ASSERT_NE(peer.WaitFor("$P;01;    1001;", 10000, from), std::string::npos) << sim->Output();
  // The console's lines reach the test after the passing may have: wait for the second opening.
  EXPECT_TRUE(sim->WaitFor("    File open.", 10000, 2)) << sim->Output();
  // The file was opened once a start, never while stopped.
  std::vector<std::string> lines = sim->Lines();
  std::vector<std::string> events;
  for (const std::string& l : lines) {
    if (l == "[TCP] CMD::START\n" || l == "[TCP] CMD::ARRET\n") events.push_back(l.substr(11, 5));
    if (l.compare(0, 14, "    File open.") == 0) events.push_back("open");
  }
  EXPECT_EQ(events, (std::vector<std::string>{"START", "open", "ARRET", "START", "open"})) << sim->Output();
  sim->Quit();
}

// The G3: TR options start and stop it, a BO option sets the power that its long loop status
// reports, every third status carries the settings report, and its passings wait for nothing.
TEST(NetnsQuilletTcp, G3OrdersStatusReportAndPassings) {
  VTEST_REQUIRE_NETNS();
  Simulator sim({"--G3"}, {"QUILLET_TEST_STATUS_TICKS=3", "QUILLET_TEST_ACK_WAIT_MS=5000"},
                (qtest::G2Line(1, "55", 4, 4, 0) + "\n").c_str());
  const std::string status50 = "$B;DEG3012345;Finish  ;011;050;01;01;012;\r\n";
  const std::string status7 = "$B;DEG3012345;Finish  ;011;007;01;01;012;\r\n";
  const std::string report = "$S;DE;RS;QuilletG3_123456;DN;nfc1;nfc2;nfc3;nfc4;nfc5;nfc6;nfc7;11.89;8.52;\r\n";
  qtest::TcpPeer peer;
  ASSERT_TRUE(peer.Connect(sim.ip, 4001));
  size_t first = peer.WaitFor(report, 3000);
  ASSERT_NE(first, std::string::npos);
  // Between two reports: three statuses, the last one followed by the report.
  size_t from = first + report.size();
  size_t second = peer.WaitFor(report, 3000, from);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(peer.Receive(0).substr(from, second + report.size() - from), status50 + status50 + status50 + report);
  peer.Take();

  struct Step {
    const char* send;
    const char* answer;
    const char* console;
  } steps[] = {
      {"$O;TR;SG;1;\r\n", "$T;START;123456;;\r\n", "[TCP] CMD::START\n"},
      {"$O;TR;SG;1;\r\n", "$T;STARTED;123456;;\r\n", "[TCP] CMD::START\n"},
      {"$O;BO;SE;011;007;01;ABC;\r\n", "", "[TCP] CMD::SET POWER\n"},
      {"$ST", "", "[TCP] Recognized command \"$ST\" but not managed\n"},
      {"$VA", "", "[TCP] Recognized command \"$VA\" but not managed\n"},
      {"#LV5***", "", "[TCP] Recognized command \"#LV\" but not managed\n"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.send);
    size_t before = sim->Count(s.console);
    peer.Send(s.send);
    ASSERT_TRUE(sim->WaitFor(s.console, 3000, before + 1));
    if (*s.answer) {
      EXPECT_NE(peer.WaitFor(s.answer, 3000), std::string::npos);
    }
  }
  EXPECT_NE(peer.WaitFor(status7, 3000), std::string::npos);
  // The passing goes out without any wait for an acknowledgement.
  ASSERT_TRUE(sim->WaitFor("[TCP] EOF ? Closing file.\n", 5000)) << sim->Output();
  long long c = OpeningClock(*sim);
  EXPECT_NE(peer.WaitFor(qtest::G2Line(1, "55", 4, 4, c) + "\r\n", 1000), std::string::npos);
  EXPECT_EQ(sim->Count(kWarning), 0u);

  peer.Send("$O;TR;AR;1;\r\n");
  EXPECT_NE(peer.WaitFor("$T;STOP;654321;;\r\n", 3000), std::string::npos);
  EXPECT_TRUE(sim->WaitFor("[TCP] CMD::ARRET\n", 3000));
  sim->Quit();
}
