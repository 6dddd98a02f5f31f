// Many producers and consumers on small FIFOs, built with ThreadSanitizer by run_fifo_tsan.sh: any
// data race in the FIFO or its locks makes the run fail. Exit status 0 when every item came out once.
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "CFifo.h"

namespace {
// Counts its own live instances, so an item that is never deleted shows as a non-zero sLive once
// the FIFO is gone.
struct Item {
  static std::atomic<int> sLive;
  Item(int v, int p) : value(v), producer(p) { sLive++; }
  virtual ~Item() { sLive--; }
  int value;
  int producer;
};
std::atomic<int> Item::sLive{0};
}  // namespace

int main() {
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 2000;
  int failures = 0;
  for (unsigned size : {1u, 3u, 50u}) {
    CFifo<Item>* fifo = new CFifo<Item>(size);
    std::atomic<int> consumed{0};
    std::atomic<int> refused{0};
    // One row per consumer, written by that thread only, so the table needs no lock. Starting at
    // -1 lets the value 0 count as rising.
    std::vector<std::vector<int>> last(kConsumers, std::vector<int>(kProducers, -1));
    std::atomic<int> orderErrors{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; p++)
      threads.emplace_back([&, p] {
        // Each retry builds a new Item, so the final live count also fails if a refused one is
        // never deleted.
        for (int i = 0; i < kPerProducer; i++)
          while (fifo->Write(new Item(i, p), p % 2 ? 0 : 5) != VELKORERR_Success) refused++;
      });
    for (int c = 0; c < kConsumers; c++)
      threads.emplace_back([&, c] {
        while (consumed.load() < kProducers * kPerProducer) {
          Item* out = nullptr;
          if (fifo->Read(&out, c % 2 ? 0 : 5) == VELKORERR_Success) {
            // The consumers share the items, so each one sees gaps, but the values from one
            // producer must still rise.
            if (out->value <= last[c][out->producer]) orderErrors++;
            last[c][out->producer] = out->value;
            delete out;
            consumed++;
          }
          (void)fifo->Count();
        }
      });
    for (auto& t : threads) t.join();
    // Leftovers are the destructor's.
    for (int i = 0; i < 5 && i < static_cast<int>(size); i++) fifo->Write(new Item(i, 0), 0);
    // At most 1, 3 and 5 items are left for the sizes 1, 3 and 50. sLive is read after this
    // delete, so it counts what the destructor missed.
    delete fifo;
    if (orderErrors.load() || Item::sLive.load() != 0 || consumed.load() != kProducers * kPerProducer) {
      fprintf(stderr, "size %u: order errors %d, live items %d, consumed %d\n", size, orderErrors.load(),
              Item::sLive.load(), consumed.load());
      failures++;
    }
  }
  printf("fifo stress done, %d failures\n", failures);
  return failures ? 1 : 0;
}
