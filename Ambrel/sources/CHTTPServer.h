// The local web server of the GUI programs: static files and PHP pages from one document root.
#pragma once

#include "CPHPSAPI.h"
#include "CThread.h"
#include "HTTPServerLimits.h"
#include "VelkorLog.h"

namespace ambrel {
class Site;
}

// Listens only on the URI's "netinterface" address (else its host) and answers only requests whose
// Host header names that address or "localhost", with the port, and that no other site's page made
// (Origin, Sec-Fetch-Site). Nothing outside the document root is ever served, nor hidden files and
// editor back-ups. Users: construct, configure, Open, later Close, poll TaskIsRunning until it is
// false (within a few seconds, whatever pages and clients do), then Release (the server's thread
// deletes it).
class CHTTPServer : public CThread {
 public:
  // aURI: "tcp://0.0.0.0:5132?netinterface=127.0.0.1"; port 0 takes a free port (see GetPort).
  explicit CHTTPServer(const char* aURI);

  virtual VELKORERR SetDocumentRoot(const char* aRoot);
  // Files ending in "." aExtension (any case) are served as aMime. The flag is not used.
  virtual VELKORERR RegisterMIME(const char* aMime, const char* aExtension, bool aUnused);
  // A request for a directory serves its first index file that exists, in the order added.
  virtual VELKORERR AddDirectoryIndex(const char* aName);
  // From now on ".php" files are run by PHP (until then they are refused, never sent as text).
  virtual VELKORERR LoadDefaultPHPHandler();
  // Listens and serves on the server's thread; fails when the address cannot be bound.
  virtual VELKORERR Open();
  // Stops listening; requests in flight get the limits' close grace to be answered, then the
  // thread goes idle. A page still running then is abandoned, not waited for.
  virtual VELKORERR Close();
  // Hands the object to its thread, which deletes it (closing it first when still open).
  virtual VELKORERR Release();

  // The port listened on while open (the one picked by the system for port 0).
  int GetPort() const;

  // Limits for requests from now on; the defaults suit the programs.
  void SetLimits(const HTTPServerLimits& aLimits);
  HTTPServerLimits GetLimits() const;

 protected:
  ~CHTTPServer() override;
  VELKORERR taskbody(void* aArgs) override;

 private:
  char ciszURI[600];
  bool cibURIValid;
  ambrel::Site* cpSite;
};
