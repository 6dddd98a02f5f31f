// A mass start seen by G2 decoders: each decoder is the simulator (Quillet, in a network namespace of
// its own behind a veth pair, as a decoder is a box of its own on the network) replaying a frame file of
// 600 crossings within 10 s in no-wait mode, so that its passings wait in it and go out one after the
// other, each once the previous one was acknowledged. Measured, in rounds that interleave the two:
// - reference: a plain reader on this machine that starts the decoder, writes each passing it reads to
//   a file with fdatasync and then acknowledges it (it records what it reads, nothing more);
// - the Recorder program, on a race whose teams hold these transponders: every passing acknowledged
//   and ranked (the first getClassement answer that shows the team's lap).
// Passings/s count from the moment the decoder had the first passing (its crossing time on the
// decoder's clock, placed on this machine's clock by the console line of the file's opening) to the
// last acknowledgement, and to the last ranking; latencies count from each passing's crossing, so the
// time it waited in the decoder is included. One decoder, then four decoders together (2,400 teams,
// 600 a decoder): a decoder of the four should not be slower than a decoder alone.
// Arguments: [passings a decoder (600)] [spread of the crossings in ms (10000)] [rounds (3)].
// BENCH_ROOT_PARENT puts the program's root elsewhere than /tmp (/dev/shm leaves the cost of durable
// writes aside: the difference is the storage's share). Runs inside a private network namespace
// (scripts/netns-run.sh, as root); it cannot run without one.
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchRecorderSupport.h"
#include "CBuffer.h"
#include "CCeresCommand.h"
#include "CeresCommands.h"
#include "VelkorLog.h"
#include "VelkorTest.h"
#include "cmd_P.h"

namespace {

using namespace benchrec;

constexpr int kMaxDecoders = 4;
constexpr unsigned kDecoderPort = 4001;
// The decoder's first crossing comes this long after its frame file was opened.
constexpr int kLeadMs = 2000;
const char kOpenLine[] = "    File open. Start sending QuilletFrames.txt. It is ";

std::string DecoderAddress(int aIndex) { return "10.99." + std::to_string(aIndex) + ".2"; }
std::string LocalAddress(int aIndex) { return "10.99." + std::to_string(aIndex) + ".1"; }

struct SMassStart {
  int miPassings = 600;  // a decoder
  int miSpreadMs = 10000;
  // Team (0-based, over all decoders) of passing k of decoder d.
  int Team(int aDecoder, int aK) const { return aDecoder * miPassings + aK; }
  int64_t RecordedMs(int aK) const { return static_cast<int64_t>(aK) * miSpreadMs / miPassings; }
  std::string FrameFile(int aDecoder) const {
    std::string lText;
    for (int k = 0; k < miPassings; k++) {
      std::string lLine = Encoded(cmd_P::NewG2(1, TeamId(Team(aDecoder, k)).c_str(), 20, 2,
                                               static_cast<uint64_t>(RecordedMs(k)), false));
      while (!lLine.empty() && (lLine.back() == '\r' || lLine.back() == '\n')) lLine.pop_back();
      lText += lLine + "\n";
    }
    return lText;
  }
};

struct SConsoleLine {
  int64_t mAtNs;
  std::string mText;
};

// One simulated G2 decoder in a network namespace of its own: 10.99.i.2 there, 10.99.i.1 here.
class CQuilletDecoder {
 public:
  CQuilletDecoder(int aIndex, const std::string& aDirectory) : ciIndex(aIndex), ciDirectory(aDirectory) {}
  ~CQuilletDecoder() { Stop(); }

  bool Start() {
    int lReady[2], lGo[2], lOut[2];
    if (pipe(lReady) != 0 || pipe(lGo) != 0 || pipe(lOut) != 0) return false;
    fflush(stdout);
    ciPid = fork();
    if (ciPid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (unshare(CLONE_NEWNET) != 0) _exit(120);
      char lByte = 1;
      if (write(lReady[1], &lByte, 1) != 1 || read(lGo[0], &lByte, 1) != 1) _exit(121);
      if (chdir(ciDirectory.c_str()) != 0) _exit(122);
      int lNull = open("/dev/null", O_RDONLY);
      dup2(lNull, 0);
      dup2(lOut[1], 1);
      dup2(lOut[1], 2);
      setenv("QUILLET_TEST_NOWAIT_LEAD_MS", std::to_string(kLeadMs).c_str(), 1);
      const std::string lProgram = std::string(LAPTIMING_BINARY_DIR) + "/bin/Quillet";
      execl(lProgram.c_str(), lProgram.c_str(), "--nowait", static_cast<char*>(nullptr));
      _exit(123);
    }
    close(lReady[1]);
    close(lGo[0]);
    close(lOut[1]);
    char lByte = 0;
    bool lOk = ciPid > 0 && read(lReady[0], &lByte, 1) == 1;
    close(lReady[0]);
    const std::string i = std::to_string(ciIndex), lPid = std::to_string(ciPid);
    const std::string lSetUp = "ip link add bq" + i + "a type veth peer name bq" + i + "b netns " + lPid +
                               " && ip addr add " + LocalAddress(ciIndex) + "/24 dev bq" + i + "a && ip link set bq" + i +
                               "a up && nsenter -t " + lPid + " -n sh -c 'ip link set lo up && ip addr add " +
                               DecoderAddress(ciIndex) + "/24 dev bq" + i + "b && ip link set bq" + i + "b up'";
    lOk = lOk && system(lSetUp.c_str()) == 0;
    lOk = lOk && write(lGo[1], &lByte, 1) == 1;
    close(lGo[1]);
    ciOut = lOut[0];
    cReader = std::thread([this] { ReadConsole(); });
    return lOk;
  }
  void Stop() {
    if (ciPid > 0) {
      kill(ciPid, SIGTERM);
      if (!vtest::WaitUntil([&] { return waitpid(ciPid, nullptr, WNOHANG) == ciPid; }, 10000, 20)) {
        kill(ciPid, SIGKILL);
        waitpid(ciPid, nullptr, 0);
      }
      ciPid = -1;
    }
    if (cReader.joinable()) cReader.join();
    if (ciOut >= 0) close(ciOut);
    ciOut = -1;
  }
  size_t LineCount() {
    std::lock_guard<std::mutex> lLock(ciMutex);
    return ciLines.size();
  }
  std::vector<SConsoleLine> LinesFrom(size_t aFirst) {
    std::lock_guard<std::mutex> lLock(ciMutex);
    return std::vector<SConsoleLine>(ciLines.begin() + static_cast<long>(std::min(aFirst, ciLines.size())), ciLines.end());
  }
  size_t CountFrom(size_t aFirst, const std::string& aFragment) {
    size_t n = 0;
    for (const SConsoleLine& l : LinesFrom(aFirst)) n += l.mText.find(aFragment) != std::string::npos;
    return n;
  }

 private:
  void ReadConsole() {
    std::string lPending;
    char lBytes[4096];
    for (;;) {
      ssize_t n = read(ciOut, lBytes, sizeof lBytes);
      if (n <= 0) break;
      const int64_t lAt = NowNs();
      lPending.append(lBytes, static_cast<size_t>(n));
      std::lock_guard<std::mutex> lLock(ciMutex);
      for (size_t lEnd; (lEnd = lPending.find('\n')) != std::string::npos; lPending.erase(0, lEnd + 1))
        ciLines.push_back({lAt, lPending.substr(0, lEnd)});
    }
  }

  int ciIndex;
  std::string ciDirectory;
  pid_t ciPid = -1;
  int ciOut = -1;
  std::thread cReader;
  std::mutex ciMutex;
  std::vector<SConsoleLine> ciLines;
};

// What one decoder's console tells of one run that started at line aFirst.
struct SDecoderRun {
  bool mOpened = false;
  int64_t mFirstCrossingNs = 0;  // the decoder had its first passing
  std::vector<int64_t> mSentNs;
  std::vector<int64_t> mAckNs;
  size_t mWarnings = 0;
};

SDecoderRun ReadRun(CQuilletDecoder* aDecoder, size_t aFirst) {
  SDecoderRun lRun;
  for (const SConsoleLine& l : aDecoder->LinesFrom(aFirst)) {
    // Other writers of the console may leave a piece of line before a line of the simulator.
    if (!lRun.mOpened && l.mText.find(kOpenLine) != std::string::npos) {
      // Printed at the tick of the opening: in no-wait mode the first crossing is the lead later.
      lRun.mOpened = true;
      lRun.mFirstCrossingNs = l.mAtNs + kLeadMs * 1000000LL;
    } else if (l.mText.find("[TCP] Try to send : ") != std::string::npos) {
      lRun.mSentNs.push_back(l.mAtNs);
    } else if (l.mText.find("[TCP] CMD::VALIDATE") != std::string::npos) {
      lRun.mAckNs.push_back(l.mAtNs);
    } else if (l.mText.find("*** WARNING: No answer") != std::string::npos) {
      lRun.mWarnings++;
    }
  }
  return lRun;
}

// ---------------------------------------------------------------- reference

// Starts the decoder, writes each passing it reads to its file with fdatasync, acknowledges it; stops
// the decoder once it had them all.
bool RecordingReader(int aIndex, int aPassings, const std::string& aFile, int aTimeoutMs) {
  int lFd = -1;
  if (!vtest::WaitUntil(
          [&] {
            lFd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in lAddress = Address(DecoderAddress(aIndex), kDecoderPort);
            if (connect(lFd, reinterpret_cast<sockaddr*>(&lAddress), sizeof lAddress) == 0) return true;
            close(lFd);
            return false;
          },
          10000, 50)) {
    fprintf(stderr, "reference reader %d: cannot connect\n", aIndex);
    return false;
  }
  int lOn = 1;
  setsockopt(lFd, IPPROTO_TCP, TCP_NODELAY, &lOn, sizeof lOn);
  int lOut = open(aFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_TRUNC, 0644);
  const std::string lAck = Encoded(new cmd_VA());
  bool lOk = lOut >= 0 && SendAll(lFd, Encoded(new cmd_ST()));
  CCeresCommandParser lParser;
  char lBytes[4096];
  int lRead = 0;
  const int64_t lEnd = NowNs() + aTimeoutMs * 1000000LL;
  while (lOk && lRead < aPassings && NowNs() < lEnd) {
    pollfd lWait{lFd, POLLIN, 0};
    if (poll(&lWait, 1, 50) <= 0) continue;
    ssize_t n = recv(lFd, lBytes, sizeof lBytes, 0);
    if (n <= 0) break;
    Feed(&lParser, lBytes, n);
    CCeresCommand* lCommand = nullptr;
    while (lOk && lParser.PopCommand(&lCommand) == VELKORERR_Success) {
      if (!lCommand) continue;
      if (dynamic_cast<cmd_P*>(lCommand)) {
        CBuffer* lLine = lCommand->Encode();
        lOk = write(lOut, lLine->GetBuffer(), lLine->GetUsefulLength()) == static_cast<ssize_t>(lLine->GetUsefulLength()) &&
              fdatasync(lOut) == 0 && SendAll(lFd, lAck);
        delete lLine;
        lRead++;
      }
      delete lCommand;
    }
  }
  SendAll(lFd, Encoded(new cmd_AR()));
  close(lFd);
  if (lOut >= 0) close(lOut);
  return lOk && lRead == aPassings;
}

// ---------------------------------------------------------------- one run

struct SRunResult {
  bool mOk = false;
  double mAckSeconds = 0;     // first crossing to last acknowledgement
  double mRankedSeconds = 0;  // first crossing to last ranking (the Recorder only)
  std::vector<double> mPerDecoderRate;  // passings/s of each decoder, to its last acknowledgement
  std::vector<double> mAckMs, mRankMs, mQueuedMs;  // from each passing's crossing
};

// Crossing of passing k of a run: the first crossing plus its recorded offset.
int64_t CrossingNs(const SDecoderRun& aRun, const SMassStart& aStart, int aK) {
  return aRun.mFirstCrossingNs + aStart.RecordedMs(aK) * 1000000LL;
}

void Summarise(const std::vector<SDecoderRun>& aRuns, const SMassStart& aStart, SRunResult* aResult) {
  int64_t lFirst = INT64_MAX, lLastAck = 0;
  for (const SDecoderRun& r : aRuns) {
    if (!r.mOpened || static_cast<int>(r.mAckNs.size()) < aStart.miPassings) return;
    lFirst = std::min(lFirst, r.mFirstCrossingNs);
    const int64_t lLast = r.mAckNs[static_cast<size_t>(aStart.miPassings - 1)];
    lLastAck = std::max(lLastAck, lLast);
    aResult->mPerDecoderRate.push_back(aStart.miPassings / ((lLast - r.mFirstCrossingNs) / 1e9));
    for (int k = 0; k < aStart.miPassings; k++) {
      aResult->mAckMs.push_back(Ms(r.mAckNs[static_cast<size_t>(k)] - CrossingNs(r, aStart, k)));
      if (k < static_cast<int>(r.mSentNs.size()))
        aResult->mQueuedMs.push_back(Ms(r.mSentNs[static_cast<size_t>(k)] - CrossingNs(r, aStart, k)));
    }
  }
  aResult->mAckSeconds = (lLastAck - lFirst) / 1e9;
  aResult->mOk = true;
}

SRunResult ReferenceRun(std::vector<std::unique_ptr<CQuilletDecoder>>& aDecoders, int aCount, const SMassStart& aStart,
                        const std::string& aDirectory) {
  SRunResult lResult;
  std::vector<size_t> lMarks;
  for (int i = 0; i < aCount; i++) lMarks.push_back(aDecoders[static_cast<size_t>(i)]->LineCount());
  std::vector<std::thread> lReaders;
  std::atomic<int> lGood{0};
  for (int i = 0; i < aCount; i++)
    lReaders.emplace_back([&, i] {
      if (RecordingReader(i, aStart.miPassings, aDirectory + "reference" + std::to_string(i) + ".txt",
                          60000 + aStart.miSpreadMs))
        lGood++;
    });
  for (std::thread& t : lReaders) t.join();
  std::vector<SDecoderRun> lRuns;
  for (int i = 0; i < aCount; i++) {
    // The acknowledgements of the last passings may still be on their way to the console.
    vtest::WaitUntil([&] { return aDecoders[static_cast<size_t>(i)]->CountFrom(lMarks[static_cast<size_t>(i)], "[TCP] CMD::VALIDATE") >=
                                  static_cast<size_t>(aStart.miPassings); }, 5000, 10);
    lRuns.push_back(ReadRun(aDecoders[static_cast<size_t>(i)].get(), lMarks[static_cast<size_t>(i)]));
  }
  if (lGood == aCount) Summarise(lRuns, aStart, &lResult);
  return lResult;
}

// Passing lines of data.csv per transponder.
std::map<std::string, int> RecordedPassings(const std::string& aPath) {
  std::map<std::string, int> lCount;
  std::ifstream lIn(aPath, std::ios::binary);
  std::string lLine;
  while (std::getline(lIn, lLine)) {
    std::vector<std::string> lFields;
    size_t lStart = 0;
    for (size_t lEnd; (lEnd = lLine.find(';', lStart)) != std::string::npos && lFields.size() < 6; lStart = lEnd + 1)
      lFields.push_back(lLine.substr(lStart, lEnd - lStart));
    if (lFields.size() >= 5 && lFields[2] == "transponder") lCount[lFields[4]]++;
  }
  return lCount;
}

SRunResult RecorderRun(std::vector<std::unique_ptr<CQuilletDecoder>>& aDecoders, int aCount, const SMassStart& aStart,
                       const std::string& aParent) {
  SRunResult lResult;
  std::string lTemplate = aParent + "/bench-mass-start-XXXXXX";
  if (!mkdtemp(&lTemplate[0])) return lResult;
  const std::string lRoot = lTemplate + "/";
  const int lTeams = aCount * aStart.miPassings;
  bool lSound = false;
  {
    CRecorderProgram lProgram(lRoot);
    if (!lProgram.Start(std::string(LAPTIMING_BINARY_DIR) + "/bin/Recorder")) {
      fprintf(stderr, "the Recorder did not start (root kept: %s)\n", lRoot.c_str());
      return lResult;
    }
    // The teams, as "setParts" writes them (too many for one request's address).
    std::string lNames = "#MVNAFV2\r\n#N\xC2\xB0 EQUIPE;NOM D'EQUIPE;CATEGORIE;ID TRANSPONDEUR\r\n";
    for (int t = 0; t < lTeams; t++)
      lNames += std::to_string(t + 1) + ";Team " + std::to_string(t + 1) + ";A;" + TeamId(t) + ";\r\n";
    bool lReady = lProgram.Expect("newPlateau", {"Bench"}, "");
    vtest::WriteFile(lRoot + "data/Bench/names.csv", lNames);
    lReady = lReady && lProgram.Expect("selectPlateau", {"Bench"}, "") && lProgram.Expect("newCourse", {"Start"}, "");
    // The race started an hour ago: each crossing is a lap.
    const int64_t lStartMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch()).count() - 3600000;
    vtest::WriteFile(lRoot + "data/Bench/Start/data.csv",
                     "#MVDFV5\r\n#Index;RealTimeMS;RecordType;DiscontDecTime;Transp;DecIdx0;BclNum;BclQuality;Hits;Batt;"
                     "ManuallyAdd;Ignore;Finisher;G3GPSTime;UTCTime;GPSQOrTranspType\r\n#Current UTC to local time offset "
                     "is 0 minutes\r\n1;" + std::to_string(lStartMs) + ";event;raceStart;" + UtcText(lStartMs) + "\r\n");
    lReady = lReady && lProgram.Expect("selectCourse", {"Start"}, "");
    for (int i = 1; lReady && i < aCount; i++) lReady = lProgram.Expect("addDecoderInstance", {}, "");
    for (int i = 0; lReady && i < aCount; i++)
      lReady = lProgram.Expect("setDecoderParams", {std::to_string(i), DecoderAddress(i), "4001", "G2", "0"}, "");
    for (int i = 0; lReady && i < aCount; i++)
      lReady = lProgram.WaitFor("getDecoderState", {std::to_string(i)}, "0", 30000);
    std::map<std::string, int> lTeamOf;
    for (int t = 0; t < lTeams; t++) lTeamOf[TeamId(t)] = t;
    std::vector<size_t> lMarks;
    for (int i = 0; i < aCount; i++) lMarks.push_back(aDecoders[static_cast<size_t>(i)]->LineCount());
    std::vector<int64_t> lRankedNs(static_cast<size_t>(lTeams), 0);
    std::atomic<bool> lQuit{false};
    std::atomic<int> lRanked{0};
    std::thread lPoller([&] {
      while (!lQuit && lRanked < lTeams) {
        bool lOk = false;
        const std::string lRanking = lProgram.Call("getClassement", {}, &lOk);
        const int64_t lAt = NowNs();
        if (lOk) {
          for (const auto& lTeam : LapsOf(lRanking, lTeamOf)) {
            int64_t& lSeen = lRankedNs[static_cast<size_t>(lTeamOf[lTeam.first])];
            if (lTeam.second >= 1 && !lSeen) {
              lSeen = lAt;
              lRanked++;
            }
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    for (int i = 0; lReady && i < aCount; i++) {
      const std::string lIndex = std::to_string(i);
      lReady = vtest::WaitUntil([&] { return lProgram.Call("decoderStart", {lIndex}) == "" &&
                                             lProgram.WaitFor("getDecoderState", {lIndex}, "1", 3000); },
                                30000, 100);
    }
    const bool lAllRanked =
        lReady && vtest::WaitUntil([&] { return lRanked.load() >= lTeams; }, 120000 + lTeams * 200, 20);
    lQuit = true;
    lPoller.join();
    std::vector<SDecoderRun> lRuns;
    for (int i = 0; i < aCount; i++) {
      vtest::WaitUntil([&] { return aDecoders[static_cast<size_t>(i)]->CountFrom(lMarks[static_cast<size_t>(i)], "[TCP] CMD::VALIDATE") >=
                                    static_cast<size_t>(aStart.miPassings); }, 5000, 10);
      lRuns.push_back(ReadRun(aDecoders[static_cast<size_t>(i)].get(), lMarks[static_cast<size_t>(i)]));
      lProgram.Call("decoderStop", {std::to_string(i)});
    }
    // The decoders are stopped (their files rewound) before the program lets go of them.
    for (int i = 0; i < aCount; i++)
      vtest::WaitUntil([&] { return aDecoders[static_cast<size_t>(i)]->CountFrom(lMarks[static_cast<size_t>(i)], "[TCP] CMD::ARRET") >= 1; },
                       5000, 20);
    const int lExit = lProgram.Stop(60000);
    if (lAllRanked) {
      Summarise(lRuns, aStart, &lResult);
      int64_t lFirst = INT64_MAX, lLast = 0;
      for (int i = 0; i < aCount; i++) {
        const SDecoderRun& r = lRuns[static_cast<size_t>(i)];
        lFirst = std::min(lFirst, r.mFirstCrossingNs);
        for (int k = 0; k < aStart.miPassings; k++) {
          const int64_t lAt = lRankedNs[static_cast<size_t>(aStart.Team(i, k))];
          lLast = std::max(lLast, lAt);
          lResult.mRankMs.push_back(Ms(lAt - CrossingNs(r, aStart, k)));
        }
      }
      lResult.mRankedSeconds = (lLast - lFirst) / 1e9;
    }
    // Every passing recorded once, no frame file left, a clean exit, no decoder left waiting.
    std::map<std::string, int> lRecorded = RecordedPassings(lRoot + "data/Bench/Start/data.csv");
    int lOnce = 0;
    for (int t = 0; t < lTeams; t++) lOnce += lRecorded[TeamId(t)] == 1;
    size_t lWarnings = 0;
    for (const SDecoderRun& r : lRuns) lWarnings += r.mWarnings;
    lSound = lResult.mOk && lOnce == lTeams && static_cast<int>(lRecorded.size()) == lTeams &&
             CountFrameFiles(lRoot + "data/") == 0 && lExit == 0;
    for (int i = 0; !lResult.mOk && i < aCount; i++) {
      const SDecoderRun& r = lRuns[static_cast<size_t>(i)];
      printf("  decoder %d: file opened %s, %zu passings sent, %zu acknowledged\n", i, r.mOpened ? "yes" : "no",
             r.mSentNs.size(), r.mAckNs.size());
      std::string lDump;
      for (const SConsoleLine& l : aDecoders[static_cast<size_t>(i)]->LinesFrom(0)) lDump += l.mText + "\n";
      vtest::WriteFile("/tmp/i35r-console" + std::to_string(i) + ".txt", lDump);
    }
    if (!lSound)
      printf("  FAULT: %d of %d passings recorded exactly once (%zu transponders in data.csv), %d frame files left, "
             "exit %d, %zu unacknowledged sends, all ranked: %s (root kept: %s)\n",
             lOnce, lTeams, lRecorded.size(), CountFrameFiles(lRoot + "data/"), lExit, lWarnings,
             lAllRanked ? "yes" : "no", lRoot.c_str());
  }
  lResult.mOk = lSound;
  if (lSound && system(("rm -rf '" + lRoot + "'").c_str()) != 0) lResult.mOk = false;
  return lResult;
}

// ---------------------------------------------------------------- report

struct SSpread {
  double mMedian, mMin, mMax;
};

SSpread SpreadOf(std::vector<double> aValues) {
  if (aValues.empty()) return {0, 0, 0};
  std::sort(aValues.begin(), aValues.end());
  return {Percentile(aValues, 0.5), aValues.front(), aValues.back()};
}

std::string Text(const SSpread& s, const char* aFormat = "%.1f") {
  char lMedian[32], lMin[32], lMax[32];
  snprintf(lMedian, sizeof lMedian, aFormat, s.mMedian);
  snprintf(lMin, sizeof lMin, aFormat, s.mMin);
  snprintf(lMax, sizeof lMax, aFormat, s.mMax);
  return std::string(lMedian) + " [" + lMin + " .. " + lMax + "]";
}

std::string Latencies(std::vector<double> aMs) {
  char lText[160];
  snprintf(lText, sizeof lText, "p50 %.0f ms, p90 %.0f ms, max %.0f ms", Percentile(aMs, 0.5), Percentile(aMs, 0.9),
           Percentile(aMs, 1.0));
  return lText;
}

}  // namespace

int main(int argc, char** argv) {
  SetLogSystemEnableConsoleOutput(0);
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  SMassStart lStart;
  lStart.miPassings = argc > 1 ? atoi(argv[1]) : 600;
  lStart.miSpreadMs = argc > 2 ? atoi(argv[2]) : 10000;
  const int lRounds = argc > 3 ? atoi(argv[3]) : 3;
  if (lStart.miPassings <= 0 || lStart.miPassings > 100000 || lStart.miSpreadMs < 0 || lRounds <= 0) {
    fprintf(stderr, "usage: %s [passings a decoder (600)] [spread of the crossings in ms (10000)] [rounds (3)]\n", argv[0]);
    return 2;
  }
  if (!InsidePrivateNamespace()) {
    const int lStatus = RunInNamespace(argc, argv);
    if (lStatus == 97) fprintf(stderr, "no private network namespace (needs root): the decoders need one each\n");
    return lStatus;
  }
  const char* lParentEnv = getenv("BENCH_ROOT_PARENT");
  const std::string lParent = lParentEnv && *lParentEnv ? lParentEnv : "/tmp";
  printf("load average at start: %s (%ld processors)\n", LoadAverage().c_str(), sysconf(_SC_NPROCESSORS_ONLN));
  printf("mass start: %d passings a decoder, crossings within %.1f s, waiting in the decoder; %d rounds; the program's"
         " root under %s, the reference's file under /tmp\n",
         lStart.miPassings, lStart.miSpreadMs / 1000.0, lRounds, lParent.c_str());

  char lWork[] = "/tmp/bench-mass-start-decoders-XXXXXX";
  if (!mkdtemp(lWork)) return 1;
  const std::string lWorkDir = std::string(lWork) + "/";
  std::vector<std::unique_ptr<CQuilletDecoder>> lDecoders;
  for (int i = 0; i < kMaxDecoders; i++) {
    const std::string lDir = lWorkDir + "decoder" + std::to_string(i);
    mkdir(lDir.c_str(), 0755);
    vtest::WriteFile(lDir + "/QuilletFrames.txt", lStart.FrameFile(i));
    lDecoders.emplace_back(new CQuilletDecoder(i, lDir));
    if (!lDecoders.back()->Start()) {
      fprintf(stderr, "decoder %d: cannot start the simulator in a namespace of its own\n", i);
      return 1;
    }
  }

  int lResult = 0;
  double lAloneRate = 0;
  for (int lCount : {1, kMaxDecoders}) {
    std::vector<double> lRefRate, lRecAckRate, lRecRankRate, lRatio, lRankedSeconds, lPerDecoder;
    SRunResult lLastRecorder;
    std::vector<double> lAckMs, lRankMs, lQueuedMs, lRefAckMs;
    for (int r = 0; r < lRounds; r++) {
      SRunResult lRef = ReferenceRun(lDecoders, lCount, lStart, lWorkDir);
      SRunResult lRec = RecorderRun(lDecoders, lCount, lStart, lParent);
      if (!lRef.mOk || !lRec.mOk) {
        printf("  round %d: %s did not complete\n", r + 1, !lRef.mOk ? "the reference" : "the Recorder");
        lResult = 1;
        continue;
      }
      const double lPassings = static_cast<double>(lCount) * lStart.miPassings;
      lRefRate.push_back(lPassings / lRef.mAckSeconds);
      lRecAckRate.push_back(lPassings / lRec.mAckSeconds);
      lRecRankRate.push_back(lPassings / lRec.mRankedSeconds);
      lRatio.push_back(lRecRankRate.back() / lRefRate.back());
      lRankedSeconds.push_back(lRec.mRankedSeconds);
      for (double v : lRec.mPerDecoderRate) lPerDecoder.push_back(v);
      lAckMs.insert(lAckMs.end(), lRec.mAckMs.begin(), lRec.mAckMs.end());
      lRankMs.insert(lRankMs.end(), lRec.mRankMs.begin(), lRec.mRankMs.end());
      lQueuedMs.insert(lQueuedMs.end(), lRec.mQueuedMs.begin(), lRec.mQueuedMs.end());
      lRefAckMs.insert(lRefAckMs.end(), lRef.mAckMs.begin(), lRef.mAckMs.end());
      printf("  round %d, %d decoder(s): reference %.1f s, Recorder acknowledged in %.1f s and ranked in %.1f s\n", r + 1,
             lCount, lRef.mAckSeconds, lRec.mAckSeconds, lRec.mRankedSeconds);
    }
    if (lRatio.empty()) continue;
    printf("%d decoder(s), %d passings (at most %.0f passings/s: the crossings' own pace), median [min .. max] of %zu"
           " rounds:\n",
           lCount, lCount * lStart.miPassings,
           lStart.miSpreadMs > 0 ? lCount * lStart.miPassings * 1000.0 / lStart.miSpreadMs : INFINITY, lRatio.size());
    printf("  reference, plain reader with fdatasync per passing: %s passings/s\n", Text(SpreadOf(lRefRate)).c_str());
    printf("  Recorder program, acknowledged: %s passings/s; acknowledged and ranked: %s passings/s\n",
           Text(SpreadOf(lRecAckRate)).c_str(), Text(SpreadOf(lRecRankRate)).c_str());
    printf("  -> ratio Recorder (acknowledged and ranked) / reference: %s\n", Text(SpreadOf(lRatio), "%.3f").c_str());
    printf("  all %d acknowledged and ranked within %s s of the first crossing (goal: 600 of one decoder within 15 s)\n",
           lCount * lStart.miPassings, Text(SpreadOf(lRankedSeconds)).c_str());
    printf("  per decoder, to its last acknowledgement: %s passings/s", Text(SpreadOf(lPerDecoder)).c_str());
    if (lCount == 1) {
      lAloneRate = SpreadOf(lPerDecoder).mMedian;
      printf("\n");
    } else {
      printf("; a decoder among %d / a decoder alone: %.3f\n", lCount,
             lAloneRate > 0 ? SpreadOf(lPerDecoder).mMedian / lAloneRate : 0);
    }
    printf("  from each crossing: acknowledged %s; ranked %s; waiting in the decoder %s; reference acknowledged %s\n",
           Latencies(lAckMs).c_str(), Latencies(lRankMs).c_str(), Latencies(lQueuedMs).c_str(),
           Latencies(lRefAckMs).c_str());
  }
  for (auto& d : lDecoders) d->Stop();
  printf("load average at end: %s\n", LoadAverage().c_str());
  if (lResult == 0 && system(("rm -rf '" + lWorkDir + "'").c_str()) != 0) lResult = 1;
  return lResult;
}
