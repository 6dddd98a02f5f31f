// PHP pages and the registered function, checked with curl and Python's urllib: arguments and
// answers, request parameters, errors, concurrency, signals and closing with requests in flight.
#include <signal.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "AmbrelPHPEngine.h"
#include "AmbrelTestHelpers.h"

using namespace ambreltest;

namespace {

// Runs a real web server on pages written into a temporary root and checks what curl and Python's
// urllib get back. The pages reach the C++ code through one registered function, WebFunction,
// whose first argument picks what it does: echo its arguments, return binary data, wait, or
// overwrite its input. A gate shared by the whole process (mutex, condition, flag and counter)
// lets a test hold the PHP thread inside a call while it looks at queued requests, static files or
// a closing server. The function is registered once, before the first page runs; each test then
// gets its own pages and server.
constexpr unsigned kBinarySize = 1u << 20;

std::string BinaryAnswer() {
  std::string lData(kBinarySize, '\0');
  // Every fifth byte, the first included, is NUL and the others run through i * 7 modulo 256: 0,
  // 7, 14, 21, 28, 0, 42. Code that treats the answer as text would stop at once. The pattern is
  // fixed, so a second call gives the expected data to compare with.
  for (unsigned i = 0; i < kBinarySize; i++) lData[i] = static_cast<char>(i % 5 == 0 ? 0 : (i * 7) & 0xff);
  return lData;
}

// A gate the test opens to let a blocked web function go on.
std::mutex gGateMutex;
std::condition_variable gGateCond;
// Read and written only under gGateMutex. It stays as set until the next OpenGate call, so a call
// that arrives at an open gate passes straight through.
bool gGateOpen = false;
// Number of "block" calls now between entry and leaving the gate. Atomic because tests poll it
// without taking the mutex.
std::atomic<int> gBlocked{0};

struct sigaction gOurAction;
// Goes from true to false and is not set back, so one bad finding in any "block" call of the
// process is still there when the signal test reads it.
std::atomic<bool> gHandlerUntouched{true};
// A signal handler may safely write this type; the count lets the test see that the handler really
// ran.
volatile sig_atomic_t gSignalsSeen = 0;
void OurHandler(int) { gSignalsSeen = gSignalsSeen + 1; }

// With a null new action sigaction only reports the current handler and changes nothing.
bool HandlerIsOurs() {
  struct sigaction lNow;
  sigaction(SIGUSR1, nullptr, &lNow);
  return lNow.sa_handler == OurHandler;
}

// The function the pages reach: the first text names what to do, as the programs' dispatchers do.
void WebFunction(int argc, void** argv, char** answer, unsigned* length) {
  // argv[0] is the name from the page and argc counts it too, so internalCall('echo') arrives with
  // argc 1. Answers are heap memory from strdup or malloc, and the function keeps no pointer to
  // them. Only the binary branches write *length; the text branches leave it alone.
  const char* lName = static_cast<const char*>(argv[0]);
  if (strcmp(lName, "echo") == 0) {
    std::string lText = std::to_string(argc);
    // A null argument is written as <null> so that it differs from an empty text, which leaves two
    // bars side by side.
    for (int i = 1; i < argc; i++) lText += argv[i] ? "|" + std::string(static_cast<char*>(argv[i])) : "|<null>";
    *answer = strdup(lText.c_str());
  } else if (strcmp(lName, "bytes") == 0) {  // the length of an argument that holds NUL bytes is lost
    *answer = strdup(std::to_string(strlen(static_cast<char*>(argv[1]))).c_str());
  } else if (strcmp(lName, "binary") == 0) {
    std::string lData = BinaryAnswer();
    *answer = static_cast<char*>(malloc(lData.size()));
    // memcpy with the size, because the data begins with a NUL byte and a string copy would be
    // empty.
    memcpy(*answer, lData.data(), lData.size());
    *length = static_cast<unsigned>(lData.size());
  } else if (strcmp(lName, "empty-binary") == 0) {
    *answer = static_cast<char*>(malloc(1));
    *length = 0;
  } else if (strcmp(lName, "nothing") == 0) {
    // answer left null, as a quit request does
  } else if (strcmp(lName, "block") == 0) {
    sigset_t lMask;
    // With a null set this only reads the mask of the calling thread, which here is the one
    // running the page.
    pthread_sigmask(SIG_BLOCK, nullptr, &lMask);
    // The program's handler in place, and its signals kept away from the PHP thread.
    if (!HandlerIsOurs() || !sigismember(&lMask, SIGUSR1) || !sigismember(&lMask, SIGTERM)) gHandlerUntouched = false;
    // Raised before the lock is taken: once a test sees 1, the PHP thread is inside this call,
    // even if it is not waiting yet.
    gBlocked++;
    std::unique_lock<std::mutex> lLock(gGateMutex);
    // The condition is tested before sleeping, so a gate opened between the count and this line is
    // not missed. While waiting the mutex is free, which lets OpenGate take it.
    gGateCond.wait(lLock, [] { return gGateOpen; });
    gBlocked--;
    *answer = strdup("unblocked");
  } else if (strcmp(lName, "scribble") == 0) {
    char* lText = static_cast<char*>(argv[1]);
    for (char* p = lText; *p; p++) *p = 'X';  // the texts are the function's own copies
    *answer = strdup(lText);
  } else {
    *answer = strdup("unknown");
  }
}

// The flag changes under the mutex, so a waiter cannot test it, miss the change and then sleep
// through the notification.
void OpenGate(bool aOpen) {
  std::lock_guard<std::mutex> lLock(gGateMutex);
  gGateOpen = aOpen;
  gGateCond.notify_all();
}

// Fixture for all PHP tests: the handler and the registration are made once for the suite, the
// root, pages and server anew for each test. Tests may add pages after the server has started, as
// case.php does.
class PhpTest : public SiteTest {
 protected:
  static void SetUpTestSuite() {
    // The program's own handler is in place before PHP starts, as in the programs.
    memset(&gOurAction, 0, sizeof(gOurAction));
    gOurAction.sa_handler = OurHandler;
    sigaction(SIGUSR1, &gOurAction, nullptr);
    CPHPSAPI* lSapi = CPHPSAPI::GetPHPSAPI(true);
    ASSERT_NE(nullptr, lSapi);
    // Both calls must give the same object: there is one per process.
    EXPECT_EQ(lSapi, CPHPSAPI::GetPHPSAPI(false));
    // Must come before any page runs, because new names are refused once the interpreter has
    // started.
    ASSERT_EQ(VELKORERR_Success, lSapi->RegisterPHPFunction("internalCall", WebFunction));
  }

  void SetUp() override {
    MakeRoot();
    // The JSON list is spread into separate arguments: ["echo","one"] becomes internalCall('echo',
    // 'one') and answers 2|one.
    Page("call.php", "<?php echo internalCall(...json_decode($_GET['args'], true));");
    Page("binary.php",
         "<?php $d = internalCall('binary'); header('Content-Type: application/octet-stream');"
         " header('Content-Disposition: attachment; filename=\"r.xls\"'); echo $d;");
    // Uploads are reported as name and MD5, as raw file bytes need not be valid UTF-8 and
    // json_encode would fail on them. The hash is taken within the page because PHP deletes the
    // temporary file when the request ends.
    Page("params.php",
         "<?php header('Content-Type: application/json');"
         " echo json_encode(['get' => $_GET, 'post' => $_POST, 'cookie' => $_COOKIE,"
         " 'method' => $_SERVER['REQUEST_METHOD'], 'uri' => $_SERVER['REQUEST_URI'],"
         " 'script' => $_SERVER['SCRIPT_NAME'], 'input' => file_get_contents('php://input'),"
         " 'files' => array_map(fn($f) => [$f['name'], md5_file($f['tmp_name'])], $_FILES)]);");
    Page("headers.php",
         "<?php echo 'partial'; http_response_code(201); header('X-Race: 42');"
         " setcookie('a', '1'); setcookie('b', '2'); echo ' done';");
    Page("fatal.php", "<?php echo 'before'; undefined_function_xyz();");
    Page("badarg.php", "<?php echo internalCall('echo', [1, 2]);");
    // The recursion has no end and passes through the built-in array_map, so it uses native stack
    // as well as PHP memory at each level. The stack has to last until the memory limit is
    // reached.
    Page("runaway.php",
         "<?php function f($n) { return array_map('f', [$n + 1]); } f(0);");
    Page("block.php", "<?php echo internalCall('block');");
    Page("static.txt", "static text");
    Serve();
  }
  // Opening first lets a call still held at the gate go on before the base class cleans up;
  // closing last gives the next test a shut gate.
  void TearDown() override {
    OpenGate(true);
    SiteTest::TearDown();
    OpenGate(false);
  }
  void Page(const std::string& aName, const std::string& aText) { vtest::WriteFile(cRoot + "/" + aName, aText); }
  // call.php with its arguments given as a JSON list.
  std::string Call(const std::string& aJsonArgs) {
    // -G puts the data into the query string, and --data-urlencode escapes the quotes, spaces and
    // bars of the JSON.
    return Curl(cDir, cBase + "/call.php", "-G --data-urlencode " + vtest::ShellQuote("args=" + aJsonArgs)).mBody;
  }
};

TEST_F(PhpTest, InternalCallPassesItsArgumentsAndReturnsTheAnswer) {
  struct Case {
    const char* mArgs;
    const char* mAnswer;
  } lCases[] = {
      {R"(["echo"])", "1"},
      {R"(["echo", "one"])", "2|one"},
      {R"(["echo", "a", "b c", "", "d|e", "f", "g", "h", "i", "j", "k", "l", "m", "n"])",
       "14|a|b c||d|e|f|g|h|i|j|k|l|m|n"},
      {R"(["echo", null, "x"])", "3|<null>|x"},        // a PHP null is a null text
      {R"(["echo", 12, 2.5, true, false])", "5|12|2.5|1|"},  // scalars as PHP writes them
      {R"(["echo", "\u00e9t\u00e9"])", "2|\xc3\xa9t\xc3\xa9"},
      {R"(["nothing"])", ""},  // no answer at all: an empty string
      {R"(["empty-binary"])", ""},
      {R"(["scribble", "abc"])", "XXX"},
  };
  // The leading count tells apart texts that contain the separator: "d|e" is one argument, so that
  // row gives 14 and not 15. PHP turns true into "1" and false into an empty text, hence the bar
  // at the end of "5|12|2.5|1|".
  for (const auto& lCase : lCases) EXPECT_EQ(lCase.mAnswer, Call(lCase.mArgs)) << lCase.mArgs;

  // PHP function names ignore case; a name arrives as written.
  Page("case.php", "<?php echo INTERNALCALL('echo', 'x'), ' ', internalcall('echo');");
  EXPECT_EQ("2|x 1", Curl(cDir, cBase + "/case.php").mBody);
  // The same literal passed twice is still intact after the function scribbled on its copy.
  Page("shared.php", "<?php $s = 'abc'; internalCall('scribble', $s); echo $s, internalCall('echo', $s);");
  // The page prints abc and then 2|abc; a write into PHP's own string would show XXX instead.
  EXPECT_EQ("abc2|abc", Curl(cDir, cBase + "/shared.php").mBody);
  // The doubled backslash leaves \0 for PHP to turn into a NUL, so the argument has five bytes and
  // strlen finds two.
  Page("nul.php", "<?php echo internalCall('bytes', \"ab\\0cd\");");
  EXPECT_EQ("2", Curl(cDir, cBase + "/nul.php").mBody);  // texts end at their first NUL
}

TEST_F(PhpTest, BinaryAnswerArrivesByteForByte) {
  Reply lReply = Curl(cDir, cBase + "/binary.php");
  EXPECT_EQ(200, lReply.mStatus);
  EXPECT_EQ("application/octet-stream", lReply.mContentType);
  ASSERT_EQ(kBinarySize, lReply.mBody.size());
  // Compared as a plain bool, so a mismatch does not print a megabyte of binary data twice.
  EXPECT_TRUE(lReply.mBody == BinaryAnswer());
  EXPECT_NE(std::string::npos, lReply.mHeaders.find("Content-Disposition: attachment; filename=\"r.xls\""));
}

TEST_F(PhpTest, GetPostCookiesAndUploadsReachThePage) {
  // Checked with Python's own JSON parser, so that our reading of the answer plays no part.
  std::string lUpload = cDir.File("upload.bin");
  // The explicit length 8 keeps the bytes after the NUL; without it the text would end after "up".
  // The file has 300008 bytes.
  vtest::WriteFile(lUpload, std::string("up\0load\xff", 8) + std::string(300000, 'z'));
  std::string lBig(20000, 'q');  // above the HTTP library's own limit for parsed forms
  // json_encode writes an empty PHP array as [] and one with text keys as an object, so the JSON
  // body case expects an empty list in d['post'] while the form cases expect dicts.
  struct Case {
    std::string mCurl;
    std::string mCheck;  // Python expression over d (the decoded answer)
  } lCases[] = {
      {vtest::ShellQuote(cBase + "/params.php?a=1&arr[]=x&arr[]=y&u=%C3%A9&z=%00q"),
       "d['get']=={'a':'1','arr':['x','y'],'u':'\\u00e9','z':'\\x00q'} and d['method']=='GET'"
       " and d['script']=='/params.php' and d['uri'].startswith('/params.php?a=1')"},
      {"-d 'p=1&q=two+words&r[k]=v' " + vtest::ShellQuote(cBase + "/params.php?g=1"),
       "d['post']=={'p':'1','q':'two words','r':{'k':'v'}} and d['get']=={'g':'1'} and d['method']=='POST'"},
      {"-d big=" + lBig + " " + vtest::ShellQuote(cBase + "/params.php"), "d['post']=={'big':'" + lBig + "'}"},
      {"-H 'Content-Type: application/json' --data-binary '{\"k\":[1,2]}' " + vtest::ShellQuote(cBase + "/params.php"),
       "d['input']=='{\"k\":[1,2]}' and d['post']==[]"},
      {"-b 'c1=v1; c2=v2' " + vtest::ShellQuote(cBase + "/params.php"), "d['cookie']=={'c1':'v1','c2':'v2'}"},
      {"-F f1=one -F " + vtest::ShellQuote("file=@" + lUpload) + " " + vtest::ShellQuote(cBase + "/params.php"),
       "d['post']=={'f1':'one'} and d['files']=={'file':['upload.bin',__import__('hashlib').md5(open(" +
           vtest::ShellQuote(lUpload) + ",'rb').read()).hexdigest()]}"},
  };
  for (const auto& lCase : lCases) {
    std::string lBodyFile = cDir.File("answer.json");
    int lStatus = 0;
    vtest::RunCommand("curl -s -o " + vtest::ShellQuote(lBodyFile) + " " + lCase.mCurl, &lStatus);
    // Without -f curl exits with 0 even for an HTTP error, so this shows only that a transfer took
    // place; the Python check judges the content.
    ASSERT_EQ(0, lStatus) << lCase.mCurl;
    // The quoted file name serves as a Python string literal here, and the finished program is
    // quoted once more for the shell. An answer that is not JSON makes Python fail, which also
    // gives a nonzero status.
    std::string lCheck = "import json,sys; d=json.load(open(" + vtest::ShellQuote(lBodyFile) +
                         ")); sys.exit(0 if (" + lCase.mCheck + ") else 1)";
    vtest::RunCommand(vtest::ShellQuote(vtest::PythonPath()) + " -c " + vtest::ShellQuote(lCheck), &lStatus);
    EXPECT_EQ(0, lStatus) << lCase.mCurl << "\n" << vtest::ReadFile(lBodyFile).substr(0, 2000);
  }
}

TEST_F(PhpTest, HeadersStatusAndCookiesSetByThePage) {
  Reply lReply = Curl(cDir, cBase + "/headers.php");
  EXPECT_EQ(201, lReply.mStatus);  // set after output: the body is buffered whole
  EXPECT_EQ("partial done", lReply.mBody);
  EXPECT_EQ("text/html; charset=UTF-8", lReply.mContentType);
  EXPECT_NE(std::string::npos, lReply.mHeaders.find("X-Race: 42"));
  // Both cookies must arrive: the second Set-Cookie header may not replace the first, as a
  // repeated ordinary header would.
  EXPECT_NE(std::string::npos, lReply.mHeaders.find("Set-Cookie: a=1"));
  EXPECT_NE(std::string::npos, lReply.mHeaders.find("Set-Cookie: b=2"));
  EXPECT_EQ(std::string::npos, lReply.mHeaders.find("X-Powered-By"));
}

TEST_F(PhpTest, ErrorsInPagesGiveAnErrorResponseAndServingGoesOn) {
  vtest::LogCapture lLog;
  struct Case {
    const char* mPath;
    const char* mLogged;
  } lCases[] = {
      {"/fatal.php", "undefined_function_xyz"},
      {"/badarg.php", "array given"},  // an array argument is a TypeError
      {"/runaway.php", "Allowed memory size"},  // ends in PHP's memory limit, not a crash
  };
  for (const auto& lCase : lCases) {
    Reply lReply = Curl(cDir, cBase + lCase.mPath);
    EXPECT_EQ(500, lReply.mStatus) << lCase.mPath;
    // PHP's error messages name the script's full path, so the root in the body would mean that
    // the message had reached the browser.
    EXPECT_EQ(std::string::npos, lReply.mBody.find(cRoot)) << lCase.mPath;  // no paths shown to the browser
    EXPECT_TRUE(lLog.Contains(lCase.mLogged)) << lCase.mPath;
    // A normal call after each failure shows that the interpreter has recovered and still serves
    // requests.
    EXPECT_EQ("2|ok", Call(R"(["echo", "ok"])")) << "after " << lCase.mPath;
  }
}

TEST_F(PhpTest, ManyConcurrentClientsGetTheirOwnAnswers) {
  // For n = 5 the page gives 5:3|5|xxxxx. The number appears twice and also sets the length, so an
  // answer mixed up with another request's does not match.
  Page("mix.php", "<?php echo $_GET['n'], ':', internalCall('echo', $_GET['n'], str_repeat('x', (int)$_GET['n']));");
  std::string lScript = cDir.File("clients.py");
  vtest::WriteFile(lScript,
                   "import sys, urllib.request, concurrent.futures\n"
                   "base = sys.argv[1]\n"
                   "def one(i):\n"
                   "    n = i % 97\n"
                   "    if i % 3 == 0:\n"
                   "        body = urllib.request.urlopen(base + '/static.txt', timeout=60).read().decode()\n"
                   "        return body == 'static text'\n"
                   "    body = urllib.request.urlopen(base + '/mix.php?n=%d' % n, timeout=60).read().decode()\n"
                   "    return body == '%d:3|%d|%s' % (n, n, 'x' * n)\n"
                   "with concurrent.futures.ThreadPoolExecutor(24) as pool:\n"
                   "    results = list(pool.map(one, range(600)))\n"
                   "print(sum(results), len(results))\n");
  std::string lOut = vtest::RunCommand(vtest::ShellQuote(vtest::PythonPath()) + " " + vtest::ShellQuote(lScript) + " " + vtest::ShellQuote(cBase));
  // Of the 600 requests 200 fetch the static file and 400 run the page, up to 24 at a time. The
  // first number counts correct bodies; an exception in a client ends the script before it prints.
  EXPECT_EQ("600 600\n", lOut);
}

TEST_F(PhpTest, ASlowFunctionHoldsOtherPagesButNotStaticFiles) {
  OpenGate(false);
  auto lSlow = std::async(std::launch::async, [&] { return Curl(cDir, cBase + "/block.php"); });
  // The slow page must hold the PHP thread before the second request is sent, or that one could
  // run first.
  ASSERT_TRUE(WaitFor([] { return gBlocked.load() == 1; }));
  auto lOther = std::async(std::launch::async, [&] { return Call(R"(["echo", "later"])"); });
  // The count covers waiting requests and not the one being run, so one blocked and one waiting
  // give 1.
  ASSERT_TRUE(WaitFor([] { return ambrel::PHPEngineQueued() == 1; }));

  Reply lStatic = Curl(cDir, cBase + "/static.txt");  // answered while PHP is busy
  EXPECT_EQ("static text", lStatic.mBody);
  // The gate is still shut, so the second page must have no answer yet.
  EXPECT_EQ(std::future_status::timeout, lOther.wait_for(std::chrono::milliseconds(300)));

  // Must come before the get calls, which wait for answers that cannot arrive while the gate is
  // shut.
  OpenGate(true);
  EXPECT_EQ("unblocked", lSlow.get().mBody);
  EXPECT_EQ("2|later", lOther.get());
}

TEST_F(PhpTest, PHPLeavesTheProgramsSignalHandlersAlone) {
  EXPECT_EQ("2|x", Call(R"(["echo", "x"])"));
  EXPECT_EQ(500, Curl(cDir, cBase + "/fatal.php").mStatus);  // a bailout on the way
  // Opened beforehand, so that "block" makes its signal checks on the PHP thread and returns
  // without waiting.
  OpenGate(true);
  EXPECT_EQ("unblocked", Curl(cDir, cBase + "/block.php").mBody);  // checks during a request
  EXPECT_TRUE(gHandlerUntouched.load());
  EXPECT_TRUE(HandlerIsOurs());
  int lBefore = gSignalsSeen;
  // raise returns only after the handler has run in this thread, so the counter can be read at
  // once.
  raise(SIGUSR1);
  EXPECT_EQ(lBefore + 1, gSignalsSeen);
}

TEST_F(PhpTest, CloseWithRequestsInFlightAnswersThemAndLeavesNoThread) {
  // One less than now, since the fixture's own server is still counted; closing it must bring the
  // registry down to this number.
  uint32_t lRegistryBefore = Velkor_GetLiveThreadCount() - 1;
  CloseAndRelease(cServer);
  cServer = nullptr;
  ASSERT_TRUE(WaitFor([&] { return Velkor_GetLiveThreadCount() == lRegistryBefore; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // its thread ends after the object
  // Baseline with no server running, compared again after the second server has closed.
  int lThreadsBefore = CountThreads();

  CHTTPServer* lServer = StartServer(cRoot);
  std::string lBase = Base(lServer);
  OpenGate(false);
  auto lSlow = std::async(std::launch::async, [&] { return Curl(cDir, lBase + "/block.php"); });
  ASSERT_TRUE(WaitFor([] { return gBlocked.load() == 1; }));
  auto lQueued = std::async(std::launch::async, [&] {
    return Curl(cDir, lBase + "/call.php", "-G --data-urlencode " + vtest::ShellQuote("args=[\"echo\",\"q\"]"));
  });
  // One request is now inside PHP and one behind it, so Close meets both kinds of unfinished work.
  ASSERT_TRUE(WaitFor([] { return ambrel::PHPEngineQueued() == 1; }));  // waiting for the PHP thread

  // Close returns without waiting for the requests; the gate is still shut, so the task must go on
  // running.
  EXPECT_EQ(VELKORERR_Success, lServer->Close());
  EXPECT_TRUE(lServer->TaskIsRunning());  // still answering
  OpenGate(true);
  EXPECT_TRUE(WaitFor([&] { return !lServer->TaskIsRunning(); }));
  // Released only after the task has stopped, because the wait above still uses the object.
  lServer->Release();
  Reply lSlowReply = lSlow.get();
  EXPECT_EQ(200, lSlowReply.mStatus);
  EXPECT_EQ("unblocked", lSlowReply.mBody);
  EXPECT_EQ("2|q", lQueued.get().mBody);
  EXPECT_TRUE(WaitFor([&] { return Velkor_GetLiveThreadCount() == lRegistryBefore; }));
  EXPECT_TRUE(WaitFor([&] { return CountThreads() == lThreadsBefore; })) << CountThreads() << " vs " << lThreadsBefore;

  // PHP stays loaded: a new server runs pages again at once.
  cServer = StartServer(cRoot);
  // Call builds its address from cBase, which must follow the new server.
  cBase = Base(cServer);
  EXPECT_EQ("2|again", Call(R"(["echo", "again"])"));
}

TEST_F(PhpTest, NewNamesAreRefusedOnceThePHPInterpreterRuns) {
  vtest::LogCapture lLog;
  // Makes sure a page has run even when this test is run alone; before that a new name could still
  // be accepted.
  EXPECT_EQ("1", Call(R"(["echo"])"));  // the interpreter has started
  CPHPSAPI* lSapi = CPHPSAPI::GetPHPSAPI(false);
  EXPECT_EQ(VELKORERR_Failure, lSapi->RegisterPHPFunction("laterFunction", WebFunction));
  // A name that is already registered may be registered again while the interpreter runs.
  EXPECT_EQ(VELKORERR_Success, lSapi->RegisterPHPFunction("internalCall", WebFunction));
  EXPECT_EQ(VELKORERR_Failure, lSapi->RegisterPHPFunction("bad name()", WebFunction));
}

}  // namespace
