// Replays the committed seed corpus of the fuzz_compound_file target, and each seed cut short at several
// lengths, through the fuzz entry point: in the sanitizer build a read past the input is caught here.
#include "FuzzCorpusTest.h"

#include "../fuzz/fuzz_compound_file.cpp"

TEST(CompoundFileCorpus, SeedsReplay) {
  vtest::ReplayFuzzCorpus("libOrvo/fuzz/corpus/fuzz_compound_file", 3, LLVMFuzzerTestOneInput);
}
