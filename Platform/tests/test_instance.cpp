// The single-instance lock: held by the first opener, seen by the others in this process and in
// others, released by closing and by the holder's death, never passed to started programs.
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "PlatformInstance.h"
#include "VelkorTest.h"

extern char** environ;

namespace {

class NamedMutexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* lOld = getenv("XDG_RUNTIME_DIR");
    cHadRuntime = lOld != nullptr;
    if (lOld) cOldRuntime = lOld;
    chmod(cDir.Path().c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", cDir.Path().c_str(), 1);
  }
  void TearDown() override {
    if (cHadRuntime)
      setenv("XDG_RUNTIME_DIR", cOldRuntime.c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
  }

  // A child process that takes the mutex, says so through a pipe, then waits to be killed.
  pid_t HoldInChild(const char* aName) {
    int lPipe[2];
    EXPECT_EQ(0, pipe(lPipe));
    pid_t lPid = fork();
    if (lPid == 0) {
      close(lPipe[0]);
      bool lExists = true;
      CNamedMutex* lMutex = CNamedMutex::Create(aName, &lExists);
      char lAnswer = lMutex && !lExists ? 'y' : 'n';
      if (write(lPipe[1], &lAnswer, 1) != 1) _exit(2);
      for (;;) pause();
    }
    close(lPipe[1]);
    char lAnswer = 0;
    EXPECT_EQ(1, read(lPipe[0], &lAnswer, 1));
    close(lPipe[0]);
    EXPECT_EQ('y', lAnswer);
    return lPid;
  }

  vtest::TempDir cDir;
  bool cHadRuntime = false;
  std::string cOldRuntime;
};

TEST_F(NamedMutexTest, FirstOwnsLaterOnesSeeItUntilClosed) {
  bool lExists = true;
  CNamedMutex* lFirst = CNamedMutex::Create("Local\\Manager", &lExists);
  ASSERT_NE(nullptr, lFirst);
  EXPECT_FALSE(lExists);
  EXPECT_EQ(0, access(cDir.File("Local_Manager.lock").c_str(), F_OK));

  CNamedMutex* lSecond = CNamedMutex::Create("Local\\Manager", &lExists);
  ASSERT_NE(nullptr, lSecond);
  EXPECT_TRUE(lExists);
  // Another name is another mutex.
  CNamedMutex* lOther = CNamedMutex::Create("Local\\Viewer", &lExists);
  ASSERT_NE(nullptr, lOther);
  EXPECT_FALSE(lExists);
  lSecond->Close();  // a later opener's close releases nothing

  CNamedMutex* lThird = CNamedMutex::Create("Local\\Manager", &lExists);
  EXPECT_TRUE(lExists);
  lThird->Close();
  lFirst->Close();
  lThird = CNamedMutex::Create("Local\\Manager", &lExists);
  EXPECT_FALSE(lExists);
  lThird->Close();
  lOther->Close();
}

TEST_F(NamedMutexTest, AnotherProcessHoldsItUntilItDies) {
  pid_t lChild = HoldInChild("Local\\Recorder");
  bool lExists = false;
  CNamedMutex* lMutex = CNamedMutex::Create("Local\\Recorder", &lExists);
  ASSERT_NE(nullptr, lMutex);
  EXPECT_TRUE(lExists);
  lMutex->Close();

  // Killed without any chance to clean up: the kernel lets go of the lock.
  kill(lChild, SIGKILL);
  int lStatus = 0;
  waitpid(lChild, &lStatus, 0);
  lMutex = CNamedMutex::Create("Local\\Recorder", &lExists);
  ASSERT_NE(nullptr, lMutex);
  EXPECT_FALSE(lExists);
  lMutex->Close();
}

TEST_F(NamedMutexTest, AProgramStartedByTheHolderDoesNotKeepIt) {
  bool lExists = true;
  CNamedMutex* lMutex = CNamedMutex::Create("Local\\Manager", &lExists);
  ASSERT_NE(nullptr, lMutex);
  pid_t lSleeper = 0;
  char lSleep[] = "sleep", lTime[] = "30";
  char* lArgv[] = {lSleep, lTime, nullptr};
  ASSERT_EQ(0, posix_spawnp(&lSleeper, "sleep", nullptr, nullptr, lArgv, environ));
  lMutex->Close();
  lMutex = CNamedMutex::Create("Local\\Manager", &lExists);
  EXPECT_FALSE(lExists) << "the started program inherited the lock";
  lMutex->Close();
  kill(lSleeper, SIGKILL);
  waitpid(lSleeper, nullptr, 0);
}

TEST_F(NamedMutexTest, NamesBecomeOneFileInAPrivateDirectory) {
  bool lExists = true;
  CNamedMutex* lMutex = CNamedMutex::Create("Local\\../../x y", &lExists);
  ASSERT_NE(nullptr, lMutex);
  EXPECT_FALSE(lExists);
  EXPECT_EQ(0, access(cDir.File("Local_.._.._x_y.lock").c_str(), F_OK));
  lMutex->Close();
  EXPECT_EQ(nullptr, CNamedMutex::Create("", &lExists));
  EXPECT_FALSE(lExists);

  // A runtime directory that others may write to is not used.
  char lDir[4096];
  chmod(cDir.Path().c_str(), 0777);
  ASSERT_TRUE(CNamedMutex::GetRuntimeDirectory(lDir, sizeof(lDir)));
  EXPECT_EQ("/tmp/laptiming-" + std::to_string(geteuid()), lDir);
  struct stat lStat;
  ASSERT_EQ(0, lstat(lDir, &lStat));
  EXPECT_EQ(0700u, lStat.st_mode & 0777);
  setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
  ASSERT_TRUE(CNamedMutex::GetRuntimeDirectory(lDir, sizeof(lDir)));
  EXPECT_EQ("/tmp/laptiming-" + std::to_string(geteuid()), lDir);
  chmod(cDir.Path().c_str(), 0700);
}

}  // namespace
