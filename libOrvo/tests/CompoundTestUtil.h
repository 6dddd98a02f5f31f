// Helpers of the compound-file and property-set tests: containers built from named byte strings,
// the two property-set streams of a new binary workbook, and the outside readers.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class CBuffer;
class CPropertySetStream;

namespace ctest {

std::string ToString(const CBuffer* apBuffer);
// A new buffer holding the bytes (the caller deletes it).
CBuffer* ToBuffer(const std::string& aiBytes);
// Deterministic bytes of the given length, different for each seed.
std::string Pattern(size_t aiLength, unsigned aiSeed);

// A container holding the streams in order (paths as given to WriteStream); empty on failure.
std::string WriteContainer(const std::vector<std::pair<std::string, std::string>>& aiStreams);
// The stream read back by our reader; false when ReadStream fails.
bool ReadContainerStream(const std::string& aiContainer, const std::string& aiPath, std::string* aoBytes);

// The two streams as a new binary workbook fills them, with a fixed time and last author.
void FillDefaultSummaryInformation(CPropertySetStream* apStream, const char* aiszLastAuthor, uint64_t aiFileTime);
void FillDefaultDocumentSummaryInformation(CPropertySetStream* apStream);
std::string StreamBytes(CPropertySetStream* apStream);

// The Python interpreter that has the Debian python3-olefile and python3-xlrd modules.
std::string ReferencePython();
bool HaveTool(const std::string& aiName);
// Runs a Python script with the given arguments; the exit status goes to *aoStatus.
std::string RunReferencePython(const std::string& aiScript, const std::vector<std::string>& aiArguments,
                               int* aoStatus);

}  // namespace ctest
