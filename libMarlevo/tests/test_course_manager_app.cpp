// The course manager of a GUI program keeps its selection in the program's INI file and takes the
// program's event name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "CourseManagerAppHost.h"
#include "MarlevoApp.h"
#include "PlatformProfile.h"
#include "VelkorTest.h"

namespace {

// A bare host for the manager: its INI path and event name are what the test looks at.
// GetCourseManager answers null because the manager under test is made separately and handed this
// app.
class CEventApp : public CMarlevoApp {
 public:
  explicit CEventApp(const std::string& aIni) { snprintf(ciszIniFile, sizeof ciszIniFile, "%s", aIni.c_str()); }
  CCourseManagerMain* GetCourseManager() override { return nullptr; }
  void RequestQuit() override {}
  void GetNameAndVersion(char* out) override { strcpy(out, "EventApp 1"); }
  void WatchdogQuit() override {}
  const char* GetAppName() override { return "EventApp"; }
  const char* GetEventName() override { return "Les 24 tours"; }
};

TEST(CourseManagerApp, SelectionGoesToTheProgramsIniFileAndComesBack) {
  vtest::TempDir root;
  const std::string ini = root.Path() + "/EventApp.ini";
  CEventApp* app = new CEventApp(ini);
  const std::string data = root.Path() + "/data/";
  CCourseManagerMain* manager = CourseManager_CreateForApp(app, data.c_str(), false);
  ASSERT_EQ(manager->AddNewPlateau("M"), VELKORERR_Success);
  manager->selectPlateau("M");
  ASSERT_EQ(manager->AddNewCourse("R"), VELKORERR_Success);
  manager->selectActiveCourse("R");
  char value[64];
  // Reading the file by its path, while the manager still exists, shows that selecting the course
  // writes it at once and not on deletion.
  CProfile::GetString("Course", "LastActiveCourse", "", value, sizeof value, ini.c_str());
  EXPECT_STREQ(value, "R");
  char* xml = nullptr;
  manager->getClassement(&xml, true);
  EXPECT_NE(std::string(xml).find("eventName=\"Les 24 tours\""), std::string::npos) << xml;
  free(xml);
  CourseManager_DeleteForApp(manager);

  // The second manager shares only the app and the data directory with the first, so "M" and "R"
  // can come back only from what was stored on disk or in the app.
  manager = CourseManager_CreateForApp(app, data.c_str(), false);
  EXPECT_EQ(CourseManager_RestoreLastSession(manager), 0);
  EXPECT_STREQ(manager->getPlateau(), "M");
  EXPECT_STREQ(manager->getActiveCourse(), "R");
  CourseManager_DeleteForApp(manager);
  // Released last, after both managers created for it are gone.
  app->Release();
}

}  // namespace
