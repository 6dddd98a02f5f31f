// Replays the committed seed corpus of the fuzz_property_set target, and each seed cut short at several
// lengths, through the fuzz entry point: in the sanitizer build a read past the input is caught here.
#include "FuzzCorpusTest.h"

#include "../fuzz/fuzz_property_set.cpp"

TEST(PropertySetCorpus, SeedsReplay) {
  vtest::ReplayFuzzCorpus("libOrvo/fuzz/corpus/fuzz_property_set", 3, LLVMFuzzerTestOneInput);
}
