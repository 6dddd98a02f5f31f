// The storage on a temporary data tree: pending-command frames, their replay after a crash, the
// monitor applying commands from several threads and programs, race switches and race.conf.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "CFileSystem.h"
#include "CThread.h"
#include "CourseDataStorage.h"
#include "DataFile.h"
#include "RaceBuilder.h"
#include "VelkorTest.h"

namespace {

using namespace race_test;

// Builds a comment command. The time of -1 stands for no time given, so the record gets its time
// when it is applied. Text longer than mszText is cut by snprintf and still ends with a zero.
CDataStorageCommand Comment(const std::string& text) {
  CDataStorageCommand command;
  // The whole struct is zeroed, padding included, because FrameBytes copies its raw memory into a
  // file. Left-over stack bytes would make the frame differ from run to run and could fill a text
  // field without an end, which a replay refuses.
  memset(&command, 0, sizeof command);
  command.miCommand = DataStorageCmd_AddEventComment;
  command.mi64Time = -1;
  snprintf(command.mszText, sizeof command.mszText, "%s", text.c_str());
  return command;
}

// Builds a decoder's passing. The time is the decoder's own in milliseconds and comes back
// unchanged after the "@" in Records: a push of "00000007" at 7000 is expected as "00000007@7000".
CDataStorageCommand DecoderPassing(const std::string& id, int64_t decoderMs, uint32_t decoder = 0) {
  CDataStorageCommand command;
  memset(&command, 0, sizeof command);
  command.miCommand = DataStorageCmd_AddTransponder;
  command.mi64Time = decoderMs;
  snprintf(command.mszText, sizeof command.mszText, "%s", id.c_str());
  snprintf(command.mszBclNum, sizeof command.mszBclNum, "1");
  command.mucHits = 5;
  command.miDecoderIndex = decoder;
  return command;
}

// The command is taken by value, so the number is set in a copy and the caller's command stays as
// it was. The number must equal the one in the file name the bytes are written under, or the frame
// is not replayed.
std::string FrameBytes(CDataStorageCommand command, uint32_t number) {
  command.miId = number;
  return std::string(reinterpret_cast<const char*>(&command), sizeof command);
}

bool Exists(const std::string& path) { return CFileSystem::FileExists(path.c_str()); }

// Lists names that begin with "frame.", so companions such as "frame.5.lock" and "frame.5.A.tmp"
// count too, and an empty result means that they are gone as well. The sort is by text, which puts
// "frame.10" before "frame.7". A directory that cannot be opened gives an empty list.
std::vector<std::string> FramesIn(const std::string& directory) {
  std::vector<std::string> names;
  void* handle = nullptr;
  if (CFileSystem::DirOpen(directory.c_str(), &handle) != VELKORERR_Success) return names;
  char name[300];
  while (CFileSystem::DirEnum(handle, name, sizeof name) == VELKORERR_Success)
    if (!strncmp(name, "frame.", 6)) names.push_back(name);
  CFileSystem::DirClose(&handle);
  std::sort(names.begin(), names.end());
  return names;
}

// Records of a data.csv as read by a fresh data file: "comment:<text>" or "<id>@<decoder time>".
std::vector<std::string> Records(const std::string& path) {
  // A new CDataFile reads what is on disk, not what the storage holds in memory, so a write that
  // is still pending does not show here. The result of ReadFile is not looked at: the list is
  // built from whatever elements the object then holds.
  CDataFile file(path.c_str());
  file.ReadFile();
  std::vector<std::string> out;
  for (auto it = file.GetElements()->begin(); it != file.GetElements()->end(); ++it) {
    // The casts tell the two kinds apart. An element that is neither an event nor a transponder
    // adds no line, so the size of the list counts just these two kinds.
    if (CCourseEvent* event = dynamic_cast<CCourseEvent*>(*it))
      out.push_back(std::string(event->GetEventName()) + ":" + event->GetExtraData());
    else if (CTransponderInfo* info = dynamic_cast<CTransponderInfo*>(*it))
      out.push_back(std::string(info->GetTransponderName()) + "@" + std::to_string(info->cDiscontinuousDecoderTime));
  }
  return out;
}

// Keeps the records whose first 8 characters are "comment:", in file order. Tests on a race that
// already holds passings use it to look at the pushed comments alone.
std::vector<std::string> CommentsIn(const std::string& path) {
  std::vector<std::string> comments;
  for (const std::string& record : Records(path))
    if (record.compare(0, 8, "comment:") == 0) comments.push_back(record);
  return comments;
}

// Before a fork: the threads of the storages released so far are gone (a child forked beside a
// thread that is still ending may not start threads of its own under the thread sanitizer).
void WaitForReleasedThreads() {
  // The wait ends as soon as the live thread count is zero, or after 5 seconds in any case. The 20
  // ms that follow leave time for a thread that is already off the count to end completely.
  vtest::WaitUntil([] { return Velkor_GetLiveThreadCount() == 0; }, 5000);
  vtest::SleepMs(20);
}

// A storage of a test: released (and so deleted by its thread) at the end.
struct Storage {
  // Sets up a storage without running a pass, so each test decides when commands are applied.
  // Left-over frames are looked for while this constructor runs, which is why tests write their
  // frame files and start their log capture before it. The race's directory must already be there:
  // RaceTree makes "R", and AddRace makes others.
  Storage(const RaceTree& tree, bool replay, const std::string& race = "R") {
    vtest::WriteFile(tree.Meeting() + "names.csv", NamesText({}));
    s = new CCourseDataStorage(tree.Data().c_str(), replay);
    s->SetNamesAssociationFile((tree.Meeting() + "names.csv").c_str());
    s->SetConfigFile((tree.Race(race) + "race.conf").c_str());
    s->SetDataFile((tree.Race(race) + "data.csv").c_str());
  }
  // Close is called just for a storage that is still open, as many tests drive the passes by hand
  // and never open it. The wait lets the monitor's task stop before the test gives up its
  // reference with Release.
  ~Storage() {
    if (s->IsOpen()) s->Close();
    vtest::WaitUntil([&] { return !s->TaskIsRunning(); }, 5000);
    s->Release();
  }
  CCourseDataStorage* operator->() { return s; }
  CCourseDataStorage* s;
};

TEST(StorageCommands, PushedCommandsBecomeFramesAndGoOnceTheDataFileIsWritten) {
  vtest::NoUnexpectedAssertions guard;
  RaceTree tree;
  Storage storage(tree, true);
  // The second argument is whether to wait for room in the queue. With false a push answers at
  // once, which suits tests where no thread is emptying the queue.
  for (const char* text : {"one", "two", "three"}) ASSERT_EQ(storage->PushDataFile(Comment(text), false), 0);
  EXPECT_EQ(FramesIn(tree.Data()), (std::vector<std::string>{"frame.1", "frame.2", "frame.3"}));
  // The frame holds the command's 312 bytes with its number.
  const std::string frame = vtest::ReadFile(tree.Data() + "frame.2");
  ASSERT_EQ(frame.size(), 312u);
  // The number is the first field, stored low byte first: frame 2 starts with 02 00 00 00. The
  // text starts at offset 16, and building a string from that pointer stops at its first zero
  // byte.
  EXPECT_EQ(frame.substr(0, 4), std::string("\x02\x00\x00\x00", 4));
  EXPECT_EQ(std::string(frame.c_str() + 16), "two");
  // Until this pass the commands exist just in the queue and in their frames. A frame may go only
  // after its record is in data.csv, so the test checks the records and then the empty directory.
  storage->RunOnePass();
  EXPECT_EQ(Records(tree.Race() + "data.csv"),
            (std::vector<std::string>{"comment:one", "comment:two", "comment:three"}));
  EXPECT_TRUE(FramesIn(tree.Data()).empty());
}

TEST(StorageCommands, FullQueueRefusesAtOnceWithoutWaitAndLeavesNoFrame) {
  RaceTree tree;
  Storage storage(tree, true);
  // No pass runs here, so nothing leaves the queue and QueueSize pushes fill it exactly. The
  // checks below expect 150 frames, which makes 151 the number that the refused command would have
  // had.
  for (unsigned i = 0; i < CCourseDataStorage::QueueSize; ++i)
    ASSERT_EQ(storage->PushDataFile(DecoderPassing("00000001", 1000 + i), false), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NE(storage->PushDataFile(DecoderPassing("00000001", 5000), false), 0);
  // The bound is generous for slow machines, yet short enough to tell a refusal at once from a
  // push that waits for room.
  EXPECT_LT(vtest::MsSince(start), 1500);
  EXPECT_FALSE(Exists(tree.Data() + "frame.151"));
  EXPECT_EQ(FramesIn(tree.Data()).size(), 150u);
}

TEST(StorageCommands, LeftOverFramesAreReplayedInNumberOrderAndNumberingGoesOn) {
  vtest::NoUnexpectedAssertions guard;
  RaceTree tree;
  // The frames are written out of order, and their numbers have one and two digits on purpose.
  // Sorted by text they would come as 10, 12, 7, 9; the replay has to compare them as numbers and
  // give 7, 9, 10, 12.
  vtest::WriteFile(tree.Data() + "frame.12", FrameBytes(DecoderPassing("00000012", 12000), 12));
  vtest::WriteFile(tree.Data() + "frame.7", FrameBytes(DecoderPassing("00000007", 7000), 7));
  vtest::WriteFile(tree.Data() + "frame.10", FrameBytes(DecoderPassing("00000010", 10000), 10));
  vtest::WriteFile(tree.Data() + "frame.9", FrameBytes(DecoderPassing("00000009", 9000), 9));
  // The capture has to exist before the storage, because the messages about old frames are logged
  // during its construction.
  vtest::LogCapture log;
  Storage storage(tree, true);
  std::vector<std::string> found;
  for (const std::string& message : log.Messages())
    if (message.find("Found old non written frame") == 0) found.push_back(message);
  EXPECT_EQ(found, (std::vector<std::string>{"Found old non written frame '7' => reload it",
                                             "Found old non written frame '9' => reload it",
                                             "Found old non written frame '10' => reload it",
                                             "Found old non written frame '12' => reload it"}));
  storage->RunOnePass();
  EXPECT_EQ(Records(tree.Race() + "data.csv"),
            (std::vector<std::string>{"00000007@7000", "00000009@9000", "00000010@10000", "00000012@12000"}));
  EXPECT_TRUE(FramesIn(tree.Data()).empty());
  // Numbering goes on after the highest left-over number, 12, although its frame has already been
  // applied and removed. The new frame is therefore 13, not 1.
  ASSERT_EQ(storage->PushDataFile(Comment("next"), false), 0);
  EXPECT_TRUE(Exists(tree.Data() + "frame.13"));
}

// What a push that never answered success can leave: companions of the crash-safe writer of earlier
// versions (its failure on a full disk left an empty frame, the whole copy and the marked lock) or a
// frame cut short. None of it is applied, and all of it goes.
TEST(StorageCommands, FrameOfAPushThatNeverSucceededIsRemovedNotReplayed) {
  const std::string whole = FrameBytes(Comment("refused"), 5);
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> files;
  };
  // Each case leaves frame 5 in another unfinished state, and the outcome must be the same for all
  // five. In the fourth case the frame itself is complete, but the lock beside it shows that the
  // push had not yet answered, so the command must not be applied.
  const Case cases[] = {
      {"install failed on a full disk", {{"frame.5", ""}, {"frame.5.A.tmp", whole}, {"frame.5.lock", "x"}}},
      {"complete copy being installed", {{"frame.5.A.tmp", whole}, {"frame.5.lock", ""}}},
      {"copy still being written", {{"frame.5.A.tmp", whole}, {"frame.5.A.tmp.lock", ""}}},
      {"whole frame, lock not yet gone", {{"frame.5", whole}, {"frame.5.lock", "x"}}},
      {"frame cut short", {{"frame.5", whole.substr(0, 100)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RaceTree tree;
    for (const auto& file : c.files) vtest::WriteFile(tree.Data() + file.first, file.second);
    vtest::LogCapture log;
    Storage storage(tree, true);
    EXPECT_TRUE(log.Contains("CCourseDataStorage: frame 5 was never saved whole, it is removed"));
    storage->RunOnePass();
    EXPECT_TRUE(Records(tree.Race() + "data.csv").empty());
    // FramesIn also lists the ".tmp" and ".lock" companions, so this one check covers them
    // together with the frame.
    EXPECT_TRUE(FramesIn(tree.Data()).empty());
  }
}

// Frame bytes that this system never writes are not taken for a command.
TEST(StorageCommands, FrameFieldsAreCheckedBeforeAReplay) {
  const std::string good = FrameBytes(Comment("kept"), 4);
  // Overwrites bytes of a good frame in place, so the length stays at 312 and one field is wrong
  // at a time. To take away a text's end the whole field is filled: the text is the 200 bytes from
  // offset 16, so the loop id begins at 216, where the next case writes its 50 bytes.
  auto with = [&](size_t aiOffset, std::string aBytes) {
    std::string bytes = good;
    bytes.replace(aiOffset, aBytes.size(), aBytes);
    return bytes;
  };
  const struct {
    const char* name;
    std::string bytes;
    bool replayed;
  } cases[] = {
      {"whole frame", good, true},
      {"replay check of 2", with(306, std::string("\x02", 1)), false},
      {"number other than its name", with(0, std::string("\x05\x00\x00\x00", 4)), false},
      {"text without its end", with(16, std::string(200, 'a')), false},
      {"loop id without its end", with(216, std::string(50, 'b')), false},
      {"G3 time without its end", with(276, std::string(20, 'c')), false},
      {"type without its end", with(296, std::string(10, 'd')), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RaceTree tree;
    vtest::WriteFile(tree.Data() + "frame.4", c.bytes);
    vtest::LogCapture log;
    Storage storage(tree, true);
    storage->RunOnePass();
    // A refused frame must leave no record at all, not a damaged one. The good frame runs through
    // the same steps, which proves that the others are refused for the changed bytes and not for
    // the way the test is set up.
    EXPECT_EQ(Records(tree.Race() + "data.csv"), c.replayed ? std::vector<std::string>{"comment:kept"} : std::vector<std::string>{});
    EXPECT_EQ(log.Contains("Error reading file ! This frame will not be replayed"), !c.replayed);
    // Not understood is not refused: it stays for a person to look at.
    EXPECT_EQ(FramesIn(tree.Data()).size(), c.replayed ? 0u : 1u);
  }
}

// A push whose frame cannot be written (here: past the process's file size limit, as on a full
// disk) is refused and leaves nothing that a later start could apply.
TEST(StorageCommands, RefusedPushLeavesNothingBehind) {
  RaceTree tree;
  {
    Storage storage(tree, true);
    ASSERT_EQ(storage->PushDataFile(Comment("saved"), false), 0);
    {
      // A frame is 312 bytes, so it cannot be written whole under a limit of 100. The limit covers
      // this block alone and is lifted before the directory is listed and the storage restarted.
      vtest::ScopedFileSizeLimit full(100);
      EXPECT_NE(storage->PushDataFile(Comment("refused"), false), 0);
    }
    EXPECT_EQ(FramesIn(tree.Data()), (std::vector<std::string>{"frame.1"}));
  }
  // The first storage has been released without a pass, so the new one has just the frames on disk
  // to work from. Finding "saved" and not "refused" shows that the caller's answer and the disk
  // agree.
  Storage restarted(tree, true);
  restarted->RunOnePass();
  EXPECT_EQ(Records(tree.Race() + "data.csv"), (std::vector<std::string>{"comment:saved"}));
  EXPECT_TRUE(FramesIn(tree.Data()).empty());
}

TEST(StorageCommands, UnknownCodeIsAnAssertionAndItsFrameGoes) {
  vtest::NoUnexpectedAssertions guard;
  // The guard fails the test on assertions it was not told about. The one with the text "0" is let
  // through here and then required below, so the test fails too if the unknown code goes
  // unnoticed.
  guard.Allow("0");
  RaceTree tree;
  CDataStorageCommand command = Comment("x");
  command.miCommand = 25;
  // The number and the texts of this frame are in order, so it passes the checks of a replay and
  // is queued. The code is refused later, when the pass applies it, and unlike an unreadable frame
  // this one is removed.
  vtest::WriteFile(tree.Data() + "frame.3", FrameBytes(command, 3));
  Storage storage(tree, true);
  storage->RunOnePass();
  EXPECT_TRUE(guard.Log().HasAssertion("0"));
  EXPECT_TRUE(FramesIn(tree.Data()).empty());
  EXPECT_TRUE(Records(tree.Race() + "data.csv").empty());
}

TEST(StorageCommands, FramesStayWhileTheDataFileWriteIsPending) {
  RaceTree tree;
  Storage storage(tree, true);
  storage->RunOnePass();
  ASSERT_EQ(storage->PushDataFile(DecoderPassing("00000001", 1000), false), 0);
  {
    // Another program's writer holds the data file's lock past the writer's time-out.
    vtest::FileHeldByChild held(tree.Race() + "data.csv.lock", "w+b");
    ASSERT_EQ(held.OpenResult(), 0);
    // The pass takes the command from the queue but cannot save the data file. From then on the
    // frame is the one copy on disk, and removing it here would lose the passing if the program
    // stopped.
    storage->RunOnePass();
    EXPECT_TRUE(storage->GetDataFile()->GetWriteFilePending());
    EXPECT_EQ(FramesIn(tree.Data()), (std::vector<std::string>{"frame.1"}));
  }
  // The child has let go of the lock at the end of the block. No new command is pushed, so this
  // pass has to finish the earlier write by itself and then remove the frame.
  storage->RunOnePass();
  EXPECT_FALSE(storage->GetDataFile()->GetWriteFilePending());
  EXPECT_EQ(Records(tree.Race() + "data.csv"), (std::vector<std::string>{"00000001@1000"}));
  EXPECT_TRUE(FramesIn(tree.Data()).empty());
}

// A race already on disk, larger than the file size limit of the tests' full disk.
void WriteLargeRace(const RaceTree& tree) {
  // Each line built here has at least 85 bytes, so 100 of them make more than 8500 bytes. That is
  // well over the limit of 4096 that the tests set, so a write at the end of this file fails while
  // small frames can still be saved.
  std::vector<Rec> old;
  for (int i = 0; i < 100; ++i) old.push_back(P(i, "00000900"));
  vtest::WriteFile(tree.Race() + "data.csv", DataText(old));
}

// A write that failed is tried again at each pass while it is pending, not only when a new command
// comes: accepted commands reach the file once the disk takes them again.
TEST(StorageCommands, PendingWriteIsTriedAgainAtEveryPass) {
  RaceTree tree;
  WriteLargeRace(tree);
  Storage storage(tree, true);
  storage->RunOnePass();
  for (int i = 1; i <= 5; ++i) ASSERT_EQ(storage->PushDataFile(Comment("c" + std::to_string(i)), false), 0);
  {
    vtest::ScopedFileSizeLimit full(4096);
    storage->RunOnePass();
    EXPECT_TRUE(storage->GetDataFile()->GetWriteFilePending());
    // A second failing pass checks that trying again does not add the commands to the race once
    // more. The list after the limit is lifted must hold c1 to c5 one time each.
    storage->RunOnePass();
  }
  EXPECT_EQ(FramesIn(tree.Data()).size(), 5u);
  storage->RunOnePass();
  EXPECT_FALSE(storage->GetDataFile()->GetWriteFilePending());
  EXPECT_EQ(CommentsIn(tree.Race() + "data.csv"),
            (std::vector<std::string>{"comment:c1", "comment:c2", "comment:c3", "comment:c4", "comment:c5"}));
  EXPECT_TRUE(FramesIn(tree.Data()).empty());
}

// The storage lets go of a race whose write is pending (a disk-full episode): the frames stay for
// the race's next selection, and room coming back while the race's file goes must not put those
// commands in the race a second time.
TEST(StorageCommands, CommandsOfARaceLetGoWithItsWritePendingAreInTheRaceOnce) {
  RaceTree tree;
  WriteLargeRace(tree);
  {
    Storage storage(tree, true);
    storage->RunOnePass();
    for (int i = 1; i <= 5; ++i) ASSERT_EQ(storage->PushDataFile(Comment("c" + std::to_string(i)), false), 0);
    vtest::ScopedFileSizeLimit full(4096);
    storage->RunOnePass();
    ASSERT_TRUE(storage->GetDataFile()->GetWriteFilePending());
    // Room comes back from the second flush of the race's file on.
    static std::string data;
    // The hook is passed as a plain function pointer, so its lambda cannot capture. The path and
    // the counter are static for that reason, and they are set again before use.
    static int flushes;
    data = tree.Race() + "data.csv";
    flushes = 0;
    Velkor_SetFileFaultHook(
        [](const char* point, const char* path, void*) {
          // The second flush of data.csv itself raises the soft limit back to the hard one, which
          // a process may do without special rights. Writes before that point fail and later ones
          // succeed, so room returns in the middle of letting the race go.
          if (!strcmp(point, "fsync") && data == path && ++flushes == 2) {
            struct rlimit limit;
            getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = limit.rlim_max;
            setrlimit(RLIMIT_FSIZE, &limit);
          }
        },
        nullptr);
    // The limit is still in force when this call starts, and the hook lifts it during the call.
    // The hook is removed right after, so the restarted storage below runs without it.
    storage->SetDataFile("");
    Velkor_SetFileFaultHook(nullptr, nullptr);
  }
  Storage restarted(tree, true);
  restarted->RunOnePass();
  EXPECT_EQ(CommentsIn(tree.Race() + "data.csv"),
            (std::vector<std::string>{"comment:c1", "comment:c2", "comment:c3", "comment:c4", "comment:c5"}));
  EXPECT_TRUE(FramesIn(tree.Data()).empty());
}

TEST(StorageCommands, RaceSwitchAppliesTheQueueToTheRaceItWasQueuedFor) {
  RaceTree tree;
  tree.AddRace("S");
  Storage storage(tree, true);
  storage->RunOnePass();
  // No pass runs between these pushes and the switch, so the three commands are still queued when
  // SetDataFile names the other race. They must go to R, and the one pushed after the switch to S.
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(storage->PushDataFile(DecoderPassing("0000000" + std::to_string(i), i * 1000), false), 0);
  storage->SetConfigFile((tree.Race("S") + "race.conf").c_str());
  storage->SetDataFile((tree.Race("S") + "data.csv").c_str());
  ASSERT_EQ(storage->PushDataFile(DecoderPassing("00000009", 9000), false), 0);
  storage->RunOnePass();
  EXPECT_EQ(Records(tree.Race() + "data.csv"),
            (std::vector<std::string>{"00000001@1000", "00000002@2000", "00000003@3000"}));
  EXPECT_EQ(Records(tree.Race("S") + "data.csv"), (std::vector<std::string>{"00000009@9000"}));
  EXPECT_TRUE(FramesIn(tree.Data()).empty());
}

TEST(StorageCommands, RaceSwitchBeforeTheFirstPassStillKeepsTheCommandsInTheirRace) {
  RaceTree tree;
  tree.AddRace("S");
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("cibEnableReloadLostFrames");
  // A program that never replays: its commands must not wait for a reselection that never comes.
  Storage storage(tree, false);
  ASSERT_EQ(storage->PushDataFile(DecoderPassing("00000001", 1000), false), 0);
  storage->SetConfigFile((tree.Race("S") + "race.conf").c_str());
  storage->SetDataFile((tree.Race("S") + "data.csv").c_str());
  storage->RunOnePass();
  EXPECT_EQ(Records(tree.Race() + "data.csv"), (std::vector<std::string>{"00000001@1000"}));
  EXPECT_TRUE(Records(tree.Race("S") + "data.csv").empty());
  // The directory is asked of the storage because one that does not replay keeps its frames apart
  // from the data directory. Looking in tree.Data() would find nothing and prove nothing.
  EXPECT_TRUE(FramesIn(storage->GetFramesDirectory()).empty());
}

TEST(StorageCommands, AnotherProgramsFramesNeverTouchTheRecorders) {
  RaceTree tree;
  Storage recorder(tree, true);
  ASSERT_EQ(recorder->PushDataFile(DecoderPassing("00000001", 1000), false), 0);
  const std::string recorderFrame = vtest::ReadFile(tree.Data() + "frame.1");
  {
    vtest::NoUnexpectedAssertions guard;
    guard.Allow("cibEnableReloadLostFrames");
    Storage viewer(tree, false);
    ASSERT_EQ(viewer->PushDataFile(Comment("viewer"), false), 0);
    EXPECT_NE(std::string(viewer->GetFramesDirectory()), tree.Data());
    // The index is the length of the data path, so this is the first character after it: the
    // viewer's frames lie below the data directory, under a name that starts with a dot. Both
    // programs can then have a "frame.1" without touching each other's.
    EXPECT_EQ(viewer->GetFramesDirectory()[tree.Data().size()], '.');
    EXPECT_EQ(FramesIn(viewer->GetFramesDirectory()), (std::vector<std::string>{"frame.1"}));
    EXPECT_EQ(vtest::ReadFile(tree.Data() + "frame.1"), recorderFrame);
  }
  // A restarted Recorder replays only its own frame.
  recorder->Close();
  Storage restarted(tree, true);
  restarted->RunOnePass();
  // One passing and no "viewer" comment: the viewer's queued command was not taken up by the
  // program that replays the data directory.
  EXPECT_EQ(Records(tree.Race() + "data.csv"), (std::vector<std::string>{"00000001@1000"}));
}

TEST(StorageCommands, LeftOverFramesOfAnotherRaceWaitForThatRace) {
  RaceTree tree;
  tree.AddRace("S");
  vtest::ChildResult child = vtest::RunInChild([&]() {
    CCourseDataStorage* storage = new CCourseDataStorage(tree.Data().c_str(), true);
    storage->SetDataFile((tree.Race() + "data.csv").c_str());
    for (int i = 1; i <= 3; ++i) storage->PushDataFile(DecoderPassing("0000000" + std::to_string(i), i * 1000), false);
    // SIGKILL cannot be caught, so no destructor and no pass runs in the child. What is left is
    // what the pushes themselves had put on disk.
    raise(SIGKILL);
    return 0;
  });
  ASSERT_TRUE(child.KilledBy(SIGKILL));
  vtest::LogCapture log;
  Storage storage(tree, true, "S");
  storage->RunOnePass();
  EXPECT_TRUE(Records(tree.Race("S") + "data.csv").empty());
  EXPECT_EQ(FramesIn(tree.Data()).size(), 3u);
  EXPECT_TRUE(log.Contains("left-over frames belong to other races"));
  // Selecting the race that the frames were pushed for is enough to bring them back. No restart is
  // needed, and they are applied by the next pass.
  storage->SetDataFile((tree.Race() + "data.csv").c_str());
  storage->RunOnePass();
  EXPECT_EQ(Records(tree.Race() + "data.csv"),
            (std::vector<std::string>{"00000001@1000", "00000002@2000", "00000003@3000"}));
  EXPECT_TRUE(FramesIn(tree.Data()).empty());
}

// A program that switched races numbers its frames from 1 again after a restart: the new frames
// belong to the race restored then, whatever races the earlier numbers were given to.
TEST(StorageCommands, FramesNumberedAgainAfterARestartBelongToTheRestoredRace) {
  RaceTree tree;
  tree.AddRace("S");
  {
    // Uses the numbers 1 to 4: 1 and 2 for R, 3 and 4 for S. The pass applies them all and leaves
    // no frame, so the next program starts again at 1 and its first two numbers had earlier
    // belonged to R.
    Storage earlier(tree, true, "R");
    for (int i = 1; i <= 2; ++i) ASSERT_EQ(earlier->PushDataFile(DecoderPassing("0000000" + std::to_string(i), i * 1000), false), 0);
    earlier->SetConfigFile((tree.Race("S") + "race.conf").c_str());
    earlier->SetDataFile((tree.Race("S") + "data.csv").c_str());
    for (int i = 3; i <= 4; ++i) ASSERT_EQ(earlier->PushDataFile(DecoderPassing("0000000" + std::to_string(i), i * 1000), false), 0);
    earlier->RunOnePass();
    ASSERT_TRUE(FramesIn(tree.Data()).empty());
  }
  WaitForReleasedThreads();
  vtest::ChildResult child = vtest::RunInChild([&]() {
    CCourseDataStorage* storage = new CCourseDataStorage(tree.Data().c_str(), true);
    storage->SetDataFile((tree.Race("S") + "data.csv").c_str());
    for (int i = 5; i <= 6; ++i) storage->PushDataFile(DecoderPassing("0000000" + std::to_string(i), i * 1000), false);
    raise(SIGKILL);
    return 0;
  });
  ASSERT_TRUE(child.KilledBy(SIGKILL));
  EXPECT_EQ(FramesIn(tree.Data()), (std::vector<std::string>{"frame.1", "frame.2"}));
  Storage restarted(tree, true, "S");
  restarted->RunOnePass();
  // The passings 5 and 6 came in the new frames 1 and 2. If the old meaning of those numbers still
  // held, they would wait for R or land there. The switch back to R at the end shows that it kept
  // just its own two.
  EXPECT_EQ(Records(tree.Race("S") + "data.csv"),
            (std::vector<std::string>{"00000003@3000", "00000004@4000", "00000005@5000", "00000006@6000"}));
  EXPECT_TRUE(FramesIn(tree.Data()).empty());
  restarted->SetConfigFile((tree.Race() + "race.conf").c_str());
  restarted->SetDataFile((tree.Race() + "data.csv").c_str());
  restarted->RunOnePass();
  EXPECT_EQ(Records(tree.Race() + "data.csv"), (std::vector<std::string>{"00000001@1000", "00000002@2000"}));
}

// A child pushes commands, then is killed: before any pass, or at a step of the data file's write.
// A restarted storage must put each passing into the race exactly once, in number order.
void KilledChildThenReplay(const char* killPoint) {
  RaceTree tree;
  const int kCommands = 6;
  WaitForReleasedThreads();
  vtest::ChildResult child = vtest::RunInChild([&]() {
    CCourseDataStorage* storage = new CCourseDataStorage(tree.Data().c_str(), true);
    vtest::WriteFile(tree.Meeting() + "names.csv", NamesText({}));
    storage->SetNamesAssociationFile((tree.Meeting() + "names.csv").c_str());
    storage->SetDataFile((tree.Race() + "data.csv").c_str());
    for (int i = 1; i <= kCommands; ++i)
      storage->PushDataFile(DecoderPassing("0000000" + std::to_string(i), i * 1000), false);
    // Without a kill point the child dies with its commands queued and no pass begun. With one,
    // the hook is set after the pushes, so writing the frames cannot trigger it.
    if (!killPoint) raise(SIGKILL);
    static std::string target;
    static std::string point;
    target = tree.Race() + "data.csv";
    point = killPoint;
    Velkor_SetFileFaultHook(
        [](const char* at, const char* path, void*) {
          // The path is compared by its beginning, so the lock and temporary files named after
          // data.csv match as well as the file itself.
          if (point == at && std::string(path).compare(0, target.size(), target) == 0) raise(SIGKILL);
        },
        nullptr);
    storage->RunOnePass();
    // Reached just when the named point never came up in the pass. The parent then sees an exit
    // instead of SIGKILL and fails, so a point that is renamed or no longer used cannot pass
    // unnoticed.
    return 3;
  });
  ASSERT_TRUE(child.KilledBy(SIGKILL)) << (killPoint ? killPoint : "before the pass");
  Storage storage(tree, true);
  storage->RunOnePass();
  std::vector<std::string> expected;
  for (int i = 1; i <= kCommands; ++i) expected.push_back("0000000" + std::to_string(i) + "@" + std::to_string(i * 1000));
  EXPECT_EQ(Records(tree.Race() + "data.csv"), expected) << (killPoint ? killPoint : "before the pass");
  EXPECT_TRUE(FramesIn(tree.Data()).empty());
}

TEST(StorageCommands, KilledBeforeTheMonitorAppliesThemEachIsReplayedOnce) { KilledChildThenReplay(nullptr); }

TEST(StorageCommands, KilledDuringTheDataFileWriteEachIsInTheRaceOnce) {
  // This race has no data.csv before the child's pass, so these are the steps of writing a new
  // file. The next test covers adding to a file that exists.
  for (const char* point : {"lock-open", "tmp-lock-open", "tmp-open", "tmp-chunk", "tmp-closed", "install-chunk", "fsync",
                            "delete"}) {
    SCOPED_TRACE(point);
    KilledChildThenReplay(point);
  }
}

// The same with a race already on disk, whose new lines go through the journal: the child is killed
// at each step of the race directory's writes in turn, until one pass runs to its end. Passings and
// comments (timed when applied, so nothing in the race tells them from a second one) alike.
TEST(StorageCommands, KilledAtEveryStepOfAChangedEndWriteEachIsInTheRaceOnce) {
  int step = 1;
  // The number of steps is not written down anywhere: the loop goes on until a child survives its
  // pass and exits with 3. A change in how the file is written therefore changes the steps covered
  // without an edit here.
  for (;; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    RaceTree tree;
    std::vector<Rec> old;
    for (int i = 0; i < 200; ++i) old.push_back(P(i, "00000900"));
    vtest::WriteFile(tree.Race() + "data.csv", DataText(old));
    const std::string oldBytes = vtest::ReadFile(tree.Race() + "data.csv");
    WaitForReleasedThreads();
    vtest::ChildResult child = vtest::RunInChild([&]() {
      vtest::WriteFile(tree.Meeting() + "names.csv", NamesText({}));
      CCourseDataStorage* storage = new CCourseDataStorage(tree.Data().c_str(), true);
      storage->SetNamesAssociationFile((tree.Meeting() + "names.csv").c_str());
      storage->SetDataFile((tree.Race() + "data.csv").c_str());
      // This pass reads the old race before the hook is set, so the count starts with the write
      // that adds the new records.
      storage->RunOnePass();
      // The decoder times lie after those of the old race, whose last one is 199 s, stored as
      // 1199000. The new passings therefore belong at the end of the file and the old lines need
      // not change.
      for (int i = 1; i <= 4; ++i) storage->PushDataFile(DecoderPassing("0000000" + std::to_string(i), 2000000 + i), false);
      for (int i = 1; i <= 2; ++i) storage->PushDataFile(Comment("c" + std::to_string(i)), false);
      static std::string race;
      static int killAt;
      static int seen;
      race = tree.Race();
      killAt = step;
      seen = 0;
      Velkor_SetFileFaultHook(
          [](const char*, const char* path, void*) {
            // Counts each call of the hook for a path in the race's directory, whatever its kind,
            // and kills at the chosen one. Frames lie in the data directory above and are not
            // counted.
            if (std::string(path).compare(0, race.size(), race) == 0 && ++seen == killAt) raise(SIGKILL);
          },
          nullptr);
      storage->RunOnePass();
      return 3;
    });
    if (child.Exited(3)) break;
    ASSERT_TRUE(child.KilledBy(SIGKILL));
    // Another program reading now sees the old race or the new one, whole.
    {
      // 206 is the 200 old records, four passings and two comments. A number between would mean
      // that a reader had seen part of a write.
      std::vector<std::string> records = Records(tree.Race() + "data.csv");
      EXPECT_TRUE(records.size() == 200u || records.size() == 206u) << records.size();
    }
    Storage storage(tree, true);
    storage->RunOnePass();
    std::vector<std::string> records = Records(tree.Race() + "data.csv");
    ASSERT_EQ(records.size(), 206u);
    for (int i = 1; i <= 4; ++i)
      EXPECT_EQ(records[199 + i], "0000000" + std::to_string(i) + "@" + std::to_string(2000000 + i));
    EXPECT_EQ(CommentsIn(tree.Race() + "data.csv"), (std::vector<std::string>{"comment:c1", "comment:c2"}));
    // The old lines must still be there byte for byte at the start of the file, after the kill,
    // the replay and the new write.
    EXPECT_EQ(vtest::ReadFile(tree.Race() + "data.csv").compare(0, oldBytes.size(), oldBytes), 0);
    EXPECT_TRUE(FramesIn(tree.Data()).empty());
  }
  // The last step is the one that ran to its end, so more than 6 means that at least six kills
  // took place. Without this check a hook that never matched would end the loop at step 1 and
  // pass.
  EXPECT_GT(step, 6);
}

TEST(StorageMonitor, CommandsFromFourThreadsAreEachAppliedOnceWithNotifications) {
  // Declared first and so destroyed last: its check comes after the inner block has released the
  // storage.
  vtest::NoThreadLeft noThreadLeft;
  RaceTree tree;
  std::atomic<int> dataNotifications{0};
  std::atomic<int> namesNotifications{0};
  {
    Storage storage(tree, true);
    std::atomic<int> counters[2];
    counters[0] = 0;
    counters[1] = 0;
    storage->SetCallbackFunction(
        [](void* user, unsigned code, void*) -> VELKORERR {
          auto* c = static_cast<std::atomic<int>*>(user);
          // Code 1 is counted in the first counter and every other code in the second. The monitor
          // may call from its own thread while the test reads, hence the atomics.
          ++c[code == 1 ? 0 : 1];
          return VELKORERR_Success;
        },
        counters);
    ASSERT_EQ(storage->Open(), 0);
    const int kPerThread = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t]() {
        for (int i = 0; i < kPerThread; ++i) {
          char id[16];
          // Gives each push its own id: thread 2 at i = 7 pushes "00002007". Lost or doubled
          // commands can then be told by id and not just by the total.
          snprintf(id, sizeof id, "%08d", t * 1000 + i);
          EXPECT_EQ(storage->PushDataFile(DecoderPassing(id, 100000 + t * 1000 + i, t), true), 0);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_TRUE(vtest::WaitUntil(
        [&] {
          // The elements and the version are read while the semaphore is held, since the monitor
          // changes them in its own thread. It is released before the frames are listed, so the
          // disk is not read while the monitor is kept out.
          if (storage->ObtainExternalAccessSemaphore(true, 1000) != VELKORERR_Success) return false;
          const unsigned count = storage->GetDataFile()->GetElements()->count();
          const int version = storage->GetStorageVersion();
          storage->ReleaseExternalAccessSemaphore();
          return count == 4u * kPerThread && FramesIn(tree.Data()).empty() && version > 0 && counters[0] > 0;
        },
        20000, 20));
    storage->Close();
    dataNotifications = counters[0].load();
    namesNotifications = counters[1].load();
  }
  std::vector<std::string> records = Records(tree.Race() + "data.csv");
  ASSERT_EQ(records.size(), 100u);
  std::map<std::string, int> seen;
  // The first 8 characters are the id. With 100 records and 100 different ids, each push is in the
  // file exactly once.
  for (const std::string& record : records) ++seen[record.substr(0, 8)];
  EXPECT_EQ(seen.size(), 100u);
  for (const auto& entry : seen) EXPECT_EQ(entry.second, 1) << entry.first;
  EXPECT_GE(dataNotifications.load(), 1);
  EXPECT_GE(namesNotifications.load(), 1);
}

TEST(StorageMonitor, TwoProgramsApplyingToOneRaceLoseNothing) {
  RaceTree tree;
  Storage first(tree, true);
  // Just the first storage replays, so the two keep their frames in different directories. What
  // they share is the data file, where each has to keep the records that the other has written
  // since its last read.
  Storage second(tree, false);
  ASSERT_EQ(first->Open(), 0);
  ASSERT_EQ(second->Open(), 0);
  const int kEach = 30;
  std::thread a([&] {
    for (int i = 0; i < kEach; ++i) first->PushDataFile(Comment("a" + std::to_string(i)), true);
  });
  std::thread b([&] {
    for (int i = 0; i < kEach; ++i) second->PushDataFile(Comment("b" + std::to_string(i)), true);
  });
  a.join();
  b.join();
  ASSERT_TRUE(vtest::WaitUntil(
      [&] {
        // Empty queues alone do not prove that both writes are done, so the records on disk are
        // counted too, 60 in all.
        return first->GetQueuedCount() == 0 && second->GetQueuedCount() == 0 &&
               Records(tree.Race() + "data.csv").size() == 2u * kEach;
      },
      20000, 50));
  std::vector<std::string> records = Records(tree.Race() + "data.csv");
  std::sort(records.begin(), records.end());
  // std::unique finds just neighbours, hence the sort before it. It returns the end when nothing
  // is repeated, and with 60 records that means each comment is there once.
  EXPECT_EQ(std::unique(records.begin(), records.end()), records.end());
}

TEST(StorageMonitor, RaceConfChangesAndANewRaceWithoutOneStartsAt20s) {
  RaceTree tree;
  tree.AddRace("S");
  // The passings at 30 s and 55 s make a lap of 25 s. That is long enough for the default minimum
  // of 20 and too short for the 30 set below, so the change of race.conf shows in the status of
  // the last passing.
  vtest::WriteFile(tree.Race() + "data.csv", DataText({E(0, "raceStart"), P(30, "A1"), P(55, "A1")}));
  Storage storage(tree, true);
  storage->RunOnePass();
  EXPECT_EQ(storage->GetMinimumLapTime(), 20);
  CTransponderInfo* last = dynamic_cast<CTransponderInfo*>(storage->GetDataFile()->GetElements()->back());
  EXPECT_EQ(last->GetStatus(), 0);
  const int version = storage->GetStorageVersion();
  vtest::WriteFile(tree.Race() + "race.conf", "# race\nminimumLapTime:30\nother:1\n");
  storage->RunOnePass();
  EXPECT_EQ(storage->GetMinimumLapTime(), 30);
  // The last element is fetched again instead of using the earlier pointer, which need not be
  // valid after a pass.
  last = dynamic_cast<CTransponderInfo*>(storage->GetDataFile()->GetElements()->back());
  EXPECT_EQ(last->GetStatus(), CTransponderInfo::Status_LapTooShort);
  // The new minimum and the new statuses count as one change of the storage, so whoever follows
  // the version is told once.
  EXPECT_EQ(storage->GetStorageVersion(), version + 1);
  // Deleting the file keeps the value for this race...
  unlink((tree.Race() + "race.conf").c_str());
  storage->RunOnePass();
  EXPECT_EQ(storage->GetMinimumLapTime(), 30);
  // ...but the next race without one starts from the default.
  storage->SetConfigFile((tree.Race("S") + "race.conf").c_str());
  storage->SetDataFile((tree.Race("S") + "data.csv").c_str());
  storage->RunOnePass();
  EXPECT_EQ(storage->GetMinimumLapTime(), 20);
}

TEST(StorageMonitor, UnreadableNamesFileIsRetriedWithOneLogLineAndANotificationEachPass) {
  RaceTree tree;
  Storage storage(tree, true);
  storage->RunOnePass();
  vtest::WriteFile(tree.Meeting() + "names.csv", NamesText({{1, "One", "A", {"1"}}}));
  // The file is changed first and then held open by another process, so the storage sees that it
  // is new but cannot read it. The child has to keep it until both passes have run.
  vtest::FileHeldByChild held(tree.Meeting() + "names.csv", "rb");
  ASSERT_EQ(held.OpenResult(), 0);
  vtest::LogCapture log;
  const int version = storage->GetStorageVersion();
  storage->RunOnePass();
  storage->RunOnePass();
  EXPECT_EQ(log.Count("NamesFile changed but cannot be read for now"), 1u);
  // The version goes up in both failing passes although the log gets one line for the two.
  EXPECT_EQ(storage->GetStorageVersion(), version + 2);
  held.Release();
  // The file has not changed again since the failed passes. Team 1 is found just because the
  // storage still counts the file as unread and tries it once more.
  storage->RunOnePass();
  EXPECT_NE(storage->GetResults()->FindResultByTeamNumber(1), nullptr);
}

}  // namespace
