// Settings files: what is read back for each kind of line, what a write leaves of the rest of the
// file, refused names and values, and that a file is always replaced whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <string>
#include <thread>
#include <vector>

#include "PlatformProfile.h"
#include "VelkorTest.h"

namespace {

// Checks how CProfile reads and writes INI files, mostly with tables that pair a file's text and a
// call with the expected outcome. Reads go through Get, which fills its buffer with "X"
// beforehand, so both the text and its terminator have to come from GetString. Write tests compare
// the whole file byte for byte, since what a write leaves alone matters as much as what it
// changes. They work on files in temporary directories, so no test sees the settings of another.
std::string Get(const std::string& aFile, const char* aSection, const char* aKey, const char* aDefault,
                unsigned aSize = 200, unsigned* aCount = nullptr) {
  std::vector<char> lOut(aSize ? aSize : 1, 'X');
  unsigned lCount = CProfile::GetString(aSection, aKey, aDefault, lOut.data(), aSize, aFile.c_str());
  if (aCount) *aCount = lCount;
  return aSize ? std::string(lOut.data()) : std::string();
}

// Names that begin with a dot, "." and ".." among them, are left out, and a directory that cannot
// be opened gives an empty list. The order is that of readdir, so only the number of names is
// reliable.
std::vector<std::string> Entries(const std::string& aDir) {
  std::vector<std::string> lNames;
  if (DIR* lDir = opendir(aDir.c_str())) {
    while (dirent* lEntry = readdir(lDir))
      if (lEntry->d_name[0] != '.') lNames.push_back(lEntry->d_name);
    closedir(lDir);
  }
  return lNames;
}

// The order of the lines matters: "Twice" and the first Course block must come before their
// doubles, or the cases below would not show which of the two is read.
const char kSample[] =
    "; settings of the program\n"
    "orphan=before any section\n"
    "[Course]\n"
    "LastPlateau = Meeting of May \n"
    "LastActiveCourse=\"  Race 1  \"\n"
    "Quoted='x'\n"
    "Half=\"x\n"
    "Url=http://127.0.0.1:5134/a?b=c\n"
    ";Commented=1\n"
    "#Hashed=2\n"
    "Empty=\n"
    "Twice=first\n"
    "twice=second\n"
    "NoEqualSign\n"
    "\n"
    "[ Viewer ]\n"
    "EventName=Night race\n"
    "[course]\n"
    "Later=in a second block of the same section\n";

TEST(ProfileRead, EachKindOfLine) {
  vtest::TempDir lDir;
  std::string lFile = lDir.File("Manager.ini");
  vtest::WriteFile(lFile, kSample);
  // The default "d" is no value in the sample, so getting it back means that the key was not
  // found, while an empty result means found and empty.
  struct Case {
    const char* mSection;
    const char* mKey;
    const char* mDefault;
    const char* mExpected;
  } lCases[] = {
      {"Course", "LastPlateau", "d", "Meeting of May"},  // blanks around the value dropped
      {"COURSE", "lastplateau", "d", "Meeting of May"},  // names without regard to case
      {"Course", "LastActiveCourse", "d", "  Race 1  "},  // quotes kept what they hold
      {"Course", "Quoted", "d", "x"},
      {"Course", "Half", "d", "\"x"},  // no closing quote: read as it is
      {"Course", "Url", "d", "http://127.0.0.1:5134/a?b=c"},  // the first "=" separates
      {"Course", ";Commented", "d", "d"},
      {"Course", "#Hashed", "d", "d"},
      {"Course", "Commented", "d", "d"},
      {"Course", "Empty", "d", ""},  // present and empty is not missing
      {"Course", "Twice", "d", "first"},
      {"Course", "NoEqualSign", "d", "d"},
      {"Viewer", "EventName", "d", "Night race"},  // blanks inside the brackets dropped
      {"Course", "Later", "d", "d"},             // the first block of a section is the one read
      {"Course", "orphan", "d", "d"},
      {"Course", "Missing", "default  \t", "default"},  // default without its trailing blanks
      {"Course", "Missing", nullptr, ""},
      {"Missing", "LastPlateau", "  x", "  x"},
  };
  for (const Case& c : lCases) {
    unsigned lCount = 0;
    std::string lValue = Get(lFile, c.mSection, c.mKey, c.mDefault, 200, &lCount);
    EXPECT_EQ(c.mExpected, lValue) << c.mSection << "/" << c.mKey;
    // The count leaves out the terminator and is taken after trimming: 14 for "Meeting of May", 7
    // for the default that ends in blanks.
    EXPECT_EQ(strlen(c.mExpected), lCount) << c.mSection << "/" << c.mKey;
  }
}

TEST(ProfileRead, MissingFileTruncationLineEndsAndByteOrderMark) {
  vtest::TempDir lDir;
  EXPECT_EQ("dflt", Get(lDir.File("none.ini"), "Course", "LastPlateau", "dflt"));
  EXPECT_EQ("dflt", Get(lDir.Path(), "Course", "LastPlateau", "dflt"));  // a directory reads as missing

  std::string lFile = lDir.File("crlf.ini");
  // A byte-order mark taken as text would hide the section header, and a carriage return kept in
  // the value would give "3\r" instead of "3".
  vtest::WriteFile(lFile, "\xEF\xBB\xBF[Recorder]\r\nNumDecoder=3\r\nDecoderIp=10.0.0.1\r\n");
  EXPECT_EQ("3", Get(lFile, "Recorder", "NumDecoder", ""));
  EXPECT_EQ("10.0.0.1", Get(lFile, "recorder", "DecoderIp", ""));

  unsigned lCount = 0;
  EXPECT_EQ("10.0", Get(lFile, "Recorder", "DecoderIp", "", 5, &lCount));
  EXPECT_EQ(4u, lCount);
  // One byte has room for the terminator alone.
  EXPECT_EQ("", Get(lFile, "Recorder", "DecoderIp", "", 1, &lCount));
  EXPECT_EQ(0u, lCount);
  EXPECT_EQ(0u, CProfile::GetString("Recorder", "DecoderIp", "", nullptr, 10, lFile.c_str()));
}

// One call of WriteString. A null value deletes the key, and a null key together with it deletes
// the whole section.
struct Step {
  const char* mSection;
  const char* mKey;
  const char* mValue;
};

TEST(ProfileWrite, WhatIsKeptAndWhereNewLinesGo) {
  // The steps of a case run in order on the same file. A replaced line takes the key's spelling
  // from the call, so "lastplateau = old " becomes "LastPlateau=new", while the section header
  // keeps its own.
  struct Case {
    const char* mName;
    const char* mBefore;  // null: no file
    std::vector<Step> mSteps;
    const char* mAfter;  // null: still no file
  } lCases[] = {
      {"new file", nullptr, {{"Course", "LastPlateau", "P1"}}, "[Course]\nLastPlateau=P1\n"},
      {"replace keeps the rest",
       "; top\n[course]\nlastplateau = old \n; note\nOther=1\n",
       {{"Course", "LastPlateau", "new"}},
       "; top\n[course]\nLastPlateau=new\n; note\nOther=1\n"},
      {"new key before the blank line",
       "[Course]\nA=1\n\n[Viewer]\nB=2\n",
       {{"course", "C", "3"}},
       "[Course]\nA=1\nC=3\n\n[Viewer]\nB=2\n"},
      {"new section at the end", "[Course]\nA=1", {{"Viewer", "EventName", "Nuit"}},
       "[Course]\nA=1\n[Viewer]\nEventName=Nuit\n"},
      {"line ends of the file", "[Course]\r\nA=1\r\n", {{"Course", "B", "2"}, {"S", "k", "v"}},
       "[Course]\r\nA=1\r\nB=2\r\n[S]\r\nk=v\r\n"},
      // A last line ending in a lone CR gets a real line end before anything is written after it.
      {"lone CR at the end, new key", "[Course]\r\nA=1\r", {{"Course", "B", "2"}}, "[Course]\r\nA=1\r\nB=2\r\n"},
      {"lone CR at the end, new section", "[Course]\nA=1\r", {{"S", "k", "v"}}, "[Course]\nA=1\n[S]\nk=v\n"},
      {"lone CR only", "[Course]\r", {{"Course", "A", "1"}}, "[Course]\nA=1\n"},
      {"byte-order mark kept", "\xEF\xBB\xBF[Course]\nA=1\n", {{"Course", "A", "2"}}, "\xEF\xBB\xBF[Course]\nA=2\n"},
      {"delete a key", "[Course]\nA=1\nB=2\n[X]\nA=3\n", {{"Course", "a", nullptr}}, "[Course]\nB=2\n[X]\nA=3\n"},
      {"delete a section", "[Course]\nA=1\n; c\n[X]\nA=3\n", {{"course", nullptr, nullptr}}, "[X]\nA=3\n"},
      {"deleting nothing creates nothing", nullptr, {{"Course", "A", nullptr}, {"Course", nullptr, nullptr}},
       nullptr},
      {"empty value", nullptr, {{"Course", "LastActiveCourse", ""}}, "[Course]\nLastActiveCourse=\n"},
      {"written as given, read back the same", nullptr,
       {{"Viewer", "PasswordForUrl", "0a1b2c"}, {"Viewer", "LoginForUrl", "é;#[x]"}},
       "[Viewer]\nPasswordForUrl=0a1b2c\nLoginForUrl=é;#[x]\n"},
  };
  // Each case has a new directory, so the count of entries at the end concerns this case alone.
  for (const Case& c : lCases) {
    vtest::TempDir lDir;
    std::string lFile = lDir.File("p.ini");
    if (c.mBefore) vtest::WriteFile(lFile, c.mBefore);
    // Deleting what is not there must also report success, even when there is no file.
    for (const Step& s : c.mSteps) EXPECT_TRUE(CProfile::WriteString(s.mSection, s.mKey, s.mValue, lFile.c_str())) << c.mName;
    if (c.mAfter) {
      EXPECT_EQ(c.mAfter, vtest::ReadFile(lFile)) << c.mName;
    } else {
      EXPECT_NE(0, access(lFile.c_str(), F_OK)) << c.mName;
    }
    // The values are read after the last step, so a case must not write a key and then change or
    // delete it in a later step. Deletions have nothing to read back.
    for (const Step& s : c.mSteps) {
      if (s.mKey && s.mValue) {
        EXPECT_EQ(s.mValue, Get(lFile, s.mSection, s.mKey, "?")) << c.mName;
      }
    }
    // One entry is the settings file itself; a case that must not create it expects none.
    EXPECT_EQ(c.mAfter ? 1u : 0u, Entries(lDir.Path()).size()) << c.mName << ": no temporary file left";
  }
}

TEST(ProfileWrite, RefusesWhatTheFileCouldNotHoldAndLeavesItUntouched) {
  vtest::TempDir lDir;
  std::string lFile = lDir.File("p.ini");
  const std::string lBefore = "[Course]\nLastPlateau=P1\n";
  vtest::WriteFile(lFile, lBefore);
  // Written as they are, these would read back as something else. A line break starts a new line,
  // here even a second Course block; an equal sign in the key moves the separator; a key starting
  // with a bracket or a semicolon becomes a header or a comment. Blank keys and empty or null
  // sections are refused as well.
  Step lRefused[] = {
      {"Course", "LastPlateau", "P2\n[Course]\nLastPlateau=evil"},
      {"Course", "LastPlateau", "P2\r"},
      {"Course", "Last=Plateau", "x"},
      {"Course", "Last\nPlateau", "x"},
      {"Course", "[Course]", "x"},
      {"Course", ";x", "x"},
      {"Course", "  ", "x"},
      {"Course]", "k", "x"},
      {"Cou\rrse", "k", "x"},
      {"", "k", "x"},
      {nullptr, "k", "x"},
  };
  for (const Step& s : lRefused) {
    // The message prints key and value without a check for null, so only the section of a row may
    // be null.
    EXPECT_FALSE(CProfile::WriteString(s.mSection, s.mKey, s.mValue, lFile.c_str()))
        << (s.mSection ? s.mSection : "(null)") << "/" << s.mKey << "=" << s.mValue;
    // Compared after each row, so a failure points to the call that changed the file.
    EXPECT_EQ(lBefore, vtest::ReadFile(lFile));
  }
  EXPECT_FALSE(CProfile::WriteString("Course", "k", "v", nullptr));
  // A path through directories that do not exist fails.
  EXPECT_FALSE(CProfile::WriteString("Course", "k", "v", lDir.File("no/such/dir.ini").c_str()));
}

TEST(ProfileWrite, ReplacesTheFileWholeKeepingItsModeAndLinks) {
  vtest::TempDir lDir;
  std::string lFile = lDir.File("p.ini");
  vtest::WriteFile(lFile, "[Course]\nA=1\n");
  // A mode that new files do not usually get, so finding it after the write shows that it was
  // carried over.
  chmod(lFile.c_str(), 0640);
  // A reader that opened the file before the write still reads the old content whole.
  int lReader = open(lFile.c_str(), O_RDONLY);
  ASSERT_GE(lReader, 0);
  // The open descriptor stays with the old file when another takes over its name. A write in place
  // would let the reader below see A=2.
  ASSERT_TRUE(CProfile::WriteString("Course", "A", "2", lFile.c_str()));
  char lOld[64] = {};
  ASSERT_GT(read(lReader, lOld, sizeof(lOld) - 1), 0);
  close(lReader);
  EXPECT_STREQ("[Course]\nA=1\n", lOld);
  EXPECT_EQ("[Course]\nA=2\n", vtest::ReadFile(lFile));
  struct stat lStat;
  ASSERT_EQ(0, stat(lFile.c_str(), &lStat));
  // The mask removes the file type and keeps the permission and special bits.
  EXPECT_EQ(0640u, lStat.st_mode & 07777);

  // Through a link: the file it names changes, the link stays a link.
  std::string lLink = lDir.File("link.ini");
  ASSERT_EQ(0, symlink(lFile.c_str(), lLink.c_str()));
  ASSERT_TRUE(CProfile::WriteString("Course", "B", "3", lLink.c_str()));
  // lstat looks at the link itself, where stat would follow it. Replacing the file under the
  // link's own name would leave a regular file here.
  ASSERT_EQ(0, lstat(lLink.c_str(), &lStat));
  EXPECT_TRUE(S_ISLNK(lStat.st_mode));
  EXPECT_EQ("[Course]\nA=2\nB=3\n", vtest::ReadFile(lFile));
}

// A write reads the file, changes it and replaces it whole. If two overlapped, both would start
// from the same text and the later one would drop the other's key. Six threads with 20 keys each
// make 120 that must all be there.
TEST(ProfileWrite, ConcurrentWritersLoseNothing) {
  vtest::TempDir lDir;
  std::string lFile = lDir.File("p.ini");
  std::vector<std::thread> lThreads;
  for (int t = 0; t < 6; t++) {
    lThreads.emplace_back([&lFile, t] {
      for (int i = 0; i < 20; i++) {
        std::string lKey = "K" + std::to_string(t) + "_" + std::to_string(i);
        // Threads 0, 2 and 4 share the section Even and 1, 3 and 5 share Odd, so writers meet both
        // within a section and across the two. Thread 3 writes K3_7=7 into Odd, for example. There
        // is no file at first, so its creation is contested too.
        CProfile::WriteString(t % 2 ? "Odd" : "Even", lKey.c_str(), std::to_string(i).c_str(), lFile.c_str());
      }
    });
  }
  for (auto& t : lThreads) t.join();
  for (int t = 0; t < 6; t++)
    for (int i = 0; i < 20; i++) {
      std::string lKey = "K" + std::to_string(t) + "_" + std::to_string(i);
      // Read after the join, when no writer is left. A lost key shows as "missing".
      EXPECT_EQ(std::to_string(i), Get(lFile, t % 2 ? "Odd" : "Even", lKey.c_str(), "missing")) << lKey;
    }
}

// The written file read by Python's own INI reader.
TEST(ProfileWrite, ReadBackByAnotherReader) {
  vtest::TempDir lDir;
  std::string lFile = lDir.File("Recorder.ini");
  vtest::WriteFile(lFile, "; kept\n[Recorder]\nNumDecoder=1\n");
  ASSERT_TRUE(CProfile::WriteString("Recorder", "NumDecoder", "2", lFile.c_str()));
  ASSERT_TRUE(CProfile::WriteString("Decoder0", "DecoderIp", "192.168.0.10", lFile.c_str()));
  ASSERT_TRUE(CProfile::WriteString("Decoder0_Loop0", "LoopID", "1", lFile.c_str()));
  auto lLines = vtest::RunPython(
      "import configparser, sys\n"
      "c = configparser.ConfigParser(comment_prefixes=(';', '#'), interpolation=None)\n"
      "c.read(sys.argv[1])\n"
      "for s in c.sections():\n"
      "  for k, v in c.items(s): print(s + '/' + k + '=' + v)\n",
      vtest::ReadFile(lFile));
  // configparser puts keys in lower case but leaves section names alone, and lists sections in
  // file order. It also rejects a repeated section or key by default, so this shows that
  // NumDecoder was replaced and not added a second time.
  EXPECT_EQ((std::vector<std::string>{"Recorder/numdecoder=2", "Decoder0/decoderip=192.168.0.10",
                                      "Decoder0_Loop0/loopid=1"}),
            lLines);
}

}  // namespace
