// The debug console: the terminal's title and unbuffered streams, seen from the other side of a
// pseudo-terminal or a pipe, in a child process so that the test's own streams stay as they are.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "PlatformConsole.h"
#include "VelkorTest.h"

namespace {

// Reads what is there within aMs milliseconds.
std::string ReadAvailable(int aFd, int aMs) {
  std::string lText;
  pollfd lPoll = {aFd, POLLIN, 0};
  while (poll(&lPoll, 1, aMs) > 0 && (lPoll.revents & POLLIN)) {
    char lChunk[256];
    ssize_t lGot = read(aFd, lChunk, sizeof(lChunk));
    if (lGot <= 0) break;
    lText.append(lChunk, static_cast<size_t>(lGot));
    aMs = 100;
  }
  return lText;
}

// Runs the console in a child whose standard output is aOutput; the child prints "trace" without a
// line end and then waits for the parent: the parent only sees it if nothing holds it back.
std::string ChildOutput(int aOutput, int aReadSide, const char* aTitle, bool* aIsTerminal) {
  int lGo[2], lResult[2];
  EXPECT_EQ(0, pipe(lGo));
  EXPECT_EQ(0, pipe(lResult));
  pid_t lPid = fork();
  if (lPid == 0) {
    dup2(aOutput, STDOUT_FILENO);
    char lTerminal = CConsole::Open(aTitle) ? 't' : 'p';
    printf("trace");
    if (write(lResult[1], &lTerminal, 1) != 1) _exit(2);
    char lByte;
    if (read(lGo[0], &lByte, 1) != 1) _exit(3);
    _exit(0);
  }
  char lTerminal = 0;
  EXPECT_EQ(1, read(lResult[0], &lTerminal, 1));
  *aIsTerminal = lTerminal == 't';
  std::string lSeen = ReadAvailable(aReadSide, 2000);
  EXPECT_EQ(1, write(lGo[1], "g", 1));
  int lStatus = 0;
  waitpid(lPid, &lStatus, 0);
  EXPECT_TRUE(WIFEXITED(lStatus) && WEXITSTATUS(lStatus) == 0);
  for (int lFd : {lGo[0], lGo[1], lResult[0], lResult[1]}) close(lFd);
  return lSeen;
}

TEST(Console, TitlesATerminalAndLetsEveryTraceThrough) {
  int lMaster = -1, lSlave = -1;
  ASSERT_EQ(0, openpty(&lMaster, &lSlave, nullptr, nullptr, nullptr));
  bool lTerminal = false;
  // A control character in the title would end the title sequence early: it is left out.
  std::string lSeen = ChildOutput(lSlave, lMaster, "Manager DEBUG Window\a\033]0;x", &lTerminal);
  EXPECT_TRUE(lTerminal);
  EXPECT_EQ("\033]0;Manager DEBUG Window]0;x\007trace", lSeen);
  close(lSlave);
  close(lMaster);
}

TEST(Console, NoTitleIntoAPipeButStillUnbuffered) {
  int lPipe[2];
  ASSERT_EQ(0, pipe(lPipe));
  bool lTerminal = true;
  std::string lSeen = ChildOutput(lPipe[1], lPipe[0], "Recorder DEBUG Window", &lTerminal);
  EXPECT_FALSE(lTerminal);
  EXPECT_EQ("trace", lSeen);
  close(lPipe[0]);
  close(lPipe[1]);
}

}  // namespace
