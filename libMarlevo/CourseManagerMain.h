// The race manager of a GUI program: the tree of meetings ("plateau") and races ("course") under the
// data directory, the selected meeting and race with the storage pointed at their files, their
// configuration files, the hand edits of the selected race turned into storage commands, the
// manual-entry block and the participant lists.
//
// Every meeting or race name, from the pages or from the INI file, is checked by IsValidName before it
// reaches a path: a name that is refused changes nothing on disk.
//
// Lock order: the display mutex, then the selected-race mutex, then the storage's semaphore. Nothing
// takes either mutex while holding the semaphore, and the selected-race mutex is never held while a
// command is pushed.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "CourseDataStorage.h"
#include "DataStorageCommand.h"
#include "DisplayFormats.h"
#include "VelkorLog.h"
#include "cppMutex.h"
#include "mylist.h"

class CAffichageChronogramme;
class CAffichageClassement;
class CAffichagePassages;
class CAffichageTranspondeurs;
class CBuffer;
class CXmlDocument;

// What the manager needs of its program: the INI file (section "Course") and the event name.
class ICourseManagerHost {
 public:
  virtual ~ICourseManagerHost() = default;
  // As the profile functions: the number of characters copied (the default when the key is missing).
  virtual unsigned ReadIniFile(const char* aiszSection, const char* aiszKey, const char* aiszDefault, char* aoOut,
                               unsigned aiSize) = 0;
  virtual bool WriteIniFile(const char* aiszSection, const char* aiszKey, const char* aiszValue) = 0;
  virtual const char* GetEventName() = 0;
};

// A host on one INI file through the platform's profile functions, with no event name.
class CIniFileCourseManagerHost : public ICourseManagerHost {
 public:
  explicit CIniFileCourseManagerHost(const char* aiszIniFile) : ciszIniFile(aiszIniFile ? aiszIniFile : "") {}
  unsigned ReadIniFile(const char* aiszSection, const char* aiszKey, const char* aiszDefault, char* aoOut,
                       unsigned aiSize) override;
  bool WriteIniFile(const char* aiszSection, const char* aiszKey, const char* aiszValue) override;
  const char* GetEventName() override { return ""; }

 private:
  std::string ciszIniFile;
};

// The selected race: its name and the paths of its configuration and data files (UTF-8).
class CCourse {
 public:
  CCourse(const char* aiszName, const char* aiszMeetingDirectory);
  virtual ~CCourse();
  virtual const char* GetName();
  virtual const char* GetRaceConfPath();
  virtual const char* GetDataFilePath();
  VELKORERR DeleteDataFile();

 private:
  std::string ciszName;
  std::string ciszRaceConfPath;
  std::string ciszDataFilePath;
};

// The race names of one meeting, filled by the race enumeration.
class CCourseManagerMainLists {
 public:
  CCourseManagerMainLists();
  virtual ~CCourseManagerMainLists();
  mylist<char> ciCourseNames;
  mylist<char>::iterator ciCourseNamesIterator;
};

class CCourseManagerMain {
 public:
  // Answers of the edits; constant texts that the caller does not free.
  static const char* const kNoActiveRace;      // "Pas de course active !"
  static const char* const kNotQueued;         // the command could not be queued or saved
  static const char* const kAccessError;       // "ACCESS ERROR"
  static const char* const kNoNamesFile;       // "Erreur. Equipe non trouvée, et pas de names file"
  static const char* const kNamesNotWritten;   // a new team could not be written to the names file
  static const char* const kInvalidTime;       // a time text that is neither "now" nor a duration
  static const char* const kInvalidManualText; // a manual block with an unreadable bracketed time
  static const char* const kMergeWarning;      // setParts merged two lines of one team
  static const char* const kPartsNotWritten;   // setParts could not write the names file
  static const char* const kPartsTooLarge;     // setParts text beyond kMaxPartsBytes

  // Numbers typed into the pages whose digits do not fit in 32 bits; names too long for their path.
  static const char* const kInvalidTeamNumber;
  static const char* const kInvalidTransponder;
  static const char* const kPlateauNameTooLong;
  static const char* const kCourseNameTooLong;

  // Largest hour count of a time typed into the pages: no race lasts longer.
  static const uint64_t kMaxRaceHours = 999;
  // Largest participant list text setParts takes (the pages' upload cap).
  static const size_t kMaxPartsBytes = 2 * 1024 * 1024;

  // Non-empty, at most 200 bytes of valid UTF-8, none of / \ : * ? " < > |, no control character,
  // not starting with '.', not ending with '.' or a blank.
  static bool IsValidName(const char* aiszName);
  // A time of an element to add: "now" (-1) or a duration ([-][h:]m:s,hh or [-]s,hh). False when the
  // text is neither: nothing must be queued then.
  // Minutes and seconds below 60, hundredths below 100, hours up to kMaxRaceHours.
  static bool ParseEditTime(const char* aiszText, int64_t* aoTime);
  // The real time of an existing element or a block's start time: a signed decimal number, nothing
  // else on the text but blanks.
  static bool ParseRealTime(const char* aiszText, int64_t* aoTime);

  // The host is not owned and must outlive the manager; the working directory gets a final "/" and
  // is created (one level).
  CCourseManagerMain(ICourseManagerHost* apHost, const char* aiszWorkdir, bool aibEnableReloadLostFrames);
  CCourseManagerMain(const CCourseManagerMain&) = delete;
  CCourseManagerMain& operator=(const CCourseManagerMain&) = delete;

 protected:
  virtual void addCourse(const char* aiszCourseName);
  virtual void removeCourse(const char* aiszCourseName);

 public:
  // Working directory + meeting + "/names.csv"; "" for a refused name.
  virtual void GetNamesAssociationFileName(const char* aiszPlateau, char* aoOut, unsigned aiSize = 260);
  virtual ~CCourseManagerMain();
  virtual CCourseDataStorage* GetCourseDataStorage();
  virtual void TryRestoreLastActiveSession();
  // Drops the cached results; the storage's monitor calls it after every change it saw.
  virtual void dataChangeCallback();

  // Selection. The returned names stay valid until the calling thread's next call.
  virtual const char* getActiveCourse();
  virtual void selectActiveCourse(const char* aiszCourseName);
  virtual void unselectActiveCourse();
  virtual const char* getPlateau();
  virtual void selectPlateau(const char* aiszPlateau);
  virtual void unselectPlateau();

  // Configuration files: 0 and a new buffer that the caller owns, or the failure and no buffer.
  virtual VELKORERR getPlateauConf(const char* aiszPlateau, CBuffer** aoOut);
  virtual VELKORERR setPlateauConf(const char* aiszPlateau, const char* aiszText);
  virtual VELKORERR QuickAddCategory(const char* aiszPlateau, const char* aiszCategory);
  virtual VELKORERR getRaceConf(const char* aiszCourseName, CBuffer** aoOut);
  virtual VELKORERR setRaceConf(const char* aiszCourseName, const char* aiszText);

  // Participant list of a meeting.
  virtual VELKORERR getParts(const char* aiszPlateau, CBuffer** aoOut);
  // *aoAnswer: a new text (malloc) that the caller frees.
  virtual VELKORERR setParts(const char* aiszPlateau, const char* aiszText, char** aoAnswer);

  // Enumerations: meetings without a lock of their own, races under the enumeration mutex, which a
  // caller holds around the whole enumeration.
  virtual const char* getFirstPlateau();
  virtual const char* getNextPlateau();
  virtual const char* getFirstCourseName(const char* aiszPlateau);
  virtual const char* getNextCourseName(const char* aiszPlateau);
  // Working directory + selected meeting + "/" + race; "" for a refused name or no meeting.
  virtual void getWorkdir(const char* aiszCourseName, char* aoOut, unsigned aiSize = 260);

  // Results of the selected race, from the caches while the stored data does not change. *aoOut: a
  // new text (malloc) that the caller frees, "" when there is none.
  virtual void getClassement(char** aoOut, bool aibXml);
  virtual void getChrono(char** aoOut, bool aibXml);
  virtual void getTransponders(char** aoOut);
  virtual void getPassages(char** aoOut, int aiCount);
  virtual void getChronogramme(char** aoOut);
  virtual void getMaxPassages(char** aoOut);
  // aDest: a CXmlDocument for BufferFormat_XML, else a CBuffer. The display's result.
  virtual VELKORERR exportClassement(void* aDest, BufferFormat aFormat, BufferOrder aOrder, HeadersConfig_t* apConfig);
  virtual VELKORERR exportChrono(void* aDest, BufferFormat aFormat, BufferOrder aOrder, HeadersConfig_t* apConfig);
  virtual VELKORERR exportPassages(CBuffer* apOut, BufferFormat aFormat, BufferOrder aOrder, HeadersConfig_t* apConfig,
                                   unsigned aiCount);
  virtual VELKORERR exportChronogramme(CBuffer* apOut, const char* aiszTimeText);
  // By apConfig->miKind: 0 ranking, 1 passings, 2 best laps. 0 and a new buffer, or the failure.
  virtual VELKORERR exportResults(BufferFormat aFormat, BufferOrder aOrder, HeadersConfig_t* apConfig, CBuffer** aoOut);
  // "<date>|<HHMMSS>|<HHMMSS>": a new text (malloc) that the caller frees.
  virtual char* GetPreferredReplayParams();

  // Race edits: "" when queued, else an error text (constants above).
  virtual VELKORERR ClearData();
  virtual const char* AddRaceStart(int64_t aiTime);
  virtual const char* RemoveRaceStart(uint64_t aiRealTime);
  virtual const char* AddComment(int64_t aiTime, const char* aiszText);
  virtual const char* RemoveComment(uint64_t aiRealTime);
  virtual const char* AddRaceStop(int64_t aiTime);
  virtual const char* RemoveRaceStop(uint64_t aiRealTime);
  virtual const char* AddLastLap(int64_t aiTime);
  virtual const char* RemoveLastLap(uint64_t aiRealTime);
  virtual const char* AddXXXFlag(int64_t aiTime, const char* aiszFlag);
  virtual const char* RemoveXXXFlag(uint64_t aiRealTime, const char* aiszFlag);
  virtual const char* SetFinisher(uint64_t aiRealTime, const char* aiszTransponder);
  virtual const char* UnsetFinisher(uint64_t aiRealTime, const char* aiszTransponder);
  virtual const char* AddPassage(int64_t aiTime, const char* aiszTransponder, int aiKind, bool aibWait);
  virtual const char* AddStand(int64_t aiTime, const char* aiszTeam, bool aibWait);
  virtual const char* AddParticipant(int64_t aiTime, const char* aiszTeam, const char* aiszAfterTeam, int aiKind,
                                     bool aibWait);
  virtual const char* RemoveStand(uint64_t aiRealTime, const char* aiszTeam);
  virtual const char* RemovePassage(uint64_t aiRealTime, const char* aiszTransponder);
  virtual const char* ForceUnignoreFrame(uint64_t aiRealTime, const char* aiszTransponder);
  virtual const char* IgnoreFrame(uint64_t aiRealTime, const char* aiszTransponder);
  virtual const char* IgnoreFromFrame(uint64_t aiRealTime, const char* aiszTransponder);
  virtual const char* UnignoreFrame(uint64_t aiRealTime, const char* aiszTransponder);
  // *aoOut: a new text (malloc) that the caller frees, set only when "" is answered.
  virtual const char* GetManualEditFrom(int64_t aiStartTime, char** aoOut);
  virtual const char* SetManualEditFrom(int64_t aiStartTime, const char* aiszText);

  // 0, or the failure (a refused name included).
  virtual VELKORERR AddNewPlateau(const char* aiszPlateau);
  virtual VELKORERR AddNewCourse(const char* aiszCourseName);
  // True when the name, or the path made of it, is longer than what a name or a path may hold here.
  bool IsPlateauNameTooLong(const char* aiszPlateau) const;
  bool IsCourseNameTooLong(const char* aiszCourseName);
  virtual VELKORERR DeletePlateau(const char* aiszPlateau);
  virtual VELKORERR DeleteCourse(const char* aiszCourseName);
  virtual void ObtainCourseEnumerationSemaphore();
  virtual void ReleaseCourseEnumerationSemaphore();

  // 1 started, 0 not, the last value (-314 before any) when the storage stays busy for 200 ms.
  int GetRaceStartedOrUnknown();
  // *aoOut: a new text (malloc) that the caller frees: the race time, or the last one and 2 when busy.
  VELKORERR GetRaceTimeHuman(char** aoOut);
  void SetReadMMCState(int aiState);
  int GetReadMMCState();

 private:
  static VELKORERR SstorageCallback(void* apUser, unsigned aiCode, void* apData);
  VELKORERR storageCallback(unsigned aiCode, void* apData);
  void EnumerateCourses(const char* aiszPlateau);
  // The command with the race test before and the push after; the wait flag as given.
  const char* PushEdit(CDataStorageCommand& aCommand, bool aibWait);
  bool HasSelectedCourse();
  std::string PlateauDirectory(const char* aiszPlateau) const;
  // Selected meeting's directory + race, "" when none or refused.
  std::string CourseDirectory(const char* aiszCourseName);
  void WriteIni(const char* aiszKey, const char* aiszValue);
  std::string SelectedPlateau();
  // With the display mutex held.
  void DropCaches();
  void CreateClassementBuffer(bool aibXml);
  void CreateChronoBuffer(bool aibXml);
  // The two rankings differ only in their order and their caches.
  void CreateRankingBuffer(bool aibXml, bool aibByBestLap);
  void CreatePassagesBuffer();
  void CreateTranspondersBuffer(bool aibStarted);
  void CreateChronogrammeBuffer();

 protected:
  CCourseDataStorage* cpCourseDataStorage;
  void* plateauEnumHandle;
  char ciszPlateauEnumName[260];
  int ciLastRaceStarted;
  char ciszLastRaceTime[32];
  // Set by the decoder threads, read by the web threads.
  std::atomic<int> ciReadMMCState;
  std::atomic<uint32_t> ciReadMMCStateTick;
  CcppMutex ciGeneralDisplayComputeMutex;
  int ciMaxPassages;
  CAffichagePassages* cpAffichagePassages;
  CBuffer* cpPassagesBuffer;
  CAffichageClassement* cpAffichageClassement;
  CBuffer* cpClassementBuffer;
  CXmlDocument* cpClassementXml;
  CBuffer* cpChronoBuffer;
  CXmlDocument* cpChronoXml;
  CAffichageTranspondeurs* cpAffichageTranspondeurs;
  CBuffer* cpTranspondersBuffer;
  CAffichageChronogramme* cpAffichageChronogramme;
  CBuffer* cpChronogrammeBuffer;
  CcppMutex ciCourseEnumerationMutex;
  CCourseManagerMainLists* cpLists;
  char ciszWorkdir[260];
  // Guarded by ciPlateauMutex (a leaf lock: nothing else is taken while it is held).
  char ciszPlateau[260];
  CcppMutex ciSelectedCourseMutex;
  CCourse* cpSelectedCourse;
  ICourseManagerHost* cpApp;

 private:
  CcppMutex ciPlateauMutex;
};
