// The simulated decoders on UDP, driven by a scripted Recorder: the AT requests of a G2 on port 32
// and the CE protocol of the Chronelec decoders on port 2008, answers compared byte for byte.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ATAccessCode.h"
#include "QuilletTestSupport.h"
#include "VelkorNetns.h"

namespace {

// Both Chronelec tests count this line: one unacknowledged passing must give exactly one, and a
// fully acknowledged run none.
const char kWarning[] = "    *** WARNING: No answer from software, what should I do ???\n";

// Builds the datagram value by value, so zero bytes stay in it; a literal passed as C text would
// end at the first of them. Values above 127, such as 0xAE, keep their bit pattern through the
// cast to char.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// The console line for opening the answering socket: the peer's address and port are the target,
// and localPort is the port the answers leave from.
std::string RWLine(const std::string& peerIP, int peerPort, const std::string& ip, int localPort) {
  return "[UDP] Now open RW socket with URI=udp://" + peerIP + ":" + std::to_string(peerPort) +
         "?netinterface=" + ip + "&bindport=" + std::to_string(localPort) + "\n";
}

std::string AddressText(const uint8_t* bytes) {
  char text[20];
  snprintf(text, sizeof text, "%03d.%03d.%03d.%03d", bytes[0], bytes[1], bytes[2], bytes[3]);
  return text;
}

// One row of the configuration listing: TAB, name, TABs to the value's column (16), value, TABs to
// the command's column (24), command.
std::string ListingRow(const std::string& name, const std::string& value, const std::string& command) {
  // The number of TABs is the distance to the column divided by 8, rounded up. "IP" gives (16 - 2
  // + 7) / 8 = 2 TABs and "Ethernet" gives 1; a 15-character address needs (24 - 15 + 7) / 8 = 2
  // TABs before its command.
  std::string row = "\t" + name;
  if (name.size() < 16) row += std::string((16 - name.size() + 7) / 8, '\t');
  row += value;
  // A row without a command ends right after its value, with no trailing TABs, as for Mac, Serial
  // and Link State.
  if (!command.empty()) {
    if (value.size() < 24) row += std::string((24 - value.size() + 7) / 8, '\t');
    row += command;
  }
  return row + "\r\n";
}

// The frame file is written before the process starts in that directory. Since members are
// destroyed in reverse order, the process object goes before the directory it runs in, so keep dir
// declared first.
struct Simulator {
  vtest::TempDir dir;
  std::unique_ptr<qtest::QuilletProcess> process;
  std::string ip = qtest::Interface0();
  Simulator(const std::vector<std::string>& args, const std::vector<std::string>& env, const char* frames) {
    if (frames) vtest::WriteFile(dir.File("QuilletFrames.txt"), frames);
    process.reset(new qtest::QuilletProcess(args, dir.Path(), env));
  }
  qtest::QuilletProcess* operator->() { return process.get(); }
};

// The opening clock of the frame file.
// The simulator's console may reach us after the frames it sent: wait for the line.
long long OpeningClock(Simulator& sim) {
  // The lambda refills this list on every poll, so the last snapshot is the one read below. The
  // result is -1 when no opening line shows up within 5 seconds; atoll stops by itself at the "
  // ms" after the number.
  std::vector<std::string> lines;
  vtest::WaitUntil(
      [&]() {
        lines = sim->LinesStartingWith("    File open. Start sending QuilletFrames.txt. It is ");
        return !lines.empty();
      },
      5000);
  return lines.empty() ? -1 : atoll(lines[0].c_str() + strlen("    File open. Start sending QuilletFrames.txt. It is "));
}

}  // namespace

// Detection with the right and a wrong access code, then every AT request the Recorder may send.
TEST(NetnsQuilletUdp, G2AnswersTheATRequests) {
  VTEST_REQUIRE_NETNS();
  Simulator sim({}, {}, "");
  // A datagram sent before the port is bound would be lost, so the test waits for the listening
  // line first.
  ASSERT_TRUE(sim->WaitFor("[UDP] Attente de connexion sur udp://" + sim.ip + ":32?netinterface=" + sim.ip + "\n",
                           5000));
  char code[ATAccessCode_Length + 1];
  ATAccessCode_Get(code, sizeof code);
  std::string wrong = code;
  // Only the first character changes, so the wrong code has the right length and is refused for
  // its content. A leading 9 becomes 1, which keeps it a digit; any other character moves up by
  // one.
  wrong[0] = wrong[0] == '9' ? '1' : static_cast<char>(wrong[0] + 1);

  qtest::UdpPeer recorder(30);
  // Only the listening layer is open (sent again until the layer hears it): a refused detection
  // reaches nobody.
  std::string none;
  // At most 19 sends, each followed by 300 ms in which no answer may arrive. The console count is
  // read again before each send, so the loop ends once a detection has been heard.
  for (size_t i = 1; i < 20 && sim->Count("[UDP] Received UNLOCK (detection)\n") == 0; i++) {
    recorder.SendTo(sim.ip, 32, "AT@UNLOCK" + wrong + "\r\n");
    EXPECT_FALSE(recorder.Receive(&none, 300));
  }
  ASSERT_EQ(sim->Count("[UDP] Received UNLOCK (detection)\n"), 1u);

  recorder.SendTo(sim.ip, 32, std::string("AT@UNLOCK") + code + "\r\n");
  std::string answer, sender;
  int senderPort = 0;
  ASSERT_TRUE(recorder.Receive(&answer, 4000, &sender, &senderPort)) << sim->Output();
  EXPECT_EQ(answer, "\nUnlocked\r\n");
  EXPECT_EQ(sender, sim.ip);
  // The answer must come from port 32, the one the request was sent to, although a separate socket
  // is opened for answering.
  EXPECT_EQ(senderPort, 32);
  // Two detection lines are needed before the RW line: the first belongs to the refused code, the
  // second to the accepted one.
  EXPECT_TRUE(sim->HasLinesInOrder({"[UDP] Received UNLOCK (detection)\n", "[UDP] Received UNLOCK (detection)\n",
                                    RWLine(sim.ip, 30, sim.ip, 32)}))
      << sim->Output();
  // The code is compared whole: a longer text that starts with it is refused too.
  EXPECT_EQ(recorder.Ask(sim.ip, 32, "AT@UNLOCK" + wrong + "\r\n"), "\nERREUR\r\n");
  // With the answering socket open, a refusal is now told to the sender as ERREUR, where before
  // the first accepted detection it was silent. The added 0 keeps the right code as a prefix.
  EXPECT_EQ(recorder.Ask(sim.ip, 32, std::string("AT@UNLOCK") + code + "0\r\n"), "\nERREUR\r\n");

  // The ATI9 and AT&V answers depend on the machine, so their expected text is built from the same
  // interface 0 and not from fixed values.
  NetworkInterfaceInformation interface0;
  ASSERT_EQ(QuilletGetInterface0(&interface0), VELKORERR_Success);
  char mac[32];
  CNetwork::BytesToMACString(interface0.miMAC, mac);

  // The accented letter is one byte on the console, not a UTF-8 pair. Keeping it in its own string
  // also matters for the text where an "e" follows: a hex escape takes every hex digit after it,
  // so "\xe9e" would be read as a single escape.
  const std::string e9 = "\xe9";
  // The console lines are listed in the order they must appear, and the last one doubles as the
  // signal that the request has been fully reported.
  struct Case {
    const char* request;
    std::string answer;
    std::vector<std::string> console;
  } cases[] = {
      {"ATI13\r\n", "\nSOFT0489\r\nOK\r\n", {"[UDP] REQUEST INFORMATION 13\n"}},
      {"ATI9\r\n", "\n" + std::string(mac) + "\r\nOK\r\n", {"[UDP] REQUEST INFORMATION 9\n"}},
      {"ATI3\r\n", "\nOK\r\n", {"[UDP] REQUEST INFORMATION 3\n"}},
      {"ATI\r\n", "\nTondrel Quillet\r\nOK\r\n", {"[UDP] REQUEST INFORMATION -1\n"}},
      {"ATI5\r\n", "\nERREUR\r\n", {"[UDP] REQUEST INFORMATION 5\n", "[UDP] Information #5 is not handled\n"}},
      {"AT@IP=192.168.001.010\r\n", "\nOK\r\n", {"[UDP] Reglage de l'IP non support" + e9 + ", mais on repond 'OK'\n"}},
      {"AT@SM=255.255.255.000\r\n", "\nOK\r\n",
       {"[UDP] Reglage du masque non support" + e9 + ", mais on repond 'OK'\n"}},
      {"AT@GW=192.168.001.001\r\n", "\nOK\r\n",
       {"[UDP] Reglage de la gateway non support" + e9 + ", mais on repond 'OK'\n"}},
      {"AT@DNS=1\r\n", "\nERREUR\r\n", {"[UDP] Register @DNS is not handled\n"}},
      {"AT&W\r\n", "\nOK\r\n",
       {"[UDP] Sauvegarde en memoire non volatile non support" + e9 + "e, mais on repond 'OK'\n"}},
      {"ATZ\r\n", "\nOK\r\n", {"[UDP] RESET non support" + e9 + ", mais on repond 'OK'\n", "-------- reset --------\n"}},
      {"AT@L4001\r\n", "\nOK\r\n", {"[UDP] Reglage du port TCP non support" + e9 + ", mais on repond 'OK'\n"}},
      {"ATE1\r\n", "\nERREUR\r\n", {"[UDP] Received unmanaged command\n"}},
      {"HELLO\r\n", "\nERREUR\r\n", {"[UDP] Received unknown command\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(recorder.Ask(sim.ip, 32, c.request), c.answer);
    // The answer can arrive before the console text does. Waiting for the last expected line, such
    // as the reset line for ATZ, lets the order check below look at complete output.
    EXPECT_TRUE(sim->WaitFor(c.console.back(), 1000));
    EXPECT_TRUE(sim->HasLinesInOrder(c.console));
  }

  // The configuration listing: two header rows and sixteen rows of interface 0, then "OK".
  std::string gateway = AddressText(interface0.miGateway);
  // The DNS row repeats the gateway address. The Admin port row is spelled out, but follows the
  // same column rule: one TAB after its 10-character name and three after its 5-character value.
  std::string listing = "\n" + ListingRow("Field", "Value", "AT Cmd") +
                        ListingRow("---------", "-----------------", "------") +
                        ListingRow("IP", AddressText(interface0.miIP), "@IP") +
                        ListingRow("Submask", AddressText(interface0.miMask), "@SM") +
                        ListingRow("Gateway", gateway, "@GW") + ListingRow("DNS", gateway, "@DNS") +
                        ListingRow("DHCP", interface0.mibDHCP ? "Enable" : "Disable", "@DHCP") +
                        ListingRow("Ethernet", "10 Base T", "@MS") + ListingRow("DTR Control", "Disable", "&D") +
                        ListingRow("TCP Closing", "Normal", "&S") + ListingRow("CD  Control", "CD = Link", "&Cn") +
                        ListingRow("Flow Control", "Disable", "&K") + "\tAdmin port\t00032\t\t\t@A\r\n" +
                        ListingRow("Admin passwd", "********", "@AP") + ListingRow("Timeout", "000", "S63") +
                        ListingRow("Mac", mac, "") + ListingRow("Serial", "048013605572", "") +
                        ListingRow("Link State", "ON", "") + "OK\r\n";
  std::string got = recorder.Ask(sim.ip, 32, "AT&V\r\n");
  EXPECT_EQ(got, listing);
  // One line feed opens the answer, 18 end the rows (2 headers and 16 settings) and one ends "OK":
  // 20 in all.
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1 + 18 + 1);
  // The password row shows asterisks only; the real access code must appear nowhere in the
  // listing.
  EXPECT_EQ(got.find(code), std::string::npos);
  EXPECT_TRUE(sim->HasLinesInOrder({"[UDP] REQUEST ALL INFORMATIONS (AT&V)\n",
                                    "  Warning: I do not handle DNS server reporting\n",
                                    "  Warning: I do not handle Ethernet type reporting\n"}));

  // A detection from another sender moves the answers to it, also those to the first sender's requests.
  qtest::UdpPeer other(31);
  EXPECT_EQ(other.Ask(sim.ip, 32, std::string("AT@UNLOCK") + code + "\r\n"), "\nUnlocked\r\n");
  EXPECT_TRUE(sim->WaitFor(RWLine(sim.ip, 31, sim.ip, 32), 1000));
  // The request leaves from port 30, but its answer must arrive at port 31, the last sender to be
  // detected, and nothing may reach port 30 in the 300 ms after.
  recorder.SendTo(sim.ip, 32, "ATI3\r\n");
  std::string moved;
  EXPECT_TRUE(other.Receive(&moved, 3000));
  EXPECT_EQ(moved, "\nOK\r\n");
  EXPECT_FALSE(recorder.Receive(&moved, 300));
  sim->Quit();
}

// CHRONELEC2009: status, start, passings as 40-byte records with their acknowledgement, repeat
// request, stop; datagrams of no command are dropped without a word.
TEST(NetnsQuilletUdp, Chronelec2009SpeaksCE) {
  VTEST_REQUIRE_NETNS();
  // The passings are 600 ms apart and the acknowledgement wait is 700 ms, so only the second, left
  // unanswered below, can run into the warning.
  std::string frames = qtest::G2Line(1, "123", 5, 4, 0) + "\n" + qtest::G2Line(1, "98765", 12, 3, 600) + "\n";
  Simulator sim({"--CHRONELEC2009"}, {"QUILLET_TEST_ACK_WAIT_MS=700"}, frames.c_str());
  ASSERT_TRUE(sim->WaitFor("[UDP] Attente de connexion sur udp://" + sim.ip + ":2008?netinterface=" + sim.ip + "\n",
                           5000));
  qtest::UdpPeer recorder(2010);
  // Before any start the status clock reads zero; the same text is expected again after the stop.
  EXPECT_EQ(recorder.AskUntilAnswered(sim.ip, 2008, Bytes({0x1B, 0x05})), "[00:00'00\" 28 29 05 06]\r\n");
  EXPECT_EQ(recorder.Ask(sim.ip, 2008, "zzz", 300), "");
  EXPECT_TRUE(sim->HasLinesInOrder({RWLine(sim.ip, 2010, sim.ip, 2008), "[UDP] Ask for status, answer something\n"}))
      << sim->Output();

  EXPECT_EQ(recorder.Ask(sim.ip, 2008, Bytes({0x1B, 0x07})), "DEPART_DONTCARE\r\n");
  EXPECT_TRUE(sim->WaitFor("[UDP] CMD::START\n", 1000));

  // Passing records: loop, transponder, time split of the passing's time, quality, hits, battery.
  auto record = [](const char* loop, unsigned transponder, long long t, unsigned hits, unsigned battery) {
    // The text is 33 characters: "<", the loop padded to three, then the fields, each followed by
    // a space. Four check digits, ">" and CR LF bring the record to 40 bytes.
    char text[48];
    snprintf(text, sizeof text, "<%-3.3s %06u %02lld:%02lld'%02lld\"%03lld %02u %02u %01u ", loop, transponder,
             (t / 3600000) % 60, (t / 60000) % 60, (t / 1000) % 60, t % 1000, 0u, hits, battery);
    // The check value adds the 32 characters after "<", including the last space. Loop "01",
    // transponder 123, time 0, 5 hits and battery 4 add up to 1427. The sum cannot pass 32 * 255 =
    // 8160, so it always fits the four digits.
    unsigned sum = 0;
    for (int i = 1; i <= 32; i++) sum += static_cast<unsigned char>(text[i]);
    char full[96];
    snprintf(full, sizeof full, "%s%04u>\r\n", text, (sum & 0xFFFF) % 10000);
    return std::string(full);
  };
  std::string first;
  ASSERT_TRUE(recorder.Receive(&first, 4000)) << sim->Output();
  long long c = OpeningClock(sim);
  // The first passing was recorded at 0, so its time is the opening clock itself; the second one
  // below is due 600 ms after it.
  EXPECT_EQ(first, record("01", 123, c, 5, 4));
  recorder.SendTo(sim.ip, 2008, Bytes({0x1B, 0x11}));
  std::string second;
  ASSERT_TRUE(recorder.Receive(&second, 4000)) << sim->Output();
  EXPECT_EQ(second, record("01", 98765, c + 600, 12, 3));
  EXPECT_TRUE(sim->WaitFor(kWarning, 3000));
  EXPECT_TRUE(sim->HasLinesInOrder({"[UDP] Try to send : " + first, "[UDP] Try to send : " + second, kWarning}))
      << sim->Output();
  // Exactly one warning: the first passing was acknowledged and must not cause another.
  EXPECT_EQ(sim->Count(kWarning), 1u);

  EXPECT_EQ(recorder.Ask(sim.ip, 2008, Bytes({0x1B, 0x12})), Bytes({0xAE, 0x43, 0xF3, 0xFF}));
  std::string status = recorder.Ask(sim.ip, 2008, Bytes({0x1B, 0x05}));
  // The clock has run a few seconds since the start.
  ASSERT_EQ(status.size(), 25u) << status;
  // Index 8 is the units digit of the seconds, the only character left out of the comparison. The
  // tens digit must still be 0, so this holds only while the clock is under ten seconds.
  EXPECT_EQ(status.substr(0, 8) + status.substr(9), "[00:00'0\" 28 29 05 06]\r\n") << status;
  EXPECT_EQ(recorder.Ask(sim.ip, 2008, Bytes({0x1B, 0x13, 0x5C})), "STOP_DONTCARE\r\n");
  EXPECT_TRUE(sim->WaitFor("[UDP] CMD::STOP\n", 1000));
  EXPECT_EQ(recorder.Ask(sim.ip, 2008, Bytes({0x1B, 0x05})), "[00:00'00\" 28 29 05 06]\r\n");
  // A command the decoder does not act on is named; bytes of no command are not.
  EXPECT_EQ(recorder.Ask(sim.ip, 2008, Bytes({0x1B, 0x01, 0x31, 0xAC, 0xD2}), 500), "");
  EXPECT_TRUE(sim->WaitFor("[UDP] Received unknown command\n", 1000));
  // The count stays at one because the earlier "zzz" datagram must not have printed this line.
  EXPECT_EQ(sim->Count("[UDP] Received unknown command\n"), 1u);
  sim->Quit();
}

// CHRONELECRFID2023: its "ETAT" messages, the 15-byte binary passing record and its acknowledgement.
TEST(NetnsQuilletUdp, ChronelecRFIDSpeaksCE) {
  VTEST_REQUIRE_NETNS();
  // Transponder 4660 is 0x1234, which makes its two bytes easy to tell apart in the record, and 45
  // hits differ between plain binary (0x2D) and BCD (0x45).
  std::string frames = qtest::G2Line(1, "4660", 45, 4, 0) + "\n";
  Simulator sim({"--CHRONELECRFID2023"}, {"QUILLET_TEST_ACK_WAIT_MS=700"}, frames.c_str());
  ASSERT_TRUE(sim->WaitFor("[UDP] Attente de connexion", 5000));
  qtest::UdpPeer recorder;
  EXPECT_EQ(recorder.AskUntilAnswered(sim.ip, 2008, Bytes({0x1B, 0x05, 0xD6, 0x2C})), "ETAT:00-S0-PX-CX-T\r\n");
  EXPECT_EQ(recorder.Ask(sim.ip, 2008, Bytes({0x1B, 0x07, 0xF5, 0x3E})), "ETAT:04-01-00-00-T:00.00.00\r\n");
  // After the start the same status request must report S1 in place of S0.
  EXPECT_EQ(recorder.Ask(sim.ip, 2008, Bytes({0x1B, 0x05, 0xD6, 0x2C})), "ETAT:00-S1-PX-CX-T\r\n");

  std::string passing;
  ASSERT_TRUE(recorder.Receive(&passing, 4000)) << sim->Output();
  long long c = OpeningClock(sim);
  // Packs two decimal digits into one byte: 45 gives 4 * 16 + 5 = 0x45. It takes values from 0 to
  // 99.
  auto bcd = [](long long v) { return static_cast<int>((v / 10) * 16 + v % 10); };
  // Seconds and hundredths are BCD, so an opening clock of 2340 ms gives the bytes 02 34, while
  // the hit count is plain binary. Both sides are turned into hex text to make a mismatch
  // readable.
  EXPECT_EQ(vtest::Hex(passing), vtest::Hex(Bytes({0x3C, 0, 0x12, 0x34, 0, 0, bcd((c / 1000) % 60),
                                                   bcd((c % 1000) / 10), 0, 45, 0, 0, 0, 0, 0x3E})));
  recorder.SendTo(sim.ip, 2008, Bytes({0x1B, 0x11, 0x31, 0x39, 0x43}));
  // The console shows just "<" for this record, whose second byte is zero.
  EXPECT_TRUE(sim->WaitFor("[UDP] Try to send : <\n", 1000));

  EXPECT_EQ(recorder.Ask(sim.ip, 2008, Bytes({0x1B, 0x12, 0x31, 0x13, 0x2B})), Bytes({0xAE, 0x43, 0xF3, 0xFF}));
  EXPECT_EQ(recorder.Ask(sim.ip, 2008, Bytes({0x1B, 0x13, 0x5C, 0xB2, 0x10})), "ETAT:04-00-00-00-T:00.00.00\r\n");
  EXPECT_TRUE(sim->HasLinesInOrder({"[UDP] Ask for status, answer something\n", "[UDP] CMD::START\n",
                                    "[UDP] Ask for status, answer something\n", "[UDP] Try to send : <\n",
                                    "[UDP] CMD::STOP\n"}))
      << sim->Output();
  // The passing was acknowledged, so no warning may have been printed.
  EXPECT_EQ(sim->Count(kWarning), 0u);
  sim->Quit();
}
