// The HTTP side of the web server: listening socket, connections, request checks, static files and
// the hand-over of PHP pages to the PHP thread. CHTTPServer runs it on its own thread.
//
// One thread (the caller of Serve) waits on every connection that is between requests, still
// sending its request head, or not taking its answer as fast as it is sent, so slow, idle or
// silent clients cost no worker; a complete head goes to a pool of workers, which read the body,
// answer and hand the connection back.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "AmbrelHttp.h"
#include "HTTPServerLimits.h"

namespace ambrel {

struct Connection;
struct Answer;

// What became of an answer handed to its connection.
enum class Flow { kDone, kPending, kFailed };

class Site {
 public:
  Site();
  ~Site();
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  // Configuration; any thread, also while serving (new requests see the change).
  void SetDocumentRoot(const std::string& aRoot);
  void RegisterMIME(const std::string& aMime, const std::string& aExtension);
  void AddDirectoryIndex(const std::string& aName);
  void EnablePHP();
  void SetLimits(const HTTPServerLimits& aLimits);
  HTTPServerLimits Limits() const;

  // Creates the listening socket on aAddress:aPort (0: a free port); false when that fails.
  bool Bind(const std::string& aAddress, int aPort);
  int BoundPort() const { return cPort; }
  // Serves until Stop. Requests in flight then get the close grace to be answered; whatever still
  // runs after it is cut off, so that Serve returns in bounded time whatever clients and pages do.
  void Serve();
  // Asks Serve to return; does not wait. Also valid before Serve has started.
  void Stop();

 private:
  struct Target;
  struct Work;

  // Serving thread.
  void Loop(int aEpoll);
  void Accept(int aEpoll);
  void OnReadable(int aEpoll, Connection& aConnection);
  bool TakeHead(int aEpoll, Connection& aConnection);
  void Refuse(int aEpoll, Connection& aConnection, int aStatus);
  void Resume(int aEpoll, std::unique_ptr<Connection> aConnection);
  void Drop(int aEpoll, int aFd);
  void OnWritable(int aEpoll, Connection& aConnection);
  void Sweep(int aEpoll);
  void Shutdown(int aEpoll);

  // Workers.
  static void* WorkerEntry(void* aSite);
  void WorkerMain();
  void Handle(Work& aWork);
  bool NextHead(Work& aWork);
  void Route(Work& aWork, Answer& aAnswer);
  bool ReadBody(Work& aWork, Answer& aAnswer, std::string& aBody);
  Flow Send(Work& aWork, Answer& aAnswer);
  bool Hold(Connection& aConnection, const Answer& aAnswer, const HTTPServerLimits& aLimits);
  void Park(std::unique_ptr<Connection> aConnection, int aAfter);
  void GiveBack(std::unique_ptr<Connection> aConnection, bool aKeep, bool aDrain);
  void Close(std::unique_ptr<Connection> aConnection);

  bool HostAllowed(const RequestHead& aHead) const;
  bool OriginAllowed(const RequestHead& aHead) const;
  int Resolve(const std::string& aPath, Target& aTarget);
  void ServeStatic(Work& aWork, const Target& aTarget, Answer& aAnswer);
  void ServePHP(Work& aWork, const Target& aTarget, Answer& aAnswer);
  std::string MimeFor(const std::string& aFile);

  mutable std::mutex cConfigMutex;
  std::string cRoot;
  std::map<std::string, std::string> cMimeTypes;  // lower-case extension -> type
  std::vector<std::string> cIndexes;
  HTTPServerLimits cLimits;
  std::atomic<bool> cPHPEnabled{false};

  std::string cAddress;
  int cPort = 0;

  std::mutex cStateMutex;
  int cListenFd = -1;
  int cWakeFd = -1;  // eventfd: Stop, and connections handed back
  bool cStopAsked = false;
  bool cInServe = false;
  bool cPHPHeld = false;

  // Serving thread only.
  std::map<int, std::unique_ptr<Connection>> cConnections;
  std::chrono::steady_clock::time_point cNextSweep;
  bool cAcceptPaused = false;

  // Work for the workers, and the connections they hand back.
  std::mutex cWorkMutex;
  std::condition_variable cWorkCond;
  std::deque<std::unique_ptr<Work>> cWork;
  bool cWorkersStop = false;
  std::vector<pthread_t> cWorkers;
  std::vector<std::unique_ptr<Connection>> cReturned;
  bool cLoopEnded = false;

  // Sockets of the requests in the workers' hands, so that an abort can cut them off.
  std::mutex cBusyMutex;
  std::condition_variable cBusyCond;
  std::set<int> cBusy;
  std::atomic<bool> cStopping{false};
  std::atomic<bool> cAborting{false};
  std::atomic<int> cPHPWaiting{0};
  // Bytes of the large answers held in memory until they are sent.
  std::atomic<uint64_t> cHeldBytes{0};
};

// "tcp://host:port?netinterface=addr": the port and the address to listen on (the netinterface
// parameter, else the host). False when the text is not of that form.
bool ParseServerURI(const char* aURI, std::string& aAddress, int& aPort);

}  // namespace ambrel
