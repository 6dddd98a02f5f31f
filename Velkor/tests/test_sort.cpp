/*
 * Checks the sort behind CSortable and the comparison functions it takes, with the standard
 * library's sorts as reference. The sorting tests fill an infiniteList or a vector, sort it
 * through a view and then read the container itself, because the views work in place. The number
 * sort() returns is checked too: 0 stands for input already in order, anything else for input that
 * was not. The remaining tests call the comparison functions directly with extremes, NaN and bytes
 * above 127.
 */
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "CSortableInfiniteList.h"
#include "ListTestItems.h"
#include "VelkorTest.h"

namespace {

// A record sorted by key only; seq tells entries with equal keys apart.
struct Entry {
  int32_t key;
  int seq;
};
// Equality covers both fields although sorting looks at key alone, so right keys with swapped
// ties, such as {1,5},{1,2} for {1,2},{1,5}, fail.
bool operator==(const Entry& a, const Entry& b) { return a.key == b.key && a.seq == b.seq; }

int CompareEntryKeys(void* a, void* b) {
  return intSortFunction(&static_cast<Entry*>(a)->key, &static_cast<Entry*>(b)->key);
}

// A sortable view over a vector, for large random inputs (the list adapter walks on every access).
template <class T>
class VectorSortable : public CSortable<T> {
 public:
  explicit VectorSortable(std::vector<T>& aValues) : values(aValues) {}
  unsigned count() override { return unsigned(values.size()); }
  T* elementAt(unsigned index) override { return &values[index]; }

 private:
  // Only a reference: the vector must outlive the view and must not be resized while pointers from
  // elementAt() are in use.
  std::vector<T>& values;
};

TEST(Sort, TwoOrderedRunsInWrongOrder) {
  vtest::NoUnexpectedAssertions guard;
  infiniteList<int32_t> list;
  for (int i = 9; i <= 16; i++) list.push_back(i);
  for (int i = 1; i <= 8; i++) list.push_back(i);
  CSortableInfiniteList<int32_t> sortable(&list);
  // Each half is ordered in itself; the only disorder is at the border between 16 and 1, so every
  // element has to move.
  EXPECT_NE(sortable.sort(intSortFunction), 0);
  std::vector<int32_t> expected;
  for (int i = 1; i <= 16; i++) expected.push_back(i);
  EXPECT_EQ(Items(list), expected);
}

// Counts assignments, so that "nothing moved" can be seen.
struct Counted {
  int32_t value;
  static int assignments;
  Counted(int32_t aValue = 0) : value(aValue) {}
  Counted(const Counted& other) = default;
  // Copy construction is not counted, but a swap through a temporary still shows up, as it assigns
  // twice.
  Counted& operator=(const Counted& other) {
    assignments++;
    value = other.value;
    return *this;
  }
};
int Counted::assignments = 0;
int CompareCounted(void* a, void* b) {
  return intSortFunction(&static_cast<Counted*>(a)->value, &static_cast<Counted*>(b)->value);
}

TEST(Sort, SortedInputReturnsZeroAndMovesNothing) {
  vtest::NoUnexpectedAssertions guard;
  for (int n : {0, 1, 2, 8, 9, 16, 17, 100}) {
    infiniteList<Counted> list;
    for (int i = 0; i < n; i++) list.push_back(Counted(i / 3));  // with ties
    CSortableInfiniteList<Counted> sortable(&list);
    // The counter is shared by all instances and filling the list may have raised it, so it is
    // cleared right before the sort.
    Counted::assignments = 0;
    EXPECT_EQ(sortable.sort(CompareCounted), 0) << n;
    // Exchanging equal neighbours (the values run 0,0,0,1,1,1,...) would fail here even though the
    // values stay in order.
    EXPECT_EQ(Counted::assignments, 0) << n;
  }
}

TEST(Sort, EqualKeysKeepTheirOrderWithinRunsAndAcrossMerges) {
  infiniteList<Entry> list;
  // Keys 3,2,1,3,2,1,... across several runs of 8.
  for (int i = 0; i < 40; i++) list.push_back(Entry{3 - i % 3, i});
  // Taken before the list is sorted in place. The result is key 1 with seq 2, 5, 8, ..., then key
  // 2 with 1, 4, 7, ..., then key 3 with 0, 3, 6, ...
  std::vector<Entry> expected = Items(list);
  std::stable_sort(expected.begin(), expected.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  CSortableInfiniteList<Entry> sortable(&list);
  EXPECT_NE(sortable.sort(CompareEntryKeys), 0);
  EXPECT_EQ(Items(list), expected);
}

TEST(Sort, AgreesWithStableSortOnRandomData) {
  std::mt19937 random(20261217);
  std::vector<unsigned> sizes;
  for (unsigned n = 0; n <= 70; n++) sizes.push_back(n);
  for (unsigned n : {127u, 128u, 129u, 255u, 256u, 257u, 1000u, 4096u, 5001u}) sizes.push_back(n);
  int trials = 0, alreadySorted = 0;
  for (unsigned n : sizes) {
    for (int trial = 0; trial < 12; trial++) {
      // Narrow key ranges force many ties (stability); wide ones reach the 32-bit extremes.
      std::uniform_int_distribution<int32_t> narrow(0, 1 + trial);
      std::uniform_int_distribution<int32_t> wide(INT32_MIN, INT32_MAX);
      std::vector<Entry> values;
      // Odd trials draw narrow keys, trial 1 from 0..2 and trial 11 from 0..12; even trials draw
      // wide ones.
      for (unsigned i = 0; i < n; i++) values.push_back(Entry{trial % 2 ? narrow(random) : wide(random), int(i)});
      // Some inputs are already sorted, some nearly sorted.
      if (trial % 4 == 3) {
        std::stable_sort(values.begin(), values.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
        // Trials 3 and 11 stay sorted, trial 7 swaps two keys. Both picks may hit the same index
        // or equal keys, so whether the input is still sorted is measured below, not assumed.
        if (trial % 8 == 7 && n > 1) std::swap(values[random() % n].key, values[random() % n].key);
      }
      std::vector<Entry> expected = values;
      std::stable_sort(expected.begin(), expected.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
      bool wasSorted = std::is_sorted(values.begin(), values.end(),
                                      [](const Entry& a, const Entry& b) { return a.key < b.key; });
      VectorSortable<Entry> sortable(values);
      int result = sortable.sort(CompareEntryKeys);
      ASSERT_EQ(values, expected) << "n=" << n << " trial=" << trial;
      // Ties count as ordered on both sides: is_sorted accepts equal neighbours, and sort() must
      // then return 0.
      ASSERT_EQ(result == 0, wasSorted) << "n=" << n << " trial=" << trial << " result=" << result;
      trials++;
      alreadySorted += wasSorted;
    }
  }
  // Checks the test itself: over 80 sizes, trials 3 and 11 alone give 160 sorted inputs, and
  // unsorted ones must occur as well.
  EXPECT_GT(alreadySorted, 10);
  EXPECT_LT(alreadySorted, trials);
}

TEST(Sort, ListAdapterAgreesWithStableSort) {
  std::mt19937 random(7);
  for (unsigned n : {3u, 15u, 33u, 64u, 100u}) {
    infiniteList<Entry> list;
    std::vector<Entry> expected;
    for (unsigned i = 0; i < n; i++) {
      Entry e{int32_t(random() % 5), int(i)};
      list.push_back(e);
      expected.push_back(e);
    }
    std::stable_sort(expected.begin(), expected.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    CSortableInfiniteList<Entry> sortable(&list);
    // The result is ignored, since a small random list may happen to be sorted already.
    sortable.sort(CompareEntryKeys);
    EXPECT_EQ(Items(list), expected) << n;
  }
}

TEST(Sort, ElementAtBeyondTheListIsReported) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("0");
  infiniteList<int32_t> list;
  list.push_back(5);
  list.push_back(6);
  CSortableInfiniteList<int32_t> sortable(&list);
  EXPECT_EQ(sortable.count(), 2u);
  EXPECT_EQ(*sortable.elementAt(1), 6);
  // Looking at the log before and after the bad access ties the assertion to elementAt(2) and
  // shows that the last valid index raises none.
  EXPECT_FALSE(guard.Log().HasAssertion("0"));
  EXPECT_EQ(sortable.elementAt(2), nullptr);
  EXPECT_TRUE(guard.Log().HasAssertion("0"));
  EXPECT_EQ(list.count(), 2);  // the adapter leaves the list alone
}

// Takes a and b by value to have addresses to pass, and reduces the result to its sign, so a
// comparison function may return any magnitude.
template <class T>
int Sign(int (*compare)(void*, void*), T a, T b) {
  int r = compare(&a, &b);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

TEST(SortFunctions, IntegersCompareBySign) {
  struct Row {
    int32_t a, b;
    int expected;
  } rows[] = {
      {1, 2, -1}, {2, 1, 1}, {5, 5, 0}, {-3, 4, -1},
      // Far apart: a wrapping difference would give the opposite sign.
      {INT32_MAX, INT32_MIN, 1}, {INT32_MIN, INT32_MAX, -1}, {INT32_MIN, 1, -1}, {2000000000, -2000000000, 1},
  };
  for (const Row& row : rows) EXPECT_EQ(Sign(intSortFunction, row.a, row.b), row.expected) << row.a << " " << row.b;

  struct Row64 {
    int64_t a, b;
    int expected;
  } rows64[] = {
      {1, 2, -1}, {INT64_MAX, INT64_MIN, 1}, {INT64_MIN, INT64_MAX, -1}, {-7, -7, 0}, {int64_t(1) << 40, 1, 1},
  };
  // 2^40 against 1 catches a difference narrowed to 32 bits: 2^40 - 1 cut to int is -1, the wrong
  // sign.
  for (const Row64& row : rows64) EXPECT_EQ(Sign(int64SortFunction, row.a, row.b), row.expected);
}

TEST(SortFunctions, IntSortOrdersFullRangeLikeStdSort) {
  std::mt19937 random(99);
  std::vector<int32_t> values;
  for (int i = 0; i < 3000; i++) values.push_back(int32_t(random()));
  values.push_back(INT32_MIN);
  values.push_back(INT32_MAX);
  std::vector<int32_t> expected = values;
  std::sort(expected.begin(), expected.end());
  VectorSortable<int32_t> sortable(values);
  sortable.sort(intSortFunction);
  EXPECT_EQ(values, expected);
}

// NaN on either side must yield 0, and so must two equal infinities, whose difference would be
// NaN.
TEST(SortFunctions, Doubles) {
  struct Row {
    double a, b;
    int expected;
  } rows[] = {
      {1.5, 2.5, -1}, {2.5, 1.5, 1}, {0.0, -0.0, 0}, {1e308, -1e308, 1}, {-INFINITY, 0, -1},
      {NAN, 1.0, 0},  {1.0, NAN, 0}, {INFINITY, INFINITY, 0},
  };
  for (const Row& row : rows) EXPECT_EQ(Sign(doubleSortFunction, row.a, row.b), row.expected) << row.a << " " << row.b;
}

TEST(SortFunctions, TextsCompareAsUnsignedBytes) {
  struct Row {
    const char* a;
    const char* b;
    int expected;
  } rows[] = {
      {"abc", "abd", -1}, {"abd", "abc", 1}, {"abc", "abc", 0}, {"ab", "abc", -1}, {"", "", 0}, {"", "a", -1},
      {"\xe9", "z", 1},    {"Z", "a", -1},    {"a\x80", "a\x7f", 1},
  };
  // 0xE9 is 233 and sorts after 'z' (122); as a signed char it would be -23 and sort before it.
  for (const Row& row : rows) {
    EXPECT_EQ(stringSortFunction(const_cast<char*>(row.a), const_cast<char*>(row.b)), row.expected)
        << row.a << " / " << row.b;
    const char* pa = row.a;
    const char* pb = row.b;
    // This variant gets the address of a pointer, which is what elementAt() yields for a list of
    // text pointers.
    EXPECT_EQ(stringAddressSortFunction(&pa, &pb), row.expected);
    // Only -1, 0 or 1.
    EXPECT_EQ(std::abs(stringSortFunction(const_cast<char*>(row.a), const_cast<char*>(row.b))) <= 1, true);
  }
}

TEST(SortFunctions, SortListOfTextPointers) {
  infiniteList<const char*> list;
  for (const char* t : {"pear", "apple", "\xc3\xa9t\xc3\xa9", "Zebra", "apple", "fig"}) list.push_back(t);
  CSortableInfiniteList<const char*> sortable(&list);
  EXPECT_NE(sortable.sort(stringAddressSortFunction), 0);
  std::vector<std::string> sorted;
  for (const char* t : Items(list)) sorted.push_back(t);
  // Byte order puts 'Z' (90) before 'a' (97), and the lead byte 0xC3 (195) after 'p' (112).
  EXPECT_EQ(sorted, (std::vector<std::string>{"Zebra", "apple", "apple", "fig", "pear", "\xc3\xa9t\xc3\xa9"}));
}

}  // namespace
