// Small text services: in-place search-and-replace with a replaceable memory policy, case-insensitive
// search, thread-safe forms of C runtime calls ("_r2"), hex text and the keyed byte scrambler.
// New blocks come from malloc; the caller frees them.
#pragma once

#include <netdb.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "VelkorLog.h"

// Memory policy of str_replace. The default treats the text as a malloc block of exactly its length
// plus one byte and grows it by at least ciGrowStep bytes.
class CStringReplaceImpl {
 public:
  CStringReplaceImpl();
  virtual ~CStringReplaceImpl();
  // All fields 0, grow step 100.
  virtual void reset();
  // Opens a gap of aiCount bytes at aiPosition; true when the block was reallocated (the text and every
  // pointer into it moved).
  virtual bool insertAlloc(char** aiText, char* aiPosition, unsigned aiCount);
  // Removes aiCount bytes at aiPosition; false.
  virtual bool deleteAtPos(char** aiText, char* aiPosition, unsigned aiCount);
  // Called after each replacement; true when it moved the text. The default does nothing.
  virtual bool onReplaced(char** aiText, char* aiPosition, unsigned aiCount);
  // First call only: allocated = used = length + 1.
  virtual void eventuallyInitialize(const char* aiszText);

  int cibInitialized;
  int ciAllocatedSize;
  int ciUsedSize;  // terminator included
  int ciGrowStep;
};

extern "C" {
// Copies at most aiSize - 1 characters of aiszText (null: the empty text) into aoText and always
// terminates it (nothing is written when aiSize is 0); returns aoText.
char* Velkor_CopyText(char* aoText, size_t aiSize, const char* aiszText);

// Replaces every occurrence of aiszSearch in *aiText, left to right, never searching inserted text
// again. 0 when something was replaced, 3 (VELKORERR_End) when nothing was (an empty search text
// included), 1 for a null text, *text, search or replacement. A null policy means the default one.
VELKORERR str_replace(char** aiText, const char* aiszSearch, const char* aiszReplacement, bool aibIgnoreCase,
                      CStringReplaceImpl* apPolicy = nullptr);

// Case-insensitive strstr (lower-casing of the current locale). Prefixed: <string.h> has strcasestr.
char* Velkor_strcasestr(const char* aiszText, const char* aiszPattern);
// Velkor_strcasestr with aibIgnoreCase, else strstr.
char* findstr(const char* aiszText, const char* aiszPattern, bool aibIgnoreCase);

// Two lower-case hex digits per byte, NUL-terminated. 0.
VELKORERR hextostring(const uint8_t* aiData, unsigned aiSize, char** aoText);
// The inverse: 1 for an odd length (nothing allocated); else *aoData holds length / 2 bytes and the
// result is 0, or 1 when a pair is not two hex digits (the bytes from that pair on are 0).
VELKORERR stringtohex(const char* aiszText, uint8_t** aoData, unsigned* aoSize);

// The library's own keyed scrambler (no standard cipher: it only hides a stored text from a casual
// reader). Same size out as in; decode undoes encode under the same key. An empty or null key is
// refused: 1, *aoData null, *aoSize 0.
VELKORERR vcrypt_encode(const uint8_t* aiData, unsigned aiSize, const char* aiszKey, uint8_t** aoData,
                        unsigned* aoSize);
VELKORERR vcrypt_decode(const uint8_t* aiData, unsigned aiSize, const char* aiszKey, uint8_t** aoData,
                        unsigned* aoSize);

// Thread-safe forms; each returns its output argument. A buffer too small for the text (26 bytes for
// the asctime/ctime forms) gets the empty text; strerror_r2 truncates.
char* asctime_r2(const struct tm* aiTime, char* aoBuffer, int aiSize);
char* ctime_r2(const int64_t* aiTime, char* aoBuffer, int aiSize);
char* strerror_r2(int aiError, char* aoBuffer, int aiSize);
// A time the C library cannot break down gives -1 in every field.
struct tm* localtime_r2(const int64_t* aiTime, struct tm* aoTime);
struct tm* gmtime_r2(const int64_t* aiTime, struct tm* aoTime);
// Pseudo-random numbers 0..32767 from the library's own generator (one sequence for the process).
int rand_r2(void);
int random_r2(void);
void srand_r2(unsigned aiSeed);
void srandom_r2(unsigned aiSeed);
// 0 with a private copy of the host entry in *aoEntry (free it with gethostbyname_r2_free), 1 when the
// name cannot be resolved (*aoEntry null).
int gethostbyname_r2_alloc(const char* aiszName, struct hostent** aoEntry);
// Frees the copy and nulls the pointer; 0.
int gethostbyname_r2_free(struct hostent** apEntry);
}
