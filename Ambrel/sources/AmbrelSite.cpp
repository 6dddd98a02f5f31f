// HTTP side of the web server.
#include "AmbrelSite.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "AmbrelPHPEngine.h"
#include "CThread.h"
#include "CURI.h"
#include "VelkorLog.h"

namespace ambrel {

using Clock = std::chrono::steady_clock;

namespace {

// A browser keeps about six connections per site; the rest is headroom for bursts of pages.
constexpr size_t kWorkerThreads = 64;
// At most this many workers wait for the PHP thread, so that static files always find one.
constexpr int kMaxPHPWaiting = 48;
// Open connections; beyond it the longest idle one is closed for a new one.
constexpr size_t kMaxConnections = 512;
constexpr int kListenBacklog = 128;
// After a refused request whose body was not read, what the client may still send us (read and
// dropped) so that our answer reaches it before the connection closes.
constexpr int kDrainMs = 2000;
constexpr uint64_t kDrainBytes = 16ull * 1024 * 1024;
constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kChunkLineMax = 1024;
constexpr auto kSweepInterval = std::chrono::milliseconds(100);
// How long a worker waits for the next request on the connection it has just answered.
constexpr int kLingerMs = 2;
// Answers up to this size are never refused for want of room (a connection holds at most one).
constexpr size_t kFreeAnswerBytes = 64 * 1024;
// After the close grace, what the requests whose pages were abandoned get to send their 503.
constexpr auto kAbortAnswerTime = std::chrono::milliseconds(250);

std::string Extension(const std::string& aFile) {
  size_t lSlash = aFile.rfind('/');
  size_t lDot = aFile.rfind('.');
  if (lDot == std::string::npos || (lSlash != std::string::npos && lDot < lSlash)) return std::string();
  return LowerCase(aFile.substr(lDot + 1));
}

// realpath() as a string; empty with errno set on failure.
std::string RealPath(const std::string& aPath) {
  char lBuffer[PATH_MAX];
  if (!realpath(aPath.c_str(), lBuffer)) return std::string();
  return lBuffer;
}

bool Inside(const std::string& aRoot, const std::string& aPath) {
  if (aPath == aRoot) return true;
  if (aRoot == "/") return true;
  return aPath.size() > aRoot.size() && aPath.compare(0, aRoot.size(), aRoot) == 0 && aPath[aRoot.size()] == '/';
}

std::vector<std::string> Segments(const std::string& aPath) {
  std::vector<std::string> lSegments;
  std::stringstream lStream(aPath);
  std::string lSegment;
  while (std::getline(lStream, lSegment, '/'))
    if (!lSegment.empty()) lSegments.push_back(lSegment);
  return lSegments;
}

// Hidden names (version-control folders, editor swap files) and editor back-ups are never served.
// ".publishing" is the one hidden folder the programs copy into their web root on purpose.
bool HiddenSegment(const std::string& aSegment) { return aSegment[0] == '.' && aSegment != ".publishing"; }
bool BackupName(const std::string& aName) {
  if (aName.back() == '~') return true;
  return aName.size() >= 4 && strcasecmp(aName.c_str() + aName.size() - 4, ".bak") == 0;
}

const char* StatusText(int aStatus) {
  switch (aStatus) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Content";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return aStatus < 300 ? "OK" : aStatus < 400 ? "Redirect" : aStatus < 500 ? "Client Error" : "Server Error";
  }
}

int MsUntil(Clock::time_point aDeadline) {
  auto lLeft = std::chrono::duration_cast<std::chrono::milliseconds>(aDeadline - Clock::now()).count();
  return lLeft <= 0 ? 0 : static_cast<int>(std::min<long long>(lLeft, INT_MAX));
}

// Waits until aFd is ready for aEvents (or in error: the next call tells); false on time-out.
bool WaitReady(int aFd, short aEvents, int aTimeoutMs) {
  pollfd lPoll{aFd, aEvents, 0};
  for (;;) {
    int lResult = poll(&lPoll, 1, aTimeoutMs);
    if (lResult > 0) return true;
    if (lResult == 0 || errno != EINTR) return false;
  }
}

// Sends every byte of the pieces; a stalled client gets aTimeoutMs between two pieces of progress.
bool SendAll(int aFd, std::vector<iovec> aPieces, int aTimeoutMs, int aFlags = 0) {
  size_t lFirst = 0;
  while (lFirst < aPieces.size()) {
    msghdr lMessage{};
    lMessage.msg_iov = &aPieces[lFirst];
    lMessage.msg_iovlen = std::min<size_t>(aPieces.size() - lFirst, IOV_MAX);
    ssize_t lSent = sendmsg(aFd, &lMessage, MSG_NOSIGNAL | aFlags);
    if (lSent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (!WaitReady(aFd, POLLOUT, aTimeoutMs)) return false;
      continue;
    }
    size_t lLeft = static_cast<size_t>(lSent);
    while (lFirst < aPieces.size() && lLeft >= aPieces[lFirst].iov_len) lLeft -= aPieces[lFirst++].iov_len;
    if (lFirst < aPieces.size()) {
      aPieces[lFirst].iov_base = static_cast<char*>(aPieces[lFirst].iov_base) + lLeft;
      aPieces[lFirst].iov_len -= lLeft;
    }
  }
  return true;
}

// Watches a connection for its next request or its peer's end; false when epoll refuses it.
// A connection that sends the rest of an answer is watched for room to write instead (its peer's
// half-close does not end it: the client may still read).
bool WatchConnection(int aEpoll, int aFd, bool aWrite = false, int aOp = EPOLL_CTL_ADD) {
  epoll_event lEvent{};
  lEvent.events = aWrite ? EPOLLOUT : EPOLLIN | EPOLLRDHUP;
  lEvent.data.fd = aFd;
  return epoll_ctl(aEpoll, aOp, aFd, &lEvent) == 0;
}

}  // namespace

struct Connection {
  int mFd = -1;
  std::string mIn;  // received, not consumed yet
  size_t mScanned = 0;
  // kSend: the rest of an answer goes out from the waiting thread as the client takes it.
  enum State { kIdle, kHead, kDrain, kSend } mState = kIdle;
  Clock::time_point mDeadline;
  Clock::time_point mSince;  // entered its state, or (kSend) last took a part of its answer
  uint64_t mDrained = 0;
  std::string mRemoteAddr;
  int mRemotePort = 0;

  // The answer not sent yet: head and body texts from mOutPos on, then a piece of a file.
  std::string mOutHead;
  std::string mOutBody;
  size_t mOutPos = 0;
  int mOutFile = -1;
  uint64_t mOutFileOffset = 0;
  uint64_t mOutFileLeft = 0;
  enum After { kKeep, kClose, kDrainAfter } mAfter = kClose;  // once the answer is out
  // Bytes of the texts counted in the site's total of held answers.
  std::atomic<uint64_t>* mHeldTotal = nullptr;
  uint64_t mHeld = 0;

  ~Connection() { DropOut(); }
  void ReleaseTexts() {
    if (mHeldTotal && mHeld) *mHeldTotal -= mHeld;
    mHeld = 0;
    std::string().swap(mOutHead);
    std::string().swap(mOutBody);
    mOutPos = 0;
  }
  void DropOut() {
    ReleaseTexts();
    if (mOutFile >= 0) ::close(mOutFile);
    mOutFile = -1;
    mOutFileLeft = 0;
  }
};

namespace {

// Sends what the socket takes of the connection's answer without waiting; aProgress tells whether
// anything went out.
Flow PushOut(Connection& aConnection, bool& aProgress) {
  aProgress = false;
  int lFd = aConnection.mFd;
  size_t lTexts = aConnection.mOutHead.size() + aConnection.mOutBody.size();
  while (aConnection.mOutPos < lTexts) {
    iovec lPieces[2];
    int lCount = 0;
    size_t lPos = aConnection.mOutPos;
    if (lPos < aConnection.mOutHead.size()) {
      lPieces[lCount++] = iovec{&aConnection.mOutHead[lPos], aConnection.mOutHead.size() - lPos};
      lPos = 0;
    } else {
      lPos -= aConnection.mOutHead.size();
    }
    if (lPos < aConnection.mOutBody.size()) lPieces[lCount++] = iovec{&aConnection.mOutBody[lPos], aConnection.mOutBody.size() - lPos};
    msghdr lMessage{};
    lMessage.msg_iov = lPieces;
    lMessage.msg_iovlen = static_cast<size_t>(lCount);
    // The head waits for a file's first bytes, to leave in one packet with them.
    ssize_t lSent = sendmsg(lFd, &lMessage, MSG_NOSIGNAL | MSG_DONTWAIT | (aConnection.mOutFileLeft ? MSG_MORE : 0));
    if (lSent < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? Flow::kPending : Flow::kFailed;
    }
    aConnection.mOutPos += static_cast<size_t>(lSent);
    aProgress = aProgress || lSent > 0;
  }
  aConnection.ReleaseTexts();
  while (aConnection.mOutFileLeft > 0) {
    off_t lOffset = static_cast<off_t>(aConnection.mOutFileOffset);
    ssize_t lSent = sendfile(lFd, aConnection.mOutFile, &lOffset, std::min<uint64_t>(aConnection.mOutFileLeft, 1u << 30));
    if (lSent < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? Flow::kPending : Flow::kFailed;
    }
    if (lSent == 0) return Flow::kFailed;  // the file shrank under us
    aConnection.mOutFileOffset += static_cast<uint64_t>(lSent);
    aConnection.mOutFileLeft -= static_cast<uint64_t>(lSent);
    aProgress = true;
  }
  aConnection.DropOut();
  return Flow::kDone;
}

}  // namespace

struct Answer {
  int mStatus = 200;
  std::string mContentType;
  std::vector<std::pair<std::string, std::string>> mHeaders;
  std::string mBody;
  int mFile = -1;  // static file: sent from the file, not from a copy
  uint64_t mFileOffset = 0;
  uint64_t mFileLength = 0;
  bool mNoBody = false;  // HEAD: the head of the answer GET would get
  bool mClose = false;

  ~Answer() {
    if (mFile >= 0) ::close(mFile);
  }
  void Fail(int aStatus) {
    mStatus = aStatus;
    mContentType = "text/plain; charset=UTF-8";
    mBody = std::string(StatusText(aStatus)) + "\n";
    mHeaders.clear();
  }
  bool HasHeader(const char* aName) const {
    for (const auto& lHeader : mHeaders)
      if (EqualNoCase(lHeader.first, aName)) return true;
    return false;
  }
};

struct Site::Target {
  std::string mFile;        // resolved file
  std::string mScriptName;  // URL path of that file
  std::string mRoot;        // resolved document root
};

struct Site::Work {
  std::unique_ptr<Connection> mConnection;
  RequestHead mHead;
  HTTPServerLimits mLimits;
  bool mBodyConsumed = true;
};

Site::Site() {
  static const std::pair<const char*, const char*> kTypes[] = {
      {"html", "text/html; charset=UTF-8"}, {"htm", "text/html; charset=UTF-8"},
      {"css", "text/css"},                  {"js", "text/javascript"},
      {"json", "application/json"},         {"xml", "application/xml"},
      {"txt", "text/plain; charset=UTF-8"}, {"png", "image/png"},
      {"jpg", "image/jpeg"},                {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},                 {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},              {"webp", "image/webp"},
      {"woff", "font/woff"},                {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},                  {"pdf", "application/pdf"},
      {"xls", "application/vnd.ms-excel"},  {"zip", "application/zip"},
  };
  for (const auto& lType : kTypes) cMimeTypes[lType.first] = lType.second;
}

Site::~Site() {
  if (cListenFd >= 0) ::close(cListenFd);
  if (cWakeFd >= 0) ::close(cWakeFd);
}

void Site::SetDocumentRoot(const std::string& aRoot) {
  std::lock_guard<std::mutex> lLock(cConfigMutex);
  cRoot = aRoot;
}

void Site::RegisterMIME(const std::string& aMime, const std::string& aExtension) {
  std::string lExtension = aExtension;
  if (!lExtension.empty() && lExtension[0] == '.') lExtension.erase(0, 1);
  std::lock_guard<std::mutex> lLock(cConfigMutex);
  cMimeTypes[LowerCase(lExtension)] = aMime;
}

void Site::AddDirectoryIndex(const std::string& aName) {
  std::lock_guard<std::mutex> lLock(cConfigMutex);
  if (std::find(cIndexes.begin(), cIndexes.end(), aName) == cIndexes.end()) cIndexes.push_back(aName);
}

void Site::SetLimits(const HTTPServerLimits& aLimits) {
  std::lock_guard<std::mutex> lLock(cConfigMutex);
  cLimits = aLimits;
}

HTTPServerLimits Site::Limits() const {
  std::lock_guard<std::mutex> lLock(cConfigMutex);
  return cLimits;
}

void Site::EnablePHP() {
  std::lock_guard<std::mutex> lLock(cStateMutex);
  cPHPEnabled = true;
  if (cInServe && !cPHPHeld) cPHPHeld = PHPEngineAcquire();
}

std::string Site::MimeFor(const std::string& aFile) {
  std::lock_guard<std::mutex> lLock(cConfigMutex);
  auto lIt = cMimeTypes.find(Extension(aFile));
  return lIt == cMimeTypes.end() ? "application/octet-stream" : lIt->second;
}

bool Site::Bind(const std::string& aAddress, int aPort) {
  sockaddr_in lAddress{};
  lAddress.sin_family = AF_INET;
  lAddress.sin_port = htons(static_cast<uint16_t>(aPort));
  if (aAddress == "localhost") {
    lAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else if (inet_pton(AF_INET, aAddress.c_str(), &lAddress.sin_addr) != 1) {
    return false;
  }
  int lFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (lFd < 0) return false;
  // SO_REUSEADDR only: SO_REUSEPORT would let another process bind the same port and take part
  // of the connections.
  int lYes = 1;
  setsockopt(lFd, SOL_SOCKET, SO_REUSEADDR, &lYes, sizeof(lYes));
  socklen_t lLength = sizeof(lAddress);
  if (bind(lFd, reinterpret_cast<sockaddr*>(&lAddress), sizeof(lAddress)) != 0 || listen(lFd, kListenBacklog) != 0 ||
      getsockname(lFd, reinterpret_cast<sockaddr*>(&lAddress), &lLength) != 0) {
    ::close(lFd);
    return false;
  }
  int lWake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (lWake < 0) {
    ::close(lFd);
    return false;
  }
  std::lock_guard<std::mutex> lLock(cStateMutex);
  if (cListenFd >= 0) ::close(cListenFd);
  if (cWakeFd >= 0) ::close(cWakeFd);
  cListenFd = lFd;
  cWakeFd = lWake;
  cAddress = aAddress;
  cPort = ntohs(lAddress.sin_port);
  cStopAsked = false;
  return true;
}

void Site::Stop() {
  std::lock_guard<std::mutex> lLock(cStateMutex);
  cStopAsked = true;
  if (!cInServe) {
    // Serving has not begun (and may never, when the thread sees the close first): free the port
    // now, so that it can be opened again at once.
    if (cListenFd >= 0) ::close(cListenFd);
    cListenFd = -1;
    return;
  }
  uint64_t lOne = 1;
  if (write(cWakeFd, &lOne, sizeof(lOne)) < 0) {
    // The counter is far from full; nothing to do.
  }
}

void Site::Serve() {
  {
    std::lock_guard<std::mutex> lLock(cStateMutex);
    if (cListenFd < 0) return;
    if (cStopAsked) {
      ::close(cListenFd);
      cListenFd = -1;
      return;
    }
    cInServe = true;
    if (cPHPEnabled && !cPHPHeld) cPHPHeld = PHPEngineAcquire();
  }
  cStopping = false;
  cAborting = false;
  {
    std::lock_guard<std::mutex> lLock(cWorkMutex);
    cWorkersStop = false;
    cLoopEnded = false;
  }
  for (size_t i = 0; i < kWorkerThreads; i++) {
    pthread_t lThread;
    // Through the system's helper, as every thread: a crash on it still reaches the crash log.
    if (VELKOR_CreateThread(&lThread, nullptr, WorkerEntry, this) == 0)
      cWorkers.push_back(lThread);
    else
      LogSystem("HTTP server: cannot start a worker thread");
  }

  int lEpoll = epoll_create1(EPOLL_CLOEXEC);
  if (lEpoll >= 0) {
    epoll_event lEvent{};
    lEvent.events = EPOLLIN;
    lEvent.data.fd = cListenFd;
    epoll_ctl(lEpoll, EPOLL_CTL_ADD, cListenFd, &lEvent);
    lEvent.data.fd = cWakeFd;
    epoll_ctl(lEpoll, EPOLL_CTL_ADD, cWakeFd, &lEvent);
    Loop(lEpoll);
    Shutdown(lEpoll);
    ::close(lEpoll);
  } else {
    LogSystem("HTTP server: cannot wait for connections (error %d)", errno);
    Shutdown(-1);
  }

  std::lock_guard<std::mutex> lLock(cStateMutex);
  cInServe = false;
  if (cPHPHeld) PHPEngineRelease();
  cPHPHeld = false;
}

void Site::Loop(int aEpoll) {
  epoll_event lEvents[64];
  cNextSweep = Clock::now() + kSweepInterval;
  cAcceptPaused = false;
  for (;;) {
    {
      std::lock_guard<std::mutex> lLock(cStateMutex);
      if (cStopAsked) return;
    }
    int lCount = epoll_wait(aEpoll, lEvents, 64, std::max(1, MsUntil(cNextSweep)));
    if (lCount < 0 && errno != EINTR) {
      LogSystem("HTTP server: waiting for connections failed (error %d)", errno);
      return;
    }
    for (int i = 0; i < lCount; i++) {
      int lFd = lEvents[i].data.fd;
      if (lFd == cListenFd) {
        Accept(aEpoll);
      } else if (lFd == cWakeFd) {
        uint64_t lValue;
        while (read(cWakeFd, &lValue, sizeof(lValue)) > 0) {
        }
        std::vector<std::unique_ptr<Connection>> lReturned;
        {
          std::lock_guard<std::mutex> lLock(cWorkMutex);
          lReturned.swap(cReturned);
        }
        for (auto& lConnection : lReturned) Resume(aEpoll, std::move(lConnection));
      } else {
        auto lIt = cConnections.find(lFd);
        if (lIt == cConnections.end()) continue;
        if (lIt->second->mState == Connection::kSend)
          OnWritable(aEpoll, *lIt->second);
        else
          OnReadable(aEpoll, *lIt->second);
      }
    }
    if (Clock::now() >= cNextSweep) {
      Sweep(aEpoll);
      cNextSweep = Clock::now() + kSweepInterval;
      if (cAcceptPaused) {
        epoll_event lEvent{};
        lEvent.events = EPOLLIN;
        lEvent.data.fd = cListenFd;
        epoll_ctl(aEpoll, EPOLL_CTL_MOD, cListenFd, &lEvent);
        cAcceptPaused = false;
      }
    }
  }
}

void Site::Accept(int aEpoll) {
  HTTPServerLimits lLimits = Limits();
  for (;;) {
    sockaddr_in lPeer{};
    socklen_t lLength = sizeof(lPeer);
    int lFd = accept4(cListenFd, reinterpret_cast<sockaddr*>(&lPeer), &lLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (lFd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: the waiting connection would wake us at once, again and again.
        // Accepting pauses until the next sweep, which may also have freed some.
        epoll_event lEvent{};
        lEvent.data.fd = cListenFd;
        epoll_ctl(aEpoll, EPOLL_CTL_MOD, cListenFd, &lEvent);
        cAcceptPaused = true;
      }
      return;
    }
    size_t lBusy;
    {
      std::lock_guard<std::mutex> lLock(cBusyMutex);
      lBusy = cBusy.size();
    }
    if (cConnections.size() + lBusy >= kMaxConnections) {
      // Make room rather than turn the newcomer away (clients that never finish their request would
      // otherwise lock everyone out): the connection that has waited longest without a request,
      // else the request head begun longest ago, else the answer whose client took nothing for
      // longest.
      auto lRank = [](const Connection& aConnection) {
        return aConnection.mState == Connection::kHead ? 1 : aConnection.mState == Connection::kSend ? 2 : 0;
      };
      Connection* lVictim = nullptr;
      for (auto& lEntry : cConnections) {
        const Connection& lOne = *lEntry.second;
        if (!lVictim || lRank(lOne) < lRank(*lVictim) || (lRank(lOne) == lRank(*lVictim) && lOne.mSince < lVictim->mSince))
          lVictim = lEntry.second.get();
      }
      if (!lVictim) {  // every connection is in a worker's hands
        ::close(lFd);
        continue;
      }
      Drop(aEpoll, lVictim->mFd);
    }
    int lYes = 1;
    setsockopt(lFd, IPPROTO_TCP, TCP_NODELAY, &lYes, sizeof(lYes));  // else keep-alive clients stall on delayed ACKs
    auto lConnection = std::make_unique<Connection>();
    lConnection->mFd = lFd;
    char lText[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &lPeer.sin_addr, lText, sizeof(lText));
    lConnection->mRemoteAddr = lText;
    lConnection->mRemotePort = ntohs(lPeer.sin_port);
    lConnection->mSince = Clock::now();
    lConnection->mDeadline = lConnection->mSince + std::chrono::milliseconds(lLimits.mIdleTimeoutMs);
    if (!WatchConnection(aEpoll, lFd)) {
      ::close(lFd);
      continue;
    }
    Connection& lNew = *lConnection;
    cConnections[lFd] = std::move(lConnection);
    OnReadable(aEpoll, lNew);  // the request often came with the connection: no round through the wait
  }
}

void Site::Drop(int aEpoll, int aFd) {
  epoll_ctl(aEpoll, EPOLL_CTL_DEL, aFd, nullptr);
  cConnections.erase(aFd);
  ::close(aFd);
}

void Site::OnReadable(int aEpoll, Connection& aConnection) {
  HTTPServerLimits lLimits = Limits();
  int lFd = aConnection.mFd;
  char lBuffer[kReadChunk];
  for (;;) {
    ssize_t lRead = recv(lFd, lBuffer, sizeof(lBuffer), 0);
    if (lRead < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      return Drop(aEpoll, lFd);
    }
    if (lRead == 0) return Drop(aEpoll, lFd);  // the client is gone, or done after our refusal
    if (aConnection.mState == Connection::kDrain) {
      aConnection.mDrained += static_cast<uint64_t>(lRead);
      if (aConnection.mDrained > kDrainBytes) return Drop(aEpoll, lFd);
      continue;
    }
    aConnection.mIn.append(lBuffer, static_cast<size_t>(lRead));
    if (TakeHead(aEpoll, aConnection)) return;  // handed over, refused or dropped
    if (aConnection.mIn.size() > lLimits.mMaxHeaderBytes) {
      // A request line that alone is too long is a URI too long; otherwise the header is too large.
      size_t lLineEnd = aConnection.mIn.find('\n');
      return Refuse(aEpoll, aConnection, lLineEnd == std::string::npos || lLineEnd >= lLimits.mMaxHeaderBytes ? 414 : 431);
    }
  }
}

// Looks for a complete head in what the connection holds; true when the connection left the
// loop's care (handed to a worker, refused or closed).
bool Site::TakeHead(int aEpoll, Connection& aConnection) {
  HTTPServerLimits lLimits = Limits();
  if (aConnection.mState == Connection::kIdle) {
    // Empty lines before a request are allowed, and do not start its time.
    size_t lSkip = aConnection.mIn.find_first_not_of("\r\n");
    aConnection.mIn.erase(0, lSkip == std::string::npos ? aConnection.mIn.size() : lSkip);
    if (aConnection.mIn.empty()) return false;
    aConnection.mState = Connection::kHead;
    aConnection.mScanned = 0;
    aConnection.mSince = Clock::now();
    aConnection.mDeadline = aConnection.mSince + std::chrono::milliseconds(lLimits.mHeaderTimeoutMs);
  }
  size_t lEnd = FindHeadEnd(aConnection.mIn.data(), std::min<size_t>(aConnection.mIn.size(), lLimits.mMaxHeaderBytes),
                            aConnection.mScanned);
  if (lEnd == 0) return false;
  auto lWork = std::make_unique<Work>();
  lWork->mLimits = lLimits;
  int lStatus = ParseRequestHead(aConnection.mIn.data(), lEnd, lLimits.mMaxHeaderCount, lWork->mHead);
  if (lStatus != 0) {
    Refuse(aEpoll, aConnection, lStatus);
    return true;
  }
  aConnection.mIn.erase(0, lEnd);
  aConnection.mScanned = 0;
  int lFd = aConnection.mFd;
  epoll_ctl(aEpoll, EPOLL_CTL_DEL, lFd, nullptr);
  auto lIt = cConnections.find(lFd);
  lWork->mConnection = std::move(lIt->second);
  cConnections.erase(lIt);
  {
    std::lock_guard<std::mutex> lLock(cBusyMutex);
    cBusy.insert(lFd);
  }
  {
    std::lock_guard<std::mutex> lLock(cWorkMutex);
    cWork.push_back(std::move(lWork));
  }
  cWorkCond.notify_one();
  return true;
}

// Answers a request that cannot be read any further, then lets the client finish sending before
// the connection closes (an early close would reset it and lose the answer).
void Site::Refuse(int aEpoll, Connection& aConnection, int aStatus) {
  std::string lAnswer = "HTTP/1.1 " + std::to_string(aStatus) + " " + StatusText(aStatus) +
                        "\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Length: " +
                        std::to_string(strlen(StatusText(aStatus)) + 1) + "\r\nConnection: close\r\n\r\n" +
                        StatusText(aStatus) + "\n";
  // A short answer fits in the socket's buffer; a client that does not take it loses it.
  if (send(aConnection.mFd, lAnswer.data(), lAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
    return Drop(aEpoll, aConnection.mFd);
  }
  shutdown(aConnection.mFd, SHUT_WR);
  aConnection.mState = Connection::kDrain;
  aConnection.mIn.clear();
  aConnection.mIn.shrink_to_fit();
  aConnection.mDrained = 0;
  aConnection.mSince = Clock::now();
  aConnection.mDeadline = aConnection.mSince + std::chrono::milliseconds(kDrainMs);
}

void Site::Resume(int aEpoll, std::unique_ptr<Connection> aConnection) {
  HTTPServerLimits lLimits = Limits();
  int lFd = aConnection->mFd;
  Connection& lConnection = *aConnection;
  lConnection.mSince = Clock::now();
  if (lConnection.mState == Connection::kSend) {
    lConnection.mDeadline = lConnection.mSince + std::chrono::milliseconds(lLimits.mSendTimeoutMs);
  } else if (lConnection.mState == Connection::kDrain) {
    lConnection.mDeadline = lConnection.mSince + std::chrono::milliseconds(kDrainMs);
  } else {
    lConnection.mState = Connection::kIdle;
    lConnection.mDeadline = lConnection.mSince + std::chrono::milliseconds(lLimits.mIdleTimeoutMs);
  }
  if (!WatchConnection(aEpoll, lFd, lConnection.mState == Connection::kSend)) {
    ::close(lFd);
    return;
  }
  cConnections[lFd] = std::move(aConnection);
  // A client may already have sent its next request with the last one.
  if (lConnection.mState == Connection::kIdle && !lConnection.mIn.empty()) TakeHead(aEpoll, lConnection);
}

// Sends more of a parked answer; once it is out, the connection waits for its next request, is
// drained or closed, as its request decided.
void Site::OnWritable(int aEpoll, Connection& aConnection) {
  int lFd = aConnection.mFd;
  bool lProgress = false;
  Flow lFlow = PushOut(aConnection, lProgress);
  if (lFlow == Flow::kFailed) return Drop(aEpoll, lFd);
  Clock::time_point lNow = Clock::now();
  HTTPServerLimits lLimits = Limits();
  if (lFlow == Flow::kPending) {
    if (lProgress) {
      aConnection.mSince = lNow;
      aConnection.mDeadline = lNow + std::chrono::milliseconds(lLimits.mSendTimeoutMs);
    }
    return;
  }
  if (aConnection.mAfter == Connection::kClose || cStopping) return Drop(aEpoll, lFd);
  if (!WatchConnection(aEpoll, lFd, false, EPOLL_CTL_MOD)) return Drop(aEpoll, lFd);
  aConnection.mSince = lNow;
  if (aConnection.mAfter == Connection::kDrainAfter) {
    shutdown(lFd, SHUT_WR);
    aConnection.mState = Connection::kDrain;
    aConnection.mIn.clear();
    aConnection.mDrained = 0;
    aConnection.mDeadline = lNow + std::chrono::milliseconds(kDrainMs);
    return;
  }
  aConnection.mState = Connection::kIdle;
  aConnection.mDeadline = lNow + std::chrono::milliseconds(lLimits.mIdleTimeoutMs);
  if (!aConnection.mIn.empty()) TakeHead(aEpoll, aConnection);
}

void Site::Sweep(int aEpoll) {
  Clock::time_point lNow = Clock::now();
  std::vector<int> lExpired;
  for (auto& lEntry : cConnections)
    if (lNow >= lEntry.second->mDeadline) lExpired.push_back(lEntry.first);
  for (int lFd : lExpired) {
    Connection& lConnection = *cConnections[lFd];
    if (lConnection.mState == Connection::kHead)
      Refuse(aEpoll, lConnection, 408);  // a client that trickles its request
    else
      Drop(aEpoll, lFd);  // idle between requests, or done draining
  }
}

void Site::Shutdown(int aEpoll) {
  cStopping = true;
  {
    std::lock_guard<std::mutex> lLock(cStateMutex);
    if (cListenFd >= 0) ::close(cListenFd);  // the port is free again at once
    cListenFd = -1;
  }
  // Connections between requests or in their head are closed at once. Requests in flight, in a
  // worker's hands or sending the rest of their answer from here, get the grace to be answered.
  for (auto lIt = cConnections.begin(); lIt != cConnections.end();) {
    if (aEpoll >= 0 && lIt->second->mState == Connection::kSend) {
      ++lIt;
      continue;
    }
    if (aEpoll >= 0) epoll_ctl(aEpoll, EPOLL_CTL_DEL, lIt->first, nullptr);
    ::close(lIt->first);
    lIt = cConnections.erase(lIt);
  }
  HTTPServerLimits lLimits = Limits();
  Clock::time_point lGraceEnd = Clock::now() + std::chrono::milliseconds(lLimits.mCloseGraceMs);
  epoll_event lEvents[64];
  while (aEpoll >= 0) {
    bool lDone;
    {
      std::lock_guard<std::mutex> lBusy(cBusyMutex);
      std::lock_guard<std::mutex> lWork(cWorkMutex);
      lDone = cBusy.empty() && cReturned.empty() && cConnections.empty();
    }
    if (lDone || Clock::now() >= lGraceEnd) break;
    // Workers leaving the busy list are not announced: looked at in short turns.
    int lCount = epoll_wait(aEpoll, lEvents, 64, std::max(1, std::min(MsUntil(lGraceEnd), 20)));
    for (int i = 0; i < lCount; i++) {
      int lFd = lEvents[i].data.fd;
      if (lFd == cWakeFd) {
        uint64_t lValue;
        while (read(cWakeFd, &lValue, sizeof(lValue)) > 0) {
        }
        std::vector<std::unique_ptr<Connection>> lReturned;
        {
          std::lock_guard<std::mutex> lLock(cWorkMutex);
          lReturned.swap(cReturned);
        }
        for (auto& lConnection : lReturned) {
          if (lConnection->mState == Connection::kSend)
            Resume(aEpoll, std::move(lConnection));
          else
            ::close(lConnection->mFd);
        }
        continue;
      }
      auto lIt = cConnections.find(lFd);
      if (lIt != cConnections.end()) OnWritable(aEpoll, *lIt->second);
    }
  }
  for (auto& lEntry : cConnections) ::close(lEntry.first);
  cConnections.clear();
  {
    std::lock_guard<std::mutex> lLock(cWorkMutex);
    cLoopEnded = true;
    for (auto& lConnection : cReturned) ::close(lConnection->mFd);
    cReturned.clear();
  }
  // Then pages still waited for are abandoned and answered 503, and whatever is still busy after
  // that has its socket cut: nothing a client or a page does can hold the server.
  auto lIdle = [this] { return cBusy.empty(); };
  std::unique_lock<std::mutex> lLock(cBusyMutex);
  if (!lIdle()) {
    cAborting = true;
    lLock.unlock();
    PHPEngineAbandon(this);
    lLock.lock();
    if (!cBusyCond.wait_for(lLock, kAbortAnswerTime, lIdle))
      for (int lFd : cBusy) shutdown(lFd, SHUT_RDWR);
  }
  lLock.unlock();
  {
    std::lock_guard<std::mutex> lLock(cWorkMutex);
    cWorkersStop = true;
  }
  cWorkCond.notify_all();
  for (pthread_t lWorker : cWorkers) pthread_join(lWorker, nullptr);
  cWorkers.clear();
}

void* Site::WorkerEntry(void* aSite) {
  static_cast<Site*>(aSite)->WorkerMain();
  return nullptr;
}

void Site::WorkerMain() {
  // A client gone while we send raises SIGPIPE on this thread (sendfile has no flag against it):
  // kept pending here, the send just fails.
  sigset_t lPipe;
  sigemptyset(&lPipe);
  sigaddset(&lPipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &lPipe, nullptr);
  for (;;) {
    std::unique_ptr<Work> lWork;
    {
      std::unique_lock<std::mutex> lLock(cWorkMutex);
      cWorkCond.wait(lLock, [this] { return cWorkersStop || !cWork.empty(); });
      if (cWork.empty()) return;
      lWork = std::move(cWork.front());
      cWork.pop_front();
    }
    Handle(*lWork);
  }
}

void Site::Handle(Work& aWork) {
  for (;;) {
    Answer lAnswer;
    const RequestHead& lHead = aWork.mHead;
    aWork.mBodyConsumed = !lHead.HasBody();
    if (cAborting)
      lAnswer.Fail(503);
    else
      Route(aWork, lAnswer);
    if (!Hold(*aWork.mConnection, lAnswer, aWork.mLimits)) {
      // Not the path: it is the client's text.
      LogSystem("HTTP server: answers waiting for their clients hold %llu bytes; a page answered 503",
                static_cast<unsigned long long>(cHeldBytes.load()));
      lAnswer.Fail(503);
    }
    bool lKeep = lHead.mKeepAlive && aWork.mBodyConsumed && !lAnswer.mClose && !cStopping;
    lAnswer.mClose = !lKeep;
    Connection::After lAfter = !aWork.mBodyConsumed ? Connection::kDrainAfter
                               : lKeep                ? Connection::kKeep
                                                      : Connection::kClose;
    Flow lFlow = Send(aWork, lAnswer);
    if (lFlow == Flow::kFailed) return Close(std::move(aWork.mConnection));
    if (lFlow == Flow::kPending) return Park(std::move(aWork.mConnection), lAfter);
    if (lAfter != Connection::kKeep || !NextHead(aWork))
      return GiveBack(std::move(aWork.mConnection), lAfter == Connection::kKeep, lAfter == Connection::kDrainAfter);
  }
}

// A large answer in memory counts against the site's total until it is sent; when that has no room
// left (clients that take nothing of theirs), it is refused rather than let memory grow. False
// when refused.
bool Site::Hold(Connection& aConnection, const Answer& aAnswer, const HTTPServerLimits& aLimits) {
  uint64_t lSize = aAnswer.mBody.size();
  if (aAnswer.mFile >= 0 || aAnswer.mNoBody || lSize <= kFreeAnswerBytes) return true;
  if ((cHeldBytes += lSize) > aLimits.mMaxHeldAnswerBytes) {
    cHeldBytes -= lSize;
    return false;
  }
  aConnection.mHeldTotal = &cHeldBytes;
  aConnection.mHeld = lSize;
  return true;
}

// A client that does not take its whole answer at once: the rest waits for it with the waiting
// thread, so that it holds no worker.
void Site::Park(std::unique_ptr<Connection> aConnection, int aAfter) {
  aConnection->mAfter = static_cast<Connection::After>(aAfter);
  aConnection->mState = Connection::kSend;
  GiveBack(std::move(aConnection), true, false);
}

// A client that sends its next request at once gets it served by the same worker, without a round
// through the waiting thread; anything slower, or incomplete, goes back there.
bool Site::NextHead(Work& aWork) {
  Connection& lConnection = *aWork.mConnection;
  HTTPServerLimits lLimits = Limits();
  for (bool lWaited = false;; lWaited = true) {
    size_t lSkip = lConnection.mIn.find_first_not_of("\r\n");
    lConnection.mIn.erase(0, lSkip == std::string::npos ? lConnection.mIn.size() : lSkip);
    if (!lConnection.mIn.empty()) {
      size_t lScanned = 0;
      size_t lEnd = FindHeadEnd(lConnection.mIn.data(), std::min<size_t>(lConnection.mIn.size(), lLimits.mMaxHeaderBytes),
                                lScanned);
      if (lEnd == 0) return false;
      RequestHead lHead;
      if (ParseRequestHead(lConnection.mIn.data(), lEnd, lLimits.mMaxHeaderCount, lHead) != 0) return false;
      lConnection.mIn.erase(0, lEnd);
      aWork.mHead = std::move(lHead);
      aWork.mLimits = lLimits;
      return true;
    }
    if (lWaited || cStopping || !WaitReady(lConnection.mFd, POLLIN, kLingerMs)) return false;
    char lBuffer[kReadChunk];
    ssize_t lRead = recv(lConnection.mFd, lBuffer, sizeof(lBuffer), MSG_DONTWAIT);
    if (lRead <= 0) return false;  // the waiting thread sees the end too
    lConnection.mIn.append(lBuffer, static_cast<size_t>(lRead));
  }
}

void Site::Route(Work& aWork, Answer& aAnswer) {
  const RequestHead& lHead = aWork.mHead;
  if (!HostAllowed(lHead) || !OriginAllowed(lHead)) return aAnswer.Fail(403);
  bool lHeadOnly = lHead.mMethod == "HEAD";
  if (lHead.mMethod != "GET" && lHead.mMethod != "POST" && !lHeadOnly) {
    aAnswer.Fail(405);
    aAnswer.mHeaders.emplace_back("Allow", "GET, HEAD, POST");
    return;
  }
  aAnswer.mNoBody = lHeadOnly;
  if (lHead.mContentLength > aWork.mLimits.mMaxBodyBytes) {
    aAnswer.Fail(413);
    aAnswer.mClose = true;
    return;
  }
  Target lTarget;
  int lStatus = Resolve(lHead.mPath, lTarget);
  if (lStatus == 301) {
    // Back to the request's own path with a "/": never "//host/", which a browser would take for
    // another site (a run of leading slashes is one slash to the file system anyway).
    std::string lPath = lHead.mTarget.substr(0, lHead.mTarget.find('?'));
    size_t lStart = lPath.find_first_not_of('/');
    lPath = "/" + (lStart == std::string::npos ? std::string() : lPath.substr(lStart));
    if (lPath.size() > 1 && lPath[1] == '\\') lPath.replace(1, 1, "%5C");
    std::string lLocation = lPath + "/" + (lHead.mQuery.empty() && lHead.mTarget.find('?') == std::string::npos
                                               ? std::string()
                                               : "?" + lHead.mQuery);
    aAnswer.Fail(301);
    aAnswer.mHeaders.emplace_back("Location", lLocation);
    return;
  }
  if (lStatus != 0) return aAnswer.Fail(lStatus);
  if (Extension(lTarget.mFile) == "php") {
    // A page of another site must not make the operator's browser run our pages.
    const std::string* lFetchSite = lHead.Find("Sec-Fetch-Site");
    if (lFetchSite && EqualNoCase(*lFetchSite, "cross-site")) return aAnswer.Fail(403);
    // PHP sources are never sent as they are, even before the PHP handler is loaded.
    if (!cPHPEnabled) return aAnswer.Fail(403);
    return ServePHP(aWork, lTarget, aAnswer);
  }
  if (lHead.mMethod == "POST" || lHead.HasBody()) {
    aAnswer.Fail(405);
    aAnswer.mHeaders.emplace_back("Allow", "GET, HEAD");
    return;
  }
  ServeStatic(aWork, lTarget, aAnswer);
}

bool Site::HostAllowed(const RequestHead& aHead) const {
  // A page of another site in the operator's browser could otherwise reach us through a DNS name
  // it controls that resolves to this machine.
  std::string lHost;
  if (!aHead.mAuthority.empty()) {
    // An absolute-form target names the host itself; a Host header beside it is ignored.
    if (aHead.Count("Host") > 1) return false;
    lHost = LowerCase(aHead.mAuthority);
  } else {
    if (aHead.Count("Host") != 1) return false;
    lHost = LowerCase(*aHead.Find("Host"));
  }
  std::string lPort = ":" + std::to_string(cPort);
  return lHost == LowerCase(cAddress) + lPort || lHost == "localhost" + lPort;
}

bool Site::OriginAllowed(const RequestHead& aHead) const {
  // Browsers name the page that made a request; only our own pages may post to us.
  if (aHead.Count("Origin") == 0) return true;
  if (aHead.Count("Origin") != 1) return false;
  std::string lOrigin = LowerCase(*aHead.Find("Origin"));
  std::string lPort = ":" + std::to_string(cPort);
  return lOrigin == "http://" + LowerCase(cAddress) + lPort || lOrigin == "http://localhost" + lPort;
}

// 0 and aTarget filled in, or the HTTP status that refuses the path.
int Site::Resolve(const std::string& aPath, Target& aTarget) {
  std::string lRoot;
  std::vector<std::string> lIndexes;
  {
    std::lock_guard<std::mutex> lLock(cConfigMutex);
    lRoot = cRoot;
    lIndexes = cIndexes;
  }
  if (aPath.empty() || aPath[0] != '/' || aPath.find('\0') != std::string::npos) return 400;
  std::vector<std::string> lSegments = Segments(aPath);
  // Any ".." segment is refused outright, wherever it would lead.
  for (const auto& lSegment : lSegments)
    if (lSegment == "..") return 403;
  for (const auto& lSegment : lSegments)
    if (HiddenSegment(lSegment)) return 404;
  if (!lSegments.empty() && BackupName(lSegments.back())) return 404;
  aTarget.mRoot = RealPath(lRoot);
  if (aTarget.mRoot.empty()) return 404;

  std::string lFile = RealPath(aTarget.mRoot + aPath);
  if (lFile.empty()) return errno == EACCES ? 403 : 404;
  if (!Inside(aTarget.mRoot, lFile)) return 403;  // a symbolic link leading out of the root
  struct stat lStat;
  if (stat(lFile.c_str(), &lStat) != 0) return 404;
  if (S_ISDIR(lStat.st_mode)) {
    if (aPath.back() != '/') return 301;
    for (const auto& lIndex : lIndexes) {
      std::string lIndexFile = RealPath(lFile + "/" + lIndex);
      if (lIndexFile.empty() || stat(lIndexFile.c_str(), &lStat) != 0 || !S_ISREG(lStat.st_mode)) continue;
      if (!Inside(aTarget.mRoot, lIndexFile)) return 403;
      lFile = lIndexFile;
      aTarget.mScriptName = aPath + lIndex;
      break;
    }
    if (aTarget.mScriptName.empty()) return 403;  // no listing of directories
  } else {
    if (!S_ISREG(lStat.st_mode)) return 403;
    aTarget.mScriptName = aPath;
  }
  // A link inside the root may still lead to a hidden file or a back-up.
  std::vector<std::string> lResolved = Segments(lFile.substr(aTarget.mRoot.size()));
  for (const auto& lSegment : lResolved)
    if (HiddenSegment(lSegment)) return 404;
  if (lResolved.empty() || BackupName(lResolved.back())) return 404;
  aTarget.mFile = lFile;
  return 0;
}

void Site::ServeStatic(Work& aWork, const Target& aTarget, Answer& aAnswer) {
  int lFile = open(aTarget.mFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (lFile < 0) return aAnswer.Fail(errno == EACCES ? 403 : 404);
  struct stat lStat;
  if (fstat(lFile, &lStat) != 0 || !S_ISREG(lStat.st_mode)) {
    ::close(lFile);
    return aAnswer.Fail(403);
  }
  uint64_t lSize = static_cast<uint64_t>(lStat.st_size);
  uint64_t lFirst = 0, lLast = lSize ? lSize - 1 : 0;
  RangeAnswer lRange = RangeAnswer::kWhole;
  const std::string* lRangeValue = aWork.mHead.Find("Range");
  // An If-Range we cannot check (we send no validators) asks for the whole file.
  if (lRangeValue && aWork.mHead.Count("Range") == 1 && !aWork.mHead.Find("If-Range"))
    lRange = ParseRange(*lRangeValue, lSize, lFirst, lLast);
  if (lRange == RangeAnswer::kUnsatisfiable) {
    ::close(lFile);
    aAnswer.Fail(416);
    aAnswer.mHeaders.emplace_back("Content-Range", "bytes */" + std::to_string(lSize));
    return;
  }
  aAnswer.mFile = lFile;
  aAnswer.mContentType = MimeFor(aTarget.mFile);
  aAnswer.mHeaders.emplace_back("Accept-Ranges", "bytes");
  if (lRange == RangeAnswer::kPart) {
    aAnswer.mStatus = 206;
    aAnswer.mFileOffset = lFirst;
    aAnswer.mFileLength = lLast - lFirst + 1;
    aAnswer.mHeaders.emplace_back(
        "Content-Range", "bytes " + std::to_string(lFirst) + "-" + std::to_string(lLast) + "/" + std::to_string(lSize));
  } else {
    aAnswer.mStatus = 200;
    aAnswer.mFileLength = lSize;
  }
}

bool Site::ReadBody(Work& aWork, Answer& aAnswer, std::string& aBody) {
  Connection& lConnection = *aWork.mConnection;
  const RequestHead& lHead = aWork.mHead;
  const HTTPServerLimits& lLimits = aWork.mLimits;
  if (!lHead.HasBody()) return true;
  if (lHead.mExpectContinue && lConnection.mIn.empty()) {
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!SendAll(lConnection.mFd, {iovec{const_cast<char*>(kContinue), sizeof(kContinue) - 1}},
                 static_cast<int>(lLimits.mSendTimeoutMs))) {
      aAnswer.mClose = true;
      return false;
    }
  }
  std::string& lIn = lConnection.mIn;
  size_t lPos = 0;  // consumed part of lIn
  int lStatus = 0;  // why reading stopped
  // A body that trickles in, however steadily, must not hold its worker for long.
  const Clock::time_point lDeadline = Clock::now() + std::chrono::milliseconds(lLimits.mBodyTimeoutMs);
  // Receives more bytes into aInto; false when the client stalls or runs out of time (408) or
  // leaves (400).
  auto lReceive = [&](std::string& aInto, size_t aMax) {
    for (;;) {
      size_t lOld = aInto.size();
      aInto.resize(lOld + aMax);
      ssize_t lRead = recv(lConnection.mFd, &aInto[lOld], aMax, 0);
      aInto.resize(lOld + (lRead > 0 ? static_cast<size_t>(lRead) : 0));
      if (lRead > 0) return true;
      if (lRead < 0 && errno == EINTR) continue;
      if (lRead < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
          WaitReady(lConnection.mFd, POLLIN, std::min(static_cast<int>(lLimits.mHeaderTimeoutMs), MsUntil(lDeadline))))
        continue;
      lStatus = lRead == 0 ? 400 : 408;
      return false;
    }
  };
  // Appends the next aCount body bytes to aBody: what is already received, then straight from
  // the socket, so that a large body is held once.
  auto lTake = [&](uint64_t aCount) {
    size_t lHave = std::min<uint64_t>(aCount, lIn.size() - lPos);
    aBody.append(lIn, lPos, lHave);
    lPos += lHave;
    uint64_t lTarget = aBody.size() + (aCount - lHave);
    while (aBody.size() < lTarget)
      if (!lReceive(aBody, std::min<uint64_t>(kReadChunk, lTarget - aBody.size()))) return false;
    return true;
  };
  // The next line (without its end) of a chunked body.
  auto lLine = [&](std::string& aLine) {
    for (;;) {
      size_t lEnd = lIn.find('\n', lPos);
      if (lEnd != std::string::npos && lEnd - lPos <= kChunkLineMax) {
        aLine.assign(lIn, lPos, lEnd - lPos);
        if (!aLine.empty() && aLine.back() == '\r') aLine.pop_back();
        lPos = lEnd + 1;
        return true;
      }
      if (lIn.size() - lPos > kChunkLineMax) {
        lStatus = 400;
        return false;
      }
      lIn.erase(0, lPos);
      lPos = 0;
      if (!lReceive(lIn, kReadChunk)) return false;
    }
  };
  auto lFailed = [&](int aStatus) {
    aAnswer.Fail(aStatus);
    aAnswer.mClose = true;
    return false;
  };

  if (!lHead.mChunked) {
    aBody.reserve(lHead.mContentLength);
    if (!lTake(lHead.mContentLength)) return lFailed(lStatus);
    lIn.erase(0, lPos);
    aWork.mBodyConsumed = true;
    return true;
  }
  // Chunked: a size line in hexadecimal before each chunk, CRLF after it, then trailer lines.
  std::string lText;
  for (;;) {
    if (!lLine(lText)) return lFailed(lStatus);
    std::string lSize = lText.substr(0, lText.find(';'));
    while (!lSize.empty() && (lSize.back() == ' ' || lSize.back() == '\t')) lSize.pop_back();
    if (lSize.empty() || lSize.size() > 15 || lSize.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      return lFailed(400);
    uint64_t lChunk = strtoull(lSize.c_str(), nullptr, 16);
    if (lChunk == 0) break;
    if (aBody.size() + lChunk > lLimits.mMaxBodyBytes) return lFailed(413);
    if (!lTake(lChunk)) return lFailed(lStatus);
    if (!lLine(lText)) return lFailed(lStatus);
    if (!lText.empty()) return lFailed(400);
  }
  size_t lTrailer = 0;
  for (;;) {  // trailer lines are read and dropped
    if (!lLine(lText)) return lFailed(lStatus);
    if (lText.empty()) break;
    lTrailer += lText.size();
    if (lTrailer > lLimits.mMaxHeaderBytes) return lFailed(431);
  }
  lIn.erase(0, lPos);
  aWork.mBodyConsumed = true;
  return true;
}

void Site::ServePHP(Work& aWork, const Target& aTarget, Answer& aAnswer) {
  const RequestHead& lHead = aWork.mHead;
  // Pages run one at a time: a bounded number of workers wait for them, the others stay free for
  // static files. The body is read within that bound too: clients that trickle their bodies
  // must not take every worker.
  if (++cPHPWaiting > kMaxPHPWaiting) {
    cPHPWaiting--;
    return aAnswer.Fail(503);
  }
  struct Slot {
    std::atomic<int>& mCount;
    ~Slot() { mCount--; }
  } lSlot{cPHPWaiting};
  PHPRequest lRequest;
  if (!ReadBody(aWork, aAnswer, lRequest.mBody)) return;
  lRequest.mMethod = lHead.mMethod;
  lRequest.mTarget = lHead.mTarget;
  lRequest.mQuery = lHead.mQuery;
  lRequest.mScriptName = aTarget.mScriptName;
  lRequest.mScriptFile = aTarget.mFile;
  lRequest.mDocumentRoot = aTarget.mRoot;
  if (const std::string* lType = lHead.Find("Content-Type")) lRequest.mContentType = *lType;
  lRequest.mHeaders = lHead.mHeaders;
  lRequest.mRemoteAddr = aWork.mConnection->mRemoteAddr;
  lRequest.mRemotePort = aWork.mConnection->mRemotePort;
  lRequest.mServerAddr = cAddress;
  lRequest.mServerPort = cPort;

  PHPLimits lLimits;
  lLimits.mExecutionSeconds = aWork.mLimits.mExecutionSeconds;
  lLimits.mAnswerGraceMs = aWork.mLimits.mAnswerGraceMs;
  PHPResponse lResponse;
  lLimits.mMaxAnswerBytes = aWork.mLimits.mMaxAnswerBytes;
  PHPOutcome lOutcome = PHPEngineExecute(std::move(lRequest), lLimits, this, &cAborting, lResponse);
  if (lOutcome == PHPOutcome::kTimedOut) {
    LogSystem("HTTP server: %s ran over its time; answered 503", aTarget.mScriptName.c_str());
    return aAnswer.Fail(503);
  }
  if (lOutcome != PHPOutcome::kAnswered) return aAnswer.Fail(503);
  if (lResponse.mTooLarge) {
    LogSystem("HTTP server: %s answered more than %llu bytes; answered 503", aTarget.mScriptName.c_str(),
              static_cast<unsigned long long>(aWork.mLimits.mMaxAnswerBytes));
    return aAnswer.Fail(503);
  }

  int lStatus = lResponse.mStatus;
  // A final answer needs a final status: anything else would leave the client waiting or lost.
  if (lStatus < 200 || lStatus > 599) {
    LogSystem("HTTP server: %s set the status %d; answered 500", aTarget.mScriptName.c_str(), lStatus);
    return aAnswer.Fail(500);
  }
  aAnswer.mStatus = lStatus;
  for (auto& lHeader : lResponse.mHeaders) {
    if (EqualNoCase(lHeader.first, "Content-Length") || EqualNoCase(lHeader.first, "Transfer-Encoding") ||
        EqualNoCase(lHeader.first, "Connection"))
      continue;
    aAnswer.mHeaders.push_back(std::move(lHeader));
  }
  aAnswer.mBody = std::move(lResponse.mBody);
}

// Hands the answer to the connection and sends what the socket takes at once.
Flow Site::Send(Work& aWork, Answer& aAnswer) {
  bool lBodiless = aAnswer.mStatus == 204 || aAnswer.mStatus == 304;
  std::string lHead = "HTTP/1.1 " + std::to_string(aAnswer.mStatus) + " " + StatusText(aAnswer.mStatus) + "\r\n";
  if (!aAnswer.mContentType.empty() && !aAnswer.HasHeader("Content-Type"))
    lHead += "Content-Type: " + aAnswer.mContentType + "\r\n";
  uint64_t lLength = aAnswer.mFile >= 0 ? aAnswer.mFileLength : aAnswer.mBody.size();
  if (!lBodiless) lHead += "Content-Length: " + std::to_string(lLength) + "\r\n";
  for (const auto& lHeader : aAnswer.mHeaders) lHead += lHeader.first + ": " + lHeader.second + "\r\n";
  // No site may frame our pages (a page may still send its own policy), nor may the browser guess a
  // type we did not send.
  if (!aAnswer.HasHeader("X-Frame-Options")) lHead += "X-Frame-Options: DENY\r\n";
  if (!aAnswer.HasHeader("X-Content-Type-Options")) lHead += "X-Content-Type-Options: nosniff\r\n";
  if (aAnswer.mClose)
    lHead += "Connection: close\r\n";
  else if (aWork.mHead.mMinorVersion == 0)
    lHead += "Connection: keep-alive\r\n";
  lHead += "\r\n";

  Connection& lConnection = *aWork.mConnection;
  bool lWithBody = !aAnswer.mNoBody && !lBodiless;
  lConnection.mOutHead = std::move(lHead);
  lConnection.mOutPos = 0;
  if (aAnswer.mFile >= 0 && lWithBody) {
    // Sent from the file, not from a copy.
    lConnection.mOutFile = aAnswer.mFile;
    aAnswer.mFile = -1;
    lConnection.mOutFileOffset = aAnswer.mFileOffset;
    lConnection.mOutFileLeft = aAnswer.mFileLength;
  } else if (lWithBody) {
    lConnection.mOutBody = std::move(aAnswer.mBody);
  }
  bool lProgress;
  return PushOut(lConnection, lProgress);
}

void Site::Close(std::unique_ptr<Connection> aConnection) {
  {
    std::lock_guard<std::mutex> lLock(cBusyMutex);
    cBusy.erase(aConnection->mFd);
    ::close(aConnection->mFd);
  }
  cBusyCond.notify_all();
}

void Site::GiveBack(std::unique_ptr<Connection> aConnection, bool aKeep, bool aDrain) {
  if (!aKeep && !aDrain) return Close(std::move(aConnection));
  if (aDrain) {
    shutdown(aConnection->mFd, SHUT_WR);
    aConnection->mState = Connection::kDrain;
    aConnection->mIn.clear();
    aConnection->mDrained = 0;
  }
  int lFd = aConnection->mFd;
  // Out of the busy list first: once handed back, the loop may close the socket and the number
  // be given to a new connection.
  {
    std::lock_guard<std::mutex> lLock(cBusyMutex);
    cBusy.erase(lFd);
  }
  cBusyCond.notify_all();
  std::lock_guard<std::mutex> lLock(cWorkMutex);
  if (cLoopEnded) {
    ::close(lFd);
    return;
  }
  cReturned.push_back(std::move(aConnection));
  uint64_t lOne = 1;
  if (write(cWakeFd, &lOne, sizeof(lOne)) < 0) {
    // The counter is far from full; nothing to do.
  }
}

bool ParseServerURI(const char* aURI, std::string& aAddress, int& aPort) {
  if (!aURI || !strstr(aURI, "://")) return false;
  CURI lURI(aURI);
  std::string lPort = lURI.Hierpart_GetPort();
  if (lPort.empty() || lPort.size() > 5 || lPort.find_first_not_of("0123456789") != std::string::npos) return false;
  aPort = atoi(lPort.c_str());
  if (aPort > 65535) return false;
  const char* lHost = lURI.Hierpart_GetAddress();
  aAddress = lHost ? lHost : "";
  char lInterface[100];
  if (lURI.Query_GetValueFromName("netinterface", lInterface, sizeof(lInterface)) == VELKORERR_Success && *lInterface)
    aAddress = lInterface;
  return !aAddress.empty();
}

}  // namespace ambrel
