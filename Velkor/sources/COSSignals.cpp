/*
 * Turns fatal signals into lines in the system log and then lets the process die of the same
 * signal. InstallHandlers directs the signals to SignalAction, which hands processor faults to
 * UnhandledExceptionFilter and raised signals to SignalHandler. Both write through SafeLine and
 * CrashLog, which use neither heap nor locks, since the interrupted code may be in the middle of
 * either. The log path is shared state that NoteLogPath switches through an atomic slot number.
 * The functions at the end serve C++ exceptions made from fault codes and log through LogSystem0
 * instead.
 */
#include "COSSignals.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "CThread.h"

namespace {

// ---- async-signal-safe line building and writing

class SafeLine {
 public:
  SafeLine() { cText[0] = 0; }
  // A null text adds nothing, and whatever exceeds the buffer is dropped. The text is terminated
  // again after each call, so calls can be chained and the result used at any point.
  SafeLine& Add(const char* text) {
    while (text && *text && cLength < sizeof cText - 2) cText[cLength++] = *text++;
    cText[cLength] = 0;
    return *this;
  }
  SafeLine& Dec(uint64_t value, int width = 0) {
    char digits[24];
    int n = 0;
    // Digits come out lowest first and are copied backwards below; the loop runs at least once so
    // that 0 prints as "0". A width pads with leading zeros: 7 with width 2 gives "07".
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value);
    while (n < width) digits[n++] = '0';
    while (n > 0 && cLength < sizeof cText - 2) cText[cLength++] = digits[--n];
    cText[cLength] = 0;
    return *this;
  }
  SafeLine& Hex(uint64_t value) {
    char digits[20];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value & 15];
      value >>= 4;
    } while (value);
    while (n > 0 && cLength < sizeof cText - 2) cText[cLength++] = digits[--n];
    cText[cLength] = 0;
    return *this;
  }
  const char* Text() const { return cText; }
  size_t Length() const { return cLength; }

 private:
  char cText[768];
  size_t cLength = 0;
};

// The log's path as last set; two slots so that a change never leaves a half-copied text in the
// slot that a crashing thread reads.
char gLogPaths[2][260] = {"SystemLogFile.log", "SystemLogFile.log"};
// Number of the slot that CrashLog reads; NoteLogPath fills the other slot before it stores the
// new number.
std::atomic<int> gLogPathSlot{0};
// Serialises only the threads that change the path. The crash path must not take it, as the
// failing thread might already hold it.
std::mutex gLogPathChange;

std::atomic<bool> gInstalled{false};
const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

void WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    // write may be interrupted or take only part of the data, so the loop goes on with the
    // remainder; any other error gives up silently, as there is nowhere left to report it.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    length -= static_cast<size_t>(n);
  }
}

// The system log's line format, with the time taken and converted without any lock (gmtime_r may
// take the time-zone lock).
void CrashLog(const SafeLine& message) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t seconds = now.tv_sec;
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  // Division truncates towards zero, so times before 1970 need a correction: -1 second gives day 0
  // and rest -1, which becomes day -1 and 86399, that is 23:59:59 on 31/12/1969.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  const int64_t z = days + 719468;
  // Years are counted from 1 March, which puts the leap day last, in eras of 400 years or 146097
  // days. For day 0, z is 719468, era 4, doe 135080, yoe 369 and doy 306; mp is then 10, day 1 and
  // month 1. January belongs to the following calendar year, so year is 369 + 1600 + 1 = 1970.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  SafeLine line;
  line.Add("(at ").Dec(static_cast<uint64_t>(day), 2).Add("/").Dec(static_cast<uint64_t>(month), 2).Add("/");
  line.Dec(static_cast<uint64_t>(year), 4).Add(" ").Dec(static_cast<uint64_t>(rest / 3600), 2).Add(":");
  line.Dec(static_cast<uint64_t>(rest / 60 % 60), 2).Add(":").Dec(static_cast<uint64_t>(rest % 60), 2);
  line.Add(" UTC) ").Add(message.Text()).Add("\n");

  const char* path = gLogPaths[gLogPathSlot.load() & 1];
  // Opened anew for each line and in append mode, so that it depends on no open log handle and
  // adds to whatever is already there. A relative path is resolved against the current directory
  // at the time of the crash.
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd >= 0) {
    WriteAll(fd, line.Text(), line.Length());
    close(fd);
  }
  // Standard output gets the line as well, even when the log file could not be opened.
  WriteAll(STDOUT_FILENO, line.Text(), line.Length());
}

// The kernel's thread id, the same kind of number that LogCThreadName compares with GetOSTaskId.
uint32_t CurrentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

// The numbers under which the original platform's C runtime knows these signals.
int PlatformSignalNumber(int signal) {
  switch (signal) {
    case SIGABRT:
      return 22;
    case SIGILL:
      return 4;
    case SIGFPE:
      return 8;
    default:  // SIGSEGV, and SIGBUS, which that platform reports as a memory fault as well
      return 11;
  }
}

// The exception codes of the same faults on the original platform.
uint32_t PlatformExceptionCode(int signal, int code) {
  switch (signal) {
    case SIGBUS:
      return code == BUS_ADRALN ? 0x80000002u : 0xC0000006u;
    case SIGILL:
      return code == ILL_PRVOPC || code == ILL_PRVREG ? 0xC0000096u : 0xC000001Du;
    case SIGFPE:
      switch (code) {
        case FPE_INTDIV:
          return 0xC0000094u;
        case FPE_INTOVF:
          return 0xC0000095u;
        case FPE_FLTDIV:
          return 0xC000008Eu;
        case FPE_FLTOVF:
          return 0xC0000091u;
        case FPE_FLTUND:
          return 0xC0000093u;
        case FPE_FLTRES:
          return 0xC000008Fu;
        case FPE_FLTSUB:
          return 0xC000008Cu;
        default:
          return 0xC0000090u;
      }
    default:
      // SIGSEGV has no case of its own and ends here, whatever its code.
      return 0xC0000005u;
  }
}

// The instruction that failed (the data address of an access violation is in si_addr instead).
void* FaultingInstruction(siginfo_t* info, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
  if (uc) return reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  if (uc) return reinterpret_cast<void*>(uc->uc_mcontext.pc);
#else
  (void)uc;
#endif
  // Reached when there is no context or the processor is not covered above. For SIGSEGV and SIGBUS
  // this is the data address rather than the instruction.
  return info ? info->si_addr : nullptr;
}

// Owns the signal stack of one thread and releases it when the thread ends. cpMemory stays null
// when InstallThreadAlternateStack allocated nothing.
struct ThreadAlternateStack {
  void* cpMemory = nullptr;
  ~ThreadAlternateStack() {
    if (!cpMemory) return;
    stack_t current;
    // The stack is switched off before its memory is freed, otherwise a later signal in this
    // thread would run on freed memory. If another stack has been installed meanwhile, that one is
    // left alone.
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == cpMemory) {
      stack_t off;
      memset(&off, 0, sizeof off);
      off.ss_flags = SS_DISABLE;
      sigaltstack(&off, nullptr);
    }
    free(cpMemory);
  }
};
thread_local ThreadAlternateStack tAlternateStack;

thread_local se_translator_function tTranslator = nullptr;

}  // namespace

// ---- COSSignals

void COSSignals::NoteLogPath(const char* path) {
  if (!path) return;
  std::lock_guard<std::mutex> lock(gLogPathChange);
  const int next = 1 - (gLogPathSlot.load() & 1);
  // strncpy does not terminate a text that fills the slot, hence the explicit zero below; a path
  // is cut to 259 bytes.
  strncpy(gLogPaths[next], path, sizeof gLogPaths[next] - 1);
  gLogPaths[next][sizeof gLogPaths[next] - 1] = 0;
  gLogPathSlot.store(next);
}

// A stack overflow leaves no room to run a handler on the normal stack, so SignalAction needs a
// separate one. The setting belongs to the calling thread alone, so each thread has to make this
// call itself; repeated calls do nothing.
void COSSignals::InstallThreadAlternateStack() {
  if (tAlternateStack.cpMemory) return;
  // A stack installed by someone else (a sanitizer's runtime) is theirs to keep and to free.
  stack_t current;
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
  const size_t size = 64 * 1024;
  void* memory = malloc(size);
  if (!memory) return;
  stack_t stack;
  memset(&stack, 0, sizeof stack);
  stack.ss_sp = memory;
  stack.ss_size = size;
  if (sigaltstack(&stack, nullptr) != 0) {
    free(memory);
    return;
  }
  // Recorded only after sigaltstack has accepted the memory; from here on the thread's destructor
  // frees it.
  tAlternateStack.cpMemory = memory;
}

void COSSignals::InstallHandlers() {
  InstallThreadAlternateStack();
  // The handlers apply to the whole process and are set once, whereas the stack above is per
  // thread; that is why it comes before this check.
  if (gInstalled.exchange(true)) return;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = &COSSignals::SignalAction;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  // All the fatal signals are blocked while the handler runs, so the report is not interrupted by
  // another of them, and the signal that SignalAction raises again waits until it returns.
  for (int signal : kFatalSignals) sigaddset(&action.sa_mask, signal);
  for (int signal : kFatalSignals) sigaction(signal, &action, nullptr);
}

void COSSignals::LogCThreadName(uint32_t threadId) {
  // Read without the main mutex: the failing thread may hold it. Reading only.
  mylist<IThread>* registry = CThread_spRegisteredThreadList;
  if (!registry) return;
  for (mylist<IThread>::iterator it = registry->begin(); it != registry->end(); ++it) {
    IThread* thread = *it;
    if (thread && thread->GetOSTaskId() == threadId) {
      SafeLine line;
      line.Add("  The thread ID ").Dec(threadId).Add(" (0x").Hex(threadId).Add(") is recognized as a CThread of name '");
      line.Add(thread->GetTaskFunctionName()).Add("'");
      CrashLog(line);
      return;
    }
  }
}

// Takes the number already converted by PlatformSignalNumber, so an abort is logged as 22 and not
// as the system's own number.
void COSSignals::SignalHandler(int signal) {
  const uint32_t threadId = CurrentThreadId();
  SafeLine line;
  line.Add("OS Signal ").Dec(static_cast<uint64_t>(signal)).Add(" in Thread ").Dec(threadId).Add(" (0x");
  line.Hex(threadId).Add(")");
  CrashLog(line);
  LogCThreadName(threadId);
}

// Accepts null pointers, and a null record is logged as code 0 and address 0. Records built by
// SignalAction have no nested record, so for them the line about a missing sub record appears.
int32_t COSSignals::UnhandledExceptionFilter(VELKOR_EXCEPTION_POINTERS* pointers) {
  const uint32_t threadId = CurrentThreadId();
  VELKOR_EXCEPTION_RECORD* record = pointers ? pointers->ExceptionRecord : nullptr;
  SafeLine line;
  line.Add("UnhandledExceptionFilter ExceptionCode 0x").Hex(record ? record->ExceptionCode : 0);
  line.Add(" Address 0x").Hex(reinterpret_cast<uintptr_t>(record ? record->ExceptionAddress : nullptr));
  line.Add(" in Thread ").Dec(threadId).Add(" (0x").Hex(threadId).Add(")");
  CrashLog(line);
  VELKOR_EXCEPTION_RECORD* nested = record ? record->ExceptionRecord : nullptr;
  if (!nested) {
    SafeLine none;
    CrashLog(none.Add("  No sub Exception Record."));
  }
  for (; nested; nested = nested->ExceptionRecord) {
    SafeLine sub;
    sub.Add("  Found sub Exception Record, ExceptionCode 0x").Hex(nested->ExceptionCode);
    sub.Add(" Address 0x").Hex(reinterpret_cast<uintptr_t>(nested->ExceptionAddress));
    CrashLog(sub);
  }
  LogCThreadName(threadId);
  return 0;
}

void COSSignals::SignalAction(int signal, siginfo_t* info, void* context) {
  // The logging calls may change errno, so the interrupted code's value is kept and put back at
  // the end.
  const int savedErrno = errno;
  // A positive code means the processor reported the fault; otherwise someone raised the signal.
  if (info && info->si_code > 0 && signal != SIGABRT) {
    VELKOR_EXCEPTION_RECORD record;
    record.ExceptionCode = PlatformExceptionCode(signal, info->si_code);
    record.ExceptionFlags = 0;
    record.ExceptionRecord = nullptr;
    // The record and the pointers to it live on this handler's stack and are valid only for the
    // duration of the filter call.
    record.ExceptionAddress = FaultingInstruction(info, context);
    VELKOR_EXCEPTION_POINTERS pointers = {&record, context};
    UnhandledExceptionFilter(&pointers);
  } else {
    SignalHandler(PlatformSignalNumber(signal));
  }
  // Let the signal end the process as it would have without us: the default action, raised again
  // (it stays pending until this handler returns).
  struct sigaction fallback;
  memset(&fallback, 0, sizeof fallback);
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  // The default action has to be in place before raise; with our handler still set, the pending
  // signal would enter it again instead of ending the process.
  sigaction(signal, &fallback, nullptr);
  raise(signal);
  errno = savedErrno;
}

// ---- structured-exception kit

CSE_Exception::CSE_Exception(unsigned code, void* address) : ciSeCode(code), cpSeAddress(address) {}

CSE_Exception& CSE_Exception::operator=(const CSE_Exception& other) {
  ciSeCode = other.ciSeCode;
  cpSeAddress = other.cpSeAddress;
  return *this;
}

extern "C" {

void se_func_setTranslator(se_translator_function translator) { tTranslator = translator; }

void se_func_throw(unsigned int code, VELKOR_EXCEPTION_POINTERS* pointers) {
  // Only these two codes, which PlatformExceptionCode gives for SIGSEGV and for most SIGILL
  // faults, become a C++ exception. For any other code the function returns normally, so callers
  // cannot rely on it to throw.
  if (code != 0xC0000005u && code != 0xC000001Du) return;
  void* address = pointers && pointers->ExceptionRecord ? pointers->ExceptionRecord->ExceptionAddress : nullptr;
  throw CSE_Exception(code, address);
}

void se_func_nothrow(unsigned int code, VELKOR_EXCEPTION_POINTERS*) {
  // The same pair of codes as in se_func_throw; a change to one list has to be made in the other
  // too.
  if (code == 0xC0000005u || code == 0xC000001Du) LogSystem0("SE_EXCEPTION 0x%x would be caught !", code);
}

void se_func_logNonThis(CSE_Exception* exception, const char* where, unsigned line) {
  // Without an exception nothing is logged, not even the thread id.
  if (!exception) return;
  LogSystem0("* SE_EXCEPTION %x caught in \"%s\" line %d [SrcAddress=%p]", exception->ciSeCode, where ? where : "",
             static_cast<int>(line), exception->cpSeAddress);
  const uint32_t threadId = CurrentThreadId();
  LogSystem0("  Crash ThreadId=%u (0x%x)", threadId, threadId);
}

void se_func_logAdditionalInfo(const char* information) {
  if (information && *information) LogSystem0("  Crash Additional Information: %s", information);
}

void se_func_logThis(const char* name) { LogSystem0("  THIS.NAME: %s", name ? name : ""); }

void se_func_exitProcess(int) {
  struct timespec pause = {1, 0};
  // The remaining time is written back into pause, so an interrupting signal does not restart the
  // full second.
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
  tTranslator = nullptr;
  // abort raises SIGABRT, so with the handlers installed SignalAction still logs signal 22 before
  // the process ends. The exit code passed in is not used.
  abort();
}
}
