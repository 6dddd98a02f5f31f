// The Recorder program recording a long race from four G2 decoders that send their passings as fast
// as it acknowledges them. Four simulated decoders (TCP servers on port 4001 of 127.0.0.2 to
// 127.0.0.5, in this process) each keep one passing in flight: the next goes out once "$VA" came
// back, "$NV" or two seconds of silence send it again. The program runs on a temporary root; its
// race (600 teams) already holds a day of passings (250,000) when the decoders start through its
// web functions; a poller asks getClassement over HTTP all along. Two phases: the four decoders as
// fast as acknowledged, then one passing in flight at a time (the program receives them in time
// order, as at a real race's pace). Reported:
// - passings per second with every passing acknowledged, against the same decoders answered by a
//   plain loopback reader that writes each passing to a file with fdatasync before acknowledging it
//   (same run);
// - acknowledgement time and passing-to-ranking latency (from the passing's send to the first
//   getClassement answer whose team has that lap) percentiles;
// - data.csv checked at the end: every passing sent recorded exactly once, no frame file left.
// Runs inside a private network namespace (scripts/netns-run.sh, as root): the program's G2 driver
// binds its AT port and may look for its decoders by broadcast. Without one it runs on the
// machine's loopback. Arguments: [passings sent] [teams] [passings already in the race].
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchRecorderSupport.h"
#include "BufferBytes.h"
#include "CBuffer.h"
#include "CCeresCommand.h"
#include "CeresCommands.h"
#include "VelkorLog.h"
#include "VelkorTest.h"
#include "cmd_P.h"

namespace {

using namespace benchrec;

constexpr int kDecoders = 4;
constexpr unsigned kDecoderPort = 4001;
// Decoder time of passing k: every team's laps are kLapMs apart whatever the number of teams (a
// 24-hour race of 600 teams makes about 250,000 passings), well above the 10 s under which two
// readings of a team count as one and the 20 s minimum lap.
constexpr int64_t kFirstPassingMs = 30000;
constexpr int64_t kLapMs = 180000;
constexpr int kResendMs = 2000;

std::string DecoderAddress(int aIndex) { return "127.0.0." + std::to_string(2 + aIndex); }

// ---------------------------------------------------------------- the race being sent

// Passing k belongs to team k % teams and is its (k / teams + 1)-th lap; the four decoders take the
// next k in turn, so a team's passings go out in their order.
struct SRace {
  int miTeams = 0;
  int64_t miFirst = 0;  // passings before it are the race's past, already in its data file
  int64_t miEnd = 0;
  std::atomic<int64_t> miNext{0};
  std::vector<int64_t> miSentNs;  // first send of each passing from miFirst on
  std::vector<int64_t> miAckNs;
  std::atomic<int64_t> miResent{0};
  std::atomic<int64_t> miAcked{0};
  // One passing in flight across the four decoders: the program receives them in time order.
  bool mbInOrder = false;

  void Reset(int aTeams, int64_t aFirst, int64_t aCount, bool aInOrder = false) {
    mbInOrder = aInOrder;
    miTeams = aTeams;
    miFirst = aFirst;
    miEnd = aFirst + aCount;
    miNext = aFirst;
    miSentNs.assign(static_cast<size_t>(aCount), 0);
    miAckNs.assign(static_cast<size_t>(aCount), 0);
    miResent = 0;
    miAcked = 0;
  }
  int64_t Count() const { return miEnd - miFirst; }
  // The next passing to send, or miEnd and above when there is none for now.
  int64_t Take() {
    if (!mbInOrder) return miNext++;
    int64_t lNext = miFirst + miAcked.load();
    return miNext.compare_exchange_strong(lNext, lNext + 1) ? lNext : miEnd;
  }
  size_t Slot(int64_t aK) const { return static_cast<size_t>(aK - miFirst); }
  static int64_t DecoderTime(int64_t aK, int aTeams) { return kFirstPassingMs + aK * kLapMs / aTeams; }
  std::string Line(int64_t aK) const {
    return Encoded(cmd_P::NewG2(1, TeamId(static_cast<int>(aK % miTeams)).c_str(), 20, 2,
                                static_cast<uint64_t>(DecoderTime(aK, miTeams)), false));
  }
};

// ---------------------------------------------------------------- one simulated G2 decoder

class CSimulatedG2 {
 public:
  CSimulatedG2(int aIndex, SRace* aRace) : ciIndex(aIndex), cpRace(aRace) {}
  ~CSimulatedG2() { Stop(); }

  bool Listen() {
    ciListener = socket(AF_INET, SOCK_STREAM, 0);
    int lOn = 1;
    setsockopt(ciListener, SOL_SOCKET, SO_REUSEADDR, &lOn, sizeof lOn);
    sockaddr_in lAddress = Address(DecoderAddress(ciIndex), kDecoderPort);
    if (bind(ciListener, reinterpret_cast<sockaddr*>(&lAddress), sizeof lAddress) != 0 || listen(ciListener, 4) != 0) {
      fprintf(stderr, "decoder %d: cannot listen on %s:%u: %s\n", ciIndex, DecoderAddress(ciIndex).c_str(),
              kDecoderPort, strerror(errno));
      return false;
    }
    cThread = std::thread([this] { Run(); });
    return true;
  }
  void Stop() {
    cibQuit = true;
    if (cThread.joinable()) cThread.join();
    if (ciListener >= 0) close(ciListener);
    ciListener = -1;
  }
  // Passings flow once the race is on; until then the decoder only answers.
  void Go() { cibGo = true; }
  void Pause() { cibGo = false; }
  bool Started() const { return cibStarted; }
  bool Connected() const { return cibConnected; }
  // A decoder stays started across connections; a new program gets a stopped one.
  void PowerCycle() { cibStarted = false; }

 private:
  void Run() {
    while (!cibQuit) {
      pollfd lWait{ciListener, POLLIN, 0};
      if (poll(&lWait, 1, 100) <= 0) continue;
      int lFd = accept(ciListener, nullptr, nullptr);
      if (lFd < 0) continue;
      int lOn = 1;
      setsockopt(lFd, IPPROTO_TCP, TCP_NODELAY, &lOn, sizeof lOn);
      cibConnected = true;
      Serve(lFd);
      close(lFd);
      cibConnected = false;
    }
  }

  // Whatever ends the connection, an unacknowledged passing goes out again on the next one.
  void Serve(int aFd) {
    int64_t lPendingK = -1;
    Exchange(aFd, lPendingK);
    if (lPendingK >= 0) KeepLost(lPendingK);
  }

  void Exchange(int aFd, int64_t& lPendingK) {
    CCeresCommandParser lParser;
    std::string lPendingLine;
    int64_t lLastSend = 0;
    char lBytes[4096];
    while (!cibQuit) {
      if (lPendingK < 0 && cibStarted) {
        // A passing left unacknowledged by a lost connection goes out first, as a decoder keeps it.
        {
          std::lock_guard<std::mutex> lLock(ciLostMutex);
          if (!ciLost.empty()) {
            lPendingK = ciLost.back();
            ciLost.pop_back();
          }
        }
        if (lPendingK >= 0) {
          lPendingLine = cpRace->Line(lPendingK);
          cpRace->miResent++;
          lLastSend = NowNs();
          if (!SendAll(aFd, lPendingLine)) return;
        }
      }
      if (lPendingK < 0 && cibGo && cibStarted) {
        const int64_t k = cpRace->Take();
        if (k < cpRace->miEnd) {
          lPendingK = k;
          lPendingLine = cpRace->Line(k);
          lLastSend = NowNs();
          cpRace->miSentNs[cpRace->Slot(k)] = lLastSend;
          if (!SendAll(aFd, lPendingLine)) return;
        }
      }
      if (lPendingK >= 0 && NowNs() - lLastSend > kResendMs * 1000000LL) {
        cpRace->miResent++;
        lLastSend = NowNs();
        if (!SendAll(aFd, lPendingLine)) return;
      }
      pollfd lWait{aFd, POLLIN, 0};
      if (poll(&lWait, 1, lPendingK >= 0 || !cibGo ? 20 : 0) <= 0) continue;
      ssize_t n = recv(aFd, lBytes, sizeof lBytes, 0);
      if (n <= 0) return;
      Feed(&lParser, lBytes, n);
      CCeresCommand* lCommand = nullptr;
      while (lParser.PopCommand(&lCommand) == VELKORERR_Success) {
        if (!lCommand) continue;
        const std::string lKeyword = lCommand->GetKeyword();
        delete lCommand;
        if (lKeyword == "$VA") {
          if (lPendingK >= 0) {
            cpRace->miAckNs[cpRace->Slot(lPendingK)] = NowNs();
            cpRace->miAcked++;
            lPendingK = -1;
          }
        } else if (lKeyword == "$NV") {
          if (lPendingK >= 0) {
            cpRace->miResent++;
            lLastSend = NowNs();
            if (!SendAll(aFd, lPendingLine)) return;
          }
        } else if (lKeyword == "$ST") {
          const bool lAlready = cibStarted.exchange(true);
          if (!SendAll(aFd, Encoded(new cmd_M(lAlready ? "RESTART" : "START")))) return;
        } else if (lKeyword == "$AR") {
          cibStarted = false;
          if (!SendAll(aFd, Encoded(new cmd_M("STOP")))) return;
        } else if (lKeyword == "$FI") {
          if (!SendAll(aFd, Encoded(new cmd_M("FILTRE INACTIF")))) return;
        } else if (lKeyword == "TE") {
          // The loop's beat, as the decoder answers the program's beat request.
          if (!SendAll(aFd, Encoded(new cmd_B(0, "", "", 0, 0, 0, '0', '1', 0)))) return;
        }
      }
    }
  }

  void KeepLost(int64_t aK) {
    std::lock_guard<std::mutex> lLock(ciLostMutex);
    ciLost.push_back(aK);
    fprintf(stderr, "decoder %d: connection lost with passing %lld unacknowledged\n", ciIndex,
            static_cast<long long>(aK));
  }

  int ciIndex;
  SRace* cpRace;
  int ciListener = -1;
  std::thread cThread;
  std::atomic<bool> cibQuit{false};
  std::atomic<bool> cibGo{false};
  std::atomic<bool> cibStarted{false};
  std::atomic<bool> cibConnected{false};
  std::mutex ciLostMutex;
  std::vector<int64_t> ciLost;
};

// ---------------------------------------------------------------- reference: recording reader

// Connects to one simulated decoder, starts it, and for each passing read (through the same Ceres
// parser as the program) appends its line to a file of its own with fdatasync, then acknowledges it:
// a plain program that records what it reads.
void RecordingReader(int aIndex, std::atomic<bool>* aQuit) {
  int lFd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in lAddress = Address(DecoderAddress(aIndex), kDecoderPort);
  if (connect(lFd, reinterpret_cast<sockaddr*>(&lAddress), sizeof lAddress) != 0) {
    fprintf(stderr, "reference reader %d: cannot connect\n", aIndex);
    close(lFd);
    return;
  }
  char lPath[] = "/tmp/bench-recorder-reference-XXXXXX";
  int lOut = mkstemp(lPath);
  if (lOut < 0) {
    fprintf(stderr, "reference reader %d: no file to record into\n", aIndex);
    close(lFd);
    return;
  }
  unlink(lPath);
  int lOn = 1;
  setsockopt(lFd, IPPROTO_TCP, TCP_NODELAY, &lOn, sizeof lOn);
  SendAll(lFd, Encoded(new cmd_ST()));
  const std::string lAck = Encoded(new cmd_VA());
  CCeresCommandParser lParser;
  char lBytes[4096];
  bool lOk = true;
  while (lOk && !*aQuit) {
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
      }
      delete lCommand;
    }
  }
  close(lOut);
  close(lFd);
}

}  // namespace

namespace {

struct SDecoders {
  SRace mRace;
  std::vector<std::unique_ptr<CSimulatedG2>> mList;
  bool Listen() {
    for (int i = 0; i < kDecoders; i++) {
      mList.push_back(std::unique_ptr<CSimulatedG2>(new CSimulatedG2(i, &mRace)));
      if (!mList.back()->Listen()) return false;
    }
    return true;
  }
  bool AllStarted() {
    for (auto& d : mList)
      if (!d->Started()) return false;
    return true;
  }
  void Go() {
    for (auto& d : mList) d->Go();
  }
  void Pause() {
    for (auto& d : mList) d->Pause();
  }
  // Seconds until every passing is acknowledged (negative on time-out).
  double SendAll(int aTimeoutMs) {
    const int64_t lStart = NowNs();
    Go();
    const bool lDone = vtest::WaitUntil([&] { return mRace.miAcked.load() >= mRace.Count(); }, aTimeoutMs, 1);
    const double lSeconds = (NowNs() - lStart) / 1e9;
    Pause();
    return lDone ? lSeconds : -lSeconds;
  }
};

// The plain loop: the same decoders and lines, each passing written durably, then acknowledged, by a
// reader that does nothing else.
double ReferenceRate(SDecoders* aDecoders, int aTeams, int64_t aPassings) {
  aDecoders->mRace.Reset(aTeams, 0, aPassings);
  std::atomic<bool> lQuit{false};
  std::vector<std::thread> lReaders;
  for (int i = 0; i < kDecoders; i++) lReaders.emplace_back(RecordingReader, i, &lQuit);
  double lRate = 0;
  if (vtest::WaitUntil([&] { return aDecoders->AllStarted(); }, 10000, 20)) {
    const double lSeconds = aDecoders->SendAll(120000);
    if (lSeconds > 0) lRate = aPassings / lSeconds;
  }
  lQuit = true;
  for (std::thread& t : lReaders) t.join();
  // The decoders notice the readers' end and wait for the next connection.
  for (auto& d : aDecoders->mList) {
    vtest::WaitUntil([&] { return !d->Connected(); }, 5000, 20);
    d->PowerCycle();
  }
  return lRate;
}

struct SRankingPoller {
  CRecorderProgram* mProgram = nullptr;
  int mTeams = 0;
  // First time each lap of each team was seen in the ranking.
  std::vector<std::vector<int64_t>> mSeen;
  std::vector<double> mRequestMs;
  std::atomic<bool> mQuit{false};
  std::atomic<int64_t> mLapsNow{0};

  void Run(int64_t aExpected) {
    mSeen.assign(static_cast<size_t>(mTeams), std::vector<int64_t>());
    std::map<std::string, int> lTeamOf;
    for (int t = 0; t < mTeams; t++) lTeamOf[TeamId(t)] = t;
    while (!mQuit) {
      const int64_t lAsked = NowNs();
      bool lOk = false;
      const std::string lRanking = mProgram->Call("getClassement", {}, &lOk);
      const int64_t lAnswered = NowNs();
      mRequestMs.push_back(Ms(lAnswered - lAsked));
      if (lOk) {
        int64_t lTotal = 0;
        for (const auto& lTeam : LapsOf(lRanking, lTeamOf)) {
          std::vector<int64_t>& lSeen = mSeen[static_cast<size_t>(lTeamOf[lTeam.first])];
          while (static_cast<int>(lSeen.size()) < lTeam.second) lSeen.push_back(lAnswered);
          lTotal += lTeam.second;
        }
        mLapsNow = lTotal;
        if (lTotal >= aExpected) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};

// The race so far, as the program wrote it: started at aStartMs, its first aCount passings at
// aStartMs + their decoder time, seen by the four decoders in turn.
bool WriteHistory(const std::string& aPath, int64_t aStartMs, const SRace& aRace, int64_t aCount) {
  FILE* lFile = fopen(aPath.c_str(), "wb");
  if (!lFile) return false;
  fputs("#MVDFV5\r\n#Index;RealTimeMS;RecordType;DiscontDecTime;Transp;DecIdx0;BclNum;BclQuality;Hits;Batt;"
        "ManuallyAdd;Ignore;Finisher;G3GPSTime;UTCTime;GPSQOrTranspType\r\n#Current UTC to local time offset is 0 minutes\r\n",
        lFile);
  fprintf(lFile, "1;%lld;event;raceStart;%s\r\n", static_cast<long long>(aStartMs), UtcText(aStartMs).c_str());
  for (int64_t k = 0; k < aCount; k++) {
    const int64_t lDecoderTime = SRace::DecoderTime(k, aRace.miTeams);
    fprintf(lFile, "%lld;%lld;transponder;%lld;%s;%d;1;0;20;2;0;0;0;;%s;G2\r\n", static_cast<long long>(k + 2),
            static_cast<long long>(aStartMs + lDecoderTime), static_cast<long long>(lDecoderTime),
            TeamId(static_cast<int>(k % aRace.miTeams)).c_str(), static_cast<int>(k % kDecoders),
            UtcText(aStartMs + lDecoderTime).c_str());
  }
  return fclose(lFile) == 0;
}

// What data.csv holds of the passings sent: each (id, decoder time) counted.
struct SRecorded {
  int64_t mLines = 0;
  int64_t mMissing = 0;
  int64_t mDoubled = 0;
  int64_t mUnknown = 0;
  bool mRead = false;
};

SRecorded CheckDataFile(const std::string& aPath, const SRace& aRace) {
  SRecorded lOut;
  std::ifstream lIn(aPath, std::ios::binary);
  if (!lIn) return lOut;
  lOut.mRead = true;
  std::map<std::pair<std::string, int64_t>, int> lCount;
  std::string lLine;
  while (std::getline(lIn, lLine)) {
    std::vector<std::string> lFields;
    size_t lStart = 0;
    for (size_t lEnd; (lEnd = lLine.find(';', lStart)) != std::string::npos && lFields.size() < 6; lStart = lEnd + 1)
      lFields.push_back(lLine.substr(lStart, lEnd - lStart));
    if (lFields.size() < 6 || lFields[2] != "transponder") continue;
    lOut.mLines++;
    lCount[{lFields[4], atoll(lFields[3].c_str())}]++;
  }
  for (int64_t k = 0; k < aRace.miEnd; k++) {
    auto lFound = lCount.find({TeamId(static_cast<int>(k % aRace.miTeams)), SRace::DecoderTime(k, aRace.miTeams)});
    if (lFound == lCount.end()) {
      lOut.mMissing++;
      continue;
    }
    if (lFound->second > 1) lOut.mDoubled += lFound->second - 1;
    lCount.erase(lFound);
  }
  for (const auto& lLeft : lCount) lOut.mUnknown += lLeft.second;
  return lOut;
}

}  // namespace

int main(int argc, char** argv) {
  SetLogSystemEnableConsoleOutput(0);
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const int64_t lPassings = argc > 1 ? atoll(argv[1]) : 6000;
  const int lTeams = argc > 2 ? atoi(argv[2]) : 600;
  const int64_t lHistory = argc > 3 ? atoll(argv[3]) : 250000;
  if (lPassings <= 0 || lTeams <= 0 || lTeams > 99999999 || lHistory < 0) {
    fprintf(stderr, "usage: %s [passings sent (6000)] [teams (600)] [passings already in the race (250000)]\n", argv[0]);
    return 2;
  }
  if (!InsidePrivateNamespace() && !getenv("BENCH_RECORDER_ON_HOST")) {
    const int lStatus = RunInNamespace(argc, argv);
    if (lStatus != 97) return lStatus;
    printf("no private network namespace (needs root): running on this machine's loopback\n");
    setenv("BENCH_RECORDER_ON_HOST", "1", 1);
  }
  printf("load average at start: %s (%ld processors)\n", LoadAverage().c_str(), sysconf(_SC_NPROCESSORS_ONLN));

  SDecoders lDecoders;
  if (!lDecoders.Listen()) return 1;

  // Reference: the same decoders and lines, recorded and acknowledged by a plain reader.
  const double lReference = ReferenceRate(&lDecoders, lTeams, lPassings);
  printf("reference, plain loopback reader writing each passing with fdatasync, then acknowledging it: %lld passings"
         " at %.0f passings/s\n",
         static_cast<long long>(lPassings), lReference);
  if (lReference <= 0) return 1;

  char lRootTemplate[] = "/tmp/bench-recorder-XXXXXX";
  if (!mkdtemp(lRootTemplate)) return 1;
  const std::string lRoot = std::string(lRootTemplate) + "/";
  const std::string lRaceDir = lRoot + "data/Bench/Long/";
  int lResult = 0;
  {
    CRecorderProgram lProgram(lRoot);
    if (!lProgram.Start(std::string(LAPTIMING_BINARY_DIR) + "/bin/Recorder")) {
      fprintf(stderr, "the Recorder did not start (root kept: %s)\n", lRoot.c_str());
      return 1;
    }
    std::string lParts;
    for (int t = 0; t < lTeams; t++)
      lParts += std::to_string(t + 1) + "|Team " + std::to_string(t + 1) + "|" + (t % 2 ? "A" : "B") + "|" + TeamId(t) + "\r\n";
    bool lReady = lProgram.Expect("newPlateau", {"Bench"}, "") && lProgram.Expect("selectPlateau", {"Bench"}, "") &&
                  lProgram.Expect("setParts", {"Bench", lParts}, "") && lProgram.Expect("newCourse", {"Long"}, "");
    // The race has run for hours: its past ends a little after the decoders' start, so that their
    // start events fall inside it and the new passings follow on from its last ones.
    SRace& lRace = lDecoders.mRace;
    lRace.Reset(lTeams, lHistory, lPassings);
    const int64_t lNowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
    const int64_t lStartMs = lNowMs + 120000 - SRace::DecoderTime(lHistory, lTeams);
    lReady = lReady && WriteHistory(lRaceDir + "data.csv", lStartMs, lRace, lHistory);
    const int64_t lLoadStart = NowNs();
    lReady = lReady && lProgram.Expect("selectCourse", {"Long"}, "");
    for (int i = 1; lReady && i < kDecoders; i++) lReady = lProgram.Expect("addDecoderInstance", {}, "");
    for (int i = 0; lReady && i < kDecoders; i++)
      lReady = lProgram.Expect("setDecoderParams", {std::to_string(i), DecoderAddress(i), "4001", "G2", "0"}, "");
    for (int i = 0; lReady && i < kDecoders; i++) {
      const std::string lIndex = std::to_string(i);
      lReady = lProgram.WaitFor("getDecoderState", {lIndex}, "0", 30000) &&
               vtest::WaitUntil([&] { return lProgram.Call("decoderStart", {lIndex}) == "" &&
                                      lProgram.WaitFor("getDecoderState", {lIndex}, "1", 3000); },
                         30000, 100);
      if (!lReady)
        fprintf(stderr, "decoder %d did not start (state %s)\n", i, lProgram.Call("getDecoderState", {lIndex}).c_str());
    }
    // The past in the ranking before the first new passing.
    std::map<std::string, int> lTeamOf;
    for (int t = 0; t < lTeams; t++) lTeamOf[TeamId(t)] = t;
    auto RankedLaps = [&] {
      int64_t lTotal = 0;
      for (const auto& lTeam : LapsOf(lProgram.Call("getClassement"), lTeamOf)) lTotal += lTeam.second;
      return lTotal;
    };
    lReady = lReady && vtest::WaitUntil([&] { return RankedLaps() >= lHistory; }, 300000, 100);
    if (!lReady) {
      fprintf(stderr, "the race is not ready (root kept: %s)\n", lRoot.c_str());
      return 1;
    }
    printf("race of %d teams with %lld passings already recorded (data.csv %.1f MB): read, started and ranked in"
           " %.1f s\n",
           lTeams, static_cast<long long>(lHistory), static_cast<double>(vtest::ReadFile(lRaceDir + "data.csv").size()) / 1e6,
           (NowNs() - lLoadStart) / 1e9);

    // Two phases: the decoders as fast as the program acknowledges them, then one passing in flight
    // at a time, so that the program receives them in time order.
    struct SPhase {
      const char* mName;
      int64_t mCount;
      bool mInOrder;
    };
    const SPhase kPhases[] = {{"four decoders, each as fast as acknowledged", lPassings, false},
                              {"one passing in flight, in time order", std::max<int64_t>(1, lPassings / 10), true}};
    int64_t lNext = lHistory;
    bool lAllSent = true;
    for (const SPhase& lPhase : kPhases) {
      lRace.Reset(lTeams, lNext, lPhase.mCount, lPhase.mInOrder);
      lNext += lPhase.mCount;
      SRankingPoller lPoller;
      lPoller.mProgram = &lProgram;
      lPoller.mTeams = lTeams;
      std::thread lPolling([&] { lPoller.Run(lNext); });
      const double lCpu0 = lProgram.CpuSeconds();
      const double lSeconds = lDecoders.SendAll(static_cast<int>(std::min<int64_t>(3600000, 60000 + lPhase.mCount * 200)));
      const double lCpu1 = lProgram.CpuSeconds();
      const bool lRanked = vtest::WaitUntil([&] { return lPoller.mLapsNow.load() >= lNext; }, 120000, 50);
      lPoller.mQuit = true;
      lPolling.join();
      lAllSent = lAllSent && lSeconds > 0 && lRanked;

      std::vector<double> lAckMs, lRankMs;
      for (int64_t k = lRace.miFirst; k < lRace.miEnd; k++) {
        const size_t i = lRace.Slot(k);
        if (!lRace.miSentNs[i]) continue;
        if (lRace.miAckNs[i]) lAckMs.push_back(Ms(lRace.miAckNs[i] - lRace.miSentNs[i]));
        const std::vector<int64_t>& lSeen = lPoller.mSeen[static_cast<size_t>(k % lTeams)];
        const size_t lLap = static_cast<size_t>(k / lTeams);
        if (lLap < lSeen.size()) lRankMs.push_back(Ms(lSeen[lLap] - lRace.miSentNs[i]));
      }
      const double lRate = lSeconds > 0 ? lPhase.mCount / lSeconds : 0;
      printf("Recorder program, %s: %lld passings in %.1f s: %.1f passings/s (%lld sent again)\n", lPhase.mName,
             static_cast<long long>(lPhase.mCount), std::fabs(lSeconds), lRate,
             static_cast<long long>(lRace.miResent.load()));
      printf("  -> ratio to the plain recording reader: %.5f (%.1f / %.0f passings/s)\n", lRate / lReference,
             lRate, lReference);
      printf("  Recorder CPU meanwhile: %.1f s, %.2f ms a passing (the ranking requests included)\n", lCpu1 - lCpu0,
             (lCpu1 - lCpu0) * 1000 / static_cast<double>(lPhase.mCount));
      printf("  acknowledgement (send to $VA): p50 %.1f ms, p90 %.1f ms, p99 %.1f ms, max %.1f ms\n",
             Percentile(lAckMs, 0.5), Percentile(lAckMs, 0.9), Percentile(lAckMs, 0.99), Percentile(lAckMs, 1.0));
      printf("  passing to ranking (send to the first getClassement answer showing the lap; %zu requests, median"
             " %.1f ms, p99 %.1f ms): p50 %.0f ms, p90 %.0f ms, p99 %.0f ms, max %.0f ms (%zu of %lld seen)\n",
             lPoller.mRequestMs.size(), Percentile(lPoller.mRequestMs, 0.5), Percentile(lPoller.mRequestMs, 0.99),
             Percentile(lRankMs, 0.5), Percentile(lRankMs, 0.9), Percentile(lRankMs, 0.99), Percentile(lRankMs, 1.0),
             lRankMs.size(), static_cast<long long>(lPhase.mCount));
    }
    for (int i = 0; i < kDecoders; i++) lProgram.Call("decoderStop", {std::to_string(i)});
    const int lExit = lProgram.Stop(60000);
    const int64_t lTotal = lNext;
    const SRecorded lRecorded = CheckDataFile(lRaceDir + "data.csv", lRace);
    const int lFrames = CountFrameFiles(lRoot + "data/");

    // Passings refused while the storage's queue was full get no acknowledgement: their decoder sends
    // them again.
    int lRefused = 0;
    const std::string lLog = vtest::ReadFile(lRoot + "Recorder.log");
    for (size_t at = 0; (at = lLog.find("due to FULL fifo", at)) != std::string::npos; at++) lRefused++;
    printf("  passings refused with the storage queue full (not acknowledged, sent again): %d\n", lRefused);
    printf("  data.csv: %lld passing lines for %lld passings; missing %lld, recorded twice %lld, unknown %lld;"
           " frame files left %d; program exit %d\n",
           static_cast<long long>(lRecorded.mLines), static_cast<long long>(lTotal),
           static_cast<long long>(lRecorded.mMissing), static_cast<long long>(lRecorded.mDoubled),
           static_cast<long long>(lRecorded.mUnknown), lFrames, lExit);
    const bool lSound = lAllSent && lRecorded.mRead && lRecorded.mMissing == 0 &&
                        lRecorded.mDoubled == 0 && lRecorded.mUnknown == 0 && lFrames == 0 && lExit == 0;
    if (!lSound) {
      printf("  FAULT: not every passing was acknowledged, ranked and recorded exactly once (root kept: %s)\n",
             lRoot.c_str());
      lResult = 1;
    }
  }
  printf("load average at end: %s\n", LoadAverage().c_str());
  if (lResult == 0 && !getenv("BENCH_RECORDER_KEEP")) {
    const std::string lCommand = "rm -rf '" + lRoot + "'";
    if (system(lCommand.c_str()) != 0) lResult = 1;
  }
  return lResult;
}
