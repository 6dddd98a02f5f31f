/*
 * Exercises the text helpers: replacing and searching, hex conversion, the keyed scrambler and the
 * wrappers around C runtime calls. Replacement and hex output are compared with Python, which gets
 * all cases in one input file and answers with one line per case, in the same order. The
 * replacement policies are observed through subclasses that record or interfere at each step.
 * Scrambler results are checked against hand-worked values first and then by round trips that pass
 * through the hex functions. Buffers handed out by the hex and scrambler functions belong to the
 * test, which releases them with free().
 */
#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VelkorString.h"
#include "VelkorTest.h"

namespace {

using vtest::RunPython;

// str_replace on a malloc copy of the text, as the default policy expects.
std::string Replace(const std::string& text, const char* search, const char* replacement, bool ignoreCase,
                    VELKORERR* result = nullptr, CStringReplaceImpl* policy = nullptr) {
  // str_replace gets the address of the pointer because the text may move to another block;
  // whatever block holds at the end is the one to read and free.
  char* block = strdup(text.c_str());
  const VELKORERR r = str_replace(&block, search, replacement, ignoreCase, policy);
  if (result) *result = r;
  std::string out = block;
  free(block);
  return out;
}

TEST(StringReplace, PartExamples) {
  struct Case {
    const char* text;
    const char* search;
    const char* replacement;
    bool ignoreCase;
    const char* expected;
    VELKORERR result;
  } cases[] = {
      {"abcab", "ab", "xyz", false, "xyzcxyz", VELKORERR_Success},
      {"abcab", "q", "xyz", false, "abcab", VELKORERR_End},
      {"ABcaB", "ab", "x", true, "xcx", VELKORERR_Success},
      {"ABcab", "ab", "x", false, "ABcx", VELKORERR_Success},
      {"aaaa", "aa", "a", false, "aa", VELKORERR_Success},
      {"aaa", "a", "aa", false, "aaaaaa", VELKORERR_Success},  // inserted text is not searched again
      {"abc", "abc", "", false, "", VELKORERR_Success},
      {"", "a", "b", false, "", VELKORERR_End},
      {"abc", "", "x", false, "abc", VELKORERR_End},  // an empty search text replaces nothing
  };
  // Success means at least one replacement, End means none. Matches do not overlap and are taken
  // from the left: "aaaa" holds "aa" twice, giving "aa".
  for (const Case& c : cases) {
    VELKORERR result;
    EXPECT_EQ(Replace(c.text, c.search, c.replacement, c.ignoreCase, &result), c.expected) << c.text << "/" << c.search;
    EXPECT_EQ(result, c.result) << c.text << "/" << c.search;
  }
  // A missing text is a Failure, unlike an empty one, which is merely End.
  char* null = nullptr;
  EXPECT_EQ(str_replace(nullptr, "a", "b", false), VELKORERR_Failure);
  EXPECT_EQ(str_replace(&null, "a", "b", false), VELKORERR_Failure);
}

TEST(StringReplace, AgreesWithPython) {
  std::mt19937 rng(5);
  // Few letters make matches frequent. The alphabet has no white space, because the Python side
  // splits its line on it; % 5 leaves out the terminating zero of the array.
  auto word = [&](size_t minLen, size_t maxLen) {
    static const char alphabet[] = "abAB-";
    std::string s;
    const size_t len = minLen + rng() % (maxLen - minLen + 1);
    for (size_t i = 0; i < len; i++) s += alphabet[rng() % 5];
    return s;
  };
  struct Case {
    std::string text, search, replacement;
    bool ignoreCase;
  };
  std::vector<Case> cases;
  std::ostringstream input;
  for (int i = 0; i < 2000; i++) {
    // The search text has at least one character, and replacements of up to 150 characters go past
    // the policy's grow step of 100. Braced initializers are evaluated left to right, so the seed
    // fixes the cases.
    Case c{word(0, 30), word(1, 3), word(0, 150), i % 2 == 1};
    // The letters t, s and r in front keep an empty word visible as a field; without them split()
    // would return too few parts.
    input << "t" << c.text << " s" << c.search << " r" << c.replacement << " " << c.ignoreCase << "\n";
    cases.push_back(c);
  }
  // The case-insensitive branch escapes the search text and supplies the replacement through a
  // lambda, so neither is read as a pattern. The leading 'o' keeps an empty result readable by >>
  // and is cut off by substr(1).
  const auto lines = RunPython(
      "import sys, re\n"
      "for line in open(sys.argv[1]):\n"
      "    t, s, r, ic = line.split()\n"
      "    t, s, r = t[1:], s[1:], r[1:]\n"
      "    if ic == '1':\n"
      "        out, n = re.subn(re.escape(s), lambda m: r, t, flags=re.IGNORECASE)\n"
      "    else:\n"
      "        out, n = t.replace(s, r), t.count(s)\n"
      "    print('o' + out, 1 if n else 0)\n",
      input.str());
  ASSERT_EQ(lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); i++) {
    std::istringstream fields(lines[i]);
    std::string expected;
    int replaced;
    fields >> expected >> replaced;
    VELKORERR result;
    const Case& c = cases[i];
    EXPECT_EQ(Replace(c.text, c.search.c_str(), c.replacement.c_str(), c.ignoreCase, &result), expected.substr(1))
        << c.text << " / " << c.search << " / " << c.replacement << " / " << c.ignoreCase;
    EXPECT_EQ(result, replaced ? VELKORERR_Success : VELKORERR_End);
  }
}

// Records the policy calls and the sizes the default policy reaches.
class RecordingPolicy : public CStringReplaceImpl {
 public:
  // The base class does the work first, so the size recorded is the one after any growth; its
  // return value is passed on because the caller needs to know whether the text moved.
  bool insertAlloc(char** text, char* position, unsigned count) override {
    const bool moved = CStringReplaceImpl::insertAlloc(text, position, count);
    allocations.push_back(ciAllocatedSize);
    return moved;
  }
  bool onReplaced(char** text, char* position, unsigned count) override {
    replaced.push_back(std::string(position, count));
    // ciUsedSize counts the terminating zero and must already be up to date when the hook runs.
    EXPECT_EQ(strlen(*text) + 1, static_cast<size_t>(ciUsedSize));
    // The text stays in its block, so there is no move to report.
    return false;
  }
  std::vector<int> allocations;
  std::vector<std::string> replaced;
};

TEST(StringReplace, DefaultPolicyGrowsByAtLeastTheGrowStep) {
  // The sizes stay in the policy after the call and describe that call's block, so each text here
  // gets a fresh policy.
  RecordingPolicy policy;
  EXPECT_EQ(Replace("abcab", "ab", "xyz", false, nullptr, &policy), "xyzcxyz");
  EXPECT_EQ(policy.cibInitialized, 1);
  EXPECT_EQ(policy.allocations, (std::vector<int>{106, 106}));  // 6 bytes, then 100 more once
  // The 6 bytes of "abcab" grow by 1 for each of the two matches; the second finds room in the 106
  // bytes.
  EXPECT_EQ(policy.ciUsedSize, 8);
  EXPECT_EQ(policy.replaced, (std::vector<std::string>{"xyz", "xyz"}));

  // A gap larger than the grow step grows by the gap itself.
  RecordingPolicy big;
  const std::string longText(150, 'y');
  EXPECT_EQ(Replace("-x-", "x", longText.c_str(), false, nullptr, &big), "-" + longText + "-");
  // "-x-" takes 4 bytes with its zero, and putting 150 characters in place of 1 needs 149 more,
  // which exceeds the step of 100.
  EXPECT_EQ(big.allocations, (std::vector<int>{4 + 149}));

  // Shrinking keeps the block and the used size follows.
  RecordingPolicy shrink;
  EXPECT_EQ(Replace("aaaa", "aa", "a", false, nullptr, &shrink), "aa");
  EXPECT_EQ(shrink.ciAllocatedSize, 5);
  // 5 bytes at the start, less 1 for each of the two replacements.
  EXPECT_EQ(shrink.ciUsedSize, 3);

  // A copy takes over the sizes; reset() clears them and the initialized flag but keeps the grow
  // step.
  CStringReplaceImpl copy(policy);
  EXPECT_EQ(copy.ciAllocatedSize, 106);
  EXPECT_EQ(copy.ciUsedSize, 8);
  copy.reset();
  EXPECT_EQ(copy.cibInitialized, 0);
  EXPECT_EQ(copy.ciAllocatedSize, 0);
  EXPECT_EQ(copy.ciUsedSize, 0);
  EXPECT_EQ(copy.ciGrowStep, 100);
}

// A policy whose hook moves the text to a new block after every replacement.
class MovingPolicy : public CStringReplaceImpl {
 public:
  bool onReplaced(char** text, char*, unsigned) override {
    // The new block must have the full ciAllocatedSize, not just the used part: the policy goes on
    // counting on that room for later insertions.
    char* moved = static_cast<char*>(malloc(static_cast<size_t>(ciAllocatedSize)));
    memcpy(moved, *text, static_cast<size_t>(ciUsedSize));
    free(*text);
    *text = moved;
    // Reports the move. The old block is freed, so a position kept in it must not be used again.
    return true;
  }
};

TEST(StringReplace, ContinuesAfterTheHookMovedTheText) {
  MovingPolicy policy;
  VELKORERR result;
  // Each "." becomes one character longer, so there are three moves, and the search has to resume
  // in the new block after each of the first two.
  EXPECT_EQ(Replace("a.b.c.d", ".", "::", false, &result, &policy), "a::b::c::d");
  EXPECT_EQ(result, VELKORERR_Success);
}

TEST(StringSearch, CaseInsensitive) {
  const char* text = "Chrono Lap TIMING";
  EXPECT_EQ(Velkor_strcasestr(text, "timing"), text + 11);
  EXPECT_EQ(Velkor_strcasestr(text, "LAP"), text + 7);
  EXPECT_EQ(Velkor_strcasestr(text, "laps"), nullptr);
  // An empty search text is found at the start, whereas str_replace treats it as no match.
  EXPECT_EQ(Velkor_strcasestr(text, ""), text);
  EXPECT_EQ(findstr(text, "lap", true), text + 7);
  EXPECT_EQ(findstr(text, "lap", false), nullptr);
  EXPECT_EQ(findstr(text, "Lap", false), text + 7);
}

TEST(Hex, AgreesWithPython) {
  std::mt19937 rng(9);
  // The explicit length belongs to the bytes, not to a terminator. The fixed blobs are the empty
  // one, a pair with a leading zero digit (0a) and all 256 byte values; random ones of 0 to 63
  // bytes follow.
  std::vector<std::string> blobs = {std::string(), std::string("\x0A\xFF", 2)};
  std::string all;
  for (int b = 0; b < 256; b++) all += static_cast<char>(b);
  blobs.push_back(all);
  while (blobs.size() < 200) {
    std::string s(rng() % 64, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    blobs.push_back(s);
  }
  std::ostringstream input;
  for (const std::string& b : blobs) {
    input << "x";
    // Bytes travel as decimal numbers, since raw ones could contain a line break; unsigned char
    // keeps 0xFF at 255 instead of -1. The pair above becomes "x,10,255", and Python answers
    // "x0aff".
    for (unsigned char c : b) input << "," << int(c);
    input << "\n";
  }
  const auto lines = RunPython(
      "import sys\n"
      "for line in open(sys.argv[1]):\n"
      "    print('x' + bytes(int(v) for v in line.strip().split(',')[1:]).hex())\n",
      input.str());
  ASSERT_EQ(lines.size(), blobs.size());
  for (size_t i = 0; i < blobs.size(); i++) {
    char* text = nullptr;
    ASSERT_EQ(hextostring(reinterpret_cast<const uint8_t*>(blobs[i].data()), static_cast<unsigned>(blobs[i].size()), &text),
              VELKORERR_Success);
    EXPECT_EQ(std::string("x") + text, lines[i]);
    // Back, from the lower-case text and from an upper-case copy.
    for (bool upper : {false, true}) {
      std::string hex = text;
      if (upper)
        for (char& c : hex) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
      uint8_t* data = nullptr;
      // Preset to a value no blob has, so the empty blob also shows that the size is written.
      unsigned size = 12345;
      ASSERT_EQ(stringtohex(hex.c_str(), &data, &size), VELKORERR_Success);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), blobs[i]);
      free(data);
    }
    free(text);
  }
}

TEST(Hex, BadTexts) {
  uint8_t* data = nullptr;
  unsigned size = 7;
  EXPECT_EQ(stringtohex("abc", &data, &size), VELKORERR_Failure);  // odd: nothing allocated or set
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 7u);
  // Even lengths, so these fail on their characters. Signs, blanks and a 0x prefix are forms
  // strtol would accept, but here each character must be a hex digit.
  for (const char* bad : {"0aZZ", "0a-1", "0a 1", "0x10", "+1"}) {
    data = nullptr;
    size = 0;
    EXPECT_EQ(stringtohex(bad, &data, &size), VELKORERR_Failure) << bad;
    ASSERT_NE(data, nullptr) << bad;  // the block stays with the caller
    EXPECT_EQ(size, strlen(bad) / 2) << bad;
    free(data);
  }
}

// Copies the text into a string so that the block from hextostring can be freed here.
std::string Hexed(const uint8_t* data, unsigned size) {
  char* text = nullptr;
  hextostring(data, size, &text);
  std::string out = text;
  free(text);
  return out;
}

TEST(Scrambler, HandWorkedVectors) {
  // S = sum of key[i] ^ (i + 1) mod 256; each unit: (unit + key[n mod L] + L) rotated left by S mod width.
  struct Case {
    std::string key, data;
    const char* expected;
  } cases[] = {
      // "A": S = 0x41^1 = 64, no rotation; every unit gets + 0x41 + 1, the same key byte each time.
      {"A", std::string(7, '\0'), "42000000420042"},
      // "B": S = 67: rotations 3 / 3 / 3. 0x04030201+0x43 = 0x04030244 -> 0x20181220; 0x0605+0x43 =
      // 0x0648 -> 0x3240; 0x07+0x43 = 0x4A -> 0x52.
      {"B", "\x01\x02\x03\x04\x05\x06\x07", "20121820403252"},
      // "Az": S = 0x40+0x78 = 184: rotations 24 / 8 / 0; key index 0, 1, then 2 mod 2 = 0.
      // 0xFFFFFFFF+0x41+2 wraps to 0x42 -> 0x42000000; 0x0010+0x7A+2 = 0x008C -> 0x8C00; 0xFF+0x41+2 -> 0x42.
      {"Az", std::string("\xFF\xFF\xFF\xFF\x10\x00\xFF", 7), "00000042008c42"},
      // "\xFF" is taken unsigned: S = 0xFE: rotations 30 / 14 / 6; 0+0xFF+1 = 0x100 -> 0x40 (word and
      // unit), the byte wraps to 0.
      {"\xFF", std::string(7, '\0'), "40000000400000"},
      {"B", "", ""},
  };
  // Seven bytes split into one 32-bit, one 16-bit and one 8-bit unit, so one text covers all three
  // widths. Words are little-endian: 0x20181220 appears as 20121820 in the expected text.
  for (const Case& c : cases) {
    uint8_t* out = nullptr;
    unsigned outSize = 999;
    ASSERT_EQ(vcrypt_encode(reinterpret_cast<const uint8_t*>(c.data.data()), static_cast<unsigned>(c.data.size()),
                            c.key.c_str(), &out, &outSize),
              VELKORERR_Success);
    EXPECT_EQ(outSize, c.data.size());
    EXPECT_EQ(Hexed(out, outSize), c.expected) << c.key;
    uint8_t* back = nullptr;
    unsigned backSize = 999;
    // Decoding has to reverse the steps as well as their order: for the last byte under "B", 0x52
    // rotated right by 3 is 0x4A, less 0x43 is 0x07.
    ASSERT_EQ(vcrypt_decode(out, outSize, c.key.c_str(), &back, &backSize), VELKORERR_Success);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), backSize), c.data) << c.key;
    free(out);
    free(back);
  }
}

TEST(Scrambler, RoundTripsAndStoresAsHex) {
  std::mt19937 rng(17);
  for (int i = 0; i < 2000; i++) {
    std::string key(1 + rng() % 16, '\0'), data(rng() % 40, '\0');
    // Key characters run from 1 to 255, because the key is passed as a C string and a zero would
    // cut it short. The data may hold zeros; its length travels separately.
    for (char& c : key) c = static_cast<char>(1 + rng() % 255);
    for (char& c : data) c = static_cast<char>(rng());
    uint8_t *enc = nullptr, *dec = nullptr, *stored = nullptr;
    unsigned encSize = 0, decSize = 0, storedSize = 0;
    ASSERT_EQ(vcrypt_encode(reinterpret_cast<const uint8_t*>(data.data()), static_cast<unsigned>(data.size()),
                            key.c_str(), &enc, &encSize),
              VELKORERR_Success);
    // As a front end keeps it: hex text of the scrambled bytes.
    char* text = nullptr;
    hextostring(enc, encSize, &text);
    ASSERT_EQ(stringtohex(text, &stored, &storedSize), VELKORERR_Success);
    ASSERT_EQ(vcrypt_decode(stored, storedSize, key.c_str(), &dec, &decSize), VELKORERR_Success);
    ASSERT_EQ(std::string(reinterpret_cast<char*>(dec), decSize), data);
    free(enc);
    free(dec);
    free(stored);
    free(text);
  }
}

TEST(Scrambler, EmptyKeyIsRefused) {
  const uint8_t data[3] = {1, 2, 3};
  // A non-null start value, never dereferenced, makes it visible that a refused call clears the
  // output pointer.
  uint8_t* out = reinterpret_cast<uint8_t*>(1);
  unsigned size = 5;
  // With a key length of 0 the key index n mod L would have no value, so the call must fail before
  // any unit is processed.
  EXPECT_EQ(vcrypt_encode(data, 3, "", &out, &size), VELKORERR_Failure);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(vcrypt_decode(data, 3, nullptr, &out, &size), VELKORERR_Failure);
  EXPECT_EQ(out, nullptr);
}

TEST(RuntimeWrappers, RandomNumbersStayIn15Bits) {
  srand_r2(1);
  const int first = rand_r2();
  srand_r2(1);
  EXPECT_EQ(rand_r2(), first);  // the seed fixes the sequence
  srandom_r2(12345);
  std::set<int> seen;
  int highest = 0;
  for (int i = 0; i < 200000; i++) {
    const int v = i % 2 ? rand_r2() : random_r2();
    ASSERT_GE(v, 0);
    ASSERT_LE(v, 32767);
    highest = std::max(highest, v);
    seen.insert(v);
  }
  // 200000 draws over 32768 values should leave only about 70 unseen, so these limits are loose
  // for an even spread but catch a generator stuck in a smaller range.
  EXPECT_GT(highest, 32000);
  EXPECT_GT(seen.size(), 30000u);
  // Many threads at once: still in range (and no data race for the sanitizers).
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([] {
      for (int i = 0; i < 10000; i++) {
        const int v = rand_r2();
        if (v < 0 || v > 32767) ADD_FAILURE() << v;
      }
    });
  // All threads must be joined before the vector goes away; destroying a joinable std::thread ends
  // the program.
  for (auto& th : threads) th.join();
}

TEST(RuntimeWrappers, TimeAndErrorTexts) {
  const int64_t when = 1651420800;  // 2022-05-01T16:00:00Z
  struct tm utc;
  EXPECT_EQ(gmtime_r2(&when, &utc), &utc);
  // tm_year counts from 1900 and tm_mon from 0, so 2022 is 122 and May is 4.
  EXPECT_EQ(utc.tm_year, 122);
  EXPECT_EQ(utc.tm_mon, 4);
  EXPECT_EQ(utc.tm_mday, 1);
  EXPECT_EQ(utc.tm_hour, 16);

  struct tm local, reference;
  const time_t t = static_cast<time_t>(when);
  // The expected local time comes from the platform's own localtime_r, so the test holds in any
  // time zone.
  localtime_r(&t, &reference);
  EXPECT_EQ(localtime_r2(&when, &local), &local);
  EXPECT_EQ(mktime(&local), t);
  EXPECT_EQ(local.tm_hour, reference.tm_hour);

  char buffer[64];
  EXPECT_EQ(asctime_r2(&utc, buffer, sizeof buffer), buffer);
  EXPECT_STREQ(buffer, "Sun May  1 16:00:00 2022\n");
  // The text has 25 characters including the line break and needs 26 bytes with its zero. One byte
  // short must yield an empty text, not a cut one.
  char small[25] = "x";
  EXPECT_STREQ(asctime_r2(&utc, small, sizeof small), "");
  char expected[64];
  ctime_r(&t, expected);
  EXPECT_STREQ(ctime_r2(&when, buffer, sizeof buffer), expected);

  EXPECT_STREQ(strerror_r2(ENOENT, buffer, sizeof buffer), strerror(ENOENT));
  char tiny[5];
  // Error texts, in contrast, are cut to fit: 5 bytes hold 4 characters and the zero.
  EXPECT_EQ(std::string(strerror_r2(ENOENT, tiny, sizeof tiny)), std::string(strerror(ENOENT)).substr(0, 4));

  // This many seconds lead to a year far beyond what the int tm_year can hold. The wrapper still
  // returns the caller's struct, with fields set to -1.
  const int64_t huge = INT64_MAX;
  struct tm invalid;
  EXPECT_EQ(gmtime_r2(&huge, &invalid), &invalid);
  EXPECT_EQ(invalid.tm_year, -1);
  EXPECT_EQ(invalid.tm_mday, -1);
}

TEST(RuntimeWrappers, HostEntryIsAPrivateCopy) {
  struct hostent* entry = nullptr;
  // Numeric loopback addresses need no name server. gethostbyname itself returns static storage
  // that a later call may overwrite, which is what the copies must be independent of.
  ASSERT_EQ(gethostbyname_r2_alloc("127.0.0.1", &entry), 0);
  ASSERT_NE(entry, nullptr);
  struct hostent* second = nullptr;
  ASSERT_EQ(gethostbyname_r2_alloc("127.0.0.2", &second), 0);
  ASSERT_NE(second, entry);
  // The first copy is untouched by the second lookup and by the shared one.
  ASSERT_NE(gethostbyname("127.0.0.3"), nullptr);
  EXPECT_EQ(entry->h_addrtype, AF_INET);
  EXPECT_EQ(entry->h_length, 4);
  ASSERT_NE(entry->h_addr_list[0], nullptr);
  char text[INET_ADDRSTRLEN];
  EXPECT_STREQ(inet_ntop(AF_INET, entry->h_addr_list[0], text, sizeof text), "127.0.0.1");
  EXPECT_STREQ(inet_ntop(AF_INET, second->h_addr_list[0], text, sizeof text), "127.0.0.2");
  // Takes the address of the pointer so that it can be set to null, which makes a repeated call
  // harmless.
  EXPECT_EQ(gethostbyname_r2_free(&entry), 0);
  EXPECT_EQ(entry, nullptr);
  EXPECT_EQ(gethostbyname_r2_free(&second), 0);
  EXPECT_EQ(gethostbyname_r2_free(&second), 0);  // already null: harmless
}

}  // namespace
