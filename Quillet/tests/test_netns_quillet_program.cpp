// The simulator program: its banner and options, how it ends, and the interface it listens on.
#include <signal.h>

#include <string>
#include <vector>

#include "CDecoderHardware.h"
#include "QuilletConsole.h"
#include "QuilletTestSupport.h"
#include "VelkorNetns.h"

namespace {

const char kBanner[] =
    "== Simulation de decodeur/boucle ==\n"
    "== Version 2.07.2503.1471 ==\n"
    "Ce programme va lire le fichier QuilletFrames.txt\n"
    "Si le fichier n'existe pas, des donnees aleatoires seront alors generees\n"
    "Arguments possible:\n"
    "--loop\t\t\t\tPour lire le fichier en boucle (sinon s'arrete a la fin)\n"
    "--nowait\t\t\tDemarre la lecture immediatement (sans attendre le debut reel)\n"
    "--G2\t\t\t\tSe comporte comme un decodeur G2\n"
    "--G3\t\t\t\tSe comporte comme un decodeur G3\n"
    "--CHRONELEC2009\t\t\t\tSe comporte comme un decodeur CHRONELEC2009\n"
    "--CHRONELECRFID2023\t\t\t\tSe comporte comme un decodeur CHRONELECRFID2023\n"
    "\n";

std::string TcpLine(const std::string& ip) {
  return "[TCP] Attente de connexion sur tcp://" + ip + ":4001?netinterface=" + ip + "\n";
}
std::string UdpLine(const std::string& ip, int port) {
  return "[UDP] Attente de connexion sur udp://" + ip + ":" + std::to_string(port) + "?netinterface=" + ip + "\n";
}

}  // namespace

// Each way of starting: the option lines in argument order, the personalities of the type played
// and their ports, and each way of ending (a byte on standard input, SIGTERM, SIGINT) with status 0.
TEST(NetnsQuilletProgram, OptionsPickTheDecoderAndEveryStopEndsCleanly) {
  VTEST_REQUIRE_NETNS();
  const std::string ip = qtest::Interface0();
  ASSERT_FALSE(ip.empty());
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> optionLines;
    bool tcp;
    int udpPort;  // 0: no UDP personality
    int stop;     // 0: a key, else the signal
  } cases[] = {
      {{}, {}, true, 32, 0},
      {{"--CHRONELECRFID2023", "--loop", "CHRONELEC2009", "-G3"}, {"=> CHRONELECRFID2023 !\n", "=> LOOP MODE!\n"},
       false, 2008, SIGTERM},
      {{"--nowait", "--G3", "--CHRONELEC2009"}, {"=> NO WAIT!\n", "=> G3 !\n", "=> CHRONELEC2009 !\n"}, false, 2008,
       SIGINT},
      {{"--G2", "--G3"}, {"=> G2 !\n", "=> G3 !\n"}, true, 0, SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    vtest::TempDir dir;
    qtest::QuilletProcess quillet(c.args, dir.Path());
    ASSERT_TRUE(quillet.WaitFor("Appuyer sur une touche pour quitter.\n", 5000));
    std::string out = quillet.Output();
    std::string expectedStart = kBanner;
    for (const std::string& l : c.optionLines) expectedStart += l;
    EXPECT_EQ(out.substr(0, expectedStart.size()), expectedStart);
    if (c.tcp) {
      EXPECT_TRUE(quillet.WaitFor(TcpLine(ip), 2000));
    }
    if (c.udpPort) {
      EXPECT_TRUE(quillet.WaitFor(UdpLine(ip, c.udpPort), 2000));
    }
    out = quillet.Output();
    EXPECT_EQ(out.find("[TCP]") != std::string::npos, c.tcp) << out;
    EXPECT_EQ(out.find("[UDP]") != std::string::npos, c.udpPort != 0) << out;
    if (c.udpPort != 32) {
      EXPECT_EQ(out.find(":32?"), std::string::npos);
    }

    // The simulated decoder answers on the ports of its type.
    if (c.tcp) {
      qtest::TcpPeer peer;
      EXPECT_TRUE(peer.Connect(ip, 4001));
    }
    if (c.stop == 0) quillet.PressKey();
    else quillet.Signal(c.stop);
    EXPECT_EQ(quillet.WaitExit(10000), 0);
  }
}

// A pipe that closes without a byte is no key press: the program goes on until told to stop.
TEST(NetnsQuilletProgram, ClosedInputIsNoKeyPress) {
  VTEST_REQUIRE_NETNS();
  vtest::TempDir dir;
  qtest::QuilletProcess quillet({"--CHRONELEC2009"}, dir.Path());
  ASSERT_TRUE(quillet.WaitFor("Appuyer sur une touche pour quitter.\n", 5000));
  quillet.CloseInput();
  EXPECT_EQ(quillet.WaitExit(2500), -1);
  quillet.Signal(SIGTERM);
  EXPECT_EQ(quillet.WaitExit(10000), 0);
}

// On a terminal a key press ends the program, and the terminal is given back as it was found.
TEST(NetnsQuilletProgram, KeyOnTerminalEndsItAndRestoresTheTerminal) {
  VTEST_REQUIRE_NETNS();
  vtest::TempDir dir;
  const char script[] = R"(
import os, pty, select, sys, time
program, workdir = open(sys.argv[1]).read().split('\n')[:2]
os.chdir(workdir)
pid, fd = pty.fork()
if pid == 0:
    os.execv('/bin/sh', ['sh', '-c', '"$0" --CHRONELEC2009; echo "status=$?"; stty -a', program])
out = b''
def read_until(token, seconds):
    global out
    end = time.time() + seconds
    while token not in out and time.time() < end:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if ready:
            try:
                out += os.read(fd, 4096)
            except OSError:
                break
    return token in out
print('ready' if read_until(b'Appuyer sur une touche pour quitter.', 10) else 'not ready')
os.write(fd, b'k')
read_until(b'speed', 15)
read_until(b'\nzzz', 1)
os.waitpid(pid, 0)
flags = out.decode('latin-1').split()
print('status=0' if 'status=0' in flags else 'status missing')
print(' '.join(f for f in flags if f in ('icanon', '-icanon', 'echo', '-echo')))
)";
  std::string program = std::string(LAPTIMING_BINARY_DIR) + "/bin/Quillet";
  std::vector<std::string> lines = vtest::RunPython(script, program + "\n" + dir.Path() + "\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "ready");
  EXPECT_EQ(lines[1], "status=0");
  EXPECT_EQ(lines[2], "icanon echo");
}

// The interface list switch: with loopback listed, loopback comes first and is interface 0.
TEST(NetnsQuilletProgram, LoopbackSwitchMakesLoopbackInterfaceZero) {
  VTEST_REQUIRE_NETNS();
  vtest::TempDir dir;
  qtest::QuilletProcess quillet({"--G3"}, dir.Path(), {"VELKOR_NETIF_INCLUDE_LOOPBACK=1"});
  ASSERT_TRUE(quillet.WaitFor(TcpLine("127.0.0.1"), 5000)) << quillet.Output();
  qtest::TcpPeer peer;
  EXPECT_TRUE(peer.Connect("127.0.0.1", 4001));
  peer.Send("$O;TR;SG;1;\r\n");
  EXPECT_NE(peer.WaitFor("$T;START;123456;;\r\n", 3000), std::string::npos);
  quillet.Quit();
}

// A namespace left with loopback alone still has an interface 0: loopback.
TEST(NetnsQuilletProgram, LoopbackIsInterfaceZeroWhenItIsTheOnlyInterface) {
  VTEST_REQUIRE_NETNS();
  NetworkInterfaceInformation info;
  ASSERT_EQ(QuilletGetInterface0(&info), VELKORERR_Success);
  EXPECT_NE(info.miIP[0], 127);
  // Deleting one end of the veth pair deletes both.
  int status = -1;
  vtest::RunCommand("ip link del " + vtest::NetnsVeth(0).mInterface, &status);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(QuilletGetInterface0(&info), VELKORERR_Success);
  EXPECT_EQ(qtest::Interface0(), "127.0.0.1");
  EXPECT_EQ(info.miMask[0], 255);
  EXPECT_EQ(info.miMask[1], 0);

  vtest::TempDir dir;
  qtest::QuilletProcess quillet({"--G3"}, dir.Path());
  EXPECT_TRUE(quillet.WaitFor(TcpLine("127.0.0.1"), 5000)) << quillet.Output();
  quillet.Quit();
}

// The simulated decoder and its personalities, run in this process: closing and releasing it leaves
// no thread behind, also while a passing waits for its acknowledgement.
TEST(NetnsQuilletProgram, ClosedDecoderLeavesNoThread) {
  VTEST_REQUIRE_NETNS();
  const std::string ip = qtest::Interface0();
  for (DecoderType type : {DecoderType_BeChronizedG2, DecoderType_BeChronizedG3, DecoderType_ChronelecRFID2023}) {
    SCOPED_TRACE(type);
    vtest::TempDir dir;
    vtest::ScopedChdir cd(dir.Path());
    vtest::NoThreadLeft threads(10000);
    std::string console;
    std::mutex consoleMutex;
    struct Sink {
      std::string* text;
      std::mutex* mutex;
    } sink{&console, &consoleMutex};
    QuilletConsole_SetObserver(
        [](const std::string& text, void* context) {
          Sink* s = static_cast<Sink*>(context);
          std::lock_guard<std::mutex> lock(*s->mutex);
          *s->text += text;
        },
        &sink);
    auto consoleHas = [&](const std::string& fragment) {
      std::lock_guard<std::mutex> lock(consoleMutex);
      return console.find(fragment) != std::string::npos;
    };

    CDecoderHardware* hardware = new CDecoderHardware(type);
    QuilletSettings settings;
    settings.miAckWaitMS = 1500;
    hardware->SetSettings(settings);
    hardware->Open();
    if (type == DecoderType_BeChronizedG2) {
      qtest::TcpPeer peer;
      ASSERT_TRUE(peer.Connect(ip, 4001));
      peer.Send("$ST");
      EXPECT_NE(peer.WaitFor("$P;01;", 5000), std::string::npos);
    } else {
      ASSERT_TRUE(vtest::WaitUntil([&]() { return consoleHas("Attente de connexion"); }, 5000));
    }
    hardware->Close();
    // A passing waiting for its acknowledgement holds the loop until the wait ends.
    EXPECT_TRUE(vtest::WaitUntil([&]() { return !hardware->TaskIsRunning(); }, 10000));
    hardware->Release();
    QuilletConsole_SetObserver(nullptr, nullptr);
  }
}
