/*
 * Checks how CURI splits a text into scheme, authority, path, query and fragment, and how it
 * rebuilds c_str() after a part is changed. Most tests parse a literal, read the parts through the
 * getters, change some and compare the rebuilt text. Parameters and Value read the query back in
 * decoded form. The guard and LogCapture track assertions: those a test provokes on purpose are
 * named with Allow, and HasAssertion proves that they were logged. The last test compares the
 * parts with those found by Python's urllib.parse.
 */
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "CURI.h"
#include "VelkorTest.h"

namespace {

std::vector<std::pair<std::string, std::string>> Parameters(CURI& uri) {
  // Walks the parameters through the public lookup of a re-parsed copy of the query text.
  std::vector<std::pair<std::string, std::string>> out;
  _Query_t query;
  // The raw text is emptied first, so that the parse below sees nothing but the text copied from
  // uri.
  query.cpRawQuery->SetUsefulLength(0);
  query.cpRawQuery->AppendString(uri.Query_GetString(), true, 600);
  // Splits cpRawQuery into ciParameters with names and values decoded. It works on the local
  // query, so the caller's URI keeps its own list and text.
  CURI::PublicParseQuery(&query);
  for (infiniteList<_QueryParameter_t>::iterator i = query.ciParameters.begin(); i != query.ciParameters.end(); i++)
    out.emplace_back((*i).mName, (*i).mValue);
  return out;
}

std::string Value(CURI& uri, const char* name) {
  char out[100];
  // A missing name is reported here, and the lookup then leaves an empty string, so the return
  // below still has terminated text.
  EXPECT_EQ(uri.Query_GetValueFromName(name, out, sizeof out), VELKORERR_Success) << name;
  return out;
}

}  // namespace

TEST(URI, TransportFormsSplitIntoSchemeAuthorityAndParameters) {
  vtest::NoUnexpectedAssertions guard;
  CURI tcp("tcp://192.168.1.10:2008?netinterface=192.168.1.2");
  EXPECT_STREQ(tcp.GetSchemeString(), "tcp");
  ASSERT_EQ(tcp.Scheme_GetNumProtocols(), 1u);
  EXPECT_STREQ(tcp.Scheme_GetHighestProtocol(), "tcp");
  EXPECT_STREQ(tcp.Hierpart_GetAuthorityString(), "192.168.1.10:2008");
  EXPECT_STREQ(tcp.Hierpart_GetAddress(), "192.168.1.10");
  EXPECT_STREQ(tcp.Hierpart_GetPort(), "2008");
  EXPECT_STREQ(tcp.Hierpart_GetPathString(), "");
  // With no "/" after the authority the path is empty and has no levels at all, not one empty
  // level.
  EXPECT_EQ(tcp.Hierpart_GetNbPathLevels(), 0u);
  EXPECT_EQ(Value(tcp, "netinterface"), "192.168.1.2");
  EXPECT_STREQ(tcp.c_str(), "tcp://192.168.1.10:2008?netinterface=192.168.1.2");

  CURI udp("udp://239.1.1.1:5000?netinterface=10.0.0.2&bindport=5001");
  auto params = Parameters(udp);
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(params[0], std::make_pair(std::string("netinterface"), std::string("10.0.0.2")));
  EXPECT_EQ(params[1], std::make_pair(std::string("bindport"), std::string("5001")));
  EXPECT_EQ(Value(udp, "bindport"), "5001");
  EXPECT_STREQ(udp.c_str(), "udp://239.1.1.1:5000?netinterface=10.0.0.2&bindport=5001");
}

// Parsing an absent query still yields one parameter with an empty name and value. It shows in the
// text only through separators: ahead of "x" it adds none, giving "x=1", but sorted behind it
// leaves the trailing "&" of "x=1&".
TEST(URI, QueryWithoutMarkHoldsOneEmptyParameterThatSortsLast) {
  vtest::NoUnexpectedAssertions guard;
  CURI uri("tcp://host:1");
  auto params = Parameters(uri);
  ASSERT_EQ(params.size(), 1u);
  EXPECT_EQ(params[0], std::make_pair(std::string(), std::string()));
  EXPECT_STREQ(uri.Query_GetString(), "");

  EXPECT_EQ(uri.Query_AddParameter("x", "1"), VELKORERR_Success);
  EXPECT_STREQ(uri.Query_GetString(), "x=1");
  EXPECT_STREQ(uri.c_str(), "tcp://host:1?x=1");
  uri.SortQueryParameters();
  EXPECT_STREQ(uri.Query_GetString(), "x=1&");

  // Adding a name again replaces it (first occurrence) and appends it at the end.
  CURI two("udp://h:2?a=1&b=2");
  two.Query_AddParameter("a", "3");
  EXPECT_STREQ(two.Query_GetString(), "b=2&a=3");
  // A null value is written as the bare name, without "=". A null name, by contrast, is refused.
  two.Query_AddParameter("c", nullptr);
  EXPECT_STREQ(two.Query_GetString(), "b=2&a=3&c");
  two.Query_RemoveParameter("a");
  EXPECT_STREQ(two.c_str(), "udp://h:2?b=2&c");
  two.Query_RemoveParameter("absent");
  EXPECT_STREQ(two.c_str(), "udp://h:2?b=2&c");
  // Removing every parameter takes the "?" away too.
  two.Query_RemoveAll();
  EXPECT_STREQ(two.c_str(), "udp://h:2");
}

TEST(URI, QueryTextRoundTripsEmptySegmentsAndEncodedValues) {
  vtest::NoUnexpectedAssertions guard;
  CURI uri("udp://h:1?a=1&&b=2");
  uri.Query_AddParameter("z", "0");
  uri.Query_RemoveParameter("z");  // forces a rebuild of the query text
  // The segment between the two "&" is kept as an empty parameter, so a rebuild does not join its
  // neighbours.
  EXPECT_STREQ(uri.Query_GetString(), "a=1&&b=2");

  CURI value("tcp://h:1");
  // Drops the empty parameter that a URI without a query starts with, so that "v" is the only one.
  value.Query_RemoveAll();
  value.Query_AddParameter("v", "a b&c");
  // The "&" within the value has to be escaped, or the next parse would end the value at "a b" and
  // take "c" for another parameter.
  EXPECT_STREQ(value.Query_GetString(), "v=a%20b%26c");
  CURI reread(value.c_str());
  EXPECT_EQ(Value(reread, "v"), "a b&c");

  // Sorting by name, byte order; nothing moves: the text is left alone.
  CURI sorted("tcp://h:1?b=2&a=1&B=0");
  sorted.SortQueryParameters();
  // Upper-case letters come before lower-case ones in byte order, so "B" is first.
  EXPECT_STREQ(sorted.Query_GetString(), "B=0&a=1&b=2");
  CURI inOrder("tcp://h:1?a=%41");
  inOrder.SortQueryParameters();
  // A rebuild would decode %41 and write "a=A". The unchanged escape shows that sorting a list
  // already in order does not touch the text.
  EXPECT_STREQ(inOrder.Query_GetString(), "a=%41");
}

// The minimum length keeps a drive letter from being read as a scheme. With one or two characters
// before the colon, the whole text becomes the path.
TEST(URI, SchemeNeedsThreeCharactersBeforeColonSlash) {
  vtest::NoUnexpectedAssertions guard;
  // A path that does not begin with "/", such as C:/data/file.bin, sets off this assertion and is
  // still accepted.
  guard.Allow("*p=='/'");
  struct Case {
    const char* text;
    const char* scheme;
    const char* authority;
    const char* path;
  } cases[] = {
      {"C:/data/file.bin", "", "", "C:/data/file.bin"},
      {"ws://host", "", "", "ws://host"},
      {"abc://host/x", "abc", "host", "/x"},
      {"file:///C:/dir/f.txt", "file", "", "/C:/dir/f.txt"},
  };
  for (const Case& c : cases) {
    CURI uri(c.text);
    EXPECT_STREQ(uri.GetSchemeString(), c.scheme) << c.text;
    EXPECT_STREQ(uri.Hierpart_GetAuthorityString(), c.authority) << c.text;
    EXPECT_STREQ(uri.Hierpart_GetPathString(), c.path) << c.text;
    EXPECT_STREQ(uri.c_str(), c.text);
  }
}

// The leading slash goes only when exactly one letter and a colon follow it. "/d:" becomes "d:",
// while "/ab:/x" stays whole because two letters stand before its colon.
TEST(URI, PathForOSDropsTheSlashOnlyBeforeADrive) {
  vtest::NoUnexpectedAssertions guard;
  struct Case {
    const char* text;
    const char* forOS;
  } cases[] = {
      {"file:///C:/dir/f.txt", "C:/dir/f.txt"},
      {"file:///d:", "d:"},
      {"file:///var/lib/a:b/f", "/var/lib/a:b/f"},  // a ":" elsewhere is part of a Linux path
      {"file:///tmp/x.bin", "/tmp/x.bin"},
      {"file:///ab:/x", "/ab:/x"},
  };
  for (const Case& c : cases) {
    CURI uri(c.text);
    EXPECT_STREQ(uri.Hierpart_GetPathStringForOS(), c.forOS) << c.text;
  }
}

TEST(URI, ProtocolsAndPathLevels) {
  vtest::NoUnexpectedAssertions guard;
  // Dots separate the protocols. In the path, the first and the last slash open no level of their
  // own, but the doubled one does, so "/a//b/" has the levels "a", "" and "b".
  CURI uri("a.b.c://h/a//b/");
  ASSERT_EQ(uri.Scheme_GetNumProtocols(), 3u);
  EXPECT_STREQ(uri.Scheme_GetProtocol(0), "a");
  EXPECT_STREQ(uri.Scheme_GetProtocol(2), "c");
  ASSERT_EQ(uri.Hierpart_GetNbPathLevels(), 3u);
  EXPECT_STREQ(uri.Hierpart_GetPathLevel(0), "a");
  EXPECT_STREQ(uri.Hierpart_GetPathLevel(1), "");
  EXPECT_STREQ(uri.Hierpart_GetPathLevel(2), "b");

  // The highest protocol is the leftmost, so "a" is removed and c_str() is rebuilt with the rest
  // unchanged.
  uri.Scheme_RemoveHighestProtocol();
  EXPECT_STREQ(uri.GetSchemeString(), "b.c");
  EXPECT_STREQ(uri.c_str(), "b.c://h/a//b/");

  uri.Hierpart_SetPathString("x/y");  // not starting with "/": asserted, its first character skipped
  ASSERT_EQ(uri.Hierpart_GetNbPathLevels(), 2u);
  EXPECT_STREQ(uri.Hierpart_GetPathLevel(1), "y");
  // The rebuilt text has a slash between the authority and a path that was given without one.
  EXPECT_STREQ(uri.c_str(), "b.c://h/x/y");

  // Past the end: the list's assertion, and null.
  vtest::LogCapture log;
  EXPECT_EQ(uri.Scheme_GetProtocol(5), nullptr);
  EXPECT_TRUE(log.HasAssertion("index < currentSize"));
  // These name the assertions set off by the calls above, and so have to come before the guard
  // goes out of scope.
  guard.Allow("index < currentSize");
  guard.Allow("elem");
  guard.Allow("*p=='/'");
}

// Address and port are kept apart, and the authority is put together again whenever one of them is
// set. The query is untouched by this.
TEST(URI, AuthoritySetters) {
  vtest::NoUnexpectedAssertions guard;
  CURI uri("tcp://host?n=1");
  EXPECT_STREQ(uri.Hierpart_GetPort(), "");
  uri.Hierpart_SetPort("80");
  EXPECT_STREQ(uri.Hierpart_GetAuthorityString(), "host:80");
  EXPECT_STREQ(uri.c_str(), "tcp://host:80?n=1");
  uri.Hierpart_SetAddress("10.0.0.1");
  EXPECT_STREQ(uri.c_str(), "tcp://10.0.0.1:80?n=1");
  uri.Hierpart_SetPort("");
  EXPECT_STREQ(uri.Hierpart_GetAuthorityString(), "10.0.0.1:");
  uri.Hierpart_SetAddress("h2");
  EXPECT_STREQ(uri.Hierpart_GetAuthorityString(), "h2");
  uri.Hierpart_SetAuthorityString("a:1");
  // Setting the whole authority works the other way round and splits it into address and port
  // again.
  EXPECT_STREQ(uri.Hierpart_GetAddress(), "a");
  EXPECT_STREQ(uri.c_str(), "tcp://a:1?n=1");
  // A host longer than the 199 characters of a built authority is cut, never overflows.
  std::string longHost(400, 'h');
  uri.Hierpart_SetAddress(longHost.c_str());
  EXPECT_EQ(strlen(uri.Hierpart_GetAuthorityString()), 199u);
}

TEST(URI, FragmentAndDecodedHierpart) {
  vtest::NoUnexpectedAssertions guard;
  CURI uri("http://h:8/a%20b?q=1#frag%20x");
  EXPECT_STREQ(uri.Hierpart_GetPathString(), "/a b");
  EXPECT_STREQ(uri.Query_GetString(), "q=1");
  // The path is decoded while parsing and c_str() shows it decoded, so "%20" comes back as a blank
  // there. The fragment keeps its escape as written.
  EXPECT_STREQ(uri.c_str(), "http://h:8/a b?q=1#frag%20x");
  // The first "?" starts the query even after a "#".
  CURI late("http://h/p#f?x");
  EXPECT_STREQ(late.Query_GetString(), "x");
  // With the query cut off at the "?", the "#f" before it stays in the path and is not a fragment.
  EXPECT_STREQ(late.Hierpart_GetPathString(), "/p#f");
  EXPECT_STREQ(late.c_str(), "http://h/p#f?x");
}

TEST(URI, EqualsWithAndWithoutQuery) {
  vtest::NoUnexpectedAssertions guard;
  CURI a("udp://h:1?x=1&y=2");
  CURI b("udp://h:1?y=2&x=1");
  CURI c("udp://h:1?y=3&x=1");
  CURI d("udp://h:2?x=1&y=2");
  // The second argument says whether queries count. Parameters are compared without regard to
  // their order, so x=1&y=2 equals y=2&x=1.
  EXPECT_TRUE(a.equals(&b, true));
  EXPECT_FALSE(a.equals(&c, true));
  EXPECT_TRUE(a.equals(&c, false));
  // Leaving the query out does not relax the rest: the ports 1 and 2 still make these differ.
  EXPECT_FALSE(a.equals(&d, false));
}

TEST(URI, EncodeAndDecodeTable) {
  vtest::NoUnexpectedAssertions guard;
  struct Case {
    const char* in;
    bool separators;
    const char* encoded;
    int escapes;
  } cases[] = {
      {"abcXYZ019!'()*-._", false, "abcXYZ019!'()*-._", 0},
      {"$&+,;=?@ \"<>#%{}|^~[]`", false, "%24%26%2B%2C%3B%3D%3F%40%20%22%3C%3E%23%25%7B%7D%7C%5E%7E%5B%5D%60", 22},
      {"/:\\", false, "/:\\", 0},
      {"/:\\", true, "%2F%3A%5C", 3},
      {"\x01\x7f\xc3\xa9", false, "%01%7F%C3%A9", 4},
  };
  for (const Case& c : cases) {
    char out[200];
    // The last argument decides whether "/", ":" and "\" are escaped as well. The result is the
    // number of escapes written, not a length: the four bytes of the last case give 4, since each
    // byte outside ASCII is escaped by itself.
    EXPECT_EQ(CURI::encodeURIComponent(c.in, out, sizeof out, false, c.separators), c.escapes) << c.in;
    EXPECT_STREQ(out, c.encoded);
    char back[200];
    // Decoding must report as many escapes as encoding wrote, which ties the two directions
    // together.
    EXPECT_EQ(CURI::decodeURIComponent(out, back, sizeof back), c.escapes);
    EXPECT_STREQ(back, c.in);
  }
  // Decoding in place, lower-case digits, a lone "%" at the end, a short escape.
  char text[] = "a%2fb%2Fc%";
  // An escape shrinks from three characters to one, so the write position never passes the read
  // position and one buffer can serve for both. The lone "%" is copied and not counted.
  EXPECT_EQ(CURI::decodeURIComponent(text, text, sizeof text), 2);
  EXPECT_STREQ(text, "a/b/c%");
  char shortEscape[8];
  CURI::decodeURIComponent("%4g!", shortEscape, sizeof shortEscape);
  // "g" is no hexadecimal digit: the value comes from the "4" alone, the "g" is consumed with the
  // escape, and reading goes on at "!".
  EXPECT_STREQ(shortEscape, "\x04!");
}

TEST(URI, TooSmallOutputsAreCutAndTerminated) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("!libEncodeURIComponentCancelAssertUnsufficientBufferSpace");
  guard.Allow("!libDecodeURIComponentCancelAssertUnsufficientBufferSpace");
  vtest::LogCapture log;
  char out[6];
  // Filling the buffer shows that the terminator is written by the call and was not there by
  // chance.
  memset(out, 'Z', sizeof out);
  CURI::encodeURIComponent("ab cd", out, sizeof out, false, false);  // "ab%20cd" does not fit
  // Five characters and the terminator fill the six bytes exactly.
  EXPECT_STREQ(out, "ab%20");
  EXPECT_TRUE(log.HasAssertion("!libEncodeURIComponentCancelAssertUnsufficientBufferSpace"));
  char exact[4];
  CURI::encodeURIComponent("a b", exact, sizeof exact, false, false);  // "a%20" leaves no room
  // "a%20" needs five bytes with its terminator and four are given, so the escape is left out
  // whole instead of being cut to "%2".
  EXPECT_STREQ(exact, "a");
  char decoded[3];
  CURI::decodeURIComponent("abc", decoded, sizeof decoded);
  EXPECT_STREQ(decoded, "ab");
  EXPECT_TRUE(log.HasAssertion("!libDecodeURIComponentCancelAssertUnsufficientBufferSpace"));
}

TEST(URI, OversizedTextsStayWithinTheirFields) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("(size_t)lPos < PARAMETER_MAX_NAME_LENGTH");
  guard.Allow("!libDecodeURIComponentCancelAssertUnsufficientBufferSpace");
  guard.Allow("!libEncodeURIComponentCancelAssertUnsufficientBufferSpace");
  guard.Allow("strlen(lpParameter->mValue)<outBufferSize");
  guard.Allow("outBufferSize>0");
  vtest::LogCapture log;
  std::string longName(150, 'n');
  std::string longValue(300, 'v');
  std::string text = "tcp://" + std::string(700, 'h') + "?" + longName + "=" + longValue;
  CURI uri(text.c_str());
  // The 700-character host alone exceeds what a URI can hold, so the stored text ends at 599
  // characters.
  EXPECT_EQ(strlen(uri.c_str()), 599u);
  CURI query(("tcp://h:1?" + longName + "=1&v=" + longValue).c_str());
  EXPECT_TRUE(log.HasAssertion("(size_t)lPos < PARAMETER_MAX_NAME_LENGTH"));
  char small[10];
  EXPECT_EQ(query.Query_GetValueFromName("v", small, sizeof small), VELKORERR_Success);
  // A value too long for the caller's buffer still counts as found: nine characters and the
  // terminator fill the ten bytes, and the assertion records the cut.
  EXPECT_STREQ(small, "vvvvvvvvv");
  EXPECT_TRUE(log.HasAssertion("strlen(lpParameter->mValue)<outBufferSize"));
  char none[1] = {'x'};
  // With size 0 there is no room even for a terminator, so the "x" must survive. With room, as
  // below, a name that is not found gives an empty string.
  EXPECT_EQ(query.Query_GetValueFromName("absent", none, 0), VELKORERR_Failure);
  EXPECT_EQ(none[0], 'x');
  EXPECT_TRUE(log.HasAssertion("outBufferSize>0"));
  char out[8] = "x";
  EXPECT_EQ(query.Query_GetValueFromName("absent", out, sizeof out), VELKORERR_Failure);
  EXPECT_STREQ(out, "");
}

// A null name is refused before anything is changed, so the text is the same after both calls.
TEST(URI, MissingNamesAreAssertedAndChangeNothing) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("Name");
  guard.Allow("aName");
  vtest::LogCapture log;
  CURI uri("tcp://h:1?a=1");
  EXPECT_EQ(uri.Query_AddParameter(nullptr, "1"), VELKORERR_Failure);
  EXPECT_EQ(uri.Query_RemoveParameter(nullptr), VELKORERR_Failure);
  EXPECT_TRUE(log.HasAssertion("Name"));
  EXPECT_TRUE(log.HasAssertion("aName"));
  EXPECT_STREQ(uri.c_str(), "tcp://h:1?a=1");
}

// The system's own URI forms, read by Python's urllib.parse as an outside reference.
TEST(URI, AgreesWithPythonUrllibOnTheSystemForms) {
  // The script runs once for all texts, and its output is matched to them by position. The
  // reference list holds only forms on which both parsers are expected to agree.
  vtest::NoUnexpectedAssertions guard;
  vtest::TempDir dir;
  const std::string reference = dir.File("uri_reference.py");
  const char* texts[] = {
      "tcp://192.168.1.10:2008?netinterface=192.168.1.2",
      "tcp://0.0.0.0:5132?netinterface=127.0.0.1",
      "udp://255.255.255.255:32?netinterface=10.0.0.2&bindport=30",
      "udp://239.1.1.1:5000?netinterface=10.0.0.2&bindport=5001",
      "file:///C:/dir/f.txt",
      "file:///tmp/frames.bin",
      "udp://h:1?v=a%20b%26c&x=",
  };
  // One interpreter for every text: a block of lines each, ended by "--".
  const std::string script =
      "import sys, urllib.parse as u\n"
      "for a in sys.argv[1:]:\n"
      "  s = u.urlsplit(a)\n"
      "  print(s.scheme); print(s.netloc); print(s.hostname or ''); print(s.port or '')\n"
      "  print(s.path); print(s.fragment)\n"
      "  for n, v in u.parse_qsl(s.query, keep_blank_values=True): print(n + '=' + v)\n"
      "  print('--')\n";
  // For each text the script prints six fixed lines (scheme, authority, host, port, path,
  // fragment), then one "name=value" line per parameter, so the parameters start at index 6.
  vtest::WriteFile(reference, script);
  std::string arguments;
  for (const char* text : texts) arguments += " " + vtest::ShellQuote(text);
  int status = -1;
  const std::string out = vtest::RunCommand("python3 " + vtest::ShellQuote(reference) + arguments, &status);
  ASSERT_EQ(status, 0) << out;
  // Each "--" opens a new block, so one empty block is left after the last text and the count is
  // one more than the number of texts.
  std::vector<std::vector<std::string>> blocks(1);
  size_t start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = out.substr(start, nl - start);
    if (line == "--") {
      blocks.emplace_back();
    } else {
      blocks.back().push_back(line);
    }
  }
  ASSERT_EQ(blocks.size(), std::size(texts) + 1) << out;
  for (size_t i = 0; i < std::size(texts); ++i) {
    const char* text = texts[i];
    const std::vector<std::string>& lines = blocks[i];
    // Keeps the fixed indexes 0 to 5 and the start of the parameter range within the block.
    ASSERT_GE(lines.size(), 6u) << out;

    CURI uri(text);
    EXPECT_EQ(uri.GetSchemeString(), lines[0]) << text;
    EXPECT_EQ(uri.Hierpart_GetAuthorityString(), lines[1]) << text;
    EXPECT_EQ(uri.Hierpart_GetAddress(), lines[2]) << text;
    EXPECT_EQ(uri.Hierpart_GetPort(), lines[3]) << text;
    EXPECT_EQ(uri.Hierpart_GetPathString(), lines[4]) << text;
    std::vector<std::string> mine;
    // CURI reports an empty parameter where there is no query and parse_qsl reports nothing, so
    // entirely empty pairs are left out. A pair like "x=" has a name and stays.
    for (auto& p : Parameters(uri))
      if (!p.first.empty() || !p.second.empty()) mine.push_back(p.first + "=" + p.second);
    EXPECT_EQ(mine, std::vector<std::string>(lines.begin() + 6, lines.end())) << text;
    EXPECT_STREQ(uri.c_str(), text);
  }
}
