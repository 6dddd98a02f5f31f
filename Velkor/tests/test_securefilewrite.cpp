/*
 * Tests a file write meant to survive being cut short: new content goes to a temporary file under
 * locks, the old target is copied to a backup when asked for, and the temporary file is then
 * copied over the target. Hooks called at the steps of a write record them, kill a forked child
 * there or fill a small disk; afterwards CheckOldAbortedWriteProcess runs on what was left and the
 * directory is examined. The hooks work on global counters and lists, which must be reset before a
 * hook is installed. Further tests cover lock timeouts, flush order and several processes at once.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "CBuffer.h"
#include "CFileSystem.h"
#include "CSecureFileWrite.h"
#include "VelkorTest.h"

using vtest::ChildResult;
using vtest::RunInChild;

namespace {

// One step as reported to the hook. Both texts are copied, so they stay valid after the hook call
// has returned.
struct Event {
  std::string point;
  std::string path;
};

std::vector<Event> gEvents;
// Steps count from 1 and gEventCount is raised before the comparison, so 0 here means that no step
// kills. The kill tests set both counters inside the forked child, which leaves the parent's
// values alone.
int gKillAt = 0;
int gEventCount = 0;

void RecordHook(const char* point, const char* path, void*) { gEvents.push_back({point, path}); }

// SIGKILL cannot be caught, so no destructor or clean-up code runs and the files stay exactly as
// the steps so far have left them.
void KillHook(const char*, const char*, void*) {
  if (++gEventCount == gKillAt) kill(getpid(), SIGKILL);
}

// A buffer that reports its own deletion, used to prove that Write disposes of what it is given.
// The flag must outlive the buffer; null means that nobody wants to know.
class TrackedBuffer : public CBuffer {
 public:
  TrackedBuffer(const std::string& content, bool* deleted) : cpDeleted(deleted) {
    Append(reinterpret_cast<const unsigned char*>(content.data()), static_cast<unsigned>(content.size()), true, 500);
  }
  ~TrackedBuffer() override {
    if (cpDeleted) *cpDeleted = true;
  }

 private:
  bool* cpDeleted;
};

// The caller does not delete the result: Write takes it over and deletes it, on failure too.
CBuffer* BufferOf(const std::string& content) { return new TrackedBuffer(content, nullptr); }

// Contents large enough for several copy chunks, each recognisable as a whole.
std::string Content(char letter, size_t size) {
  // A digit replaces the letter every 997 bytes, so the text is not one uniform run: Content('a',
  // 2000) has '0' at 0, '7' at 997 and '4' at 1994.
  std::string text(size, letter);
  for (size_t i = 0; i < size; i += 997) text[i] = static_cast<char>('0' + i % 10);
  return text;
}

// Returns bare names without "." and "..". A directory that cannot be opened gives an empty set,
// the same answer as an empty directory.
std::set<std::string> FilesIn(const vtest::TempDir& dir) {
  std::set<std::string> names;
  void* handle = nullptr;
  if (CFileSystem::DirOpen((dir.Path() + "/").c_str(), &handle) != VELKORERR_Success) return names;
  char name[260];
  while (CFileSystem::DirEnum(handle, name, sizeof name) == VELKORERR_Success)
    if (strcmp(name, ".") && strcmp(name, "..")) names.insert(name);
  CFileSystem::DirClose(&handle);
  return names;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Index of the first event at or after from with this point on this file (by base name); -1 if none.
int Find(const std::vector<Event>& events, const std::string& point, const std::string& file, int from = 0) {
  // An empty file name matches every path, which is how the directory flushes are looked up
  // without naming the directory.
  for (int i = from; i < static_cast<int>(events.size()); ++i)
    if (events[i].point == point && (file.empty() || BaseName(events[i].path) == file)) return i;
  return -1;
}

}  // namespace

// ---- everyday writes

TEST(SecureFileWrite, SuccessiveWritesKeepThePreviousContent) {
  vtest::TempDir dir;
  vtest::NoUnexpectedAssertions guard;
  const std::string target = dir.File("data.csv");
  // With the backup on, the first write finds no target and so leaves none; from the second on,
  // ".B.old" holds the content just replaced, never one from further back.
  CSecureFileWrite keeping(target.c_str(), true);
  EXPECT_EQ(keeping.Write(BufferOf("A"), 4000), VELKORERR_Success);
  EXPECT_EQ(vtest::ReadFile(target), "A");
  EXPECT_EQ(FilesIn(dir), (std::set<std::string>{"data.csv"})) << "no backup of a file that did not exist";
  EXPECT_EQ(keeping.Write(BufferOf("B"), 4000), VELKORERR_Success);
  EXPECT_EQ(vtest::ReadFile(target), "B");
  EXPECT_EQ(vtest::ReadFile(target + ".B.old"), "A");
  EXPECT_EQ(FilesIn(dir), (std::set<std::string>{"data.csv", "data.csv.B.old"}));
  // A copy writes the same target with the same settings.
  CSecureFileWrite copy(keeping);
  EXPECT_EQ(copy.Write(BufferOf(""), 4000), VELKORERR_Success);
  EXPECT_EQ(vtest::ReadFile(target), "") << "a 0-byte buffer empties the target";
  EXPECT_EQ(vtest::ReadFile(target + ".B.old"), "B");

  const std::string frame = dir.File("frame.1");
  CSecureFileWrite plain(frame.c_str(), false);
  EXPECT_EQ(plain.Write(BufferOf("cmd"), 2000), VELKORERR_Success);
  EXPECT_EQ(plain.Write(BufferOf("cmd2"), 2000), VELKORERR_Success);
  EXPECT_EQ(vtest::ReadFile(frame), "cmd2");
  EXPECT_FALSE(CFileSystem::FileExists((frame + ".B.old").c_str()));
}

TEST(SecureFileWrite, HeldLocksTimeOutAndTheBufferIsDeletedOnEveryPath) {
  vtest::TempDir dir;
  const std::string target = dir.File("data.csv");
  vtest::WriteFile(target, "old");
  CSecureFileWrite writer(target.c_str(), true);
  // Another process holds one of the writer's working files in turn. Write must give up after its
  // 200 ms with the target unchanged and the buffer deleted, whichever file blocks it.
  for (const char* held : {".lock", ".A.tmp.lock", ".A.tmp"}) {
    vtest::FileHeldByChild other(target + held, "w+b");
    ASSERT_EQ(other.OpenResult(), VELKORERR_Success);
    bool deleted = false;
    EXPECT_EQ(writer.Write(new TrackedBuffer("new", &deleted), 200), VELKORERR_Timeout) << held;
    EXPECT_TRUE(deleted) << held;
    EXPECT_EQ(vtest::ReadFile(target), "old") << held;
    other.Release();
    // The holder created this file through "w+b", so it has to go before the check that the
    // timed-out write left nothing of its own behind.
    CFileSystem::FileDelete((target + held).c_str());
    EXPECT_EQ(FilesIn(dir), (std::set<std::string>{"data.csv"})) << held;
  }
  bool deleted = false;
  EXPECT_EQ(writer.Write(new TrackedBuffer("new", &deleted), 200), VELKORERR_Success);
  EXPECT_TRUE(deleted);
  // A directory in the way of the temporary file: writing fails, the target stays.
  ASSERT_EQ(CFileSystem::DirCreate((target + ".A.tmp").c_str()), VELKORERR_Success);
  deleted = false;
  EXPECT_EQ(writer.Write(new TrackedBuffer("newer", &deleted), 200), VELKORERR_Failure);
  EXPECT_TRUE(deleted);
  EXPECT_EQ(vtest::ReadFile(target), "new");
}

TEST(SecureFileWrite, RecoveryWithNothingLeftDoesNothing) {
  vtest::TempDir dir;
  vtest::LogCapture log;
  const std::string target = dir.File("data.csv");
  vtest::WriteFile(target, "kept");
  CSecureFileWrite writer(target.c_str(), true);
  // Timeout is also the answer when there was nothing to install, not just when a lock was waited
  // for; the sweeps below use it to recognise a finished recovery.
  EXPECT_EQ(writer.CheckOldAbortedWriteProcess(0), VELKORERR_Timeout);
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(FilesIn(dir), (std::set<std::string>{"data.csv"}));
}

TEST(SecureFileWrite, RecoveryRowsFromLeftFiles) {
  // The rows a recovery meets, built by hand: what was there, what it gives.
  struct Row {
    const char* name;
    // Created empty, except ".A.tmp" (the new content) and "*.lock" (a lock whose copy had begun).
    std::vector<std::string> companions;
    const char* targetBefore;             // null: no target
    int result;
    const char* targetAfter;
    std::vector<std::string> logs;
  };
  // In this table result 0 goes with new content being installed and 2 with nothing installed. The
  // length of ".lock" decides what happens to the target: with a byte in it the copy had begun, so
  // the partial "ol" is deleted and replaced by "new"; when it is empty, "old" is still whole and
  // becomes the backup first. A temporary file still under its own lock may be incomplete and is
  // thrown away.
  const std::vector<Row> rows = {
      {"temporary file being written", {".lock", ".A.tmp.lock", ".A.tmp"}, "old", 2, "old",
       {"Previous .TMP LOCK found => deleting"}},
      {"complete temporary file only", {".A.tmp"}, "old", 0, "new", {"Previous .TMP write found => Save it !"}},
      {"installation cut", {"*.lock", ".A.tmp"}, "ol", 0, "new",
       {"Previous LOCK found => deleting target (sorry)", "Previous .TMP write found => Save it !"}},
      // Cut before the copy over the target began: the target is whole and backed up first.
      {"installation not begun", {".lock", ".A.tmp"}, "old", 0, "new", {"Previous .TMP write found => Save it !"}},
      {"installation ended, temporary file gone", {"*.lock"}, "new", 2, "new", {}},
      {"backup cut", {".lock", ".B.old.lock", ".B.old", ".A.tmp"}, "old", 0, "new",
       {"Previous .OLD LOCK found => deleting", "Previous .TMP write found => Save it !"}},
      // Nothing to put in its place: the target is never deleted.
      {"stale lock alone", {".lock"}, "old", 2, "old", {}},
      {"stale lock, no target", {".lock"}, nullptr, 2, nullptr, {}},
  };
  for (const Row& row : rows) {
    vtest::TempDir dir;
    const std::string target = dir.File("data.csv");
    if (row.targetBefore) vtest::WriteFile(target, row.targetBefore);
    for (const auto& suffix : row.companions) {
      // The star is cut off and leaves ".lock" with one NUL byte inside. The length has to be
      // given, because a string built from the literal "\0" alone would be empty and mean the
      // opposite.
      if (suffix[0] == '*')
        vtest::WriteFile(target + suffix.substr(1), std::string(1, '\0'));
      else
        vtest::WriteFile(target + suffix, suffix == ".A.tmp" ? "new" : "");
    }
    vtest::LogCapture log;
    CSecureFileWrite writer(target.c_str(), true);
    EXPECT_EQ(writer.CheckOldAbortedWriteProcess(0), row.result) << row.name;
    if (row.targetAfter) {
      EXPECT_EQ(vtest::ReadFile(target), row.targetAfter) << row.name;
    } else {
      EXPECT_FALSE(CFileSystem::FileExists(target.c_str())) << row.name;
    }
    std::vector<std::string> expected;
    for (const auto& text : row.logs) expected.push_back("CSecureFileWrite(" + target + "): " + text);
    std::vector<std::string> written;
    // Messages from other sources are dropped; what remains must match in text and in order.
    for (const auto& message : log.Messages())
      if (message.rfind("CSecureFileWrite", 0) == 0) written.push_back(message);
    EXPECT_EQ(written, expected) << row.name;
    for (const auto& name : FilesIn(dir))
      EXPECT_TRUE(name == "data.csv" || name == "data.csv.B.old") << row.name << ": " << name << " left";
    // Only a whole target is ever taken for a backup.
    if (CFileSystem::FileExists((target + ".B.old").c_str())) {
      // In the "installation cut" row the target holds "ol"; copying that here would replace a
      // good backup with a fragment.
      EXPECT_EQ(vtest::ReadFile(target + ".B.old"), "old") << row.name;
    }
    log.Clear();
    // A recovery must finish its work in one pass, so a second one finds nothing to do and logs
    // nothing.
    EXPECT_EQ(writer.CheckOldAbortedWriteProcess(0), VELKORERR_Timeout) << row.name;
    EXPECT_TRUE(log.Lines().empty()) << row.name;
  }
}

TEST(SecureFileWrite, RecoveryWaitsForALiveWriter) {
  vtest::TempDir dir;
  const std::string target = dir.File("data.csv");
  vtest::WriteFile(target, "old");
  vtest::WriteFile(target + ".A.tmp", "new, being written");
  // These are the same files as in the "installation not begun" row above, where the recovery
  // installs the temporary file. Here a living process holds the lock, and that alone must keep
  // the recovery from touching them.
  vtest::FileHeldByChild writer(target + ".lock", "w+b");
  ASSERT_EQ(writer.OpenResult(), VELKORERR_Success);
  vtest::LogCapture log;
  EXPECT_EQ(CSecureFileWrite(target.c_str(), true).CheckOldAbortedWriteProcess(100), VELKORERR_Timeout);
  EXPECT_EQ(vtest::ReadFile(target), "old");
  EXPECT_TRUE(CFileSystem::FileExists((target + ".A.tmp").c_str()));
  EXPECT_TRUE(log.Lines().empty());
}

// ---- interruptions: a writer killed at every step, then the recovery

namespace {

// The three contents must differ from one another, since the sweep tells by comparison which of
// them it finds in the target and the backup.
struct Scenario {
  bool keepOld;
  std::string older;  // the backup before the write ("" none)
  std::string old;    // the target before the write
  std::string fresh;  // the new content
};

// Records the steps of one complete write, then repeats that write from the same starting files
// once per step, killing it one step later each time. The numbering only fits if the write goes
// through the same steps each time, so the starting files are rebuilt for every round. rowsSeen
// collects the kinds of interruption met, for the caller to check that the important ones
// occurred.
void RunKillSweep(const Scenario& s, std::set<std::string>* rowsSeen) {
  // The steps of one uninterrupted write, in order.
  std::vector<Event> steps;
  {
    vtest::TempDir dir;
    const std::string target = dir.File("data.csv");
    vtest::WriteFile(target, s.old);
    if (!s.older.empty()) vtest::WriteFile(target + ".B.old", s.older);
    gEvents.clear();
    Velkor_SetFileFaultHook(RecordHook, nullptr);
    EXPECT_EQ(CSecureFileWrite(target.c_str(), s.keepOld).Write(BufferOf(s.fresh), 2000), VELKORERR_Success);
    Velkor_SetFileFaultHook(nullptr, nullptr);
    steps = gEvents;
  }
  // A write that reported hardly any steps would make the sweep below pass without testing much.
  ASSERT_GT(steps.size(), 10u);
  const int tmpLockGone = Find(steps, "delete", "data.csv.A.tmp.lock");
  ASSERT_GE(tmpLockGone, 0);

  // killAt counts from 1 while steps is indexed from 0, hence the killAt - 1 when a step is named.
  for (int killAt = 1; killAt <= static_cast<int>(steps.size()); ++killAt) {
    const std::string where = "killed at step " + std::to_string(killAt) + " (" + steps[killAt - 1].point + " " +
                              BaseName(steps[killAt - 1].path) + ")";
    vtest::TempDir dir;
    const std::string target = dir.File("data.csv");
    vtest::WriteFile(target, s.old);
    if (!s.older.empty()) vtest::WriteFile(target + ".B.old", s.older);
    // The hook and its counters are set in the child, so the parent can run the recovery
    // afterwards without being killed itself.
    const ChildResult child = RunInChild([&]() {
      gKillAt = killAt;
      gEventCount = 0;
      Velkor_SetFileFaultHook(KillHook, nullptr);
      return static_cast<int>(CSecureFileWrite(target.c_str(), s.keepOld).Write(BufferOf(s.fresh), 2000));
    });
    ASSERT_TRUE(child.KilledBy(SIGKILL)) << where;

    // What the interruption left, named as the recovery table names it.
    const std::set<std::string> left = FilesIn(dir);
    const std::string targetLeft = vtest::ReadFile(target);
    auto has = [&](const char* suffix) { return left.count(std::string("data.csv") + suffix) > 0; };
    // The order of these tests matters. The temporary file also exists while the backup is being
    // copied, so the two inner locks are looked at first; after that, comparing the target with
    // the old and the new content tells whether the installation had not begun, was under way or
    // was done.
    std::string row;
    if (has(".A.tmp.lock"))
      row = "writing the temporary file";
    else if (has(".B.old.lock"))
      row = "copying the backup";
    else if (has(".A.tmp") && targetLeft == s.old)
      row = "between the temporary file and its installation";
    else if (has(".A.tmp") && targetLeft != s.fresh)
      row = "copying the temporary file over the target";
    else if (has(".A.tmp"))
      row = "after installation, before the last deletions";
    else if (has(".lock"))
      row = "stale lock alone";
    else
      row = "nothing left";
    rowsSeen->insert(row);

    vtest::LogCapture log;
    const VELKORERR result = CSecureFileWrite(target.c_str(), s.keepOld).CheckOldAbortedWriteProcess(0);
    const std::string recovered = vtest::ReadFile(target);
    // Never a mixture, never lost: the old content, or the new one once the temporary file was whole.
    if (killAt > tmpLockGone) {
      EXPECT_EQ(recovered, s.fresh) << where << ", " << row;
    } else {
      EXPECT_EQ(recovered, s.old) << where << ", " << row;
    }
    // In these three states there is no usable temporary file, so the recovery installs nothing
    // and answers Timeout. In the others it has new content to put in place or a finished
    // installation to tidy up.
    if (row == "writing the temporary file" || row == "stale lock alone" || row == "nothing left") {
      EXPECT_EQ(result, VELKORERR_Timeout) << where;
    } else {
      EXPECT_EQ(result, VELKORERR_Success) << where;
    }
    if (row == "copying the backup") {
      EXPECT_EQ(log.Count("Previous .OLD LOCK found => deleting"), 1u) << where;
      EXPECT_EQ(log.Count("deleting target"), 0u) << where << ": the target was whole";
      // The half-made backup was deleted, so this content can only come from a fresh copy of the
      // target, taken before the new content went over it.
      EXPECT_EQ(vtest::ReadFile(target + ".B.old"), s.old) << where << ": a new backup is taken";
    }
    if (row == "copying the temporary file over the target") {
      EXPECT_EQ(log.Count("Previous LOCK found => deleting target (sorry)"), 1u) << where;
    }
    if (row == "writing the temporary file") {
      EXPECT_EQ(log.Count("Previous .TMP LOCK found => deleting"), 1u) << where;
    }
    // Only the target and the backup stay; the backup is a whole earlier content.
    for (const auto& name : FilesIn(dir))
      EXPECT_TRUE(name == "data.csv" || name == "data.csv.B.old") << where << ": " << name << " left";
    if (CFileSystem::FileExists((target + ".B.old").c_str())) {
      const std::string backup = vtest::ReadFile(target + ".B.old");
      // Which of the two it is depends on whether the kill came before or after the new backup was
      // made. Without keepOld there must be no backup at all.
      EXPECT_TRUE(s.keepOld && (backup == s.old || backup == s.older)) << where;
    }
    log.Clear();
    EXPECT_EQ(CSecureFileWrite(target.c_str(), s.keepOld).CheckOldAbortedWriteProcess(0), VELKORERR_Timeout) << where;
    EXPECT_TRUE(log.Lines().empty()) << where;
  }
}

}  // namespace

TEST(SecureFileWriteInterrupted, EveryStepOfAWriteWithBackupRecovers) {
  std::set<std::string> rows;
  // The sizes differ and the new content is the longest, so a target caught in mid-copy equals
  // neither the old nor the new one.
  RunKillSweep({true, Content('p', 70000), Content('o', 100000), Content('n', 150000)}, &rows);
  for (const char* row : {"writing the temporary file", "between the temporary file and its installation",
                          "copying the backup", "copying the temporary file over the target",
                          "after installation, before the last deletions"})
    EXPECT_EQ(rows.count(row), 1u) << "no interruption while " << row;
}

TEST(SecureFileWriteInterrupted, EveryStepOfAFrameWriteRecovers) {
  std::set<std::string> rows;
  // Without a backup the temporary file goes straight over the target, so the backup state is not
  // asked for here.
  RunKillSweep({false, "", Content('o', 1000), Content('n', 140000)}, &rows);
  EXPECT_EQ(rows.count("copying the temporary file over the target"), 1u);
}

// ---- durability order

TEST(SecureFileWriteFlushes, EachStepIsOnTheDiskBeforeItsLockGoes) {
  vtest::TempDir dir;
  const std::string target = dir.File("data.csv");
  vtest::WriteFile(target, "old");
  // Events of earlier tests would shift the indexes, so the list is emptied before the hook is
  // installed.
  gEvents.clear();
  Velkor_SetFileFaultHook(RecordHook, nullptr);
  ASSERT_EQ(CSecureFileWrite(target.c_str(), true).Write(BufferOf(Content('n', 100000)), 2000), VELKORERR_Success);
  Velkor_SetFileFaultHook(nullptr, nullptr);
  const std::vector<Event>& e = gEvents;
  std::string trace;
  for (const auto& event : e) trace += event.point + " " + BaseName(event.path) + "\n";
  SCOPED_TRACE(trace);

  const int firstTmpByte = Find(e, "tmp-chunk", "data.csv.A.tmp");
  const int tmpSynced = Find(e, "fsync", "data.csv.A.tmp");
  const int tmpLockGone = Find(e, "delete", "data.csv.A.tmp.lock");
  const int oldLock = Find(e, "old-lock-open", "data.csv.B.old.lock");
  const int oldSynced = Find(e, "fsync", "data.csv.B.old");
  const int oldLockGone = Find(e, "delete", "data.csv.B.old.lock");
  const int firstInstall = Find(e, "install-chunk", "data.csv");
  const int targetSynced = Find(e, "fsync", "data.csv");
  const int tmpGone = Find(e, "delete", "data.csv.A.tmp");
  const int lockGone = Find(e, "delete", "data.csv.lock");
  // Find answers -1 for a missing step, and -1 would satisfy the "less than" checks below, so
  // these steps must first be shown to exist.
  for (int index : {firstTmpByte, tmpSynced, tmpLockGone, oldLock, oldSynced, oldLockGone, firstInstall, targetSynced,
                    tmpGone, lockGone})
    ASSERT_GE(index, 0);
  // The locks are on the disk before the data they guard.
  const int locksDurable = Find(e, "fsync-dir", "");
  EXPECT_LT(locksDurable, firstTmpByte);
  EXPECT_LT(Find(e, "fsync-dir", "", oldLock - 1), Find(e, "old-chunk", "data.csv.B.old"));
  // Each file is whole on the disk before its lock goes, and the removal is made durable before the
  // next step relies on it.
  EXPECT_LT(tmpSynced, tmpLockGone);
  // Removing a file lasts only once its directory is flushed. If the temporary file's lock came
  // back after a power cut, the recovery would take a complete file for an unfinished one.
  EXPECT_LT(Find(e, "fsync-dir", "", tmpLockGone), oldLock);
  EXPECT_LT(oldSynced, oldLockGone);
  EXPECT_LT(Find(e, "fsync-dir", "", oldLockGone), firstInstall);
  EXPECT_LT(targetSynced, tmpGone);
  EXPECT_LT(tmpGone, lockGone);
  EXPECT_LT(Find(e, "fsync-dir", "", tmpGone), lockGone);
  // The last act of a write is to make the removal of the main lock durable.
  EXPECT_EQ(e.back().point, "fsync-dir");
}

// The same order seen by strace, outside our own seam: the test runs its own program again under it.
TEST(SecureFileWriteFlushes, StraceSeesTheSameOrder) {
  // The same test plays two parts. With the variable set it is the program under strace, does one
  // write over an existing target and returns; without it, it starts that run and reads the trace.
  const char* target = getenv("VELKOR_STRACE_WRITE");
  if (target) {
    // The traced run.
    vtest::WriteFile(target, "old");
    EXPECT_EQ(CSecureFileWrite(target, true).Write(BufferOf("new"), 2000), VELKORERR_Success);
    return;
  }
  int status = 0;
  vtest::RunCommand("strace -V >/dev/null 2>&1", &status);
  if (status != 0) GTEST_SKIP() << "strace is not installed";
  vtest::TempDir dir;
  char self[PATH_MAX];
  // readlink does not terminate its result, so one byte is kept free for the zero added below.
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  self[length] = 0;
  const std::string traceFile = dir.File("trace.txt");
  const std::string data = dir.File("data.csv");
  // The leak checker of a sanitized build cannot run under a tracer.
  vtest::RunCommand("ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" VELKOR_STRACE_WRITE='" + data + "' strace -f -y -qq -e trace=fsync,unlink,unlinkat -o '" +
                        traceFile + "' '" + self + "' --gtest_filter=SecureFileWriteFlushes.StraceSeesTheSameOrder >/dev/null 2>&1",
                    &status);
  const std::string trace = vtest::ReadFile(traceFile);
  // strace may be installed and still be refused by the system; its trace then has no fsync line,
  // and the test is skipped, not failed.
  if (trace.find("fsync") == std::string::npos) GTEST_SKIP() << "strace cannot trace here: " << trace;
  ASSERT_EQ(status, 0) << trace;
  // One line per call: "fsync(3</dir/data.csv.A.tmp>) = 0" or "unlink("/dir/data.csv.lock") = 0".
  std::vector<std::string> calls;
  size_t start = 0;
  while (start < trace.size()) {
    size_t end = trace.find('\n', start);
    if (end == std::string::npos) end = trace.size();
    const std::string line = trace.substr(start, end - start);
    start = end + 1;
    // Failed calls, such as removing a file that is not there, say "= -1" and are left out,
    // because they changed nothing on the disk.
    if (line.find("= 0") == std::string::npos) continue;
    const size_t q = line.find(dir.Path());
    if (q == std::string::npos) continue;
    // A quote ends the path in an unlink line and ">" ends it after a descriptor, so one search
    // serves both: "fsync(3</dir/data.csv.A.tmp>) = 0" becomes "fsync data.csv.A.tmp".
    const size_t stop = line.find_first_of(">\"", q);
    const std::string name = BaseName(line.substr(q, stop - q));
    // The directory's own name changes from run to run, so its flushes are noted under the fixed
    // name "<dir>".
    const bool isDir = line.substr(q, stop - q) == dir.Path();
    calls.push_back((line.find("fsync") != std::string::npos ? "fsync " : "unlink ") + (isDir ? "<dir>" : name));
  }
  std::string joined;
  for (const auto& call : calls) joined += call + "\n";
  SCOPED_TRACE(joined);
  auto at = [&](const std::string& call, int from = 0) {
    for (int i = from; i < static_cast<int>(calls.size()); ++i)
      if (calls[i] == call) return i;
    return -1;
  };
  // The second call is searched from the place of the first one on, so a call that occurs several
  // times, like "fsync <dir>", counts only where it follows.
  auto before = [&](const std::string& first, const std::string& second, int from = 0) {
    const int a = at(first, from);
    const int b = at(second, a < 0 ? from : a);
    EXPECT_GE(a, 0) << first;
    EXPECT_GE(b, 0) << second << " after " << first;
  };
  // Whole on the disk before the lock goes; the removal made durable before the next step.
  before("fsync data.csv.A.tmp", "unlink data.csv.A.tmp.lock");
  before("unlink data.csv.A.tmp.lock", "fsync <dir>");
  before("fsync data.csv.B.old", "unlink data.csv.B.old.lock");
  before("unlink data.csv.B.old.lock", "fsync <dir>");
  before("fsync data.csv", "unlink data.csv.A.tmp");
  before("unlink data.csv.A.tmp", "unlink data.csv.lock");
  before("unlink data.csv.lock", "fsync <dir>");
  // Both calls were shown to exist above, so neither index is -1 here.
  EXPECT_LT(at("unlink data.csv.A.tmp.lock"), at("fsync data.csv.B.old"));
}

// ---- two writers and a recovery at once

TEST(SecureFileWriteConcurrency, TwoWritersAndARecoveryNeverLoseTheTarget) {
  vtest::TempDir dir;
  const std::string target = dir.File("data.csv");
  const std::string stop = dir.File("stop");
  const std::string a = Content('a', 90000);
  const std::string b = Content('b', 130000);
  vtest::WriteFile(target, a);
  // Starts a child that writes the same content 60 times. Its exit code is the number of failed
  // writes, at most 60, so it fits the eight bits of an exit status. The long timeout lets a
  // writer wait for the other one instead of failing.
  auto writer = [&](const std::string& content) {
    return vtest::ForkChild([&]() {
      int failures = 0;
      CSecureFileWrite w(target.c_str(), true);
      for (int i = 0; i < 60; ++i)
        if (w.Write(BufferOf(content), 30000) != VELKORERR_Success) ++failures;
      return failures;
    });
  };
  const pid_t first = writer(a);
  const pid_t second = writer(b);
  // Another program selecting the same race runs its start-up recovery meanwhile.
  const pid_t recovery = vtest::ForkChild([&]() {
    // Runs until the parent creates the stop file. With a timeout of 0 the recovery never waits
    // for a lock, so it keeps probing while the writers are at work.
    while (!CFileSystem::FileExists(stop.c_str())) {
      CSecureFileWrite(target.c_str(), true).CheckOldAbortedWriteProcess(0);
      vtest::SleepMs(1);
    }
    return 0;
  });
  int reads = 0;
  int missing = 0;
  int torn = 0;
  pid_t pending[] = {first, second};
  std::vector<ChildResult> results;
  // The target is watched for as long as the first writer runs, then the second. A writer that
  // ended earlier stays waitable, so its status is still picked up when its turn comes.
  for (pid_t pid : pending) {
    for (;;) {
      if (!CFileSystem::FileExists(target.c_str())) ++missing;
      CBuffer* buffer = nullptr;
      // A read refused because a writer holds the target is simply not counted; only content that
      // was actually read can be torn. The buffer belongs to the caller and is deleted here.
      if (CFileSystem::FileReadFullBuffer(target.c_str(), &buffer) == VELKORERR_Success) {
        const std::string seen(reinterpret_cast<char*>(buffer->GetBuffer()), buffer->GetUsefulLength());
        if (seen != a && seen != b) ++torn;
        ++reads;
        delete buffer;
      }
      int status = 0;
      // With WNOHANG the call returns 0 while the child is still running, so the loop can go on
      // reading in between.
      if (waitpid(pid, &status, WNOHANG) == pid) {
        ChildResult r;
        r.status = status;
        results.push_back(r);
        break;
      }
      vtest::SleepMs(2);
    }
  }
  // This must come before the wait below, since the recovery child ends only when it sees the
  // file.
  vtest::WriteFile(stop, "");
  EXPECT_TRUE(vtest::WaitForChild(recovery).Exited(0));
  for (const auto& r : results) EXPECT_TRUE(r.Exited(0)) << "a write failed";
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(torn, 0);
  EXPECT_GT(reads, 0);
  // Which writer comes last is left to chance, so either content is right, as long as it is whole.
  const std::string final = vtest::ReadFile(target);
  EXPECT_TRUE(final == a || final == b);
  const std::string backup = vtest::ReadFile(target + ".B.old");
  EXPECT_TRUE(backup == a || backup == b);
  EXPECT_EQ(FilesIn(dir), (std::set<std::string>{"data.csv", "data.csv.B.old", "stop"}));
}

// ---- a full disk and a busy backup

namespace {

// A forked child costs tens of milliseconds under the sanitizers: there the sweeps below kill at every
// sixteenth step only (the plain build kills at every step).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const int kKillStride = 16;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang answers through __has_feature. The nested #if is needed because a preprocessor without
// that operator could not parse the call, even behind a defined() test on the same line.
const int kKillStride = 16;
#else
const int kKillStride = 1;
#endif
#else
const int kKillStride = 1;
#endif

// A 3 MB tmpfs in a private mount namespace of this process (and of the children it forks), so that
// the disk can be filled at will.
class SmallDisk {
 public:
  // Both steps need rights that a test run may lack. A refusal is kept as text instead of failing,
  // so the test can skip itself and say why.
  SmallDisk() {
    if (unshare(CLONE_NEWNS) != 0) {
      cRefused = std::string("no private mount namespace: ") + strerror(errno);
      return;
    }
    // The mounts are made private first; otherwise the new tmpfs could spread to the namespace
    // this process came from.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", cDir.Path().c_str(), "tmpfs", 0, "size=3m,mode=0700") != 0) {
      cRefused = std::string("mounting a tmpfs is refused: ") + strerror(errno);
      return;
    }
    cMounted = true;
    // The test files get a folder of their own, so the filler beside it is neither listed in a
    // snapshot nor deleted by Restore.
    mkdir(Data().c_str(), 0700);
  }
  ~SmallDisk() {
    // A lazy unmount works even while files are still open. It comes before cDir is destroyed,
    // because members go after this body has run.
    if (cMounted) umount2(cDir.Path().c_str(), MNT_DETACH);
  }
  const std::string& Refused() const { return cRefused; }
  std::string Data() const { return cDir.Path() + "/data"; }
  // Takes every free byte: the next write that needs room fails with ENOSPC.
  void Fill() {
    // Appending lets a second call add to a filler that is already there instead of overwriting
    // its bytes.
    const int fd = open((cDir.Path() + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    static const char zeros[65536] = {};
    // Large blocks go first for speed; when one no longer fits, 4096 bytes and then single bytes
    // use up what is left. Each size is repeated until write returns no more than 0.
    for (size_t size : {sizeof zeros, size_t(4096), size_t(1)})
      while (write(fd, zeros, size) > 0) {
      }
    close(fd);
  }
  void Free() { unlink((cDir.Path() + "/filler").c_str()); }

 private:
  vtest::TempDir cDir;
  bool cMounted = false;
  std::string cRefused;
};

int gFillAt = 0;
SmallDisk* gDisk = nullptr;
// Unlike the kill, the write goes on after this and has to cope with the full disk. The test is
// for equality, so the disk is filled once and stays free after a later Free. gDisk must be set
// before the hook is installed.
void FillHook(const char*, const char*, void*) {
  if (++gEventCount == gFillAt) gDisk->Fill();
}

using Snapshot = std::map<std::string, std::string>;

// Maps each name to its full content. Snapshots can therefore be compared and kept in a set, which
// is how repeated states are recognised later.
Snapshot Take(const std::string& directory) {
  Snapshot files;
  void* handle = nullptr;
  if (CFileSystem::DirOpen((directory + "/").c_str(), &handle) != VELKORERR_Success) return files;
  char name[260];
  while (CFileSystem::DirEnum(handle, name, sizeof name) == VELKORERR_Success)
    if (strcmp(name, ".") && strcmp(name, "..")) files[name] = vtest::ReadFile(directory + "/" + name);
  CFileSystem::DirClose(&handle);
  return files;
}

// Whatever is there is removed first, so an empty snapshot clears the directory and leftovers of
// the previous round cannot leak into the next.
void Restore(const std::string& directory, const Snapshot& files) {
  for (const auto& file : Take(directory)) unlink((directory + "/" + file.first).c_str());
  for (const auto& file : files) vtest::WriteFile(directory + "/" + file.first, file.second);
}

// Writes a known content as its version number and another one as its size, for example
// "data.csv=v2 data.csv.A.tmp=4096 bytes".
std::string Describe(const Snapshot& files, const std::vector<std::string>& versions) {
  std::string text;
  for (const auto& file : files) {
    const auto known = std::find(versions.begin(), versions.end(), file.second);
    text += file.first + "=" +
            (known != versions.end() ? "v" + std::to_string(known - versions.begin())
                                     : std::to_string(file.second.size()) + " bytes") +
            " ";
  }
  return text;
}

// After the recovery: one complete version in the target, no older than the last one installed; a
// backup, when there is one, is a complete earlier version; nothing else is left.
void ExpectOneCompleteVersion(const std::string& directory, const std::vector<std::string>& versions, int lastInstalled,
                              const std::string& where) {
  const Snapshot files = Take(directory);
  const std::string state = Describe(files, versions);
  const auto target = files.find("data.csv");
  ASSERT_NE(target, files.end()) << where << ": no target; " << state;
  // A content that is not in the list gets the index versions.size(), which the next check reports
  // as a fragment.
  const int version = static_cast<int>(std::find(versions.begin(), versions.end(), target->second) - versions.begin());
  ASSERT_LT(version, static_cast<int>(versions.size())) << where << ": the target is a fragment; " << state;
  EXPECT_GE(version, lastInstalled) << where << ": an older version came back; " << state;
  const auto backup = files.find("data.csv.B.old");
  if (backup != files.end()) {
    // One comparison covers two errors. With five versions and v3 in the target, an unknown backup
    // gets index 5 and a backup of v3 gets 3; neither is below 3, so both fail.
    const int older = static_cast<int>(std::find(versions.begin(), versions.end(), backup->second) - versions.begin());
    EXPECT_LT(older, version) << where << ": the backup is a fragment or not older; " << state;
  }
  for (const auto& file : files)
    EXPECT_TRUE(file.first == "data.csv" || file.first == "data.csv.B.old") << where << ": " << file.first << " left";
}

}  // namespace

// The disk runs full at every step of two writes in a row (the space coming back between them or only
// after both); then the next write, and separately the recovery, is killed at every step.
TEST(SecureFileWriteFullDisk, EveryStepOfTwoWritesThenKillsAtEveryStep) {
  SmallDisk disk;
  if (!disk.Refused().empty()) GTEST_SKIP() << disk.Refused();
  gDisk = &disk;
  const std::string data = disk.Data();
  const std::string target = data + "/data.csv";
  // v0 is never written: it stands for "no version".
  const std::vector<std::string> versions = {"", Content('a', 100000), Content('b', 160000), Content('c', 120000),
                                             Content('d', 70000)};
  for (bool keepOld : {false, true}) {
    for (bool freeBetween : {false, true}) {
      std::set<Snapshot> statesSeen;
      // The end is not known beforehand: fillAt grows until the two writes finish with fewer steps
      // than that, which is seen further down.
      for (int fillAt = 1;; ++fillAt) {
        const std::string where = std::string(keepOld ? "with" : "without") + " backup, space back " +
                                  (freeBetween ? "between the writes" : "after both") + ", full at step " +
                                  std::to_string(fillAt);
        // Every round starts from an empty folder, a free disk and v1 written without a hook, so
        // the step count covers the second and third writes alone.
        Restore(data, {});
        disk.Free();
        ASSERT_EQ(CSecureFileWrite(target.c_str(), keepOld).Write(BufferOf(versions[1]), 2000), VELKORERR_Success);
        gFillAt = fillAt;
        gEventCount = 0;
        Velkor_SetFileFaultHook(FillHook, nullptr);
        int lastInstalled = 1;
        const VELKORERR second = CSecureFileWrite(target.c_str(), keepOld).Write(BufferOf(versions[2]), 0);
        // Only a reported success raises the minimum. A failed write may have left a complete
        // temporary file that is installed later, so a newer version than this is accepted too.
        if (second == VELKORERR_Success) lastInstalled = 2;
        if (freeBetween) disk.Free();
        const VELKORERR third = CSecureFileWrite(target.c_str(), keepOld).Write(BufferOf(versions[3]), 0);
        if (third == VELKORERR_Success) lastInstalled = 3;
        Velkor_SetFileFaultHook(nullptr, nullptr);
        disk.Free();
        // The counter runs on across both writes. If it stayed below fillAt, the disk was never
        // filled and all steps have been tried.
        const bool filled = gEventCount >= fillAt;
        if (!filled) break;
        // A write that failed returned a failure, never success with a fragment installed.
        EXPECT_TRUE(second == VELKORERR_Success || second == VELKORERR_Failure || second == VELKORERR_End) << where;
        const Snapshot left = Take(data);
        // Many fill points leave identical files; the kill sweeps below are run once per distinct
        // state to keep the number of forks down.
        if (!statesSeen.insert(left).second) continue;
        SCOPED_TRACE(where + "; left: " + Describe(left, versions));

        // The next write killed at every step (the first ones finish what the failures left).
        for (int killAt = 1;; killAt += kKillStride) {
          Restore(data, left);
          const ChildResult child = RunInChild([&]() {
            gKillAt = killAt;
            gEventCount = 0;
            Velkor_SetFileFaultHook(KillHook, nullptr);
            return static_cast<int>(CSecureFileWrite(target.c_str(), keepOld).Write(BufferOf(versions[4]), 0));
          });
          const std::string killed = "next write killed at step " + std::to_string(killAt);
          // Exit code 0 means that the write reached its end with success before step killAt came,
          // so v4 must be in place and the sweep is complete. A child that returned an error would
          // fail the check for SIGKILL below.
          if (child.Exited(0)) {
            EXPECT_EQ(vtest::ReadFile(target), versions[4]) << killed;
            ExpectOneCompleteVersion(data, versions, 4, "next write not killed");
            break;
          }
          ASSERT_TRUE(child.KilledBy(SIGKILL)) << killed;
          CSecureFileWrite(target.c_str(), keepOld).CheckOldAbortedWriteProcess(0);
          ExpectOneCompleteVersion(data, versions, lastInstalled, killed);
          EXPECT_EQ(CSecureFileWrite(target.c_str(), keepOld).CheckOldAbortedWriteProcess(0), VELKORERR_Timeout) << killed;
        }
        // The recovery itself killed at every step, then run again.
        for (int killAt = 1;; killAt += kKillStride) {
          Restore(data, left);
          const ChildResult child = RunInChild([&]() {
            gKillAt = killAt;
            gEventCount = 0;
            Velkor_SetFileFaultHook(KillHook, nullptr);
            CSecureFileWrite(target.c_str(), keepOld).CheckOldAbortedWriteProcess(0);
            // The recovery's own result is left out, so that exit code 0 means just that it ran to
            // its end.
            return 0;
          });
          const std::string killed = "recovery killed at step " + std::to_string(killAt);
          // The second recovery starts from whatever the killed one left. Its result is checked
          // before the loop may end, so the round in which nothing was killed is tested as well.
          CSecureFileWrite(target.c_str(), keepOld).CheckOldAbortedWriteProcess(0);
          ExpectOneCompleteVersion(data, versions, lastInstalled, killed);
          if (child.Exited(0)) break;
          ASSERT_TRUE(child.KilledBy(SIGKILL)) << killed;
        }
      }
      EXPECT_GT(statesSeen.size(), 2u) << "the full disk left too few different states to be a test";
    }
  }
  // The disk is a local object, and the pointer must not outlast it.
  gDisk = nullptr;
}

// Another program holds "%s.B.old": the backup fails, and the older backup must stay whole, with the
// writer finishing and with the writer killed at every step of the installation.
TEST(SecureFileWriteBusyBackup, TheOlderBackupStaysWholeAndNoHalfTargetBecomesOne) {
  vtest::TempDir dir;
  const std::string target = dir.File("data.csv");
  const std::string older = Content('p', 70000);
  const std::string old = Content('o', 100000);
  const std::string fresh = Content('n', 200000);
  const std::vector<std::string> versions = {"", older, old, fresh};
  // Rebuilds the starting files. It has to run before a holder is started, because the holder
  // opens the existing backup for reading.
  auto setUp = [&]() {
    Restore(dir.Path(), {});
    vtest::WriteFile(target, old);
    vtest::WriteFile(target + ".B.old", older);
  };
  {
    setUp();
    vtest::FileHeldByChild holder(target + ".B.old", "rb");
    ASSERT_EQ(holder.OpenResult(), VELKORERR_Success);
    vtest::LogCapture log;
    // A backup that cannot be made does not stop the write: it reports success, logs the failed
    // copy and leaves the older backup alone.
    EXPECT_EQ(CSecureFileWrite(target.c_str(), true).Write(BufferOf(fresh), 0), VELKORERR_Success);
    EXPECT_EQ(log.Count("CSecureFileWrite: Unable to copy to file " + target + ".B.old"), 1u);
    holder.Release();
    EXPECT_EQ(vtest::ReadFile(target), fresh);
    EXPECT_EQ(vtest::ReadFile(target + ".B.old"), older);
    EXPECT_EQ(FilesIn(dir), (std::set<std::string>{"data.csv", "data.csv.B.old"}));
  }
  int installSteps = 0;
  for (int killAt = 1;; ++killAt) {
    setUp();
    const std::string where = "killed at step " + std::to_string(killAt);
    vtest::FileHeldByChild holder(target + ".B.old", "rb");
    ASSERT_EQ(holder.OpenResult(), VELKORERR_Success);
    const ChildResult child = RunInChild([&]() {
      gKillAt = killAt;
      gEventCount = 0;
      Velkor_SetFileFaultHook(KillHook, nullptr);
      return static_cast<int>(CSecureFileWrite(target.c_str(), true).Write(BufferOf(fresh), 0));
    });
    if (child.Exited(0)) break;
    ASSERT_TRUE(child.KilledBy(SIGKILL)) << where;
    // A byte in the lock beside an existing temporary file is the mark of a begun installation, as
    // in the recovery table above.
    const bool copyBegun = CFileSystem::FileGetSize((target + ".lock").c_str()) > 0 &&
                           CFileSystem::FileExists((target + ".A.tmp").c_str());
    // Counts the kills that really caught the target half copied, being neither the old nor the
    // new content.
    if (copyBegun && vtest::ReadFile(target) != old && vtest::ReadFile(target) != fresh) ++installSteps;
    // The recovery while the backup is still held, then once it is free again.
    CSecureFileWrite(target.c_str(), true).CheckOldAbortedWriteProcess(0);
    // The minimum is 2, the index of old: the target may hold old or fresh, but must not fall back
    // to the content of the older backup.
    ExpectOneCompleteVersion(dir.Path(), versions, 2, where + ", backup held");
    holder.Release();
    CSecureFileWrite(target.c_str(), true).CheckOldAbortedWriteProcess(0);
    ExpectOneCompleteVersion(dir.Path(), versions, 2, where);
    // Which one it is depends on whether a recovery found the backup free while the old target
    // still had to be replaced.
    EXPECT_TRUE(vtest::ReadFile(target + ".B.old") == older || vtest::ReadFile(target + ".B.old") == old) << where;
  }
  // Without this the sweep could pass although no round had met a partly overwritten target, the
  // case it is meant for.
  EXPECT_GE(installSteps, 2) << "no kill landed inside the copy over the target";
}
