#include "CCourseManager.h"
#include "RecorderApp.h"

int main(int argc, char** argv) {
  // The Recorder records through its own course manager, the one program that replays left-over frames.
  static const SRecorderCourseManagerFactory kCourseManager = {
      CCourseManager_CreateForRecorder, CCourseManager_RestoreLastSession, CCourseManager_DeleteForRecorder};
  RecorderApp_SetCourseManagerFactory(&kCourseManager);
  return GuiProgram_Main(&CRecorderApp::kProgram, argc, argv);
}
