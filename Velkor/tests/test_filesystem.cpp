/*
 * Runs CFileSystem against real files in temporary directories: exclusive opens, delete, move and
 * copy, reading and writing, path conversion, directory listing and emptying, and file signatures.
 * A held file is set up with a second handle in this process, with a child process or with a
 * thread, and opens that meet it are expected to give VELKORERR_Timeout where other errors give
 * VELKORERR_Failure. Content is checked through vtest helpers instead of CFileSystem's own
 * reading. Several tests are tables run by one loop, and in the longer ones a step depends on the
 * file state or position left by the step before.
 */
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "CBuffer.h"
#include "CFileSystem.h"
#include "VelkorTest.h"
#include "VelkorTime.h"

using vtest::FileHeldByChild;
using vtest::RunInChild;

namespace {

// Goes through the test helper and not through CFileSystem, so the content can be looked at while
// a handle or a child process still holds the file.
std::string Read(const std::string& path) { return vtest::ReadFile(path); }

// Collects names until DirEnum returns something other than success. A failed DirOpen gives an
// empty vector, so a missing directory and a pattern without a match look the same to the caller;
// the tests that care about the difference call DirOpen themselves.
std::vector<std::string> List(const std::string& path) {
  std::vector<std::string> names;
  void* handle = nullptr;
  if (CFileSystem::DirOpen(path.c_str(), &handle) != VELKORERR_Success) return names;
  char name[260];
  while (CFileSystem::DirEnum(handle, name, sizeof name) == VELKORERR_Success) names.emplace_back(name);
  EXPECT_EQ(CFileSystem::DirClose(&handle), VELKORERR_Success);
  // Closing has to clear the caller's handle too, which is why DirClose takes its address.
  EXPECT_EQ(handle, nullptr);
  return names;
}

// Must be called after the file's last write, since writing sets the modification time again. The
// ASSERT inside leaves this helper only; the calling test goes on after recording the failure.
void SetMtime(const std::string& path, time_t seconds, long nanoseconds) {
  // utimensat takes the access time first and the modification time second; both get the same
  // value here.
  struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

}  // namespace

// ---- exclusive opens

TEST(FileOpen, ExclusiveWithinOneProcessForEveryMode) {
  vtest::TempDir dir;
  const std::string path = dir.File("held.txt");
  vtest::WriteFile(path, "keep me");
  for (const char* holderMode : {"rb", "r+b", "ab", "w+b"}) {
    // Rewritten for each holder mode, because a "w+b" holder empties the file itself and would
    // leave nothing for the next round to compare.
    vtest::WriteFile(path, "keep me");
    void* holder = nullptr;
    ASSERT_EQ(CFileSystem::FileOpen(path.c_str(), holderMode, &holder), VELKORERR_Success) << holderMode;
    for (const char* mode : {"r", "rb", "rt", "r+b", "w", "w+b", "ab"}) {
      // Starts as a non-null value so that the check below proves the refused open wrote null, and
      // did not merely leave the variable alone.
      void* other = reinterpret_cast<void*>(1);
      // Even a reader is refused while another reader holds the file: the lock is exclusive
      // whatever the two modes are, and it also works between two handles of one process.
      EXPECT_EQ(CFileSystem::FileOpen(path.c_str(), mode, &other), VELKORERR_Timeout) << holderMode << " " << mode;
      EXPECT_EQ(other, nullptr);
    }
    ASSERT_EQ(CFileSystem::FileClose(&holder), VELKORERR_Success);
    // The refused attempts include "w" and "w+b". If an open truncated before it had the lock, the
    // content would be gone although the call reported a time-out. The "w+b" holder is left out
    // because it emptied the file legitimately.
    if (std::string(holderMode) != "w+b") {
      EXPECT_EQ(Read(path), "keep me") << "a refused \"w\" emptied the file";
    }
    void* again = nullptr;
    // Succeeds only if the close gave up the lock and the seven refused attempts left none of
    // their own behind.
    EXPECT_EQ(CFileSystem::FileOpen(path.c_str(), "rb", &again), VELKORERR_Success);
    CFileSystem::FileClose(&again);
  }
}

// The same exclusion across a process boundary, checked in both directions and against the flock
// tool, so the lock has to be one that other programs can see.
TEST(FileOpen, ExclusiveBetweenProcesses) {
  vtest::TempDir dir;
  const std::string path = dir.File("shared.csv");
  vtest::WriteFile(path, "race data");
  {
    FileHeldByChild other(path, "rb");
    ASSERT_EQ(other.OpenResult(), VELKORERR_Success);
    void* handle = nullptr;
    EXPECT_EQ(CFileSystem::FileOpen(path.c_str(), "rb", &handle), VELKORERR_Timeout);
    // A truncating mode is tried as well; the content check after it shows that the refusal came
    // before the file was emptied.
    EXPECT_EQ(CFileSystem::FileOpen(path.c_str(), "w+b", &handle), VELKORERR_Timeout);
    EXPECT_EQ(Read(path), "race data");
    // An outside tool agrees that the file is locked.
    int status = 0;
    // With -n flock gives up at once instead of waiting, and -E 42 sets the exit status for a lock
    // conflict, so 42 cannot be confused with an ordinary error of the tool or with the 0 that
    // "true" would return.
    vtest::RunCommand("flock -n -E 42 '" + path + "' true", &status);
    EXPECT_EQ(status, 42);
    // The child has to let go before this process tries again; the handle opened next then serves
    // as the holder for the second child.
    other.Release();
    EXPECT_EQ(CFileSystem::FileOpen(path.c_str(), "rb", &handle), VELKORERR_Success);
    // ... and the other way round: while we hold it, the other program gets 2.
    FileHeldByChild refused(path, "rb");
    EXPECT_EQ(refused.OpenResult(), VELKORERR_Timeout);
    CFileSystem::FileClose(&handle);
  }
}

// Each row opens one mode on an existing or a missing file, tries to write one character and
// compares what is left. A mode needs r, w or a: "bt" and the empty mode fail although their file
// exists.
TEST(FileOpen, ModesTable) {
  vtest::TempDir dir;
  struct Row {
    const char* mode;
    bool exists;
    int result;
    const char* contentAfterWritingX;  // null: writing must fail
  };
  // The expected contents follow from where the write lands in "abc": "r+b" overwrites the first
  // byte and gives "Xbc", "w" starts from an empty file and gives "X", "ab" adds at the end and
  // gives "abcX".
  const Row rows[] = {
      {"r", true, VELKORERR_Success, nullptr},   {"rb", false, VELKORERR_Failure, nullptr},
      {"r+b", true, VELKORERR_Success, "Xbc"},   {"w", true, VELKORERR_Success, "X"},
      {"wb", false, VELKORERR_Success, "X"},     {"w+b", true, VELKORERR_Success, "X"},
      {"ab", true, VELKORERR_Success, "abcX"},   {"a+", false, VELKORERR_Success, "X"},
      {"bt", true, VELKORERR_Failure, nullptr},  {"", true, VELKORERR_Failure, nullptr},
  };
  int n = 0;
  for (const Row& row : rows) {
    // A new name for each row (m0, m1 and so on) keeps a file made by one row from existing in a
    // later row that needs it missing.
    const std::string path = dir.File("m" + std::to_string(n++));
    if (row.exists) vtest::WriteFile(path, "abc");
    void* handle = nullptr;
    ASSERT_EQ(CFileSystem::FileOpen(path.c_str(), row.mode, &handle), row.result) << row.mode;
    if (row.result != VELKORERR_Success) {
      EXPECT_EQ(handle, nullptr);
      continue;
    }
    // The result is kept and judged after the close, so that a write still held in a buffer has
    // reached the file before its content is compared.
    const VELKORERR w = CFileSystem::FileWriteString(handle, "X");
    CFileSystem::FileClose(&handle);
    if (row.contentAfterWritingX) {
      EXPECT_EQ(w, VELKORERR_Success) << row.mode;
      EXPECT_EQ(Read(path), row.contentAfterWritingX) << row.mode;
    } else {
      // Reached by the "r" row alone: the open succeeds, but the handle must refuse the write and
      // leave "abc" as it was.
      EXPECT_NE(w, VELKORERR_Success) << row.mode;
      EXPECT_EQ(Read(path), "abc") << row.mode;
    }
  }
}

// For "rw" the r decides: the call reports an assertion about the stray w, yet returns a usable
// read-only handle. Neither truncation nor writing may follow from the w.
TEST(FileOpen, ReadWithWriteLetterAssertsAndOpensForReading) {
  vtest::TempDir dir;
  const std::string path = dir.File("rw.txt");
  vtest::WriteFile(path, "abc");
  vtest::NoUnexpectedAssertions guard;
  // This is the text of the asserted expression as it shows up in the log. If the assertion in the
  // open is reworded, both strings here have to follow.
  guard.Allow("strchr(aMode, 'w')==NULL");
  void* handle = nullptr;
  ASSERT_EQ(CFileSystem::FileOpen(path.c_str(), "rw", &handle), VELKORERR_Success);
  EXPECT_TRUE(guard.Log().HasAssertion("strchr(aMode, 'w')==NULL"));
  EXPECT_NE(CFileSystem::FileWriteString(handle, "X"), VELKORERR_Success);
  CFileSystem::FileClose(&handle);
  EXPECT_EQ(Read(path), "abc");
}

TEST(FileOpen, DirectoryAndBadArgumentsFail) {
  vtest::TempDir dir;
  void* handle = nullptr;
  // A directory gives VELKORERR_Failure in the reading modes as well, and not VELKORERR_Timeout,
  // since waiting would not turn it into a file.
  for (const char* mode : {"rb", "r+b", "w+b", "ab"})
    EXPECT_EQ(CFileSystem::FileOpen(dir.Path().c_str(), mode, &handle), VELKORERR_Failure) << mode;
  EXPECT_EQ(CFileSystem::FileOpen(dir.File("x").c_str(), "w", nullptr), VELKORERR_Failure);
  EXPECT_EQ(CFileSystem::FileOpen(nullptr, "w", &handle), VELKORERR_Failure);
  // No open in this test succeeds, so the handle is still null: closing a null handle and passing
  // a null address are both plain failures.
  EXPECT_EQ(CFileSystem::FileClose(&handle), VELKORERR_Failure);
  EXPECT_EQ(CFileSystem::FileClose(nullptr), VELKORERR_Failure);
}

// Checks three cases of the time-out argument: a file held throughout uses up the whole time, a
// file released meanwhile is obtained early, and a missing file fails without waiting.
TEST(FileOpen, TimedOpenWaitsOnlyForAHeldFile) {
  vtest::TempDir dir;
  const std::string path = dir.File("timed.bin");
  vtest::WriteFile(path, "x");
  void* handle = nullptr;
  {
    FileHeldByChild other(path, "rb");
    ASSERT_EQ(other.OpenResult(), VELKORERR_Success);
    uint32_t start = GetTickMS();
    EXPECT_EQ(CFileSystem::FileOpen(path.c_str(), "w+b", &handle, 400), VELKORERR_Timeout);
    // Unsigned subtraction gives the right difference even when the millisecond counter wraps
    // between the two readings. The lower limit is exact, while the upper one is generous so that
    // a busy machine does not fail the test.
    uint32_t elapsed = GetTickMS() - start;
    EXPECT_GE(elapsed, 400u);
    EXPECT_LT(elapsed, 10000u);
    start = GetTickMS();
    // A time-out of 0 is not expected to return instantly: at least 50 ms must pass before the
    // held file is refused.
    EXPECT_EQ(CFileSystem::FileOpen(path.c_str(), "rb", &handle, 0), VELKORERR_Timeout);
    EXPECT_GE(GetTickMS() - start, 50u);
    EXPECT_EQ(Read(path), "x");
  }
  {
    // Released after about 200 ms: the timed open gets it well before its time-out.
    void* holder = nullptr;
    ASSERT_EQ(CFileSystem::FileOpen(path.c_str(), "rb", &holder), VELKORERR_Success);
    // The thread closes through a reference to the local holder, so it must be joined before this
    // block ends.
    std::thread closer([&]() {
      vtest::SleepMs(200);
      CFileSystem::FileClose(&holder);
    });
    const uint32_t start = GetTickMS();
    EXPECT_EQ(CFileSystem::FileOpen(path.c_str(), "rb", &handle, 20000), VELKORERR_Success);
    // No lower limit is checked, because part of the 200 ms may already have passed when the clock
    // is read. The 15000 limit lies below the 20000 time-out, so an open that sat out its time
    // would be noticed.
    EXPECT_LT(GetTickMS() - start, 15000u);
    closer.join();
    CFileSystem::FileClose(&handle);
  }
  // A missing file will not appear by waiting: 1 at once.
  const uint32_t start = GetTickMS();
  EXPECT_EQ(CFileSystem::FileOpen(dir.File("missing").c_str(), "rb", &handle, 20000), VELKORERR_Failure);
  EXPECT_LT(GetTickMS() - start, 5000u);
}

// Writers waiting with a time-out get the file while a reader keeps re-opening it in a tight loop.
TEST(FileOpen, WaitingWritersGetTheFileWhileAReaderLoops) {
  // One thread reads the whole file in a loop while four writers append 40 lines each with a
  // time-out of 4000 ms. A waiting open that merely retried now and then could lose to the reader
  // again and again, and that would show as a time-out here.
  vtest::TempDir dir;
  const std::string path = dir.File("data.csv");
  // Large enough that the reader holds the file nearly all the time.
  vtest::WriteFile(path, std::string(4 << 20, 'x') + "\n");
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::thread reader([&]() {
    while (!stop) {
      CBuffer* buffer = nullptr;
      if (CFileSystem::FileReadFullBuffer(path.c_str(), &buffer) == VELKORERR_Success) {
        // Refused reads are simply tried again; the counter serves only to show that the reader
        // got in at least once.
        ++reads;
        delete buffer;
      }
    }
  });
  const int kWrites = 40;
  std::atomic<int> timedOut{0};
  std::vector<std::thread> writers;
  // The writer's number is captured by value, since the loop variable changes and goes away while
  // the threads run.
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w]() {
      for (int i = 0; i < kWrites; ++i) {
        void* handle = nullptr;
        // "a+b" appends, so the lines of different writers add up instead of overwriting one
        // another.
        if (CFileSystem::FileOpen(path.c_str(), "a+b", &handle, 4000) != VELKORERR_Success) {
          // Counted and not asserted on the spot, so that the remaining writes still run and the
          // final line count can allow for the missing ones.
          ++timedOut;
          continue;
        }
        CFileSystem::FileWriteString(handle, ("writer " + std::to_string(w) + "\n").c_str());
        CFileSystem::FileClose(&handle);
      }
    });
  for (auto& writer : writers) writer.join();
  // Busy writers may keep the reader out while they wait; it must get in again once they are done.
  EXPECT_TRUE(vtest::WaitUntil([&]() { return reads.load() > 0; }, 10000));
  // Set after the wait above, which needs the reader still looping. That wait is an EXPECT for a
  // reason: an ASSERT would leave the function with a joinable thread, and its destructor would
  // call std::terminate.
  stop = true;
  reader.join();
  EXPECT_EQ(timedOut.load(), 0) << "of " << 4 * kWrites << " writes";
  // The first line is the 4 MiB one the file began with. Without time-outs the total is 1 + 4 * 40
  // = 161; fewer lines would mean that an append was lost.
  size_t lines = 0;
  for (char c : Read(path)) lines += c == '\n';

  EXPECT_EQ(lines, 1u + 4u * (kWrites - timedOut.load()));
}

// A lock visible to flock belongs to the open file description, which a forked child shares. If
// the descriptor survived exec, the started program would keep the file locked after our own
// close.
TEST(FileOpen, DescriptorsAreNotInheritedByStartedPrograms) {
  vtest::TempDir dir;
  const std::string path = dir.File("cloexec.txt");
  vtest::WriteFile(path, "x");
  void* handle = nullptr;
  ASSERT_EQ(CFileSystem::FileOpen(path.c_str(), "rb", &handle), VELKORERR_Success);
  // A started program (the browser, say) that outlives our close must not keep the lock.
  const std::string marker = dir.File("started");
  // The shell lists the descriptors that its ls inherited, then sleeps for 3 seconds so that it is
  // still alive when the file is closed and opened again below.
  pid_t started = vtest::ForkChild([&]() {
    // The listing appears whole (renamed once written): its presence means it is complete.
    execl("/bin/sh", "sh", "-c",
          ("ls -l /proc/self/fd > '" + marker + ".part' && mv '" + marker + ".part' '" + marker + "'; sleep 3").c_str(),
          (char*)nullptr);
    // Reached only if execl fails, because a successful exec does not return.
    return 127;
  });
  EXPECT_TRUE(vtest::WaitUntil([&] { return CFileSystem::FileExists(marker.c_str()); }, 20000, 10));
  // ls -l prints the target of each descriptor link, so an inherited handle would show up under
  // the file's name.
  EXPECT_EQ(Read(marker).find("cloexec.txt"), std::string::npos) << Read(marker);
  ASSERT_EQ(CFileSystem::FileClose(&handle), VELKORERR_Success);
  // The second half of the proof: with the shell still sleeping, an exclusive open succeeds as
  // soon as our own handle is closed.
  EXPECT_EQ(CFileSystem::FileOpen(path.c_str(), "w+b", &handle), VELKORERR_Success);
  CFileSystem::FileClose(&handle);
  // Ends the shell without waiting out its sleep; the wait that follows collects the child so that
  // no zombie stays behind.
  kill(started, SIGKILL);
  vtest::WaitForChild(started);
}

// ---- delete and move

TEST(FileDeleteAndMove, RefuseAHeldFile) {
  vtest::TempDir dir;
  const std::string path = dir.File("held");
  const std::string moved = dir.File("moved");
  vtest::WriteFile(path, "x");
  {
    FileHeldByChild other(path, "rb");
    ASSERT_EQ(other.OpenResult(), VELKORERR_Success);
    EXPECT_EQ(CFileSystem::FileDelete(path.c_str()), VELKORERR_Failure);
    EXPECT_EQ(CFileSystem::FileMove(path.c_str(), moved.c_str()), VELKORERR_Failure);
    EXPECT_TRUE(CFileSystem::FileExists(path.c_str()));
  }
  // The same refusal must hold when the handle belongs to this process; closing it is what makes
  // the move further down possible.
  void* own = nullptr;
  ASSERT_EQ(CFileSystem::FileOpen(path.c_str(), "rb", &own), VELKORERR_Success);
  EXPECT_EQ(CFileSystem::FileDelete(path.c_str()), VELKORERR_Failure);
  EXPECT_EQ(CFileSystem::FileMove(path.c_str(), moved.c_str()), VELKORERR_Failure);
  CFileSystem::FileClose(&own);

  EXPECT_EQ(CFileSystem::FileMove(path.c_str(), moved.c_str()), VELKORERR_Success);
  EXPECT_FALSE(CFileSystem::FileExists(path.c_str()));
  EXPECT_EQ(Read(moved), "x");
  // The source is created again so that the existing destination is the one reason left for the
  // move to fail. A plain rename would have replaced "x" by "y".
  vtest::WriteFile(path, "y");
  EXPECT_EQ(CFileSystem::FileMove(path.c_str(), moved.c_str()), VELKORERR_Failure) << "destination exists";
  EXPECT_EQ(Read(moved), "x");
  EXPECT_EQ(CFileSystem::FileDelete(moved.c_str()), VELKORERR_Success);
  EXPECT_EQ(CFileSystem::FileDelete(moved.c_str()), VELKORERR_Failure);
  // FileDelete is for files: a directory is refused, and so is a file that is already gone.
  EXPECT_EQ(CFileSystem::FileDelete(dir.Path().c_str()), VELKORERR_Failure);
}

TEST(FileCopy, ReplacesTheDestinationAndRefusesHeldFiles) {
  vtest::TempDir dir;
  const std::string from = dir.File("from");
  const std::string to = dir.File("to");
  std::string big(200000, 'q');
  // One odd byte deep inside 200000 equal ones makes a lost, repeated or misplaced block visible,
  // which a uniform content would hide.
  big[123456] = 'Z';
  vtest::WriteFile(from, big);
  vtest::WriteFile(to, "old longer content that must vanish");
  EXPECT_EQ(CFileSystem::FileCopy(from.c_str(), to.c_str()), VELKORERR_Success);
  EXPECT_EQ(Read(to), big);
  {
    FileHeldByChild other(to, "rb");
    // The source now differs from the destination, so a copy that went ahead in spite of the held
    // destination would change what is read back.
    vtest::WriteFile(from, "new");
    EXPECT_EQ(CFileSystem::FileCopy(from.c_str(), to.c_str()), VELKORERR_Failure);
    EXPECT_EQ(Read(to), big);
  }
  EXPECT_EQ(CFileSystem::FileCopy(dir.File("missing").c_str(), to.c_str()), VELKORERR_Failure);
  // Copying a file onto itself has to fail before the destination is truncated, because source and
  // destination are the same data.
  EXPECT_EQ(CFileSystem::FileCopy(to.c_str(), to.c_str()), VELKORERR_Failure);
  EXPECT_EQ(Read(to), big) << "copying a file onto itself emptied it";
}

// The optional last argument lets the copy wait for a held source. With 100 ms it gives up, and
// reports VELKORERR_Failure where an open would report VELKORERR_Timeout.
TEST(FileCopy, WithATimeOutWaitsForAHeldSource) {
  vtest::TempDir dir;
  const std::string from = dir.File("from");
  const std::string to = dir.File("to");
  vtest::WriteFile(from, "race lines");
  FileHeldByChild other(from, "ab");
  ASSERT_EQ(other.OpenResult(), VELKORERR_Success);
  EXPECT_EQ(CFileSystem::FileCopy(from.c_str(), to.c_str(), 100), VELKORERR_Failure);
  // The child lets go after about 300 ms, well within the 10000 ms of the second copy. The thread
  // uses the child object by reference and is joined before that object goes out of scope.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other.Release();
  });
  EXPECT_EQ(CFileSystem::FileCopy(from.c_str(), to.c_str(), 10000), VELKORERR_Success);
  release.join();
  EXPECT_EQ(Read(to), "race lines");
}

// ---- reading and writing

TEST(FileReadString, LinesRows) {
  vtest::TempDir dir;
  const std::string path = dir.File("lines");
  vtest::WriteFile(path, std::string("ab\r\ncd", 6));
  struct Row {
    unsigned room;
    // Expected result and text for each call; the last entry of every row is the end of the file,
    // result 3 with no text.
    std::vector<std::pair<int, std::string>> calls;
  };
  const Row rows[] = {
      {100, {{0, "ab\r\n"}, {0, "cd"}, {3, ""}}},
      {3, {{0, "ab"}, {0, "\r\n"}, {0, "cd"}, {3, ""}}},
      {2, {{0, "a"}, {0, "b"}, {0, "\r"}, {0, "\n"}, {0, "c"}, {0, "d"}, {3, ""}}},
  };
  for (const Row& row : rows) {
    void* handle = nullptr;
    ASSERT_EQ(CFileSystem::FileOpen(path.c_str(), "rb", &handle), VELKORERR_Success);
    // Exactly as large as the room passed on, so that a memory checker can see a write past it.
    std::vector<char> text(row.room);
    uint64_t expectedPosition = 0;
    for (const auto& call : row.calls) {
      EXPECT_EQ(CFileSystem::FileReadString(handle, text.data(), row.room), call.first) << row.room;
      if (call.first == VELKORERR_Success) {
        EXPECT_EQ(std::string(text.data()), call.second) << row.room;
      }
      // The position must advance by the characters handed out and no further: with room 3 it goes
      // 2, 4, 6 and stays at 6 at the end.
      expectedPosition += call.second.size();
      EXPECT_EQ(CFileSystem::FileCurPos(handle), expectedPosition);
    }
    CFileSystem::FileClose(&handle);
  }
  EXPECT_EQ(CFileSystem::FileReadString(nullptr, nullptr, 10), VELKORERR_Failure);
}

// One handle goes through a chain of seeks, reads and truncations on "0123456789", and every step
// starts from the position left by the one before, so the order must be kept.
TEST(FileRead, EndSeekSizeAndTruncation) {
  vtest::TempDir dir;
  const std::string path = dir.File("data");
  vtest::WriteFile(path, "0123456789");
  void* handle = nullptr;
  ASSERT_EQ(CFileSystem::FileOpen(path.c_str(), "r+b", &handle), VELKORERR_Success);
  unsigned char data[32];
  // Starts at 99 so that the 0 expected after a read at the end must have been written by the
  // call.
  unsigned got = 99;
  EXPECT_EQ(CFileSystem::FileSeek(handle, CFileSystem::SeekType_End, 0), VELKORERR_Success);
  EXPECT_EQ(CFileSystem::FileCurPos(handle), 10u);
  EXPECT_EQ(CFileSystem::FileRead(handle, data, sizeof data, &got), VELKORERR_End);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(CFileSystem::FileSeek(handle, CFileSystem::SeekType_Begin, 3), VELKORERR_Success);
  // From the beginning plus 3, then 2 further: position 5, which the size query must not disturb.
  EXPECT_EQ(CFileSystem::FileSeek(handle, CFileSystem::SeekType_Current, 2), VELKORERR_Success);
  EXPECT_EQ(CFileSystem::FileGetSize(handle), 10u);
  EXPECT_EQ(CFileSystem::FileCurPos(handle), 5u) << "the size query moved the position";
  // An unknown seek type is treated like the end: 10 - 1 gives position 9.
  EXPECT_EQ(CFileSystem::FileSeek(handle, static_cast<CFileSystem::SeekType>(7), -1), VELKORERR_Success);
  EXPECT_EQ(CFileSystem::FileCurPos(handle), 9u);
  // A seek before the start fails and leaves the position at 9, which is why the following read
  // finds exactly one byte.
  EXPECT_EQ(CFileSystem::FileSeek(handle, CFileSystem::SeekType_Begin, -5), VELKORERR_Failure);
  EXPECT_EQ(CFileSystem::FileRead(handle, data, sizeof data, &got), VELKORERR_Success);
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(CFileSystem::FileSeek(handle, CFileSystem::SeekType_Begin, 4), VELKORERR_Success);
  // Cuts the file at the current position, leaving "0123". The truncation to 2 then leaves "01"
  // and moves the position from 4 to 2, so "zz" lands directly behind it.
  EXPECT_EQ(CFileSystem::FileSetEnd(handle), VELKORERR_Success);
  EXPECT_EQ(CFileSystem::FileTruncate(handle, 2), VELKORERR_Success);
  EXPECT_EQ(CFileSystem::FileCurPos(handle), 2u);
  unsigned written = 0;
  EXPECT_EQ(CFileSystem::FileWrite(handle, reinterpret_cast<const unsigned char*>("zz"), 2, &written),
            VELKORERR_Success);
  EXPECT_EQ(written, 2u);
  CFileSystem::FileClose(&handle);
  EXPECT_EQ(Read(path), "01zz");

  vtest::NoUnexpectedAssertions guard;
  guard.Allow("apHandle");
  EXPECT_EQ(CFileSystem::FileSetEnd(nullptr), VELKORERR_Failure);
  EXPECT_EQ(CFileSystem::FileTruncate(nullptr, 0), VELKORERR_Failure);
  // FileSetEnd and FileTruncate report a null handle through an assertion as well as by their
  // result, once each.
  EXPECT_EQ(guard.Log().Count("Assertion failed (apHandle)"), 2u);
  got = 77;
  EXPECT_EQ(CFileSystem::FileRead(nullptr, data, 1, &got), VELKORERR_Failure);
  // With a null handle the count is left untouched, unlike at the end of the file, where it is set
  // to 0.
  EXPECT_EQ(got, 77u);
  EXPECT_EQ(CFileSystem::FileWrite(nullptr, data, 1, &written), VELKORERR_Failure);
  EXPECT_EQ(CFileSystem::FileCurPos(nullptr), 0u);
  // The cast picks the overload that takes a handle; a bare nullptr would also fit the one that
  // takes a path.
  EXPECT_EQ(CFileSystem::FileGetSize(static_cast<void*>(nullptr)), 0u);
}

// Reads from the current position to the end. An empty file gives success and an empty buffer, but
// standing at the end of a file with content gives VELKORERR_End and no buffer.
TEST(FileReadFullBuffer, Rows) {
  vtest::TempDir dir;
  struct Row {
    const char* content;
    int skip;  // bytes read before the call
    int result;
    const char* expected;
  };
  const Row rows[] = {
      {"", 0, VELKORERR_Success, ""},
      {"abc", 0, VELKORERR_Success, "abc"},
      {"header;rest", 7, VELKORERR_Success, "rest"},
      {"abc", 3, VELKORERR_End, nullptr},
  };
  for (const Row& row : rows) {
    const std::string path = dir.File("full");
    vtest::WriteFile(path, row.content);
    void* handle = nullptr;
    ASSERT_EQ(CFileSystem::FileOpen(path.c_str(), "rb", &handle), VELKORERR_Success);
    // Seven bytes pass "header;", so the buffer must hold just "rest".
    CFileSystem::FileSeek(handle, CFileSystem::SeekType_Begin, row.skip);
    CBuffer* buffer = nullptr;
    EXPECT_EQ(CFileSystem::FileReadFullBuffer(handle, &buffer), row.result) << row.content;
    CFileSystem::FileClose(&handle);
    if (!row.expected) {
      EXPECT_EQ(buffer, nullptr);
      continue;
    }
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer->GetBuffer()), buffer->GetUsefulLength()), row.expected);
    // The buffer must be larger than its content, otherwise the NUL check on the next line would
    // itself read past the end. Hence an ASSERT.
    ASSERT_GT(buffer->GetBufferLength(), buffer->GetUsefulLength());
    EXPECT_EQ(buffer->GetBuffer()[buffer->GetUsefulLength()], 0) << "no NUL after the content";
    // The buffer belongs to the caller after a successful read.
    delete buffer;
  }
  // The path form: the open's failure comes back as it is.
  CBuffer* buffer = nullptr;
  EXPECT_EQ(CFileSystem::FileReadFullBuffer(dir.File("missing").c_str(), &buffer), VELKORERR_Failure);
  const std::string path = dir.File("full");
  vtest::WriteFile(path, "whole");
  {
    FileHeldByChild other(path, "rb");
    // A held file comes back as VELKORERR_Timeout, where FileCopy turns the same situation into
    // VELKORERR_Failure.
    EXPECT_EQ(CFileSystem::FileReadFullBuffer(path.c_str(), &buffer), VELKORERR_Timeout);
  }
  ASSERT_EQ(CFileSystem::FileReadFullBuffer(path.c_str(), &buffer), VELKORERR_Success);
  EXPECT_STREQ(reinterpret_cast<char*>(buffer->GetBuffer()), "whole");
  delete buffer;
}

// ---- paths and directories

TEST(PathForms, Table) {
  struct Row {
    const char* in;
    const char* file;
    const char* uriDir;
    const char* platformDir;
  };
  const Row rows[] = {
      {"", "", "/", "\\"},
      {"a\\b\\c.txt", "a/b/c.txt", "a/b/c.txt/", "a\\b\\c.txt\\"},
      {"data/race/", "data/race/", "data/race/", "data\\race\\"},
      {"C:\\dev\\", "C:/dev/", "C:/dev/", "C:\\dev\\"},
  };
  for (const Row& row : rows) {
    char out[64];
    CFileSystem::FileToUriCompatible(row.in, out);
    EXPECT_STREQ(out, row.file);
    CFileSystem::DirectoryToUriCompatible(row.in, out);
    EXPECT_STREQ(out, row.uriDir);
    CFileSystem::DirectoryToPlatform(row.in, out);
    EXPECT_STREQ(out, row.platformDir);
    // Source and destination may be the same buffer; it needs room for one character more than the
    // input because of the added separator.
    strcpy(out, row.in);
    CFileSystem::DirectoryToUriCompatible(out, out);
    EXPECT_STREQ(out, row.uriDir) << "in place";
  }
}

TEST(Directories, CwdExistsCreateMove) {
  vtest::TempDir dir;
  char real[PATH_MAX];
  // The working directory comes back with symbolic links resolved, so the temporary path has to be
  // resolved too before the two are compared.
  ASSERT_NE(realpath(dir.Path().c_str(), real), nullptr);
  {
    vtest::ScopedChdir inside(dir.Path());
    char cwd[PATH_MAX];
    ASSERT_EQ(CFileSystem::DirGetCwd(cwd, sizeof cwd), VELKORERR_Success);
    EXPECT_EQ(std::string(cwd), std::string(real) + "/");
    // The result needs the path, a closing slash and the NUL, which is the length plus 2. One byte
    // less must fail instead of returning a shortened path.
    EXPECT_EQ(CFileSystem::DirGetCwd(cwd, static_cast<unsigned>(strlen(real) + 1)), VELKORERR_Failure);
    EXPECT_EQ(CFileSystem::DirGetCwd(cwd, static_cast<unsigned>(strlen(real) + 2)), VELKORERR_Success);

    EXPECT_EQ(CFileSystem::DirCreate("sub"), VELKORERR_Success);
    EXPECT_EQ(CFileSystem::DirCreate("sub/"), VELKORERR_Failure) << "exists already";
    EXPECT_EQ(CFileSystem::DirCreate("missing/child"), VELKORERR_Failure) << "parent missing";
    // Backslashes are accepted as separators, so this makes "inner" inside "sub" and not a
    // directory with a backslash in its name.
    EXPECT_EQ(CFileSystem::DirCreate("sub\\inner"), VELKORERR_Success);
    for (const char* form : {"sub", "sub/", "sub\\", "sub\\inner\\", "./sub/inner"})
      EXPECT_TRUE(CFileSystem::DirExists(form)) << form;
    vtest::WriteFile("file", "x");
    EXPECT_FALSE(CFileSystem::DirExists("file"));
    EXPECT_FALSE(CFileSystem::DirExists("nothing/"));
    EXPECT_TRUE(CFileSystem::FileExists("file"));
    EXPECT_FALSE(CFileSystem::FileExists("sub"));

    EXPECT_EQ(CFileSystem::DirCreate("other"), VELKORERR_Success);
    // "other" is empty, and a plain rename would replace an empty directory; the move must refuse
    // it nevertheless.
    EXPECT_EQ(CFileSystem::DirMove("sub/", "other/"), VELKORERR_Failure) << "destination exists";
    EXPECT_EQ(CFileSystem::DirMove("sub/", "moved/"), VELKORERR_Success);
    EXPECT_TRUE(CFileSystem::DirExists("moved/inner"));
    EXPECT_EQ(CFileSystem::DirSetCwd("moved\\inner"), VELKORERR_Success);
    ASSERT_EQ(CFileSystem::DirGetCwd(cwd, sizeof cwd), VELKORERR_Success);
    EXPECT_EQ(std::string(cwd), std::string(real) + "/moved/inner/");
    EXPECT_EQ(CFileSystem::DirSetCwd("nowhere"), VELKORERR_Failure);
  }
}

TEST(DirOpen, SortedListingsAndPatterns) {
  vtest::TempDir dir;
  const std::string base = dir.Path() + "/";
  // The names are chosen for the order: capitals sort before small letters, and "frame.10" before
  // "frame.2" because '1' is less than '2'.
  for (const char* name : {"zeta.txt", "Alpha", "beta.txt", "frame.10", "frame.2", "frame.2.A.tmp", "readme"})
    vtest::WriteFile(base + name, "x");
  ASSERT_EQ(CFileSystem::DirCreate((base + "sub").c_str()), VELKORERR_Success);
  vtest::WriteFile(base + "sub/inner", "x");

  // The whole listing agrees with Python's byte-wise sort of the directory, "." and ".." added.
  const std::string python = vtest::RunCommand(
      "python3 -c \"import os,sys; print('|'.join(sorted(['.','..']+os.listdir(sys.argv[1]))))\" '" + dir.Path() +
      "'");
  std::string joined;
  // The separator goes before every name but the first. The line feed added in the comparison is
  // the one that Python's print writes.
  for (const auto& name : List(base)) joined += (joined.empty() ? "" : "|") + name;
  EXPECT_EQ(joined + "\n", python);

  struct Row {
    std::string path;
    std::vector<std::string> names;
  };
  // A last component without '*' works as a beginning, so "re" finds "readme" and "frame.?" also
  // finds "frame.10". With a '*' it must match the whole name: "*.?" takes ".." and "frame.2" but
  // not "frame.10".
  const std::vector<Row> rows = {
      {base + "*.txt", {"beta.txt", "zeta.txt"}},
      {base + "frame.*", {"frame.10", "frame.2", "frame.2.A.tmp"}},
      {base + "*.?", {"..", "frame.2"}},
      {base + "frame.?", {"frame.10", "frame.2", "frame.2.A.tmp"}},  // "*.*" appended: no '*' in it
      {base + "*", {".", "..", "Alpha", "beta.txt", "frame.10", "frame.2", "frame.2.A.tmp", "readme", "sub", "zeta.txt"}},
      {base + "alpha*", {}},  // case-sensitive
      {base + "sub", {"sub"}},  // no separator: the parent's entries beginning with the name
      {base + "re", {"readme"}},
      {dir.Path() + "\\sub\\", {".", "..", "inner"}},
      {base + "nothing*", {}},
      {base + "missing/", {}},
  };
  for (const Row& row : rows) EXPECT_EQ(List(row.path), row.names) << row.path;

  void* handle = reinterpret_cast<void*>(1);
  // A pattern without a match already fails at the open and clears the handle, so there is no
  // listing to close.
  EXPECT_EQ(CFileSystem::DirOpen((base + "nothing*").c_str(), &handle), VELKORERR_Failure);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(CFileSystem::DirOpen(base.c_str(), nullptr), VELKORERR_Failure);
  char name[4];
  EXPECT_EQ(CFileSystem::DirEnum(nullptr, name, sizeof name), VELKORERR_Failure);
  EXPECT_EQ(CFileSystem::DirClose(&handle), VELKORERR_Failure);
  ASSERT_EQ(CFileSystem::DirOpen((base + "zeta*").c_str(), &handle), VELKORERR_Success);
  // Four bytes hold "zet" and the NUL. A name that is cut still counts as success and is used up:
  // the next call reports the end, not the rest of the name.
  EXPECT_EQ(CFileSystem::DirEnum(handle, name, sizeof name), VELKORERR_Success);
  EXPECT_STREQ(name, "zet") << "cut to the room";
  EXPECT_EQ(CFileSystem::DirEnum(handle, name, sizeof name), VELKORERR_End);
  CFileSystem::DirClose(&handle);
}

// Emptying must remove the links themselves without following them. Following one would delete
// files outside the directory.
TEST(DirFlush, EmptiesRecursivelyButLeavesLinkTargetsAlone) {
  vtest::TempDir dir;
  const std::string victim = dir.File("victim");
  const std::string outside = dir.File("outside");
  ASSERT_EQ(CFileSystem::DirCreate(victim.c_str()), VELKORERR_Success);
  ASSERT_EQ(CFileSystem::DirCreate(outside.c_str()), VELKORERR_Success);
  vtest::WriteFile(outside + "/precious", "keep");
  vtest::WriteFile(dir.File("lonely"), "keep too");
  ASSERT_EQ(CFileSystem::DirCreate((victim + "/a").c_str()), VELKORERR_Success);
  ASSERT_EQ(CFileSystem::DirCreate((victim + "/a/b").c_str()), VELKORERR_Success);
  vtest::WriteFile(victim + "/a/b/deep", "x");
  vtest::WriteFile(victim + "/top", "x");
  // A leading dot must not save a file from being removed.
  vtest::WriteFile(victim + "/.hidden", "x");
  ASSERT_EQ(symlink(outside.c_str(), (victim + "/linkdir").c_str()), 0);
  // This link sits one level down, so the recursive part has to treat links with the same care as
  // the top level.
  ASSERT_EQ(symlink(dir.File("lonely").c_str(), (victim + "/a/linkfile").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent/target", (victim + "/dangling").c_str()), 0);

  EXPECT_EQ(CFileSystem::DirFlush((victim + "/").c_str()), VELKORERR_Success);
  // Files, subdirectories and links are gone, the dangling one included, while the directory
  // itself stays.
  EXPECT_EQ(List(victim + "/"), (std::vector<std::string>{".", ".."}));
  EXPECT_TRUE(CFileSystem::DirExists(victim.c_str()));
  EXPECT_EQ(Read(outside + "/precious"), "keep");
  EXPECT_EQ(Read(dir.File("lonely")), "keep too");

  // Gives the directory content again, to show that DirDelete removes a directory that is not
  // empty, and accepts a closing backslash.
  vtest::WriteFile(victim + "/again", "x");
  EXPECT_EQ(CFileSystem::DirDelete((victim + "\\").c_str()), VELKORERR_Success);
  EXPECT_FALSE(CFileSystem::DirExists(victim.c_str()));
  EXPECT_EQ(CFileSystem::DirDelete((victim + "/").c_str()), VELKORERR_Failure);
  EXPECT_EQ(CFileSystem::DirFlush((victim + "/").c_str()), VELKORERR_Failure);
}

// ---- signature

TEST(FileSignature, ChangesWithEveryTimeOrSizeChange) {
  vtest::TempDir dir;
  const std::string path = dir.File("names.csv");
  // The answers for a missing file: all bits set, -1 and 0. A size of 0 therefore does not tell a
  // missing file from an empty one.
  EXPECT_EQ(CFileSystem::FileGetSignature(path.c_str()), ~0ull);
  EXPECT_EQ(CFileSystem::FileGetModificationTime(path.c_str()), -1);
  EXPECT_EQ(CFileSystem::FileGetSize(path.c_str()), 0u);

  // With time and size merely added, the first two rows would agree: 1700000000 + 100 and
  // 1700000001 + 99 are both 1700000100.
  const time_t t = 1700000000;
  struct State {
    size_t size;
    time_t seconds;
    long nanoseconds;
  };
  // Each row follows the one before; the first three are the collisions of "seconds plus size".
  const State states[] = {
      {100, t, 0},
      {99, t + 1, 0},          // one second later, one byte shorter
      {101, t, 0},             // back in time and longer
      {101, t, 1},             // one nanosecond later, same size
      {100, t, 1},             // same time, one byte shorter
      {0, 0, 0},               // empty and dated 1970
      {0, 0, 999999999},
  };
  std::vector<uint64_t> seen;
  for (const State& s : states) {
    vtest::WriteFile(path, std::string(s.size, 'n'));
    // Has to come after the write, which would otherwise replace the chosen time by the current
    // one.
    SetMtime(path, s.seconds, s.nanoseconds);
    const uint64_t signature = CFileSystem::FileGetSignature(path.c_str());
    EXPECT_EQ(CFileSystem::FileGetSignature(path.c_str()), signature) << "unchanged file, changed signature";
    EXPECT_EQ(CFileSystem::FileGetModificationTime(path.c_str()), s.seconds);
    EXPECT_EQ(CFileSystem::FileGetSize(path.c_str()), s.size);
    // All bits set means a missing file, so an existing one must not produce it, nor the other two
    // values. The empty file dated 1970 is the hard case, as its size and time are all zero.
    for (uint64_t reserved : {0ull, ~0ull, ~1ull}) EXPECT_NE(signature, reserved);
    if (!seen.empty()) {
      // Compared with the state directly before, since a changed signature is what reveals a
      // changed file; the states are not compared across the whole table.
      EXPECT_NE(signature, seen.back()) << s.size << " " << s.seconds << "." << s.nanoseconds;
    }
    seen.push_back(signature);
  }
  // The first two rows do collide under the old rule; the test really covers that case.
  EXPECT_EQ(states[0].seconds + static_cast<time_t>(states[0].size), states[1].seconds + static_cast<time_t>(states[1].size));
}
