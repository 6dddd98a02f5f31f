/*
 * Connects the course manager to a GUI program by forwarding its INI access and event name to the
 * application object, with a neutral result when there is no such object.
 */
#include "CourseManagerAppHost.h"

#include "MarlevoApp.h"

// Without an application object the result is 0 and aoOut keeps what it held, the default not
// being copied, so callers fill the buffer beforehand.
unsigned CMarlevoAppCourseManagerHost::ReadIniFile(const char* aiszSection, const char* aiszKey,
                                                   const char* aiszDefault, char* aoOut, unsigned aiSize) {
  return cpApp ? cpApp->ReadIniFile(aiszSection, aiszKey, aiszDefault, aoOut, aiSize) : 0;
}

bool CMarlevoAppCourseManagerHost::WriteIniFile(const char* aiszSection, const char* aiszKey, const char* aiszValue) {
  return cpApp && cpApp->WriteIniFile(aiszSection, aiszKey, aiszValue);
}

const char* CMarlevoAppCourseManagerHost::GetEventName() {
  const char* name = cpApp ? cpApp->GetEventName() : nullptr;
  return name ? name : "";
}

namespace {

// The host lives as long as the manager: it is built before the manager's base part.
struct HostHolder {
  explicit HostHolder(CMarlevoApp* aApp) : cHost(aApp) {}
  CMarlevoAppCourseManagerHost cHost;
};

// Bases are built in the order of this list and destroyed in reverse, so HostHolder must stay
// first: &cHost is then a finished object when the manager receives it.
class CAppCourseManager : private HostHolder, public CCourseManagerMain {
 public:
  CAppCourseManager(CMarlevoApp* aApp, const char* aDataDirectory, bool aReplay)
      : HostHolder(aApp), CCourseManagerMain(&cHost, aDataDirectory, aReplay) {}
};

}  // namespace

CCourseManagerMain* CourseManager_CreateForApp(CMarlevoApp* aApp, const char* aDataDirectory, bool aReplayLostFrames) {
  return new CAppCourseManager(aApp, aDataDirectory, aReplayLostFrames);
}

int CourseManager_RestoreLastSession(CCourseManagerMain* aManager) {
  if (!aManager) return 1;
  aManager->TryRestoreLastActiveSession();
  return 0;
}

void CourseManager_DeleteForApp(CCourseManagerMain* aManager) { delete aManager; }
