/*
 * Runs the Recorder from start-up to shutdown and answers the web functions that drive its
 * decoders. A web call enters internalCall, RecorderCall looks its name up in a table, and a name
 * not found there goes on to the base class. Most functions pick a decoder manager from the shared
 * list by index and pass the request to it or its driver; answers go back as malloc'ed text. The
 * course manager comes from a factory that has to be registered before Initialize runs. Changes to
 * the decoder list and the count in the INI are made together under one mutex.
 */
#include "RecorderApp.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "CBuffer.h"
#include "CFileSystem.h"
#include "RecorderDrivers.h"
#include "TrayIcon.h"
#include "VelkorTime.h"

namespace {

// Guards gFactory, so that a reader gets all three function pointers from the same registration.
std::mutex gFactoryMutex;
SRecorderCourseManagerFactory gFactory = {};

// Returns a copy, so the lock is already released when a caller runs one of the factory's
// functions.
SRecorderCourseManagerFactory Factory() {
  std::lock_guard<std::mutex> lLock(gFactoryMutex);
  return gFactory;
}

// The count includes the name itself: setDecoderParams with 6 takes argv[1] to argv[5]. Entries
// with a count of 1 work without a decoder; in the others argv[1] is the decoder index. A new
// function needs both an entry here and a branch in RecorderCall: without the entry the call goes
// to the base class, without the branch no answer is set.
const SRecorderWebFunction kRecorderWebFunctions[] = {
    {"getNumDecoder", 1},          {"addDecoderInstance", 1},   {"deleteLastDecoderInstance", 1},
    {"getDecoderState", 2},        {"setDecoderParams", 6},     {"setDecoderMode", 3},
    {"setLoopPower", 4},           {"getLoopPower", 3},         {"sendCustomATCmd", 3},
    {"sendCustomCeresCmd", 3},     {"detectDecoderParams", 2},  {"getDecoderInformations", 2},
    {"setDecoderInfoIp", 3},       {"setDecoderInfoMask", 3},   {"setDecoderInfoGateway", 3},
    {"resetDecoder", 2},           {"getStoredDecoderInformations", 2}, {"getStoredDecoderStatus", 2},
    {"getStoredLoopStatuses", 2},  {"getParams", 2},            {"getDecoderMode", 2},
    {"decoderStart", 2},           {"decoderStop", 2},          {"decoderTestStart", 2},
    {"decoderTestStop", 2},        {"wakeUp", 2},               {"getReadMMCState", 1},
    {"launchReadMMC", 3},          {"launchReplay", 6},         {"loadDataRangeSearch", 1},
    {"reconstructFromMerge", 1},
};

const char kNoSuchInstance[] = "NoSuchInstance";
const char kNotConnected[] = "Error. Probablement non connecte";
const char kNoRace[] = "Pas de course active !";

// Copies by length, so the buffer needs no terminator, then cuts at the first zero byte: the four
// bytes 'A', 'B', 0, 'C' give "AB". A null buffer gives "".
std::string BufferText(CBuffer& aBuffer) {
  const unsigned char* lBytes = aBuffer.GetBuffer();
  unsigned lLength = aBuffer.GetBufferLength();
  std::string lText(lBytes ? reinterpret_cast<const char*>(lBytes) : "", lBytes ? lLength : 0);
  const size_t lEnd = lText.find('\0');
  return lEnd == std::string::npos ? lText : lText.substr(0, lEnd);
}

// The decoder types that LaunchReadMMC accepts; it refuses the others before it clears anything.
bool IsBeChronized(DecoderType aType) {
  return aType == DecoderType_BeChronizedG2 || aType == DecoderType_BeChronizedG3;
}

// A copy of aPath under a name that no earlier copy took; "" when it could not be made.
std::string KeepCopy(const std::string& aPath) {
  std::string lCopy = aPath + ".before-readback";
  // Tries the plain suffix first, then ".1" up to ".999", and stops at the first free name.
  for (unsigned n = 1; CFileSystem::FileExists(lCopy.c_str()) && n < 1000; n++)
    lCopy = aPath + ".before-readback." + std::to_string(n);
  // The loop also ends when ".999" is taken, so this test tells a free name from an exhausted
  // series and keeps an earlier copy from being overwritten.
  if (CFileSystem::FileExists(lCopy.c_str())) return "";
  // The storage may be writing the race at this moment: wait for it as any reader does.
  return CFileSystem::FileCopy(aPath.c_str(), lCopy.c_str(), 2000) == VELKORERR_Success ? lCopy : "";
}

}  // namespace

// aCount may be null. The table is static, so the pointer stays valid as long as the program runs.
const SRecorderWebFunction* RecorderApp_GetWebFunctions(unsigned* aCount) {
  if (aCount) *aCount = sizeof kRecorderWebFunctions / sizeof kRecorderWebFunctions[0];
  return kRecorderWebFunctions;
}

// Null puts the empty factory back, and the next Initialize then makes no course manager. The
// destructor reads the factory again to find mpDelete, so the registration has to stay until the
// app is gone.
void RecorderApp_SetCourseManagerFactory(const SRecorderCourseManagerFactory* aFactory) {
  std::lock_guard<std::mutex> lLock(gFactoryMutex);
  gFactory = aFactory ? *aFactory : SRecorderCourseManagerFactory{};
}

const SGuiProgram CRecorderApp::kProgram = {"Recorder", 5132, true, CRecorderApp::Create};

// The constructor is protected; kProgram carries this function so that the program frame can make
// the instance.
CMarlevoApp* CRecorderApp::Create() { return new CRecorderApp(); }

// Paired with Velkor_Destroy, which the destructor calls last, whether or not Initialize ever ran.
CRecorderApp::CRecorderApp() { Velkor_Init(); }

// Takes things down in the reverse order of their use: the web server goes first because its calls
// use the decoders and the course manager, then the decoders, then the course manager that they
// report to. The whole sequence is skipped unless Initialize reached its end.
CRecorderApp::~CRecorderApp() {
  if (cibInitialized) {
    IRecorderCourseManager* lCourseManager = cpRecorderCourseManager.load();
    if (lCourseManager) lCourseManager->UnselectActiveCourse();
    LogSystem("HTTP Server Shutdown ...");
    cpWebServer->Close();
    delete cpWebServer;
    cpWebServer = nullptr;
    // Their threads call the course manager: they go first.
    {
      std::lock_guard<std::mutex> lLock(ciDecoderListMutex);
      std::vector<std::shared_ptr<CDecoderManagement>> lAll = ciDecoders.TakeAll();
      // Drops the list's reference. A manager that is still held elsewhere lives on until that
      // reference goes too.
      for (std::shared_ptr<CDecoderManagement>& lDecoder : lAll) lDecoder.reset();
    }
    // Cleared before the deletion, so that GetRecorderCourseManager answers null from here on; the
    // local pointer keeps the address for mpDelete.
    cpRecorderCourseManager = nullptr;
    SRecorderCourseManagerFactory lFactory = Factory();
    if (lCourseManager && lFactory.mpDelete) lFactory.mpDelete(lCourseManager, cpCourseManager);
    cpCourseManager = nullptr;
    TrayIcon_Stop();
    usleep(1000 * 1000);
    LogSystem("Fermeture de l'application.");
  }
  Velkor_Destroy();
}

// Builds the course manager first, then the decoders that call it, and opens the web server last,
// so the first page already finds both. The result is true only when the last session was
// restored; cibInitialized is set either way, so the destructor still does its full work.
bool CRecorderApp::Initialize(const char* commandLine) {
  CMarlevoApp::Initialize(commandLine);
  ciIcon = Platform_LoadIcon(101);
  TrayIcon_Start(const_cast<char*>("Recorder"), ciIcon, this, GuiProgram_OnTrayQuit, GuiProgram_OpenBrowserPage);
  DetectRootDirectory();
  // The file name is appended directly, so ciszRootDirectory has to end with a slash.
  const std::string lIni = std::string(ciszRootDirectory) + "Recorder.ini";
  VELKOR_ASSERT_TEXT(lIni.size() < sizeof ciszIniFile, "strlen(ini) < sizeof ciszIniFile");
  snprintf(ciszIniFile, sizeof ciszIniFile, "%.*s", static_cast<int>(sizeof ciszIniFile - 1), lIni.c_str());

  char lDirectory[300];
  snprintf(lDirectory, sizeof lDirectory, "%sdata/", ciszRootDirectory);
  SRecorderCourseManagerFactory lFactory = Factory();
  if (lFactory.mpCreate) {
    // Stays null when the factory offers no view of its object for the race core; GetCourseManager
    // then returns null.
    CCourseManagerMain* lMain = nullptr;
    cpRecorderCourseManager = lFactory.mpCreate(this, lDirectory, &lMain);
    cpCourseManager = lMain;
  } else {
    LogSystem("Recorder: no course manager in this build, passings are not recorded");
  }

  // Set before the first manager is made, so that the drivers of all managers come from
  // CreateRecorderDriver.
  CDecoderManagement::SetDriverFactory(CreateRecorderDriver);
  char lValue[31] = "";
  // A missing or empty count is written back as 1, so a fresh installation starts with one
  // decoder. A stored "0" is kept.
  if (ReadIniFile("Recorder", "NumDecoder", "", lValue, sizeof lValue) == 0 || !lValue[0]) {
    WriteIniFile("Recorder", "NumDecoder", "1");
    snprintf(lValue, sizeof lValue, "1");
  }
  {
    std::lock_guard<std::mutex> lLock(ciDecoderListMutex);
    // "3" makes managers with the indices 0, 1 and 2. Text that is not a number, zero and negative
    // values make none, because the loop never runs.
    const int lCount = atoi(lValue);
    for (int i = 0; i < lCount; i++)
      ciDecoders.Append(std::make_shared<CDecoderManagement>(this, static_cast<unsigned>(i)));
  }

  LogSystem("HTTP Server is starting ...");
  // This overwrites the buffer that carried the data path, so a factory that keeps the path has to
  // copy it in mpCreate.
  snprintf(lDirectory, sizeof lDirectory, "%swww/", ciszRootDirectory);
  cpWebServer = new CMVWebServer(GuiProgram_GetPort(), lDirectory, const_cast<char*>("Recorder"), false);
  cpWebServer->RegisterFunction(const_cast<char*>("internalCall"), GuiProgram_InternalCallTrampoline);
  // The port is read back from the server because it can differ from the one asked for, as when
  // port 0 lets the system choose. A failure to listen is only logged, and the start goes on.
  if (cpWebServer->Open() == VELKORERR_Success) GuiProgram_SetServedPort(cpWebServer->GetPort());
  else LogSystem("Recorder: the web server could not listen on port %d", GuiProgram_GetPort());

  // Stays 1, meaning not restored, when there is no course manager or no restore function.
  int lResult = 1;
  IRecorderCourseManager* lCourseManager = cpRecorderCourseManager.load();
  if (lCourseManager && lFactory.mpRestoreLastSession)
    lResult = lFactory.mpRestoreLastSession(lCourseManager, cpCourseManager);
  cibInitialized = true;
  return lResult == 0;
}

CCourseManagerMain* CRecorderApp::GetCourseManager() { return cpCourseManager; }

IRecorderCourseManager* CRecorderApp::GetRecorderCourseManager() { return cpRecorderCourseManager.load(); }

void CRecorderApp::RequestQuit() { GuiProgram_RequestQuit(); }

void CRecorderApp::GetNameAndVersion(char* out) { sprintf(out, "%s %s", "Recorder", MARLEVO_VERSION); }

void CRecorderApp::WatchdogQuit() {
  unsigned lConnected = 0;
  const unsigned lCount = ciDecoders.Count();
  for (unsigned i = 0; i < lCount; i++) {
    // The list may shrink between Count and Get, so a null manager is possible, and a manager may
    // have no driver. Holding both references keeps the objects alive during the check. With three
    // managers, one without a driver, one disconnected and one connected, the count is 1 and the
    // program goes on.
    std::shared_ptr<CDecoderManagement> lDecoder = ciDecoders.Get(i);
    std::shared_ptr<CDecoder> lDriver = lDecoder ? lDecoder->GetDriver() : nullptr;
    if (lDriver && lDriver->IsConnected()) lConnected++;
  }
  if (lConnected == 0) {
    RequestQuit();
    return;
  }
  LogSystem("Recorder: %u decoder(s) connected, the program goes on without its web pages", lConnected);
  // A new day starts: asked again only after it, not at every turn.
  WatchdogRestartCount();
}

const char* CRecorderApp::GetAppName() { return "Recorder"; }

// Serves the decoders' host interface with the base class's INI access. The qualified call is
// needed, as an unqualified one would call this method again.
unsigned CRecorderApp::ReadIniFile(const char* aSection, const char* aKey, const char* aDefault, char* aOut,
                                   unsigned aSize) {
  return CMarlevoApp::ReadIniFile(aSection, aKey, aDefault, aOut, aSize);
}

bool CRecorderApp::WriteIniFile(const char* aSection, const char* aKey, const char* aValue) {
  return CMarlevoApp::WriteIniFile(aSection, aKey, aValue);
}

std::shared_ptr<CDecoderManagement> CRecorderApp::GetDecoderInstance(unsigned aIndex) { return ciDecoders.Get(aIndex); }

unsigned CRecorderApp::GetDecoderCount() { return ciDecoders.Count(); }

// Without a place for the answer the call goes straight to the base class, because RecorderCall
// writes through that pointer. Its own answers are zero-terminated texts and leave retLen alone.
void CRecorderApp::internalCall(int argc, char** argv, char** retValAsString, unsigned* retLen) {
  if (retValAsString && RecorderCall(argc, argv, retValAsString)) return;
  CMarlevoApp::internalCall(argc, argv, retValAsString, retLen);
}

// Clears the active race's data and asks the decoder to send its memory again. The order matters:
// every check and the backup copy come before ClearData, so a refusal up to there leaves the race
// file as it was. An empty answer means that the command was accepted; any other text is shown as
// the error.
void CRecorderApp::LaunchReadMMC(CDecoderManagement* aDecoder, const char* aWhich, char** aAnswer) {
  IRecorderCourseManager* lCourseManager = cpRecorderCourseManager.load();
  char lPath[300] = "";
  if (!lCourseManager || !lCourseManager->GetSelectedDataFilePath(lPath, sizeof lPath)) {
    *aAnswer = strdup(kNoRace);
    return;
  }
  // Nothing is deleted unless the request can go to the decoder.
  std::shared_ptr<CDecoder> lDriver = aDecoder->GetDriver();
  if (!lDriver || !lDriver->IsConnected()) {
    *aAnswer = strdup(kNotConnected);
    return;
  }
  if (!IsBeChronized(lDriver->GetDecoderType())) {
    *aAnswer = strdup("Error. Ce decodeur ne sait pas relire sa memoire");
    return;
  }
  // A race without a file yet has nothing to keep and goes straight on to the clearing.
  if (CFileSystem::FileExists(lPath)) {
    const std::string lCopy = KeepCopy(lPath);
    if (lCopy.empty()) {
      *aAnswer = strdup((std::string("ERREUR. Pas de copie de sauvegarde de ") + lPath + ", rien n'est efface.").c_str());
      return;
    }
    LogSystem("Recorder: %s kept as %s before the memory read-back", lPath, lCopy.c_str());
  }
  lCourseManager->ClearData();
  // ClearData gives no result here, so the file's absence is the proof that it worked. If the file
  // is still there, no command is sent.
  if (CFileSystem::FileExists(lPath)) {
    *aAnswer = strdup((std::string("ERREUR. Le fichier ") + lPath + " n'a pas pu etre efface.").c_str());
    return;
  }
  // Set before the command goes out, so the state is already in place when the first data arrive.
  lCourseManager->SetReadMMCState(1);
  char* lSent = nullptr;
  // "1" selects $LM, and any other text selects $RM.
  lDriver->SendExpertCommand(0, strcmp(aWhich, "1") == 0 ? "$LM" : "$RM", &lSent);
  // Three outcomes: null counts as not connected, a non-empty text is the error to pass on, and an
  // empty text is success. The returned string is handed to the caller, who frees it.
  if (lSent == nullptr || lSent[0] != '\0') {
    *aAnswer = lSent ? lSent : strdup(kNotConnected);
    return;
  }
  *aAnswer = lSent;
}

// Returns true as soon as the name is in the table, even when the answer is an error text; false
// leaves aAnswer untouched for the base class. Each branch sets the answer itself.
bool CRecorderApp::RecorderCall(int argc, char** argv, char** aAnswer) {
  if (argc < 1 || argv == nullptr || argv[0] == nullptr) return false;
  const SRecorderWebFunction* lFunction = nullptr;
  for (const SRecorderWebFunction& lEntry : kRecorderWebFunctions) {
    if (strcmp(lEntry.mszName, argv[0]) == 0) {
      lFunction = &lEntry;
      break;
    }
  }
  if (lFunction == nullptr) return false;
  if (argc != lFunction->miArgc) {
    char lText[32];
    // The text names the expected count, not the received one: a getDecoderState call with only
    // its name reports "argc==2" and is then answered "error" below.
    snprintf(lText, sizeof lText, "argc==%d", lFunction->miArgc);
    VELKOR_ASSERT_FAILED(lText);
  }
  // Nothing reads past the arguments given; extra ones are ignored.
  for (int i = 1; i < lFunction->miArgc; i++) {
    if (i >= argc || argv[i] == nullptr) {
      *aAnswer = strdup("error");
      return true;
    }
  }
  const std::string lName = lFunction->mszName;
  IRecorderCourseManager* lCourseManager = cpRecorderCourseManager.load();

  // The functions without a decoder index.
  if (lName == "getNumDecoder") {
    char lText[16];
    snprintf(lText, sizeof lText, "%u", ciDecoders.Count());
    *aAnswer = strdup(lText);
    return true;
  }
  if (lName == "addDecoderInstance" || lName == "deleteLastDecoderInstance") {
    // Declared outside the locked block, so that a removed manager is not destroyed while the list
    // mutex is held.
    std::shared_ptr<CDecoderManagement> lRemoved;
    {
      std::lock_guard<std::mutex> lLock(ciDecoderListMutex);
      if (lName == "addDecoderInstance") {
        // The new index is the current count: with two managers the new one gets 2. The mutex
        // keeps two simultaneous calls from taking the same index.
        ciDecoders.Append(std::make_shared<CDecoderManagement>(this, ciDecoders.Count()));
      } else {
        lRemoved = ciDecoders.RemoveLast(1);
      }
      // The INI count is written only when the list has changed, and under the same lock, so the
      // two stay in step.
      if (lName == "addDecoderInstance" || lRemoved) {
        char lText[16];
        snprintf(lText, sizeof lText, "%u", ciDecoders.Count());
        WriteIniFile("Recorder", "NumDecoder", lText);
      }
    }
    // Its thread and driver stop here (or when the last web call using it lets go).
    lRemoved.reset();
    *aAnswer = strdup("");
    return true;
  }
  if (lName == "getReadMMCState") {
    char lText[16];
    // Without a course manager no read-back can be running, hence 0.
    snprintf(lText, sizeof lText, "%d", lCourseManager ? lCourseManager->GetReadMMCState() : 0);
    *aAnswer = strdup(lText);
    return true;
  }
  if (lName == "loadDataRangeSearch" || lName == "reconstructFromMerge") {
    if (!lCourseManager) {
      *aAnswer = strdup("ERREUR. Aucune course factice selectionnee");
    } else if (lName == "loadDataRangeSearch") {
      lCourseManager->LoadDataRangeSearch(aAnswer);
    } else {
      lCourseManager->ReconstructFromMerge(aAnswer);
    }
    return true;
  }

  // The others name a decoder.
  std::shared_ptr<CDecoderManagement> lDecoder = ciDecoders.Get(static_cast<unsigned>(atoi(argv[1])));
  // The fallback keeps the form each page reads: a number for the state and the power, a text for
  // the rest. A negative index also ends here, since -1 becomes a very large unsigned number.
  if (!lDecoder) {
    *aAnswer = strdup(lName == "getDecoderState" ? "-1" : lName == "getLoopPower" ? "0" : kNoSuchInstance);
    return true;
  }
  // Detection, the three network settings and the reset are accepted only in this mode; the other
  // branches do not look at it.
  const bool lConfig = lDecoder->GetMode() == DecoderMode_Config;
  char lText[64];

  if (lName == "getDecoderState") {
    snprintf(lText, sizeof lText, "%d", lDecoder->GetState());
    *aAnswer = strdup(lText);
  } else if (lName == "setDecoderParams") {
    // A malformed address changes nothing (not even the type).
    if (lDecoder->SetDecoderParams(argv[2], static_cast<uint16_t>(atoi(argv[3])),
                                   static_cast<uint16_t>(atoi(argv[5]))) != 0) {
      *aAnswer = strdup("error");
    } else {
      // The type is argv[4], between the two 16-bit numbers in argv[3] and argv[5].
      lDecoder->SetDecoderType(GetDecoderTypeFromString(argv[4]));
      *aAnswer = strdup("");
    }
  } else if (lName == "setDecoderMode") {
    lDecoder->SetDecoderMode(argv[2]);
    *aAnswer = strdup("");
  } else if (lName == "setLoopPower") {
    lDecoder->SetLoopPower(atoi(argv[2]), static_cast<unsigned>(atoi(argv[3])), -1);
    *aAnswer = strdup("");
  } else if (lName == "getLoopPower") {
    snprintf(lText, sizeof lText, "%u", static_cast<unsigned>(lDecoder->GetLoopPower(atoi(argv[2]))));
    *aAnswer = strdup(lText);
  } else if (lName == "sendCustomATCmd") {
    // The first argument selects the kind of command. The codes used in this file run from 0 to 10
    // and have to agree with the drivers' numbering.
    lDecoder->SendExpertCommand(1, argv[2], aAnswer);
  } else if (lName == "sendCustomCeresCmd") {
    // With a null answer pointer nothing comes back, so the page gets an empty text whatever the
    // outcome.
    lDecoder->SendExpertCommand(0, argv[2], nullptr);
    *aAnswer = strdup("");
  } else if (lName == "detectDecoderParams") {
    if (!lConfig) *aAnswer = strdup("Bad decoder mode to launch detection");
    else lDecoder->SendExpertCommand(3, "", aAnswer);
  } else if (lName == "getDecoderInformations") {
    lDecoder->SendExpertCommand(5, "", nullptr);
    *aAnswer = strdup("");
  } else if (lName == "setDecoderInfoIp") {
    if (!lConfig) *aAnswer = strdup("Bad decoder mode to set IP");
    else lDecoder->SendExpertCommand(8, argv[2], aAnswer);
  } else if (lName == "setDecoderInfoMask") {
    if (!lConfig) *aAnswer = strdup("Bad decoder mode to set MASK");
    else lDecoder->SendExpertCommand(9, argv[2], aAnswer);
  } else if (lName == "setDecoderInfoGateway") {
    if (!lConfig) *aAnswer = strdup("Bad decoder mode to set GATEWAY");
    else lDecoder->SendExpertCommand(10, argv[2], aAnswer);
  } else if (lName == "resetDecoder") {
    if (!lConfig) *aAnswer = strdup("Bad decoder mode to reset decoder");
    else lDecoder->SendExpertCommand(6, "", aAnswer);
  } else if (lName == "getStoredDecoderInformations" || lName == "getStoredLoopStatuses") {
    CBuffer lBuffer;
    if (lName == "getStoredDecoderInformations") lDecoder->GetStoredDecoderInformations(&lBuffer);
    else lDecoder->GetStoredLoopStatuses(&lBuffer);
    *aAnswer = strdup(BufferText(lBuffer).c_str());
  } else if (lName == "getStoredDecoderStatus") {
    std::shared_ptr<CDecoder> lDriver = lDecoder->GetDriver();
    const bool lConnected = lDriver && lDriver->IsConnected();
    // Both cases have the same two fields, such as "1|Il y a 250 ms|" when connected and "0|-|"
    // when not.
    std::string lStatus = lConnected ? "1|" : "0|";
    if (lConnected) {
      snprintf(lText, sizeof lText, "Il y a %d ms", static_cast<int>(lDriver->GetMsSinceLastActivity()));
      lStatus += lText;
    } else {
      lStatus += "-";
    }
    *aAnswer = strdup((lStatus + "|").c_str());
  } else if (lName == "getParams") {
    DecoderParams_t lParams;
    lDecoder->GetParams(&lParams);
    char* lExtra = nullptr;
    lDecoder->SendExpertCommand(4, "", &lExtra);
    // Four fields, namely type, address, port and local port, with a fifth only when the driver
    // returned something. An empty extra text still adds its separator.
    std::string lParamsText = std::string(GetDecoderTypeAsString(lDecoder->GetDecoderType())) + "|" +
                              lParams.miszDecoderIp + "|" + std::to_string(lParams.miDecoderPort) + "|" +
                              std::to_string(lParams.miLocalBindPort);
    if (lExtra) {
      lParamsText += std::string("|") + lExtra;
      // The extra text has been copied into the string, and this branch owns it.
      free(lExtra);
    }
    *aAnswer = strdup(lParamsText.c_str());
  } else if (lName == "getDecoderMode") {
    char lMode[16] = "";
    lDecoder->GetDecoderMode(lMode);
    *aAnswer = strdup(lMode);
  } else if (lName == "decoderStart" || lName == "decoderStop" || lName == "decoderTestStart" ||
             lName == "decoderTestStop") {
    std::shared_ptr<CDecoder> lDriver = lDecoder->GetDriver();
    // Two flags cover the four names: decoderTestStop gives lTest true and lStart false, hence
    // Stop(true).
    const bool lTest = lName == "decoderTestStart" || lName == "decoderTestStop";
    const bool lStart = lName == "decoderStart" || lName == "decoderTestStart";
    // Starts as a failure, so a manager without a driver is answered as not connected.
    int lResult = 1;
    if (lDriver) lResult = lStart ? lDriver->Start(lTest) : lDriver->Stop(lTest);
    else VELKOR_ASSERT_FAILED("cpDecoder");
    *aAnswer = strdup(lResult == 0 ? "" : kNotConnected);
  } else if (lName == "wakeUp") {
    lDecoder->SendExpertCommand(2, "", nullptr);
    *aAnswer = strdup("");
  } else if (lName == "launchReadMMC") {
    // The raw pointer stays valid because lDecoder holds its reference during the whole call.
    LaunchReadMMC(lDecoder.get(), argv[2], aAnswer);
  } else if (lName == "launchReplay") {
    // Joins argv[2] to argv[5] into one parameter: "a", "b", "c", "d" become "a|b|c|d". A "|"
    // inside an argument would shift the fields.
    const std::string lReplay = std::string(argv[2]) + "|" + argv[3] + "|" + argv[4] + "|" + argv[5];
    lDecoder->SendExpertCommand(7, lReplay.c_str(), aAnswer);
  }
  return true;
}
