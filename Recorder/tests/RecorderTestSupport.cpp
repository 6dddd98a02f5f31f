/*
 * Supplies the fakes and child processes that surround the decoder side in tests. Commands from a
 * driver end in FakeCourseManager, which keeps their main values, while settings go through the
 * map in FakeHost; a mutex in each lets decoder threads and the test thread use them at once.
 * ScriptedDecoder and QuilletChild each start a process in the constructor and collect it in the
 * destructor. The functions at the end turn bytes, commands and data-file lines into forms that
 * tests can compare.
 */
#include "RecorderTestSupport.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <fcntl.h>

#include "CBuffer.h"
#include "CNetwork.h"
#include "CeresCommands.h"
#include "cmd_P.h"

namespace rtest {

int FakeCourseManager::ProcessDecoderCommand(unsigned aDecoderIndex, DecoderType aDecoderType,
                                             CCeresCommand* aCommand, CCeresCommand** aAnswer) {
  *aAnswer = nullptr;
  // A refused command is not recorded, so Seen and Count cover only what arrived while a race was
  // selected.
  if (!mRaceSelected) return 1;
  SeenCommand lSeen{aDecoderIndex, aDecoderType, aCommand ? aCommand->GetKeyword() : "", ""};
  // The casts give null for a null command, which is then recorded with an empty keyword and
  // detail.
  if (cmd_P* lPassing = dynamic_cast<cmd_P*>(aCommand)) {
    lSeen.mDetail = lPassing->GetTransponderName();
    // The answer passes to the caller, who deletes it. G3 passings get none.
    if (aDecoderType != DecoderType_BeChronizedG3) *aAnswer = new cmd_VA();
  } else if (cmd_M* lMessage = dynamic_cast<cmd_M*>(aCommand)) {
    lSeen.mDetail = lMessage->GetText() ? lMessage->GetText() : "";
  } else if (cmd_O* lOption = dynamic_cast<cmd_O*>(aCommand)) {
    lSeen.mDetail = std::to_string(lOption->GetLoopID()) + "/" + std::to_string(lOption->GetPower());
  }
  // The lock covers only the append; the record is built from local data before it.
  std::lock_guard<std::mutex> lLock(cMutex);
  cSeen.push_back(lSeen);
  return 0;
}

std::vector<SeenCommand> FakeCourseManager::Seen() {
  std::lock_guard<std::mutex> lLock(cMutex);
  return cSeen;
}

size_t FakeCourseManager::Count(const std::string& aKeyword) {
  std::lock_guard<std::mutex> lLock(cMutex);
  size_t n = 0;
  for (const SeenCommand& s : cSeen) n += s.mKeyword == aKeyword;
  return n;
}

// Copies at most aSize - 1 characters and a terminating zero, and returns the number copied:
// "abcdef" with aSize 4 gives "abc" and 3.
unsigned FakeHost::ReadIniFile(const char* aSection, const char* aKey, const char* aDefault, char* aOut,
                               unsigned aSize) {
  std::string lValue;
  {
    std::lock_guard<std::mutex> lLock(cMutex);
    auto s = cIni.find(aSection);
    bool lFound = s != cIni.end() && s->second.count(aKey);
    lValue = lFound ? s->second[aKey] : (aDefault ? aDefault : "");
  }
  // Without this check aSize - 1 would wrap to a huge unsigned number and the copy would run past
  // the buffer.
  if (aSize == 0) return 0;
  size_t n = std::min<size_t>(lValue.size(), aSize - 1);
  memcpy(aOut, lValue.data(), n);
  aOut[n] = '\0';
  return static_cast<unsigned>(n);
}

bool FakeHost::WriteIniFile(const char* aSection, const char* aKey, const char* aValue) {
  std::lock_guard<std::mutex> lLock(cMutex);
  // A null value is stored as empty text, so the key still exists for Has.
  cIni[aSection][aKey] = aValue ? aValue : "";
  return true;
}

void FakeHost::Set(const std::string& aSection, const std::string& aKey, const std::string& aValue) {
  WriteIniFile(aSection.c_str(), aKey.c_str(), aValue.c_str());
}

std::string FakeHost::Get(const std::string& aSection, const std::string& aKey) {
  std::lock_guard<std::mutex> lLock(cMutex);
  auto s = cIni.find(aSection);
  // The key is checked first because operator[] would insert a missing one, and Has would then
  // find it.
  if (s == cIni.end() || !s->second.count(aKey)) return "";
  return s->second[aKey];
}

bool FakeHost::Has(const std::string& aSection, const std::string& aKey) {
  std::lock_guard<std::mutex> lLock(cMutex);
  auto s = cIni.find(aSection);
  return s != cIni.end() && s->second.count(aKey);
}

int TestBeChronized::Start(bool aTest) {
  if (!IsConnected()) return 1;
  if (aTest) {
    SendCommand(new cmd_Test_ST());
  } else {
    SendCommand(new cmd_ST());
  }
  return 0;
}

// Without a connection the state is set back to not connected at once, since no command can be
// sent.
int TestBeChronized::Stop(bool aTest) {
  if (!IsConnected()) {
    GetManagement()->SetState(DecoderState_NotConnected);
    return 1;
  }
  if (aTest) {
    SendCommand(new cmd_Test_AR());
  } else {
    SendCommand(new cmd_AR());
  }
  return 0;
}

void TestBeChronized::GetStoredDecoderInformations(CBuffer* aOut) {
  aOut->AppendString(GetDecoderTypeAsString(GetDecoderType()), true, 500);
  aOut->AppendString("|", true, 500);
}

void TestBeChronized::SendLoopPower(const LoopSettings_t& aSettings) { SendCommand(new cmd_LV(aSettings.power)); }

void TestBeChronized::HandleEvent(int aEvent, CBuffer** /*aOut*/) {
  // The bounds match the 11 elements of mEvents; other event numbers are not counted.
  if (aEvent >= 0 && aEvent <= 10) mEvents[aEvent]++;
}

CDecoder* MakeTestDriver(DecoderType aType, CDecoderCallbackToManagement* aManagement) {
  if (aType == DecoderType_BeChronizedG2 || aType == DecoderType_BeChronizedG3)
    return new TestBeChronized(aManagement, aType);
  return nullptr;
}

// Two pipes carry the child's standard input and output. If a pipe cannot be made, the descriptors
// stay at -1 and Cmd answers "error".
ScriptedDecoder::ScriptedDecoder() {
  int toPeer[2], fromPeer[2];
  if (pipe(toPeer) != 0 || pipe(fromPeer) != 0) return;
  cPid = fork();
  if (cPid == 0) {
    dup2(toPeer[0], 0);
    dup2(fromPeer[1], 1);
    // If the child kept its copy of this write end, it would never see the end of its input after
    // the parent closes its side.
    close(toPeer[1]);
    close(fromPeer[0]);
    std::string script = std::string(LAPTIMING_SOURCE_DIR) + "/Recorder/tests/scripted_decoder.py";
    execl("/usr/bin/python3", "python3", "-u", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(toPeer[0]);
  // With the parent's copy closed, read returns 0 once the child has ended, and Cmd can report it.
  close(fromPeer[1]);
  cToPeer = toPeer[1];
  cFromPeer = fromPeer[0];
}

// Asks the script to quit, waits about 3 seconds (300 steps of 10 ms) and then kills it, so no
// process is left behind uncollected.
ScriptedDecoder::~ScriptedDecoder() {
  if (cToPeer >= 0) {
    (void)!write(cToPeer, "quit\n", 5);
    close(cToPeer);
  }
  if (cPid > 0) {
    bool ended = false;
    for (int i = 0; i < 300 && !ended; i++) {
      if (waitpid(cPid, nullptr, WNOHANG) == cPid) {
        ended = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (!ended) {
      kill(cPid, SIGKILL);
      waitpid(cPid, nullptr, 0);
    }
  }
  if (cFromPeer >= 0) close(cFromPeer);
}

// Sends one line and waits up to 60 seconds for one answer line. Bytes after that line stay in
// cPending for the next call, so a late answer to a timed-out command would be taken as the next
// one's.
std::vector<std::string> ScriptedDecoder::Cmd(const std::string& aLine) {
  std::string out = aLine + "\n";
  if (cToPeer < 0 || write(cToPeer, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return {"error"};
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    size_t eol = cPending.find('\n');
    if (eol != std::string::npos) {
      std::string answer = cPending.substr(0, eol);
      cPending.erase(0, eol + 1);
      std::vector<std::string> words;
      size_t start = 0;
      while (start < answer.size()) {
        size_t space = answer.find(' ', start);
        if (space == std::string::npos) space = answer.size();
        // Repeated spaces give no empty words.
        if (space > start) words.push_back(answer.substr(start, space - start));
        start = space + 1;
      }
      // An empty answer line still gives one word, so callers can read the first element.
      if (words.empty()) words.push_back("");
      return words;
    }
    if (std::chrono::steady_clock::now() > end) return {"error", "no answer"};
    pollfd p{cFromPeer, POLLIN, 0};
    // The short poll lets the loop look at the deadline again even when nothing arrives.
    if (poll(&p, 1, 100) > 0) {
      char chunk[4096];
      ssize_t n = read(cFromPeer, chunk, sizeof chunk);
      if (n <= 0) return {"error", "peer ended"};
      cPending.append(chunk, static_cast<size_t>(n));
    }
  }
}

QuilletChild::QuilletChild(const std::vector<std::string>& aArgs, const std::string& aDir, const std::string& aConsole) {
  std::string lProgram = std::string(LAPTIMING_BINARY_DIR) + "/bin/Quillet";
  cPid = fork();
  if (cPid == 0) {
    int lNull = aConsole.empty() ? open("/dev/null", O_RDWR) : open(aConsole.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int lIn[2];
    // Standard input stays open and silent: a byte on it would end the program.
    if (pipe(lIn) == 0) dup2(lIn[0], 0);
    // Standard output and error share one descriptor, so the console file holds both in the order
    // they were written.
    if (lNull >= 0) {
      dup2(lNull, 1);
      dup2(lNull, 2);
    }
    // Codes 120 and 121 tell a missing directory from a program that could not be executed.
    if (chdir(aDir.c_str()) != 0) _exit(120);
    std::vector<char*> lArgv;
    lArgv.push_back(const_cast<char*>(lProgram.c_str()));
    for (const std::string& a : aArgs) lArgv.push_back(const_cast<char*>(a.c_str()));
    lArgv.push_back(nullptr);
    execv(lProgram.c_str(), lArgv.data());
    _exit(121);
  }
}

// Kills without asking first, so the program gets no chance to clean up.
QuilletChild::~QuilletChild() {
  if (cPid <= 0) return;
  kill(cPid, SIGKILL);
  waitpid(cPid, nullptr, 0);
}

bool QuilletChild::Available() {
  return access((std::string(LAPTIMING_BINARY_DIR) + "/bin/Quillet").c_str(), X_OK) == 0;
}

std::string FirstInterfaceAddress() {
  uint8_t lBytes[4];
  if (CNetwork::NetworkInterfaceGetIPAddress(0, lBytes) != VELKORERR_Success) return "";
  char lText[32];
  CNetwork::BytesToIPV4String(lBytes, lText);
  return lText;
}

// Two lowercase digits for each byte, so "J" gives "4a". Empty input gives "-", which Unhex turns
// back into empty text.
std::string HexOf(const std::string& aBytes) {
  static const char* kDigits = "0123456789abcdef";
  if (aBytes.empty()) return "-";
  std::string out;
  for (unsigned char c : aBytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string Unhex(const std::string& aHex) {
  std::string out;
  if (aHex == "-") return out;
  // A single digit left at the end is ignored, and a pair that does not start with a number makes
  // std::stoi throw.
  for (size_t i = 0; i + 1 < aHex.size(); i += 2) out += static_cast<char>(std::stoi(aHex.substr(i, 2), nullptr, 16));
  return out;
}

// Takes ownership of the command, so the caller must not use it afterwards. The length is passed
// explicitly because the bytes may contain zeros.
std::string Encoded(CCeresCommand* aCommand) {
  CBuffer* lBytes = aCommand->Encode();
  std::string out(reinterpret_cast<const char*>(lBytes->GetBuffer()), lBytes->GetUsefulLength());
  delete lBytes;
  delete aCommand;
  return out;
}

// Empty fields are kept: "a;b;\r\n" gives "a", "b" and "". The result has at least one field, even
// for an empty line.
std::vector<std::string> Fields(const std::string& aLine) {
  std::vector<std::string> lFields;
  size_t lStart = 0;
  for (size_t lEnd; (lEnd = aLine.find(';', lStart)) != std::string::npos; lStart = lEnd + 1)
    lFields.push_back(aLine.substr(lStart, lEnd - lStart));
  std::string lLast = aLine.substr(lStart);
  while (!lLast.empty() && (lLast.back() == '\r' || lLast.back() == '\n')) lLast.pop_back();
  lFields.push_back(lLast);
  return lFields;
}

}  // namespace rtest
