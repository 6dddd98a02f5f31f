// Parser: results, recorded messages with their lines, the tree it builds, and hostile input.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "CBuffer.h"
#include "VelkorTest.h"
#include "XmlTestUtil.h"

using xtest::Dump;
using xtest::Messages;

namespace {

const char* kDecl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";

// A dynamic_cast of a null pointer gives null, so a missing child and a child of another type both
// yield the placeholder. The comparison then fails with readable text instead of crashing.
std::string Text(CXmlNode* node) {
  CXmlTextNode* text = dynamic_cast<CXmlTextNode*>(node);
  return text ? text->getData() : "<not a text node>";
}

// Joins type and text in recorded order, so comparing the vectors also checks the sequence of the
// messages. The line numbers are dropped here; MessageLines checks those.
std::vector<std::string> MessageTexts(CXmlDocument* doc) {
  std::vector<std::string> texts;
  for (const auto& m : Messages(doc)) texts.push_back(m.type + ": " + m.text);
  return texts;
}

}  // namespace

// Uses both quote styles and one entity reference, then checks the values, the parent and owner
// links and the written form together.
TEST(XmlParser, WellFormedDocument) {
  vtest::NoUnexpectedAssertions guard;
  CXmlParser parser;
  // The temporary string lives until the end of this full expression, which covers the whole call
  // to the parser.
  ASSERT_EQ(parser.parseFromString((std::string(kDecl) + "<r a='1' b=\"x&lt;y\"><c>t</c><e/></r>").c_str()), XMLERR_Ok);
  CXmlDocument* doc = parser.getDocument();
  EXPECT_TRUE(Messages(doc).empty());
  // Called with null, these accessors read and leave the value alone. The declaration has no
  // standalone part, and that shows as a null result.
  EXPECT_STREQ(doc->version(nullptr), "1.0");
  EXPECT_STREQ(doc->encoding(nullptr), "utf-8");
  EXPECT_EQ(doc->standalone(nullptr), nullptr);
  CXmlElement* root = doc->documentElement(nullptr);
  EXPECT_STREQ(root->nodeName(), "r");
  EXPECT_STREQ(root->getAttribute("b"), "x<y");
  EXPECT_EQ(root->attributes()->front()->parentNode(), root);
  EXPECT_EQ(root->firstChild()->parentNode(), root);
  EXPECT_EQ(root->firstChild()->ownerDocument(), doc);
  // The writer picks its own form: a='1' comes back in double quotes, the decoded < is escaped
  // again, and each child gets its own indented line.
  EXPECT_EQ(Dump(doc), "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n<r a=\"1\" b=\"x&lt;y\">\r\n  <c>t</c>\r\n  <e/>\r\n</r>\r\n");
}

TEST(XmlParser, Declarations) {
  vtest::NoUnexpectedAssertions guard;
  struct Case {
    const char* text;
    // The result does not follow from the messages alone: version 1.1 records a warning yet
    // returns XMLERR_Ok, while a missing declaration also records a warning and returns
    // XMLERR_Warning.
    XMLERR result;
    // Order matters: a specific complaint comes first, then the general ones it leads to, such as
    // "Missing quote to start VersionInfo" before "Missing prolog".
    std::vector<std::string> messages;
    // Null means that no encoding was stored. The row with encoding='utf-8" still expects utf-8,
    // because the name is kept even though the wrong closing quote fails the declaration.
    const char* encoding;
  } cases[] = {
      {"<?xml version=\"1.1\"?><r/>", XMLERR_Ok,
       {"warning: This XML Parser only parses 1.0 document, version ignored"}, nullptr},
      {"<?xml version='1.0' encoding='ISO-8859-1'?><r/>", XMLERR_Warning,
       {"error: Unsupported encoding type", "warning: Prolog SHOULD start with an XML Declaration"}, "ISO-8859-1"},
      {"<?xml version='1.0' encoding='UTF-8' standalone='yes' ?><r/>", XMLERR_Ok, {}, "UTF-8"},
      {"<r/>", XMLERR_Warning, {"warning: Prolog SHOULD start with an XML Declaration"}, nullptr},
      {"<?xml-stylesheet href='a'?><r/>", XMLERR_Warning, {"warning: Prolog SHOULD start with an XML Declaration"}, nullptr},
      {"<?xml encoding='utf-8'?><r/>", XMLERR_Error,
       {"error: Cannot read version attribute from XML Declaration", "error: Missing prolog"}, nullptr},
      {"<?xml version=1.0?><r/>", XMLERR_Error,
       {"error: Missing quote to start VersionInfo", "error: Cannot read version attribute from XML Declaration",
        "error: Missing prolog"}, nullptr},
      {"<?xml version?><r/>", XMLERR_Error,
       {"error: version attribute syntax error", "error: Cannot read version attribute from XML Declaration",
        "error: Missing prolog"}, nullptr},
      {"<?xml version='2.0'?><r/>", XMLERR_Error,
       {"error: version number syntax error", "error: Cannot read version attribute from XML Declaration",
        "error: Missing prolog"}, nullptr},
      {"<?xml version='1.0\"?><r/>", XMLERR_Error,
       {"error: Missing quote to end VersionInfo", "error: Cannot read version attribute from XML Declaration",
        "error: Missing prolog"}, nullptr},
      {"<?xml version='1.0' encoding=utf-8?><r/>", XMLERR_Error,
       {"error: Missing quote to start EncodingDecl", "error: Missing prolog"}, nullptr},
      {"<?xml version='1.0' encoding='-x'?><r/>", XMLERR_Error,
       {"error: Missing A-Za-z to start EncName", "error: Missing prolog"}, nullptr},
      {"<?xml version='1.0' encoding='utf-8\"?><r/>", XMLERR_Error,
       {"error: Missing quote to end EncodingDecl", "error: Missing prolog"}, "utf-8"},
      {"<?xml version='1.0' standalone=yes?><r/>", XMLERR_Error,
       {"error: Missing quote to start SDDecl", "error: Missing prolog"}, nullptr},
      {"<?xml version='1.0' standalone='maybe'?><r/>", XMLERR_Error,
       {"error: Expecting 'yes' or 'no'", "error: Missing prolog"}, nullptr},
      {"<?xml version='1.0' standalone='no\"?><r/>", XMLERR_Error,
       {"error: Missing quote to end SDDecl", "error: Missing prolog"}, nullptr},
      {"<?xml version='1.0' <r/>", XMLERR_Error, {"error: Unterminated XML Decl", "error: Missing prolog"}, nullptr},
  };
  for (const Case& c : cases) {
    // Each case gets a new parser. Parsing again while a document is still held raises the
    // assertion cXmlDocument==NULL, which the guard does not allow here.
    CXmlParser parser;
    EXPECT_EQ(parser.parseFromString(c.text), c.result) << c.text;
    CXmlDocument* doc = parser.getDocument();
    EXPECT_EQ(MessageTexts(doc), c.messages) << c.text;
    // EXPECT_STREQ accepts two null pointers as equal and treats null and "" as different, so the
    // null rows need no branch of their own.
    EXPECT_STREQ(doc->encoding(nullptr), c.encoding) << c.text;
    // The error rows all fail inside the declaration, so <r/> never becomes the root. The document
    // then holds an element of this name, and callers still get a root to look at.
    if (c.result == XMLERR_Error) {
      EXPECT_STREQ(doc->documentElement(nullptr)->nodeName(), "noDocumentElementNodeError");
    }
  }
}

// Tells apart faults that end the parse from those it can carry on after: an unterminated comment
// or CDATA section gives XMLERR_Error, while a bad reference or an unterminated instruction gives
// only XMLERR_Warning.
TEST(XmlParser, ContentErrors) {
  vtest::NoUnexpectedAssertions guard;
  struct Case {
    const char* body;  // after the declaration
    XMLERR result;
    // The type "error" appears even where the result is XMLERR_Warning. An empty list does not
    // mean success either: an unclosed element, an empty body and <r/ > all fail without a
    // message.
    std::vector<std::string> messages;
  } cases[] = {
      {"<r></x>", XMLERR_Error, {"error: Found closing tag that does not match opening one"}},
      {"<r/>junk", XMLERR_Warning, {"error: Garbage data found after document element"}},
      {"<r/><!-- fine --> <?pi ok?>", XMLERR_Ok, {}},
      {"<r><!-- open</r>", XMLERR_Error, {"error: Unterminated comment"}},
      {"<r><![CDATA[open</r>", XMLERR_Error, {"error: Unterminated CDATA Section"}},
      {"<r><?pi open</r>", XMLERR_Warning, {"error: Unterminated PI"}},
      {"<r><?xml version='1.0'?></r>", XMLERR_Error, {"error: Unexpected XML Declaration at this location"}},
      {"<r><1/></r>", XMLERR_Error, {"error: Expecting name"}},
      {"<r a='1'", XMLERR_Error, {"error: Unterminated Tag Start"}},
      {"<r a=1/>", XMLERR_Error, {"error: Missing quote to start attribute", "error: Unterminated Tag Start"}},
      {"<r a='1/>", XMLERR_Error, {"error: Missing quote to end attribute", "error: Unterminated Tag Start"}},
      {"<r a='&#;'/>", XMLERR_Warning, {"error: Invalid character reference"}},
      {"<r>&#x;</r>", XMLERR_Warning, {"error: Invalid character reference"}},
      {"<r>&#65</r>", XMLERR_Warning, {"error: Unterminated character reference"}},
      {"<r>&lt</r>", XMLERR_Warning, {"error: Unterminated entity reference"}},
      {"<r>&ltx;</r>", XMLERR_Warning, {"error: Unknown entity reference"}},
      {"<r>a & b</r>", XMLERR_Warning, {"error: Unknown reference type"}},
      {"<r>&#x110000;</r>", XMLERR_Warning,
       {"error: Out of range character reference. Max 65535", "error: Unknown reference type"}},
      {"<r>&#xD800;</r>", XMLERR_Warning,  // a surrogate is no character
       {"error: Out of range character reference. Max 65535", "error: Unknown reference type"}},
      {"<!DOCTYPE r><r/>", XMLERR_Ok, {}},
      {"<!DOCTYPE r [<!ENTITY e 'x'>]><r/>", XMLERR_Error, {"error: Unterminated DOCTYPE", "error: Expecting name"}},
      {"<r><a>", XMLERR_NotMatched, {}},
      {"", XMLERR_NotMatched, {}},
      {"<r/ >", XMLERR_Error, {}},
  };
  for (const Case& c : cases) {
    CXmlParser parser;
    std::string text = std::string(kDecl) + c.body;
    EXPECT_EQ(parser.parseFromString(text.c_str()), c.result) << c.body;
    EXPECT_EQ(MessageTexts(parser.getDocument()), c.messages) << c.body;
  }
}

// Without a start tag the result is XMLERR_NotMatched, not XMLERR_Error. The substitute root's
// name tells which way it went: 1 for text in place of the tag, 2 for an end tag in its place.
TEST(XmlParser, MissingRootStartTag) {
  struct Case {
    const char* text;
    const char* rootName;
  } cases[] = {
      {"<?xml version='1.0'?>hello", "startElementError1"},
      {"<?xml version='1.0'?></r>", "startElementError2"},
  };
  for (const Case& c : cases) {
    CXmlParser parser;
    EXPECT_EQ(parser.parseFromString(c.text), XMLERR_NotMatched);
    EXPECT_STREQ(parser.getDocument()->documentElement(nullptr)->nodeName(), c.rootName);
  }
  // A message recorded before the root existed: that root takes the parsed name.
  CXmlParser parser;
  EXPECT_EQ(parser.parseFromString("<?xml version='1.0' encoding='latin1'?><r/>"), XMLERR_Warning);
  EXPECT_STREQ(parser.getDocument()->documentElement(nullptr)->nodeName(), "r");
}

// White space may stand before > or />, and a line feed may part the name from an attribute. A
// space between / and > is refused, as the last row of ContentErrors shows.
TEST(XmlParser, StartTags) {
  vtest::NoUnexpectedAssertions guard;
  for (const char* body : {"<r a='1' />", "<r a='1' ></r>", "<r\na='1'\t/>"}) {
    CXmlParser parser;
    ASSERT_EQ(parser.parseFromString((std::string(kDecl) + body).c_str()), XMLERR_Ok) << body;
    EXPECT_EQ(parser.getDocument()->documentElement(nullptr)->attributes()->count(), 1) << body;
  }
}

TEST(XmlParser, TextNodesAndReferences) {
  vtest::NoUnexpectedAssertions guard;
  CXmlParser parser;
  // The overall result is a warning because of <c> and <d> alone; the other elements hold valid
  // content. Parsing still reaches the end, so every element can be inspected.
  ASSERT_EQ(parser.parseFromString(
                (std::string(kDecl) + "<r><a>x &amp; y</a><b>&#65;&#x41;&#300;</b><c>&#1114112;z</c><d>&ltx;</d>"
                                      "<e><![CDATA[<raw>]]><!--c--><?p i?>t</e></r>")
                    .c_str()),
            XMLERR_Warning);
  CXmlElement* root = parser.getDocument()->documentElement(nullptr);
  // Each name looked up occurs once in the input, so the front of the list is the element meant.
  auto element = [&](const char* name) { return parser.getDocument()->getElementsByTagName(name)->front(); };
  CXmlElement* a = element("a");
  // The reference after plain text opens a second node, which then also takes the text behind it:
  // "x " and "& y". Code that wants the whole text of an element must join its children.
  ASSERT_EQ(a->childNodes()->count(), 2);
  EXPECT_EQ(Text(a->firstChild()), "x ");
  EXPECT_EQ(Text(a->lastChild()), "& y");
  // Written out, the two nodes leave no seam between them.
  EXPECT_EQ(Dump(a, false, -1), "<a>x &amp; y</a>");
  // The three references in a row share one node. 300 is 0x12C: its upper bits 4 give the lead
  // byte C4, its lower six bits 2C give AC.
  EXPECT_EQ(xtest::Hex(Text(element("b")->firstChild())), xtest::Hex("AA\xC4\xAC"));  // U+012C in UTF-8
  // 1114112 is 0x110000, one above the highest code point, so the reference stays as written. The
  // unknown entity below is treated differently: it loses its & and ; and only the name remains.
  EXPECT_EQ(Text(element("c")->firstChild()), "&#1114112;z");
  EXPECT_EQ(Text(element("d")->firstChild()), "ltx");
  CXmlElement* e = element("e");
  // Two children, not four: the section has its own node, while the comment, the instruction and
  // the "t" run together in one text node.
  ASSERT_EQ(e->childNodes()->count(), 2);
  EXPECT_EQ(std::string(static_cast<CDataSectionNode*>(e->firstChild())->getData()), "<raw>");
  // Comments and processing instructions inside an element become text.
  EXPECT_EQ(Text(e->lastChild()), "<!--c--><?p i?>t");
  (void)root;
}

// The first two values are 2^32 + 65, so 32-bit arithmetic would wrap them to 65 and yield "A".
// The third exceeds 64 bits as well, and the last is the first value above the Unicode range.
TEST(XmlParser, CharacterReferencesDoNotWrap) {
  vtest::NoUnexpectedAssertions guard;
  for (const char* reference : {"&#4294967361;", "&#x100000041;", "&#99999999999999999999;", "&#x110000;"}) {
    CXmlParser parser;
    std::string text = std::string(kDecl) + "<r>" + reference + "</r>";
    EXPECT_EQ(parser.parseFromString(text.c_str()), XMLERR_Warning) << reference;
    EXPECT_TRUE(xtest::HasMessage(parser.getDocument(), "error", "Out of range character reference. Max 65535"));
    // The refused reference must survive character for character, so the reader of the tree can
    // see what the input said.
    EXPECT_EQ(Text(parser.getDocument()->documentElement(nullptr)->firstChild()), reference);
  }
}

// Comments and instructions around the root come back as the markup they are.
TEST(XmlParser, PrologAndEpilogComeBackAsMarkup) {
  vtest::NoUnexpectedAssertions guard;
  CXmlParser parser;
  ASSERT_EQ(parser.parseFromString("<?xml version=\"1.0\"?><!--c--><?p x?>\n<!DOCTYPE r><r/><!--e--><?q?>"), XMLERR_Ok);
  // The DOCTYPE is not written back, but the line feed in front of it is. The layout adds CR LF
  // only after the declaration and the root, so nothing is inserted between the pieces around
  // them.
  EXPECT_EQ(Dump(parser.getDocument(), false, 0), "<?xml version=\"1.0\" ?>\r\n<!--c--><?p x?>\n<r/>\r\n<!--e--><?q?>");
  // Pieces a reader would refuse as markup stay escaped text, as the parser kept them.
  CXmlParser bad;
  // XML forbids -- inside a comment, so writing this one back as markup would make the whole
  // output malformed.
  bad.parseFromString("<?xml version=\"1.0\"?><r/><!-- a -- b -->");
  EXPECT_EQ(Dump(bad.getDocument(), false, -1), "<?xml version=\"1.0\" ?><r/>&lt;!-- a -- b --&gt;");
}

TEST(XmlParser, MessageLines) {
  vtest::NoUnexpectedAssertions guard;
  struct Case {
    const char* text;
    // Counting starts at 1 and adds one for each line feed before the fault. In the second row
    // four precede &bad;, which gives 5; in the third, two of the three stand inside the
    // instruction, which gives 2.
    int line;
  } cases[] = {
      {"<?xml version=\"1.0\"?>\n<a>\n</b>", 3},
      {"<?xml version=\"1.0\"?>\n<!--\n\n-->\n<a>&bad;</a>", 5},
      {"<?xml version=\"1.0\"?>\n<?pi \n\n?><a>&bad;</a>", 2},  // line feeds in instructions are not counted
      {"<?xml version=\"1.0\"?>\n<a b='\n\n'>&bad;</a>", 4},
      {"<?xml version=\"1.0\"?>\n<a><![CDATA[\n]]>&bad;</a>", 3},
  };
  for (const Case& c : cases) {
    CXmlParser parser;
    parser.parseFromString(c.text);
    auto messages = Messages(parser.getDocument());
    // Must be an ASSERT, since messages[0] below would read past an empty vector. Exactly one
    // message also makes sure the line checked belongs to the intended fault.
    ASSERT_EQ(messages.size(), 1u) << c.text;
    EXPECT_EQ(messages[0].line, c.line) << c.text;
  }
}

// getDocument leaves the document with the parser; popDocument hands it to the caller and leaves
// the parser empty. That decides who deletes it and whether the next parse raises an assertion.
TEST(XmlParser, DocumentHandOver) {
  vtest::NoUnexpectedAssertions guard;
  // The test provokes these two assertions on purpose; any other one still counts as unexpected.
  guard.Allow("cXmlDocument==NULL");
  guard.Allow("cXmlDocument");
  CXmlParser parser;
  vtest::LogCapture log;
  EXPECT_EQ(parser.getDocument(), nullptr);
  EXPECT_TRUE(log.HasAssertion("cXmlDocument"));
  parser.parseFromString("<?xml version='1.0'?><a/>");
  // Cleared so that the assertion found next can only come from the second parse.
  log.Clear();
  parser.parseFromString("<?xml version='1.0'?><b/>");  // replaces (and frees) the document still held
  EXPECT_TRUE(log.HasAssertion("cXmlDocument==NULL"));
  CXmlDocument* doc = parser.popDocument();
  EXPECT_STREQ(doc->documentElement(nullptr)->nodeName(), "b");
  EXPECT_EQ(parser.popDocument(), nullptr);
  // The log still holds the assertion from the parse of <b/>. Without clearing it, the check for
  // an empty list below would fail.
  log.Clear();
  parser.parseFromString("<?xml version='1.0'?><c/>");
  EXPECT_TRUE(log.Assertions().empty());
  delete doc;  // the caller's; the parser deletes the one it still holds
}

// Nodes made by hand have no parser behind them, so parsing through them must return an error and
// raise the cpParser assertion.
TEST(XmlParser, NodesWithoutParserRefuseToParse) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("cpParser");
  CXmlDocument doc;
  CXmlElement* e = doc.createElement("e");
  const char* end = nullptr;
  EXPECT_EQ(e->parseFromString("<x/>", &end), XMLERR_Error);
  CXmlAttribute* a = doc.createAttribute(nullptr);
  EXPECT_EQ(a->parseFromString("a='1'", &end), XMLERR_Error);
  // Neither node was appended to the tree, so the test has to delete both itself.
  delete a;
  delete e;
}

// Covers the ways in besides a plain string: a file, a file that does not exist, and a CBuffer.
TEST(XmlParser, FromBufferAndFile) {
  vtest::NoUnexpectedAssertions guard;
  vtest::TempDir dir;
  std::string text = std::string(kDecl) + "\n<r>\xC3\xA9</r>\n";
  vtest::WriteFile(dir.File("doc.xml"), text);
  CXmlParser parser;
  EXPECT_EQ(parser.parse(dir.File("doc.xml").c_str()), XMLERR_Ok);
  EXPECT_EQ(Text(parser.getDocument()->documentElement(nullptr)->firstChild()), "\xC3\xA9");

  // Longer than one read chunk.
  std::string big = std::string(kDecl) + "<r>" + std::string(5000, 'x') + "</r>";
  vtest::WriteFile(dir.File("big.xml"), big);
  CXmlParser bigParser;
  EXPECT_EQ(bigParser.parse(dir.File("big.xml").c_str()), XMLERR_Ok);
  // The exact length shows bytes lost or doubled where two chunks meet. A wrong node type fails
  // too, as the placeholder of Text is far shorter.
  EXPECT_EQ(Text(bigParser.getDocument()->documentElement(nullptr)->firstChild()).size(), 5000u);

  CXmlParser missing;
  EXPECT_EQ(missing.parse(dir.File("none.xml").c_str()), XMLERR_Error);
  // A failed open still leaves a document behind, so callers can read the reason from it as after
  // any other failed parse.
  auto messages = Messages(missing.getDocument());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "File not found");
  EXPECT_EQ(messages[0].line, 0);
  EXPECT_STREQ(missing.getDocument()->documentElement(nullptr)->nodeName(), "noDocumentElementNodeError");

  CBuffer buffer(0);
  buffer.AppendString(text.c_str(), true, 500);
  CXmlParser fromBuffer;
  EXPECT_EQ(fromBuffer.parseFromBuffer(&buffer), XMLERR_Ok);
}

// A NUL inside the text is not the end of a good document.
TEST(XmlParser, NulByteIsAnError) {
  // What precedes the NUL is a complete document, so a parser that took the NUL for the end would
  // report XMLERR_Ok and miss the bytes behind it.
  vtest::NoUnexpectedAssertions guard;
  std::string text = std::string(kDecl) + "<r/>";
  // Added as a single character because a NUL within a literal would end the C string there and
  // drop the rest.
  text += '\0';
  text += "<garbage";
  CBuffer buffer(0);
  // Append takes the length explicitly. AppendString gets only a pointer, so it could not carry
  // the bytes after the NUL.
  buffer.Append(reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned>(text.size()), true, 500);
  CXmlParser parser;
  EXPECT_EQ(parser.parseFromBuffer(&buffer), XMLERR_Error);
  EXPECT_TRUE(xtest::HasMessage(parser.getDocument(), "error", "Unexpected NUL byte in the text"));

  vtest::TempDir dir;
  vtest::WriteFile(dir.File("nul.xml"), text);
  CXmlParser fileParser;
  EXPECT_EQ(fileParser.parse(dir.File("nul.xml").c_str()), XMLERR_Error);
}

// Generated monsters end quickly, with their errors recorded and a bounded number of messages.
TEST(XmlParser, HostileSizes) {
  vtest::NoUnexpectedAssertions guard;
  const int n = 1000000;
  // Reserves the full size first, so building several megabytes does not copy the string again and
  // again.
  auto repeat = [](const std::string& piece, int count) {
    std::string out;
    out.reserve(piece.size() * count);
    for (int i = 0; i < count; i++) out += piece;
    return out;
  };
  struct Case {
    const char* name;
    std::string text;
    XMLERR result;
    // One text that must be among the recorded messages. The repeated faults would each produce
    // the same one, which is why the cap matters here.
    const char* message;
  } cases[] = {
      {"nested", std::string(kDecl) + repeat("<a>", n), XMLERR_Error, "Element nesting too deep"},
      {"nested closed", std::string(kDecl) + repeat("<a>", n) + repeat("</a>", n), XMLERR_Error, "Element nesting too deep"},
      {"instructions", std::string(kDecl) + "<r>" + repeat("<?a", n) + "</r>", XMLERR_Warning, "Unterminated PI"},
      {"instructions in prolog", std::string(kDecl) + repeat("<?a", n), XMLERR_NotMatched, "Unterminated PI"},
      {"ampersands", std::string(kDecl) + "<r>" + repeat("&", n) + "</r>", XMLERR_Warning, "Unknown reference type"},
      {"attribute ampersands", std::string(kDecl) + "<r a='" + repeat("&", n) + "'/>", XMLERR_Warning,
       "Unknown reference type"},
      {"entities", std::string(kDecl) + "<r>" + repeat("&x;", n) + "</r>", XMLERR_Warning, "Unknown entity reference"},
  };
  for (const Case& c : cases) {
    auto start = std::chrono::steady_clock::now();
    CXmlParser parser;
    EXPECT_EQ(parser.parseFromString(c.text.c_str()), c.result) << c.name;
    auto messages = Messages(parser.getDocument());
    // The extra one is the closing notice that further messages were dropped.
    EXPECT_LE(messages.size(), static_cast<size_t>(CXmlParser::MaxMessages) + 1) << c.name;
    if (messages.size() > static_cast<size_t>(CXmlParser::MaxMessages)) {
      EXPECT_EQ(messages.back().text, "too many messages") << c.name;  // the cap is told, once
    }
    EXPECT_TRUE(xtest::HasMessage(parser.getDocument(), "error", c.message)) << c.name;
    // Frees the tree while the clock still runs, so slow destruction of a huge tree counts as
    // well. Left to the parser's destructor, it would fall outside the measurement.
    delete parser.popDocument();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s: %.2f s\n", c.name, seconds);
    // For the row of <?a openings, searching to the end of the text from each would cross about
    // 1.5 million bytes on average, some 1.5 million million in all.
    EXPECT_LT(seconds, 60.0) << c.name;  // a quadratic parse takes hours, not a minute
  }
}

// The root counts as a level: a chain of exactly MaxElementDepth elements parses and all of them
// are found again, while one more fails. A change to how depth is counted shows up here.
TEST(XmlParser, DepthLimitIsExact) {
  vtest::NoUnexpectedAssertions guard;
  auto nested = [](int depth) {
    std::string text = kDecl;
    for (int i = 0; i < depth; i++) text += "<a>";
    for (int i = 0; i < depth; i++) text += "</a>";
    return text;
  };
  CXmlParser parser;
  EXPECT_EQ(parser.parseFromString(nested(CXmlParser::MaxElementDepth).c_str()), XMLERR_Ok);
  EXPECT_EQ(parser.getDocument()->getElementsByTagName("a")->count(), CXmlParser::MaxElementDepth);
  CXmlParser deeper;
  EXPECT_EQ(deeper.parseFromString(nested(CXmlParser::MaxElementDepth + 1).c_str()), XMLERR_Error);
}

// What the parser reads and the serialiser writes again is the text Python reads from the input:
// the tree holds UTF-8 whatever the file's encoding.
TEST(XmlParser, RoundTripKeepsTheTextOfEveryEncoding) {
  // The script reads the input file and the rewritten one, and both printouts must agree. Python
  // thus supplies the expected values, and no decoded text has to be listed here.
  vtest::NoUnexpectedAssertions guard;
  std::string high;  // every byte 0x80 to 0x9F that Windows-1252 defines, then a few beyond
  // Five of the 32 codes are left out, so 27 remain, or 30 with the three added below. None of
  // them is a markup character, so the string can stand unescaped in an attribute and in content.
  for (int b = 0x80; b <= 0x9F; b++) {
    if (b != 0x81 && b != 0x8D && b != 0x8F && b != 0x90 && b != 0x9D) high += static_cast<char>(b);
  }
  high += "\xA0\xE9\xFF";
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"windows-1252", "<?xml version=\"1.0\" encoding=\"windows-1252\"?>\r\n<r v=\"" + high + "\"><e v=\"x\">" + high +
                           "&#x20AC;&#233;</e></r>"},
      {"Windows-1252 in capitals", "<?xml version='1.0' encoding='WINDOWS-1252'?><r v='\x80'>\x9C&amp;\xE9</r>"},
      {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?><r v=\"\xC3\xA9\">\xE2\x82\xAC</r>"},
      {"character references across the planes",
       "<?xml version=\"1.0\"?><r v=\"&#9;&#10;&#13;&#xE9;&#x20AC;&#x10348;\">&#65;&#x7F;&#xA0;&#x3A9;&#x20AC;&#xFFFD;"
       "&#x10000;&#x1F600;&#x10FFFF;&#13;</r>"},
  };
  vtest::TempDir dir;
  std::string script = std::string(LAPTIMING_SOURCE_DIR) + "/QoXML/tests/readback.py";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string in = dir.File("in.xml"), out = dir.File("out.xml");
    vtest::WriteFile(in, c.text);
    CXmlParser parser;
    ASSERT_EQ(parser.parse(in.c_str()), XMLERR_Ok);
    // Decoding these encodings must not leave even a warning; XMLERR_Ok alone would not prove
    // that, as version 1.1 shows.
    EXPECT_TRUE(Messages(parser.getDocument()).empty());
    vtest::WriteFile(out, Dump(parser.getDocument(), false, -1));  // no white space added between elements
    int status = -1;
    std::string expected = vtest::RunCommand("python3 " + vtest::ShellQuote(script) + " " + vtest::ShellQuote(in) + " 2>&1", &status);
    // The command merges error output into its result, so without this stop a Python error message
    // would become the expected text.
    ASSERT_EQ(status, 0) << expected;
    // The script prints only elements that carry "v". Two empty printouts would compare equal and
    // prove nothing.
    EXPECT_NE(expected, "");
    std::string actual = vtest::RunCommand("python3 " + vtest::ShellQuote(script) + " " + vtest::ShellQuote(out) + " 2>&1", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(actual, expected) << Dump(parser.getDocument());
  }
}

TEST(XmlParser, ByteOrderMarkIsSkipped) {
  vtest::NoUnexpectedAssertions guard;
  CXmlParser parser;
  // XMLERR_Ok also shows that the declaration still counts as the start of the document; otherwise
  // the prolog warning would turn the result into XMLERR_Warning.
  ASSERT_EQ(parser.parseFromString("\xEF\xBB\xBF<?xml version=\"1.0\"?><r/>"), XMLERR_Ok);
  // The mark is not kept in the tree, so it does not come back in the output.
  EXPECT_EQ(Dump(parser.getDocument(), false, -1), "<?xml version=\"1.0\" ?><r/>");
  // Only at the start: anywhere else the bytes are text.
  CXmlParser inside;
  ASSERT_EQ(inside.parseFromString("<?xml version=\"1.0\"?><r>\xEF\xBB\xBF</r>"), XMLERR_Ok);
  EXPECT_EQ(Text(inside.getDocument()->documentElement(nullptr)->firstChild()), "\xEF\xBB\xBF");
}
