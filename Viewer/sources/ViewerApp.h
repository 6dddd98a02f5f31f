// The Viewer: the race core's web pages and web functions on port 5133, plus the settings the pages
// use to publish the results (event name, URL, login and scrambled password) and the addresses at
// which the pages can be reached.
#pragma once

#include <string>

#include "GuiProgram.h"

// One of the Viewer's own web functions: its name, the argument count it expects (the name included)
// and the name of its one argument (null when it takes none), used in the "missing" answer.
struct SViewerWebFunction {
  const char* mszName;
  int miArgc;
  const char* mszArgName;
};
// The Viewer's own web functions, in the order its dispatcher compares names.
const SViewerWebFunction* ViewerApp_GetWebFunctions(unsigned* aCount);

class CViewerApp : public CWebPagesApp {
 public:
  static const SGuiProgram kProgram;
  static CMarlevoApp* Create();

  // Section of the INI file and its keys.
  static const char* const kSection;
  // Where the pages publish when no URL was set.
  static const char* const kDefaultPublishUrl;
  // The password's scrambler key: the INI key "PasswordKey" when set and not empty, else this one.
  // Passwords stored under one key read back only under the same key.
  static const char* const kDefaultPasswordKey;

  // The "EventName" setting; the text stays valid on the calling thread until its next call.
  const char* GetEventName() override;

 protected:
  void internalCall(int argc, char** argv, char** retValAsString, unsigned* retLen) override;
  void OnIniFileKnown() override { KeepIniFilePrivate(); }
  void PrepareWebServer(CMVWebServer* aServer) override;
  CViewerApp();
  ~CViewerApp() override { Shutdown(); }

 private:
  // A setting read whole, however long.
  std::string ReadSetting(const char* aKey, const char* aDefault);
  // Writes a setting so that it reads back as given (quoted when blanks or quotes surround it); the
  // INI file is kept readable by its owner only. False when it could not be written.
  bool WriteSetting(const char* aKey, const std::string& aValue);
  void KeepIniFilePrivate();
  std::string PasswordKey();
  std::string GetPasswordForUrl();
  // The answer of setPasswordForUrl: "" or why it was not stored.
  const char* SetPasswordForUrl(const char* aPassword);
  std::string GetViewerLinks();
};
