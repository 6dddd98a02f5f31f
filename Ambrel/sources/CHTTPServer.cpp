/*
 * Puts the site's HTTP serving on a thread of its own. Settings go straight to the site, so they
 * can also change while it serves. Opening binds the socket and then starts the thread, whose body
 * stays in the site's serve loop until closing stops it. Callers open, close, wait until the task
 * no longer runs, then release.
 */
#include "CHTTPServer.h"

#include <stdio.h>

#include <string>

#include "AmbrelSite.h"

CHTTPServer::CHTTPServer(const char* aURI) : CThread("CHTTPServer Main"), cibURIValid(false), cpSite(new ambrel::Site()) {
  // Keeps at most 599 characters; a null URI is stored as empty text.
  snprintf(ciszURI, sizeof(ciszURI), "%s", aURI ? aURI : "");
  std::string lAddress;
  int lPort = 0;
  cibURIValid = ambrel::ParseServerURI(aURI, lAddress, lPort);
  VELKOR_ASSERT(cibURIValid);
}

CHTTPServer::~CHTTPServer() { delete cpSite; }

VELKORERR CHTTPServer::SetDocumentRoot(const char* aRoot) {
  VELKOR_ASSERT(aRoot);
  if (!aRoot) return VELKORERR_Failure;
  cpSite->SetDocumentRoot(aRoot);
  return VELKORERR_Success;
}

VELKORERR CHTTPServer::RegisterMIME(const char* aMime, const char* aExtension, bool) {
  VELKOR_ASSERT(aMime && aExtension);
  if (!aMime || !aExtension) return VELKORERR_Failure;
  cpSite->RegisterMIME(aMime, aExtension);
  return VELKORERR_Success;
}

VELKORERR CHTTPServer::AddDirectoryIndex(const char* aName) {
  VELKOR_ASSERT(aName && *aName);
  if (!aName || !*aName) return VELKORERR_Failure;
  cpSite->AddDirectoryIndex(aName);
  return VELKORERR_Success;
}

VELKORERR CHTTPServer::LoadDefaultPHPHandler() {
  cpSite->EnablePHP();
  return VELKORERR_Success;
}

VELKORERR CHTTPServer::Open() {
  // After Close the thread may still be finishing requests, so reopening is refused until it has
  // ended.
  if (TaskIsOpen() || TaskIsRunning()) {
    LogSystem("HTTP server %s is already open", ciszURI);
    return VELKORERR_Failure;
  }
  std::string lAddress;
  int lPort = 0;
  // Address and port are not kept from construction, so the stored text is parsed again.
  if (!cibURIValid || !ambrel::ParseServerURI(ciszURI, lAddress, lPort)) {
    LogSystem("HTTP server: invalid URI '%s'", ciszURI);
    return VELKORERR_Failure;
  }
  // Binding on the caller's thread lets Open report a failure itself, and GetPort is valid once it
  // returns.
  if (!cpSite->Bind(lAddress, lPort)) {
    LogSystem("HTTP server: cannot listen on %s:%d", lAddress.c_str(), lPort);
    return VELKORERR_Failure;
  }
  return TaskOpen();
}

VELKORERR CHTTPServer::Close() {
  if (!TaskIsOpen()) return VELKORERR_Failure;
  // Closing the task before Stop means taskbody's idle loop finds it closed when Serve returns.
  VELKORERR lResult = TaskClose();
  cpSite->Stop();
  return lResult;
}

VELKORERR CHTTPServer::Release() {
  if (TaskIsOpen()) Close();
  return TaskRelease();
}

int CHTTPServer::GetPort() const { return cpSite->BoundPort(); }

void CHTTPServer::SetLimits(const HTTPServerLimits& aLimits) { cpSite->SetLimits(aLimits); }

HTTPServerLimits CHTTPServer::GetLimits() const { return cpSite->Limits(); }

VELKORERR CHTTPServer::taskbody(void*) {
  cpSite->Serve();
  // Listening may also end on its own (socket failure): stay idle until closed.
  while (TaskIsOpen()) ObtainTimeoutBlockingSemaphore(500);
  return VELKORERR_Success;
}
