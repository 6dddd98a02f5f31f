// Shared state of the library's own files; not for other deliverables.
#pragma once

class CcppMutex;

// "VelkorMainMutex": guards the log object pointer and the live-thread registry, nothing else.
// Its own reports are switched off, so that it never re-enters the log.
CcppMutex& Velkor_MainMutex();
