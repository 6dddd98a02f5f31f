// PHP interpreter thread, our SAPI module and the registered PHP functions.
#include "AmbrelPHPEngine.h"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "CPHPSAPI.h"
#include "CThread.h"
#include "VelkorLog.h"

#include <php.h>
#include <SAPI.h>
#include <php_main.h>
#include <php_variables.h>
#include <zend_atomic.h>
#include <zend_ini.h>
#include <zend_exceptions.h>
#include <zend_signal.h>

#if defined(__SANITIZE_ADDRESS__)
#define AMBREL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define AMBREL_SANITIZED 1
#endif
#endif

namespace ambrel {
namespace {

// A runaway page (deep recursion through internal callbacks) must end in PHP's memory-limit error,
// not overflow the C stack; PHP 8.2 has no stack guard of its own. Reserved lazily by the kernel.
constexpr size_t kPHPStackSize = 512u * 1024u * 1024u;

// Settings of our own, parsed after php.ini so that they win over the machine's configuration.
const char kIniEntries[] =
    "html_errors=0\n"
    "display_errors=0\n"
    "display_startup_errors=0\n"
    "log_errors=1\n"
    "error_log=\n"
    "output_buffering=On\n"  // whole-body buffering: header() works after output
    "implicit_flush=0\n"
    // PHP's own timer would count the CPU time of every thread of the program: the time limit is
    // kept by our watchdog on the wall clock (see OnUpdateTimeLimit).
    "max_execution_time=0\n"
    "max_input_time=-1\n"
    "memory_limit=128M\n"
    "register_argc_argv=0\n"
    "expose_php=0\n";

// Sentinel for "the function did not write the answer length": the answer is then a text.
constexpr unsigned kNoLength = UINT_MAX;

using Clock = std::chrono::steady_clock;

struct Job {
  PHPRequest mRequest;
  PHPResponse mResponse;
  PHPLimits mLimits;
  const void* mOwner = nullptr;
  // PHP thread only.
  size_t mBodyOffset = 0;
  bool mHeadersSeen = false;
  // Mutable copies: PHP may write into the char* fields of its request info.
  std::string mMethod, mTarget, mQuery, mScriptFile, mCookie;
  // Under gQueueMutex.
  enum State { kQueued, kRunning, kDone } mState = kQueued;
  Clock::time_point mQueuedAt;
  bool mHasDeadline = false;
  Clock::time_point mDeadline;
  bool mTimedOut = false;  // the watchdog interrupted it
  std::condition_variable mWake;  // its waiter: the job is done, or its wait is cancelled
};

// --- registered functions (any thread) ---
std::mutex gFunctionMutex;
std::map<std::string, PHPWebFunction>& Functions() {  // lower-case name -> function
  static auto* lFunctions = new std::map<std::string, PHPWebFunction>();
  return *lFunctions;
}
std::vector<std::string>& FunctionNames() {  // names as registered, in order
  static auto* lNames = new std::vector<std::string>();
  return *lNames;
}
bool gModuleStarted = false;  // under gFunctionMutex once set; only the PHP thread sets it
bool gModuleFailed = false;

std::string Lower(const std::string& aText) {
  std::string lOut(aText);
  std::transform(lOut.begin(), lOut.end(), lOut.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lOut;
}

// --- thread and queue ---
std::mutex gLifeMutex;  // Acquire/Release
int gUsers = 0;

// Everything below lives on the heap for good: a page abandoned at shutdown may still be running
// while the program exits, and must not meet destroyed objects.
std::mutex& gQueueMutex = *new std::mutex();
std::condition_variable& gQueueCond = *new std::condition_variable();  // wakes the PHP thread
std::condition_variable& gExitCond = *new std::condition_variable();   // the PHP thread ended
std::condition_variable& gWatchCond = *new std::condition_variable();  // wakes the watchdog
std::deque<std::shared_ptr<Job>>& gQueue = *new std::deque<std::shared_ptr<Job>>();
std::shared_ptr<Job>& gCurrent = *new std::shared_ptr<Job>();  // the page being run
bool gAccepting = false;
bool gStop = false;
bool gThreadAlive = false;   // the PHP thread runs (maybe a page abandoned by the last Release)
bool gJoinable = false;      // and was not detached
unsigned gGeneration = 0;    // of the PHP thread; its watchdog ends with it
pthread_t gThread;
pthread_t gWatchdog;

// The interrupt is repeated while the page still runs, so that shutdown functions and destructors
// cannot loop for ever either.
constexpr auto kInterruptRepeat = std::chrono::milliseconds(500);
// The watchdog and the waiting HTTP threads look at the clock this often rather than being woken
// at every page's start: a page's time is counted in seconds.
constexpr auto kPoll = std::chrono::milliseconds(100);
// What Release waits for a page still running before it leaves it.
constexpr auto kReleaseWait = std::chrono::milliseconds(1000);

// State of the request being run, PHP thread only.
Job* gRunning = nullptr;
char* gPendingAnswer = nullptr;  // an answer not yet handed to PHP when a bailout struck

// --- SAPI callbacks (PHP thread) ---
size_t SapiUbWrite(const char* aText, size_t aLength) {
  if (!gRunning) return aLength;
  PHPResponse& lResponse = gRunning->mResponse;
  uint64_t lMax = gRunning->mLimits.mMaxAnswerBytes;
  if (!lResponse.mTooLarge && (lMax == 0 || lResponse.mBody.size() + aLength <= lMax)) {
    lResponse.mBody.append(aText, aLength);
    return aLength;
  }
  // The whole answer is held until the page ends: a page must not make it grow without bound.
  // Ended as when a client leaves (output off, then a bailout unless the page ignores aborts).
  if (!lResponse.mTooLarge) {
    lResponse.mTooLarge = true;
    std::string().swap(lResponse.mBody);
  }
  php_handle_aborted_connection();
  return 0;
}

void SapiFlush(void*) {}

int SapiSendHeaders(sapi_headers_struct* aHeaders) {
  if (!gRunning) return SAPI_HEADER_SENT_SUCCESSFULLY;
  PHPResponse& lResponse = gRunning->mResponse;
  gRunning->mHeadersSeen = true;
  lResponse.mStatus = aHeaders->http_response_code ? aHeaders->http_response_code : 200;
  lResponse.mHeaders.clear();
  zend_llist_position lPos;
  for (auto* lHeader = static_cast<sapi_header_struct*>(zend_llist_get_first_ex(&aHeaders->headers, &lPos));
       lHeader; lHeader = static_cast<sapi_header_struct*>(zend_llist_get_next_ex(&aHeaders->headers, &lPos))) {
    std::string lLine(lHeader->header, lHeader->header_len);
    size_t lColon = lLine.find(':');
    if (lColon == std::string::npos) continue;
    std::string lValue = lLine.substr(lColon + 1);
    size_t lStart = lValue.find_first_not_of(" \t");
    lValue = lStart == std::string::npos ? std::string() : lValue.substr(lStart);
    lResponse.mHeaders.emplace_back(lLine.substr(0, lColon), lValue);
  }
  return SAPI_HEADER_SENT_SUCCESSFULLY;
}

void SapiSendHeader(sapi_header_struct*, void*) {}

size_t SapiReadPost(char* aBuffer, size_t aCount) {
  if (!gRunning) return 0;
  const std::string& lBody = gRunning->mRequest.mBody;
  size_t lLeft = lBody.size() - std::min(gRunning->mBodyOffset, lBody.size());
  size_t lCount = std::min(aCount, lLeft);
  memcpy(aBuffer, lBody.data() + gRunning->mBodyOffset, lCount);
  gRunning->mBodyOffset += lCount;
  return lCount;
}

char* SapiReadCookies() {
  if (!gRunning || gRunning->mCookie.empty()) return nullptr;
  return gRunning->mCookie.data();
}

void Register(const char* aName, const std::string& aValue, zval* aArray) {
  php_register_variable_safe(aName, aValue.c_str(), aValue.size(), aArray);
}

void SapiRegisterVariables(zval* aArray) {
  if (!gRunning) return;
  const PHPRequest& lRequest = gRunning->mRequest;
  for (const auto& lHeader : lRequest.mHeaders) {
    std::string lName = "HTTP_";
    for (unsigned char c : lHeader.first) lName += c == '-' ? '_' : static_cast<char>(std::toupper(c));
    if (lName == "HTTP_CONTENT_TYPE" || lName == "HTTP_CONTENT_LENGTH") continue;
    Register(lName.c_str(), lHeader.second, aArray);
  }
  Register("SERVER_SOFTWARE", "Ambrel", aArray);
  Register("SERVER_PROTOCOL", "HTTP/1.1", aArray);
  Register("GATEWAY_INTERFACE", "CGI/1.1", aArray);
  Register("REQUEST_METHOD", lRequest.mMethod, aArray);
  Register("REQUEST_URI", lRequest.mTarget, aArray);
  Register("QUERY_STRING", lRequest.mQuery, aArray);
  Register("SCRIPT_NAME", lRequest.mScriptName, aArray);
  Register("PHP_SELF", lRequest.mScriptName, aArray);
  Register("SCRIPT_FILENAME", lRequest.mScriptFile, aArray);
  Register("DOCUMENT_ROOT", lRequest.mDocumentRoot, aArray);
  Register("REMOTE_ADDR", lRequest.mRemoteAddr, aArray);
  Register("REMOTE_PORT", std::to_string(lRequest.mRemotePort), aArray);
  Register("SERVER_ADDR", lRequest.mServerAddr, aArray);
  Register("SERVER_NAME", lRequest.mServerAddr, aArray);
  Register("SERVER_PORT", std::to_string(lRequest.mServerPort), aArray);
  if (!lRequest.mContentType.empty()) Register("CONTENT_TYPE", lRequest.mContentType, aArray);
  if (lRequest.mMethod == "POST" || !lRequest.mBody.empty())
    Register("CONTENT_LENGTH", std::to_string(lRequest.mBody.size()), aArray);
}

void SapiLogMessage(const char* aMessage, int) { LogSystem("%s", aMessage); }  // "PHP Warning:  ..."

// --- the registered PHP functions ---
ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(gArgInfo, 0, 1, IS_STRING, 0)
ZEND_ARG_TYPE_INFO(0, name, IS_STRING, 0)
ZEND_ARG_VARIADIC_INFO(0, args)
ZEND_END_ARG_INFO()

PHPWebFunction LookUp(zend_string* aFunctionName) {
  std::lock_guard<std::mutex> lLock(gFunctionMutex);
  auto lIt = Functions().find(Lower(std::string(ZSTR_VAL(aFunctionName), ZSTR_LEN(aFunctionName))));
  return lIt == Functions().end() ? nullptr : lIt->second;
}

// Calls the C function; no PHP call in here, so no bailout can skip a destructor.
bool CallFunction(PHPWebFunction aFunction, int aArgc, void** aArgv, char** aAnswer, unsigned* aLength) {
  try {
    aFunction(aArgc, aArgv, aAnswer, aLength);
    return true;
  } catch (...) {
    return false;
  }
}

// Every registered name lands here; PHP memory only (efree-d or released with the request), and
// the pending answer is freed after the request should a bailout strike while it is copied.
void FunctionHandler(INTERNAL_FUNCTION_PARAMETERS) {
  zend_string* lName = nullptr;
  zval* lArgs = nullptr;
  int lArgCount = 0;
  ZEND_PARSE_PARAMETERS_START(1, -1)
    Z_PARAM_STR(lName)
    Z_PARAM_VARIADIC('*', lArgs, lArgCount)
  ZEND_PARSE_PARAMETERS_END();

  PHPWebFunction lFunction = LookUp(execute_data->func->common.function_name);
  if (!lFunction) {
    zend_throw_exception(zend_ce_exception, "function not registered", 0);
    RETURN_THROWS();
  }
  int lArgc = lArgCount + 1;
  // Private copies: the function gets writable texts that share nothing with PHP's variables.
  auto** lTexts = static_cast<zend_string**>(ecalloc(lArgc, sizeof(zend_string*)));
  auto** lArgv = static_cast<void**>(ecalloc(lArgc, sizeof(void*)));
  lTexts[0] = zend_string_init(ZSTR_VAL(lName), ZSTR_LEN(lName), 0);
  bool lFailed = false;
  for (int i = 0; i < lArgCount && !lFailed; i++) {
    zval* lArg = &lArgs[i];
    ZVAL_DEREF(lArg);
    if (Z_TYPE_P(lArg) == IS_NULL) continue;  // a null argument stays a null pointer
    if (Z_TYPE_P(lArg) == IS_ARRAY) {
      zend_argument_type_error(i + 2, "must be a scalar or Stringable, array given");
      lFailed = true;
      break;
    }
    zend_string* lText = zval_try_get_string(lArg);
    if (!lText) {
      lFailed = true;
      break;
    }
    lTexts[i + 1] = zend_string_init(ZSTR_VAL(lText), ZSTR_LEN(lText), 0);
    zend_string_release(lText);
  }
  for (int i = 0; i < lArgc; i++) lArgv[i] = lTexts[i] ? ZSTR_VAL(lTexts[i]) : nullptr;

  char* lAnswer = nullptr;
  unsigned lLength = kNoLength;
  bool lCalled = !lFailed && CallFunction(lFunction, lArgc, lArgv, &lAnswer, &lLength);
  for (int i = 0; i < lArgc; i++)
    if (lTexts[i]) zend_string_release(lTexts[i]);
  efree(lTexts);
  efree(lArgv);
  if (lFailed) RETURN_THROWS();
  if (!lCalled) {
    free(lAnswer);
    zend_throw_exception(zend_ce_exception, "internal error in the called function", 0);
    RETURN_THROWS();
  }
  if (!lAnswer) RETURN_EMPTY_STRING();  // a function that answers nothing (e.g. a quit request)
  gPendingAnswer = lAnswer;
  size_t lSize = lLength == kNoLength ? strlen(lAnswer) : lLength;
  RETVAL_STRINGL(lAnswer, lSize);
  gPendingAnswer = nullptr;
  free(lAnswer);
}

zend_function_entry* gFunctionEntries = nullptr;

zend_module_entry gModuleEntry = {
    STANDARD_MODULE_HEADER,
    "ambrel",
    nullptr,  // functions: filled in at start-up
    nullptr, nullptr, nullptr, nullptr, nullptr,
    "1.0",
    STANDARD_MODULE_PROPERTIES};

// PHP marks a HEAD request "headers only" and then drops the output; we run it as GET would, so
// that the answer carries the length GET would get.
int SapiActivate() {
  SG(request_info).headers_only = 0;
  return SUCCESS;
}

int SapiStartup(sapi_module_struct* aModule) {
  return php_module_startup(aModule, &gModuleEntry) == SUCCESS ? SUCCESS : FAILURE;
}

sapi_module_struct gSapi;

void StartModule() {
  {
    std::lock_guard<std::mutex> lLock(gFunctionMutex);
    const auto& lNames = FunctionNames();
    gFunctionEntries = static_cast<zend_function_entry*>(calloc(lNames.size() + 1, sizeof(zend_function_entry)));
    for (size_t i = 0; i < lNames.size(); i++) {
      gFunctionEntries[i].fname = strdup(lNames[i].c_str());
      gFunctionEntries[i].handler = FunctionHandler;
      gFunctionEntries[i].arg_info = reinterpret_cast<const zend_internal_arg_info*>(gArgInfo);
      gFunctionEntries[i].num_args = static_cast<uint32_t>(sizeof(gArgInfo) / sizeof(gArgInfo[0]) - 1);
      gFunctionEntries[i].flags = 0;
    }
    gModuleEntry.functions = gFunctionEntries;
    gModuleStarted = true;  // names are frozen from here on
  }
  memset(&gSapi, 0, sizeof(gSapi));
  gSapi.name = const_cast<char*>("ambrel");
  gSapi.pretty_name = const_cast<char*>("Ambrel embedded web server");
  gSapi.startup = SapiStartup;
  gSapi.shutdown = php_module_shutdown_wrapper;
  gSapi.activate = SapiActivate;
  gSapi.ub_write = SapiUbWrite;
  gSapi.flush = SapiFlush;
  gSapi.sapi_error = php_error;
  gSapi.send_headers = SapiSendHeaders;
  gSapi.send_header = SapiSendHeader;
  gSapi.read_post = SapiReadPost;
  gSapi.read_cookies = SapiReadCookies;
  gSapi.register_server_variables = SapiRegisterVariables;
  gSapi.log_message = SapiLogMessage;
  gSapi.php_ini_ignore_cwd = 1;  // never pick up a php.ini from the program's directory
#ifdef AMBREL_SANITIZED
  // PHP loads the shared extensions of the machine's configuration with RTLD_DEEPBIND, which the
  // sanitizer runtime refuses: sanitized builds run with the built-in extensions only.
  gSapi.php_ini_ignore = 1;
#endif
  gSapi.phpinfo_as_text = 0;

  zend_signal_startup();
  sapi_startup(&gSapi);
  gSapi.ini_entries = strdup(kIniEntries);  // sapi_startup clears it
  if (gSapi.startup(&gSapi) != SUCCESS) {
    LogSystem("Ambrel: the PHP interpreter did not start");
    gModuleFailed = true;
    return;
  }
  SG(options) |= SAPI_OPTION_NO_CHDIR;  // chdir would move every thread of the program
  // PHP must not install its own handlers for the program's signals around each request.
  SIGG(reset) = 0;
}

// The page's time runs from the moment its time limit is set (our start of each request, then
// set_time_limit() or ini_set() by the page); PHP thread, under no lock of ours.
void SetDeadline(zend_long aSeconds) {
  {
    std::lock_guard<std::mutex> lLock(gQueueMutex);
    if (!gCurrent || gCurrent.get() != gRunning) return;
    gCurrent->mHasDeadline = aSeconds > 0;
    if (aSeconds > 0) gCurrent->mDeadline = Clock::now() + std::chrono::seconds(aSeconds);
  }
}

// Replaces PHP's handler of max_execution_time, which would arm a CPU-time timer for the whole
// process (and, past it, end the program). EG(timeout_seconds) stays right for PHP's message.
ZEND_INI_MH(OnUpdateTimeLimit) {
  (void)entry;
  (void)mh_arg1;
  (void)mh_arg2;
  (void)mh_arg3;
  zend_long lSeconds = ZEND_ATOL(ZSTR_VAL(new_value));
  EG(timeout_seconds) = lSeconds;
  if (stage == ZEND_INI_STAGE_RUNTIME) SetDeadline(lSeconds);
  return SUCCESS;
}

void InstallTimeLimitHook() {
  auto* lEntry = static_cast<zend_ini_entry*>(
      zend_hash_str_find_ptr(EG(ini_directives), "max_execution_time", sizeof("max_execution_time") - 1));
  VELKOR_ASSERT(lEntry);
  if (lEntry) lEntry->on_modify = OnUpdateTimeLimit;
}

void RunJob(Job& aJob) {
  PHPResponse& lResponse = aJob.mResponse;
  const PHPRequest& lRequest = aJob.mRequest;
  lResponse = PHPResponse();
  aJob.mMethod = lRequest.mMethod;
  aJob.mTarget = lRequest.mTarget;
  aJob.mQuery = lRequest.mQuery;
  aJob.mScriptFile = lRequest.mScriptFile;
  for (const auto& lHeader : lRequest.mHeaders)
    if (strcasecmp(lHeader.first.c_str(), "Cookie") == 0) aJob.mCookie = lHeader.second;

  gRunning = &aJob;
  SG(server_context) = &aJob;  // must not be null, or PHP reads no body and no cookie
  SG(request_info).request_method = aJob.mMethod.c_str();
  SG(request_info).query_string = aJob.mQuery.data();
  SG(request_info).request_uri = aJob.mTarget.data();
  SG(request_info).path_translated = aJob.mScriptFile.data();
  SG(request_info).content_type = lRequest.mContentType.empty() ? nullptr : lRequest.mContentType.c_str();
  SG(request_info).content_length = static_cast<zend_long>(lRequest.mBody.size());
  SG(request_info).headers_only = 0;
  SG(request_info).no_headers = 0;
  SG(request_info).proto_num = 1001;
  SG(sapi_headers).http_response_code = 200;
  EG(timeout_seconds) = 0;
  zend_atomic_bool_store(&EG(timed_out), false);
  zend_atomic_bool_store(&EG(vm_interrupt), false);

  if (php_request_startup() == SUCCESS) {
    std::string lLimit = std::to_string(aJob.mLimits.mExecutionSeconds);
    zend_string* lName = zend_string_init("max_execution_time", sizeof("max_execution_time") - 1, 0);
    zend_alter_ini_entry_chars(lName, lLimit.c_str(), lLimit.size(), ZEND_INI_SYSTEM, ZEND_INI_STAGE_RUNTIME);
    zend_string_release(lName);
    zend_file_handle lHandle;
    zend_stream_init_filename(&lHandle, aJob.mScriptFile.c_str());
    zend_try {
      php_execute_script(&lHandle);
    }
    zend_end_try();
    zend_destroy_file_handle(&lHandle);
    php_request_shutdown(nullptr);  // flushes the output and sends the headers
  } else {
    LogSystem("Ambrel: PHP request start-up failed for %s", aJob.mScriptFile.c_str());
  }
  free(gPendingAnswer);
  gPendingAnswer = nullptr;
  if (!aJob.mHeadersSeen) {
    lResponse.mStatus = 500;
    lResponse.mHeaders.clear();
  }
  EG(timeout_seconds) = 0;
  SG(server_context) = nullptr;
  SG(request_info).request_method = nullptr;
  SG(request_info).query_string = nullptr;
  SG(request_info).request_uri = nullptr;
  SG(request_info).path_translated = nullptr;
  SG(request_info).content_type = nullptr;
  SG(request_info).cookie_data = nullptr;
  gRunning = nullptr;
}

void* ThreadMain(void*) {
  if (!gModuleStarted && !gModuleFailed) {
    StartModule();
    if (!gModuleFailed) InstallTimeLimitHook();
  }
  std::unique_lock<std::mutex> lLock(gQueueMutex);
  for (;;) {
    gQueueCond.wait(lLock, [] { return gStop || !gQueue.empty(); });
    if (gQueue.empty()) break;  // stop asked and nothing left
    std::shared_ptr<Job> lJob = gQueue.front();
    gQueue.pop_front();
    lJob->mState = Job::kRunning;
    gCurrent = lJob;
    lLock.unlock();
    if (gModuleFailed) {
      lJob->mResponse.mStatus = 503;
      lJob->mResponse.mBody = "PHP is not available\n";
    } else {
      RunJob(*lJob);
    }
    lLock.lock();
    lJob->mState = Job::kDone;
    gCurrent.reset();
    lJob->mWake.notify_all();
  }
  gThreadAlive = false;
  lLock.unlock();
  gExitCond.notify_all();
  gWatchCond.notify_all();
  return nullptr;
}

// Ends the running page on the wall clock once it is over its time: PHP checks the flags at every
// loop turn and call, and ends the page with its "Maximum execution time" error.
void* WatchdogMain(void* aGeneration) {
  unsigned lGeneration = static_cast<unsigned>(reinterpret_cast<uintptr_t>(aGeneration));
  std::unique_lock<std::mutex> lLock(gQueueMutex);
  while (gThreadAlive && gGeneration == lGeneration) {
    Clock::time_point lNow = Clock::now();
    if (!gCurrent || !gCurrent->mHasDeadline) {
      gWatchCond.wait_for(lLock, kPoll);
      continue;
    }
    Clock::time_point lDeadline = gCurrent->mDeadline;  // a copy: the job may end during the wait
    if (lNow < lDeadline) {
      gWatchCond.wait_until(lLock, std::min(lDeadline, lNow + kPoll));
      continue;
    }
    gCurrent->mTimedOut = true;
    zend_atomic_bool_store(&EG(timed_out), true);
    zend_atomic_bool_store(&EG(vm_interrupt), true);
    gWatchCond.wait_until(lLock, lNow + kInterruptRepeat);
  }
  return nullptr;
}

bool CreateThread(pthread_t& aThread, void* (*aMain)(void*), void* aArgument, size_t aStackSize) {
  pthread_attr_t lAttr;
  pthread_attr_init(&lAttr);
  if (aStackSize) pthread_attr_setstacksize(&lAttr, aStackSize);
  // The program's asynchronous signals are handled on its other threads.
  sigset_t lBlock, lOld;
  sigemptyset(&lBlock);
  for (int lSignal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGPROF, SIGCHLD, SIGPIPE})
    sigaddset(&lBlock, lSignal);
  pthread_sigmask(SIG_BLOCK, &lBlock, &lOld);
  // Through the system's helper: a page recursing too deep must still leave its crash line.
  int lResult = VELKOR_CreateThread(&aThread, &lAttr, aMain, aArgument);
  pthread_sigmask(SIG_SETMASK, &lOld, nullptr);
  pthread_attr_destroy(&lAttr);
  if (lResult != 0) {
    LogSystem("Ambrel: cannot create the PHP thread (error %d)", lResult);
    return false;
  }
  return true;
}

// Under gLifeMutex, with gThreadAlive false.
bool StartThreads() {
  unsigned lGeneration;
  {
    std::lock_guard<std::mutex> lLock(gQueueMutex);
    lGeneration = ++gGeneration;
    gThreadAlive = true;
  }
  gWatchCond.notify_all();  // a watchdog of an earlier thread ends
  if (!CreateThread(gThread, ThreadMain, nullptr, kPHPStackSize)) {
    std::lock_guard<std::mutex> lLock(gQueueMutex);
    gThreadAlive = false;
    return false;
  }
  if (!CreateThread(gWatchdog, WatchdogMain, reinterpret_cast<void*>(static_cast<uintptr_t>(lGeneration)), 0)) {
    {
      std::lock_guard<std::mutex> lLock(gQueueMutex);
      gStop = true;
    }
    gQueueCond.notify_all();
    pthread_join(gThread, nullptr);
    return false;
  }
  gJoinable = true;
  return true;
}

// A page that overran its time and its grace holds the PHP thread: later requests are not queued
// behind it. Under gQueueMutex.
bool Stuck(Clock::time_point aNow) {
  return gCurrent && gCurrent->mHasDeadline &&
         aNow > gCurrent->mDeadline + std::chrono::milliseconds(gCurrent->mLimits.mAnswerGraceMs);
}

}  // namespace

bool PHPEngineAcquire() {
  std::lock_guard<std::mutex> lLife(gLifeMutex);
  if (gUsers == 0) {
    bool lAlive;
    {
      std::lock_guard<std::mutex> lLock(gQueueMutex);
      gStop = false;
      gAccepting = true;
      lAlive = gThreadAlive;  // a page left running by the last Release: its thread goes on
    }
    if (!lAlive && !StartThreads()) {
      std::lock_guard<std::mutex> lLock(gQueueMutex);
      gAccepting = false;
      return false;
    }
  }
  gUsers++;
  return true;
}

void PHPEngineRelease() {
  std::lock_guard<std::mutex> lLife(gLifeMutex);
  VELKOR_ASSERT(gUsers > 0);
  if (gUsers <= 0 || --gUsers > 0) return;
  bool lEnded;
  {
    std::unique_lock<std::mutex> lLock(gQueueMutex);
    gAccepting = false;
    gStop = true;
    gQueueCond.notify_all();
    lEnded = gExitCond.wait_for(lLock, kReleaseWait, [] { return !gThreadAlive; });
  }
  if (!gJoinable) return;
  gJoinable = false;
  if (lEnded) {
    pthread_join(gThread, nullptr);
    pthread_join(gWatchdog, nullptr);
    return;
  }
  // A page stuck in a call PHP cannot interrupt: its thread ends whenever the call returns.
  LogSystem("Ambrel: a PHP page still runs, left to end on its own");
  pthread_detach(gThread);
  pthread_detach(gWatchdog);
}

int PHPEngineUsers() {
  std::lock_guard<std::mutex> lLife(gLifeMutex);
  return gUsers;
}

int PHPEngineQueued() {
  std::lock_guard<std::mutex> lLock(gQueueMutex);
  return static_cast<int>(gQueue.size());
}

PHPOutcome PHPEngineExecute(PHPRequest&& aRequest, const PHPLimits& aLimits, const void* aOwner,
                            const std::atomic<bool>* aCancel, PHPResponse& aResponse) {
  auto lJob = std::make_shared<Job>();
  lJob->mRequest = std::move(aRequest);
  lJob->mLimits = aLimits;
  lJob->mOwner = aOwner;
  const auto lGrace = std::chrono::milliseconds(aLimits.mAnswerGraceMs);
  // A request waits in the queue for at most one page's time and the grace.
  const bool lQueueBounded = aLimits.mExecutionSeconds > 0;
  const auto lQueueLimit = std::chrono::seconds(aLimits.mExecutionSeconds) + lGrace;

  std::unique_lock<std::mutex> lLock(gQueueMutex);
  Clock::time_point lNow = Clock::now();
  if (!gAccepting || (aCancel && *aCancel) || Stuck(lNow)) return PHPOutcome::kUnavailable;
  lJob->mQueuedAt = lNow;
  gQueue.push_back(lJob);
  gQueueCond.notify_one();
  for (;;) {
    if (lJob->mState == Job::kDone) {
      aResponse = std::move(lJob->mResponse);
      return lJob->mTimedOut ? PHPOutcome::kTimedOut : PHPOutcome::kAnswered;
    }
    lNow = Clock::now();
    Clock::time_point lWake = Clock::time_point::max();
    bool lCancelled = aCancel && *aCancel;
    if (lJob->mState == Job::kQueued) {
      if (lCancelled || Stuck(lNow) || (lQueueBounded && lNow > lJob->mQueuedAt + lQueueLimit)) {
        gQueue.erase(std::find(gQueue.begin(), gQueue.end(), lJob));
        return PHPOutcome::kUnavailable;
      }
      if (lQueueBounded) lWake = lJob->mQueuedAt + lQueueLimit;
      if (gCurrent && gCurrent->mHasDeadline)
        lWake = std::min(lWake, gCurrent->mDeadline + std::chrono::milliseconds(gCurrent->mLimits.mAnswerGraceMs));
    } else {
      // Running: the page itself goes on; its answer is dropped with the job.
      if (lCancelled) return PHPOutcome::kUnavailable;
      if (lJob->mHasDeadline) {
        if (lNow > lJob->mDeadline + lGrace) return PHPOutcome::kTimedOut;
        lWake = lJob->mDeadline + lGrace;
      }
    }
    Clock::time_point lUntil = lNow + kPoll;
    if (lWake < lUntil) lUntil = lWake + std::chrono::milliseconds(1);
    lJob->mWake.wait_until(lLock, lUntil);
  }
}

void PHPEngineAbandon(const void* aOwner) {
  {
    std::lock_guard<std::mutex> lLock(gQueueMutex);
    if (gCurrent) {
      if (gCurrent->mOwner == aOwner) {
        gCurrent->mHasDeadline = true;
        gCurrent->mDeadline = Clock::now();
      }
      gCurrent->mWake.notify_all();
    }
    for (const auto& lJob : gQueue) lJob->mWake.notify_all();
  }
  gWatchCond.notify_all();
}

}  // namespace ambrel

// --- CPHPSAPI ---

namespace {
class CPHPSAPIImpl : public CPHPSAPI {};
}  // namespace

CPHPSAPI* CPHPSAPI::GetPHPSAPI(bool aCreate) {
  static std::mutex lMutex;
  static CPHPSAPI* lInstance = nullptr;  // never deleted: PHP stays loaded for the process
  std::lock_guard<std::mutex> lLock(lMutex);
  if (!lInstance && aCreate) lInstance = new CPHPSAPIImpl();
  return lInstance;
}

VELKORERR CPHPSAPI::RegisterPHPFunction(const char* aName, PHPWebFunction aFunction) {
  VELKOR_ASSERT(aName && *aName);
  VELKOR_ASSERT(aFunction);
  if (!aName || !*aName || !aFunction) return VELKORERR_Failure;
  for (const char* p = aName; *p; p++) {
    if (!(isalnum(static_cast<unsigned char>(*p)) || *p == '_')) {
      LogSystem("Ambrel: '%s' is not a valid PHP function name", aName);
      return VELKORERR_Failure;
    }
  }
  std::lock_guard<std::mutex> lLock(ambrel::gFunctionMutex);
  std::string lKey = ambrel::Lower(aName);
  auto lIt = ambrel::Functions().find(lKey);
  if (lIt != ambrel::Functions().end()) {
    lIt->second = aFunction;
    return VELKORERR_Success;
  }
  if (ambrel::gModuleStarted) {
    LogSystem("Ambrel: PHP function %s registered after the PHP interpreter started", aName);
    return VELKORERR_Failure;
  }
  ambrel::Functions()[lKey] = aFunction;
  ambrel::FunctionNames().push_back(aName);
  return VELKORERR_Success;
}
