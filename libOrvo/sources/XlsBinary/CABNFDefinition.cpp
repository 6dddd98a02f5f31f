/*
 * Checks a record list by recursive descent over named rules. MatchDef walks the elements of one
 * rule; MatchElement repeats one element, calling MatchDef again when the name is a rule and
 * comparing record type names when it is not. Both move the shared ciCursor, which Check sets
 * before the first call and clears after the last. Rules must be added before Check, and a rule
 * must not reach itself again before a record is taken.
 */
#include "CABNFDefinition.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const unsigned kUnbounded = UINT_MAX;

struct Element {
  unsigned min;
  unsigned max;
  std::string name;
};

// Splits an element into counts and name: "[X]" gives 0 to 1, "*X" 0 to kUnbounded, "2*5X" 2 to 5,
// and a plain "X" keeps 1 and 1. "3X" gives a minimum of 3 and a maximum of 1, which takes exactly
// three, as the optional loops in MatchElement then do not run.
Element ParseElement(const char* text) {
  Element e{1, 1, std::string()};
  const char* p = text;
  if (*p == '[' || *p == '*') {
    e.min = 0;
  } else if (isdigit(static_cast<unsigned char>(*p))) {
    e.min = unsigned(strtoul(p, nullptr, 10));
  }
  const char* star = strchr(text, '*');
  if (*p == '[') {
    e.max = 1;
  } else if (star) {
    e.max = isdigit(static_cast<unsigned char>(star[1])) ? unsigned(strtoul(star + 1, nullptr, 10)) : kUnbounded;
  }
  while (*p && (isdigit(static_cast<unsigned char>(*p)) || *p == '*' || *p == '[')) p++;
  e.name = p;
  const size_t bracket = e.name.find(']');
  if (bracket != std::string::npos) e.name.resize(bracket);
  // Names are handled in 64-byte work areas.
  if (e.name.size() > 63) e.name.resize(63);
  return e;
}

// Elements are separated by single blanks; an empty definition has one empty element.
std::vector<std::string> SplitElements(const char* definition) {
  std::vector<std::string> out;
  std::string current;
  for (const char* p = definition;; p++) {
    if (*p == ' ' || *p == 0) {
      out.push_back(current);
      current.clear();
      if (*p == 0) break;
    } else {
      current += *p;
    }
  }
  return out;
}

}  // namespace

CABNFDefinition::CABNFDefinition() {}

CABNFDefinition::~CABNFDefinition() { ciDefList.deleteAll(); }

void CABNFDefinition::AddDef(const char* aDefName, const char* aDefString, bool aStartRule) {
  Def* lpDef = new Def();
  if (!aDefName) aDefName = "";
  if (!aDefString) aDefString = "";
  VELKOR_ASSERT_TEXT(strlen(aDefName) < sizeof(lpDef->ciszDefName), "(s=strlen(aDefName)) < sizeof(lpDef->ciszDefName)");
  snprintf(lpDef->ciszDefName, sizeof(lpDef->ciszDefName), "%s", aDefName);
  VELKOR_ASSERT_TEXT(strlen(aDefString) < sizeof(lpDef->ciszDefString),
                     "(s = strlen(aDefString)) < sizeof(lpDef->ciszDefString)");
  snprintf(lpDef->ciszDefString, sizeof(lpDef->ciszDefString), "%s", aDefString);
  // Check starts at the front of the list, so position alone marks the start rule.
  if (aStartRule)
    ciDefList.push_front(lpDef);
  else
    ciDefList.push_back(lpDef);
}

void CABNFDefinition::AddDefString(const char* aText, bool aStartRule) {
  const char* pEq = aText ? strchr(aText, '=') : nullptr;
  VELKOR_ASSERT(pEq);
  if (!pEq) return;
  std::string name(aText, size_t(pEq - aText));
  while (!name.empty() && name.back() == ' ') name.pop_back();
  const char* definition = pEq + 1;
  while (*definition == ' ') definition++;
  AddDef(name.c_str(), definition, aStartRule);
}

// The first definition of a name wins; later ones with the same name are not reached. The list
// keeps ownership of what aoDef receives.
bool CABNFDefinition::FindDef(const char* aName, Def** aoDef) {
  for (auto it = ciDefList.begin(); it != ciDefList.end(); ++it) {
    if (strcmp((*it)->ciszDefName, aName) == 0) {
      if (aoDef) *aoDef = *it;
      return true;
    }
  }
  return false;
}

bool CABNFDefinition::Check(mylist<CRecord>* apRecords) {
  VELKOR_ASSERT(ciDefList.count());
  if (!ciDefList.count() || !apRecords) return false;
  ciCursor = apRecords->begin();
  int result = MatchDef(ciDefList.front(), false);
  // Leaves no iterator into the caller's list once the check is over.
  ciCursor = mylist<CRecord>::iterator();
  if (result == -1)
    printf("ABNF Check failed\n");
  else if (result == 1)
    printf("ABNF Check warning (partial sequence found)\n");
  else
    printf("ABNF OK\n");
  fflush(stdout);
  return result == 0;
}

int CABNFDefinition::MatchDef(Def* apDef, bool aTrial) {
  // One '/' anywhere turns the whole definition into a list of choices: "A B / C" offers A, B or
  // C, so a sequence inside a choice needs a rule of its own.
  const bool alternatives = strchr(apDef->ciszDefString, '/') != nullptr;
  bool matchedSomething = false;
  for (const std::string& element : SplitElements(apDef->ciszDefString)) {
    if (alternatives && element == "/") continue;
    int result = MatchElement(element.c_str(), aTrial);
    if (result == 1) return 1;
    if (result == -1) {
      if (alternatives) continue;
      return (aTrial && matchedSomething) ? 1 : -1;
    }
    if (alternatives) return 0;
    matchedSomething = true;
  }
  if (!alternatives) return 0;
  if (!aTrial) printf("ABNF WARNING: Unsatisfied alternative rule for %s !\n", apDef->ciszDefName);
  return -1;
}

int CABNFDefinition::MatchElement(const char* aElement, bool aTrial) {
  const Element e = ParseElement(aElement);
  Def* lpDef = nullptr;
  if (FindDef(e.name.c_str(), &lpDef)) {
    bool matchedOnce = false;
    for (unsigned i = 0; i < e.min; i++) {
      int result = MatchDef(lpDef, aTrial);
      if (result == -1) return (aTrial && matchedOnce) ? 1 : -1;
      if (result == 1) return 1;
      matchedOnce = true;
    }
    for (unsigned count = e.min; count < e.max; count++) {
      // Past the minimum a miss is no error, so each round is a trial from a saved position.
      const mylist<CRecord>::iterator before = ciCursor;
      int result = MatchDef(lpDef, true);
      if (result == 0) {
        // A rule that matched without taking a record would match so for ever.
        if (ciCursor == before) return 0;
        continue;
      }
      ciCursor = before;
      if (result == -1) return 0;
      // The trial ran with messages off; running the rule again from the same place prints where
      // it broke off. Its result is not needed.
      MatchDef(lpDef, false);
      ciCursor = before;
      return 1;
    }
    return 0;
  }

  char name[RecordTypeNameSize];
  auto nameHere = [&]() {
    RecordTypeName((*ciCursor)->GetRecordType(), name);
    return e.name == name;
  };
  for (unsigned i = 0; i < e.min; i++) {
    if (AtEnd()) {
      if (!aTrial)
        printf("ABNF WARNING: Unexpected end of stream while waiting for %d minimum count of '%s'\n", int(e.min),
               e.name.c_str());
      return -1;
    }
    if (!nameHere()) {
      if (!aTrial)
        printf("ABNF WARNING: Expected %d minimum count of '%s', got %d\n", int(e.min), e.name.c_str(), int(i));
      return -1;
    }
    ++ciCursor;
  }
  // AtEnd must be tested before nameHere, which reads the record under the cursor.
  for (unsigned count = e.min; count < e.max && !AtEnd() && nameHere(); count++) ++ciCursor;
  return 0;
}
