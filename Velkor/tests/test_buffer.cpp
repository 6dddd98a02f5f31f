/*
 * Exercises CBuffer through its public calls: allocation and rounding, appends, shifts, handing
 * over the block, deep copies and attached side data. The side-data structs count their living
 * objects in static counters, and the copy and removal tests compare these with exact numbers to
 * find a lost or doubly deleted object, so objects left over from one test would upset the next.
 * Where a call is meant to be reported, the test allows the assertion text on its guard first and
 * mostly looks it up in the guard's log afterwards. The last test runs a long random sequence of
 * operations against a std::string that must stay equal to the buffer.
 */
#include <cstdlib>
#include <random>
#include <cstring>
#include <string>
#include <typeinfo>
#include <vector>

#include "CBuffer.h"
#include "VelkorTest.h"

namespace {

// Two side-data classes, so that a copy can be checked for class and order.
struct SenderData : CBufferAdditionalData {
  explicit SenderData(int aId) : id(aId) { live++; }
  // clone() creates objects through this constructor, so it has to count as well; otherwise the
  // destructors would take the counter below zero.
  SenderData(const SenderData& other) : CBufferAdditionalData(other), id(other.id) { live++; }
  ~SenderData() override { live--; }
  CBufferAdditionalData* clone() override { return new SenderData(*this); }
  int id;
  static int live;
};
int SenderData::live = 0;

struct EventData : CBufferAdditionalData {
  explicit EventData(int aEvent) : event(aEvent) { live++; }
  EventData(const EventData& other) : CBufferAdditionalData(other), event(other.event) { live++; }
  ~EventData() override { live--; }
  CBufferAdditionalData* clone() override { return new EventData(*this); }
  int event;
  static int live;
};
int EventData::live = 0;

// A subclass that forgot to clone itself.
struct PlainData : CBufferAdditionalData {};

// Takes the length from the buffer and not from a NUL, because bytes added with Append need not be
// terminated.
std::string Content(const CBuffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.GetBuffer()), buffer.GetUsefulLength());
}

TEST(Buffer, ConstructorAllocatesExactly) {
  vtest::NoUnexpectedAssertions guard;
  CBuffer none;
  EXPECT_EQ(none.GetBuffer(), nullptr);
  EXPECT_EQ(none.GetBufferLength(), 0u);
  EXPECT_EQ(none.GetUsefulLength(), 0u);
  CBuffer some(37);
  EXPECT_NE(some.GetBuffer(), nullptr);
  EXPECT_EQ(some.GetBufferLength(), 37u);
  EXPECT_EQ(some.GetUsefulLength(), 0u);
}

TEST(Buffer, ReallocateRounding) {
  vtest::NoUnexpectedAssertions guard;
  struct Row {
    unsigned size, granularity, expected;
  } rows[] = {
      {1501, 500, 2000}, {1500, 500, 1500}, {1, 500, 500},     {1501, 0, 1501},
      {4095, 4096, 4096}, {4097, 4096, 8192}, {7, 1, 7},       {0, 500, 0},
      {0, 0, 0},          {1024, 1024, 1024}, {10, 3, 12},
  };
  // Each row starts from a 10-byte block, so the table covers shrinking as well as growing. Sizes
  // go up to the next multiple of the granularity: 1501 by 500 gives 2000, 10 by 3 gives 12.
  // Granularity 0 takes the size as it is, and size 0 stays 0 and leaves no block.
  for (const Row& row : rows) {
    CBuffer buffer(10);
    EXPECT_EQ(buffer.Reallocate(row.size, row.granularity), VELKORERR_Success);
    EXPECT_EQ(buffer.GetBufferLength(), row.expected) << row.size << " / " << row.granularity;
    EXPECT_EQ(buffer.GetBuffer() == nullptr, row.expected == 0);
  }
}

TEST(Buffer, ReallocateKeepsBytes) {
  CBuffer buffer;
  ASSERT_EQ(buffer.Append(reinterpret_cast<const unsigned char*>("hello"), 5, true, 0), VELKORERR_Success);
  EXPECT_EQ(buffer.GetBufferLength(), 5u);
  ASSERT_EQ(buffer.Reallocate(100000, 500), VELKORERR_Success);
  EXPECT_EQ(buffer.GetBufferLength(), 100000u);
  EXPECT_EQ(Content(buffer), "hello");
}

TEST(Buffer, RoundedSizeBeyond32BitsIsRefused) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("_Buffer");
  CBuffer buffer;
  buffer.AppendString("keep", true, 500);
  // 0xFFFFFF00 is 4294967040, and the next multiple of 500 is 4294967500, which in 32 bits wraps
  // to 204. An unchecked request would thus shrink the 500-byte block while reporting success.
  EXPECT_EQ(buffer.Reallocate(0xFFFFFF00u, 500), VELKORERR_Failure);
  EXPECT_TRUE(guard.Log().HasAssertion("_Buffer"));
  EXPECT_EQ(buffer.GetBufferLength(), 500u);
  EXPECT_EQ(Content(buffer), "keep");
}

TEST(Buffer, AppendWithoutRoomFailsUnchanged) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("0");
  CBuffer buffer(4);
  EXPECT_EQ(buffer.Append(reinterpret_cast<const unsigned char*>("abc"), 3, false, 0), VELKORERR_Success);
  // 3 + 2 needs 5 of 4 bytes. The append is refused whole, not cut to the one byte that fits,
  // which is why a single "d" can still fill the block afterwards.
  EXPECT_EQ(buffer.Append(reinterpret_cast<const unsigned char*>("de"), 2, false, 0), VELKORERR_Failure);
  EXPECT_TRUE(guard.Log().HasAssertion("0"));
  EXPECT_EQ(Content(buffer), "abc");
  EXPECT_EQ(buffer.GetBufferLength(), 4u);
  EXPECT_EQ(buffer.Append(reinterpret_cast<const unsigned char*>("d"), 1, false, 0), VELKORERR_Success);
  EXPECT_EQ(Content(buffer), "abcd");
}

TEST(Buffer, AppendLengthNear4GiBDoesNotWrap) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("0");
  guard.Allow("_Buffer");
  CBuffer buffer(16);
  buffer.AppendString("0123456789", false, 0);
  // One real byte is enough as the source, since both calls have to refuse before they read from
  // it.
  unsigned char byte = 'x';
  // 10 + 0xFFFFFFF8 wraps to 2 in 32 bits, which would look like a fit.
  EXPECT_EQ(buffer.Append(&byte, 0xFFFFFFF8u, false, 0), VELKORERR_Failure);
  // With growth the request is allocation plus length: 16 + 0xFFFFFFF8 wraps to 8, which would
  // round to a harmless-looking 500.
  EXPECT_EQ(buffer.Append(&byte, 0xFFFFFFF8u, true, 500), VELKORERR_Failure);
  EXPECT_EQ(Content(buffer), "0123456789");
  EXPECT_EQ(buffer.GetBufferLength(), 16u);
}

TEST(Buffer, GrowthRequestsAllocationPlusLength) {
  vtest::NoUnexpectedAssertions guard;
  CBuffer buffer;
  // 499 characters and their NUL fill one step of 500 exactly.
  std::string text(499, 'a');
  ASSERT_EQ(buffer.AppendString(text.c_str(), true, 500), VELKORERR_Success);
  EXPECT_EQ(buffer.GetBufferLength(), 500u);
  EXPECT_EQ(buffer.GetUsefulLength(), 499u);
  // One more character: its NUL no longer fits, and the request is 500 + 1, rounded to 1000.
  ASSERT_EQ(buffer.AppendString("b", true, 500), VELKORERR_Success);
  EXPECT_EQ(buffer.GetBufferLength(), 1000u);
  EXPECT_EQ(buffer.GetUsefulLength(), 500u);
  // The request counts the whole allocation, not the content: 500 useful + 600 needs 1100 but
  // asks for 1000 + 600 = 1600.
  std::string more(600, 'c');
  ASSERT_EQ(buffer.Append(reinterpret_cast<const unsigned char*>(more.data()), 600, true, 500), VELKORERR_Success);
  EXPECT_EQ(buffer.GetBufferLength(), 2000u);
  EXPECT_EQ(buffer.GetUsefulLength(), 1100u);
  EXPECT_EQ(Content(buffer), text + "b" + more);
  // Granularity 0 grows to exactly allocation + length.
  CBuffer exact(3);
  exact.Append(reinterpret_cast<const unsigned char*>("abcd"), 4, true, 0);
  EXPECT_EQ(exact.GetBufferLength(), 7u);
}

TEST(Buffer, AppendStringKeepsTerminatorBeyondContent) {
  vtest::NoUnexpectedAssertions guard;
  CBuffer buffer;
  ASSERT_EQ(buffer.AppendString("abc", true, 500), VELKORERR_Success);
  EXPECT_EQ(buffer.GetUsefulLength(), 3u);
  EXPECT_EQ(buffer.GetBufferLength(), 500u);
  EXPECT_EQ(buffer.GetBuffer()[3], 0);
  // The NUL at index 3 lies outside the useful length of 3, so this append overwrites it and the
  // two texts join without a gap.
  ASSERT_EQ(buffer.AppendString("de", true, 500), VELKORERR_Success);
  EXPECT_STREQ(reinterpret_cast<const char*>(buffer.GetBuffer()), "abcde");
  EXPECT_EQ(buffer.GetUsefulLength(), 5u);

  CBuffer empty;
  ASSERT_EQ(empty.AppendString("", true, 500), VELKORERR_Success);
  EXPECT_EQ(empty.GetBufferLength(), 500u);
  EXPECT_EQ(empty.GetUsefulLength(), 0u);
  EXPECT_EQ(empty.GetBuffer()[0], 0);
}

TEST(Buffer, AppendStringOnFullBufferWithoutGrowth) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("0");
  // No room for the text: nothing changes.
  CBuffer full(3);
  full.Append(reinterpret_cast<const unsigned char*>("xyz"), 3, false, 0);
  EXPECT_EQ(full.AppendString("a", false, 0), VELKORERR_Failure);
  EXPECT_EQ(Content(full), "xyz");
  EXPECT_EQ(full.GetUsefulLength(), 3u);
  // Room for the text but not its terminator: the text stays, without NUL.
  CBuffer tight(4);
  tight.Append(reinterpret_cast<const unsigned char*>("xy"), 2, false, 0);
  // 2 + 2 fills all 4 bytes and the NUL would need a fifth. Failure here does not mean an
  // unchanged buffer: a caller who then appended the same text again with growth would have it
  // twice.
  EXPECT_EQ(tight.AppendString("ab", false, 0), VELKORERR_Failure);
  EXPECT_EQ(Content(tight), "xyab");
  EXPECT_EQ(guard.Log().Count("Assertion failed (0)"), 2u);
}

TEST(Buffer, SetUsefulLength) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("value <= _BufferLength");
  CBuffer buffer(8);
  // Bytes written straight into the block do not count as content until SetUsefulLength declares
  // them.
  memcpy(buffer.GetBuffer(), "12345678", 8);
  buffer.SetUsefulLength(8);
  EXPECT_EQ(Content(buffer), "12345678");
  buffer.SetUsefulLength(2);
  buffer.AppendString("ab", false, 0);  // appends go to the new end
  EXPECT_STREQ(reinterpret_cast<const char*>(buffer.GetBuffer()), "12ab");
  // Looked up before the bad call, because an allowed assertion would otherwise not show that the
  // valid lengths 8 and 2 had raised it.
  EXPECT_FALSE(guard.Log().HasAssertion("value <= _BufferLength"));
  buffer.SetUsefulLength(9);
  EXPECT_TRUE(guard.Log().HasAssertion("value <= _BufferLength"));
  // 9 exceeds the 8 allocated bytes and is ignored, not clamped to 8; the length stays at the 4 of
  // "12ab".
  EXPECT_EQ(buffer.GetUsefulLength(), 4u);
  buffer.SetUsefulLength(0);
  EXPECT_EQ(buffer.GetUsefulLength(), 0u);
}

TEST(Buffer, ShiftLeft) {
  vtest::NoUnexpectedAssertions guard;
  struct Row {
    const char* content;
    unsigned count;
    const char* remaining;
  } rows[] = {
      {"abcdef", 0, "abcdef"}, {"abcdef", 1, "bcdef"}, {"abcdef", 4, "ef"}, {"abcdef", 6, ""}, {"a", 1, ""},
  };
  for (const Row& row : rows) {
    CBuffer buffer;
    buffer.Append(reinterpret_cast<const unsigned char*>(row.content), unsigned(strlen(row.content)), true, 50);
    buffer.shiftLeft(row.count);
    EXPECT_EQ(Content(buffer), row.remaining) << row.content << " << " << row.count;
    // Shifting gives no memory back; the block keeps its 50 bytes even when no content remains.
    EXPECT_EQ(buffer.GetBufferLength(), 50u);
    // A real shift writes a NUL behind the remaining bytes. A shift by 0 writes nothing, and the
    // Append above left no terminator, so there the block cannot be read as a C string.
    if (row.count > 0) {
      EXPECT_STREQ(reinterpret_cast<const char*>(buffer.GetBuffer()), row.remaining);
    }
    // Appends continue at the new end.
    buffer.AppendString("+", true, 50);
    EXPECT_EQ(Content(buffer), std::string(row.remaining) + "+");
  }
}

TEST(Buffer, ShiftLeftBeyondContentIsReportedAndHarmless) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("bytesAmount <= _BufferUsefulLength");
  guard.Allow("_Buffer");
  CBuffer buffer;
  buffer.AppendString("abc", true, 500);
  // One byte more than the content holds: the shift is refused as a whole instead of emptying the
  // buffer.
  buffer.shiftLeft(4);
  EXPECT_TRUE(guard.Log().HasAssertion("bytesAmount <= _BufferUsefulLength"));
  EXPECT_EQ(Content(buffer), "abc");
  CBuffer none;
  none.shiftLeft(1);
  EXPECT_TRUE(guard.Log().HasAssertion("_Buffer"));
  EXPECT_EQ(none.GetUsefulLength(), 0u);
  none.shiftLeft(0);  // nothing at all
}

TEST(Buffer, PopAllocatedBuffer) {
  vtest::NoUnexpectedAssertions guard;
  CBuffer buffer;
  buffer.AppendString("answer", true, 500);
  buffer.AddAdditionalData(new SenderData(1));
  unsigned allocated = 0, useful = 0;
  unsigned char* block = buffer.popAllocatedBuffer(&allocated, &useful);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(allocated, 500u);
  EXPECT_EQ(useful, 6u);
  EXPECT_STREQ(reinterpret_cast<char*>(block), "answer");
  // The block belongs to the caller after the pop and comes from the C heap, hence free and not
  // delete[]. The buffer must have dropped its pointer, or its destructor would release the block
  // again.
  free(block);
  EXPECT_EQ(buffer.GetBuffer(), nullptr);
  EXPECT_EQ(buffer.GetBufferLength(), 0u);
  EXPECT_EQ(buffer.GetUsefulLength(), 0u);
  EXPECT_NE(buffer.GetFirstAdditionalData(), nullptr);  // side data stay

  CBuffer fresh;
  // Both output pointers may be null, and a buffer without a block hands back null. It can be
  // filled afresh afterwards.
  EXPECT_EQ(fresh.popAllocatedBuffer(nullptr, nullptr), nullptr);
  fresh.AppendString("again", true, 500);
  EXPECT_EQ(Content(fresh), "again");
  EXPECT_EQ(fresh.GetBufferLength(), 500u);
}

TEST(Buffer, ShrinkingBelowContentClampsUsefulLength) {
  vtest::NoUnexpectedAssertions guard;
  CBuffer buffer;
  buffer.AppendString("0123456789", true, 0);
  // Cutting 10 bytes of content to 4 must lower the useful length too; an append at the old offset
  // 10 would write outside the 4-byte block.
  ASSERT_EQ(buffer.Reallocate(4, 0), VELKORERR_Success);
  EXPECT_EQ(buffer.GetUsefulLength(), 4u);
  // The next append lands right after the kept bytes, inside the block.
  buffer.Append(reinterpret_cast<const unsigned char*>("xy"), 2, true, 0);
  EXPECT_EQ(Content(buffer), "0123xy");
  // Size 0 is not rounded up to a step of 500; it releases the block.
  ASSERT_EQ(buffer.Reallocate(0, 500), VELKORERR_Success);
  EXPECT_EQ(buffer.GetBuffer(), nullptr);
  EXPECT_EQ(buffer.GetUsefulLength(), 0u);
}

TEST(Buffer, CopyIsDeepAndClonesSideData) {
  vtest::NoUnexpectedAssertions guard;
  {
    // The enclosing block ends before the final counter checks, so that the destructors of source
    // and assigned have run by then.
    CBuffer source;
    source.AppendString("payload", true, 500);
    SenderData* sender = new SenderData(7);
    EventData* event = new EventData(2);
    source.AddAdditionalData(sender);
    source.AddAdditionalData(event);
    {
      CBuffer copy(source);
      EXPECT_EQ(copy.GetBufferLength(), 500u);
      EXPECT_EQ(Content(copy), "payload");
      EXPECT_EQ(copy.GetBuffer()[7], 0);  // bytes beyond the content are copied too
      EXPECT_NE(copy.GetBuffer(), source.GetBuffer());
      CBufferAdditionalData* first = copy.GetFirstAdditionalData();
      // GetFirstAdditionalData sets the buffer's cursor and each GetNextAdditionalData moves it
      // on, so these calls depend on their order.
      CBufferAdditionalData* second = copy.GetNextAdditionalData();
      EXPECT_EQ(copy.GetNextAdditionalData(), nullptr);
      ASSERT_NE(first, nullptr);
      ASSERT_NE(second, nullptr);
      EXPECT_NE(first, sender);
      EXPECT_NE(second, event);
      EXPECT_EQ(typeid(*first), typeid(SenderData));
      EXPECT_EQ(typeid(*second), typeid(EventData));
      EXPECT_EQ(static_cast<SenderData*>(first)->id, 7);
      EXPECT_EQ(static_cast<EventData*>(second)->event, 2);
      // Two originals and two clones.
      EXPECT_EQ(SenderData::live + EventData::live, 4);
      copy.AppendString("-more", true, 500);
      EXPECT_EQ(Content(source), "payload");
    }
    // Deleting the copy leaves the source's objects alive.
    EXPECT_EQ(SenderData::live, 1);
    EXPECT_EQ(EventData::live, 1);
    EXPECT_EQ(source.GetFirstAdditionalData(), sender);
    EXPECT_EQ(sender->id, 7);

    CBuffer assigned(3);
    // Gives the target a block and side data of its own, which the assignment has to replace.
    assigned.AddAdditionalData(new EventData(9));
    assigned = source;
    EXPECT_EQ(Content(assigned), "payload");
    EXPECT_EQ(SenderData::live, 2);
    // The source's event and its clone. Had the assignment kept or lost track of EventData(9), the
    // counter would be 3.
    EXPECT_EQ(EventData::live, 2);
  }
  EXPECT_EQ(SenderData::live, 0);
  EXPECT_EQ(EventData::live, 0);
}

TEST(Buffer, CopyOfEmptyBuffer) {
  CBuffer source;
  CBuffer copy(source);
  EXPECT_EQ(copy.GetBuffer(), nullptr);
  EXPECT_EQ(copy.GetBufferLength(), 0u);
  EXPECT_EQ(copy.GetFirstAdditionalData(), nullptr);
}

TEST(Buffer, BaseCloneIsReported) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("0");
  CBuffer source;
  source.AddAdditionalData(new PlainData());
  // Copying calls clone() on the entry. PlainData inherits the base version, which is reported but
  // still leaves the copy with an entry that is not null.
  CBuffer copy(source);
  EXPECT_TRUE(guard.Log().HasAssertion("0"));
  EXPECT_NE(copy.GetFirstAdditionalData(), nullptr);
}

TEST(Buffer, SideDataWalkAndRemoval) {
  vtest::NoUnexpectedAssertions guard;
  // This is the condition that the iterator of mylist asserts when it is stepped while already
  // past the end.
  guard.Allow("elem");
  {
    CBuffer buffer;
    EXPECT_EQ(buffer.GetFirstAdditionalData(), nullptr);
    SenderData* a = new SenderData(1);
    SenderData* b = new SenderData(2);
    SenderData* c = new SenderData(3);
    buffer.AddAdditionalData(a);
    buffer.AddAdditionalData(b);
    buffer.AddAdditionalData(c);
    std::vector<int> ids;
    for (CBufferAdditionalData* d = buffer.GetFirstAdditionalData(); d; d = buffer.GetNextAdditionalData())
      ids.push_back(static_cast<SenderData*>(d)->id);
    EXPECT_EQ(ids, (std::vector<int>{1, 2, 3}));
    // Stepping off the third entry returns null silently; only a further step from there is
    // reported.
    EXPECT_FALSE(guard.Log().HasAssertion("elem"));
    // Asking again after the end: reported, still null.
    EXPECT_EQ(buffer.GetNextAdditionalData(), nullptr);
    EXPECT_TRUE(guard.Log().HasAssertion("elem"));

    buffer.RemoveAdditionalData(b);
    // Removal also deletes the object, so 3 becomes 2.
    EXPECT_EQ(SenderData::live, 2);
    EXPECT_EQ(buffer.GetFirstAdditionalData(), a);
    EXPECT_EQ(buffer.GetNextAdditionalData(), c);

    // Never added: deleted, the list stays as it was.
    buffer.RemoveAdditionalData(new SenderData(99));
    // The new object raised the counter to 3, and removing it brought it back to 2: the buffer
    // deletes what it is given even when it does not find it in its list.
    EXPECT_EQ(SenderData::live, 2);
    EXPECT_EQ(buffer.GetFirstAdditionalData(), a);
    EXPECT_EQ(buffer.GetNextAdditionalData(), c);
    buffer.RemoveAdditionalData(nullptr);

    // Removing the entry the cursor stands on ends the walk instead of reading a freed node.
    EXPECT_EQ(buffer.GetFirstAdditionalData(), a);
    buffer.RemoveAdditionalData(a);
    EXPECT_EQ(buffer.GetFirstAdditionalData(), c);
  }
  // c was still attached and is deleted by the buffer's destructor.
  EXPECT_EQ(SenderData::live, 0);
}

// A stream parser's use: random appends and front shifts against a plain string model.
TEST(Buffer, AppendsAndShiftsAgreeWithStringModel) {
  vtest::NoUnexpectedAssertions guard;
  // The fixed seed repeats the same sequence on every run, so the step number of a failure leads
  // back to the same operation.
  std::mt19937 random(4242);
  CBuffer buffer;
  std::string model;
  for (int step = 0; step < 5000; step++) {
    // 0 appends a string, 1 appends raw bytes, 2 shifts and 3 shortens. With an empty model 2 and
    // 3 do nothing, but the checks at the end still run.
    unsigned op = random() % 4;
    if (op == 0 || op == 1) {
      // Lengths run from 0 to 699, so one chunk can need more than one step of 500. The letter
      // changes with the step, which makes misplaced bytes visible.
      std::string chunk(random() % 700, 'a' + char(step % 26));
      if (op == 0) {
        ASSERT_EQ(buffer.AppendString(chunk.c_str(), true, 500), VELKORERR_Success);
        ASSERT_EQ(buffer.GetBuffer()[buffer.GetUsefulLength()], 0);
      } else {
        ASSERT_EQ(buffer.Append(reinterpret_cast<const unsigned char*>(chunk.data()), unsigned(chunk.size()), true, 500),
                  VELKORERR_Success);
      }
      model += chunk;
    } else if (op == 2 && !model.empty()) {
      // The + 1 lets the count reach the whole content but never exceed it, since the guard allows
      // no assertion in this test.
      unsigned count = unsigned(random() % (model.size() + 1));
      buffer.shiftLeft(count);
      model.erase(0, count);
      // After a shift by 0 the byte behind the content is whatever an earlier Append or
      // SetUsefulLength left there, not necessarily a NUL.
      if (count > 0) {
        ASSERT_EQ(buffer.GetBuffer()[buffer.GetUsefulLength()], 0);
      }
    } else if (op == 3 && !model.empty()) {
      // Only shortens, so the length stays within the allocation and resize never adds characters
      // to the model.
      unsigned length = unsigned(random() % (model.size() + 1));
      buffer.SetUsefulLength(length);
      model.resize(length);
    }
    ASSERT_EQ(buffer.GetUsefulLength(), model.size());
    ASSERT_LE(buffer.GetUsefulLength(), buffer.GetBufferLength());
    // Holds from the start, as 0 is a multiple too: growth rounds up to 500, and shifting or
    // shortening leaves the allocation alone.
    ASSERT_EQ(buffer.GetBufferLength() % 500, 0u);
    // Until the first append the buffer may have no block, and Content would build a string from a
    // null pointer.
    if (!model.empty()) {
      ASSERT_EQ(Content(buffer), model) << "step " << step;
    }
  }
}

}  // namespace
