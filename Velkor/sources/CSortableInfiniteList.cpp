/*
 * Supplies compare callbacks for the sort, each returning -1, 0 or 1. The addresses arrive
 * untyped, so the callback chosen must match the list's element type.
 */
#include "CSortableInfiniteList.h"

#include <cstdint>

namespace {
template <class V>
int CompareValues(V a, V b) {
  // A comparison, not a difference: a difference wraps for far-apart values and flips the sign.
  return a < b ? -1 : (a > b ? 1 : 0);
}

int CompareTexts(const char* a, const char* b) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* q = reinterpret_cast<const unsigned char*>(b);
  // Testing only *p is enough: if the second text ends first, the bytes differ and the loop stops.
  while (*p && *p == *q) {
    p++;
    q++;
  }
  // A prefix sorts first: "ab" against "abc" compares 0 with 'c' and gives -1.
  return CompareValues<int>(*p, *q);
}
}  // namespace

extern "C" {
int intSortFunction(void* first, void* second) {
  return CompareValues(*static_cast<int32_t*>(first), *static_cast<int32_t*>(second));
}

int int64SortFunction(void* first, void* second) {
  return CompareValues(*static_cast<int64_t*>(first), *static_cast<int64_t*>(second));
}

int doubleSortFunction(void* first, void* second) {
  // Equal infinities subtract to NaN, which fails both tests and yields 0.
  double difference = *static_cast<double*>(first) - *static_cast<double*>(second);
  if (difference > 0) return 1;
  if (difference < 0) return -1;
  return 0;
}

int stringSortFunction(void* first, void* second) {
  return CompareTexts(static_cast<const char*>(first), static_cast<const char*>(second));
}

// The extra dereference lets a sort move just the pointers while the texts stay in place.
int stringAddressSortFunction(void* first, void* second) {
  return CompareTexts(*static_cast<const char**>(first), *static_cast<const char**>(second));
}
}
