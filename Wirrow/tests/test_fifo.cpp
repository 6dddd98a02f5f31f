// The bounded FIFO: order, time-outs, waking a blocked reader, ownership of refused and leftover
// items, and many producers and consumers at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "CFifo.h"
#include "VelkorTest.h"

namespace {

// An item that counts its live instances, so that every path that must delete one can be checked.
struct Item {
  // Atomic because the threaded tests create and delete items on several threads at once.
  static std::atomic<int> sLive;
  explicit Item(int v, int p = 0) : value(v), producer(p) { sLive++; }
  virtual ~Item() { sLive--; }
  int value;
  int producer;
};
std::atomic<int> Item::sLive{0};

class FifoTest : public ::testing::Test {
 protected:
  void SetUp() override { Item::sLive = 0; }
  // A count above 0 is a leak, below 0 a second delete. This runs after the test body's own FIFO
  // is gone, so leftovers deleted by its destructor are covered too.
  void TearDown() override { EXPECT_EQ(Item::sLive.load(), 0) << "items leaked or deleted twice"; }
  vtest::NoUnexpectedAssertions cGuard;
};

using Clock = std::chrono::steady_clock;
using vtest::MsSince;

TEST_F(FifoTest, OldestItemLeavesFirst) {
  CFifo<Item> fifo(10);
  for (int v : {1, 2, 3}) ASSERT_EQ(fifo.Write(new Item(v), 0), VELKORERR_Success);
  EXPECT_EQ(fifo.Count(), 3u);
  for (int v : {1, 2, 3}) {
    Item* out = nullptr;
    ASSERT_EQ(fifo.Read(&out, 0), VELKORERR_Success);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->value, v);
    delete out;
  }
  EXPECT_EQ(fifo.Count(), 0u);
  EXPECT_EQ(fifo.Open(), VELKORERR_Success);
  EXPECT_EQ(fifo.Close(), VELKORERR_Success);
}

TEST_F(FifoTest, EmptyReadTimesOutAndNullsTheOutput) {
  CFifo<Item> fifo(2);
  struct Row {
    unsigned timeout;
    // Set below the time-out to allow for coarse timing: a 200 ms read must last at least 150.
    long minMs;
  } rows[] = {{0, 0}, {200, 150}};
  for (const Row& r : rows) {
    // Neither null nor a valid address, so that null afterwards proves Read wrote to it.
    Item* out = reinterpret_cast<Item*>(0x1);
    std::atomic<VELKORERR> result{VELKORERR_Success};
    std::atomic<long> ms{-1};
    std::thread reader([&] {
      auto start = Clock::now();
      result = fifo.Read(&out, r.timeout);
      // Stored last: once ms is no longer -1, the result is there too.
      ms = MsSince(start);
    });
    // A read that overstayed its time-out would wait for an item: it gets one then.
    const bool inTime = vtest::WaitUntil([&] { return ms.load() >= 0; }, 20000);
    if (!inTime) fifo.Write(new Item(0), 0);
    // Joined before the first assertion: a failed ASSERT_TRUE returns from the test, and
    // destroying a thread that is still joinable ends the program.
    reader.join();
    ASSERT_TRUE(inTime) << r.timeout;
    EXPECT_EQ(result.load(), VELKORERR_Timeout) << r.timeout;
    EXPECT_EQ(out, nullptr);
    EXPECT_GE(ms.load(), r.minMs) << r.timeout;
  }
}

TEST_F(FifoTest, FullFifoRefusesAndDeletesTheItem) {
  CFifo<Item> fifo(1);
  ASSERT_EQ(fifo.Write(new Item(1), 0), VELKORERR_Success);
  EXPECT_EQ(fifo.Write(new Item(2), 0), VELKORERR_Timeout);
  // Item 1 is the one left: the refused item 2 has been deleted.
  EXPECT_EQ(Item::sLive.load(), 1);
  auto start = Clock::now();
  EXPECT_EQ(fifo.Write(new Item(3), 150), VELKORERR_Timeout);
  EXPECT_GE(MsSince(start), 100);
  EXPECT_EQ(Item::sLive.load(), 1);
  Item* out = nullptr;
  ASSERT_EQ(fifo.Read(&out, 0), VELKORERR_Success);
  EXPECT_EQ(out->value, 1);
  delete out;
  EXPECT_EQ(fifo.Write(new Item(4), 0), VELKORERR_Success);
  EXPECT_EQ(fifo.Count(), 1u);
}

TEST_F(FifoTest, BlockedReaderWokenByAWriter) {
  CFifo<Item> fifo(4);
  std::atomic<bool> started{false};
  Item* got = nullptr;
  VELKORERR result = VELKORERR_Failure;
  long waited = 0;
  std::thread reader([&] {
    started = true;
    auto start = Clock::now();
    result = fifo.Read(&got, 10000);
    waited = MsSince(start);
  });
  while (!started) std::this_thread::yield();
  // The started flag shows only that the thread runs; the pause gives it time to block inside
  // Read, which is the case meant here.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(fifo.Write(new Item(42), 0), VELKORERR_Success);
  reader.join();
  EXPECT_EQ(result, VELKORERR_Success);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->value, 42);
  EXPECT_LT(waited, 9000);  // woken by the write, not by the time-out
  delete got;
}

TEST_F(FifoTest, BlockedWriterGetsThePlaceAReaderFrees) {
  CFifo<Item> fifo(1);
  ASSERT_EQ(fifo.Write(new Item(1), 0), VELKORERR_Success);
  VELKORERR result = VELKORERR_Failure;
  // Item 1 holds the one place, so this write can succeed only after the read below frees it, well
  // within the 10 s.
  std::thread writer([&] { result = fifo.Write(new Item(2), 10000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Item* out = nullptr;
  ASSERT_EQ(fifo.Read(&out, 0), VELKORERR_Success);
  delete out;
  writer.join();
  EXPECT_EQ(result, VELKORERR_Success);
  ASSERT_EQ(fifo.Read(&out, 0), VELKORERR_Success);
  EXPECT_EQ(out->value, 2);
  delete out;
}

TEST_F(FifoTest, FlushDeletesEverythingAndEndsWithTimeout) {
  CFifo<Item> fifo(10);
  // Time-out is the normal result of Flush, with or without items to delete, and no sign of
  // trouble.
  EXPECT_EQ(fifo.Flush(), VELKORERR_Timeout);
  for (int i = 0; i < 5; i++) fifo.Write(new Item(i), 0);
  EXPECT_EQ(fifo.Flush(), VELKORERR_Timeout);
  EXPECT_EQ(fifo.Count(), 0u);
  EXPECT_EQ(Item::sLive.load(), 0);
  // The places are all free again.
  for (int i = 0; i < 10; i++) EXPECT_EQ(fifo.Write(new Item(i), 0), VELKORERR_Success);
  EXPECT_EQ(fifo.Write(new Item(99), 0), VELKORERR_Timeout);
}

TEST_F(FifoTest, DestructorAndFreeDeleteLeftovers) {
  {
    // The inner scope ends the FIFO's life with 7 items still in it, so that the count can be
    // checked afterwards.
    CFifo<Item> fifo(10);
    for (int i = 0; i < 7; i++) fifo.Write(new Item(i), 0);
    EXPECT_EQ(Item::sLive.load(), 7);
  }
  EXPECT_EQ(Item::sLive.load(), 0);
  CFifo<Item> freed(3);
  freed.Write(new Item(1), 0);
  // The destructor still runs on the FIFO after Free; if it deleted the item again, TearDown would
  // find a count below 0.
  EXPECT_EQ(freed.Free(), VELKORERR_Success);
  EXPECT_EQ(Item::sLive.load(), 0);
}

TEST_F(FifoTest, NullItemIsRefusedAndCostsNoPlace) {
  // Tells the guard to accept the assertion that the null write raises on purpose.
  cGuard.Allow("aiItem");
  vtest::LogCapture log;
  CFifo<Item> fifo(1);
  EXPECT_EQ(fifo.Write(nullptr, 0), VELKORERR_Failure);
  EXPECT_TRUE(log.HasAssertion("aiItem"));
  EXPECT_EQ(fifo.Count(), 0u);
  Item* out = nullptr;
  EXPECT_EQ(fifo.Read(&out, 0), VELKORERR_Timeout);
  // The one place is still there.
  EXPECT_EQ(fifo.Write(new Item(1), 0), VELKORERR_Success);
}

TEST_F(FifoTest, BufferInstanceOwnsItsBuffers) {
  CFifo<CBuffer> fifo(2);
  CBuffer* b = new CBuffer(4);
  b->Append(reinterpret_cast<const unsigned char*>("abcd"), 4, false, 0);
  ASSERT_EQ(fifo.Write(b, 0), VELKORERR_Success);
  fifo.Write(new CBuffer(1), 0);
  EXPECT_EQ(fifo.Write(new CBuffer(1), 0), VELKORERR_Timeout);
  CBuffer* out = nullptr;
  ASSERT_EQ(fifo.Read(&out, 0), VELKORERR_Success);
  // The same object comes out, not a copy, and from here on the test must delete it.
  EXPECT_EQ(out, b);
  delete out;
}

// Producers and consumers at once: nothing lost, nothing twice, each producer's items in its order.
TEST_F(FifoTest, ConcurrentProducersAndConsumers) {
  // 12000 items pass through 16 places, so the threads are likely to meet both a full and an empty
  // FIFO.
  constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 3000;
  CFifo<Item> fifo(16);
  std::atomic<int> consumed{0};
  // Each consumer fills only its own vectors, and the test reads them after the joins, so they
  // need no lock.
  std::vector<std::vector<int>> seen(kConsumers);
  std::vector<std::vector<int>> seenProducer(kConsumers);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; p++) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; i++) {
        // A refused item is deleted by the FIFO: retry with a new one.
        while (fifo.Write(new Item(i, p), 50) != VELKORERR_Success) {
        }
      }
    });
  }
  for (int c = 0; c < kConsumers; c++) {
    threads.emplace_back([&, c] {
      while (consumed.load() < kProducers * kPerProducer) {
        Item* out = nullptr;
        // Another consumer may take the last item, so a read must time out for the loop to look at
        // the total again. Consumer 0 polls without waiting, the others wait up to 20 ms.
        VELKORERR r = fifo.Read(&out, c == 0 ? 0 : 20);
        if (r == VELKORERR_Success) {
          seen[c].push_back(out->value);
          seenProducer[c].push_back(out->producer);
          delete out;
          consumed++;
        } else {
          ASSERT_EQ(r, VELKORERR_Timeout);
          ASSERT_EQ(out, nullptr);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(consumed.load(), kProducers * kPerProducer);
  EXPECT_EQ(fifo.Count(), 0u);
  std::vector<int> countPerProducer(kProducers, 0);
  for (int c = 0; c < kConsumers; c++) {
    // Starting at -1 lets value 0 through. A consumer may see 0, 3, 4 from one producer when
    // others took 1 and 2, but 3, 3 or 4, 3 would fail. Order between consumers is not compared,
    // because which of them records first is not fixed.
    std::vector<int> last(kProducers, -1);
    for (size_t i = 0; i < seen[c].size(); i++) {
      int p = seenProducer[c][i];
      // One consumer sees each producer's items in increasing order.
      EXPECT_GT(seen[c][i], last[p]);
      last[p] = seen[c][i];
      countPerProducer[p]++;
    }
  }
  // The shares of the three consumers must add up to 3000 for each producer, so an item credited
  // to the wrong one would show here.
  for (int p = 0; p < kProducers; p++) EXPECT_EQ(countPerProducer[p], kPerProducer);
}

}  // namespace
