// Replays a fuzz target's committed inputs once each, in name order: the deterministic run of a fuzz
// target in ordinary builds. Arguments are files or directories of inputs; no input at all fails, so
// that a corpus that went missing never passes unnoticed.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize);
extern "C" int LLVMFuzzerInitialize(int* aArgc, char*** aArgv) __attribute__((weak));

namespace {

bool ReadInput(const std::filesystem::path& aPath, std::vector<char>* aBytes) {
  std::ifstream lIn(aPath, std::ios::binary);
  if (!lIn) return false;
  aBytes->assign(std::istreambuf_iterator<char>(lIn), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<std::filesystem::path> lInputs;
  for (int i = 1; i < argc; ++i) {
    std::error_code lError;
    if (std::filesystem::is_directory(argv[i], lError)) {
      for (const auto& lEntry : std::filesystem::recursive_directory_iterator(argv[i], lError)) {
        if (lEntry.is_regular_file()) lInputs.push_back(lEntry.path());
      }
    } else if (std::filesystem::is_regular_file(argv[i], lError)) {
      lInputs.emplace_back(argv[i]);
    } else {
      fprintf(stderr, "fuzz replay: no input at %s\n", argv[i]);
      return 2;
    }
  }
  std::sort(lInputs.begin(), lInputs.end());
  if (lInputs.empty()) {
    fprintf(stderr, "fuzz replay: the corpus holds no input\n");
    return 2;
  }
  for (const auto& lPath : lInputs) {
    std::vector<char> lBytes;
    if (!ReadInput(lPath, &lBytes)) {
      fprintf(stderr, "fuzz replay: cannot read %s\n", lPath.c_str());
      return 2;
    }
    // An exact-size copy, so that a sanitizer sees a read past the input's end.
    uint8_t* lCopy = static_cast<uint8_t*>(malloc(lBytes.empty() ? 1 : lBytes.size()));
    if (!lBytes.empty()) memcpy(lCopy, lBytes.data(), lBytes.size());
    fprintf(stderr, "fuzz replay: %s (%zu bytes)\n", lPath.c_str(), lBytes.size());
    LLVMFuzzerTestOneInput(lCopy, lBytes.size());
    free(lCopy);
  }
  printf("fuzz replay: %zu inputs ran\n", lInputs.size());
  return 0;
}
