// libFuzzer target: the compound-file reader on arbitrary bytes (every stream a workbook reads, and a
// read in small steps), then the writer on streams cut from the same bytes, which must read back whole.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CBuffer.h"
#include "CCompoundFile.h"

// libFuzzer calls this once, before the first input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetLogSystemEnableConsoleOutput(0);
  LogSetFile("/dev/null");
  return 0;
}

// Calls abort() so that a broken check stops the run as a crash; an assert would vanish in a build
// with NDEBUG.
static void Check(bool condition) {
  if (!condition) abort();
}

static void ReadEverything(const uint8_t* data, size_t size) {
  CBuffer input(0);
  input.Append(data, static_cast<unsigned>(size), true, 512);
  CCompoundFile file;
  // Arbitrary bytes are mostly no compound file, so a refusal is a normal result and ends the
  // read.
  if (file.Open(&input, "rb") != VELKORERR_Success) return;
  static const char* const kPaths[] = {"/Workbook", "/Book", "/\\005SummaryInformation",
                                       "/\\005DocumentSummaryInformation", "/\\001CompObj", "/", "/a/b"};
  for (const char* path : kPaths) {
    CBuffer* out = nullptr;
    // A missing stream is fine; a reported success without a buffer is not.
    if (file.ReadStream(path, &out) == VELKORERR_Success) Check(out != nullptr);
    delete out;
    CCFVirtualFileHandle* handle = nullptr;
    if (file.OpenStream(path, "rb", &handle) == VELKORERR_Success) {
      // At most 64 reads of 100 bytes, so 6400 bytes per stream: the loop ends even if reads go on
      // succeeding.
      for (int step = 0; step < 64; step++) {
        CBuffer* part = nullptr;
        if (file.StreamRead(handle, 100, &part) != VELKORERR_Success) break;
        Check(part && part->GetUsefulLength() <= 100);
        delete part;
      }
      file.CloseStream(&handle);
    }
  }
  Check(file.Close() == VELKORERR_Success);
  // Reading must leave the length of the input as it was.
  Check(input.GetUsefulLength() == size);
}

// The first two lengths are multiples of 20 up to 5100, so they fall on both sides of 4096: a byte
// of 204 gives 4080, 205 gives 4100. The third is at most 255.
static void WriteAndReadBack(const uint8_t* data, size_t size) {
  if (size < 3) return;
  // Three streams whose lengths the first bytes choose, around the mini-stream cut-off.
  const size_t lengths[3] = {size_t(data[0]) * 20, size_t(data[1]) * 20, size_t(data[2])};
  std::string bytes(reinterpret_cast<const char*>(data), size);
  static const char* const kNames[3] = {"/Workbook", "/\\005SummaryInformation", "/x"};
  std::string streams[3];
  for (int i = 0; i < 3; i++) {
    // Steps through the input by 7, wrapping at its end: with 10 bytes, stream 1 takes bytes 1, 8,
    // 5 and so on.
    for (size_t k = 0; k < lengths[i]; k++) streams[i] += bytes[(k * 7 + size_t(i)) % size];
  }
  CBuffer container(0);
  {
    CCompoundFile writer;
    Check(writer.Open(&container, "wb") == VELKORERR_Success);
    for (int i = 0; i < 3; i++) {
      CBuffer stream(0);
      // An empty stream is still written, and must read back with length 0.
      if (!streams[i].empty())
        stream.Append(reinterpret_cast<const unsigned char*>(streams[i].data()), unsigned(streams[i].size()), true, 512);
      Check(writer.WriteStream(kNames[i], &stream) == VELKORERR_Success);
    }
    writer.Close();
  }
  // A compound file is made of whole sectors.
  Check(container.GetUsefulLength() % 512 == 0);
  CCompoundFile reader;
  Check(reader.Open(&container, "rb") == VELKORERR_Success);
  for (int i = 0; i < 3; i++) {
    CBuffer* out = nullptr;
    Check(reader.ReadStream(kNames[i], &out) == VELKORERR_Success && out);
    Check(out->GetUsefulLength() == streams[i].size());
    // The empty case is tested first, so memcmp is not reached without data.
    Check(streams[i].empty() || memcmp(out->GetBuffer(), streams[i].data(), streams[i].size()) == 0);
    delete out;
  }
  reader.Close();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ReadEverything(data, size);
  if (size > 0 && size < 4096) WriteAndReadBack(data, size);
  return 0;
}
