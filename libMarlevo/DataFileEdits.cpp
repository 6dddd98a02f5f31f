// The edit operations of the race data file: every change to a race's records goes through one of
// them, on the storage's monitor thread or on the thread of a data file's own owner.
#include <cstdio>
#include <cstring>

#include "DataFile.h"
#include "RaceText.h"
#include "VelkorTime.h"

namespace {

// Holds the element mutex for one edit.
class ElementsLock {
 public:
  // Obtains the mutex at construction and gives it back in the destructor, so an edit that returns
  // early, as a refused one does, still releases it.
  explicit ElementsLock(CcppMutex& aMutex) : cMutex(aMutex) { cMutex.Obtain(); }
  ~ElementsLock() { cMutex.Release(); }
  // A copy would release the same mutex a second time, so copying is ruled out.
  ElementsLock(const ElementsLock&) = delete;
  ElementsLock& operator=(const ElementsLock&) = delete;

 private:
  CcppMutex& cMutex;
};

}  // namespace

// Gate that the edits pass once they hold the element mutex and before they create a record or
// take an index, so a refused edit leaves the list and ciFreeIndex untouched.
bool CDataFile::EditRefused(const char* aiszEdit) {
  if (!cibWriteRefused) return false;
  LogSystem("CDataFile(%s): %s refused, the file was not understood when read", ciszPath, aiszEdit);
  return true;
}

// Walks the list from the front and returns the first passing with this exact real time and this
// exact stored id, or null when there is none or the id is null. aoPosition is written only on a
// match.
CTransponderInfo* CDataFile::GetTransponderFromTimeAndName(uint64_t aiRealTimeMS, const char* aiszTransponderId,
                                                          uint32_t* aoPosition) {
  if (!aiszTransponderId) return nullptr;
  uint32_t position = 0;
  // The position advances over events and stands too, since it counts places in the whole list,
  // which is what NoteChangeAt expects.
  for (auto it = cpLists->ciElements.begin(); it != cpLists->ciElements.end(); ++it, ++position) {
    CTransponderInfo* info = dynamic_cast<CTransponderInfo*>(*it);
    if (info && info->GetRealTimeMS() == aiRealTimeMS && !strcmp(info->GetTransponderName(), aiszTransponderId)) {
      if (aoPosition) *aoPosition = position;
      return info;
    }
  }
  return nullptr;
}

// ---- events

VELKORERR CDataFile::AddEvent(int64_t aiRelativeTimeMS, const char* aiszName, const char* aiszExtraData) {
  // Common path of the named events: the relative time is made absolute, the record is put in its
  // place by time and the file is written, all under one hold of the mutex. The result of
  // WriteFile is not passed on: success means that the list took the change.
  ElementsLock lock(ciElementsReadWriteMutex);
  if (EditRefused(aiszName)) return VELKORERR_Failure;
  bool reRead = false;
  const uint64_t realTime = GetAbsoluteTimeFromRelative(aiRelativeTimeMS);
  CCourseEvent* event = new CCourseEvent(ciFreeIndex++, aiszName);
  event->SetRealTimeMS(realTime, true);
  if (aiszExtraData && aiszExtraData[0]) event->SetExtraData(aiszExtraData);
  // A reader takes the first "raceStart" of the list: one that lands before the current reference
  // (a start corrected to earlier) is the reference from now on, as it will be for every reader.
  if (!strcmp(event->GetEventName(), "raceStart") &&
      (!cpRaceStartEvent || realTime < cpRaceStartEvent->GetRealTimeMS())) {
    // With a reference start at 5000, a start added at 4000 takes over, while one at 5000 or 6000
    // leaves the reference alone. The move asks for a re-read because relative times already
    // worked out counted from the old reference.
    cpRaceStartEvent = event;
    reRead = true;
  }
  // The insertion can ask for a re-read by itself, so its answer is added to the one above and
  // does not replace it.
  reRead |= BeforeWrite_PushBackOrdered(event);
  WriteFile(reRead);
  return VELKORERR_Success;
}

VELKORERR CDataFile::RemoveEvent(uint64_t aiRealTimeMS, const char* aiszName) {
  // Removes the first event with this real time and name. A twin with the same time and name stays
  // and needs another call.
  ElementsLock lock(ciElementsReadWriteMutex);
  if (EditRefused("RemoveEvent")) return VELKORERR_Failure;
  bool reRead = false;
  mylist<CDataFileElement>& list = cpLists->ciElements;
  uint32_t position = 0;
  for (auto it = list.begin(); it != list.end(); ++it, ++position) {
    CCourseEvent* event = dynamic_cast<CCourseEvent*>(*it);
    // A null name is compared as an empty one, because strcmp must not be given null.
    if (!event || event->GetRealTimeMS() != aiRealTimeMS || strcmp(event->GetEventName(), aiszName ? aiszName : ""))
      continue;
    // The cached pointers are cleared before the record leaves the list, so none of them keeps
    // pointing to it. Losing a reference also asks for a re-read, so that the relative times are
    // worked out again.
    if (event == cpDecoderStartEvent) {
      cpDecoderStartEvent = nullptr;
      reRead = true;
    } else if (event == cpRaceStartEvent) {
      cpRaceStartEvent = nullptr;
      reRead = true;
    }
    // Tested apart from the two cases above, as the first record of the list can also be the
    // decoder start or the race start.
    if (event == cpFirstElement) {
      cpFirstElement = nullptr;
      reRead = true;
    }
    // Both notes come before the deletion: NoteDirty reads the record's file offset, and the
    // position is the one it has in the list while still present. Each note keeps the lowest value
    // seen, so with 12 already noted, a removal at 7 makes it 7 and one at 20 changes nothing.
    NoteChangeAt(position);
    NoteDirty(event);
    list.deleteAt(it);
    break;
  }
  WriteFile(reRead);
  return VELKORERR_Success;
}

// The race start, race stop and last lap carry no text, so AddEvent leaves their extra data unset.
// Of these names only "raceStart" can move the race start reference.
VELKORERR CDataFile::AddEventRaceStart(int64_t aiRelativeTimeMS) { return AddEvent(aiRelativeTimeMS, "raceStart", ""); }
VELKORERR CDataFile::RemoveEventRaceStart(uint64_t aiRealTimeMS) { return RemoveEvent(aiRealTimeMS, "raceStart"); }
VELKORERR CDataFile::AddEventRaceStop(int64_t aiRelativeTimeMS) { return AddEvent(aiRelativeTimeMS, "raceStop", ""); }
VELKORERR CDataFile::RemoveEventRaceStop(uint64_t aiRealTimeMS) { return RemoveEvent(aiRealTimeMS, "raceStop"); }
VELKORERR CDataFile::AddEventLastLap(int64_t aiRelativeTimeMS) { return AddEvent(aiRelativeTimeMS, "lastLap", ""); }
VELKORERR CDataFile::RemoveEventLastLap(uint64_t aiRealTimeMS) { return RemoveEvent(aiRealTimeMS, "lastLap"); }

VELKORERR CDataFile::AddEventComment(int64_t aiRelativeTimeMS, const char* aiszComment) {
  return AddEvent(aiRelativeTimeMS, "comment", aiszComment);
}

VELKORERR CDataFile::RemoveEventComment(uint64_t aiRealTimeMS) { return RemoveEvent(aiRealTimeMS, "comment"); }

VELKORERR CDataFile::AddEventLoopPower(int64_t aiRelativeTimeMS, const char* aiszText) {
  return AddEvent(aiRelativeTimeMS, "loopPower", aiszText);
}

// The flag's name is itself the event name, so flags need no record type of their own.
VELKORERR CDataFile::AddEventXXXFlag(int64_t aiRelativeTimeMS, const char* aiszFlagName) {
  return AddEvent(aiRelativeTimeMS, aiszFlagName, "");
}

VELKORERR CDataFile::RemoveEventXXXFlag(uint64_t aiRealTimeMS, const char* aiszFlagName) {
  // The name is compared as it was stored.
  char name[20];
  RaceFieldCopy(name, sizeof name, aiszFlagName);
  return RemoveEvent(aiRealTimeMS, name);
}

VELKORERR CDataFile::AddDecoderEvent(const char* aiszName, uint32_t aiDecoderIndex) {
  // Unlike AddEvent, this takes no relative time: the event happens now, or right after the last
  // record when there is no real time.
  ElementsLock lock(ciElementsReadWriteMutex);
  if (EditRefused(aiszName)) return VELKORERR_Failure;
  bool reRead = false;
  CCourseEvent* event = new CCourseEvent(ciFreeIndex++, aiszName);
  if (cibHasRealTimeMS) {
    event->SetRealTimeMS(GetTimeInMillisec1970(), true);
  } else {
    // A decoder's memory is being read back: the event follows the last record.
    event->SetRealTimeMS(GetLastElementTime() + 1, false);
  }
  // The index is stored as plain decimal text, the same format that AddTransponder builds to
  // recognise the events of its own decoder. Sixteen characters hold the largest 32-bit value,
  // which has ten digits.
  char index[16];
  snprintf(index, sizeof index, "%u", aiDecoderIndex);
  event->SetExtraData(index);
  // Only "decoderStart" can become the reference, and only when earlier than the current one. A
  // restart resets a decoder's clock for AddTransponder but leaves this reference alone.
  if (!strcmp(aiszName, "decoderStart") &&
      (!cpDecoderStartEvent || event->GetRealTimeMS() < cpDecoderStartEvent->GetRealTimeMS())) {
    cpDecoderStartEvent = event;
    reRead = true;
  }
  reRead |= BeforeWrite_PushBackOrdered(event);
  WriteFile(reRead);
  return VELKORERR_Success;
}

VELKORERR CDataFile::AddEventDecoderStart(uint32_t aiDecoderIndex) {
  return AddDecoderEvent("decoderStart", aiDecoderIndex);
}
VELKORERR CDataFile::AddEventDecoderRestart(uint32_t aiDecoderIndex) {
  return AddDecoderEvent("decoderRestart", aiDecoderIndex);
}
VELKORERR CDataFile::AddEventDecoderStop(uint32_t aiDecoderIndex) {
  return AddDecoderEvent("decoderStop", aiDecoderIndex);
}

// ---- passings added or removed by hand, stands

VELKORERR CDataFile::AddPassage(int64_t aiRelativeTimeMS, const char* aiszTransponderId, int aiPassageKind) {
  // Builds a passing that no decoder reported: its time comes from the caller and the decoder
  // fields get fixed values.
  ElementsLock lock(ciElementsReadWriteMutex);
  if (EditRefused("AddPassage")) return VELKORERR_Failure;
  CTransponderInfo* info = new CTransponderInfo(ciFreeIndex++);
  info->SetRealTimeMS(GetAbsoluteTimeFromRelative(aiRelativeTimeMS), true);
  // Must stay zero for a passing added by hand: AddTransponder asserts it when it meets one.
  info->cDiscontinuousDecoderTime = 0;
  char id[20];
  RaceNormaliseTransponderId(id, sizeof id, aiszTransponderId);
  info->SetTransponderName(id);
  info->ciDecoderIndex = 0;
  info->SetBclNum("1");
  info->ciBclQuality = 0;
  info->ciHits = 100;
  info->ciBatt = 0;
  // Any kind other than 2 is stored as 1, so the field is never 0 here. AddTransponder relies on
  // that to skip these passings when it looks for a clock reference.
  info->ciManuallyAdd = aiPassageKind == 2 ? 2 : 1;
  info->SetG3GPSTime("");
  info->SetGPSQOrTranspType("");
  const bool reRead = BeforeWrite_PushBackOrdered(info);
  WriteFile(reRead);
  return VELKORERR_Success;
}

VELKORERR CDataFile::RemovePassage(uint64_t aiRealTimeMS, const char* aiszTransponderId) {
  ElementsLock lock(ciElementsReadWriteMutex);
  if (EditRefused("RemovePassage")) return VELKORERR_Failure;
  bool reRead = false;
  uint32_t position = 0;
  // The id is compared with the stored text as it stands, so the caller gives it in its normalised
  // form.
  CTransponderInfo* info = GetTransponderFromTimeAndName(aiRealTimeMS, aiszTransponderId, &position);
  if (info) {
    NoteChangeAt(position);
    NoteDirty(info);
    if (info == cpFirstElement) {
      cpFirstElement = nullptr;
      reRead = true;
    }
    // Closes the gap in the team's chain before the record goes: with A, B, C and B removed, A's
    // next becomes C and C's previous becomes A. At either end the missing neighbour is null and
    // is passed on as such.
    CTransponderInfo* previous = info->GetPreviousTransponderFromSameTeam();
    CTransponderInfo* next = info->GetNextTransponderFromSameTeam();
    if (previous) previous->SetNextTransponderFromSameTeam(next);
    if (next) next->SetPreviousTransponderFromSameTeam(previous);
    cpLists->ciElements.remove(info);
    delete info;
  }
  WriteFile(reRead);
  // When the removed passing was the first record, the new front of the list takes its place. An
  // empty list has no front, so the pointer then stays null.
  if (reRead && !cpLists->ciElements.isEmpty()) ChangeReference_FirstElement(cpLists->ciElements.front());
  return VELKORERR_Success;
}

VELKORERR CDataFile::AddStand(int64_t aiRelativeTimeMS, const char* aiszTeamNumber) {
  ElementsLock lock(ciElementsReadWriteMutex);
  if (EditRefused("AddStand")) return VELKORERR_Failure;
  CStandEntering* stand = new CStandEntering(ciFreeIndex++);
  stand->SetRealTimeMS(GetAbsoluteTimeFromRelative(aiRelativeTimeMS), true);
  // The team is kept as a number, and RemoveStand parses its argument with the same function, so
  // two spellings that give the same number match.
  stand->SetTeamNumber(RaceParseInt32(aiszTeamNumber));
  const bool reRead = BeforeWrite_PushBackOrdered(stand);
  WriteFile(reRead);
  return VELKORERR_Success;
}

VELKORERR CDataFile::RemoveStand(uint64_t aiRealTimeMS, const char* aiszTeamNumber) {
  ElementsLock lock(ciElementsReadWriteMutex);
  if (EditRefused("RemoveStand")) return VELKORERR_Failure;
  bool reRead = false;
  const int team = RaceParseInt32(aiszTeamNumber);
  mylist<CDataFileElement>& list = cpLists->ciElements;
  uint32_t position = 0;
  for (auto it = list.begin(); it != list.end(); ++it, ++position) {
    CStandEntering* stand = dynamic_cast<CStandEntering*>(*it);
    // Team and real time must both match, as several teams can enter at the same millisecond. Only
    // the first match is removed.
    if (!stand || stand->GetTeamNumber() != team || stand->GetRealTimeMS() != aiRealTimeMS) continue;
    NoteChangeAt(position);
    NoteDirty(stand);
    if (stand == cpFirstElement) {
      cpFirstElement = nullptr;
      reRead = true;
    }
    list.deleteAt(it);
    break;
  }
  WriteFile(reRead);
  return VELKORERR_Success;
}

// ---- changes to a passing

VELKORERR CDataFile::ModifyTransponder(uint64_t aiRealTimeMS, const char* aiszTransponderId,
                                       int32_t CTransponderInfo::*aiField, int32_t aiValue) {
  // Shared by the setters below, which choose the field through a member pointer. Marking a
  // passing takes the same steps whichever field it is.
  ElementsLock lock(ciElementsReadWriteMutex);
  if (EditRefused("ModifyTransponder")) return VELKORERR_Failure;
  uint32_t position = 0;
  if (CTransponderInfo* info = GetTransponderFromTimeAndName(aiRealTimeMS, aiszTransponderId, &position)) {
    NoteChangeAt(position);
    NoteDirty(info);
    info->*aiField = aiValue;
    // A fresh index makes an incremental reader in another program parse the record again.
    info->SetIndex(ciFreeIndex++);
  }
  // No re-read is asked for: the record keeps its real time, so neither the order of the list nor
  // the relative times move.
  WriteFile(false);
  return VELKORERR_Success;
}

// The four ignore operations write the same field with 1, 2, 0 or -1, so the latest one replaces
// whatever an earlier one set.
VELKORERR CDataFile::ModifyTransponderSetIgnored(uint64_t aiRealTimeMS, const char* aiszTransponderId) {
  return ModifyTransponder(aiRealTimeMS, aiszTransponderId, &CTransponderInfo::ciIgnore, 1);
}
VELKORERR CDataFile::ModifyTransponderSetIgnoredFrom(uint64_t aiRealTimeMS, const char* aiszTransponderId) {
  return ModifyTransponder(aiRealTimeMS, aiszTransponderId, &CTransponderInfo::ciIgnore, 2);
}
VELKORERR CDataFile::ModifyTransponderUnsetIgnored(uint64_t aiRealTimeMS, const char* aiszTransponderId) {
  return ModifyTransponder(aiRealTimeMS, aiszTransponderId, &CTransponderInfo::ciIgnore, 0);
}
VELKORERR CDataFile::ModifyTransponderSetUnignored(uint64_t aiRealTimeMS, const char* aiszTransponderId) {
  return ModifyTransponder(aiRealTimeMS, aiszTransponderId, &CTransponderInfo::ciIgnore, -1);
}
// The finisher mark has its own field, so setting or clearing it leaves the ignore state as it
// was.
VELKORERR CDataFile::ModifyTransponderSetFinisher(uint64_t aiRealTimeMS, const char* aiszTransponderId) {
  return ModifyTransponder(aiRealTimeMS, aiszTransponderId, &CTransponderInfo::ciFinisher, 1);
}
VELKORERR CDataFile::ModifyTransponderUnsetFinisher(uint64_t aiRealTimeMS, const char* aiszTransponderId) {
  return ModifyTransponder(aiRealTimeMS, aiszTransponderId, &CTransponderInfo::ciFinisher, 0);
}

// ---- a passing reported by a decoder

VELKORERR CDataFile::AddTransponder(uint64_t aiDecoderTimeMS, const char* aiszTransponderId, uint32_t aiDecoderIndex,
                                    const char* aiszBclNum, uint8_t aiBclQuality, uint8_t aiHits, uint8_t aiBatt,
                                    const char* aiszG3GPSTime, bool aibCheckReplay,
                                    const char* aiszGPSQOrTranspType) {
  // Works in three steps: drop a passing already held, turn the decoder's clock into a real time,
  // then fill in the record, insert it by that time and write the file.
  ElementsLock lock(ciElementsReadWriteMutex);
  if (EditRefused("AddTransponder")) return VELKORERR_Failure;
  mylist<CDataFileElement>& list = cpLists->ciElements;
  // Texts as they will be stored, so that the replay check compares like with like. A numeric id
  // is normalised here, where the passing enters the race ("101" or "     101" from a G2 decoder):
  // every reader of the file normalises it, so memory and file hold the same id.
  CTransponderInfo* info = new CTransponderInfo(0);
  char id[20];
  RaceNormaliseTransponderId(id, sizeof id, aiszTransponderId);
  info->SetTransponderName(id);
  info->SetG3GPSTime(aiszG3GPSTime);

  // Without a GPS time there is nothing to recognise a replay by, so such a passing goes straight
  // to the timing step.
  if (aibCheckReplay && info->GetG3GPSTime()[0]) {
    // Goes from the newest record back, since a replayed passing is most likely near the end.
    for (auto it = list.rbegin(); it != list.rend(); --it) {
      CTransponderInfo* other = dynamic_cast<CTransponderInfo*>(*it);
      if (!other) continue;
      // Both texts must match, because two transponders can carry the same GPS time.
      if (!strcmp(other->GetG3GPSTime(), info->GetG3GPSTime()) &&
          !strcmp(other->GetTransponderName(), info->GetTransponderName())) {
        printf("Potential 'replay', already got %s, %s, ignoring.\n", info->GetTransponderName(),
               info->GetG3GPSTime());
        // The record is not in the list yet, so nothing else would delete it. A replay counts as
        // success, with no write and no index used.
        delete info;
        return VELKORERR_Success;
      }
      // Stops at the first passing whose GPS time sorts before the wanted one as text: looking for
      // "100", a "101" lets the walk go on and a "099" ends it. This relies on texts whose
      // alphabetical order is their time order.
      if (strcmp(other->GetG3GPSTime(), info->GetG3GPSTime()) < 0) break;
    }
    LogSystem("Potential 'replay' reconstructed Transp %s, GPSString %s !", info->GetTransponderName(),
              info->GetG3GPSTime());
  }

  // Real time from the decoder clock: the nearest earlier reference of this decoder. Each decoder's
  // clock runs from its own start, so another decoder's passings or start cannot time this one; a
  // restart of this decoder resets its clock, so nothing before it can time its later passings.
  char decoderIndexText[16];
  snprintf(decoderIndexText, sizeof decoderIndexText, "%u", aiDecoderIndex);
  bool found = false;
  uint64_t realTime = 0;
  for (auto it = list.rbegin(); it != list.rend() && !found; --it) {
    if (CTransponderInfo* other = dynamic_cast<CTransponderInfo*>(*it)) {
      if (other->ciManuallyAdd != 0) {
        VELKOR_ASSERT_TEXT(other->cDiscontinuousDecoderTime == 0, "lpInfo->cDiscontinuousDecoderTime==0");
        continue;
      }
      // The strict comparison also keeps the unsigned subtraction below from wrapping. A passing
      // at decoder time 5000 and real time 100000 puts a new one at decoder time 7500 at 100000 +
      // 2500 = 102500.
      if (other->ciDecoderIndex == aiDecoderIndex && other->cDiscontinuousDecoderTime < aiDecoderTimeMS) {
        realTime = other->GetRealTimeMS() + (aiDecoderTimeMS - other->cDiscontinuousDecoderTime);
        found = true;
      }
    } else if (CCourseEvent* event = dynamic_cast<CCourseEvent*>(*it)) {
      const bool clockStart = !strcmp(event->GetEventName(), "decoderStart") ||
                              !strcmp(event->GetEventName(), "decoderRestart");
      // The decoder's clock counts from zero at this event, so its time is simply added: a start
      // at real time 200000 and a decoder time of 3000 give 203000. As the walk goes backwards,
      // the latest start or restart ends it before older passings are reached.
      if (clockStart && !strcmp(event->GetExtraData(), decoderIndexText)) {
        realTime = event->GetRealTimeMS() + aiDecoderTimeMS;
        found = true;
      }
    }
  }
  // With no reference for this decoder, the passing is given the present time, or 0 when the file
  // has no real time.
  if (!found) realTime = cibHasRealTimeMS ? GetTimeInMillisec1970() : 0;

  // The index is taken only now, once the passing is known to be kept.
  info->SetIndex(ciFreeIndex++);
  info->SetRealTimeMS(realTime, cibHasRealTimeMS);
  info->cDiscontinuousDecoderTime = aiDecoderTimeMS;
  info->ciDecoderIndex = aiDecoderIndex;
  info->SetBclNum(aiszBclNum);
  info->ciBclQuality = aiBclQuality;
  info->ciHits = aiHits;
  info->ciBatt = aiBatt;
  info->SetGPSQOrTranspType(aiszGPSQOrTranspType);
  // The real time must be set before this call, as it decides the record's place in the list.
  const bool reRead = BeforeWrite_PushBackOrdered(info);
  WriteFile(reRead);
  return VELKORERR_Success;
}
