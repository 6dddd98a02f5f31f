// The Recorder's course manager: decoded commands become storage commands that the monitor applies to
// data.csv, with the acknowledgement due to each kind of decoder; the refusal without a race; frame
// files while commands wait; the clock barrier of a decoder restart; G3 replays recorded once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../../libMarlevo/tests/CourseManagerFixture.h"
#include "../../libMarlevo/tests/RaceBuilder.h"
#include "CCourseManager.h"
#include "CFileSystem.h"
#include "CeresCommands.h"
#include "CourseDataStorage.h"
#include "VelkorTest.h"
#include "cmd_P.h"

namespace {

using cm_test::Records;
using namespace race_test;

// A directory that cannot be opened gives an empty list, so callers cannot tell it from one
// without frame files.
std::vector<std::string> FramesIn(const std::string& directory) {
  std::vector<std::string> names;
  void* handle = nullptr;
  if (CFileSystem::DirOpen(directory.c_str(), &handle) != VELKORERR_Success) return names;
  char name[300];
  while (CFileSystem::DirEnum(handle, name, sizeof name) == VELKORERR_Success)
    if (!strncmp(name, "frame.", 6)) names.push_back(name);
  CFileSystem::DirClose(&handle);
  return names;
}


// A Recorder course manager on a temporary root; meeting "M" with race "R" holding the given records.
struct RecorderRace {
  // Members are built in this order and destroyed in reverse: the paths need the root, the host
  // needs the INI path, and the manager, which is given the host's address, goes before both the
  // host and the directory.
  vtest::TempDir root;
  std::string ini = root.Path() + "/Recorder.ini";
  CIniFileCourseManagerHost host{ini.c_str()};
  std::unique_ptr<CCourseManager> manager;
  std::string data = root.Path() + "/data/M/R/data.csv";

  // Writes the meeting and race files first and makes the manager afterwards, so that it finds
  // them on disk. With aSelect false the files exist but no race is selected, which is the state
  // in which commands are refused.
  explicit RecorderRace(const std::vector<Rec>& aRecords = {E(0, "raceStart")}, bool aSelect = true) {
    const std::string dir = root.Path() + "/data/";
    mkdir(dir.c_str(), 0755);
    mkdir((dir + "M").c_str(), 0755);
    mkdir((dir + "M/R").c_str(), 0755);
    vtest::WriteFile(dir + "M/names.csv", NamesText({{1, "Team one", "A", {"00000001"}}}));
    vtest::WriteFile(data, DataText(aRecords));
    manager.reset(new CCourseManager(&host, dir.c_str(), true));
    if (aSelect) {
      // The meeting is selected before the race, as "R" is a directory inside "M".
      manager->selectPlateau("M");
      manager->selectActiveCourse("R");
    }
  }
  // Hands the command over as a decoder thread does; the answer's keyword, "" for none.
  std::string Process(CCeresCommand* aCommand, DecoderType aType = DecoderType_BeChronizedG2, unsigned aIndex = 0,
                      int* aoResult = nullptr) {
    // Starts as null, so a call that sets no answer ends in the empty keyword.
    CCeresCommand* answer = nullptr;
    const int result = manager->ProcessDecoderCommand(aIndex, aType, aCommand, &answer);
    // The manager does not take the command over, so it is deleted here whatever the result. A
    // null command is fine too, as deleting null does nothing.
    delete aCommand;
    if (aoResult) *aoResult = result;
    // The keyword is copied into a string because the answer that holds it is deleted next.
    std::string keyword = answer ? answer->GetKeyword() : "";
    delete answer;
    return keyword;
  }
  // Records are written by the monitor some time after Process returns, so tests poll for them.
  // The count includes the records the race began with, and more than aCount also passes; a test
  // that needs an exact number checks it afterwards.
  bool WaitFor(size_t aCount) {
    return vtest::WaitUntil([&] { return Records(data).size() >= aCount; }, 5000, 20);
  }
  std::string Frames() { return manager->GetCourseDataStorage()->GetFramesDirectory(); }
};

// Every element of data.csv as a fresh reader sees it.
struct FileView {
  CDataFile file;
  explicit FileView(const std::string& aPath) : file(aPath.c_str()) { file.ReadFile(); }
  // Returns the file's own elements in file order; they are to be used only while this view lives
  // and are not deleted by the caller.
  std::vector<CCourseEvent*> Events(const char* aName) {
    std::vector<CCourseEvent*> out;
    for (auto it = file.GetElements()->begin(); it != file.GetElements()->end(); ++it)
      if (CCourseEvent* e = dynamic_cast<CCourseEvent*>(*it))
        if (!strcmp(e->GetEventName(), aName)) out.push_back(e);
    return out;
  }
  // Without a name it returns every passing, with one only the passings of that transponder.
  std::vector<CTransponderInfo*> Passings(const char* aName = nullptr) {
    std::vector<CTransponderInfo*> out;
    for (auto it = file.GetElements()->begin(); it != file.GetElements()->end(); ++it)
      if (CTransponderInfo* p = dynamic_cast<CTransponderInfo*>(*it))
        if (!aName || !strcmp(p->GetTransponderName(), aName)) out.push_back(p);
    return out;
  }
};

TEST(RecorderCourseManager, MessagesBecomeDecoderEventsCommentsAndLoopPower) {
  vtest::NoUnexpectedAssertions guard;
  RecorderRace race;
  struct Case {
    CCeresCommand* command;
    DecoderType type;
    unsigned index;
    std::string event;  // event name in data.csv
    std::string extra;  // its extra data
  };
  // The extra data of a decoder event is the index counted from 0, while the texts show it counted
  // from 1: index 0 reads "Decodeur 1". Three fields, "A;B;C", keep only the last one; otherwise
  // each semicolon becomes a space, so "BATTERY;LOW;" ends in a space. A T message reports a
  // restart as "STARTED", an M message as "RESTART".
  const std::vector<Case> cases = {
      {new cmd_M("START"), DecoderType_BeChronizedG2, 0, "decoderStart", "0"},
      {new cmd_M("RESTART"), DecoderType_BeChronizedG2, 1, "decoderRestart", "1"},
      {new cmd_M("STOP"), DecoderType_BeChronizedG2, 2, "decoderStop", "2"},
      {new cmd_T("START;123456;"), DecoderType_BeChronizedG3, 3, "decoderStart", "3"},
      {new cmd_T("STARTED;123456;"), DecoderType_BeChronizedG3, 4, "decoderRestart", "4"},
      {new cmd_T("STOP;654321;"), DecoderType_BeChronizedG3, 5, "decoderStop", "5"},
      {new cmd_M("A;B;C"), DecoderType_BeChronizedG2, 0, "comment", "Decodeur 1 : C"},
      {new cmd_M("A;B"), DecoderType_BeChronizedG2, 0, "comment", "Decodeur 1 : A B"},
      {new cmd_T("BATTERY;LOW;"), DecoderType_BeChronizedG3, 0, "comment", "Decodeur 1 : BATTERY LOW "},
      {new cmd_O("BO", "SE", 2, 7, 0, 'a', 'b', 'c'), DecoderType_BeChronizedG2, 1, "loopPower",
       "Decodeur 2, LoopID 2 : Power 7"},
  };
  for (const Case& c : cases) {
    // Begins at -1, so the 0 checked below must have come from the call.
    int result = -1;
    EXPECT_EQ(race.Process(c.command, c.type, c.index, &result), "") << c.event << " " << c.extra;
    EXPECT_EQ(result, 0);
  }
  // Options other than a loop power, and commands that are not recorded, change nothing.
  race.Process(new cmd_O("TR", "SG", 1));
  // Capturing begins after the option command, so the two messages counted below come from the CK
  // command and the null one.
  vtest::LogCapture log;
  race.Process(new cmd_CK(5));
  race.Process(nullptr);
  EXPECT_EQ(log.Count("Received unmanaged command from loop inside CourseManager"), 2u);

  // One record is the initial raceStart, so the ten cases make eleven.
  ASSERT_TRUE(race.WaitFor(1 + cases.size())) << ::testing::PrintToString(Records(race.data));
  const std::vector<std::string> records = Records(race.data);
  // The wait accepts a larger count, so equality is checked here: an ignored command that left a
  // record would make it twelve or more.
  ASSERT_EQ(records.size(), 1 + cases.size());
  FileView view(race.data);
  // The commands were deleted by Process; only the expected texts of the table may be read in this
  // second pass.
  for (const Case& c : cases) {
    bool found = false;
    // Several cases share an event name, three of them "comment", so one event with the right
    // extra data is enough.
    for (CCourseEvent* e : view.Events(c.event.c_str())) found |= c.extra == e->GetExtraData();
    EXPECT_TRUE(found) << c.event << " with " << c.extra << " in " << vtest::ReadFile(race.data);
  }
}

TEST(RecorderCourseManager, PassingsCarryEveryFieldAndTheAcknowledgementOfTheirDecoder) {
  vtest::NoUnexpectedAssertions guard;
  RecorderRace race;
  // Each kind of decoder has its own acknowledgement: G2 and both Chronelec kinds get $VA, a G3
  // gets no answer at all although its passing is recorded just the same.
  EXPECT_EQ(race.Process(cmd_P::NewG2(3, "12345678", 17, 2, 60000, false), DecoderType_BeChronizedG2, 0), "$VA");
  EXPECT_EQ(race.Process(cmd_P::NewG3(9, 4, "76543210", 88, 3, "220501", "5", "160000000", 61000, 12),
                         DecoderType_BeChronizedG3, 1),
            "");
  EXPECT_EQ(race.Process(cmd_P::NewChronelecWithBattery("2.1", "44444444", 77, 1, 62000, 9),
                         DecoderType_Chronelec2009, 2),
            "$VA");
  EXPECT_EQ(race.Process(cmd_P::NewChronelecRFID("5.2", "55555555", 63000, 4), DecoderType_ChronelecRFID2023, 3), "$VA");
  // The raceStart and the four passings.
  ASSERT_TRUE(race.WaitFor(5)) << vtest::ReadFile(race.data);
  // Frame files have to disappear once their passings are applied. They get a wait of their own
  // because the records may be visible before the last file is gone.
  ASSERT_TRUE(vtest::WaitUntil([&] { return FramesIn(race.Frames()).empty(); }, 5000));

  FileView view(race.data);
  struct Expected {
    std::string name, loop, gps, gpsqOrType;
    unsigned decoder, quality, hits, battery;
  };
  // The G2 loop number is padded to two digits, 3 becoming "03", while Chronelec loops stay text
  // such as "2.1". A G3 joins date and time with an underscore and keeps its GPS quality in the
  // field where the others carry a type tag. What a decoder does not send is 0, as the quality of
  // G2 and RFID passings.
  const std::vector<Expected> expected = {
      {"12345678", "03", "", "G2", 0, 0, 17, 2},
      {"76543210", "04", "220501_160000000", "5", 1, 88, 12, 3},
      {"44444444", "2.1", "", "CHBAT", 2, 77, 9, 1},
      {"55555555", "5.2", "", "CHRFID", 3, 0, 4, 0},
  };
  for (const Expected& e : expected) {
    std::vector<CTransponderInfo*> found = view.Passings(e.name.c_str());
    // Exactly one: a passing recorded twice would fail here even though the wait above let it
    // through.
    ASSERT_EQ(found.size(), 1u) << e.name << "\n" << ::testing::PrintToString(Records(race.data)) << view.Passings().size() << " " << view.file.GetElements()->count();
    CTransponderInfo* p = found[0];
    EXPECT_STREQ(p->GetBclNum(), e.loop.c_str()) << e.name;
    EXPECT_STREQ(p->GetG3GPSTime(), e.gps.c_str()) << e.name;
    EXPECT_STREQ(p->GetGPSQOrTranspType(), e.gpsqOrType.c_str()) << e.name;
    EXPECT_EQ(p->ciDecoderIndex, e.decoder) << e.name;
    EXPECT_EQ(p->ciBclQuality, e.quality) << e.name;
    EXPECT_EQ(p->ciHits, e.hits) << e.name;
    EXPECT_EQ(p->ciBatt, e.battery) << e.name;
  }
}

TEST(RecorderCourseManager, WithoutRaceEveryCommandIsRefusedSilently) {
  vtest::NoUnexpectedAssertions guard;
  RecorderRace race({E(0, "raceStart")}, false);
  vtest::LogCapture log;
  std::vector<CCeresCommand*> commands = {cmd_P::NewG2(1, "12345678", 5, 2, 1000, false), new cmd_M("START"),
                                          new cmd_T("STOP;1;"), new cmd_VA(), new cmd_CK(1)};
  for (CCeresCommand* command : commands) {
    // Begins at 0, the value of an accepted command, so the refusal has to set it to 1.
    int result = 0;
    EXPECT_EQ(race.Process(command, DecoderType_BeChronizedG2, 0, &result), "");
    EXPECT_EQ(result, 1);
  }
  // A refused passing must not leave a frame file behind, or it could be taken for one still
  // waiting to be recorded.
  EXPECT_TRUE(FramesIn(race.Frames()).empty());
  // The streamed part is evaluated only when the check fails, so the first message is never read
  // from an empty list.
  EXPECT_TRUE(log.Messages().empty()) << log.Messages()[0];
}

TEST(RecorderCourseManager, ValidationRequestIsAnsweredNotValidated) {
  RecorderRace race;
  vtest::LogCapture log;
  // $NV is the answer even though a race is selected and nothing is waiting. Without a race the
  // same request gets no answer.
  EXPECT_EQ(race.Process(new cmd_VA()), "$NV");
  EXPECT_TRUE(log.Contains("VALIDATE asked from decoder: may be a previous crash? => INVALIDATES"));
  EXPECT_TRUE(FramesIn(race.Frames()).empty());
}

TEST(RecorderCourseManager, FrameFilesWaitForTheMonitorAndAFullQueueIsNotAcknowledged) {
  RecorderRace race;
  ASSERT_TRUE(race.WaitFor(1));
  CCourseDataStorage* storage = race.manager->GetCourseDataStorage();
  // Holding the storage keeps the monitor from applying anything.
  ASSERT_EQ(storage->ObtainExternalAccessSemaphore(false, 5000), VELKORERR_Success);
  vtest::LogCapture log;
  const unsigned queueSize = CCourseDataStorage::QueueSize;
  // Each passing has its own transponder and time, from 10000000 at 1000 ms upwards, so none can
  // be dropped as a repetition of another. All are acknowledged although none is in data.csv yet.
  for (unsigned i = 0; i < queueSize; ++i)
    EXPECT_EQ(race.Process(cmd_P::NewG2(1, std::to_string(10000000 + i).c_str(), 5, 2, 1000 + i, false)), "$VA")
        << i;
  // Until the monitor applies it, each acknowledged passing has its own frame file.
  EXPECT_EQ(FramesIn(race.Frames()).size(), queueSize);
  // One more than the queue holds: the empty answer tells the decoder nothing was taken, and the
  // warning is logged once.
  EXPECT_EQ(race.Process(cmd_P::NewG2(1, "99999999", 5, 2, 900000, false)), "");
  EXPECT_EQ(log.Count("Warning: We did not write transponder to file due to FULL fifo. You may encounter repetitions :'("),
            1u);
  // The count is unchanged, so the refused passing left no frame file.
  EXPECT_EQ(FramesIn(race.Frames()).size(), queueSize);
  // Has to come before the waits below, because the monitor cannot empty the queue while the
  // storage is held here.
  storage->ReleaseExternalAccessSemaphore();

  ASSERT_TRUE(vtest::WaitUntil([&] { return FramesIn(race.Frames()).empty(); }, 10000));
  ASSERT_TRUE(race.WaitFor(1 + queueSize));
  FileView view(race.data);
  EXPECT_EQ(view.Passings().size(), queueSize);
  // The refused passing is not added later either, once there is room again.
  EXPECT_TRUE(view.Passings("99999999").empty());
}

TEST(RecorderCourseManager, PassingsAfterADecoderRestartAreTimedFromTheRestart) {
  // The race and the decoders' first starts lie in the past; the restart happens now.
  RecorderRace race({E(0, "raceStart"), E(0, "decoderStart", "0"), E(30, "decoderStart", "1")});
  // Sent before the restart, so it is timed from decoder 0's first start: start + 100000 ms.
  race.Process(cmd_P::NewG2(1, "11111111", 5, 2, 100000, false));
  // Three initial records and this passing. Waiting here fixes the order in the file: the passing
  // is recorded before the restart is sent.
  ASSERT_TRUE(race.WaitFor(4));
  race.Process(new cmd_M("RESTART"));
  // The restart must be on file too before the next passings are sent, as they are to be timed
  // with it in place.
  ASSERT_TRUE(race.WaitFor(5));
  // The restarted clock: a later passing with a small decoder time, and one from another decoder.
  race.Process(cmd_P::NewG2(1, "22222222", 5, 2, 200000, false));
  race.Process(cmd_P::NewG2(1, "33333333", 5, 2, 150000, false), DecoderType_BeChronizedG2, 1);
  // Seven records: the five so far and one passing from each decoder.
  ASSERT_TRUE(race.WaitFor(7));

  FileView view(race.data);
  ASSERT_EQ(view.Events("decoderRestart").size(), 1u);
  // The restart took its time from the clock during this test, so the expected values are worked
  // out from what the file holds.
  const uint64_t restart = view.Events("decoderRestart")[0]->GetRealTimeMS();
  const uint64_t start = view.Events("decoderStart")[0]->GetRealTimeMS();
  // Events come in file order, so index 1 is the start of decoder 1, given 30 after that of
  // decoder 0.
  const uint64_t start1 = view.Events("decoderStart")[1]->GetRealTimeMS();
  ASSERT_EQ(view.Passings("11111111").size(), 1u);
  EXPECT_EQ(view.Passings("11111111")[0]->GetRealTimeMS(), start + 100000);
  ASSERT_EQ(view.Passings("22222222").size(), 1u);
  // The 200000 ms count from the restart; counted from the first start they would give a time far
  // in the past.
  EXPECT_EQ(view.Passings("22222222")[0]->GetRealTimeMS(), restart + 200000);
  // Another decoder's clock did not restart, and runs from its own start.
  ASSERT_EQ(view.Passings("33333333").size(), 1u);
  EXPECT_EQ(view.Passings("33333333")[0]->GetRealTimeMS(), start1 + 150000);
}

TEST(RecorderCourseManager, ReplayedG3PassingsAreRecordedOnce) {
  // The decoder's clock follows its GPS time, as a replay keeps both.
  RecorderRace race({E(0, "raceStart"), E(0, "decoderStart", "0")});
  // The decoder time is the GPS digits read as one number and divided by 1000: "160000000" gives
  // 160000 and "155959000" gives 155959. The two are one second apart by the clock but 41 apart
  // here, which is enough, as only the order has to agree.
  auto g3 = [](const char* name, const char* hhmmssccc) {
    return cmd_P::NewG3(1, 1, name, 50, 3, "220501", "4", hhmmssccc, std::stoull(hhmmssccc) / 1000, 8);
  };
  char last[32];
  race.Process(g3("10000001", "160000000"), DecoderType_BeChronizedG3);
  race.Process(g3("10000002", "155959000"), DecoderType_BeChronizedG3);  // older: checked, not yet on file
  race.manager->GetLastG3GPSTime(last, sizeof last);
  // The older passing that came second does not move the last GPS time back.
  EXPECT_STREQ(last, "220501_160000000");
  // The decoder replays its memory: both again, the newest first and last.
  race.Process(g3("10000001", "160000000"), DecoderType_BeChronizedG3);
  race.Process(g3("10000002", "155959000"), DecoderType_BeChronizedG3);
  race.Process(g3("10000001", "160000000"), DecoderType_BeChronizedG3);
  // A new passing in the middle of a replay, one second past the newest, must still be recorded
  // and become the last GPS time.
  race.Process(g3("10000003", "160001000"), DecoderType_BeChronizedG3);
  race.manager->GetLastG3GPSTime(last, sizeof last);
  EXPECT_STREQ(last, "220501_160001000");
  // A duplicate still waiting as a frame file would not show in data.csv, so the queue has to be
  // empty before the passings are counted.
  ASSERT_TRUE(vtest::WaitUntil([&] { return FramesIn(race.Frames()).empty(); }, 5000));
  // Two initial records and three different passings, out of six sent.
  ASSERT_TRUE(race.WaitFor(5));
  FileView view(race.data);
  EXPECT_EQ(view.Passings("10000001").size(), 1u) << vtest::ReadFile(race.data);
  EXPECT_EQ(view.Passings("10000002").size(), 1u) << vtest::ReadFile(race.data);
  EXPECT_EQ(view.Passings("10000003").size(), 1u) << vtest::ReadFile(race.data);
}

TEST(RecorderCourseManager, RecorderSideSeesTheSelectedRace) {
  vtest::NoUnexpectedAssertions guard;
  RecorderRace race;
  IRecorderCourseManager* side = race.manager->GetRecorderSide();
  char path[512];
  ASSERT_TRUE(side->GetSelectedDataFilePath(path, sizeof path));
  EXPECT_NE(std::string(path).find("M/R/data.csv"), std::string::npos) << path;
  // The storage's file, held: once the monitor has read it, its one record.
  EXPECT_TRUE(vtest::WaitUntil(
      [&] {
        // Each poll gives the file back before the next one, so the monitor can get at it in
        // between. A null file was not obtained and must not be released.
        CDataFile* file = side->ObtainReadBackDataFile();
        const bool read = file && file->GetHasReadFileAtLeastOnce() && file->GetElements()->count() == 1;
        if (file) side->ReleaseReadBackDataFile();
        return read;
      },
      5000, 20));
  side->SetReadMMCState(1);
  EXPECT_EQ(side->GetReadMMCState(), 1);
  side->SetReadMMCState(0);
  EXPECT_EQ(side->ClearData(), 0);
  // Clearing removes data.csv itself, not just its records; access gives a value other than 0 when
  // the path is missing.
  EXPECT_NE(access(race.data.c_str(), F_OK), 0);

  // From here the recorder side behaves as without a race: no path, ClearData answers 1 and
  // passings are refused with 1.
  side->UnselectActiveCourse();
  EXPECT_FALSE(side->GetSelectedDataFilePath(path, sizeof path));
  EXPECT_EQ(side->ClearData(), 1);
  CCeresCommand* answer = nullptr;
  cmd_P* passing = cmd_P::NewG2(1, "12345678", 5, 2, 1000, false);
  EXPECT_EQ(side->ProcessDecoderCommand(0, DecoderType_BeChronizedG2, passing, &answer), 1);
  // The refused command still belongs to the caller.
  delete passing;
  EXPECT_EQ(answer, nullptr);
}

TEST(RecorderCourseManager, ProgramFactoryMakesOneManagerForBothSides) {
  vtest::TempDir root;
  const std::string dir = root.Path() + "/data/";
  CCourseManagerMain* main = nullptr;
  // The factory returns the recorder side and hands the main side over through the last argument;
  // it accepts a null host.
  IRecorderCourseManager* side = CCourseManager_CreateForRecorder(nullptr, dir.c_str(), &main);
  ASSERT_NE(side, nullptr);
  ASSERT_NE(main, nullptr);
  // Both pointers lead to one object, so the main side can be cast to the manager and asked for
  // the same recorder side.
  EXPECT_EQ(static_cast<CCourseManager*>(main)->GetRecorderSide(), side);
  // An empty root holds no session, yet restoring succeeds. It selects no race, which is why the
  // start message below is refused.
  EXPECT_EQ(CCourseManager_RestoreLastSession(side, main), 0);
  CCeresCommand* answer = nullptr;
  // It can live on the stack because ProcessDecoderCommand does not delete what it is given.
  cmd_M start("START");
  EXPECT_EQ(side->ProcessDecoderCommand(0, DecoderType_BeChronizedG2, &start, &answer), 1);
  EXPECT_EQ(answer, nullptr);
  // Takes both pointers in one call; neither may be used afterwards.
  CCourseManager_DeleteForRecorder(side, main);
}

}  // namespace
