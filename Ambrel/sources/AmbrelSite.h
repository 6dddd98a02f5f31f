// The HTTP side of the web server: listening socket, request checks, static files and the hand-over
// of PHP pages to the PHP thread. CHTTPServer runs it on its own thread.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace ambrel {

class HttpListener;

class Site {
 public:
  Site();
  ~Site();
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  // Configuration; any thread, also while serving.
  void SetDocumentRoot(const std::string& aRoot);
  void RegisterMIME(const std::string& aMime, const std::string& aExtension);
  void AddDirectoryIndex(const std::string& aName);
  void EnablePHP();

  // Creates the listening socket on aAddress:aPort (0: a free port); false when that fails.
  bool Bind(const std::string& aAddress, int aPort);
  int BoundPort() const { return cPort; }
  // Serves until Stop; every request in flight is answered before it returns.
  void Serve();
  // Asks Serve to return; does not wait. Also valid before Serve has started.
  void Stop();

 private:
  struct Target;
  void HandleRequest(const httplib::Request& aRequest, httplib::Response& aResponse, const std::string* aBody,
                     const std::string& aContentType);
  bool HostAllowed(const httplib::Request& aRequest) const;
  int Resolve(const std::string& aPath, Target& aTarget);
  void ServeStatic(const httplib::Request& aRequest, httplib::Response& aResponse, const Target& aTarget);
  void ServePHP(const httplib::Request& aRequest, httplib::Response& aResponse, const Target& aTarget,
                const std::string* aBody, const std::string& aContentType);
  std::string MimeFor(const std::string& aFile);

  mutable std::mutex cConfigMutex;
  std::string cRoot;
  std::map<std::string, std::string> cMimeTypes;  // lower-case extension -> type
  std::vector<std::string> cIndexes;
  std::atomic<bool> cPHPEnabled{false};

  std::unique_ptr<HttpListener> cListener;
  std::string cAddress;
  int cPort = 0;

  std::mutex cStateMutex;
  bool cStopAsked = false;
  bool cInListen = false;
  bool cPHPHeld = false;
  bool cServing = false;
};

// "tcp://host:port?netinterface=addr": the port and the address to listen on (the netinterface
// parameter, else the host). False when the text is not of that form.
bool ParseServerURI(const char* aURI, std::string& aAddress, int& aPort);

}  // namespace ambrel
