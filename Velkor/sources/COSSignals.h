// Crash logging: when a program fails hard, the last lines of its log say what happened and on
// which worker thread. The crash path writes with async-signal-safe calls only (the crashing thread
// may hold the log's own lock), then lets the signal end the process as it would have.
//
// The structured-exception kit (CSE_Exception, se_func_*) keeps its interface, but Linux has no
// structured exceptions: no fault ever reaches an installed translator, so the kit is inert here
// (the translators and log helpers still work when called directly).
#pragma once

#include <signal.h>

#include <cstdint>

#include "VelkorLog.h"

// The parts of a fault report that the crash lines use.
struct VELKOR_EXCEPTION_RECORD {
  uint32_t ExceptionCode;
  uint32_t ExceptionFlags;
  VELKOR_EXCEPTION_RECORD* ExceptionRecord;  // the record this one was raised from, or null
  void* ExceptionAddress;
};

struct VELKOR_EXCEPTION_POINTERS {
  VELKOR_EXCEPTION_RECORD* ExceptionRecord;
  void* ContextRecord;
};

class COSSignals {
 public:
  // Installs, once per process, the handler of SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT, and an
  // alternate signal stack for the calling thread.
  static void InstallHandlers();
  // Gives the calling thread an alternate signal stack (unless it has one), so that a stack overflow
  // is still reported; released when the thread ends.
  static void InstallThreadAlternateStack();
  // Keeps a copy of the log file's path for the crash path, which must not take the log's lock.
  static void NoteLogPath(const char* path);

 private:
  // A signal raised by the program (abort, raise, kill): "OS Signal" with the signal's number as the
  // C runtime of the original platform numbers it.
  static void SignalHandler(int signal);
  // A fault of the processor (access violation, illegal instruction, division by zero).
  static int32_t UnhandledExceptionFilter(VELKOR_EXCEPTION_POINTERS* pointers);
  static void SignalAction(int signal, siginfo_t* info, void* context);
  static void LogCThreadName(uint32_t threadId);
};

class CSE_Exception {
 public:
  CSE_Exception(unsigned code, void* address);
  CSE_Exception(const CSE_Exception& other) = default;
  CSE_Exception& operator=(const CSE_Exception& other);

  uint32_t ciSeCode;
  void* cpSeAddress;
};

extern "C" {
typedef void (*se_translator_function)(unsigned int code, VELKOR_EXCEPTION_POINTERS* pointers);

// Remembers the calling thread's translator; nothing on Linux calls it (see above).
void se_func_setTranslator(se_translator_function translator);
// Throws CSE_Exception for an access violation (0xC0000005) or an illegal instruction (0xC000001D).
void se_func_throw(unsigned int code, VELKOR_EXCEPTION_POINTERS* pointers);
void se_func_nothrow(unsigned int code, VELKOR_EXCEPTION_POINTERS* pointers);
void se_func_logNonThis(CSE_Exception* exception, const char* where, unsigned line);
void se_func_logAdditionalInfo(const char* information);
void se_func_logThis(const char* name);
// Waits 1000 ms, drops the thread's translator and ends the process abnormally (SIGABRT), which the
// crash handler reports.
void se_func_exitProcess(int unused);
}
