// A busy race on the storage: 100 decoder passings pushed (each a durable frame), then the pass that
// applies them (1,000 passings/s at the monitor's 100 ms beat) to a race of 10,000 to 250,000
// passings (a 24-hour race of 600 teams), deletions of their frames included. Each push is measured
// against appending its 312 bytes to a file with one fdatasync, each pass against appending the same
// new lines to a copy of the race with one fdatasync, one after the other in the same run; figures
// are medians with the 10th and 90th percentiles. Also the bytes a pass writes (from /proc/self/io),
// and the passing-to-ranking latency with the monitor thread running and passings arriving at
// 1,000/s, then at 250/s.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CFileSystem.h"
#include "CBuffer.h"
#include "CourseDataStorage.h"
#include "DataFile.h"
#include "DisplayRanking.h"
#include "ResultsComputing.h"
#include "VelkorLog.h"

namespace {

using Clock = std::chrono::steady_clock;
const uint64_t kStart = 1700000000000ull;
const int kTeams = 600;
const int kPerPass = 100;
// Passing to ranking seen by a polling page: two monitor beats (100 ms) and one poll (10 ms).
const int kSeenGoalMs = 210;

double Ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

struct IoCounters {
  uint64_t wchar = 0;
  uint64_t writeBytes = 0;
};

IoCounters ReadIo() {
  IoCounters io;
  FILE* f = fopen("/proc/self/io", "r");
  if (!f) return io;
  char line[128];
  while (fgets(line, sizeof line, f)) {
    unsigned long long v = 0;
    if (sscanf(line, "wchar: %llu", &v) == 1) io.wchar = v;
    if (sscanf(line, "write_bytes: %llu", &v) == 1) io.writeBytes = v;
  }
  fclose(f);
  return io;
}

std::string Id(int team) {
  char id[16];
  snprintf(id, sizeof id, "%08d", team + 1);
  return id;
}

// A race of n passings: passing k by team k % 600, 345 ms apart (250,000 in 24 hours).
void WriteRace(const std::string& dir, int n) {
  std::string names = "#MVNAFV2\r\n#N\xC2\xB0 EQUIPE;NOM D'EQUIPE;CATEGORIE;ID TRANSPONDEUR\r\n";
  for (int t = 0; t < kTeams; ++t) names += std::to_string(t + 1) + ";Team " + std::to_string(t + 1) + ";A;" + Id(t) + ";\r\n";
  FILE* f = fopen((dir + "names.csv").c_str(), "wb");
  fwrite(names.data(), 1, names.size(), f);
  fclose(f);
  f = fopen((dir + "data.csv").c_str(), "wb");
  fputs("#MVDFV5\r\n#Index;RealTimeMS;RecordType;DiscontDecTime;Transp;DecIdx0;BclNum;BclQuality;Hits;Batt;"
        "ManuallyAdd;Ignore;Finisher;G3GPSTime;UTCTime;GPSQOrTranspType\r\n",
        f);
  // Written by the race itself on its first pass when local time is not UTC.
  fputs("#Current UTC to local time offset is 0 minutes\r\n", f);
  fprintf(f, "1;%llu;event;raceStart;2023-11-14T22:13:20Z\r\n", static_cast<unsigned long long>(kStart));
  for (int k = 0; k < n; ++k) {
    const uint64_t ms = 30000 + static_cast<uint64_t>(k) * 345;
    fprintf(f, "%d;%llu;transponder;%llu;%s;0;1;0;5;0;0;0;0;;2023-11-14T22:13:20Z;\r\n", k + 2,
            static_cast<unsigned long long>(kStart + ms), static_cast<unsigned long long>(ms + 1000000),
            Id(k % kTeams).c_str());
  }
  fclose(f);
}

CDataStorageCommand Passing(int k) {
  CDataStorageCommand c;
  memset(&c, 0, sizeof c);
  c.miCommand = DataStorageCmd_AddTransponder;
  c.mi64Time = static_cast<int64_t>(30000 + static_cast<uint64_t>(k) * 345 + 1000000);
  snprintf(c.mszText, sizeof c.mszText, "%s", Id(k % kTeams).c_str());
  snprintf(c.mszBclNum, sizeof c.mszBclNum, "1");
  c.mucHits = 5;
  return c;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

// Appends the bytes to the file and flushes them: the reference of every figure.
double AppendDataSync(const std::string& aPath, const char* apBytes, size_t aiLength) {
  const auto start = Clock::now();
  const int fd = open(aPath.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (write(fd, apBytes, aiLength) != static_cast<ssize_t>(aiLength)) fprintf(stderr, "short write\n");
  fdatasync(fd);
  close(fd);
  return Ms(start, Clock::now());
}

// Median with the spread of the middle 80 %.
std::string Figure(const std::vector<double>& aValues, const char* aiszUnit) {
  char text[128];
  snprintf(text, sizeof text, "%.3g%s (p10 %.3g, p90 %.3g)", Percentile(aValues, 0.5), aiszUnit,
           Percentile(aValues, 0.1), Percentile(aValues, 0.9));
  return text;
}

void PassesAt(const std::string& root, int size, bool report) {
  const std::string data = root + "data/";
  const std::string race = data + "M/R/";
  CFileSystem::DirCreate(data.c_str());
  CFileSystem::DirCreate((data + "M/").c_str());
  CFileSystem::DirCreate(race.c_str());
  WriteRace(race, size);
  CCourseDataStorage* storage = new CCourseDataStorage(data.c_str(), true);
  storage->SetNamesAssociationFile((race + "names.csv").c_str());
  storage->SetConfigFile((race + "race.conf").c_str());
  storage->SetDataFile((race + "data.csv").c_str());
  auto t0 = Clock::now();
  storage->RunOnePass();
  const double firstLoad = Ms(t0, Clock::now());
  // The references: a copy that only ever gets the new lines appended, and a file that gets each
  // 312-byte command appended, in the same directories as the storage's own files.
  CFileSystem::FileCopy((race + "data.csv").c_str(), (race + "reference.csv").c_str());
  const std::string commands = data + "reference.frames";

  const int passes = 20;
  // Per pass: the pass (apply, durable write, status, ranking, frame deletions) and its reference;
  // per push: the push and its reference, measured one after the other.
  std::vector<double> passMs, refMs, passRatio, pushMs, pushRefMs, pushRatio, totalRatio;
  std::vector<double> passBytes, passWchar, refBytes, suffixBytes;
  int k = size;
  for (int p = 0; p < passes + 1; ++p) {
    double pushSum = 0, pushRefSum = 0;
    for (int i = 0; i < kPerPass; ++i) {
      const CDataStorageCommand command = Passing(k++);
      auto a = Clock::now();
      storage->PushDataFile(command, false);
      const double push = Ms(a, Clock::now());
      const double reference = AppendDataSync(commands, reinterpret_cast<const char*>(&command), sizeof command);
      pushSum += push;
      pushRefSum += reference;
      if (p == 0) continue;
      pushMs.push_back(push);
      pushRefMs.push_back(reference);
      pushRatio.push_back(push / reference);
    }
    struct stat before;
    stat((race + "data.csv").c_str(), &before);
    const IoCounters io0 = ReadIo();
    auto a = Clock::now();
    storage->RunOnePass();  // status and ranking of the previous batch, apply and write this one, delete its frames
    auto b = Clock::now();
    const IoCounters io1 = ReadIo();
    struct stat after;
    stat((race + "data.csv").c_str(), &after);
    // The same new lines appended to the reference with one fdatasync.
    const uint64_t added = static_cast<uint64_t>(after.st_size - before.st_size);
    std::string lines(added, 0);
    int fd = open((race + "data.csv").c_str(), O_RDONLY);
    if (pread(fd, &lines[0], added, before.st_size) != static_cast<ssize_t>(added)) fprintf(stderr, "short read\n");
    close(fd);
    const IoCounters io2 = ReadIo();
    const double reference = AppendDataSync(race + "reference.csv", lines.data(), lines.size());
    const IoCounters io3 = ReadIo();
    if (p == 0) continue;  // the first pass also settles the race's first write
    passMs.push_back(Ms(a, b));
    refMs.push_back(reference);
    passRatio.push_back(Ms(a, b) / reference);
    totalRatio.push_back((pushSum + Ms(a, b)) / (pushRefSum + reference));
    passBytes.push_back(static_cast<double>(io1.writeBytes - io0.writeBytes));
    passWchar.push_back(static_cast<double>(io1.wchar - io0.wchar));
    refBytes.push_back(static_cast<double>(io3.writeBytes - io2.writeBytes));
    suffixBytes.push_back(static_cast<double>(added));
  }
  auto median = [](const std::vector<double>& v) { return Percentile(v, 0.5); };
  // The display ranking of the whole race, as a web page asks for it after a change.
  auto r0 = Clock::now();
  storage->ObtainExternalAccessSemaphore(false, 2000);
  CResultsComputing results;
  results.ComputeAll(storage, false);
  storage->ReleaseExternalAccessSemaphore();
  const double rankingMs = Ms(r0, Clock::now());
  struct stat st;
  stat((race + "data.csv").c_str(), &st);
  if (report) {
    printf("race of %d passings (data.csv %.1f MB; first read and status pass %.0f ms; full ranking %.1f ms)\n", size,
           st.st_size / 1e6, firstLoad, rankingMs);
    printf("  push of one passing (durable frame): %s; append+fdatasync of its 312 bytes: %s\n",
           Figure(pushMs, " ms").c_str(), Figure(pushRefMs, " ms").c_str());
    printf("    -> ratio push / append+fdatasync %s, goal <= 2\n", Figure(pushRatio, "").c_str());
    printf("  whole pass (apply %d + durable write + status + ranking + %d frame deletions): %s;\n"
           "  append+fdatasync of the same lines: %s\n",
           kPerPass, kPerPass, Figure(passMs, " ms").c_str(), Figure(refMs, " ms").c_str());
    printf("    -> ratio whole pass / append+fdatasync %s, goal <= 3\n", Figure(passRatio, "").c_str());
    printf("  the road of %d passings (%d pushes and their pass) / (%d appends+fdatasync of 312 B and one of the"
           " lines): %s\n",
           kPerPass, kPerPass, kPerPass, Figure(totalRatio, "").c_str());
    printf("  changed end %.0f B; written per pass: write() %.0f B, to storage %.0f B (reference %.0f B)"
           "  -> %.2f of (4 x changed end + 64 KiB), goal <= 1\n",
           median(suffixBytes), median(passWchar), median(passBytes), median(refBytes),
           std::max(median(passWchar), median(passBytes)) / (4 * median(suffixBytes) + 65536));
  }
  storage->Release();
}

void Latency(const std::string& root, int size, int perSecond) {
  const std::string data = root + "data/";
  const std::string race = data + "M/R/";
  WriteRace(race, size);
  CCourseDataStorage* storage = new CCourseDataStorage(data.c_str(), true);
  storage->SetNamesAssociationFile((race + "names.csv").c_str());
  storage->SetConfigFile((race + "race.conf").c_str());
  storage->SetDataFile((race + "data.csv").c_str());
  storage->RunOnePass();
  struct Shared {
    CCourseDataStorage* storage;
    std::mutex mutex;
    // The k-th passing arrives at start + k gaps whether or not a producer is free to push it then.
    Clock::time_point start;
    std::chrono::microseconds gap;
    size_t fed = 0;
    std::vector<double> latency;
    size_t ranked = 0;
    unsigned base = 0;
  } shared;
  shared.storage = storage;
  storage->ObtainExternalAccessSemaphore(false, 2000);
  shared.base = storage->GetDataFile()->GetElements()->count();
  storage->ReleaseExternalAccessSemaphore();
  storage->SetCallbackFunction(
      [](void* user, unsigned code, void*) -> VELKORERR {
        Shared* s = static_cast<Shared*>(user);
        if (code != 1) return VELKORERR_Success;
        s->storage->ObtainExternalAccessSemaphore(false, 2000);
        const size_t count = s->storage->GetDataFile()->GetElements()->count() - s->base;
        s->storage->ReleaseExternalAccessSemaphore();
        const auto now = Clock::now();
        std::lock_guard<std::mutex> lock(s->mutex);
        while (s->ranked < count && s->ranked < s->fed) {
          s->latency.push_back(Ms(s->start + static_cast<int>(s->ranked) * s->gap, now));
          ++s->ranked;
        }
        return VELKORERR_Success;
      },
      &shared);
  storage->Open();
  const int total = 3 * perSecond;
  const std::chrono::microseconds gap(1000000 / perSecond);
  // A push waits for its flush: enough producers that the pace is kept while the disk allows (pushes
  // arriving together share the directory's flush).
  const int producers = 8;
  std::atomic<int> next{0};
  const auto start = Clock::now();
  {
    std::lock_guard<std::mutex> guard(shared.mutex);
    shared.start = start;
    shared.gap = gap;
  }
  std::atomic<int> late{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < producers; ++t) {
    threads.emplace_back([&] {
      for (;;) {
        const int k = next++;
        if (k >= total) return;
        const auto due = start + k * gap;
        if (Clock::now() > due + std::chrono::milliseconds(5)) late++;
        std::this_thread::sleep_until(due);
        {
          std::lock_guard<std::mutex> guard(shared.mutex);
          shared.fed++;
        }
        storage->PushDataFile(Passing(size + k), true);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const double feedSeconds = Ms(start, Clock::now()) / 1000;
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard<std::mutex> lock(shared.mutex);
      if (shared.latency.size() >= static_cast<size_t>(total)) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  storage->Close();
  while (storage->TaskIsRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::lock_guard<std::mutex> lock(shared.mutex);
  printf("latency, race of %d passings, %d passings fed at %.0f/s (paced at %d/s, %d pushed over 5 ms late): "
         "passing to ranking p50 %.0f ms, p90 %.0f ms, p99 %.0f ms, max %.0f ms (%zu ranked)\n",
         size, total, total / feedSeconds, perSecond, late.load(), Percentile(shared.latency, 0.5),
         Percentile(shared.latency, 0.9), Percentile(shared.latency, 0.99), Percentile(shared.latency, 1.0),
         shared.latency.size());
  storage->Release();
}

// A page polling the ranking every 10 ms while passings come at a steady pace into a 250,000-passing
// race (the Recorder's storage thread running): the time from a passing's due time to its line in
// data.csv with the page polling, against the same without it, in alternating phases of one run; and
// the time from a passing's due time to the first ranking text the page made that holds it. The page
// keeps its text until the storage reports a change, as the course manager does. Run last, or alone
// with "page" as argument.
void PollingPage(const std::string& dir, int size) {
  const std::string race = dir + "data/M/R/";
  WriteRace(race, size);
  CCourseDataStorage* storage = new CCourseDataStorage((dir + "data/").c_str(), true);
  storage->SetNamesAssociationFile((race + "names.csv").c_str());
  storage->SetConfigFile((race + "race.conf").c_str());
  storage->SetDataFile((race + "data.csv").c_str());
  storage->RunOnePass();
  struct Page {
    std::mutex mutex;
    bool cached = false;
  } page;
  storage->SetCallbackFunction(
      [](void* user, unsigned, void*) -> VELKORERR {
        Page* p = static_cast<Page*>(user);
        std::lock_guard<std::mutex> lock(p->mutex);
        p->cached = false;
        return VELKORERR_Success;
      },
      &page);
  storage->Open();
  HeadersConfig_t web{};
  web.miKind = -1;
  web.mbRank = web.mbTeamNumber = web.mbTeamName = web.mbTeamCategory = true;
  web.mbBestTime = web.mbNbTours = web.mbEcartPrev = web.mbEcartPremier = web.mbPassedRaceStop = true;
  CAffichageClassement ranking;
  // The page was open before: its first text, computed from the whole race, is not measured.
  {
    CBuffer text(0);
    ranking.Dump("M", "R", storage, &text, BufferFormat_Pipe, BufferOrder_Display, &web);
  }
  int next = size;
  for (int perSecond : {7, 50}) {
    std::vector<double> with, without, seen;
    for (int phase = 0; phase < 4; ++phase) {
      const bool polling = phase % 2 == 1;
      const int count = perSecond * 4;
      const std::chrono::microseconds gap(1000000 / perSecond);
      std::vector<Clock::time_point> due(static_cast<size_t>(count));
      std::atomic<bool> stop{false};
      std::atomic<int> lastCovered{-1};
      std::mutex seenMutex;
      const int first = next;
      // The page: its text is made again when the storage told of a change; it notes which passings it held.
      std::thread pageThread([&] {
        while (polling && !stop) {
          bool build = false;
          {
            std::lock_guard<std::mutex> lock(page.mutex);
            build = !page.cached;
            page.cached = true;
          }
          if (build) {
            storage->ObtainExternalAccessSemaphore(false, 2000);
            const int held = static_cast<int>(storage->GetDataFile()->GetElements()->count()) - 1 - size;
            storage->ReleaseExternalAccessSemaphore();
            CBuffer text(0);
            ranking.Dump("M", "R", storage, &text, BufferFormat_Pipe, BufferOrder_Display, &web);
            const auto now = Clock::now();
            std::lock_guard<std::mutex> lock(seenMutex);
            for (int k = lastCovered + 1; k < held - (first - size) && k < count; ++k) {
              seen.push_back(Ms(due[static_cast<size_t>(k)], now));
              lastCovered = k;
            }
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      });
      // data.csv's new lines, read from its end as they come.
      std::vector<double>& latency = polling ? with : without;
      std::thread watcher([&] {
        int fd = open((race + "data.csv").c_str(), O_RDONLY);
        struct stat st;
        fstat(fd, &st);
        off_t offset = st.st_size;
        int lines = 0;
        std::vector<char> buffer(1 << 16);
        while (lines < count && !(stop && lines >= count)) {
          const ssize_t got = pread(fd, buffer.data(), buffer.size(), offset);
          if (got > 0) {
            const auto now = Clock::now();
            for (ssize_t i = 0; i < got; ++i)
              if (buffer[static_cast<size_t>(i)] == '\n' && lines < count) latency.push_back(Ms(due[static_cast<size_t>(lines++)], now));
            offset += got;
          } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          if (stop && got <= 0) break;
        }
        close(fd);
      });
      const auto start = Clock::now() + std::chrono::milliseconds(20);
      for (int k = 0; k < count; ++k) due[static_cast<size_t>(k)] = start + k * gap;
      for (int k = 0; k < count; ++k) {
        std::this_thread::sleep_until(due[static_cast<size_t>(k)]);
        storage->PushDataFile(Passing(next++), true);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      stop = true;
      pageThread.join();
      watcher.join();
    }
    printf("polling page (every 10 ms), %d passings/s into %d passings: to data.csv p50 %.0f ms, p90 %.0f ms "
           "with the page against p50 %.0f ms, p90 %.0f ms without: ratios p50 %.2f, p90 %.2f (%zu/%zu passings); "
           "passing to ranking seen by the page p50 %.0f ms, p90 %.0f ms, p99 %.0f ms, max %.0f ms (%zu) -> p99 / "
           "(two beats + one poll, %d ms) %.2f, goal <= 1\n",
           perSecond, size, Percentile(with, 0.5), Percentile(with, 0.9), Percentile(without, 0.5),
           Percentile(without, 0.9), Percentile(with, 0.5) / Percentile(without, 0.5),
           Percentile(with, 0.9) / Percentile(without, 0.9), with.size(), without.size(), Percentile(seen, 0.5),
           Percentile(seen, 0.9), Percentile(seen, 0.99), Percentile(seen, 1.0), seen.size(), kSeenGoalMs,
           Percentile(seen, 0.99) / kSeenGoalMs);
  }
  storage->Close();
  while (storage->TaskIsRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  storage->Release();
}

}  // namespace

int main(int argc, char** argv) {
  SetLogSystemEnableConsoleOutput(0);
  setenv("TZ", "UTC", 1);
  char root[] = "/tmp/bench-race-storage-XXXXXX";
  if (!mkdtemp(root)) return 1;
  const std::string base = std::string(root) + "/";
  if (argc > 1 && !strcmp(argv[1], "page")) {
    const std::string dir = base + "page/";
    for (const char* sub : {"", "data/", "data/M/", "data/M/R/"}) CFileSystem::DirCreate((dir + sub).c_str());
    PollingPage(dir, 250000);
    return system((std::string("rm -rf '") + root + "'").c_str()) == 0 ? 0 : 1;
  }
  int run = 0;
  for (int size : {10000, 100000, 250000}) {
    const std::string dir = base + std::to_string(run++) + "/";
    CFileSystem::DirCreate(dir.c_str());
    PassesAt(dir, size, true);
  }
  // At the asked 1,000 a second, then at 250 a second.
  for (int perSecond : {1000, 250}) {
    const std::string dir = base + "latency" + std::to_string(perSecond) + "/";
    for (const char* sub : {"", "data/", "data/M/", "data/M/R/"}) CFileSystem::DirCreate((dir + sub).c_str());
    Latency(dir, 250000, perSecond);
  }
  {
    const std::string dir = base + "page/";
    for (const char* sub : {"", "data/", "data/M/", "data/M/R/"}) CFileSystem::DirCreate((dir + sub).c_str());
    PollingPage(dir, 250000);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string command = std::string("rm -rf '") + root + "'";
  if (system(command.c_str()) != 0) return 1;
  return 0;
}
