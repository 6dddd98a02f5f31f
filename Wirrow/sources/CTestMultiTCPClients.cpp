/*
 * Starts numbered client threads against one URI, each with its own argument block and its own
 * layer. The number decides what a thread does in each cycle and how many cycles it runs before a
 * pause. EndTest asks the threads to stop but does not wait for them, so each one releases its
 * layer and deletes its argument itself.
 */
#include "CTestMultiTCPClients.h"

#include <cstdio>
#include <cstring>

#include "CTCPClientLayer.h"
#include "VelkorString.h"
#include "WirrowInternal.h"

namespace {
// Everything a test thread needs, copied when it is started: released threads end on their own time,
// after the test object may be gone.
struct TestClientArgument {
  // Counts from 0 in each StartTest call.
  unsigned mClientNumber;
  char mszURI[600];
};
}  // namespace

CTestMultiTCPClients::CTestMultiTCPClients() { ciszConnectURI[0] = 0; }

CTestMultiTCPClients::~CTestMultiTCPClients() { ciThreads.clear(); }

const char* CTestMultiTCPClients::GetConnectURI() { return ciszConnectURI; }

void CTestMultiTCPClients::SetConnectURI(const char* aiszURI) {
  if (!aiszURI) aiszURI = "";
  VELKOR_ASSERT_TEXT(strlen(aiszURI) < sizeof(ciszConnectURI), "strlen(aiszURI)<sizeof(ciszConnectURI)");
  // A cut URI would name another server: a text that does not fit leaves the URI empty.
  if (strlen(aiszURI) < sizeof ciszConnectURI) {
    Velkor_CopyText(ciszConnectURI, sizeof ciszConnectURI, aiszURI);
  } else {
    ciszConnectURI[0] = 0;
  }
}

// Later calls to SetConnectURI do not affect threads already started, as each has its own copy of
// the URI.
void CTestMultiTCPClients::StartTest(unsigned count) {
  for (unsigned n = 0; n < count; n++) {
    TestClientArgument* lArgument = new TestClientArgument;
    lArgument->mClientNumber = n;
    Velkor_CopyText(lArgument->mszURI, sizeof lArgument->mszURI, ciszConnectURI);
    CThread* lThread = new CThread(testTCPClient, lArgument, "testTCPClient");
    ciThreads.push_back(lThread);
    lThread->TaskOpen();
  }
}

void CTestMultiTCPClients::EndTest() {
  for (auto it = ciThreads.begin(); it != ciThreads.end(); ++it) {
    (*it)->TaskClose();
    (*it)->TaskRelease();
  }
  // The pointers must not be used after TaskRelease; emptying the list also makes a second EndTest
  // harmless.
  ciThreads.clear();
}

namespace {
// The last "\r\n" is the empty line that ends the HTTP header. Write takes over the buffer, and
// its result is ignored: without a connection yet, the request is simply lost.
void SendRequest(CTCPClientLayer* aiLayer, const char* aiszRequestLine, const char* aiszClientLine) {
  CBuffer* lRequest = new CBuffer(500);
  lRequest->AppendString(aiszRequestLine, false, 0);
  lRequest->AppendString(aiszClientLine, false, 0);
  lRequest->AppendString("\r\n", false, 0);
  aiLayer->Write(lRequest, 500);
}
}  // namespace

VELKORERR CTestMultiTCPClients::testTCPClient(IThread* thread, void* argument) {
  TestClientArgument* lArgument = static_cast<TestClientArgument*>(argument);
  unsigned n = lArgument->mClientNumber;
  // Five behaviours: 0 only connects, 1 reads without asking, 2 asks for /404 and reads, 3 asks
  // for / and reads, 4 asks for / and closes without reading. Client 7 gives 7 % 5 = 2.
  unsigned k = n % 5;
  char lClientLine[40];
  snprintf(lClientLine, sizeof lClientLine, "ClientID: %d\r\n", static_cast<int>(n));

  CTCPClientLayer* lLayer = new CTCPClientLayer(lArgument->mszURI);
  unsigned lCycles = 0;
  while (!thread->TaskHasBeenClosed()) {
    lLayer->Open();
    wirrow::SleepMS(static_cast<unsigned>(rand_r2() % 400));
    if (k == 2) SendRequest(lLayer, "GET /404 HTTP/1.0\r\n", lClientLine);
    if (k == 3 || k == 4) SendRequest(lLayer, "GET / HTTP/1.0\r\n", lClientLine);
    if (k >= 1 && k <= 3) {
      CBuffer* lAnswer = nullptr;
      unsigned lTimeout = static_cast<unsigned>(rand_r2() % 400 + 100);
      // Connection events count as answers here too. After the first buffer, 100 ms without
      // another ends the reading.
      while (lLayer->Read(&lAnswer, lTimeout) == VELKORERR_Success) {
        delete lAnswer;
        lAnswer = nullptr;
        lTimeout = 100;
      }
    }
    lLayer->Close();
    // The layer's body must have returned before it can be opened again.
    while (lLayer->TaskIsRunning()) wirrow::SleepMS(10);
    // Client 7 pauses after every 7 cycles; clients 0 and 1 pause after each one.
    if (++lCycles >= n) {
      printf("%d is pausing\n", static_cast<int>(n));
      wirrow::SleepMS(static_cast<unsigned>(rand_r2() % 5000));
      printf("%d restarts\n", static_cast<int>(n));
      lCycles = 0;
    }
  }
  // The layer's destructor is protected, so it is given up through Release and not deleted.
  lLayer->Release();
  delete lArgument;
  return VELKORERR_Success;
}
