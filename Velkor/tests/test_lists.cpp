/*
 * Checks two families of linked lists: mylist, which holds pointers and can be bounded, and
 * infiniteList, which holds values, with its pointer variant infiniteListWithPtr. Ownership is
 * followed through the live count of Tracked, which rises on construction and falls on
 * destruction, so a leaked or wrongly freed element shows as a number. Misuse such as stepping
 * past the end is expected to be reported as an assertion in the captured log while the list stays
 * usable. The two families differ in what popping, erasing and destruction do, so expectations
 * cannot be carried over from one to the other.
 */
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ListTestItems.h"
#include "VelkorTest.h"
#include "infiniteList.h"
#include "mylist.h"

namespace {

// Counts live objects so that ownership mistakes show as a wrong count.
struct Tracked {
  // Counts only objects made through this constructor. The implicit copy constructor would not
  // count, yet the copy's destructor would subtract, so a Tracked must not be copied directly.
  explicit Tracked(int aValue) : value(aValue) { live++; }
  virtual ~Tracked() { live--; }
  int value;
  static int live;
};
int Tracked::live = 0;

// Reads through each pointer, so it cannot be used on a list that holds null elements.
std::vector<int> Values(mylist<Tracked>& list) {
  std::vector<int> out;
  for (mylist<Tracked>::iterator it = list.begin(); it != list.end(); ++it) out.push_back((*it)->value);
  return out;
}

// Walking backwards uses the ordinary iterator, started at the tail and moved with --, unlike the
// reverse iterators of the standard library, which move with ++.
std::vector<int> ValuesBackwards(mylist<Tracked>& list) {
  std::vector<int> out;
  for (mylist<Tracked>::iterator it = list.rbegin(); it != list.rend(); --it) out.push_back((*it)->value);
  return out;
}

// A list of Tracked 1..n, owned by the fixture and emptied before its destruction.
class MyListTest : public ::testing::Test {
 protected:
  void Fill(unsigned n) {
    for (unsigned i = 1; i <= n; i++) list.push_back(new Tracked(int(i)));
  }
  // Destroying a list that still has elements is reported as an assertion, so it is emptied here
  // first. The count must then be 0, which obliges each test to free whatever it took out.
  void TearDown() override {
    list.deleteAll();
    EXPECT_EQ(Tracked::live, 0);
  }
  // Declared before the list, therefore destroyed after it: the guard is still there when the
  // list's destructor runs.
  vtest::NoUnexpectedAssertions guard;
  mylist<Tracked> list;
};

TEST_F(MyListTest, PushPopAtBothEnds) {
  Tracked* a = new Tracked(1);
  Tracked* b = new Tracked(2);
  Tracked* c = new Tracked(3);
  list.push_back(b);
  list.push_front(a);
  list.push_back(c);
  EXPECT_EQ(Values(list), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(ValuesBackwards(list), (std::vector<int>{3, 2, 1}));
  EXPECT_EQ(list.front(), a);
  EXPECT_EQ(list.back(), c);
  EXPECT_EQ(list.count(), 3u);
  // Popping returns the element itself, which then belongs to the caller. The middle one stays in
  // the list and is freed by TearDown.
  EXPECT_EQ(list.pop_front(), a);
  EXPECT_EQ(list.pop_back(), c);
  EXPECT_EQ(list.count(), 1u);
  EXPECT_FALSE(list.isEmpty());
  // Popping hands the objects back alive.
  EXPECT_EQ(Tracked::live, 3);
  delete a;
  delete c;
}

// Popping and peeking on an empty list give null quietly; no assertion is allowed for in this
// test.
TEST_F(MyListTest, EmptyListPopsAndPeeksNull) {
  EXPECT_TRUE(list.isEmpty());
  EXPECT_EQ(list.pop_front(), nullptr);
  EXPECT_EQ(list.pop_back(), nullptr);
  EXPECT_EQ(list.front(), nullptr);
  EXPECT_EQ(list.back(), nullptr);
  EXPECT_EQ(list.count(), 0u);
  EXPECT_TRUE(list.begin() == list.end());
}

// The bound is a warning and not a limit: with room for 2, the third and fourth insertions are
// each reported once and still carried out.
TEST_F(MyListTest, BoundedListReportsExcessButInserts) {
  guard.Allow("currentSize < MAXSIZE");
  mylist<Tracked> bounded(2);
  bounded.push_back(new Tracked(1));
  EXPECT_FALSE(bounded.isFull());
  bounded.push_front(new Tracked(0));
  EXPECT_TRUE(bounded.isFull());
  // Filling the list exactly to its bound must not be reported yet.
  EXPECT_FALSE(guard.Log().HasAssertion("currentSize < MAXSIZE"));
  bounded.push_back(new Tracked(2));
  EXPECT_EQ(guard.Log().Count("Assertion failed (currentSize < MAXSIZE)"), 1u);
  EXPECT_EQ(bounded.count(), 3u);
  bounded.push_front(new Tracked(-1));
  EXPECT_EQ(guard.Log().Count("Assertion failed (currentSize < MAXSIZE)"), 2u);
  EXPECT_EQ(bounded.count(), 4u);
  // This list is a local one, so TearDown does not empty it.
  bounded.deleteAll();
}

// Without a bound the question has no meaning: the answer is false, along with an assertion whose
// expression is the literal 0.
TEST_F(MyListTest, IsFullOnUnboundedListIsReported) {
  guard.Allow("0");
  EXPECT_FALSE(list.isFull());
  EXPECT_TRUE(guard.Log().HasAssertion("0"));
}

// The returned iterator depends on the place: the node before the deleted one or, at the head, the
// new head. From 1 2 3 4, deleting 3, then 4, then 1 returns the node of 2 each time.
TEST_F(MyListTest, DeleteAtReturnsNeighbour) {
  guard.Allow("it.elem");
  Fill(4);
  // Inner node: the node before it.
  mylist<Tracked>::iterator it = list.begin();
  ++it;
  ++it;  // on 3
  it = list.deleteAt(it);
  EXPECT_EQ((*it)->value, 2);
  EXPECT_EQ(Values(list), (std::vector<int>{1, 2, 4}));
  EXPECT_EQ(Tracked::live, 3);
  // Tail: the node before it.
  it = list.deleteAt(list.rbegin());
  EXPECT_EQ((*it)->value, 2);
  // Head: the new head.
  it = list.deleteAt(list.begin());
  EXPECT_EQ((*it)->value, 2);
  EXPECT_TRUE(it == list.begin());
  // The only element: end.
  it = list.deleteAt(list.begin());
  EXPECT_TRUE(it == list.end());
  EXPECT_EQ(list.count(), 0u);
  EXPECT_EQ(Tracked::live, 0);
  EXPECT_FALSE(guard.Log().HasAssertion("it.elem"));
  // No node: reported, nothing removed.
  Fill(1);
  // With the end iterator there is no node to delete; the call reports this, returns the end and
  // leaves the single element in place.
  it = list.deleteAt(list.end());
  EXPECT_TRUE(guard.Log().HasAssertion("it.elem"));
  EXPECT_TRUE(it == list.end());
  EXPECT_EQ(list.count(), 1u);
}

// Returns the same neighbour as deleteAt but does not delete the element, so the live count stays
// at 3 and the test has to free it.
TEST_F(MyListTest, RemoveAtKeepsElement) {
  Fill(3);
  Tracked* second = list.at(1);
  mylist<Tracked>::iterator it = list.begin();
  ++it;
  it = list.removeAt(it);
  EXPECT_EQ((*it)->value, 1);
  EXPECT_EQ(Values(list), (std::vector<int>{1, 3}));
  EXPECT_EQ(Tracked::live, 3);
  delete second;
}

TEST_F(MyListTest, RemoveUnlinksFirstOccurrenceOnly) {
  Tracked* twice = new Tracked(7);
  Tracked* other = new Tracked(8);
  list.push_back(twice);
  list.push_back(other);
  list.push_back(twice);
  // The same pointer is held twice. Only the first entry goes, turning 7 8 7 into 8 7.
  list.remove(twice);
  ASSERT_EQ(list.count(), 2u);
  EXPECT_EQ(list.front(), other);
  EXPECT_EQ(list.back(), twice);
  Tracked absent(9);
  list.remove(&absent);  // not held: nothing happens
  EXPECT_EQ(list.count(), 2u);
  list.removeAll();
  EXPECT_EQ(list.count(), 0u);
  // Two objects on the heap and the local one make 3: neither remove nor removeAll deletes
  // elements. The doubly held pointer must accordingly be deleted just once.
  EXPECT_EQ(Tracked::live, 3);
  delete other;
  delete twice;
}

// An index outside the list gives null and a report. At index 3 the walk stops exactly at the end,
// so the iterator has nothing to report.
TEST_F(MyListTest, AtWalksFromHead) {
  guard.Allow("index < currentSize");
  guard.Allow("elem");
  Fill(3);
  for (unsigned i = 0; i < 3; i++) EXPECT_EQ(list.at(i)->value, int(i) + 1);
  EXPECT_FALSE(guard.Log().HasAssertion("index < currentSize"));
  EXPECT_EQ(list.at(3), nullptr);
  EXPECT_TRUE(guard.Log().HasAssertion("index < currentSize"));
  EXPECT_FALSE(guard.Log().HasAssertion("elem"));
  // Further past the end the walk also hits the iterator's report, once.
  EXPECT_EQ(list.at(1000000), nullptr);
  // The iterator reports a single step beyond the end although the index is far larger, so the
  // walk must stop there instead of counting on.
  EXPECT_EQ(guard.Log().Count("Assertion failed (elem)"), 1u);
}

// Stepping from the end in either direction is reported and goes nowhere, while reading there
// quietly gives null.
TEST_F(MyListTest, IteratorStaysAtEnd) {
  guard.Allow("elem");
  Fill(1);
  mylist<Tracked>::iterator it = list.end();
  ++it;
  EXPECT_TRUE(it == list.end());
  --it;
  EXPECT_TRUE(it == list.end());
  EXPECT_EQ(*it, nullptr);
  EXPECT_EQ(guard.Log().Count("Assertion failed (elem)"), 2u);
  // Postfix forms return the iterator already moved.
  mylist<Tracked>::iterator b = list.begin();
  // With one element, the step leads to the end, and b++ already compares equal to it. A usual
  // postfix operator would return the old position.
  EXPECT_TRUE(b++ == list.end());
}

// Starting from 1 2, the list becomes 0 1 2, then 0 1 15 2, then 0 1 15 2 3 and finally 0 5 1 15 2
// 3. It is read both ways because a wrong back link would show in one direction only.
TEST_F(MyListTest, InsertBeforeAndAfter) {
  guard.Allow("it.elem");
  Fill(2);  // 1 2
  list.insert_before(list.begin(), new Tracked(0));          // head: push_front
  list.insert_before(list.rbegin(), new Tracked(15));        // between
  list.insert_after(list.rbegin(), new Tracked(3));          // tail: push_back
  list.insert_after(list.begin(), new Tracked(5));           // between
  EXPECT_EQ(Values(list), (std::vector<int>{0, 5, 1, 15, 2, 3}));
  EXPECT_EQ(ValuesBackwards(list), (std::vector<int>{3, 2, 15, 1, 5, 0}));
  EXPECT_FALSE(guard.Log().HasAssertion("it.elem"));
  // Without a node to refer to, inserting before the end iterator puts the element at the front
  // and not at the back, and inserting after it appends. Both are reported.
  list.insert_before(list.end(), new Tracked(-1));
  list.insert_after(list.end(), new Tracked(9));
  EXPECT_EQ(guard.Log().Count("Assertion failed (it.elem)"), 2u);
  EXPECT_EQ(Values(list), (std::vector<int>{-1, 0, 5, 1, 15, 2, 3, 9}));
  EXPECT_EQ(list.count(), 8u);
}

TEST_F(MyListTest, RemovingWhileWalkingSkipsAfterHeadRemoval) {
  Fill(5);
  // Remove the odd values with the documented walk: after removing the head, the returned
  // iterator already stands on the new head, so the step skips it.
  std::vector<int> visited;
  for (mylist<Tracked>::iterator it = list.begin(); it != list.end(); ++it) {
    visited.push_back((*it)->value);
    // Deleting 1 returns the node of 2 and the loop step moves on to 3, so 2 is not visited.
    // Deleting 3 returns the node of 2 and deleting 5 that of 4, so nothing more is skipped.
    if ((*it)->value % 2 == 1) it = list.deleteAt(it);
  }
  EXPECT_EQ(visited, (std::vector<int>{1, 3, 4, 5}));
  EXPECT_EQ(Values(list), (std::vector<int>{2, 4}));
}

TEST(MyList, CopyWithElementCopyFunction) {
  vtest::NoUnexpectedAssertions guard;
  mylist<Tracked> source(5);
  source.push_back(new Tracked(1));
  source.push_back(nullptr);
  source.push_back(new Tracked(3));
  // The function is called for null elements too and must cope with them. Adding 10 makes the
  // copied objects distinguishable from the originals.
  mylist<Tracked> copy(source, [](Tracked* t) { return t ? new Tracked(t->value + 10) : nullptr; });
  ASSERT_EQ(copy.count(), 3u);
  EXPECT_EQ(copy.at(0)->value, 11);
  EXPECT_EQ(copy.at(1), nullptr);
  EXPECT_EQ(copy.at(2)->value, 13);
  // Two objects in each list, since the null elements count in the length but are not objects.
  EXPECT_EQ(Tracked::live, 4);
  // The bound comes along.
  copy.push_back(new Tracked(4));
  // The copied bound is 5: three copied elements and these two fill it.
  copy.push_back(new Tracked(5));
  EXPECT_TRUE(copy.isFull());
  copy.deleteAll();  // null elements are skipped
  source.deleteAll();
  EXPECT_EQ(Tracked::live, 0);
}

// Copying inserts the elements one by one into a list with the same bound, so the one element too
// many is reported again for the copy.
TEST(MyList, CopyOfFullBoundedListReportsEachExcess) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("currentSize < MAXSIZE");
  mylist<Tracked> source(1);
  source.push_back(new Tracked(1));
  source.push_back(new Tracked(2));
  EXPECT_EQ(guard.Log().Count("Assertion failed (currentSize < MAXSIZE)"), 1u);
  mylist<Tracked> copy(source, [](Tracked* t) { return new Tracked(t->value); });
  EXPECT_EQ(guard.Log().Count("Assertion failed (currentSize < MAXSIZE)"), 2u);
  EXPECT_EQ(copy.count(), 2u);
  copy.deleteAll();
  source.deleteAll();
}

// The destructor reports a list that is not empty but frees neither nodes nor elements; push_back
// returns the node, which lets the test release both.
TEST(MyList, DestroyingNonEmptyListIsReportedAndFreesNothing) {
  vtest::LogCapture log;
  Tracked* element = new Tracked(1);
  mylist<Tracked>::node* node;
  {
    mylist<Tracked> list;
    node = list.push_back(element);
  }
  EXPECT_TRUE(log.HasAssertion("count() == 0"));
  EXPECT_EQ(Tracked::live, 1);
  delete node;  // the destructor left its node behind as well
  delete element;
}

// The texts come from strdup and must go back through free. The list therefore has to treat char
// elements differently from objects, which it releases with delete.
TEST(MyList, TextListsFreeTheirTexts) {
  vtest::NoUnexpectedAssertions guard;
  mylist<char> texts;
  texts.push_back(strdup("alpha"));
  texts.push_back(strdup("beta"));
  texts.push_back(strdup("gamma"));
  EXPECT_STREQ(texts.at(1), "beta");
  texts.deleteAt(texts.begin());
  EXPECT_STREQ(texts.front(), "beta");
  texts.deleteAll();  // released with free: the sanitizer build checks the pairing
  EXPECT_EQ(texts.count(), 0u);
}

// ---- infiniteList ----

TEST(InfiniteList, PushPopAndCount) {
  vtest::NoUnexpectedAssertions guard;
  infiniteList<int> list;
  list.push_back(2);
  list.push_front(1);
  list.push_back(3);
  EXPECT_EQ(list.count(), 3);
  EXPECT_EQ(Items(list), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(list.front(), 1);
  EXPECT_EQ(list.back(), 3);
  // Popping returns the number of elements left, not the element as in mylist. On an empty list it
  // gives 0 without a report.
  EXPECT_EQ(list.pop_back(), 2);
  EXPECT_EQ(list.pop_front(), 1);
  EXPECT_EQ(list.front(), 2);
  EXPECT_EQ(list.pop_front(), 0);
  EXPECT_EQ(list.pop_back(), 0);
  EXPECT_EQ(list.pop_front(), 0);
  EXPECT_EQ(list.count(), 0);
}

// There is no element to return, so front and back give a default value, here an empty string, and
// report it.
TEST(InfiniteList, FrontAndBackOfEmptyListAreReported) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("_front");
  guard.Allow("_back");
  infiniteList<std::string> list;
  EXPECT_EQ(list.front(), "");
  EXPECT_TRUE(guard.Log().HasAssertion("_front"));
  EXPECT_EQ(list.back(), "");
  EXPECT_TRUE(guard.Log().HasAssertion("_back"));
}

// The list stores its own copy, so changing the original text has no effect, while writing through
// an iterator changes the stored value.
TEST(InfiniteList, ValuesAreCopies) {
  infiniteList<std::string> list;
  std::string text = "first";
  list.push_back(text);
  text[0] = 'F';
  EXPECT_EQ(list.front(), "first");
  *list.begin() = "changed";
  EXPECT_EQ(list.front(), "changed");
}

TEST(InfiniteList, CopyAndAssignment) {
  infiniteList<std::string> source;
  source.push_back("a");
  source.push_back("b");
  infiniteList<std::string> copy(source);
  EXPECT_EQ(Items(copy), (std::vector<std::string>{"a", "b"}));
  infiniteList<std::string> assigned;
  assigned.push_back("old");
  assigned = source;
  EXPECT_EQ(Items(assigned), (std::vector<std::string>{"a", "b"}));
  // Clearing the source shows that the copy and the assigned list have nodes of their own.
  source.clear();
  EXPECT_EQ(copy.count(), 2);
  EXPECT_EQ(assigned.count(), 2);
  infiniteList<std::string>& self = assigned;
  // Assigning a list to itself must keep its elements; an assignment that emptied the target first
  // would lose them.
  assigned = self;
  EXPECT_EQ(Items(assigned), (std::vector<std::string>{"a", "b"}));
}

// Unlike mylist, erasing returns the element that follows. From 1 2 3 4, erasing 2 gives 3,
// erasing 1 gives 3 again, now the head, and erasing 4 gives the end.
TEST(InfiniteList, EraseReturnsFollowingElement) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("aiIterator.pointedElement");
  infiniteList<int> list;
  for (int i = 1; i <= 4; i++) list.push_back(i);
  infiniteList<int>::iterator it = list.begin();
  it++;
  infiniteList<int>::iterator next = list.erase(it);  // inner
  EXPECT_EQ(*next, 3);
  EXPECT_EQ(Items(list), (std::vector<int>{1, 3, 4}));
  it = list.begin();
  next = list.erase(it);  // head
  EXPECT_TRUE(next == list.begin());
  EXPECT_EQ(*next, 3);
  it = list.begin();
  it++;
  next = list.erase(it);  // tail
  EXPECT_TRUE(next == list.end());
  EXPECT_EQ(Items(list), (std::vector<int>{3}));
  EXPECT_FALSE(guard.Log().HasAssertion("aiIterator.pointedElement"));
  // End iterator of a non-empty list: reported, nothing erased.
  it = list.end();
  next = list.erase(it);
  EXPECT_TRUE(guard.Log().HasAssertion("aiIterator.pointedElement"));
  EXPECT_EQ(list.count(), 1);
  // The only element: the end, and an empty list; erasing the end of an empty list is quiet.
  it = list.begin();
  next = list.erase(it);
  EXPECT_TRUE(next == list.end());
  EXPECT_EQ(list.count(), 0);
  EXPECT_TRUE(list.begin() == list.end());
  // The same assertion is already in the log from above, so the count is compared with this
  // snapshot instead of being tested for absence.
  size_t reports = guard.Log().Count("aiIterator.pointedElement");
  it = list.end();
  list.erase(it);
  EXPECT_EQ(guard.Log().Count("aiIterator.pointedElement"), reports);
}

// Inserts before the given position and returns the new element. The end of an empty list is
// accepted quietly, but in a list with content it is reported and the value appended.
TEST(InfiniteList, InsertBeforeIterator) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("aiIterator.pointedElement");
  infiniteList<int> list;
  infiniteList<int>::iterator it = list.end();
  infiniteList<int>::iterator added = list.insert(it, 5);  // end of an empty list
  EXPECT_EQ(*added, 5);
  EXPECT_EQ(Items(list), (std::vector<int>{5}));
  it = list.begin();
  list.insert(it, 1);  // head
  it = list.begin();
  it++;
  added = list.insert(it, 3);  // inner
  EXPECT_EQ(*added, 3);
  EXPECT_EQ(Items(list), (std::vector<int>{1, 3, 5}));
  EXPECT_FALSE(guard.Log().HasAssertion("aiIterator.pointedElement"));
  it = list.end();
  list.insert(it, 9);  // end of a non-empty list: reported, appended
  EXPECT_TRUE(guard.Log().HasAssertion("aiIterator.pointedElement"));
  EXPECT_EQ(Items(list), (std::vector<int>{1, 3, 5, 9}));
  // Backwards from the tail; stepping from the end does nothing.
  std::vector<int> backwards;
  infiniteList<int>::iterator last = list.begin();
  // Four elements need three steps to reach the tail; walking back from there ends when the step
  // from the head gives the end.
  for (int i = 1; i < list.count(); i++) last++;
  for (; last != list.end(); last--) backwards.push_back(*last);
  EXPECT_EQ(backwards, (std::vector<int>{9, 5, 3, 1}));
  infiniteList<int>::iterator end = list.end();
  end++;
  end--;
  EXPECT_TRUE(end == list.end());
}

// Iterating over a const reference needs const forms of begin and end, so this also fails to
// compile if they are lost.
TEST(InfiniteList, ConstIteration) {
  infiniteList<int> list;
  list.push_back(4);
  list.push_back(5);
  const infiniteList<int>& view = list;
  int sum = 0;
  for (int v : view) sum += v;
  EXPECT_EQ(sum, 9);
}

// A list of pointers owns its objects and deletes the remaining ones when it is destroyed, which
// mylist does not do.
TEST(InfiniteListWithPtr, OwnsObjectsUntilPopped) {
  Tracked* popped;
  {
    infiniteListWithPtr<Tracked> list;
    list.push_back(new Tracked(2));
    list.push_front(new Tracked(1));
    list.push_back(nullptr);
    list.push_back(new Tracked(3));
    EXPECT_EQ(list.count(), 4);
    EXPECT_EQ(list.front()->value, 1);
    EXPECT_EQ(list.back()->value, 3);
    // Taken before the pop, because pop_front returns just the remaining count; without this
    // pointer the object would be lost to the caller.
    popped = list.front();
    EXPECT_EQ(list.pop_front(), 3);
    std::vector<int> values;
    for (infiniteListWithPtr<Tracked>::iterator it = list.begin(); it != list.end(); ++it)
      values.push_back(*it ? (*it)->value : 0);
    EXPECT_EQ(values, (std::vector<int>{2, 0, 3}));
  }
  // The remaining objects died with the list; the popped one is the caller's.
  EXPECT_EQ(Tracked::live, 1);
  EXPECT_EQ(popped->value, 1);
  delete popped;
}

TEST(InfiniteListWithPtr, DeleteAllAndPositionalEditing) {
  infiniteListWithPtr<Tracked> list;
  Tracked* a = new Tracked(1);
  Tracked* c = new Tracked(3);
  list.push_back(a);
  list.push_back(c);
  infiniteListWithPtr<Tracked>::iterator it = list.begin();
  it++;
  // Inserting before the second element turns 1 3 into 1 2 3, and the insertion at the end then
  // adds 4.
  list.insert(it, new Tracked(2));
  infiniteListWithPtr<Tracked>::iterator end = list.end();
  list.insert(end, new Tracked(4));
  std::vector<int> values;
  for (Tracked* t : list) values.push_back(t->value);
  EXPECT_EQ(values, (std::vector<int>{1, 2, 3, 4}));
  // Erase unlinks without deleting.
  it = list.begin();
  // The live count stays at 4 after this, so the test still has to free the first object itself,
  // whereas deleteAll removes the other three together with their nodes.
  infiniteListWithPtr<Tracked>::iterator next = list.erase(it);
  EXPECT_EQ((*next)->value, 2);
  EXPECT_EQ(Tracked::live, 4);
  delete a;
  list.deleteAll();
  EXPECT_EQ(list.count(), 0);
  EXPECT_EQ(Tracked::live, 0);
}

// The texts are left to the list's destructor, which has to release strdup memory with free.
TEST(InfiniteListWithPtr, TextElementsAreFreed) {
  infiniteListWithPtr<char> texts;
  texts.push_back(strdup("10.0.0.1"));
  texts.push_back(strdup("10.0.0.2"));
  EXPECT_STREQ(texts.back(), "10.0.0.2");
}

}  // namespace
