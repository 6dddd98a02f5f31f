// Requests per second of the web server beside PHP's built-in server ("php -S") serving the same
// files in the same run: a PHP page with one registered-function call (on "php -S" the page calls
// a PHP stand-in for it), a small static file, a 10 MB static file and a 50 MB PHP answer.
// Keep-alive and connection-per-request figures are printed apart: "php -S" closes every
// connection whatever the client asks, so its two figures measure the same thing. It runs one
// request at a time unless PHP_CLI_SERVER_WORKERS is set; both forms are measured.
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

// Thirty rows, the last being "30|130|Team 30|42|1:02,35". The page checks look for "Team 30|42",
// so an answer cut before its last row counts as an error.
std::string Ranking() {
  std::string lText;
  for (int i = 1; i <= 30; i++) lText += std::to_string(i) + "|" + std::to_string(100 + i) + "|Team " + std::to_string(i) + "|42|1:02,35\n";
  return lText;
}

// The answer must come from malloc, here through strdup, because the PHP engine releases it with
// free() once it is copied. The length argument is left unwritten, which makes the engine take the
// answer as text and measure it with strlen.
void WebFunction(int, void**, char** answer, unsigned*) { *answer = strdup(Ranking().c_str()); }

void Write(const std::string& aPath, const std::string& aText) { std::ofstream(aPath, std::ios::binary) << aText; }

constexpr size_t kLargeStatic = 10u * 1024 * 1024;
constexpr size_t kLargePage = 50u * 1024 * 1024;

// Requests per second of aClients clients fetching aPath for aSeconds (at least aMinimum requests
// each); -1 on errors.
double Measure(int aPort, const std::string& aPath, int aClients, bool aKeepAlive, double aSeconds, size_t aLength,
               const std::string& aExpect, int aMinimum = 0) {
  std::atomic<long> lDone{0};
  std::atomic<bool> lFailed{false};
  // One deadline for all clients, fixed before the first thread starts.
  auto lEnd = std::chrono::steady_clock::now() + std::chrono::duration<double>(aSeconds);
  std::vector<std::thread> lThreads;
  auto lStart = std::chrono::steady_clock::now();
  for (int c = 0; c < aClients; c++) {
    // The lambda refers to the locals and parameters of this call, so every thread has to be
    // joined before the function returns.
    lThreads.emplace_back([&] {
      // Each thread owns its client, so with keep-alive a connection is reused only by the
      // requests of that thread.
      httplib::Client lClient("127.0.0.1", aPort);
      lClient.set_keep_alive(aKeepAlive);
      lClient.set_tcp_nodelay(true);
      lClient.set_connection_timeout(5);
      lClient.set_read_timeout(30);
      // With aMinimum 3 and one second, a client whose first request takes two seconds still makes
      // two more. With aMinimum 0 the clock alone decides.
      for (int lCount = 0; lCount < aMinimum || std::chrono::steady_clock::now() < lEnd; lCount++) {
        auto lResult = lClient.Get(aPath.c_str(), {{"Host", "127.0.0.1:" + std::to_string(aPort)}});
        // An aLength of 0 turns the size check off, and an empty aExpect is found in any body, so
        // each caller picks the check that suits its case.
        if (!lResult || lResult->status != 200 || (aLength && lResult->body.size() != aLength) ||
            lResult->body.find(aExpect) == std::string::npos) {
          // One bad answer spoils the whole figure, since a rate that counts errors could not be
          // compared. The other clients still run to their own end.
          lFailed = true;
          return;
        }
        lDone++;
      }
    });
  }
  for (auto& lThread : lThreads) lThread.join();
  // A request begun just before lEnd is finished and counted, so the rate is taken over the time
  // really spent and not over aSeconds.
  double lElapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - lStart).count();
  return lFailed ? -1 : lDone / lElapsed;
}

// A failed connection, a status other than 200 and an empty page all give an empty string; callers
// read it as "no answer".
std::string Fetch(int aPort, const std::string& aPath) {
  httplib::Client lClient("127.0.0.1", aPort);
  lClient.set_connection_timeout(1);
  auto lResult = lClient.Get(aPath.c_str(), {{"Host", "127.0.0.1:" + std::to_string(aPort)}});
  return lResult && lResult->status == 200 ? lResult->body : std::string();
}

// Up to 100 attempts with 50 ms between them: about 5 seconds when connections are refused at
// once, more when attempts run into their timeout. static.html must already be in the served
// directory.
bool WaitUntilServing(int aPort) {
  for (int i = 0; i < 100; i++) {
    if (!Fetch(aPort, "/static.html").empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The port is left at 0, so bind lets the kernel pick a free one and getsockname reads it back.
// The result is -1 when either call fails.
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

// mChild and mUp are separate because a child may exist without ever serving: it is then left out
// of the measures but still has to be reaped.
struct Reference {
  const char* mName;
  int mWorkers;  // PHP_CLI_SERVER_WORKERS, 0: unset
  pid_t mChild = -1;
  int mPort = -1;
  bool mUp = false;
};

void StartReference(Reference& aReference, const std::string& aDir) {
  aReference.mPort = FreePort();
  aReference.mChild = fork();
  if (aReference.mChild == 0) {
    // The server's own output goes to /dev/null so that its log lines do not mix with the table.
    int lNull = open("/dev/null", 1);
    dup2(lNull, 1);
    dup2(lNull, 2);
    // Set after the fork, so the variable reaches this child alone and not the bench or the other
    // reference.
    if (aReference.mWorkers) setenv("PHP_CLI_SERVER_WORKERS", std::to_string(aReference.mWorkers).c_str(), 1);
    std::string lAddress = "127.0.0.1:" + std::to_string(aReference.mPort);
    // page.php calls internalCall, which plain PHP does not have; the prepended stub defines it
    // before each page runs.
    std::string lPrepend = "auto_prepend_file=" + aDir + "/stub.php";
    execlp("php", "php", "-d", lPrepend.c_str(), "-d", "memory_limit=512M", "-S", lAddress.c_str(), "-t",
           aDir.c_str(), (char*)nullptr);
    // Reached only when php could not be executed. _exit skips the exit handlers and stdio buffers
    // copied from the parent; the parent then finds nobody serving and leaves mUp false.
    _exit(127);
  }
  aReference.mUp = aReference.mChild > 0 && WaitUntilServing(aReference.mPort);
}

// The ratio is ours divided by the reference: 3000 against 1500 prints 2.00, so above 1 Ambrel is
// faster. A figure that is not positive on either side prints n/a in place of a meaningless ratio.
void Print(const std::string& aName, double aOurs, const std::vector<double>& aReferences) {
  printf("%-36s %10.0f", aName.c_str(), aOurs);
  for (double lRef : aReferences) {
    if (lRef > 0 && aOurs > 0)
      printf(" %10.0f %6.2f", lRef, aOurs / lRef);
    else
      printf(" %10s %6s", "n/a", "n/a");
  }
  printf("\n");
  // Shows each row as soon as it is measured, even when the output goes to a file or a pipe.
  fflush(stdout);
}

}  // namespace

int main() {
  // mkdtemp writes the final name into this array, so it cannot be a string literal.
  char lTemplate[] = "/tmp/bench_ambrel_XXXXXX";
  if (!mkdtemp(lTemplate)) return 1;
  std::string lDir = lTemplate;
  Write(lDir + "/page.php", "<?php echo '<html><body><pre>', internalCall('getClassement'), '</pre></body></html>';");
  Write(lDir + "/static.html", "<html><body>" + std::string(4000, 'x') + "</body></html>");
  Write(lDir + "/large.bin", std::string(kLargeStatic, 'L'));
  Write(lDir + "/large.php", "<?php header('Content-Type: application/octet-stream'); echo str_repeat('P', " +
                                 std::to_string(kLargePage) + ");");
  Write(lDir + "/opcache.php",
        "<?php echo function_exists('opcache_get_status') && @opcache_get_status(false) ? 'on' : 'off';");
  Write(lDir + "/stub.php", "<?php function internalCall($name, ...$args) { $t = '';"
                            " for ($i = 1; $i <= 30; $i++) $t .= $i . '|' . (100 + $i) . '|Team ' . $i . '|42|1:02,35\\n';"
                            " return $t; }");
  const double kSeconds = 1.5;
  const std::string kExpect = "Team 30|42";

  // Must come before the interpreter starts: the engine then freezes its list of names and refuses
  // new ones.
  CPHPSAPI::GetPHPSAPI(true)->RegisterPHPFunction("internalCall", WebFunction);
  auto* lServer = new CHTTPServer("tcp://0.0.0.0:0?netinterface=127.0.0.1");
  lServer->SetDocumentRoot(lDir.c_str());
  if (lServer->Open() != VELKORERR_Success) return 1;
  lServer->LoadDefaultPHPHandler();
  int lPort = lServer->GetPort();
  WaitUntilServing(lPort);

  std::vector<Reference> lReferences = {{"php -S", 0}, {"php -S x8", 8}};
  for (auto& lReference : lReferences) StartReference(lReference, lDir);

  printf("opcache: Ambrel %s", Fetch(lPort, "/opcache.php").c_str());
  for (auto& lReference : lReferences)
    printf(", %s %s", lReference.mName, lReference.mUp ? Fetch(lReference.mPort, "/opcache.php").c_str() : "n/a");
  printf("\n%-36s %10s", "case (req/s; ratio = Ambrel / other)", "Ambrel");
  for (auto& lReference : lReferences) printf(" %10s %6s", lReference.mName, "ratio");
  printf("\n");

  // Eight rows; with both references up that is 8 x 3 measures of 1.5 seconds, about 36 seconds.
  for (int lClients : {1, 8}) {
    for (bool lKeepAlive : {true, false}) {
      for (const char* lPath : {"/page.php", "/static.html"}) {
        std::string lExpect = strcmp(lPath, "/page.php") == 0 ? kExpect : "xxxx";
        double lOurs = Measure(lPort, lPath, lClients, lKeepAlive, kSeconds, 0, lExpect);
        std::vector<double> lRefs;
        for (auto& lReference : lReferences)
          lRefs.push_back(lReference.mUp ? Measure(lReference.mPort, lPath, lClients, lKeepAlive, kSeconds, 0, lExpect) : -1);
        // Reference figures are in the order of lReferences, with -1 for a server that is down, so
        // the columns stay under their headings.
        Print(std::string(lPath) + ", " + std::to_string(lClients) + " client(s), " +
                  (lKeepAlive ? "keep-alive" : "new connection"),
              lOurs, lRefs);
      }
    }
  }
  struct Large {
    const char* mPath;
    size_t mLength;
    const char* mName;
  } lLarge[] = {{"/large.bin", kLargeStatic, "10 MB static file, 1 client"},
                {"/large.php", kLargePage, "50 MB PHP answer, 1 client"}};
  for (const auto& lCase : lLarge) {
    // At least three transfers, as one second may not hold several of this size. The exact length
    // is the check here, so a truncated answer fails.
    double lOurs = Measure(lPort, lCase.mPath, 1, false, 1.0, lCase.mLength, "", 3);
    std::vector<double> lRefs;
    for (auto& lReference : lReferences)
      lRefs.push_back(lReference.mUp ? Measure(lReference.mPort, lCase.mPath, 1, false, 1.0, lCase.mLength, "", 3) : -1);
    Print(lCase.mName, lOurs, lRefs);
  }
  for (auto& lReference : lReferences)
    if (!lReference.mUp) printf("(%s not measured: \"php\" (php8.2-cli) did not start)\n", lReference.mName);

  // Goes by mChild and not mUp, so that a child that never served is reaped too.
  for (auto& lReference : lReferences) {
    if (lReference.mChild > 0) {
      kill(lReference.mChild, SIGTERM);
      waitpid(lReference.mChild, nullptr, 0);
    }
  }
  // The server's task must have ended before the object is released, and the directory goes last,
  // when nothing serves from it.
  lServer->Close();
  while (lServer->TaskIsRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  lServer->Release();
  std::string lClean = "rm -rf '" + lDir + "'";
  return system(lClean.c_str()) == 0 ? 0 : 1;
}
