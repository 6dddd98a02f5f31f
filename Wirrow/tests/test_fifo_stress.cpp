// Many producers and consumers on FIFOs from one place up, with and without waiting, while Count is
// read all along: nothing lost, nothing twice, each producer's items in order for each consumer, and
// leftovers deleted by the destructor. Also run under ThreadSanitizer, where any race fails it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "CFifo.h"
#include "VelkorTest.h"

namespace {

struct Item {
  static std::atomic<int> sLive;
  Item(int v, int p) : value(v), producer(p) { sLive++; }
  virtual ~Item() { sLive--; }
  int value;
  int producer;
};
std::atomic<int> Item::sLive{0};

class FifoStress : public ::testing::TestWithParam<unsigned> {};

TEST_P(FifoStress, EveryItemComesOutOnceInItsProducersOrder) {
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 2000;
  vtest::NoUnexpectedAssertions guard;
  const unsigned size = GetParam();
  Item::sLive = 0;
  CFifo<Item>* fifo = new CFifo<Item>(size);
  std::atomic<int> consumed{0};
  std::atomic<int> orderErrors{0};
  std::vector<std::vector<int>> last(kConsumers, std::vector<int>(kProducers, -1));
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; p++) {
    threads.emplace_back([&, p] {
      // A refused item is deleted by the FIFO: retry with a new one.
      for (int i = 0; i < kPerProducer; i++)
        while (fifo->Write(new Item(i, p), p % 2 ? 0 : 5) != VELKORERR_Success) {
        }
    });
  }
  for (int c = 0; c < kConsumers; c++) {
    threads.emplace_back([&, c] {
      while (consumed.load() < kProducers * kPerProducer) {
        Item* out = nullptr;
        if (fifo->Read(&out, c % 2 ? 0 : 5) == VELKORERR_Success) {
          if (out->value <= last[c][out->producer]) orderErrors++;
          last[c][out->producer] = out->value;
          delete out;
          consumed++;
        }
        (void)fifo->Count();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (unsigned i = 0; i < 5 && i < size; i++) fifo->Write(new Item(static_cast<int>(i), 0), 0);
  delete fifo;
  EXPECT_EQ(orderErrors.load(), 0);
  EXPECT_EQ(consumed.load(), kProducers * kPerProducer);
  EXPECT_EQ(Item::sLive.load(), 0) << "items leaked or deleted twice";
}

INSTANTIATE_TEST_SUITE_P(Sizes, FifoStress, ::testing::Values(1u, 3u, 50u));

}  // namespace
