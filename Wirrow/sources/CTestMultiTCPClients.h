// Load test for TCP servers: each started thread opens, uses and closes a CTCPClientLayer over and
// over (some send HTTP/1.0 requests, some read the answers) until the test ends.
//
// Threads: the user's thread calls StartTest and EndTest, which alone touch ciThreads and
// ciszConnectURI; each test thread gets its own copy of the URI and touches its own layer only.
#pragma once

#include "CThread.h"
#include "VelkorLog.h"
#include "infiniteList.h"

class CTestMultiTCPClients {
 public:
  CTestMultiTCPClients();
  virtual ~CTestMultiTCPClients();
  virtual const char* GetConnectURI();
  virtual void SetConnectURI(const char* uri);
  virtual void StartTest(unsigned count);
  // Closes and releases every test thread; the object must live until this has returned.
  virtual void EndTest();

  CTestMultiTCPClients(const CTestMultiTCPClients&) = delete;
  CTestMultiTCPClients& operator=(const CTestMultiTCPClients&) = delete;

 private:
  static VELKORERR testTCPClient(IThread* thread, void* argument);

  char ciszConnectURI[600];
  infiniteList<CThread*> ciThreads;
};
