// The serial port on a pseudo-terminal standing in for /dev/ttyS<n>.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "MemoryDiag.h"
#include "SerialPort.h"
#include "VelkorTest.h"

namespace {

// A pseudo-terminal whose terminal side is reachable as COM1 through a link in a temporary directory.
class PtyPort {
 public:
  // grantpt and unlockpt must both succeed before the terminal side can be opened. The link is
  // named tty0 because the tests open port 1: the number put into the pattern is one less than the
  // port number.
  PtyPort() {
    cMaster = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(cMaster, 0);
    EXPECT_EQ(grantpt(cMaster), 0);
    EXPECT_EQ(unlockpt(cMaster), 0);
    // ptsname returns a buffer that a later call may overwrite, so the path is kept as a string.
    cSlavePath = ptsname(cMaster);
    EXPECT_EQ(symlink(cSlavePath.c_str(), cDir.File("tty0").c_str()), 0);
    // The variable belongs to the whole process, so it must stay set while Open runs, and two
    // PtyPort objects alive at once would replace each other's pattern.
    setenv(VELKOR_SERIAL_DEVICE_PATTERN_ENV, cDir.File("tty%d").c_str(), 1);
  }
  ~PtyPort() {
    unsetenv(VELKOR_SERIAL_DEVICE_PATTERN_ENV);
    close(cMaster);
  }
  int Master() const { return cMaster; }
  // The terminal's output rate as the kernel keeps it (free rates included), read independently of
  // the C library's rate constants.
  unsigned KernelOutputRate() const {
    // Laid out like the kernel's termios2, whose control character array has 19 entries. _IOR
    // encodes the size of this struct in the request number, so changing a field also changes
    // which request is sent.
    struct {
      tcflag_t iflag, oflag, cflag, lflag;
      cc_t line;
      cc_t cc[19];
      speed_t ispeed, ospeed;
    } t;
    memset(&t, 0, sizeof t);
    // Settings belong to the terminal, not to a descriptor, so a second open sees what the port
    // under test has set. O_NOCTTY keeps it from becoming the test's controlling terminal.
    int fd = open(cSlavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ioctl(fd, _IOR('T', 0x2A, decltype(t)), &t), 0);
    close(fd);
    return t.ospeed;
  }
  termios Settings() const {
    termios t;
    memset(&t, 0, sizeof t);
    int fd = open(cSlavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    tcgetattr(fd, &t);
    close(fd);
    return t;
  }

 private:
  vtest::TempDir cDir;
  int cMaster = -1;
  std::string cSlavePath;
};

}  // namespace

TEST(SerialPort, SettingsOutsideTheRangesOrThatLinuxLacksAreRefused) {
  PtyPort pty;
  // Each row departs from the valid 1, 9600, 8, 0, 1 in one value. COM1 exists here, so the rows
  // with port 1 cannot be refused for a missing device. Nine data bits and 1.5 stop bits have no
  // termios setting.
  struct Case {
    int port;
    long baud;
    int dataBits;
    int parity;
    float stopBits;
  } refused[] = {{0, 9600, 8, 0, 1},  {20, 9600, 8, 0, 1}, {1, 0, 8, 0, 1},   {1, -9600, 8, 0, 1},
                 {1, 9600, 4, 0, 1},  {1, 9600, 10, 0, 1}, {1, 9600, 9, 0, 1},
                 {1, 9600, 8, -1, 1}, {1, 9600, 8, 3, 1},  {1, 9600, 8, 0, 0.5f}, {1, 9600, 8, 0, 2.5f},
                 {1, 9600, 8, 0, 1.5f}};
  for (const Case& c : refused) {
    CComPort port;
    EXPECT_FALSE(port.Open(c.port, c.baud, c.dataBits, c.parity, c.stopBits))
        << c.port << " " << c.baud << " " << c.dataBits << " " << c.parity << " " << c.stopBits;
  }
}

TEST(SerialPort, LineSettingsReachTheTerminal) {
  PtyPort pty;
  // Parity 1 is odd and sets PARODD, while parity 2 leaves it clear. The last row shows that 1.2
  // stop bits are accepted, although 1.5 are refused.
  struct Case {
    long baud;
    int dataBits;
    int parity;
    float stopBits;
    speed_t speed;
    tcflag_t parityFlags;  // a pseudo-terminal keeps only PARODD of these (it is always CS8, no parity)
  } cases[] = {
      {9600, 8, 0, 1, B9600, 0},
      {19200, 7, 2, 2, B19200, 0},
      {115200, 5, 1, 1, B115200, PARODD},
      {2400, 6, 0, 1.2f, B2400, 0},
  };
  for (const Case& c : cases) {
    CComPort port;
    ASSERT_TRUE(port.Open(1, c.baud, c.dataBits, c.parity, c.stopBits)) << c.baud;
    // Read while the port is still open, so these are the settings in force during use.
    termios t = pty.Settings();
    EXPECT_EQ(cfgetospeed(&t), c.speed) << c.baud;
    EXPECT_EQ(t.c_cflag & PARODD, c.parityFlags) << c.baud;
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | INPCK), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);  // binary
    EXPECT_TRUE(port.setSpeed(57600));
    EXPECT_EQ(cfgetospeed(&(t = pty.Settings())), B57600);
    // Zero is refused here as in Open; to termios, B0 means hang up.
    EXPECT_FALSE(port.setSpeed(0));
    EXPECT_TRUE(port.Close());
  }
}

// Rates without a constant of the terminal interface are set as free rates, in both places.
TEST(SerialPort, RatesWithoutAConstantAreSetAsFreeRates) {
  PtyPort pty;
  CComPort port;
  ASSERT_TRUE(port.Open(1, 12345, 8, 0, 1));
  EXPECT_EQ(pty.KernelOutputRate(), 12345u);
  EXPECT_TRUE(port.setSpeed(31250));  // MIDI
  EXPECT_EQ(pty.KernelOutputRate(), 31250u);
  // Returning to a standard rate must also replace the free rate, so both the kernel's number and
  // the library's constant are checked.
  EXPECT_TRUE(port.setSpeed(9600));
  EXPECT_EQ(pty.KernelOutputRate(), 9600u);
  termios t = pty.Settings();
  EXPECT_EQ(cfgetospeed(&t), B9600);
}

TEST(SerialPort, BytesBothWays) {
  PtyPort pty;
  CComPort port;
  ASSERT_TRUE(port.Open(1, 9600, 8, 0, 1));
  EXPECT_TRUE(port.setTimeOut(100, 200));
  EXPECT_EQ(port.sendData("abc", 3), 3);
  EXPECT_EQ(port.sendByte('d'), 1);
  // Null data or a zero length gives 0, not -1, and adds nothing to the stream: the read below
  // finds exactly 3 + 1 = 4 bytes.
  EXPECT_EQ(port.sendData(nullptr, 3), 0);
  EXPECT_EQ(port.sendData("x", 0), 0);
  char got[16];
  // A read returns whatever has arrived, so the pause lets all four bytes through first.
  usleep(20000);
  ASSERT_EQ(read(pty.Master(), got, sizeof got), 4);
  EXPECT_EQ(std::string(got, 4), "abcd");

  // Nothing waiting: 0 at once, the new block still handed over.
  char* block = nullptr;
  // With a null block pointer, receiveData allocates the block and the caller must free it, even
  // when the count is 0.
  EXPECT_EQ(port.receiveData(&block, nullptr), 0);
  EXPECT_NE(block, nullptr);
  free(block);
  // Left non-null, the freed block would be taken for a caller's buffer by the next call.
  block = nullptr;

  ASSERT_EQ(write(pty.Master(), "xyz", 3), 3);
  usleep(20000);
  EXPECT_EQ(port.receiveData(&block, nullptr), 3);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::string(block, 3), "xyz");
  free(block);

  // Into the caller's block: only the bytes read are written.
  ASSERT_EQ(write(pty.Master(), "12", 2), 2);
  usleep(20000);
  char mine[8];
  // The filler exposes stray writes: after two bytes, the other six must still be '#', so no
  // terminator is added either.
  memset(mine, '#', sizeof mine);
  char* into = mine;
  EXPECT_EQ(port.receiveData(&into, nullptr), 2);
  EXPECT_EQ(into, mine);
  EXPECT_EQ(std::string(mine, sizeof mine), "12######");

  char* message = port.getErrorMsg();
  ASSERT_NE(message, nullptr);
  free(message);
  EXPECT_TRUE(port.SendByteWithRts_Txd(0x5));
  EXPECT_TRUE(port.Close());
  // A closed port gives -1, distinct from the 0 for empty input.
  EXPECT_EQ(port.sendData("a", 1), -1);
  EXPECT_FALSE(port.setTimeOut(100, 200));
}

TEST(SerialPort, MissingDeviceAndClosedPort) {
  vtest::TempDir dir;
  // The directory exists but holds no matching entry, so opening fails with ENOENT.
  setenv(VELKOR_SERIAL_DEVICE_PATTERN_ENV, dir.File("none%d").c_str(), 1);
  CComPort port;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(port.Open(3, 9600, 8, 0, 1));
  // On a port that never opened, the wait must return rather than block; the expected text covers
  // the output of both calls.
  port.WaitForEvent(10);
  std::string printed = testing::internal::GetCapturedStdout();
  unsetenv(VELKOR_SERIAL_DEVICE_PATTERN_ENV);
  EXPECT_EQ(printed, std::string(strerror(ENOENT)) + "\nOP Aborted\n");
  EXPECT_FALSE(port.getCts());
  EXPECT_FALSE(port.setRts(true));
}

TEST(MemoryDiagnostics, CheckpointsAssertAndTheSummaryHasNoRecordsHere) {
  vtest::NoUnexpectedAssertions guard;
  // The three calls below each raise one assertion whose expression is 0, hence the count of 3.
  guard.Allow("0");
  vtest::LogCapture log;
  MoreCrtApi api;
  api.FirstMemCheckPoint();
  api.SecondMemCheckPoint();
  api.IgnoreRequestsFromNow();
  EXPECT_EQ(log.Count("Assertion failed (0) at file"), 3u);
  testing::internal::CaptureStdout();
  api.MemoryUsageSummaryByFileAndLine(10, true);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Building memory usage summary...\nSorting memory usage summary...\n");
}
