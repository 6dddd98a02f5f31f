// The course manager of a GUI program: its INI access and event name come from the application
// object. These fill the application shell's course-manager hooks (create, restore, delete).
#pragma once

#include "CourseManagerMain.h"

class CMarlevoApp;

class CMarlevoAppCourseManagerHost : public ICourseManagerHost {
 public:
  explicit CMarlevoAppCourseManagerHost(CMarlevoApp* apApp) : cpApp(apApp) {}
  unsigned ReadIniFile(const char* aiszSection, const char* aiszKey, const char* aiszDefault, char* aoOut,
                       unsigned aiSize) override;
  bool WriteIniFile(const char* aiszSection, const char* aiszKey, const char* aiszValue) override;
  const char* GetEventName() override;

 private:
  CMarlevoApp* cpApp;
};

// A manager on aDataDirectory that owns its host on aApp; delete it with CourseManager_DeleteForApp.
CCourseManagerMain* CourseManager_CreateForApp(CMarlevoApp* aApp, const char* aDataDirectory, bool aReplayLostFrames);
int CourseManager_RestoreLastSession(CCourseManagerMain* aManager);
void CourseManager_DeleteForApp(CCourseManagerMain* aManager);
