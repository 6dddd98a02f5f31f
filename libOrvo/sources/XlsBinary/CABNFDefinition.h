// Record-sequence grammar of a substream, in the ABNF-like notation of [MS-XLS], and the check of a
// record list against it. Diagnostic only: departures and the verdict go to the standard output.
#pragma once

#include "CRecord.h"
#include "mylist.h"

class CABNFDefinition {
 public:
  struct Def {
    char ciszDefName[64];
    char ciszDefString[400];
  };

  CABNFDefinition();
  CABNFDefinition(const CABNFDefinition&) = delete;
  CABNFDefinition& operator=(const CABNFDefinition&) = delete;
  virtual ~CABNFDefinition();
  // The start rule goes first, every other definition last. Over-long texts are reported and cut.
  virtual void AddDef(const char* aDefName, const char* aDefString, bool aStartRule);
  // "NAME = definition".
  virtual void AddDefString(const char* aText, bool aStartRule);

  bool FindDef(const char* aName, Def** aoDef = nullptr);
  // Matches the records against the start rule and prints "ABNF OK", "ABNF Check failed" or
  // "ABNF Check warning (partial sequence found)"; true only for the first.
  bool Check(mylist<CRecord>* apRecords);
  unsigned Count() { return ciDefList.count(); }

 private:
  // 0 matched, -1 not matched, 1 partly matched. trial: print nothing.
  int MatchDef(Def* apDef, bool aTrial);
  int MatchElement(const char* aElement, bool aTrial);
  bool AtEnd() const { return ciCursor.elem == nullptr; }

  mylist<Def> ciDefList;
  mylist<CRecord>::iterator ciCursor;
};
