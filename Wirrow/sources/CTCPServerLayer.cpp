/*
 * Joins two kinds of thread through one input queue. The server's body opens the listening socket,
 * accepts connections, gives each one to a new or reused client object and opens that object's
 * thread; the client's body then moves received bytes into the queue that Read empties. Write goes
 * the other way: it looks up its clients in the list and sends on the caller's own thread. A
 * client object outlives its connection and can take another once its body has ended and no writer
 * pins it. On closing, the listening socket goes first, then the clients, then whatever is left in
 * the queue.
 */
#include "CTCPServerLayer.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "VelkorTime.h"
#include "WirrowInternal.h"

namespace {
// Also spaces out the cleanups made while connections keep coming in, in milliseconds.
constexpr unsigned kAcceptTimeoutMS = 2000;
constexpr uint32_t kCleanupAfterMS = 10000;
// Connections whose events the input queue holds places for: the clients that count, and as many
// again whose Disconnected event the reader has not yet taken.
constexpr unsigned kEventConnections = 2 * CTCPServerLayer::kMaxClients;
}  // namespace

// ---- CTCPServerLayer_Client ----

CTCPServerLayer_Client::CTCPServerLayer_Client(CTCPServerLayer* owner)
    : CThread("TCPServerLayerClientThread"), cpOwner(owner), ciSocketNewDelMutex("TCPServCli:ciSocketNewDelMutex") {
  ciSocketNewDelMutex.SetToleranceWaitTimeMS(2000);
  SetThreadArgs(this);
  ciszIP[0] = 0;
  Reset();
}

CTCPServerLayer_Client::~CTCPServerLayer_Client() { Reset(); }

// Called from the constructor and the destructor, where the virtual call runs this class's own
// version. A socket still present in state 1 belongs to no body, so it is deleted here; in another
// state the body should already have taken it out.
void CTCPServerLayer_Client::Reset() {
  CcppMutexLock lLock(ciSocketNewDelMutex);
  CcppSocket* lUnstarted = nullptr;
  if (tcpSocket) {
    if (ciOpenState == 1) {
      // Opened, but the body never ran to release it.
      lUnstarted = tcpSocket;
      tcpSocket = nullptr;
    } else {
      VELKOR_ASSERT_FAILED("tcpSocket==NULL");
    }
  }
  ciszIP[0] = 0;
  ciPort = 0;
  lLock.Release();
  // Reset runs as the object is made or deleted: the owner (and its queue) may be gone already, and
  // a place still held then only belonged to a server that is closing.
  cibEventPlaceHeld.store(false);
  delete lUnstarted;
}

// The exchange lets just one caller see the flag set, so a reserved place is given back or used
// for the event once, not both.
void CTCPServerLayer_Client::GiveBackEventPlace() {
  if (cibEventPlaceHeld.exchange(false) && cpOwner->cpInputFifo) cpOwner->cpInputFifo->CancelEvent();
}

// A client whose Disconnected event is queued leaves the count even while its body is still
// closing the socket. With 16 running clients of which one is in that state, 15 count and one more
// connection is accepted.
bool CTCPServerLayer_Client::CountsAsClient() {
  return !cibDisconnectQueued.load() && (IsActive() || ciWriters.load() > 0);
}

// Needs SetSocket first. The flags still hold the previous connection's values when the object is
// reused, so they are cleared before TaskOpen: the new body reads cibLinkBroken as soon as it
// runs.
VELKORERR CTCPServerLayer_Client::Open() {
  VELKOR_ASSERT_TEXT(tcpSocket != nullptr, "tcpSocket");
  {
    CcppMutexLock lLock(ciSocketNewDelMutex);
    ciOpenState = 1;
    cibLinkBroken.store(false);
    cibDisconnectQueued.store(false);
  }
  return TaskOpen();
}

VELKORERR CTCPServerLayer_Client::Close() { return TaskClose(); }

VELKORERR CTCPServerLayer_Client::Release() { return TaskRelease(); }

bool CTCPServerLayer_Client::IsOpen() { return TaskIsOpen(); }

// A closed client stays active until its body has returned, because that body still uses the
// socket and the address. Reuse and cleanup therefore test this and not IsOpen.
bool CTCPServerLayer_Client::IsActive() { return TaskIsOpen() || TaskIsRunning(); }

VELKORERR CTCPServerLayer_Client::Write(CBuffer* buffer, unsigned timeoutMs) {
  if (!buffer) return VELKORERR_Failure;
  VELKORERR lResult = VELKORERR_Failure;
  // A broken link fails at once, without queueing behind a send that is still waiting.
  if (!cibLinkBroken.load()) {
    // Held for the whole send: the body takes the pointer out under the same mutex, so it cannot
    // delete the socket in the middle of a send.
    CcppMutexLock lLock(ciSocketNewDelMutex);
    if (tcpSocket) lResult = wirrow::SendOnStream(tcpSocket, *buffer, timeoutMs, cibLinkBroken);
  }
  delete buffer;
  return lResult;
}

// The caller holds the list mutex, under which clients are opened, so an inactive client cannot
// start between the test and the removal of its socket.
void CTCPServerLayer_Client::DropUnstartedSocket() {
  CcppMutexLock lLock(ciSocketNewDelMutex);
  CcppSocket* lUnstarted = nullptr;
  if (tcpSocket && ciOpenState == 1 && !IsActive()) {
    lUnstarted = tcpSocket;
    tcpSocket = nullptr;
  }
  lLock.Release();
  if (lUnstarted) {
    GiveBackEventPlace();
    delete lUnstarted;
  }
}

bool CTCPServerLayer_Client::IsSender(const char* ip, int port) {
  return ip && port == ciPort && strcmp(ip, ciszIP) == 0;
}

// The body tags received data with ciszIP and ciPort without a lock, so they may change only while
// the client is not open.
void CTCPServerLayer_Client::SetSender(const char* ip, int port) {
  bool libIsOpen = TaskIsOpen();
  VELKOR_ASSERT(!libIsOpen);
  Velkor_CopyText(ciszIP, sizeof ciszIP, ip);
  ciPort = port;
}

// Replaces the pointer without deleting the old socket, which stays the caller's concern. With
// force a socket that is still set may be overwritten, as when a connection is dropped before its
// thread was opened.
void CTCPServerLayer_Client::SetSocket(CcppSocket* socket, bool force) {
  CcppMutexLock lLock(ciSocketNewDelMutex);
  if (!force) VELKOR_ASSERT_TEXT(tcpSocket == nullptr, "tcpSocket==NULL");
  tcpSocket = socket;
  if (tcpSocket) tcpSocket->SetBlocking(false);
}

VELKORERR CTCPServerLayer_Client::taskbody(void*) {
  {
    CcppMutexLock lLock(ciSocketNewDelMutex);
    // Goes from 1 to 2: from here on the body alone disposes of the socket, and
    // DropUnstartedSocket leaves it alone.
    ciOpenState++;
  }
  wirrow::CTcpInputQueue* lQueue = cpOwner->cpInputFifo;
  auto lClosed = [this] { return TaskHasBeenClosed(); };
  while (!TaskHasBeenClosed()) {
    if (!tcpSocket) break;
    wirrow::ReceiveOutcome lGot = wirrow::ReceiveIntoQueue(tcpSocket, 10, lQueue, ciszIP, ciPort, cibLinkBroken,
                                                           cpOwner->ciInputStallTimeoutMS.load(), lClosed);
    if (lGot != wirrow::ReceiveOutcome::Lost && lGot != wirrow::ReceiveOutcome::Stalled) continue;
    // The event goes in before the flag that takes this client out of the count, so a newcomer let
    // in because of it queues its Connected event later.
    if (cibEventPlaceHeld.exchange(false)) {
      lQueue->PutEvent(TcpEvent_Disconnected, ciszIP, static_cast<unsigned short>(ciPort), 1);
      cibDisconnectQueued.store(true);
    }
    // Write and the server's thread close clients under this mutex too; the test under it avoids
    // closing a second time.
    CcppMutexLock lList(cpOwner->ciClientListMutex);
    if (TaskIsOpen()) Close();
  }
  // A local close tells nothing: the Disconnected place is given back.
  GiveBackEventPlace();

  CcppMutexLock lLock(ciSocketNewDelMutex);
  CcppSocket* lSocket = tcpSocket;
  tcpSocket = nullptr;
  lLock.Release();
  // Closing may linger (up to 40 s for unsent data, none on a broken link): never under the lock
  // that writers need.
  delete lSocket;
  return VELKORERR_Success;
}

// ---- CTCPServerLayer ----

CTCPServerLayer::CTCPServerLayer(const char* uri)
    : CIPLayer(uri), CThread("CTCPServerLayer Main"), ciClientListMutex("ciClientListMutex") {
  SetThreadArgs(this);
  cpClientList = new mylist<CTCPServerLayer_Client>();
  // With kMaxClients at 16 this gives event places for 32 connections.
  cpInputFifo = new wirrow::CTcpInputQueue(400, kEventConnections);
}

CTCPServerLayer::~CTCPServerLayer() {
  delete cpInputFifo;
  cpInputFifo = nullptr;
  delete cpClientList;
  cpClientList = nullptr;
  delete cpListenSocket;
  cpListenSocket = nullptr;
}

VELKORERR CTCPServerLayer::Open() { return TaskOpen(); }

VELKORERR CTCPServerLayer::Close() { return TaskClose(); }

VELKORERR CTCPServerLayer::Release() { return TaskRelease(); }

VELKORERR CTCPServerLayer::Read(CBuffer** out, unsigned timeoutMs) { return cpInputFifo->Read(out, timeoutMs); }

// An active client matching address and port gets the buffer, or is closed if the buffer carries a
// Disconnected event. The address "!" selects every active client when no single one took the
// buffer. Each path deletes the buffer, directly or through the client's Write.
VELKORERR CTCPServerLayer::Write(CBuffer* buffer, unsigned timeoutMs) {
  if (!buffer) return VELKORERR_Failure;
  CTCPAdditionalData* lTarget = wirrow::FindTCPAdditionalData(buffer);
  if (!lTarget) {
    delete buffer;
    LogSystem("Error, no specified target client for TCP send ...");
    return VELKORERR_Failure;
  }
  bool lDisconnect = lTarget->GetTcpEvent() == TcpEvent_Disconnected;
  const char* lIP = lTarget->GetSenderIPString();
  int lPort = lTarget->GetSenderPort();

  VELKORERR lResult = VELKORERR_Failure;
  CTCPServerLayer_Client* lActive = nullptr;
  bool lInactiveSeen = false;
  // Clients to send to, pinned (ciWriters) so that they outlive the sends made outside the list mutex:
  // one stalled client must not freeze accepts, disconnects and Close.
  std::vector<CTCPServerLayer_Client*> lTargets;

  CcppMutexLock lLock(ciClientListMutex);
  // The list may hold an old, inactive object with the same address and port as a live one, so the
  // search goes on past inactive matches.
  for (auto it = cpClientList->begin(); it != cpClientList->end(); ++it) {
    CTCPServerLayer_Client* c = *it;
    if (!c->IsSender(lIP, lPort)) continue;
    if (c->IsActive()) {
      lActive = c;
      break;
    }
    lInactiveSeen = true;
  }
  if (lDisconnect) {
    if (lActive) {
      if (lActive->IsOpen()) lActive->Close();
      lResult = VELKORERR_Success;
    } else if (lInactiveSeen) {
      lResult = VELKORERR_Success;
    }
  } else if (lActive) {
    // Pinned before the list mutex is released; after that, cleanup could otherwise release the
    // object under the writer.
    lActive->ciWriters.fetch_add(1);
    lTargets.push_back(lActive);
  }
  bool lToAll = !(lActive && !lDisconnect) && strcmp(lIP, "!") == 0;
  if (lToAll) {
    for (auto it = cpClientList->begin(); it != cpClientList->end(); ++it) {
      CTCPServerLayer_Client* c = *it;
      if (!c->IsActive()) continue;
      c->ciWriters.fetch_add(1);
      lTargets.push_back(c);
    }
  }
  lLock.Release();

  if (!lToAll && !lTargets.empty()) {
    lResult = lTargets[0]->Write(buffer, timeoutMs);
    // Last use of the client here: once unpinned it may be released by the server's thread.
    lTargets[0]->ciWriters.fetch_sub(1);
    return lResult;
  }
  // Every client gets the caller's time-out: a client that stops reading costs it once (its link is
  // then broken and skipped), and never shortens the time of the clients after it.
  for (CTCPServerLayer_Client* c : lTargets) {
    // The client's Write deletes what it is given, so each one gets a copy and the original is
    // deleted after the loop.
    lResult = c->Write(new CBuffer(*buffer), timeoutMs);
    c->ciWriters.fetch_sub(1);
  }
  delete buffer;
  return lResult;
}

VELKORERR CTCPServerLayer::TryOpenServerSocket() {
  CcppSocket* lSocket = new CcppSocket(1, INVALID_SOCKET);
  if (!lSocket->CreateSuccessful()) {
    delete lSocket;
    LogSystem("Alloc socket failed");
    return VELKORERR_Failure;
  }
  cpListenSocket = lSocket;
  VELKORERR lRes = cpListenSocket->TCPListen(ciszHost, ciPort);
  if (lRes != VELKORERR_Success) {
    // Leaves cpListenSocket null, which makes the body try again after its wait.
    KillServerSocket();
    return lRes;
  }
  return VELKORERR_Success;
}

void CTCPServerLayer::KillServerSocket() {
  delete cpListenSocket;
  cpListenSocket = nullptr;
}

// Only VELKORERR_Failure makes the body close and reopen the listening socket. A connection that
// is lost or refused after the accept returns another result, so listening goes on.
VELKORERR CTCPServerLayer::AcceptNewClients() {
  CcppSocket* lSocket = nullptr;
  CPPSOCKETERRCODE lRes = cpListenSocket->TCPAccept(kAcceptTimeoutMS, &lSocket);
  if (!lSocket) {
    if (lRes == CPPSOCKETERR_Major || lRes == CPPSOCKETERR_Critical) return VELKORERR_Failure;
    CleanupOldClients();
    return VELKORERR_Success;
  }
  // Room for the longest dotted IPv4 text, 15 characters, and its end.
  char lIP[16] = {0};
  unsigned short lPort = 0;
  if (lSocket->GetRemoteIPAddressString(lIP) != VELKORERR_Success) {
    printf("** thread %d A peine connecte, pas de endpoint (1)?\n", static_cast<int>(VELKOR_GetCurrentThreadId()));
    delete lSocket;
    return VELKORERR_Timeout;
  }
  if (lSocket->GetRemotePort(&lPort) != VELKORERR_Success) {
    printf("** thread %d A peine connecte, pas de endpoint (2)?\n", static_cast<int>(VELKOR_GetCurrentThreadId()));
    delete lSocket;
    return VELKORERR_Timeout;
  }

  CcppMutexLock lLock(ciClientListMutex);
  CTCPServerLayer_Client* lClient = nullptr;
  unsigned lActiveCount = 0;
  for (auto it = cpClientList->begin(); it != cpClientList->end(); ++it) {
    CTCPServerLayer_Client* c = *it;
    if (c->CountsAsClient()) lActiveCount++;
    // An object with a pinned writer is passed over: that writer would otherwise send the old
    // connection's data to the new peer.
    if (!lClient && !c->IsActive() && c->ciWriters.load() == 0) lClient = c;
  }
  if (lActiveCount >= kMaxClients) {
    // Every client costs a thread: a flood of connections must not exhaust the process.
    lLock.Release();
    LogSystem("TCPServerLayer: too many clients (%u), connection from %s:%u closed", lActiveCount, lIP,
              static_cast<unsigned>(lPort));
    delete lSocket;
    return VELKORERR_Success;
  }
  if (!lClient) {
    lClient = new CTCPServerLayer_Client(this);
    cpClientList->push_back(lClient);
  } else {
    // Frees a connection whose body never ran, and its event place, before SetSocket overwrites
    // the pointer.
    lClient->DropUnstartedSocket();
  }
  lClient->SetSocket(lSocket, false);
  lClient->SetSender(lIP, lPort);
  lClient->ciLastActivityTick = GetTickMS();
  // Reserves the places of both events, Connected and Disconnected, so the end of the connection
  // can be reported even when the queue is full by then.
  if (!cpInputFifo->ReserveConnection()) {
    LogSystem("TCPServerLayer overflow: cannot tell 'client is connected' => drop connection");
    printf("drop connection %p\n", static_cast<void*>(lClient));
    lClient->SetSocket(nullptr, true);
    lLock.Release();
    delete lSocket;
  } else {
    // The flag and the Connected event come before Open: the new thread may receive or lose the
    // link at once, and the reader must see Connected before any data.
    lClient->cibEventPlaceHeld.store(true);
    cpInputFifo->PutEvent(TcpEvent_Connected, lIP, lPort, 1);
    lClient->Open();
    lLock.Release();
  }

  uint32_t lNow = GetTickMS();
  // Under steady arrivals the quiet branch above is not reached, so cleanup is also run from here.
  // The unsigned difference survives the tick counter's wrap: from 0xFFFFFFFB to 5 it is 10.
  if (static_cast<uint32_t>(lNow - ciLastCleanupTick) > kAcceptTimeoutMS) {
    ciLastCleanupTick = lNow;
    CleanupOldClients();
  }
  return VELKORERR_Success;
}

// The tick is renewed while a client is active or pinned, so the 10 s count from the last pass
// that saw it busy. Old clients are collected first and removed afterwards, as removal would
// disturb the walk through the list.
void CTCPServerLayer::CleanupOldClients() {
  CcppMutexLock lLock(ciClientListMutex);
  uint32_t lNow = GetTickMS();
  std::vector<CTCPServerLayer_Client*> lOld;
  for (auto it = cpClientList->begin(); it != cpClientList->end(); ++it) {
    CTCPServerLayer_Client* c = *it;
    if (c->IsActive() || c->ciWriters.load() > 0) {
      c->ciLastActivityTick = lNow;
      continue;
    }
    c->DropUnstartedSocket();
    if (static_cast<uint32_t>(lNow - c->ciLastActivityTick) > kCleanupAfterMS) {
      lOld.push_back(c);
    }
  }
  for (CTCPServerLayer_Client* c : lOld) {
    cpClientList->remove(c);
    c->Release();
  }
}

// Runs on the server's thread after accepting has stopped. The list mutex is released before each
// sleep because a client's body takes it when its link is lost; waiting with it held would block
// that body for good.
void CTCPServerLayer::Thread_KillAllClients(bool release) {
  ciClientListMutex.Obtain();
  for (auto it = cpClientList->begin(); it != cpClientList->end(); ++it) {
    if ((*it)->IsOpen()) (*it)->Close();
  }
  ciClientListMutex.Release();
  for (;;) {
    unsigned lRunning = 0;
    std::vector<CTCPServerLayer_Client*> lDone;
    ciClientListMutex.Obtain();
    for (auto it = cpClientList->begin(); it != cpClientList->end(); ++it) {
      CTCPServerLayer_Client* c = *it;
      // Pinned clients are waited for as well, since a writer still uses the object after the body
      // has returned.
      if (c->TaskIsRunning() || c->ciWriters.load() > 0) {
        lRunning++;
      } else if (c->IsOpen()) {
        LogSystem("CTCPServerLayer: Wow, closing client struct that appeared in the mean time ?\n");
        VELKOR_ASSERT_FAILED("0");
        c->Close();
      } else if (release) {
        lDone.push_back(c);
      }
    }
    for (CTCPServerLayer_Client* c : lDone) {
      cpClientList->remove(c);
      c->Release();
    }
    ciClientListMutex.Release();
    if (lRunning == 0) break;
    wirrow::SleepMS(100);
  }
}

VELKORERR CTCPServerLayer::taskbody(void*) {
  while (!TaskHasBeenClosed()) {
    if (!cpListenSocket) {
      if (TryOpenServerSocket() == VELKORERR_Success) {
        ciLastCleanupTick = GetTickMS();
      } else {
        ObtainTimeoutBlockingSemaphore(1000);
      }
    } else if (AcceptNewClients() == VELKORERR_Failure) {
      KillServerSocket();
    }
  }
  KillServerSocket();
  Thread_KillAllClients(true);
  // Comes after the client threads have ended, as they could still add to the queue before that.
  cpInputFifo->Flush();
  ciClientListMutex.Obtain();
  // Picks up clients that the last pass closed but did not release.
  while (CTCPServerLayer_Client* c = cpClientList->pop_front()) {
    if (c->IsOpen()) c->Close();
    c->Release();
  }
  ciClientListMutex.Release();
  return VELKORERR_Success;
}
