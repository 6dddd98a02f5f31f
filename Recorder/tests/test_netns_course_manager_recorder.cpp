// The Recorder's course manager behind a real decoder link: the simulator playing a G2 decoder, its
// start, passings and stop recorded in data.csv, each passing acknowledged with "$VA".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "../../libMarlevo/tests/CourseManagerFixture.h"
#include "../../libMarlevo/tests/RaceBuilder.h"
#include "CCourseManager.h"
#include "RecorderDrivers.h"
#include "RecorderTestSupport.h"
#include "VelkorNetns.h"
#include "VelkorTest.h"

namespace {

using cm_test::Records;
using namespace race_test;

// The simulator with its console kept in a file, to see what it received.
class ConsoleQuillet {
 public:
  ConsoleQuillet(const std::vector<std::string>& aArgs, const std::string& aDir, const std::string& aConsole) {
    const std::string program = std::string(LAPTIMING_BINARY_DIR) + "/bin/Quillet";
    cPid = fork();
    if (cPid == 0) {
      const int out = open(aConsole.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int in[2];
      // Standard input stays open and silent: a byte on it would end the program.
      if (pipe(in) == 0) dup2(in[0], 0);
      if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
      }
      if (chdir(aDir.c_str()) != 0) _exit(120);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(program.c_str()));
      for (const std::string& a : aArgs) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(121);
    }
  }
  ~ConsoleQuillet() {
    if (cPid <= 0) return;
    kill(cPid, SIGKILL);
    waitpid(cPid, nullptr, 0);
  }
  ConsoleQuillet(const ConsoleQuillet&) = delete;
  ConsoleQuillet& operator=(const ConsoleQuillet&) = delete;

 private:
  pid_t cPid = -1;
};

// The decoder side's host whose course manager is the Recorder's.
class RecorderHostOnRace : public rtest::FakeHost {
 public:
  IRecorderCourseManager* GetRecorderCourseManager() override { return mRecorder->GetRecorderSide(); }
  CCourseManager* mRecorder = nullptr;
};

size_t CountOf(const std::string& aText, const std::string& aFragment) {
  size_t count = 0;
  for (size_t at = aText.find(aFragment); at != std::string::npos; at = aText.find(aFragment, at + 1)) ++count;
  return count;
}

TEST(NetnsRecorderCourseManager, G2PassingsAndEventsReachTheRaceAndAreAcknowledged) {
  VTEST_REQUIRE_NETNS();
  ASSERT_TRUE(rtest::QuilletChild::Available());
  const std::string address = rtest::FirstInterfaceAddress();
  ASSERT_FALSE(address.empty());

  vtest::TempDir root;
  const std::string dir = root.Path() + "/data/";
  mkdir(dir.c_str(), 0755);
  mkdir((dir + "M").c_str(), 0755);
  mkdir((dir + "M/R").c_str(), 0755);
  const std::string data = dir + "M/R/data.csv";
  vtest::WriteFile(dir + "M/names.csv", NamesText({{1, "Team one", "A", {"00000001"}}}));
  vtest::WriteFile(data, DataText({E(0, "raceStart")}));
  CIniFileCourseManagerHost iniHost((root.Path() + "/Recorder.ini").c_str());
  CCourseManager recorder(&iniHost, dir.c_str(), true);
  recorder.selectPlateau("M");
  recorder.selectActiveCourse("R");

  RecorderHostOnRace host;
  host.mRecorder = &recorder;
  host.Set("Decoder0", "DecoderIp", address);
  host.Set("Decoder0", "DecoderPort", "4001");
  const std::string console = root.Path() + "/quillet.txt";
  std::unique_ptr<ConsoleQuillet> quillet(new ConsoleQuillet({"--G2"}, root.Path(), console));
  CDecoderManagement::SetDriverFactory(&CreateRecorderDriver);
  struct FactoryReset {
    ~FactoryReset() { CDecoderManagement::SetDriverFactory(nullptr); }
  } factoryReset;
  std::unique_ptr<CDecoderManagement> manager(new CDecoderManagement(&host, 0));
  ASSERT_TRUE(vtest::WaitUntil([&] { return manager->GetDriver() && manager->IsConnected(); }, 15000));

  auto passings = [&] {
    size_t n = 0;
    for (const std::string& r : Records(data)) n += r.find("decoder") == std::string::npos && r.find("race") == std::string::npos;
    return n;
  };
  auto has = [&](const std::string& aPrefix) {
    for (const std::string& r : Records(data))
      if (r.compare(0, aPrefix.size(), aPrefix) == 0) return true;
    return false;
  };
  // A start sent while the simulator settles may be lost, as with a real decoder: start again.
  bool started = false;
  for (int attempt = 0; attempt < 5 && !started; ++attempt) {
    if (!vtest::WaitUntil([&] { return manager->Start(false) == 0; }, 5000)) continue;
    started = vtest::WaitUntil([&] { return has("decoderStart:0") && passings() >= 2; }, 6000, 50);
  }
  ASSERT_TRUE(started) << vtest::ReadFile(data) << vtest::ReadFile(console);
  // Every recorded passing was acknowledged.
  EXPECT_TRUE(vtest::WaitUntil([&] { return CountOf(vtest::ReadFile(console), "CMD::VALIDATE") >= 2; }, 5000))
      << vtest::ReadFile(console);
  EXPECT_EQ(CountOf(vtest::ReadFile(console), "CMD::INVALIDATE"), 0u);

  ASSERT_TRUE(vtest::WaitUntil([&] { return manager->Stop(false) == 0; }, 5000));
  EXPECT_TRUE(vtest::WaitUntil([&] { return has("decoderStop:0"); }, 6000, 50)) << vtest::ReadFile(data);

  // Without a race, the decoder's passings are refused with "$NV".
  ASSERT_TRUE(vtest::WaitUntil([&] { return manager->Start(false) == 0; }, 5000));
  recorder.unselectActiveCourse();
  EXPECT_TRUE(vtest::WaitUntil([&] { return CountOf(vtest::ReadFile(console), "CMD::INVALIDATE") >= 1; }, 10000))
      << vtest::ReadFile(console);
  manager.reset();
  quillet.reset();
}

}  // namespace
