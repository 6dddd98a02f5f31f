// A sortable sequence with a stable bottom-up merge sort that moves whole values by copy, its
// adapter over an infiniteList, and the library's compare functions.
#pragma once

#include <cstdint>
#include <vector>

#include "VelkorLog.h"
#include "infiniteList.h"

// Compare two element addresses: negative, zero or positive as the first sorts before, with or
// after the second (as strcmp).
typedef int (*CSortableCompareFunction)(void* first, void* second);

extern "C" {
int intSortFunction(void* first, void* second);
int int64SortFunction(void* first, void* second);
int doubleSortFunction(void* first, void* second);
// Elements are NUL-terminated texts; compared as unsigned bytes, result -1, 0 or 1.
int stringSortFunction(void* first, void* second);
// Elements are pointers to texts.
int stringAddressSortFunction(void* first, void* second);
}

template <class T>
class CSortable {
 public:
  virtual unsigned count() = 0;
  virtual T* elementAt(unsigned index) = 0;
  virtual ~CSortable() {}

  // Stable sort. Returns the number of insertion steps plus the number of merges: 0 exactly when the
  // sequence was already in order (and then nothing moved).
  virtual int sort(CSortableCompareFunction compare) {
    const unsigned n = count();
    if (n <= 1) return 0;
    const unsigned kRun = 8;
    int steps = 0;

    // Runs of 8 by insertion; equal values never pass each other.
    for (unsigned start = 0; start < n; start += kRun) {
      unsigned stop = start + kRun < n ? start + kRun : n;
      for (unsigned j = start + 1; j < stop; j++) {
        T x = *elementAt(j);
        if (compare(elementAt(j - 1), &x) <= 0) continue;
        steps++;
        unsigned k = j;
        while (k > start && compare(elementAt(k - 1), &x) > 0) {
          *elementAt(k) = *elementAt(k - 1);
          k--;
        }
        *elementAt(k) = x;
      }
    }

    // Merge neighbouring runs, moving only the part of the right run that belongs before the end
    // of the left one.
    std::vector<T> work;
    work.reserve(n / 2);
    for (uint64_t width = kRun; width < n; width *= 2) {
      for (uint64_t dd = width; dd < n; dd += 2 * width) {
        const unsigned d = unsigned(dd);
        const unsigned leftStart = unsigned(dd - width);
        const unsigned rightStop = unsigned(dd + width < n ? dd + width : n);
        if (compare(elementAt(d - 1), elementAt(d)) <= 0) continue;
        steps++;
        T lastLeft = *elementAt(d - 1);
        unsigned hi = rightStop - 1;
        while (hi > d && compare(elementAt(hi), &lastLeft) >= 0) hi--;
        work.clear();
        for (unsigned p = d; p <= hi; p++) work.push_back(*elementAt(p));
        // Fill from hi downwards with the larger of the two tails; on equality the work-area value
        // goes last so that the left value stays in front of it.
        unsigned pos = hi + 1;
        unsigned left = d;  // one past the current last value of the left run
        size_t w = work.size();
        while (w > 0) {
          pos--;
          if (left > leftStart && compare(&work[w - 1], elementAt(left - 1)) < 0) {
            *elementAt(pos) = *elementAt(left - 1);
            left--;
          } else {
            *elementAt(pos) = work[w - 1];
            w--;
          }
        }
      }
    }
    return steps;
  }
};

// Sorts an infiniteList in place; the list is not owned.
template <class T>
class CSortableInfiniteList : public CSortable<T> {
 public:
  explicit CSortableInfiniteList(infiniteList<T>* aList) : cpList(aList) {}
  ~CSortableInfiniteList() override {}

  unsigned count() override { return unsigned(cpList->count()); }

  // Walks from the head on every call.
  T* elementAt(unsigned index) override {
    unsigned i = 0;
    for (typename infiniteList<T>::iterator it = cpList->begin(); it != cpList->end(); ++it, ++i) {
      if (i == index) return &*it;
    }
    VELKOR_ASSERT_FAILED("0");
    return nullptr;
  }

 private:
  infiniteList<T>* cpList;
};
