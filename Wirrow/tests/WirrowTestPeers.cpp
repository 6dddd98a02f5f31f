/*
 * Drives a helper process over two pipes and gives the tests waiting, hex and buffer helpers.
 * PyPeer::Cmd writes one line and blocks until a full answer line has come, keeping surplus bytes
 * in cPending for the next call, so one object serves one command at a time. ReadDatagram copies
 * what it needs out of a received buffer and then deletes it.
 */
#include "WirrowTestPeers.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>

#include "VelkorTest.h"

namespace wtest {

namespace {

vtest::ChildProcess::Options PeerPipes() {
  vtest::ChildProcess::Options lOptions;
  lOptions.pipeStdin = true;
  lOptions.pipeStdout = true;
  return lOptions;
}

}  // namespace

// The -u option keeps Python from holding answers back in its output buffer, as it does when
// stdout is a pipe; Cmd would then wait in vain.
PyPeer::PyPeer()
    : cProcess({vtest::PythonPath(), "-u", std::string(LAPTIMING_SOURCE_DIR) + "/Wirrow/tests/peer.py"}, PeerPipes()) {}

PyPeer::~PyPeer() {
  // First the quit command, then end of input, then 3 s of grace; Stop is kept for a peer that has
  // not ended by then.
  if (cProcess.StdinFd() >= 0) (void)!write(cProcess.StdinFd(), "quit\n", 5);
  cProcess.CloseStdin();
  if (!cProcess.WaitForExit(3000)) cProcess.Stop();
}

std::vector<std::string> PyPeer::Cmd(const std::string& line) {
  std::string out = line + "\n";
  const int toPeer = cProcess.StdinFd();
  if (toPeer < 0 || write(toPeer, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return {"error"};
  // Answers come within the peer's own time-outs; 60 s means the peer is gone.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    size_t eol = cPending.find('\n');
    if (eol != std::string::npos) {
      std::string answer = cPending.substr(0, eol);
      cPending.erase(0, eol + 1);
      std::vector<std::string> words;
      size_t start = 0;
      // Runs of spaces give no empty words: "ok", two spaces and "7" become just ok and 7.
      while (start < answer.size()) {
        size_t space = answer.find(' ', start);
        if (space == std::string::npos) space = answer.size();
        if (space > start) words.push_back(answer.substr(start, space - start));
        start = space + 1;
      }
      if (words.empty()) words.push_back("");
      return words;
    }
    if (std::chrono::steady_clock::now() > end) return {"error", "no answer"};
    pollfd p{cProcess.StdoutFd(), POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      char chunk[4096];
      ssize_t n = read(cProcess.StdoutFd(), chunk, sizeof chunk);
      // When the peer has gone, poll reports the closed pipe and read returns 0, so Cmd gives up
      // at once instead of after 60 s.
      if (n <= 0) return {"error", "peer ended"};
      cPending.append(chunk, static_cast<size_t>(n));
    }
  }
}

bool WaitFor(const std::function<bool()>& condition, unsigned ms) {
  return vtest::WaitUntil(condition, static_cast<int>(ms), 10);
}

bool WaitForLiveThreads(unsigned expected, unsigned ms) {
  return WaitFor([&] { return Velkor_GetLiveThreadCount() <= expected; }, ms);
}

std::string Hex(const unsigned char* bytes, unsigned length) {
  // peer.py takes "-" for no bytes: an empty word would be no argument at all.
  if (length == 0) return "-";
  return vtest::Hex(std::string(reinterpret_cast<const char*>(bytes), length));
}

std::string Hex(const std::string& bytes) {
  return Hex(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size()));
}

std::string Pattern(unsigned count) {
  std::string out;
  // The period of 251 does not fit blocks of 256 bytes: byte 256 is 5, not 0, so a lost or
  // repeated block of that size shows.
  for (unsigned i = 0; i < count; i++) out += static_cast<char>(i % 251);
  return out;
}

CTCPAdditionalData* TcpDataOf(const CBuffer* buffer) {
  for (CBufferAdditionalData* d = buffer->GetFirstAdditionalData(); d; d = buffer->GetNextAdditionalData())
    if (auto* t = dynamic_cast<CTCPAdditionalData*>(d)) return t;
  return nullptr;
}

CIPAdditionalData* IpDataOf(const CBuffer* buffer) {
  for (CBufferAdditionalData* d = buffer->GetFirstAdditionalData(); d; d = buffer->GetNextAdditionalData())
    if (auto* t = dynamic_cast<CIPAdditionalData*>(d)) return t;
  return nullptr;
}

Datagram ReadDatagram(CPhysicalLayer* layer, unsigned ms) {
  Datagram d;
  CBuffer* b = nullptr;
  d.result = layer->Read(&b, ms);
  if (d.result != VELKORERR_Success || !b) return d;
  d.bytes = vtest::BytesOf(b);
  if (CIPAdditionalData* ip = IpDataOf(b)) {
    d.sender = ip->GetSenderIPString();
    d.port = ip->GetSenderPort();
  }
  delete b;
  return d;
}

}  // namespace wtest
