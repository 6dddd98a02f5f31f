// The Viewer program on a temporary root: its copy of the pages with the publishing directory, its
// publishing settings through the pages (defaults, set and get, long and hostile values), the
// password stored scrambled in a private INI file and read back after a restart; its web functions
// as the pages' reference document lists them.
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ViewerApp.h"
#include "ViewerProgram.h"
#include "WebFunctionsDoc.h"

namespace {

using viewertest::Exists;
using viewertest::ShellQuote;
using viewertest::ViewerRoot;

const std::string kVersion = "Viewer 2.07.2503.1471";
const std::string kDefaultUrl = "http://results-server.invalid/files/marlevo/live/";
const std::string kLineBreakRefused = "La valeur ne doit pas contenir de retour a la ligne !";

// The stored form of a password, written from the scrambler's description by an independent hand:
// 32-bit little-endian words, then a 16-bit unit, then a byte, each plus the key byte and the key
// length, rotated left by the key's sum.
std::string ScrambledHex(const std::string& aPassword, const std::string& aKey) {
  static const char kScript[] =
      "import sys\n"
      "data = bytes.fromhex(sys.argv[1]); key = bytes.fromhex(sys.argv[2]); L = len(key)\n"
      "S = sum(k ^ ((i + 1) % 256) for i, k in enumerate(key)) % 256\n"
      "def rotl(v, r, bits):\n"
      "    r %= bits\n"
      "    return ((v << r) | (v >> (bits - r))) & ((1 << bits) - 1) if r else v\n"
      "out = bytearray(); i = 0; n = 0\n"
      "for width in (4, 2, 1):\n"
      "    while len(data) - i >= width:\n"
      "        v = int.from_bytes(data[i:i + width], 'little')\n"
      "        v = (v + key[n % L] + L) % (1 << (8 * width))\n"
      "        out += rotl(v, S % (8 * width), 8 * width).to_bytes(width, 'little')\n"
      "        i += width; n += 1\n"
      "        if width < 4: break\n"
      "print(out.hex(), end='')\n";
  return vtest::RunCommand("python3 -c " + ShellQuote(kScript) + " '" + vtest::Hex(aPassword) + "' '" +
                           vtest::Hex(aKey) + "'");
}

// The value of aKey in the [Viewer] section, as Python's INI reader sees the file.
std::string IniValue(const std::string& aFile, const std::string& aKey) {
  static const char kScript[] =
      "import configparser, sys\n"
      "c = configparser.ConfigParser(interpolation=None)\n"
      "c.read(sys.argv[1], encoding='utf-8')\n"
      "print(c.get('Viewer', sys.argv[2], fallback='<absent>'), end='')\n";
  return vtest::RunCommand("python3 -c " + ShellQuote(kScript) + " " + ShellQuote(aFile) + " " + ShellQuote(aKey));
}

TEST_F(ViewerRoot, ServesACopyOfItsPagesWithThePublishingDirectoryAndEndsCleanly) {
  const std::string lBase = StartAndWait();
  ASSERT_FALSE(lBase.empty()) << cPage;
  EXPECT_EQ(lBase + "pageWelcome.php?app=viewer", cPage);
  EXPECT_EQ(kVersion, Get(cPage));

  EXPECT_TRUE(Exists(cRoot + "www_Viewer/pageWelcome.php"));
  EXPECT_EQ("logo", vtest::ReadFile(cRoot + "www_Viewer/.publishing/img/logo.txt"));
  EXPECT_FALSE(Exists(cRoot + "www_Viewer/.hidden"));
  EXPECT_EQ("publish", Get(lBase + ".publishing/publish.php"));
  EXPECT_EQ("Viewer", Call(lBase, "getAppName"));
  EXPECT_EQ(kVersion, Call(lBase, "about"));
  // Race-core names still reach the race core: its course manager on an empty data/.
  EXPECT_EQ("", Call(lBase, "getPlateaux"));

  // Readable by its owner only, from its creation on.
  struct stat lStat;
  ASSERT_EQ(0, stat((cRoot + "Viewer.ini").c_str(), &lStat));
  EXPECT_EQ(0600u, lStat.st_mode & 0777);

  EXPECT_EQ(0, Stop());
  const std::string lLog = Log();
  size_t lAt = lLog.find("Demarrage de Viewer");
  ASSERT_NE(std::string::npos, lAt);
  lAt = lLog.find("HTTP Server is starting ...", lAt);
  ASSERT_NE(std::string::npos, lAt);
  lAt = lLog.find("HTTP Server Shutdown ...", lAt);
  ASSERT_NE(std::string::npos, lAt);
  EXPECT_NE(std::string::npos, lLog.find("Fermeture de l'application.", lAt));
  EXPECT_FALSE(Exists(cRoot + "www_Viewer"));
  EXPECT_EQ("hidden", vtest::ReadFile(cRoot + "www/.hidden"));
}

// The nine web functions in order of a session: each step's answer, then what the getter gives.
TEST_F(ViewerRoot, PublishingSettingsThroughThePages) {
  // A settings file left world-readable by an earlier install becomes private.
  vtest::WriteFile(cRoot + "Viewer.ini", "; kept\n[Other]\nx=1\n");
  chmod((cRoot + "Viewer.ini").c_str(), 0644);
  const std::string lBase = StartAndWait();
  ASSERT_FALSE(lBase.empty()) << cPage;

  const std::string lLong(5000, 'x');
  const std::string lLongPassword = std::string(150, 'p') + "!";
  struct Step {
    std::string mFunction;
    std::vector<std::string> mArgs;
    std::string mAnswer;
    std::string mGetter;  // then called with no argument
    std::string mGot;
  } lSteps[] = {
      // Defaults.
      {"getLoginForUrl", {}, "", "", ""},
      {"getPasswordForUrl", {}, "", "", ""},
      {"getPublishUrl", {}, kDefaultUrl, "", ""},
      {"getEventName", {}, "", "", ""},
      // Every setting.
      {"setLoginForUrl", {"chrono@club"}, "", "getLoginForUrl", "chrono@club"},
      {"setPasswordForUrl", {"s3cr3t pw!"}, "", "getPasswordForUrl", "s3cr3t pw!"},
      {"setPublishUrl", {"https://results.example.org/up/"}, "", "getPublishUrl", "https://results.example.org/up/"},
      {"setEventName", {"24 Heures karting"}, "", "getEventName", "24 Heures karting"},
      // An empty URL stores the default one; other empty values stay empty.
      {"setPublishUrl", {""}, "", "getPublishUrl", kDefaultUrl},
      {"setLoginForUrl", {""}, "", "getLoginForUrl", ""},
      {"setPasswordForUrl", {""}, "", "getPasswordForUrl", ""},
      // Long values read back whole.
      {"setEventName", {lLong}, "", "getEventName", lLong},
      {"setLoginForUrl", {lLong}, "", "getLoginForUrl", lLong},
      {"setPublishUrl", {lLong}, "", "getPublishUrl", lLong},
      {"setPasswordForUrl", {lLongPassword}, "", "getPasswordForUrl", lLongPassword},
      // Values the INI reader would otherwise trim, unquote or take for a section or a comment.
      {"setEventName", {"  blanks around\t"}, "", "getEventName", "  blanks around\t"},
      {"setEventName", {"\"quoted\""}, "", "getEventName", "\"quoted\""},
      {"setEventName", {"'"}, "", "getEventName", "'"},
      {"setEventName", {"[Viewer]"}, "", "getEventName", "[Viewer]"},
      {"setLoginForUrl", {";not=a comment"}, "", "getLoginForUrl", ";not=a comment"},
      {"setEventName", {"Épreuve d'été <b>&amp;</b> 100%"}, "", "getEventName", "Épreuve d'été <b>&amp;</b> 100%"},
      {"setPasswordForUrl", {"'\"; DROP=1 ]["}, "", "getPasswordForUrl", "'\"; DROP=1 ]["},
      // Line breaks would write INI lines of the caller's choosing: refused, nothing changes.
      {"setPublishUrl", {"http://a/\n[Viewer]\nLoginForUrl=evil"}, kLineBreakRefused, "getLoginForUrl",
       ";not=a comment"},
      {"setEventName", {"x\rPublishUrl=http://evil/"}, kLineBreakRefused, "getEventName",
       "Épreuve d'été <b>&amp;</b> 100%"},
      {"setLoginForUrl", {"a\nb"}, kLineBreakRefused, "getLoginForUrl", ";not=a comment"},
      {"setPasswordForUrl", {"pw\n"}, kLineBreakRefused, "getPasswordForUrl", "'\"; DROP=1 ]["},
      {"getPublishUrl", {}, lLong, "", ""},
      // A missing value is refused; extra arguments are ignored.
      {"setEventName", {}, "error, missing 'name' parameter", "", ""},
      {"setPasswordForUrl", {}, "error, missing 'password' parameter", "", ""},
      {"getEventName", {"extra"}, "Épreuve d'été <b>&amp;</b> 100%", "", ""},
  };
  for (const Step& s : lSteps) {
    EXPECT_EQ(s.mAnswer, Call(lBase, s.mFunction, s.mArgs)) << s.mFunction;
    if (!s.mGetter.empty()) {
      EXPECT_EQ(s.mGot, Call(lBase, s.mGetter)) << s.mFunction << " then " << s.mGetter;
    }
  }
  EXPECT_EQ("error, missing 'url' parameter", Call(lBase, "setPublishUrl", {}, true));

  // The final values, as another INI reader sees the file: the password only as its scrambled hex.
  const std::string lPassword = "Mot de passe: été!";
  ASSERT_EQ("", Call(lBase, "setPasswordForUrl", {lPassword}));
  ASSERT_EQ("", Call(lBase, "setEventName", {"Coupe"}));
  const std::string lIni = cRoot + "Viewer.ini";
  EXPECT_EQ(ScrambledHex(lPassword, "MarlevoView"), IniValue(lIni, "PasswordForUrl"));
  const std::string lHex = IniValue(lIni, "PasswordForUrl");
  EXPECT_EQ(lPassword.size() * 2, lHex.size());
  EXPECT_EQ(std::string::npos, lHex.find_first_not_of("0123456789abcdef")) << lHex;
  EXPECT_EQ(";not=a comment", IniValue(lIni, "LoginForUrl"));
  EXPECT_EQ("Coupe", IniValue(lIni, "EventName"));
  EXPECT_EQ(lLong, IniValue(lIni, "PublishUrl"));
  EXPECT_EQ(0u, Ini().find("; kept\n[Other]\nx=1\n[Viewer]\n"));
  struct stat lStat;
  ASSERT_EQ(0, stat(lIni.c_str(), &lStat));
  EXPECT_EQ(0600u, lStat.st_mode & 0777);

  // Read back after a restart.
  ASSERT_EQ(0, Stop());
  const std::string lAgain = StartAndWait();
  ASSERT_FALSE(lAgain.empty()) << cPage;
  EXPECT_EQ(lPassword, Call(lAgain, "getPasswordForUrl"));
  EXPECT_EQ(";not=a comment", Call(lAgain, "getLoginForUrl"));
  EXPECT_EQ("Coupe", Call(lAgain, "getEventName"));
  EXPECT_EQ(lLong, Call(lAgain, "getPublishUrl"));
  ASSERT_EQ(0, Stop());

  // No password in clear in the log or in any other answer.
  const std::string lLog = Log();
  for (const std::string& lSecret : {lPassword, std::string("s3cr3t pw!"), lLongPassword})
    EXPECT_EQ(std::string::npos, lLog.find(lSecret)) << lSecret;
  EXPECT_NE(std::string::npos, lLog.find("Assertion failed (argc==2)"));
  EXPECT_NE(std::string::npos, lLog.find("Assertion failed (argc==1)"));
}

// Passwords written into the file by hand or under another key.
TEST_F(ViewerRoot, StoredPasswordsAndTheScramblerKeySetting) {
  const std::string lBase = StartAndWait();
  ASSERT_FALSE(lBase.empty()) << cPage;
  const std::string lIni = cRoot + "Viewer.ini";
  struct Case {
    std::string mIni, mPassword;
  } lCases[] = {
      // Stored by an earlier version under the built-in key, and over 99 characters.
      {"[Viewer]\nPasswordForUrl=" + ScrambledHex(std::string(120, 'z'), "MarlevoView") + "\n", std::string(120, 'z')},
      {"[Viewer]\nPasswordForUrl=" + ScrambledHex("abcdefg", "MarlevoView") + "\n", "abcdefg"},
      // Odd length, not hexadecimal, empty.
      {"[Viewer]\nPasswordForUrl=abc\n", ""},
      {"[Viewer]\nPasswordForUrl=zz11\n", ""},
      {"[Viewer]\nPasswordForUrl=\n", ""},
      // A key of the operator's own.
      {"[Viewer]\nPasswordKey=k\nPasswordForUrl=" + ScrambledHex("under k", "k") + "\n", "under k"},
      // An empty key setting means the built-in one.
      {"[Viewer]\nPasswordKey=\nPasswordForUrl=" + ScrambledHex("default", "MarlevoView") + "\n", "default"},
  };
  for (const Case& c : lCases) {
    vtest::WriteFile(lIni, c.mIni);
    EXPECT_EQ(c.mPassword, Call(lBase, "getPasswordForUrl")) << c.mIni;
  }
  // Set under a key of the operator's own: stored under that key, unreadable under the built-in one.
  vtest::WriteFile(lIni, "[Viewer]\nPasswordKey=another key\n");
  ASSERT_EQ("", Call(lBase, "setPasswordForUrl", {"pw123"}));
  EXPECT_EQ(ScrambledHex("pw123", "another key"), IniValue(lIni, "PasswordForUrl"));
  EXPECT_EQ("pw123", Call(lBase, "getPasswordForUrl"));
  vtest::WriteFile(lIni, "[Viewer]\nPasswordForUrl=" + IniValue(lIni, "PasswordForUrl") + "\n");
  EXPECT_NE("pw123", Call(lBase, "getPasswordForUrl"));
  EXPECT_EQ(0, Stop());
}

// docs/web-functions.md lists exactly the Viewer's own functions, each with the argument name that
// its "missing" answer gives.
TEST(ViewerWebFunctionsDocument, ListsEveryFunctionOfTheDispatcherWithItsArgument) {
  const std::vector<vtest::DocumentedWebFunction> lDocumented = vtest::DocumentedWebFunctions("Viewer");
  unsigned lCount = 0;
  const SViewerWebFunction* lTable = ViewerApp_GetWebFunctions(&lCount);
  std::vector<std::string> lNames;
  for (unsigned f = 0; f < lCount; f++) {
    lNames.push_back(lTable[f].mszName);
    std::vector<std::string> lArgs;
    if (lTable[f].miArgc == 2) lArgs.push_back(lTable[f].mszArgName);
    unsigned lFound = 0;
    for (const vtest::DocumentedWebFunction& lEntry : lDocumented) {
      if (lEntry.mName != lTable[f].mszName) continue;
      lFound++;
      EXPECT_EQ(lArgs, lEntry.mArgs) << lEntry.mName;
    }
    EXPECT_EQ(1u, lFound) << lTable[f].mszName;
  }
  for (const vtest::DocumentedWebFunction& lEntry : lDocumented)
    EXPECT_NE(lNames.end(), std::find(lNames.begin(), lNames.end(), lEntry.mName)) << lEntry.mName;
}

}  // namespace
