// Requests per second of the web server for a PHP page with one registered-function call and for a
// static file, beside PHP's built-in server ("php -S") serving the same files in the same run, the
// page calling a PHP stand-in for the registered function. Loopback, keep-alive clients.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "CHTTPServer.h"
#include "CPHPSAPI.h"

namespace {

std::string Ranking() {
  std::string lText;
  for (int i = 1; i <= 30; i++) lText += std::to_string(i) + "|" + std::to_string(100 + i) + "|Team " + std::to_string(i) + "|42|1:02,35\n";
  return lText;
}

void WebFunction(int, void**, char** answer, unsigned*) { *answer = strdup(Ranking().c_str()); }

void Write(const std::string& aPath, const std::string& aText) { std::ofstream(aPath, std::ios::binary) << aText; }

// Requests per second of aClients keep-alive clients fetching aPath for aSeconds; -1 on errors.
double Measure(int aPort, const std::string& aPath, int aClients, double aSeconds, const std::string& aExpect) {
  std::atomic<long> lDone{0};
  std::atomic<bool> lFailed{false};
  auto lEnd = std::chrono::steady_clock::now() + std::chrono::duration<double>(aSeconds);
  std::vector<std::thread> lThreads;
  auto lStart = std::chrono::steady_clock::now();
  for (int c = 0; c < aClients; c++) {
    lThreads.emplace_back([&] {
      httplib::Client lClient("127.0.0.1", aPort);
      lClient.set_keep_alive(true);
      lClient.set_tcp_nodelay(true);
      lClient.set_connection_timeout(5);
      lClient.set_read_timeout(10);
      while (std::chrono::steady_clock::now() < lEnd) {
        auto lResult = lClient.Get(aPath.c_str(), {{"Host", "127.0.0.1:" + std::to_string(aPort)}});
        if (!lResult || lResult->status != 200 || lResult->body.find(aExpect) == std::string::npos) {
          lFailed = true;
          return;
        }
        lDone++;
      }
    });
  }
  for (auto& lThread : lThreads) lThread.join();
  double lElapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - lStart).count();
  return lFailed ? -1 : lDone / lElapsed;
}

bool WaitUntilServing(int aPort) {
  for (int i = 0; i < 100; i++) {
    httplib::Client lClient("127.0.0.1", aPort);
    lClient.set_connection_timeout(1);
    if (auto lResult = lClient.Get("/static.html")) return lResult->status == 200;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

int FreePort() {
  int lSocket = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in lAddress{};
  lAddress.sin_family = AF_INET;
  lAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t lLength = sizeof(lAddress);
  int lPort = -1;
  if (bind(lSocket, reinterpret_cast<sockaddr*>(&lAddress), sizeof(lAddress)) == 0 &&
      getsockname(lSocket, reinterpret_cast<sockaddr*>(&lAddress), &lLength) == 0)
    lPort = ntohs(lAddress.sin_port);
  close(lSocket);  // the reference server binds it right after
  return lPort;
}

}  // namespace

int main() {
  char lTemplate[] = "/tmp/bench_ambrel_XXXXXX";
  if (!mkdtemp(lTemplate)) return 1;
  std::string lDir = lTemplate;
  Write(lDir + "/page.php", "<?php echo '<html><body><pre>', internalCall('getClassement'), '</pre></body></html>';");
  Write(lDir + "/static.html", "<html><body>" + std::string(4000, 'x') + "</body></html>");
  Write(lDir + "/stub.php", "<?php function internalCall($name, ...$args) { $t = '';"
                            " for ($i = 1; $i <= 30; $i++) $t .= $i . '|' . (100 + $i) . '|Team ' . $i . '|42|1:02,35\\n';"
                            " return $t; }");
  const double kSeconds = 2.0;
  const std::string kExpect = "Team 30|42";

  CPHPSAPI::GetPHPSAPI(true)->RegisterPHPFunction("internalCall", WebFunction);
  auto* lServer = new CHTTPServer("tcp://0.0.0.0:0?netinterface=127.0.0.1");
  lServer->SetDocumentRoot(lDir.c_str());
  if (lServer->Open() != VELKORERR_Success) return 1;
  lServer->LoadDefaultPHPHandler();
  int lPort = lServer->GetPort();
  WaitUntilServing(lPort);

  // The reference: PHP's built-in server (one process, one request at a time unless told otherwise).
  int lRefPort = FreePort();
  pid_t lChild = fork();
  if (lChild == 0) {
    int lNull = open("/dev/null", 1);
    dup2(lNull, 1);
    dup2(lNull, 2);
    std::string lAddress = "127.0.0.1:" + std::to_string(lRefPort);
    std::string lPrepend = "auto_prepend_file=" + lDir + "/stub.php";
    execlp("php", "php", "-d", lPrepend.c_str(), "-S", lAddress.c_str(), "-t", lDir.c_str(), (char*)nullptr);
    _exit(127);
  }
  bool lHaveRef = lChild > 0 && WaitUntilServing(lRefPort);

  printf("%-34s %12s %12s %8s\n", "case", "Ambrel req/s", "php -S req/s", "ratio");
  for (int lClients : {1, 8}) {
    for (const char* lPath : {"/page.php", "/static.html"}) {
      std::string lExpect = strcmp(lPath, "/page.php") == 0 ? kExpect : "xxxx";
      double lOurs = Measure(lPort, lPath, lClients, kSeconds, lExpect);
      double lRef = lHaveRef ? Measure(lRefPort, lPath, lClients, kSeconds, lExpect) : -1;
      std::string lName = std::string(lPath) + ", " + std::to_string(lClients) + " client(s)";
      if (lRef > 0)
        printf("%-34s %12.0f %12.0f %8.2f\n", lName.c_str(), lOurs, lRef, lOurs / lRef);
      else
        printf("%-34s %12.0f %12s %8s\n", lName.c_str(), lOurs, "n/a", "n/a");
    }
  }
  if (!lHaveRef) printf("(reference not measured: \"php\" (php8.2-cli) did not start)\n");

  if (lChild > 0) {
    kill(lChild, SIGTERM);
    waitpid(lChild, nullptr, 0);
  }
  lServer->Close();
  while (lServer->TaskIsRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  lServer->Release();
  std::string lClean = "rm -rf '" + lDir + "'";
  return system(lClean.c_str()) == 0 ? 0 : 1;
}
