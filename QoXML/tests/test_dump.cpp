// Serialisation: exact bytes, indentation, escaping, the Windows-1252 output, and documents that
// outside parsers (xmllint, Python's expat) read back to the texts that were put in.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "CBuffer.h"
#include "VelkorTest.h"
#include "XmlTestUtil.h"

using xtest::Dump;

namespace {

// A document r with version and encoding, ready for children.
struct Doc {
  CXmlDocument doc;
  CXmlElement* root;
  explicit Doc(const char* encoding, const char* version = "1.0") {
    if (version) doc.version(version);
    if (encoding) doc.encoding(encoding);
    root = doc.createElement("r");
    doc.documentElement(root);
  }
  CXmlElement* Add(CXmlElement* parent, const char* name) {
    return static_cast<CXmlElement*>(parent->appendChild(doc.createElement(name)));
  }
};

}  // namespace

TEST(XmlDump, WorkedExample) {
  vtest::NoUnexpectedAssertions guard;
  Doc d("utf-8");
  d.root->setAttribute("a", "x<y");
  d.Add(d.root, "c")->appendChild(d.doc.createTextNode("t"));
  d.Add(d.root, "e");
  xtest::ExpectWellFormed({Dump(&d.doc)});
  EXPECT_EQ(Dump(&d.doc),
            "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n"
            "<r a=\"x&lt;y\">\r\n"
            "  <c>t</c>\r\n"
            "  <e/>\r\n"
            "</r>\r\n");
}

TEST(XmlDump, IndentedLayout) {
  vtest::NoUnexpectedAssertions guard;
  Doc d(nullptr, nullptr);
  CXmlElement* a = d.Add(d.root, "a");
  CXmlElement* b = d.Add(a, "b");
  d.Add(b, "c")->appendChild(d.doc.createTextNode("deep"));
  a->appendChild(d.doc.createTextNode("between"));
  d.Add(a, "d");
  d.root->appendChild(d.doc.createCDATASection("cd"));
  // No declaration value: the root's start tag comes first.
  EXPECT_EQ(Dump(&d.doc),
            "<r>\r\n"
            "  <a>\r\n"
            "    <b>\r\n"
            "      <c>deep</c>\r\n"
            "    </b>\r\n"
            "between    <d/>\r\n"
            "  </a>\r\n"
            "<![CDATA[cd]]></r>\r\n");
  EXPECT_EQ(Dump(&d.doc, false, -1), "<r><a><b><c>deep</c></b>between<d/></a><![CDATA[cd]]></r>");
  xtest::ExpectWellFormed({Dump(&d.doc), Dump(&d.doc, false, -1)});
  // A subtree dumped at depth 2 indents its end tag like its start tag would be.
  EXPECT_EQ(Dump(b, false, 2), "<b>\r\n      <c>deep</c>\r\n    </b>\r\n");
}

TEST(XmlDump, DeclarationForms) {
  vtest::NoUnexpectedAssertions guard;
  struct Case {
    const char* version;
    const char* encoding;
    const char* standalone;
    const char* expected;
  } cases[] = {
      {nullptr, "windows-1252", nullptr, "<?xml encoding=\"windows-1252\" ?>\r\n<r/>\r\n"},
      {"1.0", nullptr, "yes", "<?xml version=\"1.0\" standalone=\"yes\" ?>\r\n<r/>\r\n"},
      {"1.0", "utf-8", "no", "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"no\" ?>\r\n<r/>\r\n"},
      {nullptr, nullptr, nullptr, "<r/>\r\n"},
  };
  std::vector<std::string> documents;
  for (const Case& c : cases) {
    Doc d(c.encoding, c.version);
    if (c.standalone) d.doc.standalone(c.standalone);
    EXPECT_EQ(Dump(&d.doc), c.expected);
    if (c.version) documents.push_back(Dump(&d.doc));  // XML requires the version in a declaration
  }
  Doc d("utf-8");
  EXPECT_EQ(Dump(&d.doc, false, -1), "<?xml version=\"1.0\" encoding=\"utf-8\" ?><r/>");
  documents.push_back(Dump(&d.doc, false, -1));
  xtest::ExpectWellFormed(documents);
}

TEST(XmlDump, Escaping) {
  vtest::NoUnexpectedAssertions guard;
  Doc d(nullptr, nullptr);
  d.root->setAttribute("q", "say \"hi\" it's <&>");
  d.root->appendChild(d.doc.createTextNode("a<b>c&d'e\"f\tg\r\nh"));
  d.root->appendChild(d.doc.createCDATASection("<not & escaped>"));
  // Readers turn a raw CR into LF, and TAB, LF and CR in attribute values into spaces.
  d.root->setAttribute("w", "1\t2\n3\r4");
  EXPECT_EQ(Dump(d.root, false, -1),
            "<r q=\"say &quot;hi&quot; it&apos;s &lt;&amp;&gt;\" w=\"1&#9;2&#10;3&#13;4\">"
            "a&lt;b&gt;c&amp;d&apos;e&quot;f\tg&#13;\nh<![CDATA[<not & escaped>]]></r>");
  xtest::ExpectWellFormed({Dump(&d.doc)});
  // Names and declaration values are written as given.
  Doc n(nullptr, nullptr);
  n.root->setName("a:b-c.d");
  n.root->setAttribute("x:y", "1");
  EXPECT_EQ(Dump(n.root, false, -1), "<a:b-c.d x:y=\"1\"/>");
}

TEST(XmlDump, EmptyTextAndMessages) {
  vtest::NoUnexpectedAssertions guard;
  Doc d(nullptr, nullptr);
  d.root->appendChild(d.doc.createTextNode(""));
  EXPECT_EQ(Dump(d.root), "<r></r>\r\n");

  CXmlParser parser;
  ASSERT_EQ(parser.parseFromString("<?xml version=\"1.1\"?>\n<r><e/></r>"), XMLERR_Ok);
  CXmlDocument* parsed = parser.getDocument();
  EXPECT_EQ(Dump(parsed, false, -1), "<?xml version=\"1.1\" ?>\n<r><e/></r>");
  // An element without children but with messages gets a start and an end tag.
  EXPECT_EQ(Dump(parsed, true, -1),
            "<?xml version=\"1.1\" ?>\n<r><e/><message type=\"warning\" line=\"1\">This XML Parser only parses 1.0 "
            "document, version ignored</message></r>");
  EXPECT_EQ(Dump(parsed, true, 0),
            "<?xml version=\"1.1\" ?>\r\n\n<r>\r\n  <e/>\r\n<message type=\"warning\" line=\"1\">This XML Parser only "
            "parses 1.0 document, version ignored</message></r>\r\n");
  xtest::ExpectWellFormed({Dump(d.root), Dump(parsed, true, 0), Dump(parsed, true, -1)});
  CXmlParser other;
  other.parseFromString("<?xml version=\"1.0\"?><r><e>&bad;</e></r>");
  EXPECT_EQ(Dump(other.getDocument(), true, -1),
            "<?xml version=\"1.0\" ?><r><e>bad<message type=\"error\" line=\"1\">Unknown entity reference</message>"
            "</e></r>");
}

TEST(XmlDump, NoRootWritesTheDeclarationOnly) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("cpDocumentElement");
  CXmlDocument doc;
  doc.version("1.0");
  CBuffer buffer(0);
  vtest::LogCapture log;
  EXPECT_EQ(doc.dump(&buffer, false, 0), VELKORERR_Failure);
  EXPECT_TRUE(log.HasAssertion("cpDocumentElement"));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.GetBuffer()), buffer.GetUsefulLength()),
            "<?xml version=\"1.0\" ?>\r\n");
}

TEST(XmlDump, AppendsToTheCallersBuffer) {
  Doc d(nullptr, nullptr);
  CBuffer buffer(0);
  buffer.AppendString("before:", true, 500);
  EXPECT_EQ(d.doc.dump(&buffer, false, -1), VELKORERR_Success);
  EXPECT_EQ(buffer.GetUsefulLength(), 11u);
  EXPECT_STREQ(reinterpret_cast<char*>(buffer.GetBuffer()), "before:<r/>");  // NUL just past the content
}

// Texts that Windows-1252 can hold come out converted, byte for byte as before; the rest as
// character references instead of their low byte, which used to produce markup and NULs.
TEST(XmlDump, Windows1252Output) {
  vtest::NoUnexpectedAssertions guard;
  struct Case {
    const char* text;
    const char* windows1252;
  } cases[] = {
      {"\xC3\xA9", "\xE9"},                                     // e acute
      {"\xE2\x82\xAC \xE2\x84\xA2 \xC5\x93", "\x80 \x99 \x9C"},  // euro, trade mark, oe
      {"\xE2\x80\x9C" "q" "\xE2\x80\x9D", "\x93q\x94"},
      {"\xC4\xBC", "&#316;"},                  // U+013C, whose low byte is "<"
      {"\xC4\xA6", "&#294;"},                  // U+0126, low byte "&"
      {"\xC4\xA2", "&#290;"},                  // U+0122, low byte a double quote
      {"\xC4\x80" "after", "&#256;after"},     // U+0100, low byte NUL
      {"\xC5\x81\xC3\xB3" "d\xC5\xBA", "&#321;\xF3" "d&#378;"},  // Lodz
      {"\xD0\x9A\xD0\xBE", "&#1050;&#1086;"},  // Cyrillic
      {"\xC2\x81", "&#129;"},                  // a code the Windows-1252 table leaves free
      {"\xF0\x9F\x98\x80", "&#128512;"},       // beyond the Basic Multilingual Plane
      {"a\xC3(", "a?("},                       // not UTF-8: one question mark per bad byte
  };
  std::vector<std::string> documents;
  for (const Case& c : cases) {
    Doc d("windows-1252");
    d.root->appendChild(d.doc.createTextNode(c.text));
    d.root->setAttribute("a", c.text);
    std::string expected = std::string("<r a=\"") + c.windows1252 + "\">" + c.windows1252 + "</r>";
    EXPECT_EQ(xtest::Hex(Dump(d.root, false, -1)), xtest::Hex(expected)) << c.text;
    documents.push_back(Dump(&d.doc));
  }
  xtest::ExpectWellFormed(documents);
  // The name is compared without regard to case, as readers do.
  for (const char* encoding : {"Windows-1252", "WINDOWS-1252"}) {
    Doc d(encoding);
    d.root->appendChild(d.doc.createTextNode("\xC3\xA9"));
    EXPECT_EQ(Dump(d.root, false, -1), "<r>\xE9</r>") << encoding;
  }
  // UTF-8 keeps the bytes whatever the spelling.
  for (const char* encoding : {"UTF-8", "utf-8", "iso-8859-1", "windows-12520"}) {
    Doc d(encoding);
    d.root->appendChild(d.doc.createTextNode("\xC3\xA9\xC4\xBC"));
    EXPECT_EQ(Dump(d.root, false, -1), "<r>\xC3\xA9\xC4\xBC</r>") << encoding;
  }
  Doc n(nullptr, nullptr);
  n.root->appendChild(n.doc.createTextNode("\xC3\xA9"));
  EXPECT_EQ(Dump(n.root, false, -1), "<r>\xC3\xA9</r>");
}

TEST(XmlDump, CDataSections) {
  vtest::NoUnexpectedAssertions guard;
  struct Case {
    const char* encoding;
    const char* data;
    const char* expected;
  } cases[] = {
      {"utf-8", "a]]>b", "<![CDATA[a]]]]><![CDATA[>b]]>"},
      {"utf-8", "]]>", "<![CDATA[]]]]><![CDATA[>]]>"},
      {"utf-8", "", "<![CDATA[]]>"},
      {"utf-8", "x\x01y", "<![CDATA[xy]]>"},
      {"utf-8", "]]\x16>", "<![CDATA[]]]]><![CDATA[>]]>"},  // the "]]>" that remains without the control byte
      {"windows-1252", "\xC3\xA9\xC5\x81", "<![CDATA[\xE9]]>&#321;<![CDATA[]]>"},
  };
  std::vector<std::string> documents;
  for (const Case& c : cases) {
    Doc d(c.encoding);
    d.root->appendChild(d.doc.createCDATASection(c.data));
    EXPECT_EQ(xtest::Hex(Dump(d.root->firstChild(), false, -1)), xtest::Hex(c.expected)) << c.data;
    documents.push_back(Dump(&d.doc));
  }
  xtest::ExpectWellFormed(documents);
}

// Every document the serialiser writes is well-formed for xmllint, and Python's parser reads back
// the very texts that were put in (less what XML cannot carry).
TEST(XmlDump, OutsideParsersReadBackHostileTexts) {
  vtest::NoUnexpectedAssertions guard;
  struct Case {
    const char* text;
    const char* readBack;  // text node, CDATA section and attribute value
  } cases[] = {
      {"<tag> & 'quotes' \"double\"", "<tag> & 'quotes' \"double\""},
      {"a]]>b", "a]]>b"},
      {"]]]]>>", "]]]]>>"},
      {"tab\there\nline\r\nCR\rend", nullptr},
      {"ctl\x01\x02\x08\x0B\x0C\x0E\x1F" "end", "ctlend"},
      {"bad\xC3(\xFF\x80\xC0\x80\xED\xA0\x80\xEF\xBF\xBF" "end", "bad?(??????????end"},
      {"\xC5\x81\xC3\xB3" "d\xC5\xBA", nullptr},
      {"\xD0\x9A\xD0\xBE\xD0\xBC\xD0\xB0\xD0\xBD\xD0\xB4\xD0\xB0", nullptr},
      {"\xC4\xBC\xC4\xA6\xC4\xA2\xC4\x80", nullptr},
      {"\xE2\x82\xAC\xC3\xA9\xC2\x81\xC2\xA0\xF0\x9F\x98\x80", nullptr},
      {"", nullptr},
  };
  vtest::TempDir dir;
  for (const char* encoding : {"utf-8", "windows-1252"}) {
    Doc d(encoding);
    for (const Case& c : cases) {
      CXmlElement* t = d.Add(d.root, "t");
      t->setAttribute("v", c.text);
      t->appendChild(d.doc.createTextNode(c.text));
      CXmlElement* s = d.Add(d.root, "s");
      s->setAttribute("v", c.text);
      s->appendChild(d.doc.createCDATASection(c.text));
    }
    std::string path = dir.File(std::string("hostile-") + encoding + ".xml");
    vtest::WriteFile(path, Dump(&d.doc));
    int status = -1;
    std::string lint = vtest::RunCommand("xmllint --noout " + vtest::ShellQuote(path) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << encoding << ": " << lint;
    std::string script = std::string(LAPTIMING_SOURCE_DIR) + "/QoXML/tests/readback.py";
    std::string out = vtest::RunCommand("python3 " + vtest::ShellQuote(script) + " " + vtest::ShellQuote(path) + " 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    std::string expected;
    for (const Case& c : cases) {
      std::string text = c.readBack ? c.readBack : c.text;
      std::string line = xtest::Hex(text) + " " + xtest::Hex(text) + "\n";
      expected += line + line;  // the text node and the CDATA section
    }
    EXPECT_EQ(out, expected) << encoding;
  }
}

namespace {

// Canonical XML (what xmllint --c14n prints) of a tree without namespaces or comments.
void Canonical(const CXmlNode* node, std::string* out) {
  auto escape = [](const std::string& text, bool attribute) {
    std::string s;
    for (char c : text) {
      switch (c) {
        case '&': s += "&amp;"; break;
        case '<': s += "&lt;"; break;
        case '>': s += attribute ? ">" : "&gt;"; break;
        case '"': s += attribute ? "&quot;" : "\""; break;
        case '\t': s += attribute ? "&#x9;" : "\t"; break;
        case '\n': s += attribute ? "&#xA;" : "\n"; break;
        case '\r': s += "&#xD;"; break;
        default: s += c;
      }
    }
    return s;
  };
  if (auto* text = dynamic_cast<const CXmlTextNode*>(node)) {
    *out += escape(text->getData(), false);
    return;
  }
  if (auto* section = dynamic_cast<const CDataSectionNode*>(node)) {
    *out += escape(section->getData(), false);
    return;
  }
  auto* element = const_cast<CXmlElement*>(dynamic_cast<const CXmlElement*>(node));
  std::vector<std::pair<std::string, std::string>> attributes;
  for (auto it = element->attributes()->begin(); it != element->attributes()->end(); it++) {
    attributes.emplace_back((*it)->name(), (*it)->value());
  }
  std::sort(attributes.begin(), attributes.end());
  *out += std::string("<") + element->nodeName();
  for (const auto& a : attributes) *out += " " + a.first + "=\"" + escape(a.second, true) + "\"";
  *out += ">";
  for (CXmlNode* child = element->firstChild(); child; child = child->nextSibling()) Canonical(child, out);
  *out += std::string("</") + element->nodeName() + ">";
}

// What readback.py prints for the elements of a tree that carry "v": value and whole text, in hex.
void ReadBack(CXmlElement* element, std::string* out) {
  std::string text;
  std::vector<CXmlElement*> pending{element};
  std::function<void(CXmlNode*)> gather = [&](CXmlNode* node) {
    if (auto* t = dynamic_cast<CXmlTextNode*>(node)) text += t->getData();
    if (auto* s = dynamic_cast<CDataSectionNode*>(node)) text += s->getData();
    for (CXmlNode* child = node->firstChild(); child; child = child->nextSibling()) gather(child);
  };
  gather(element);
  if (element->getAttribute("v")) *out += xtest::Hex(element->getAttribute("v")) + " " + xtest::Hex(text) + "\n";
  for (CXmlNode* child = element->firstChild(); child; child = child->nextSibling()) {
    if (auto* e = dynamic_cast<CXmlElement*>(child)) ReadBack(e, out);
  }
}

}  // namespace

// Random trees whose texts hold the characters readers normalise (CR, TAB, LF, CR LF) among markup
// characters and characters of every plane: libxml2 and Python read back exactly what was built.
TEST(XmlDump, RandomTreesReadBackUnchanged) {
  vtest::NoUnexpectedAssertions guard;
  static const char* kPieces[] = {"\r", "\t", "\n", "\r\n", " ", "a", "<", "&", ">", "\"", "'", "]]>", "]",
                                  "\xC3\xA9", "\xE2\x82\xAC", "\xC5\x81", "\xF0\x9F\x98\x80", "\xC2\xA0"};
  std::mt19937 random(15);
  auto text = [&]() {
    std::string s;
    for (int n = random() % 6; n > 0; n--) s += kPieces[random() % (sizeof(kPieces) / sizeof(kPieces[0]))];
    return s;
  };
  vtest::TempDir dir;
  std::string script = std::string(LAPTIMING_SOURCE_DIR) + "/QoXML/tests/readback.py";
  for (const char* encoding : {"utf-8", "windows-1252"}) {
    SCOPED_TRACE(encoding);
    Doc d(encoding);
    std::function<void(CXmlElement*, int)> grow = [&](CXmlElement* parent, int depth) {
      parent->setAttribute("v", text().c_str());
      if (random() % 2) parent->setAttribute("w", text().c_str());
      for (int n = random() % 4; n > 0; n--) {
        switch (random() % 3) {
          case 0: parent->appendChild(d.doc.createTextNode(text().c_str())); break;
          case 1: parent->appendChild(d.doc.createCDATASection(text().c_str())); break;
          default:
            if (depth < 4) grow(d.Add(parent, "e"), depth + 1);
        }
      }
    };
    for (int i = 0; i < 300; i++) grow(d.Add(d.root, "t"), 0);
    for (int indent : {0, -1}) {
      std::string path = dir.File("random.xml");
      vtest::WriteFile(path, Dump(&d.doc, false, indent));
      if (indent == -1) {  // the indented layout adds white space between elements
        int status = -1;
        std::string canonical = vtest::RunCommand("xmllint --c14n " + vtest::ShellQuote(path) + " 2>&1", &status);
        ASSERT_EQ(status, 0) << canonical;
        std::string expected;
        Canonical(d.root, &expected);
        EXPECT_EQ(canonical, expected);
      }
      int status = -1;
      std::string out = vtest::RunCommand("python3 " + vtest::ShellQuote(script) + " " + vtest::ShellQuote(path) + " 2>&1", &status);
      ASSERT_EQ(status, 0) << out;
      if (indent == -1) {
        std::string expected;
        ReadBack(d.root, &expected);
        EXPECT_EQ(out, expected);
      }
    }
  }
}

// Comments and instructions read before and after the root are written as markup readers accept.
TEST(XmlDump, MarkupAroundTheRootStaysWellFormed) {
  vtest::NoUnexpectedAssertions guard;
  std::vector<std::string> documents;
  for (const char* text : {"<?xml version=\"1.0\"?><!-- before --><?style x?>\n<r/>\n<!--after--><?end?>",
                           "<?xml version=\"1.0\" encoding=\"windows-1252\"?><!-- \xE9 --><r>\xE9</r><?pi \x80?>"}) {
    CXmlParser parser;
    ASSERT_EQ(parser.parseFromString(text), XMLERR_Ok) << text;
    documents.push_back(Dump(parser.getDocument()));
    documents.push_back(Dump(parser.getDocument(), false, -1));
  }
  EXPECT_EQ(documents[2], "<?xml version=\"1.0\" encoding=\"windows-1252\" ?>\r\n<!-- \xE9 --><r>\xE9</r>\r\n<?pi \x80?>");
  xtest::ExpectWellFormed(documents);
}
