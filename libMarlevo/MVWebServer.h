// The web server of a GUI program: the embedded HTTP server with PHP on the loopback interface,
// serving the program's web root or a fresh copy of it of the program's own.
#pragma once

#include "VelkorLog.h"

class CHTTPServer;

class CMVWebServer {
 public:
  // aWebRoot ends with "/" (a relative one is taken from the current directory of this moment).
  // With aDuplicate, the pages are served from a copy made now in the web root's sibling named
  // after the program ("www/" and "Manager" give "www_Manager/"), which holds every file and
  // directory of the web root except the entries whose names begin with "." (".publishing" apart);
  // symbolic links are copied as links, never followed. The server is created, not opened.
  CMVWebServer(int aPort, char* aWebRoot, char* aAppName, bool aDuplicate);
  // Removes the copy and hands the server back to its thread. Close first.
  virtual ~CMVWebServer();

  // Makes aFunction callable from the PHP pages as aName.
  virtual VELKORERR RegisterFunction(char* aName, void (*aFunction)(int, void**, char**, unsigned*));
  // Listens and serves PHP pages, with "index.php" as directory index; the server's Open result.
  virtual VELKORERR Open();
  // Stops the server and waits until its thread has ended; the server's Close result.
  virtual VELKORERR Close();
  // Copies aDir (relative to the web root, ending with "/") of the web root into the served copy
  // again (nothing when the web root itself is served).
  virtual void DuplicateSpecificSubDirectory(char* aDir);

  // The port listened on while open (the one the system picked when constructed with port 0).
  int GetPort() const;
  const char* GetServedRoot() const { return ciszWebRoot; }

 private:
  void ReccursiveCopy(char* aSource, char* aDestination);

  CHTTPServer* cpHTTPServer;
  char ciszSourceWebRoot[260];
  char ciszWebRoot[260];
};
