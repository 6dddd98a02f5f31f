/*
 * Keeps track of the selected meeting and race, which are directories under the working directory,
 * and points the storage at their files. Selecting a meeting sets the names file and starts the
 * storage's monitor thread; selecting a race then sets its configuration and data files, and
 * unselecting undoes this in the opposite order. Names are validated and turned into paths by two
 * helpers that return an empty string on refusal, which the callers test before touching the disk.
 * The selected race, the meeting name, the race list and the display caches each have their own
 * mutex. The selection is also written to the INI file, from which a later start can restore it.
 */
#include "CourseManagerMain.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "CBuffer.h"
#include "CFileSystem.h"
#include "CXmlDocument.h"
#include "DisplayLapChart.h"
#include "DisplayPassings.h"
#include "DisplayRanking.h"
#include "DisplayTransponders.h"
#include "NamesFile.h"
#include "PlatformProfile.h"
#include "RaceText.h"
#include "VelkorText.h"
#include "VelkorTime.h"

namespace {

// Bounds the wait for opening a configuration file, for reads and writes alike.
const unsigned kConfOpenTimeoutMs = 250;
// Counted in UTF-8 bytes, not characters: a name of 100 "é" already reaches the limit.
const size_t kMaxNameBytes = 200;
// The storage keeps its paths in 260-byte fields, which leaves 259 bytes beside the ending NUL.
const size_t kMaxPathBytes = 259;
// Room left after a meeting's or race's directory for the longest companion of its files
// ("/names.csv.A.tmp.lock", "/data.csv.update.lock", "/data.csv.journal").
const size_t kCompanionRoom = 24;
const char kIniSection[] = "Course";

// Converts at the point where a path goes to the file system. The converter allocates its result
// with malloc, so it is released with free; a failed conversion gives an empty path.
std::string AnsiPath(const std::string& aUtf8) {
  char* converted = nullptr;
  Utf8ToAnsiCodePage(aUtf8.c_str(), &converted, 0);
  std::string path = converted ? converted : "";
  free(converted);
  return path;
}

// The opposite direction, for names read from a directory. A name that cannot be converted becomes
// "", which IsValidName refuses, so the enumerations skip that entry.
std::string Utf8Name(const char* aiszAnsi) {
  uint8_t* converted = nullptr;
  AnsiCodePageToUtf8(aiszAnsi, &converted, 0);
  std::string name = converted ? reinterpret_cast<char*>(converted) : "";
  free(converted);
  return name;
}

// Gives an empty text instead of a cut one, because a shortened path could name another file. With
// a 260-byte buffer, 259 bytes fit and 260 do not.
void CopyOut(char* aoOut, unsigned aiSize, const std::string& aText) {
  if (!aoOut || !aiSize) return;
  if (aText.size() >= aiSize) {
    aoOut[0] = 0;
    return;
  }
  memcpy(aoOut, aText.c_str(), aText.size() + 1);
}

// Deletes a meeting's or race's tree without following a link, the tree's own entry included: a link
// in its place is removed as a link. 0 also when there was nothing.
VELKORERR DeleteTree(const std::string& aUtf8Directory) {
  // Ending slashes have to go before lstat: with "race/" the system would follow a link called
  // "race" and report its target. A lone "/" is kept.
  std::string path = AnsiPath(aUtf8Directory);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return VELKORERR_Success;
  // lstat describes a link itself, so a link to a directory is not a directory here and unlink
  // removes just the link, leaving its target alone.
  if (!S_ISDIR(st.st_mode)) return unlink(path.c_str()) == 0 ? VELKORERR_Success : VELKORERR_Failure;
  return CFileSystem::DirDelete((path + "/").c_str());
}

// Results of getActiveCourse and getPlateau. They are copied here under the mutex, so the pointer
// stays usable after the unlock and other threads cannot overwrite it; the same thread's next call
// does.
thread_local char tActiveCourse[260];
thread_local char tPlateau[260];

}  // namespace

// Messages are handed out as pointers to these constants, so callers may keep them and must not
// free them.
const char* const CCourseManagerMain::kNoActiveRace = "Pas de course active !";
const char* const CCourseManagerMain::kNotQueued = "Erreur : la modification n'a pas pu etre enregistree !";
const char* const CCourseManagerMain::kAccessError = "ACCESS ERROR";
const char* const CCourseManagerMain::kNoNamesFile = "Erreur. Equipe non trouvée, et pas de names file";
const char* const CCourseManagerMain::kNamesNotWritten =
    "Erreur : l'equipe n'a pas pu etre ajoutee au fichier des participants !";
const char* const CCourseManagerMain::kInvalidTime = "Erreur : heure invalide !";
const char* const CCourseManagerMain::kInvalidManualText = "Erreur : heure invalide dans la saisie !";
const char* const CCourseManagerMain::kMergeWarning =
    "ATTENTION. Deux lignes de saisies concernant le meme participant on ete fusionnees";
const char* const CCourseManagerMain::kPartsNotWritten =
    "Erreur : la liste des participants n'a pas pu etre enregistree !";
const char* const CCourseManagerMain::kPartsTooLarge =
    "Erreur : la liste des participants depasse 2 Mo, elle n'a pas ete enregistree !";
const char* const CCourseManagerMain::kInvalidTeamNumber = "Erreur : numero d'equipe invalide !";
const char* const CCourseManagerMain::kInvalidTransponder = "Erreur : transpondeur invalide !";
const char* const CCourseManagerMain::kPlateauNameTooLong = "Le nom de plateau est trop long !";
const char* const CCourseManagerMain::kCourseNameTooLong = "Le nom de course est trop long !";

// ---- host on an INI file

unsigned CIniFileCourseManagerHost::ReadIniFile(const char* aiszSection, const char* aiszKey, const char* aiszDefault,
                                                char* aoOut, unsigned aiSize) {
  return CProfile::GetString(aiszSection, aiszKey, aiszDefault, aoOut, aiSize, ciszIniFile.c_str());
}

bool CIniFileCourseManagerHost::WriteIniFile(const char* aiszSection, const char* aiszKey, const char* aiszValue) {
  return CProfile::WriteString(aiszSection, aiszKey, aiszValue, ciszIniFile.c_str());
}

// ---- names and times

bool CCourseManagerMain::IsValidName(const char* aiszName) {
  // An accepted name can be appended to a path as exactly one directory level. Null and empty
  // names are refused, which lets other code use "" for "nothing selected".
  if (!aiszName || !aiszName[0]) return false;
  const size_t length = strlen(aiszName);
  if (length > kMaxNameBytes || !AllUTF8Chars(aiszName)) return false;
  // Refusing a leading dot rules out "." and ".." and also keeps names apart from the storage's
  // ".frames-" directory, which lives beside the meetings.
  if (aiszName[0] == '.' || aiszName[length - 1] == '.' || aiszName[length - 1] == ' ') return false;
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(aiszName); *c; ++c) {
    // The loop stops at the NUL before this test, which matters because strchr would find the
    // ending NUL of its own list. Bytes of multi-byte characters are above 0x7F and pass.
    if (*c < 0x20 || *c == 0x7F || strchr("/\\:*?\"<>|", *c)) return false;
  }
  // C1 control characters (U+0080 to U+009F) are controls too.
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(aiszName); *c; ++c)
    if (c[0] == 0xC2 && c[1] >= 0x80 && c[1] <= 0x9F) return false;
  return true;
}

// Reads a race time into milliseconds and leaves *aoTime alone on failure. For example
// "-1:02:03,45" gives the fields 1, 2, 3 and 45, then ((1*60+2)*60+3)*1000 + 45*10 = 3723450,
// returned as -3723450. Parsed times are multiples of 10, so none can be mistaken for the -1 that
// means "now".
bool CCourseManagerMain::ParseEditTime(const char* aiszText, int64_t* aoTime) {
  if (!aiszText || !aoTime) return false;
  if (!strcmp(aiszText, "now")) {
    *aoTime = -1;
    return true;
  }
  // [-][h:][m:]s,hh: digits only between the separators, the ',' before the last field.
  const bool negative = aiszText[0] == '-';
  uint64_t fields[4];
  unsigned count = 0;
  bool comma = false;
  // Adding the bool skips the minus sign when there is one. Each turn reads one field and the
  // separator behind it.
  for (const char* c = aiszText + negative;; ++c) {
    const char* start = c;
    uint64_t value = 0;
    for (; *c >= '0' && *c <= '9'; ++c) {
      // More digits than any field in range can hold: refused before it could wrap.
      if (c - start >= 9) return false;
      value = value * 10 + static_cast<uint64_t>(*c - '0');
    }
    // An empty field is refused, as in ":5,00" or "5,". So is a fifth field, before it could be
    // written past the end of the array.
    if (c == start || count == 4) return false;
    fields[count++] = value;
    if (!*c) break;
    // Nothing may follow the hundredths: once a comma has been seen, another separator ends the
    // parse with a refusal, so "1,20:30" fails.
    if (comma || (*c != ':' && *c != ',')) return false;
    comma = *c == ',';
  }
  // The comma also proves that there is a field on each side of it, so count is at least 2 and the
  // index count - 2 below is valid.
  if (!comma) return false;
  const uint64_t hundredths = fields[count - 1];
  const uint64_t seconds = fields[count - 2];
  // Fields are counted from the end because the leading ones are optional: "2:03,50" has three
  // fields and its first is the minutes, while with four the first is the hours.
  const uint64_t minutes = count >= 3 ? fields[count - 3] : 0;
  const uint64_t hours = count == 4 ? fields[0] : 0;
  if (hundredths > 99 || seconds > 59 || minutes > 59 || hours > kMaxRaceHours) return false;
  const int64_t ms = static_cast<int64_t>(((hours * 60 + minutes) * 60 + seconds) * 1000 + hundredths * 10);
  *aoTime = negative ? -ms : ms;
  return true;
}

// Accepts a plain signed decimal number. strtoll skips leading white space, and blanks or tabs
// behind the number are allowed, so "12 " passes while "12x" and "" do not.
bool CCourseManagerMain::ParseRealTime(const char* aiszText, int64_t* aoTime) {
  if (!aiszText || !aoTime) return false;
  // strtoll sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would make a good number look out of range.
  errno = 0;
  char* end = nullptr;
  const long long value = strtoll(aiszText, &end, 10);
  if (end == aiszText || errno == ERANGE) return false;
  while (*end == ' ' || *end == '\t') ++end;
  if (*end) return false;
  *aoTime = value;
  return true;
}

// ---- CCourse

CCourse::CCourse(const char* aiszName, const char* aiszMeetingDirectory)
    : ciszName(aiszName ? aiszName : ""),
      ciszRaceConfPath(std::string(aiszMeetingDirectory ? aiszMeetingDirectory : "") + ciszName + "/race.conf"),
      ciszDataFilePath(std::string(aiszMeetingDirectory ? aiszMeetingDirectory : "") + ciszName + "/data.csv") {}

CCourse::~CCourse() = default;
const char* CCourse::GetName() { return ciszName.c_str(); }
const char* CCourse::GetRaceConfPath() { return ciszRaceConfPath.c_str(); }
const char* CCourse::GetDataFilePath() { return ciszDataFilePath.c_str(); }

VELKORERR CCourse::DeleteDataFile() { return CFileSystem::FileDelete(AnsiPath(ciszDataFilePath).c_str()); }

// ---- CCourseManagerMainLists

CCourseManagerMainLists::CCourseManagerMainLists() : ciCourseNamesIterator(ciCourseNames.end()) {}

// The names were allocated one by one with strdup, so the list has to release the strings along
// with its nodes.
CCourseManagerMainLists::~CCourseManagerMainLists() { ciCourseNames.deleteAll(); }

// ---- construction

CCourseManagerMain::CCourseManagerMain(ICourseManagerHost* apHost, const char* aiszWorkdir,
                                       bool aibEnableReloadLostFrames)
    : cpCourseDataStorage(nullptr),
      plateauEnumHandle(nullptr),
      ciLastRaceStarted(-314),
      ciReadMMCState(0),
      ciReadMMCStateTick(GetTickMS()),
      ciGeneralDisplayComputeMutex("CCourseManagerMain::ciGeneralDisplayComputeMutex"),
      ciMaxPassages(350),
      cpAffichagePassages(nullptr),
      cpPassagesBuffer(nullptr),
      cpAffichageClassement(nullptr),
      cpClassementBuffer(nullptr),
      cpClassementXml(nullptr),
      cpChronoBuffer(nullptr),
      cpChronoXml(nullptr),
      cpAffichageTranspondeurs(nullptr),
      cpTranspondersBuffer(nullptr),
      cpAffichageChronogramme(nullptr),
      cpChronogrammeBuffer(nullptr),
      ciCourseEnumerationMutex("CCourseManagerMain::ciCourseEnumerationMutex"),
      cpLists(nullptr),
      ciSelectedCourseMutex("CCourseManagerMain::ciSelectedCourseMutex"),
      cpSelectedCourse(nullptr),
      cpApp(apHost),
      ciPlateauMutex("CCourseManagerMain::ciPlateauMutex") {
  cpLists = new CCourseManagerMainLists();
  const char* workdir = aiszWorkdir ? aiszWorkdir : "";
  const size_t length = strlen(workdir);
  // Both slash styles count as an ending separator. Names are appended straight to ciszWorkdir, so
  // it must end with one: "/srv/races" becomes "/srv/races/". An empty directory stays empty,
  // since adding a slash would turn it into the root.
  const bool slash = length && (workdir[length - 1] == '/' || workdir[length - 1] == '\\');
  snprintf(ciszWorkdir, sizeof ciszWorkdir, "%s%s", workdir, slash || !length ? "" : "/");
  // Before the storage: it makes its frames directory inside, and a program started on a fresh root
  // could otherwise never save an edit.
  if (ciszWorkdir[0]) CFileSystem::DirCreate(ciszWorkdir);
  cpCourseDataStorage = new CCourseDataStorage(ciszWorkdir, aibEnableReloadLostFrames);
  cpAffichageClassement = new CAffichageClassement();
  cpAffichageTranspondeurs = new CAffichageTranspondeurs();
  cpAffichagePassages = new CAffichagePassages();
  cpAffichageChronogramme = new CAffichageChronogramme();
  ciszPlateauEnumName[0] = 0;
  ciszLastRaceTime[0] = 0;
  ciszPlateau[0] = 0;
  // Registered last: from here on the storage may call back, and the callback drops the caches of
  // an object that must already be set up.
  cpCourseDataStorage->SetCallbackFunction(&CCourseManagerMain::SstorageCallback, this);
}

CCourseManagerMain::~CCourseManagerMain() {
  ciGeneralDisplayComputeMutex.Obtain();
  DropCaches();
  ciGeneralDisplayComputeMutex.Release();
  delete cpAffichageClassement;
  delete cpAffichageTranspondeurs;
  delete cpAffichagePassages;
  delete cpAffichageChronogramme;
  cpAffichageClassement = nullptr;
  cpAffichageTranspondeurs = nullptr;
  cpAffichagePassages = nullptr;
  cpAffichageChronogramme = nullptr;
  // The monitor thread works on the storage and calls back into this object, so the storage is
  // closed and its thread has to end before Release.
  if (cpCourseDataStorage) {
    if (cpCourseDataStorage->IsOpen()) cpCourseDataStorage->Close();
    while (cpCourseDataStorage->TaskIsRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cpCourseDataStorage->Release();
    cpCourseDataStorage = nullptr;
  }
  ciSelectedCourseMutex.Obtain();
  delete cpSelectedCourse;
  cpSelectedCourse = nullptr;
  ciSelectedCourseMutex.Release();
  // The handle is closed when an enumeration reaches its end, so one still open here means that a
  // caller stopped halfway through the meetings.
  VELKOR_ASSERT_TEXT(plateauEnumHandle == nullptr, "plateauEnumHandle==NULL");
  if (plateauEnumHandle) CFileSystem::DirClose(&plateauEnumHandle);
  delete cpLists;
}

CCourseDataStorage* CCourseManagerMain::GetCourseDataStorage() { return cpCourseDataStorage; }

// The storage takes a plain function, so the object comes back through the user pointer given at
// registration.
VELKORERR CCourseManagerMain::SstorageCallback(void* apUser, unsigned aiCode, void* apData) {
  return static_cast<CCourseManagerMain*>(apUser)->storageCallback(aiCode, apData);
}

// Codes other than 0 and 1 leave the caches alone and still count as handled.
VELKORERR CCourseManagerMain::storageCallback(unsigned aiCode, void*) {
  if (aiCode == 0 || aiCode == 1) dataChangeCallback();
  return VELKORERR_Success;
}

// Runs on the monitor thread when the storage notifies, and on the caller's thread when a race is
// unselected. The mutex keeps both away from caches in use by a display computation.
void CCourseManagerMain::dataChangeCallback() {
  ciGeneralDisplayComputeMutex.Obtain();
  DropCaches();
  ciGeneralDisplayComputeMutex.Release();
}

// ---- helpers

std::string CCourseManagerMain::SelectedPlateau() {
  // The result is a copy made under the lock, so callers can build paths from it while another
  // thread changes the selection.
  CcppMutexLock lock(ciPlateauMutex);
  return ciszPlateau;
}

// An empty result means a refused name or a path that leaves no room for companion files. With a
// working directory of 40 bytes, a name of 195 is the longest accepted: 40 + 195 + 24 = 259. The
// result has no ending slash.
std::string CCourseManagerMain::PlateauDirectory(const char* aiszPlateau) const {
  if (!IsValidName(aiszPlateau)) return "";
  const std::string directory = std::string(ciszWorkdir) + aiszPlateau;
  if (directory.size() + kCompanionRoom > kMaxPathBytes) return "";
  return directory;
}

// Applies the length limits of PlateauDirectory alone, so that a caller can tell a name that is
// too long from one with refused characters.
bool CCourseManagerMain::IsPlateauNameTooLong(const char* aiszPlateau) const {
  const size_t length = aiszPlateau ? strlen(aiszPlateau) : 0;
  return length > kMaxNameBytes || strlen(ciszWorkdir) + length + kCompanionRoom > kMaxPathBytes;
}

// The extra 1 is the slash between meeting and race. With 40 bytes of working directory and a
// meeting of 100, a race name may have 94 bytes: 40 + 100 + 1 + 94 + 24 = 259.
bool CCourseManagerMain::IsCourseNameTooLong(const char* aiszCourseName) {
  const size_t length = aiszCourseName ? strlen(aiszCourseName) : 0;
  return length > kMaxNameBytes ||
         strlen(ciszWorkdir) + SelectedPlateau().size() + 1 + length + kCompanionRoom > kMaxPathBytes;
}

// Races are looked up inside the selected meeting, so the result is also empty when no meeting is
// selected, whatever the race name.
std::string CCourseManagerMain::CourseDirectory(const char* aiszCourseName) {
  const std::string plateau = SelectedPlateau();
  if (plateau.empty() || !IsValidName(aiszCourseName)) return "";
  const std::string directory = std::string(ciszWorkdir) + plateau + "/" + aiszCourseName;
  if (directory.size() + kCompanionRoom > kMaxPathBytes) return "";
  return directory;
}

// A failed write is only logged: the selection itself stays in force.
void CCourseManagerMain::WriteIni(const char* aiszKey, const char* aiszValue) {
  if (!cpApp) return;
  if (!cpApp->WriteIniFile(kIniSection, aiszKey, aiszValue))
    LogSystem("CCourseManagerMain: cannot write \"%s\" into the INI file", aiszKey);
}

// The answer describes the moment of the call; the selection may change as soon as the lock is
// released.
bool CCourseManagerMain::HasSelectedCourse() {
  CcppMutexLock lock(ciSelectedCourseMutex);
  return cpSelectedCourse != nullptr;
}

void CCourseManagerMain::GetNamesAssociationFileName(const char* aiszPlateau, char* aoOut, unsigned aiSize) {
  const std::string directory = PlateauDirectory(aiszPlateau);
  CopyOut(aoOut, aiSize, directory.empty() ? "" : directory + "/names.csv");
}

void CCourseManagerMain::getWorkdir(const char* aiszCourseName, char* aoOut, unsigned aiSize) {
  CopyOut(aoOut, aiSize, CourseDirectory(aiszCourseName));
}

// ---- meetings

const char* CCourseManagerMain::getFirstPlateau() {
  // The handle and the name buffer belong to the manager, so it supports one meeting enumeration
  // at a time. A new start closes one left unfinished.
  if (plateauEnumHandle) CFileSystem::DirClose(&plateauEnumHandle);
  if (CFileSystem::DirOpen(ciszWorkdir, &plateauEnumHandle) != VELKORERR_Success) {
    plateauEnumHandle = nullptr;
    return nullptr;
  }
  return getNextPlateau();
}

const char* CCourseManagerMain::getNextPlateau() {
  // Reaching the end closes the handle, so asking again after a null result trips this assertion;
  // callers stop at the first null.
  VELKOR_ASSERT_TEXT(plateauEnumHandle, "plateauEnumHandle");
  if (!plateauEnumHandle) return nullptr;
  char name[300];
  while (CFileSystem::DirEnum(plateauEnumHandle, name, sizeof name) == VELKORERR_Success) {
    if (name[0] == '.') continue;
    // The test uses the name as the directory returned it, since those are the bytes on disk. The
    // UTF-8 form is only for validation and for the caller.
    if (!CFileSystem::DirExists((std::string(ciszWorkdir) + name).c_str())) continue;
    const std::string utf8 = Utf8Name(name);
    if (!IsValidName(utf8.c_str())) continue;
    // The returned pointer is this shared buffer, which the next call overwrites.
    RaceTextCopy(ciszPlateauEnumName, sizeof ciszPlateauEnumName, utf8.c_str());
    return ciszPlateauEnumName;
  }
  CFileSystem::DirClose(&plateauEnumHandle);
  plateauEnumHandle = nullptr;
  return nullptr;
}

const char* CCourseManagerMain::getPlateau() {
  RaceTextCopy(tPlateau, sizeof tPlateau, SelectedPlateau().c_str());
  return tPlateau;
}

void CCourseManagerMain::selectPlateau(const char* aiszPlateau) {
  // Checked before anything is let go, so a refused name leaves the present selection as it was.
  const std::string directory = PlateauDirectory(aiszPlateau);
  if (directory.empty()) {
    LogSystem("CCourseManagerMain: refused meeting name, nothing selected");
    return;
  }
  // Stops the monitor and clears the old race before the files change. It also empties the INI
  // keys, which is why "LastPlateau" is written after it.
  unselectPlateau();
  LogSystem("Selecting Plateau \"%s\" ...", aiszPlateau);
  {
    CcppMutexLock lock(ciPlateauMutex);
    RaceTextCopy(ciszPlateau, sizeof ciszPlateau, aiszPlateau);
  }
  // A meeting named in the INI file may be gone: its directory comes back, one level.
  if (!CFileSystem::DirExists(AnsiPath(directory).c_str())) CFileSystem::DirCreate(AnsiPath(directory).c_str());
  const std::string names = directory + "/names.csv";
  // The file is handled before the storage gets its path. This call takes the converted path,
  // whereas the storage is given the UTF-8 one.
  CNamesFile::CreateEmptyNamesFile(AnsiPath(names).c_str(), true);
  cpCourseDataStorage->SetNamesAssociationFile(names.c_str());
  WriteIni("LastPlateau", aiszPlateau);
  LogSystem("  Plateau \"%s\" is now selected", aiszPlateau);
  // Opened last, so that the monitor starts with this meeting's names file already set.
  cpCourseDataStorage->Open();
}

// Calling this with nothing selected is allowed: the paths and INI keys are then just cleared
// again. It must not run on the monitor thread, which would wait below for its own end.
void CCourseManagerMain::unselectPlateau() {
  unselectActiveCourse();
  const std::string plateau = SelectedPlateau();
  if (!plateau.empty()) {
    LogSystem("Unselecting Plateau \"%s\" ...", plateau.c_str());
    cpCourseDataStorage->Close();
    while (cpCourseDataStorage->TaskIsRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    LogSystem("  Plateau is unselected");
  }
  {
    CcppMutexLock lock(ciPlateauMutex);
    ciszPlateau[0] = 0;
  }
  cpCourseDataStorage->SetNamesAssociationFile("");
  WriteIni("LastPlateau", "");
}

// Creates the directory only. The names file is made when the meeting is selected.
VELKORERR CCourseManagerMain::AddNewPlateau(const char* aiszPlateau) {
  const std::string directory = PlateauDirectory(aiszPlateau);
  if (directory.empty()) return VELKORERR_Failure;
  return CFileSystem::DirCreate(AnsiPath(directory).c_str());
}

VELKORERR CCourseManagerMain::DeletePlateau(const char* aiszPlateau) {
  const std::string directory = PlateauDirectory(aiszPlateau);
  if (directory.empty()) return VELKORERR_Failure;
  // Unselecting first ends the monitor thread, which would otherwise go on using files inside the
  // tree being deleted.
  if (SelectedPlateau() == aiszPlateau) unselectPlateau();
  const VELKORERR result = DeleteTree(directory);
  if (result != VELKORERR_Success) LogSystem("CCourseManagerMain: meeting \"%s\" not deleted completely", aiszPlateau);
  return result;
}

// ---- configuration files

namespace {

// On success the caller owns *aoOut and deletes it. If the file cannot be opened, the error is
// returned and *aoOut is not set.
VELKORERR ReadWhole(const std::string& aUtf8Path, CBuffer** aoOut) {
  void* handle = nullptr;
  const VELKORERR opened = CFileSystem::FileOpen(AnsiPath(aUtf8Path).c_str(), "rb", &handle, kConfOpenTimeoutMs);
  if (opened != VELKORERR_Success) return opened;
  CBuffer* content = nullptr;
  if (CFileSystem::FileReadFullBuffer(handle, &content) != VELKORERR_Success || !content) {
    delete content;
    content = new CBuffer(0);
    content->AppendString("", true, 500);
  }
  CFileSystem::FileClose(&handle);
  *aoOut = content;
  return VELKORERR_Success;
}

// Opening with "w+b" empties the file, so the text replaces the former content entirely and a null
// or empty text leaves an empty file.
VELKORERR WriteWhole(const std::string& aUtf8Path, const char* aiText, size_t aiLength) {
  void* handle = nullptr;
  const VELKORERR opened = CFileSystem::FileOpen(AnsiPath(aUtf8Path).c_str(), "w+b", &handle, kConfOpenTimeoutMs);
  if (opened != VELKORERR_Success) return opened;
  const char* text = aiText ? aiText : "";
  unsigned written = 0;
  const unsigned length = static_cast<unsigned>(aiText ? aiLength : 0);
  VELKORERR result = length ? CFileSystem::FileWrite(handle, reinterpret_cast<const unsigned char*>(text), length, &written)
                            : VELKORERR_Success;
  // A write that reports success but stored fewer bytes is turned into an error. The close is
  // checked too, because buffered data may fail to reach the disk only then; the first error is
  // the one returned.
  if (result == VELKORERR_Success && written != length) result = VELKORERR_End;
  const VELKORERR closed = CFileSystem::FileClose(&handle);
  return result != VELKORERR_Success ? result : closed;
}

}  // namespace

VELKORERR CCourseManagerMain::getPlateauConf(const char* aiszPlateau, CBuffer** aoOut) {
  if (!aoOut) return VELKORERR_Failure;
  const std::string directory = PlateauDirectory(aiszPlateau);
  if (directory.empty()) return VELKORERR_Failure;
  CBuffer* content = nullptr;
  const VELKORERR read = ReadWhole(directory + "/plateau.conf", &content);
  if (read != VELKORERR_Success) return VELKORERR_Failure;
  // The UTF-8 mark is removed so that the first line starts with its key. QuickAddCategory writes
  // back what it gets here, so the file loses the mark at that point.
  if (content->GetUsefulLength() >= 3 && !memcmp(content->GetBuffer(), UTF8_HEADER_CODE, 3)) content->shiftLeft(3);
  *aoOut = content;
  return VELKORERR_Success;
}

VELKORERR CCourseManagerMain::setPlateauConf(const char* aiszPlateau, const char* aiszText) {
  const std::string directory = PlateauDirectory(aiszPlateau);
  if (directory.empty()) return VELKORERR_Failure;
  const VELKORERR result = WriteWhole(directory + "/plateau.conf", aiszText, aiszText ? strlen(aiszText) : 0);
  if (result != VELKORERR_Success) LogSystem("CCourseManagerMain: cannot write plateau.conf of \"%s\"", aiszPlateau);
  return result;
}

// Reads the configuration, appends one line and writes everything back. The category "Elite" gives
// "categoryColor:Elite;black;white;" and a line break. When the file cannot be opened, the text
// starts empty and the new line becomes its whole content.
VELKORERR CCourseManagerMain::QuickAddCategory(const char* aiszPlateau, const char* aiszCategory) {
  if (PlateauDirectory(aiszPlateau).empty()) return VELKORERR_Failure;
  // One line per category: a line break would add lines of its own, a ';' shift its colours, and a
  // '|' the fields of a participant list that names it.
  const char* category = aiszCategory ? aiszCategory : "";
  if (!CNamesAssociation::IsStorableField(category) || strchr(category, '|')) return VELKORERR_Failure;
  std::string text;
  CBuffer* content = nullptr;
  if (getPlateauConf(aiszPlateau, &content) == VELKORERR_Success) {
    // GetBuffer may be null for an empty buffer, and a null pointer must not be given to assign.
    // The length is passed explicitly because the content may hold NUL bytes.
    text.assign(reinterpret_cast<const char*>(content->GetBuffer() ? content->GetBuffer() : (const unsigned char*)""),
                content->GetUsefulLength());
    delete content;
  }
  text += "categoryColor:";
  text += category;
  text += ";black;white;\r\n";
  // Every byte that was there stays, a NUL included.
  const VELKORERR result = WriteWhole(PlateauDirectory(aiszPlateau) + "/plateau.conf", text.data(), text.size());
  if (result != VELKORERR_Success) LogSystem("CCourseManagerMain: cannot write plateau.conf of \"%s\"", aiszPlateau);
  return result;
}

// A race whose file cannot be opened gets a default text with a minimum lap time of 20. It exists
// in memory only, nothing is written to disk, and the caller deletes the buffer as it would a real
// one.
VELKORERR CCourseManagerMain::getRaceConf(const char* aiszCourseName, CBuffer** aoOut) {
  if (!aoOut) return VELKORERR_Failure;
  const std::string directory = CourseDirectory(aiszCourseName);
  if (directory.empty()) return VELKORERR_Failure;
  CBuffer* content = nullptr;
  if (ReadWhole(directory + "/race.conf", &content) != VELKORERR_Success) {
    char text[64];
    snprintf(text, sizeof text, "minimumLapTime:%d\r\n", 20);
    content = new CBuffer(0);
    content->AppendString(text, true, 500);
  }
  *aoOut = content;
  return VELKORERR_Success;
}

// The race is any race of the selected meeting, not necessarily the active one.
VELKORERR CCourseManagerMain::setRaceConf(const char* aiszCourseName, const char* aiszText) {
  const std::string directory = CourseDirectory(aiszCourseName);
  if (directory.empty()) return VELKORERR_Failure;
  const VELKORERR result = WriteWhole(directory + "/race.conf", aiszText, aiszText ? strlen(aiszText) : 0);
  if (result != VELKORERR_Success) LogSystem("CCourseManagerMain: cannot write race.conf of \"%s\"", aiszCourseName);
  return result;
}

// ---- races

void CCourseManagerMain::ObtainCourseEnumerationSemaphore() { ciCourseEnumerationMutex.Obtain(); }
// The getFirst and getNext calls for races do not lock by themselves, so a caller holds this
// semaphore from the first name to the last; otherwise addCourse or removeCourse on another thread
// could change the list in between.
void CCourseManagerMain::ReleaseCourseEnumerationSemaphore() { ciCourseEnumerationMutex.Release(); }

// The list keeps its own copy, so the caller's text may go away afterwards.
void CCourseManagerMain::addCourse(const char* aiszCourseName) {
  CcppMutexLock lock(ciCourseEnumerationMutex);
  cpLists->ciCourseNames.push_back(strdup(aiszCourseName ? aiszCourseName : ""));
}

void CCourseManagerMain::removeCourse(const char* aiszCourseName) {
  CcppMutexLock lock(ciCourseEnumerationMutex);
  for (auto it = cpLists->ciCourseNames.begin(); it != cpLists->ciCourseNames.end(); ++it) {
    if (!strcmp(*it, aiszCourseName ? aiszCourseName : "")) {
      // An enumeration standing on the entry to be removed is moved to the end. It then stops
      // early instead of stepping on from a deleted node.
      if (cpLists->ciCourseNamesIterator == it) cpLists->ciCourseNamesIterator = cpLists->ciCourseNames.end();
      cpLists->ciCourseNames.deleteAt(it);
      // Only the first match goes, and the loop must stop since its iterator is no longer valid.
      break;
    }
  }
}

void CCourseManagerMain::EnumerateCourses(const char* aiszPlateau) {
  cpLists->ciCourseNames.deleteAll();
  // The old position pointed into the nodes just deleted. It is reset before the early returns, so
  // a refused name or an unreadable directory leaves an empty list with a usable iterator.
  cpLists->ciCourseNamesIterator = cpLists->ciCourseNames.end();
  const std::string directory = PlateauDirectory(aiszPlateau);
  if (directory.empty()) return;
  const std::string ansi = AnsiPath(directory) + "/";
  void* handle = nullptr;
  if (CFileSystem::DirOpen(ansi.c_str(), &handle) != VELKORERR_Success) return;
  char name[300];
  while (CFileSystem::DirEnum(handle, name, sizeof name) == VELKORERR_Success) {
    if (name[0] == '.' || !CFileSystem::DirExists((ansi + name).c_str())) continue;
    const std::string utf8 = Utf8Name(name);
    if (IsValidName(utf8.c_str())) cpLists->ciCourseNames.push_back(strdup(utf8.c_str()));
  }
  const VELKORERR err = CFileSystem::DirClose(&handle);
  VELKOR_ASSERT_TEXT(err == VELKORERR_Success, "err == VELKORERR_Success");
}

// Rereads the directory each time. The names come in the order of the directory, unsorted, and the
// pointer belongs to the list: it holds until that race is removed or the list is built again.
const char* CCourseManagerMain::getFirstCourseName(const char* aiszPlateau) {
  EnumerateCourses(aiszPlateau);
  cpLists->ciCourseNamesIterator = cpLists->ciCourseNames.begin();
  if (cpLists->ciCourseNamesIterator == cpLists->ciCourseNames.end()) return nullptr;
  return *cpLists->ciCourseNamesIterator;
}

const char* CCourseManagerMain::getNextCourseName(const char*) {
  // Testing before the step keeps the iterator from going past the end, so further calls after the
  // last name just return null again.
  if (cpLists->ciCourseNamesIterator == cpLists->ciCourseNames.end()) return nullptr;
  ++cpLists->ciCourseNamesIterator;
  if (cpLists->ciCourseNamesIterator == cpLists->ciCourseNames.end()) return nullptr;
  return *cpLists->ciCourseNamesIterator;
}

const char* CCourseManagerMain::getActiveCourse() {
  CcppMutexLock lock(ciSelectedCourseMutex);
  RaceTextCopy(tActiveCourse, sizeof tActiveCourse, cpSelectedCourse ? cpSelectedCourse->GetName() : "");
  return tActiveCourse;
}

void CCourseManagerMain::selectActiveCourse(const char* aiszCourseName) {
  const std::string plateau = SelectedPlateau();
  VELKOR_ASSERT_TEXT(!plateau.empty(), "strlen(ciszPlateau)");
  VELKOR_ASSERT_TEXT(aiszCourseName && aiszCourseName[0], "strlen(aiszCourseName)");
  const std::string directory = CourseDirectory(aiszCourseName);
  if (directory.empty()) {
    LogSystem("CCourseManagerMain: race not selected (no meeting, or a refused name)");
    return;
  }
  // Comes after the name test, so a refused race leaves the current one active, and before the INI
  // write, since it empties "LastActiveCourse".
  unselectActiveCourse();
  // Held until the storage has both paths. A thread that asks for the selected race meanwhile
  // waits, so an edit is not accepted for the new race while the storage still has no data file.
  ciSelectedCourseMutex.Obtain();
  cpSelectedCourse = new CCourse(aiszCourseName, (std::string(ciszWorkdir) + plateau + "/").c_str());
  WriteIni("LastActiveCourse", aiszCourseName);
  if (!CFileSystem::DirExists(AnsiPath(directory).c_str())) CFileSystem::DirCreate(AnsiPath(directory).c_str());
  LogSystem("Course \"%s\" is now selected", aiszCourseName);
  // The configuration goes first: a monitor pass between the two calls then finds no data file
  // yet, rather than this race's data without its configuration.
  cpCourseDataStorage->SetConfigFile(cpSelectedCourse->GetRaceConfPath());
  cpCourseDataStorage->SetDataFile(cpSelectedCourse->GetDataFilePath());
  ciSelectedCourseMutex.Release();
}

// The selected race is cleared before the storage lets go of its files, so new edits are refused
// from the start. The caches are dropped last, when the storage no longer has the race from which
// they were made.
void CCourseManagerMain::unselectActiveCourse() {
  ciSelectedCourseMutex.Obtain();
  if (cpSelectedCourse) {
    LogSystem("Course is unselected");
    delete cpSelectedCourse;
  }
  cpSelectedCourse = nullptr;
  ciSelectedCourseMutex.Release();
  cpCourseDataStorage->SetConfigFile("");
  cpCourseDataStorage->SetDataFile("");
  cpAffichageClassement->Flush();
  dataChangeCallback();
  WriteIni("LastActiveCourse", "");
}

VELKORERR CCourseManagerMain::AddNewCourse(const char* aiszCourseName) {
  const std::string directory = CourseDirectory(aiszCourseName);
  if (directory.empty()) return VELKORERR_Failure;
  const VELKORERR result = CFileSystem::DirCreate(AnsiPath(directory).c_str());
  if (result != VELKORERR_Success) return result;
  // Listed only once the directory exists. The new race is not selected.
  addCourse(aiszCourseName);
  return VELKORERR_Success;
}

VELKORERR CCourseManagerMain::DeleteCourse(const char* aiszCourseName) {
  const std::string directory = CourseDirectory(aiszCourseName);
  if (directory.empty()) return VELKORERR_Failure;
  // Without an active race getActiveCourse returns "", which cannot equal a name that passed
  // validation. An active race is unselected first so that the storage is off its files before
  // they are deleted.
  if (!strcmp(getActiveCourse(), aiszCourseName)) unselectActiveCourse();
  const VELKORERR result = DeleteTree(directory);
  if (result != VELKORERR_Success) LogSystem("CCourseManagerMain: race \"%s\" not deleted completely", aiszCourseName);
  // The race leaves the list even when some of its files could not be deleted; a new enumeration
  // shows it again if its directory is still there.
  removeCourse(aiszCourseName);
  return result;
}

// ---- restoring the selection

void CCourseManagerMain::TryRestoreLastActiveSession() {
  if (!cpApp) return;
  // The buffers start empty because a host without an application leaves them unwritten.
  char plateau[260] = "";
  char course[260] = "";
  // Both keys are read before anything is selected: selectPlateau first unselects, which writes
  // empty values to both of them, and the race name would be lost.
  cpApp->ReadIniFile(kIniSection, "LastPlateau", "", plateau, sizeof plateau);
  cpApp->ReadIniFile(kIniSection, "LastActiveCourse", "", course, sizeof course);
  if (!plateau[0]) return;
  if (!IsValidName(plateau)) {
    LogSystem("CCourseManagerMain: the INI file names a meeting that is refused, nothing restored");
    return;
  }
  selectPlateau(plateau);
  if (!course[0]) return;
  if (!IsValidName(course)) {
    LogSystem("CCourseManagerMain: the INI file names a race that is refused, not restored");
    return;
  }
  selectActiveCourse(course);
}

// ---- read-back state

void CCourseManagerMain::SetReadMMCState(int aiState) {
  // The time is stored before the state. In the other order, GetReadMMCState on another thread
  // could see the new state with an old time and reset it at once.
  ciReadMMCStateTick = GetTickMS();
  ciReadMMCState = aiState;
  cpCourseDataStorage->SetReadMMCState(aiState);
}

// A state not renewed for more than 10000 ms counts as ended: set at 5000, it still holds at 15000
// and has expired at 15001. The exchange below hands the old value to one caller only, so of
// several threads arriving together a single one informs the storage.
int CCourseManagerMain::GetReadMMCState() {
  if (GetTickMS() - ciReadMMCStateTick <= 10000) return ciReadMMCState;
  ciReadMMCStateTick = GetTickMS();
  // The storage is told only when a read-back ends: a decoder's thread asks, and waiting for the
  // storage's semaphore for nothing would hold its passings up.
  if (ciReadMMCState.exchange(0) != 0) cpCourseDataStorage->SetReadMMCState(0);
  return 0;
}
