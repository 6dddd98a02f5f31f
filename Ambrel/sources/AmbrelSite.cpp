// HTTP side of the web server, on cpp-httplib.
#include "AmbrelSite.h"

#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "AmbrelPHPEngine.h"
#include "CURI.h"
#include "VelkorLog.h"

namespace ambrel {

namespace {

constexpr size_t kWorkerThreads = 32;  // a browser keeps about six connections open per page
constexpr int kListenBacklog = 128;

std::string Lower(std::string aText) {
  std::transform(aText.begin(), aText.end(), aText.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return aText;
}

std::string Extension(const std::string& aFile) {
  size_t lSlash = aFile.rfind('/');
  size_t lDot = aFile.rfind('.');
  if (lDot == std::string::npos || (lSlash != std::string::npos && lDot < lSlash)) return std::string();
  return Lower(aFile.substr(lDot + 1));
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

void Fail(httplib::Response& aResponse, int aStatus, const char* aText) {
  aResponse.status = aStatus;
  aResponse.set_content(std::string(aText) + "\n", "text/plain; charset=UTF-8");
}

// Only SO_REUSEADDR: the default options also set SO_REUSEPORT, which would let another process
// bind the same port and take part of the connections.
void ListenSocketOptions(socket_t aSocket) {
  int lYes = 1;
  setsockopt(aSocket, SOL_SOCKET, SO_REUSEADDR, &lYes, sizeof(lYes));
}

}  // namespace

class HttpListener : public httplib::Server {
 public:
  // The library listens with a backlog of 5, too short for a burst of page resources.
  void RaiseBacklog() {
    socket_t lSocket = svr_sock_;
    if (lSocket != INVALID_SOCKET) ::listen(lSocket, kListenBacklog);
  }
  // The library closes its socket in stop() only, and only once listening has begun.
  ~HttpListener() override {
    socket_t lSocket = svr_sock_.exchange(INVALID_SOCKET);
    if (lSocket != INVALID_SOCKET) ::close(lSocket);
  }
};

struct Site::Target {
  std::string mFile;        // resolved file
  std::string mScriptName;  // URL path of that file
  std::string mRoot;        // resolved document root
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

Site::~Site() = default;

void Site::SetDocumentRoot(const std::string& aRoot) {
  std::lock_guard<std::mutex> lLock(cConfigMutex);
  cRoot = aRoot;
}

void Site::RegisterMIME(const std::string& aMime, const std::string& aExtension) {
  std::string lExtension = aExtension;
  if (!lExtension.empty() && lExtension[0] == '.') lExtension.erase(0, 1);
  std::lock_guard<std::mutex> lLock(cConfigMutex);
  cMimeTypes[Lower(lExtension)] = aMime;
}

void Site::AddDirectoryIndex(const std::string& aName) {
  std::lock_guard<std::mutex> lLock(cConfigMutex);
  if (std::find(cIndexes.begin(), cIndexes.end(), aName) == cIndexes.end()) cIndexes.push_back(aName);
}

void Site::EnablePHP() {
  std::lock_guard<std::mutex> lLock(cStateMutex);
  cPHPEnabled = true;
  if (cServing && !cPHPHeld) cPHPHeld = PHPEngineAcquire();
}

std::string Site::MimeFor(const std::string& aFile) {
  std::lock_guard<std::mutex> lLock(cConfigMutex);
  auto lIt = cMimeTypes.find(Extension(aFile));
  return lIt == cMimeTypes.end() ? "application/octet-stream" : lIt->second;
}

bool Site::Bind(const std::string& aAddress, int aPort) {
  auto lListener = std::make_unique<HttpListener>();
  lListener->new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  lListener->set_tcp_nodelay(true);  // else keep-alive clients stall on delayed ACKs
  lListener->set_socket_options(ListenSocketOptions);
  lListener->set_keep_alive_max_count(1000);
  lListener->set_keep_alive_timeout(2);  // also how long a closing server waits for idle clients
  lListener->set_address_family(AF_INET);
  lListener->set_pre_routing_handler([this](const httplib::Request& aRequest, httplib::Response& aResponse) {
    if (HostAllowed(aRequest)) return httplib::Server::HandlerResponse::Unhandled;
    Fail(aResponse, 403, "Forbidden");
    return httplib::Server::HandlerResponse::Handled;
  });
  lListener->Get(".*", [this](const httplib::Request& aRequest, httplib::Response& aResponse) {
    HandleRequest(aRequest, aResponse, nullptr, std::string());
  });
  lListener->Post(".*", [this](const httplib::Request& aRequest, httplib::Response& aResponse,
                               const httplib::ContentReader& aReader) {
    std::string lBody;
    std::string lContentType = aRequest.get_header_value("Content-Type");
    if (aRequest.is_multipart_form_data()) {
      // The library always splits multipart bodies; PHP wants the raw form, so rebuild one.
      std::vector<httplib::MultipartFormData> lParts;
      aReader(
          [&](const httplib::MultipartFormData& aPart) {
            lParts.push_back(aPart);
            return true;
          },
          [&](const char* aData, size_t aLength) {
            if (!lParts.empty()) lParts.back().content.append(aData, aLength);
            return true;
          });
      std::mt19937_64 lRandom(std::random_device{}());
      std::string lBoundary;
      for (;;) {
        lBoundary = "----AmbrelBoundary" + std::to_string(lRandom());
        bool lClash = false;
        for (const auto& lPart : lParts) lClash = lClash || lPart.content.find(lBoundary) != std::string::npos;
        if (!lClash) break;
      }
      for (const auto& lPart : lParts) {
        lBody += "--" + lBoundary + "\r\nContent-Disposition: form-data; name=\"" + lPart.name + "\"";
        if (!lPart.filename.empty()) lBody += "; filename=\"" + lPart.filename + "\"";
        lBody += "\r\n";
        if (!lPart.content_type.empty()) lBody += "Content-Type: " + lPart.content_type + "\r\n";
        lBody += "\r\n" + lPart.content + "\r\n";
      }
      lBody += "--" + lBoundary + "--\r\n";
      lContentType = "multipart/form-data; boundary=" + lBoundary;
    } else {
      aReader([&](const char* aData, size_t aLength) {
        lBody.append(aData, aLength);
        return true;
      });
    }
    HandleRequest(aRequest, aResponse, &lBody, lContentType);
  });

  bool lBound;
  int lPort = aPort;
  if (aPort == 0) {
    lPort = lListener->bind_to_any_port(aAddress);
    lBound = lPort > 0;
  } else {
    lBound = lListener->bind_to_port(aAddress, aPort);
  }
  if (!lBound) return false;
  lListener->RaiseBacklog();
  {
    std::lock_guard<std::mutex> lLock(cStateMutex);
    cListener = std::move(lListener);
    cAddress = aAddress;
    cPort = lPort;
    cStopAsked = false;
  }
  return true;
}

void Site::Serve() {
  HttpListener* lListener;
  {
    std::lock_guard<std::mutex> lLock(cStateMutex);
    lListener = cListener.get();
    if (!lListener) return;
    if (cStopAsked) {
      cListener.reset();
      return;
    }
    cServing = true;
    if (cPHPEnabled && !cPHPHeld) cPHPHeld = PHPEngineAcquire();
    cInListen = true;
  }
  lListener->listen_after_bind();  // answers every request in flight before returning
  std::lock_guard<std::mutex> lLock(cStateMutex);
  cInListen = false;
  cServing = false;
  if (cPHPHeld) PHPEngineRelease();
  cPHPHeld = false;
  cListener.reset();  // closes the socket if listening never began
}

void Site::Stop() {
  // stop() only acts once the listening loop runs; Serve may be a few instructions short of it.
  for (;;) {
    {
      std::lock_guard<std::mutex> lLock(cStateMutex);
      cStopAsked = true;
      if (!cInListen) {
        // Serving has not begun (and may never, when the thread sees the close first): free the
        // port now, so that it can be opened again at once.
        cListener.reset();
        return;
      }
      if (cListener->is_running()) {
        cListener->stop();
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool Site::HostAllowed(const httplib::Request& aRequest) const {
  // A page of another site in the operator's browser could otherwise reach us through a DNS name
  // it controls that resolves to this machine.
  if (aRequest.get_header_value_count("Host") != 1) return false;
  std::string lHost = Lower(aRequest.get_header_value("Host"));
  std::string lPort = ":" + std::to_string(cPort);
  return lHost == Lower(cAddress) + lPort || lHost == "localhost" + lPort;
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
  // Any ".." segment is refused outright, wherever it would lead.
  std::stringstream lSegments(aPath);
  std::string lSegment;
  while (std::getline(lSegments, lSegment, '/'))
    if (lSegment == "..") return 403;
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
      aTarget.mFile = lIndexFile;
      aTarget.mScriptName = aPath + lIndex;
      return 0;
    }
    return 403;  // no listing of directories
  }
  if (!S_ISREG(lStat.st_mode)) return 403;
  aTarget.mFile = lFile;
  aTarget.mScriptName = aPath;
  return 0;
}

void Site::HandleRequest(const httplib::Request& aRequest, httplib::Response& aResponse, const std::string* aBody,
                         const std::string& aContentType) {
  Target lTarget;
  int lStatus = Resolve(aRequest.path, lTarget);
  if (lStatus == 301) {
    std::string lTarget = aRequest.target;
    size_t lQuery = lTarget.find('?');
    std::string lLocation = lTarget.substr(0, lQuery) + "/" + (lQuery == std::string::npos ? "" : lTarget.substr(lQuery));
    aResponse.set_redirect(lLocation, 301);
    return;
  }
  switch (lStatus) {
    case 0:
      break;
    case 400:
      return Fail(aResponse, 400, "Bad Request");
    case 403:
      return Fail(aResponse, 403, "Forbidden");
    default:
      return Fail(aResponse, 404, "Not Found");
  }
  if (Extension(lTarget.mFile) == "php") {
    // PHP sources are never sent as they are, even before the PHP handler is loaded.
    if (!cPHPEnabled) return Fail(aResponse, 403, "Forbidden");
    return ServePHP(aRequest, aResponse, lTarget, aBody, aContentType);
  }
  if (aBody) return Fail(aResponse, 405, "Method Not Allowed");
  ServeStatic(aRequest, aResponse, lTarget);
}

void Site::ServeStatic(const httplib::Request&, httplib::Response& aResponse, const Target& aTarget) {
  std::ifstream lIn(aTarget.mFile, std::ios::binary);
  if (!lIn) return Fail(aResponse, 403, "Forbidden");
  std::string lContent((std::istreambuf_iterator<char>(lIn)), std::istreambuf_iterator<char>());
  if (lIn.bad()) return Fail(aResponse, 500, "Internal Server Error");
  aResponse.status = 200;
  aResponse.set_content(std::move(lContent), MimeFor(aTarget.mFile).c_str());
}

void Site::ServePHP(const httplib::Request& aRequest, httplib::Response& aResponse, const Target& aTarget,
                    const std::string* aBody, const std::string& aContentType) {
  PHPRequest lRequest;
  lRequest.mMethod = aRequest.method;
  lRequest.mTarget = aRequest.target;
  size_t lQuery = aRequest.target.find('?');
  if (lQuery != std::string::npos) lRequest.mQuery = aRequest.target.substr(lQuery + 1);
  lRequest.mScriptName = aTarget.mScriptName;
  lRequest.mScriptFile = aTarget.mFile;
  lRequest.mDocumentRoot = aTarget.mRoot;
  if (aBody) {
    lRequest.mBody = *aBody;
    lRequest.mContentType = aContentType;
  }
  for (const auto& lHeader : aRequest.headers) {
    // The library adds these itself; they did not come from the client.
    if (lHeader.first == "REMOTE_ADDR" || lHeader.first == "REMOTE_PORT" || lHeader.first == "LOCAL_ADDR" ||
        lHeader.first == "LOCAL_PORT")
      continue;
    lRequest.mHeaders.push_back(lHeader);
  }
  lRequest.mRemoteAddr = aRequest.remote_addr;
  lRequest.mRemotePort = aRequest.remote_port;
  lRequest.mServerAddr = cAddress;
  lRequest.mServerPort = cPort;

  PHPResponse lResponse;
  if (!PHPEngineExecute(lRequest, lResponse)) return Fail(aResponse, 503, "Service Unavailable");
  aResponse.status = lResponse.mStatus;
  for (const auto& lHeader : lResponse.mHeaders) {
    if (strcasecmp(lHeader.first.c_str(), "Content-Length") == 0 ||
        strcasecmp(lHeader.first.c_str(), "Transfer-Encoding") == 0 ||
        strcasecmp(lHeader.first.c_str(), "Connection") == 0)
      continue;
    aResponse.headers.emplace(lHeader.first, lHeader.second);
  }
  aResponse.body = std::move(lResponse.mBody);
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
