/*
 * Answers the viewer pages' named calls and keeps their settings in one section of the INI file.
 * internalCall looks the name up in kViewerFunctions, checks the argument, then reads through
 * ReadSetting or writes through WriteSetting; names not in the table go to the base class. The
 * password alone takes a longer path, being encoded with PasswordKey and stored as hexadecimal
 * text. Setters answer with empty text on success. A new function needs both a table entry and a
 * branch in internalCall.
 */
#include "ViewerApp.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "CNetwork.h"
#include "VelkorString.h"

// The port given here is also what GetViewerLinks falls back on while no web server port is known.
const SGuiProgram CViewerApp::kProgram = {"Viewer", 5133, false, CViewerApp::Create};

const char* const CViewerApp::kSection = "Viewer";
// The results server's host is the operator's to set: until then the default names a host that can
// never resolve, so no login or password leaves the machine for a server nobody chose.
const char* const CViewerApp::kDefaultPublishUrl = "http://results-server.invalid/files/marlevo/live/";
const char* const CViewerApp::kDefaultPasswordKey = "MarlevoView";

namespace {

const char kPasswordKeySetting[] = "PasswordKey";
const char kLineBreakRefused[] = "La valeur ne doit pas contenir de retour a la ligne !";

// Each entry holds a name, an argument count that includes the name itself, and the parameter's
// name for the error message. The last is null for the getters, where no message needs it.
const SViewerWebFunction kViewerFunctions[] = {
    {"getLoginForUrl", 1, nullptr},     {"setLoginForUrl", 2, "login"},
    {"getPasswordForUrl", 1, nullptr},  {"setPasswordForUrl", 2, "password"},
    {"getPublishUrl", 1, nullptr},      {"setPublishUrl", 2, "url"},
    {"getEventName", 1, nullptr},       {"setEventName", 2, "name"},
    {"getViewerLinks", 1, nullptr},
};

bool HasLineBreak(const char* aText) { return strpbrk(aText, "\r\n") != nullptr; }

// The text is copied with strdup, so it outlives aText and has to be released with free. The
// length leaves out the terminator and is skipped when aLength is null.
char* Answer(const std::string& aText, unsigned* aLength) {
  if (aLength) *aLength = static_cast<unsigned>(aText.size());
  return strdup(aText.c_str());
}

}  // namespace

// The table is static: the pointer stays valid for the whole run and must not be freed.
const SViewerWebFunction* ViewerApp_GetWebFunctions(unsigned* aCount) {
  if (aCount) *aCount = sizeof kViewerFunctions / sizeof kViewerFunctions[0];
  return kViewerFunctions;
}

CMarlevoApp* CViewerApp::Create() { return new CViewerApp(); }

CViewerApp::CViewerApp() : CWebPagesApp("Viewer") {}

void CViewerApp::PrepareWebServer(CMVWebServer* aServer) {
  aServer->DuplicateSpecificSubDirectory(const_cast<char*>(".publishing/"));
}

// The INI file holds the scrambled password, which only hides it from a casual reader: no one but
// its owner may read the file.
void CViewerApp::KeepIniFilePrivate() {
  if (ciszIniFile[0] == 0) return;
  // The mode counts only when the file is created here. Creating it before the first write means
  // that no setting lands in a file with wider permissions.
  int lFd = open(ciszIniFile, O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (lFd < 0) {
    LogSystem("Viewer: cannot open the settings file %s (%s)", ciszIniFile, strerror(errno));
    return;
  }
  struct stat lStat;
  // Handles a file that already existed. With mode 0644, the bits under 077 are 044, so it is
  // changed to 0644 & 07700 = 0600. Working on the open descriptor makes the check and the change
  // apply to the same file.
  if (fstat(lFd, &lStat) == 0 && (lStat.st_mode & 077) != 0 && fchmod(lFd, lStat.st_mode & 07700) != 0)
    LogSystem("Viewer: cannot make the settings file %s private (%s)", ciszIniFile, strerror(errno));
  close(lFd);
}

// Doubles the buffer until the value surely fits, so no setting is cut, however long it is.
std::string CViewerApp::ReadSetting(const char* aKey, const char* aDefault) {
  std::string lValue(256, '\0');
  for (;;) {
    unsigned lGot = ReadIniFile(kSection, aKey, aDefault, &lValue[0], static_cast<unsigned>(lValue.size()));
    // A result that fills the buffer may have been cut. With 256 bytes a length of 254 is
    // accepted, while 255 is read again with 512.
    if (lGot + 1 < lValue.size()) {
      lValue.resize(lGot);
      return lValue;
    }
    lValue.assign(lValue.size() * 2, '\0');
  }
}

bool CViewerApp::WriteSetting(const char* aKey, const std::string& aValue) {
  // The INI reader drops blanks around a value and one pair of matching quotes around it.
  std::string lStored = aValue;
  // Added quotes protect the outer characters from the reader: a value with a blank at its end is
  // stored in quotes, and a value already in quotes gets a second pair, of which the reader
  // removes one. The test for empty comes first because front() and back() need a character.
  if (!aValue.empty() && (strchr(" \t\"'", aValue.front()) || strchr(" \t\"'", aValue.back())))
    lStored = "\"" + aValue + "\"";
  // Must come before the write, so that the new value goes into a file whose permissions are
  // already narrowed.
  KeepIniFilePrivate();
  return WriteIniFile(kSection, aKey, lStored.c_str());
}

// Encoding and decoding both take their key from here, and an empty setting means the built-in
// one. Changing the setting does not convert a stored password, which stays scrambled under the
// earlier key.
std::string CViewerApp::PasswordKey() {
  std::string lKey = ReadSetting(kPasswordKeySetting, "");
  return lKey.empty() ? kDefaultPasswordKey : lKey;
}

// Reverses SetPasswordForUrl: hexadecimal text to bytes, then bytes to clear text. A failure at
// either step gives an empty string, which callers cannot tell from having no password stored.
std::string CViewerApp::GetPasswordForUrl() {
  const std::string lHex = ReadSetting("PasswordForUrl", "");
  if (lHex.empty()) return "";
  uint8_t* lScrambled = nullptr;
  unsigned lSize = 0;
  VELKORERR lResult = stringtohex(lHex.c_str(), &lScrambled, &lSize);
  std::string lPassword;
  if (lResult == VELKORERR_Success) {
    uint8_t* lClear = nullptr;
    unsigned lClearSize = 0;
    if (vcrypt_decode(lScrambled, lSize, PasswordKey().c_str(), &lClear, &lClearSize) == VELKORERR_Success &&
        lClear) {
      // Up to the first zero byte, as the pages take it as text.
      lPassword.assign(reinterpret_cast<const char*>(lClear),
                       strnlen(reinterpret_cast<const char*>(lClear), lClearSize));
    }
    // Runs whether or not decoding succeeded; the pointer starts as null, which free accepts.
    free(lClear);
  }
  free(lScrambled);
  return lPassword;
}

const char* CViewerApp::SetPasswordForUrl(const char* aPassword) {
  const unsigned lSize = static_cast<unsigned>(strlen(aPassword));
  std::string lHex;
  // An empty password skips the encoding and is stored as an empty setting, which
  // GetPasswordForUrl reads as none.
  if (lSize > 0) {
    uint8_t* lScrambled = nullptr;
    unsigned lScrambledSize = 0;
    if (vcrypt_encode(reinterpret_cast<const uint8_t*>(aPassword), lSize, PasswordKey().c_str(), &lScrambled,
                      &lScrambledSize) != VELKORERR_Success) {
      free(lScrambled);
      return "error";
    }
    char* lText = nullptr;
    hextostring(lScrambled, lScrambledSize, &lText);
    free(lScrambled);
    // hextostring's result is not looked at, so a pointer still null is the sign that it failed.
    if (lText == nullptr) return "error";
    lHex = lText;
    free(lText);
  }
  return WriteSetting("PasswordForUrl", lHex) ? "" : "error";
}

std::string CViewerApp::GetViewerLinks() {
  // The port the pages are really served on (the program's own unless a test chose another).
  int lPort = GetWebServer() ? GetWebServer()->GetPort() : 0;
  if (lPort <= 0) lPort = kProgram.miPort;
  void* lHandle = nullptr;
  // If the interfaces cannot be listed the answer is empty text, not an error message.
  if (CNetwork::NetworkInterfacesOpen(&lHandle) != VELKORERR_Success) return "";
  std::string lLinks;
  NetworkInterfaceInformation lInfo;
  // Adds one "address:port" line per interface until the enumeration returns anything but success.
  while (CNetwork::NetworkInterfacesEnum(lHandle, &lInfo) == VELKORERR_Success) {
    // The longest dotted address has 15 characters, so 20 bytes hold it with its terminator.
    char lAddress[20];
    CNetwork::BytesToIPV4String(lInfo.miIP, lAddress);
    lLinks += std::string(lAddress) + ":" + std::to_string(lPort) + "\n";
  }
  CNetwork::NetworkInterfacesClose(&lHandle);
  return lLinks;
}

const char* CViewerApp::GetEventName() {
  // The string has to outlive the call because only its pointer is returned. Being per thread, it
  // is not overwritten by others, but the next call on the same thread replaces it, so callers
  // must copy the text before then.
  thread_local std::string tEventName;
  tEventName = ReadSetting("EventName", "");
  return tEventName.c_str();
}

void CViewerApp::internalCall(int argc, char** argv, char** retValAsString, unsigned* retLen) {
  const SViewerWebFunction* lFunction = nullptr;
  if (argc >= 1 && argv != nullptr && argv[0] != nullptr) {
    for (const SViewerWebFunction& lEntry : kViewerFunctions) {
      if (strcmp(lEntry.mszName, argv[0]) == 0) {
        lFunction = &lEntry;
        break;
      }
    }
  }
  if (lFunction == nullptr) {
    // A missing name or a null argv also comes here, so the base class decides on those calls.
    CMarlevoApp::internalCall(argc, argv, retValAsString, retLen);
    return;
  }
  // Without a place for the answer nothing is done at all, so a setter called this way stores
  // nothing.
  if (retValAsString == nullptr) return;
  // Reports a wrong count without returning. Surplus arguments are then ignored, and a missing
  // value is answered with an error below.
  if (argc != lFunction->miArgc) VELKOR_ASSERT_FAILED(lFunction->miArgc == 1 ? "argc==1" : "argc==2");

  const std::string lName = lFunction->mszName;
  const char* lValue = nullptr;
  if (lFunction->miArgc == 2) {
    if (argc < 2 || argv[1] == nullptr) {
      *retValAsString = Answer(std::string("error, missing '") + lFunction->mszArgName + "' parameter", retLen);
      return;
    }
    lValue = argv[1];
    // A line break would end the INI line and start another one of the caller's choosing.
    if (HasLineBreak(lValue)) {
      *retValAsString = Answer(kLineBreakRefused, retLen);
      return;
    }
  }

  // A table entry without a branch here would leave this empty, which reads as success for a
  // setter.
  std::string lAnswer;
  if (lName == "getLoginForUrl") {
    lAnswer = ReadSetting("LoginForUrl", "");
  } else if (lName == "setLoginForUrl") {
    lAnswer = WriteSetting("LoginForUrl", lValue) ? "" : "error";
  } else if (lName == "getPasswordForUrl") {
    lAnswer = GetPasswordForUrl();
  } else if (lName == "setPasswordForUrl") {
    lAnswer = SetPasswordForUrl(lValue);
  } else if (lName == "getPublishUrl") {
    lAnswer = ReadSetting("PublishUrl", kDefaultPublishUrl);
  } else if (lName == "setPublishUrl") {
    // An empty address restores the default instead of storing an empty setting.
    lAnswer = WriteSetting("PublishUrl", *lValue ? lValue : kDefaultPublishUrl) ? "" : "error";
  } else if (lName == "getEventName") {
    lAnswer = GetEventName();
  } else if (lName == "setEventName") {
    lAnswer = WriteSetting("EventName", lValue) ? "" : "error";
  } else if (lName == "getViewerLinks") {
    lAnswer = GetViewerLinks();
  }
  *retValAsString = Answer(lAnswer, retLen);
}
