// Node tree, documents and elements: links, ownership, searches, copies and their logged checks.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "VelkorTest.h"
#include "XmlTestUtil.h"

using xtest::Dump;

namespace {

// Copies the node names in list order. The strings are copies, so the result stays valid after the
// list is released. The list is only read: releasing it remains the job of whoever asked for it.
std::vector<std::string> Names(infiniteList<CXmlElement*>* list) {
  std::vector<std::string> lNames;
  for (auto it = list->begin(); it != list->end(); it++) {
    lNames.push_back((*it)->nodeName());
  }
  return lNames;
}

}  // namespace

TEST(XmlTree, LibraryGlobals) {
  EXPECT_STREQ(QoXML_GetVersion(), "3.00.2203.148");
  // Calling documentElement with null reads the root instead of setting it. The neutral document
  // is a global shared by the tests, so this line relies on no test giving it a root.
  EXPECT_EQ(QoXMLDocument.documentElement(nullptr), nullptr);
  EXPECT_STREQ(QoXMLDocument.nodeName(), "#document");
}

TEST(XmlTree, NodeNamesAndDocumentIsNeverAChild) {
  vtest::NoUnexpectedAssertions guard;
  // The allowed text is the failed expression as the log prints it, so "0" stands for the lines
  // "Assertion failed (0)" that this test provokes on purpose.
  guard.Allow("0");
  CXmlDocument doc;
  CXmlElement* root = doc.createElement("root");
  doc.documentElement(root);
  CXmlTextNode* text = doc.createTextNode("t");
  CDataSectionNode* section = doc.createCDATASection("d");
  CXmlAttribute* attribute = doc.createAttribute("a");
  EXPECT_STREQ(root->nodeName(), "root");
  EXPECT_STREQ(text->nodeName(), "#text");
  EXPECT_STREQ(section->nodeName(), "#cdata-section");
  EXPECT_STREQ(attribute->nodeName(), "a");
  EXPECT_STREQ(attribute->value(), "");
  EXPECT_EQ(text->ownerDocument(), &doc);

  // The document answers null to each of these links although it has a root at this point. The
  // root is reached through documentElement, not through the child functions.
  EXPECT_EQ(doc.parentNode(), nullptr);
  EXPECT_EQ(doc.ownerDocument(), nullptr);
  EXPECT_EQ(doc.childNodes(), nullptr);
  EXPECT_EQ(doc.firstChild(), nullptr);
  EXPECT_EQ(doc.lastChild(), nullptr);
  EXPECT_EQ(doc.nextSibling(), nullptr);
  EXPECT_EQ(doc.previousSibling(), nullptr);
  // The expected count of three is made up of setName on the document, insertBefore on the
  // document and setName on the CDATA section. Adding another misuse below this line changes that
  // number.
  vtest::LogCapture log;
  doc.setName("x");
  EXPECT_EQ(doc.insertBefore(text, nullptr), nullptr);
  section->setName("x");  // a CDATA section has no settable name either
  EXPECT_EQ(log.Count("Assertion failed (0)"), 3u);
  // The refused insert left the text without a parent, so nothing in the tree holds it. Like the
  // section and the attribute, which were not inserted, it has to be deleted by hand, whereas root
  // is freed with the document.
  EXPECT_EQ(text->parentNode(), nullptr);
  delete text;
  delete section;
  delete attribute;
}

TEST(XmlTree, ParentNodeChecks) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("apToSet||aibForceNULL");
  CXmlDocument doc;
  CXmlElement* a = doc.createElement("a");
  CXmlElement* b = doc.createElement("b");
  vtest::LogCapture log;
  // The form with two arguments sets the parent link and the form without arguments reads it. The
  // second argument tells whether a null parent is intended.
  b->parentNode(a, false);
  EXPECT_EQ(b->parentNode(), a);
  b->parentNode(nullptr, true);
  EXPECT_EQ(b->parentNode(), nullptr);
  EXPECT_TRUE(log.Assertions().empty());
  b->parentNode(a, false);
  // With a null parent and no force, both halves of the asserted condition are false, so it is
  // logged. The link is cleared all the same: the assertion reports the call and does not stop it.
  b->parentNode(nullptr, false);
  EXPECT_EQ(b->parentNode(), nullptr);
  EXPECT_TRUE(log.HasAssertion("apToSet||aibForceNULL"));
  delete a;
  delete b;
}

TEST(XmlTree, NeutralOwnerAndForeignDocuments) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("0");
  CXmlDocument doc;
  CXmlElement* root = doc.createElement("root");
  doc.documentElement(root);

  // Made by the neutral document: takes the new document as owner, with its whole subtree.
  CXmlElement* neutral = QoXMLDocument.createElement("n");
  CXmlTextNode* inner = QoXMLDocument.createTextNode("x");
  neutral->appendChild(inner);
  // Linking two nodes of the neutral document leaves the owner as it is. It changes below, when
  // the top node is linked into a tree owned by doc, and inner then follows without being touched
  // directly.
  EXPECT_EQ(inner->ownerDocument(), &QoXMLDocument);
  vtest::LogCapture log;
  root->appendChild(neutral);
  EXPECT_EQ(neutral->ownerDocument(), &doc);
  EXPECT_EQ(inner->ownerDocument(), &doc);
  EXPECT_TRUE(log.Lines().empty());

  // Owned by another document: the exception line and the assertion, linked all the same.
  CXmlDocument other;
  CXmlElement* foreign = other.createElement("f");
  // The complaint does not undo the insert, so root now holds this element and frees it. The local
  // variable other is declared after doc and is destroyed first, which means that the element
  // outlives the document that made it.
  root->appendChild(foreign);
  EXPECT_TRUE(log.Contains("CXmlNode Exception: Set parentNode failed because must call adoptNode() first. Or use QoXMLDocument."));
  EXPECT_TRUE(log.HasAssertion("0"));
  EXPECT_EQ(foreign->parentNode(), root);
  EXPECT_EQ(root->lastChild(), foreign);
  // With false and -1 the tree is written without line breaks, which keeps the expected strings on
  // one line. The defaults, used when a whole document is copied below, put CRLF after the
  // declaration and after the root.
  EXPECT_EQ(Dump(root, false, -1), "<root><n>x</n><f/></root>");
}

TEST(XmlTree, Siblings) {
  CXmlDocument doc;
  CXmlElement* root = doc.createElement("r");
  doc.documentElement(root);
  // appendChild returns the node it was given, so creating, linking and keeping the pointer fit in
  // one statement.
  CXmlNode* first = root->appendChild(doc.createElement("a"));
  CXmlNode* second = root->appendChild(doc.createTextNode("b"));
  CXmlNode* third = root->appendChild(doc.createElement("c"));
  EXPECT_EQ(root->firstChild(), first);
  EXPECT_EQ(root->lastChild(), third);
  EXPECT_EQ(first->nextSibling(), second);
  EXPECT_EQ(second->nextSibling(), third);
  EXPECT_EQ(third->nextSibling(), nullptr);
  EXPECT_EQ(first->previousSibling(), nullptr);
  EXPECT_EQ(second->previousSibling(), first);
  // A node without a parent has no child list to look in. Root and loose element alike must give
  // null siblings rather than follow a null parent.
  EXPECT_EQ(root->nextSibling(), nullptr);
  CXmlElement* loose = doc.createElement("loose");
  EXPECT_EQ(loose->nextSibling(), nullptr);
  EXPECT_EQ(loose->previousSibling(), nullptr);
  EXPECT_EQ(loose->firstChild(), nullptr);
  delete loose;
}

TEST(XmlTree, DeclarationValues) {
  CXmlDocument doc;
  // Null reads the value and does not clear it. Before anything has been set the read gives null,
  // so callers must check before using the result as a string.
  EXPECT_EQ(doc.encoding(nullptr), nullptr);
  EXPECT_STREQ(doc.encoding("utf-8"), "utf-8");
  EXPECT_STREQ(doc.encoding(nullptr), "utf-8");
  EXPECT_EQ(doc.encoding(""), nullptr);
  EXPECT_EQ(doc.encoding(nullptr), nullptr);
  std::string value = "1.0";
  doc.version(value.c_str());
  value = "9.9";  // the document keeps its own copy
  EXPECT_STREQ(doc.version(nullptr), "1.0");
  EXPECT_STREQ(doc.standalone("yes"), "yes");
}

TEST(XmlTree, Attributes) {
  vtest::NoUnexpectedAssertions guard;
  CXmlDocument doc;
  CXmlElement* e = doc.createElement("m");
  doc.documentElement(e);
  e->setAttribute("type", "error");
  e->setAttribute("line", "1");
  // The name matches the existing "line" because ASCII case is ignored. The value is replaced,
  // while the first spelling and the position in the list stay, which is why the count remains 2
  // and the last attribute is still named "line".
  EXPECT_STREQ(e->setAttribute("Line", "3"), "3");
  EXPECT_STREQ(e->getAttribute("LINE"), "3");
  EXPECT_EQ(e->attributes()->count(), 2);
  EXPECT_STREQ(e->attributes()->back()->name(), "line");
  e->setAttribute("extra", "x");
  EXPECT_STREQ(e->attributes()->back()->name(), "extra");
  EXPECT_EQ(Dump(e, false, -1), "<m type=\"error\" line=\"3\" extra=\"x\"/>");
  e->removeAttribute("EXTRA");
  // Removing a name that is not there changes nothing and must also be silent, since the guard of
  // this test allows no assertion.
  e->removeAttribute("missing");
  EXPECT_EQ(e->getAttribute("extra"), nullptr);
  EXPECT_EQ(e->attributes()->count(), 2);
  // Letters other than ASCII are compared exactly.
  e->setAttribute("\xC3\xA9", "1");
  // The two names are the UTF-8 bytes of a small and a capital e with acute accent. Full Unicode
  // case folding would match them, so a null result shows that only ASCII letters are folded.
  EXPECT_EQ(e->getAttribute("\xC3\x89"), nullptr);
}

TEST(XmlTree, AttributeOwnerElementAndPlaceholders) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("parentNode()");
  guard.Allow("apToSet");
  guard.Allow("0");
  CXmlDocument doc;
  CXmlElement* e = doc.createElement("e");
  doc.documentElement(e);
  CXmlAttribute* a = doc.createAttribute("a");
  vtest::LogCapture log;
  // Asking an attribute that has no parent for its element is logged and gives null. The same
  // question is silent once setOwnerElement has set the link.
  EXPECT_EQ(a->ownerElement(), nullptr);
  EXPECT_TRUE(log.HasAssertion("parentNode()"));
  EXPECT_EQ(a->setOwnerElement(e), e);
  EXPECT_EQ(a->ownerElement(), e);
  // A null value is logged, but the call still returns a string and not null.
  EXPECT_STREQ(a->setValue(nullptr), "");
  EXPECT_TRUE(log.HasAssertion("apToSet"));
  log.Clear();
  EXPECT_EQ(e->placeholder1(nullptr), nullptr);
  EXPECT_EQ(e->placeholder2(nullptr), nullptr);
  EXPECT_EQ(e->placeholder3(nullptr), nullptr);
  EXPECT_EQ(log.Count("Assertion failed (0)"), 3u);
  // Setting the owner element gave the attribute a link upwards but did not hand it over to that
  // element. The test still owns it and has to delete it.
  delete a;
}

TEST(XmlTree, InsertBeforeAndRemoveChild) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("0");
  CXmlDocument doc;
  CXmlElement* root = doc.createElement("r");
  doc.documentElement(root);
  CXmlNode* b = root->appendChild(doc.createElement("b"));
  CXmlNode* a = root->insertBefore(doc.createElement("a"), b);
  // A null reference means "at the end". Starting from b, the first insert gives a, b and this one
  // gives a, b, c.
  CXmlNode* c = root->insertBefore(doc.createElement("c"), nullptr);
  EXPECT_EQ(Dump(root, false, -1), "<r><a/><b/><c/></r>");
  EXPECT_EQ(a->parentNode(), root);

  CXmlElement* stranger = doc.createElement("s");
  CXmlElement* lonely = doc.createElement("l");
  vtest::LogCapture log;
  // The reference node is not a child of root, so there is no position to insert at. The call
  // returns null and leaves lonely unlinked, which is why both loose elements are deleted at the
  // end.
  EXPECT_EQ(root->insertBefore(lonely, stranger), nullptr);
  EXPECT_TRUE(log.HasAssertion("0"));
  EXPECT_EQ(lonely->parentNode(), nullptr);
  EXPECT_EQ(root->childNodes()->count(), 3);

  // A removed node belongs to the caller, who may insert it again.
  EXPECT_EQ(root->removeChild(b), b);
  EXPECT_EQ(b->parentNode(), nullptr);
  // A node that is not among the children, whether already removed or not yet added, gives null
  // and leaves the list alone. A caller can therefore tell from the result whether it has received
  // a node to own.
  EXPECT_EQ(root->removeChild(b), nullptr);
  EXPECT_EQ(root->removeChild(stranger), nullptr);
  EXPECT_EQ(Dump(root, false, -1), "<r><a/><c/></r>");
  root->insertBefore(b, a);
  EXPECT_EQ(Dump(root, false, -1), "<r><b/><a/><c/></r>");
  EXPECT_EQ(c->previousSibling(), a);
  delete stranger;
  delete lonely;
}

// A node that already has a parent moves; nothing is held twice (no double delete under ASan).
TEST(XmlTree, InsertingALinkedNodeMovesIt) {
  vtest::NoUnexpectedAssertions guard;
  CXmlDocument doc;
  CXmlElement* root = doc.createElement("r");
  doc.documentElement(root);
  CXmlElement* x = doc.createElement("x");
  CXmlElement* y = doc.createElement("y");
  root->appendChild(x);
  root->appendChild(y);
  CXmlNode* moving = x->appendChild(doc.createTextNode("t"));

  EXPECT_EQ(y->appendChild(moving), moving);
  EXPECT_EQ(moving->parentNode(), y);
  EXPECT_EQ(x->childNodes()->count(), 0);
  // The inserted node is here a sibling of its new parent. It has to leave the list of r before it
  // enters that of y, or two lists would hold it and delete it twice. The result is r with y, and
  // y with x and then the text.
  EXPECT_EQ(y->insertBefore(x, moving), x);  // x leaves r for y
  EXPECT_EQ(Dump(root, false, -1), "<r><y><x/>t</y></r>");
  EXPECT_EQ(root->appendChild(moving), moving);
  EXPECT_EQ(root->appendChild(moving), moving);  // already last: stays once
  EXPECT_EQ(Dump(root, false, -1), "<r><y><x/></y>t</r>");
  // Node and reference are the same. Unlinking the node first would lose the position it is to be
  // inserted at, so this case must leave the list unchanged, with y and the text.
  EXPECT_EQ(root->insertBefore(moving, moving), moving);
  EXPECT_EQ(root->childNodes()->count(), 2);
}

TEST(XmlTree, InsertingUnderItselfOrADescendantIsRefused) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("node is neither this element nor one of its ancestors");
  CXmlDocument doc;
  CXmlElement* root = doc.createElement("r");
  doc.documentElement(root);
  CXmlElement* a = doc.createElement("a");
  CXmlElement* b = doc.createElement("b");
  root->appendChild(a);
  a->appendChild(b);
  vtest::LogCapture log;
  // Linking a node below itself would close a ring that is cut off from the root, and a walk
  // through it would not end. The cases cover the node itself, its parent, its grandparent and the
  // insertBefore path.
  EXPECT_EQ(a->appendChild(a), nullptr);
  EXPECT_EQ(b->appendChild(a), nullptr);
  EXPECT_EQ(b->appendChild(root), nullptr);
  EXPECT_EQ(b->insertBefore(a, nullptr), nullptr);
  // Four refused calls give exactly four assertions, so the check must log once per call, also
  // when insertion passes through more than one function.
  EXPECT_EQ(log.Assertions().size(), 4u);
  EXPECT_EQ(a->parentNode(), root);
  EXPECT_EQ(Dump(root, false, -1), "<r><a><b/></a></r>");
}

TEST(XmlTree, DocumentElement) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("0");
  CXmlDocument doc;
  EXPECT_EQ(doc.documentElement(nullptr), nullptr);
  CXmlElement* first = doc.createElement("first");
  first->appendChild(doc.createElement("child"));
  EXPECT_EQ(doc.documentElement(first), first);
  // The old root is deleted when a new one is set. If the same pointer were not recognised, the
  // document would delete the element and then keep it as its root.
  EXPECT_EQ(doc.documentElement(first), first);  // setting the root again keeps it
  EXPECT_EQ(Dump(&doc, false, -1), "<first><child/></first>");
  // A child of the root may become the root: it leaves the old tree before that tree is deleted.
  CXmlElement* child = static_cast<CXmlElement*>(first->firstChild());
  // From here on first points at deleted memory and must not be used. Only child, which was taken
  // out beforehand, is still valid.
  EXPECT_EQ(doc.documentElement(child), child);
  EXPECT_EQ(child->parentNode(), nullptr);
  EXPECT_EQ(Dump(&doc, false, -1), "<child/>");

  CXmlElement* neutral = QoXMLDocument.createElement("n");
  doc.documentElement(neutral);
  EXPECT_EQ(neutral->ownerDocument(), &doc);

  CXmlDocument other;
  CXmlElement* foreign = other.createElement("f");
  vtest::LogCapture log;
  // As with appendChild, the element of another document is reported and installed all the same.
  // The returned pointer therefore does not tell the caller that something was wrong.
  EXPECT_EQ(doc.documentElement(foreign), foreign);
  EXPECT_TRUE(log.Contains(
      "CXmlDocument Exception: Set OwnerDocument failed because must call adoptNode() first. Or use QoXMLDocument."));
  EXPECT_TRUE(log.HasAssertion("0"));
  EXPECT_EQ(doc.documentElement(nullptr), foreign);
  // The variable other is destroyed before doc because it is declared later. The element is
  // adopted while both documents still exist.
  doc.adoptNode(foreign);
}

TEST(XmlTree, GetElementsByTagName) {
  vtest::NoUnexpectedAssertions guard;
  CXmlDocument doc;
  EXPECT_EQ(doc.getElementsByTagName("x")->count(), 0);  // empty document: empty list, kept
  CXmlElement* root = doc.createElement("item");
  doc.documentElement(root);
  CXmlElement* a = doc.createElement("item");
  CXmlElement* b = doc.createElement("other");
  root->appendChild(a);
  root->appendChild(doc.createTextNode("text"));
  root->appendChild(b);
  a->appendChild(doc.createElement("item"));
  b->appendChild(doc.createElement("item"));
  a->firstChild()->setName("deep");
  static_cast<CXmlElement*>(a->firstChild())->appendChild(doc.createElement("item"));

  // Four elements match at this point: the root, a, the one below "deep" and the one below
  // "other". The renamed element no longer matches, but the search still goes down through it, and
  // the text node is passed over.
  infiniteList<CXmlElement*>* all = doc.getElementsByTagName("item");
  ASSERT_EQ(all->count(), 4);
  EXPECT_EQ(all->front(), root);
  EXPECT_EQ(Names(all), (std::vector<std::string>{"item", "item", "item", "item"}));
  // A search that starts at an element leaves out the element itself, so the same tree gives 3
  // here and 4 from the document.
  infiniteList<CXmlElement*>* below = root->getElementsByTagName("item");
  EXPECT_EQ(below->count(), 3);
  EXPECT_NE(below->front(), root);
  EXPECT_EQ(root->getElementsByTagName("ITEM")->count(), 0);  // names are compared exactly

  EXPECT_EQ(doc.releaseGetElementsByTagNameList(below), VELKORERR_Failure);  // handed out by the root
  EXPECT_EQ(root->releaseGetElementsByTagNameList(below), VELKORERR_Success);
  // The list has been freed by the line above, so its pointer may only be compared with the lists
  // still held and not followed. An unknown pointer gives a failure and frees nothing, which makes
  // a second release harmless.
  EXPECT_EQ(root->releaseGetElementsByTagNameList(below), VELKORERR_Failure);
  EXPECT_EQ(doc.releaseGetElementsByTagNameList(all), VELKORERR_Success);
  EXPECT_EQ(doc.releaseGetElementsByTagNameList(nullptr), VELKORERR_Failure);
  EXPECT_EQ(root->childNodes()->count(), 3);  // releasing a list leaves the elements alone
  // Lists not released die with their holder (LeakSanitizer checks it).
  doc.getElementsByTagName("deep");
}

TEST(XmlTree, CloneElementShallowAndDeep) {
  vtest::NoUnexpectedAssertions guard;
  CXmlDocument doc;
  CXmlElement* root = doc.createElement("r");
  doc.documentElement(root);
  root->setAttribute("k", "v");
  root->appendChild(doc.createTextNode("hello"));
  CXmlElement* child = doc.createElement("c");
  root->appendChild(child);
  child->appendChild(doc.createCDATASection("raw"));

  // A shallow copy of an element takes its attributes but no children. The copy has no parent, so
  // no tree frees it and the caller must delete it.
  CXmlNode* shallow = root->cloneNode(false);
  EXPECT_EQ(Dump(shallow, false, -1), "<r k=\"v\"/>");
  EXPECT_EQ(shallow->parentNode(), nullptr);
  EXPECT_EQ(shallow->ownerDocument(), &doc);
  CXmlNode* deep = root->cloneNode(true);
  EXPECT_EQ(Dump(deep, false, -1), "<r k=\"v\">hello<c><![CDATA[raw]]></c></r>");
  // The original is changed after copying, first an attribute and then a text. The copy must still
  // show the old values, which proves that neither is shared.
  root->setAttribute("k", "changed");
  static_cast<CXmlTextNode*>(root->firstChild())->setData("bye");
  EXPECT_EQ(Dump(deep, false, -1), "<r k=\"v\">hello<c><![CDATA[raw]]></c></r>");
  EXPECT_EQ(deep->firstChild()->parentNode(), deep);
  delete shallow;
  delete deep;
}

// A copied document owns its nodes: it outlives the original and is written with its own encoding.
TEST(XmlTree, CloneDocumentOutlivesTheOriginal) {
  vtest::NoUnexpectedAssertions guard;
  CXmlDocument* original = new CXmlDocument();
  original->version("1.0");
  original->encoding("windows-1252");
  CXmlElement* root = original->createElement("r");
  original->documentElement(root);
  root->setAttribute("a", "\xC3\xA9");
  root->appendChild(original->createTextNode("\xC3\xA9"));
  // Both copies are made before the original is deleted. Any node or string they still shared with
  // it would be read after being freed in the checks that follow.
  CXmlDocument* copy = static_cast<CXmlDocument*>(original->cloneNode(true));
  CXmlDocument* shallow = static_cast<CXmlDocument*>(original->cloneNode(false));
  delete original;
  EXPECT_EQ(copy->documentElement(nullptr)->ownerDocument(), copy);
  // Strings are held as UTF-8 and converted when written: the bytes C3 A9 come out as the single
  // byte E9 in windows-1252. Setting the encoding to utf-8 afterwards gives C3 A9 again from the
  // same tree, so the stored text was not converted.
  EXPECT_EQ(Dump(copy), "<?xml version=\"1.0\" encoding=\"windows-1252\" ?>\r\n<r a=\"\xE9\">\xE9</r>\r\n");
  copy->encoding("utf-8");
  EXPECT_EQ(Dump(copy, false, -1), "<?xml version=\"1.0\" encoding=\"utf-8\" ?><r a=\"\xC3\xA9\">\xC3\xA9</r>");
  // A shallow copy of a document still has a root, itself copied shallowly: the attribute is there
  // and the text is not. The declaration is copied in both cases.
  EXPECT_EQ(Dump(shallow, false, -1), "<?xml version=\"1.0\" encoding=\"windows-1252\" ?><r a=\"\xE9\"/>");
  delete copy;
  delete shallow;
}

TEST(XmlTree, CloneDocumentWithoutRoot) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("cpDocumentElement");
  CXmlDocument doc;
  doc.version("1.0");
  // Without a root the copy is still made and keeps the declaration values. The missing root is
  // logged as an assertion, which is why the guard allows it.
  CXmlDocument* copy = static_cast<CXmlDocument*>(doc.cloneNode(true));
  EXPECT_EQ(copy->documentElement(nullptr), nullptr);
  EXPECT_STREQ(copy->version(nullptr), "1.0");
  delete copy;
}

// adoptNode moves a whole subtree, so that nothing in it points at the old document any more.
TEST(XmlTree, AdoptNodeTakesTheWholeSubtree) {
  vtest::NoUnexpectedAssertions guard;
  CXmlDocument target;
  // The two documents differ in encoding, so the bytes written at the end show which of them the
  // moved nodes belong to.
  target.encoding("windows-1252");
  CXmlElement* root = target.createElement("r");
  target.documentElement(root);

  CXmlDocument* source = new CXmlDocument();
  CXmlElement* sourceRoot = source->createElement("s");
  source->documentElement(sourceRoot);
  CXmlElement* moved = source->createElement("m");
  sourceRoot->appendChild(moved);
  moved->setAttribute("a", "\xC3\xA9");
  CXmlElement* inner = source->createElement("i");
  moved->appendChild(inner);
  inner->appendChild(source->createTextNode("\xC3\xA9"));

  vtest::LogCapture log;
  // Adopting takes the node out of its old parent and changes the owner of its subtree, but does
  // not insert it anywhere. Until appendChild below, no tree holds the node and the caller has to
  // keep it.
  EXPECT_EQ(target.adoptNode(moved), moved);
  EXPECT_EQ(moved->parentNode(), nullptr);
  EXPECT_EQ(sourceRoot->childNodes()->count(), 0);
  root->appendChild(moved);
  EXPECT_FALSE(log.Contains("Exception"));
  // The source is deleted before the owners are read and the tree is written, so a leftover
  // pointer to it would be followed into freed memory.
  delete source;
  EXPECT_EQ(inner->ownerDocument(), &target);
  EXPECT_EQ(inner->firstChild()->ownerDocument(), &target);
  EXPECT_EQ(Dump(root, false, -1), "<r><m a=\"\xE9\"><i>\xE9</i></m></r>");
}

TEST(XmlTree, AdoptingAnotherDocumentsRootDetachesIt) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("cpDocumentElement");
  CXmlDocument target;
  CXmlDocument* source = new CXmlDocument();
  CXmlElement* sourceRoot = source->createElement("s");
  source->documentElement(sourceRoot);
  // The source must let go of its root here. If it kept the pointer, both documents would delete
  // the same element, the source first and the target afterwards.
  target.adoptNode(sourceRoot);
  target.documentElement(sourceRoot);
  EXPECT_EQ(source->documentElement(nullptr), nullptr);
  delete source;
  EXPECT_EQ(Dump(&target, false, -1), "<s/>");
}

// Deleting a document frees every node, attribute, text and kept list; removed nodes are the
// caller's. LeakSanitizer and AddressSanitizer check both in the sanitizer build.
TEST(XmlTree, OwnershipOfABuiltTree) {
  vtest::NoUnexpectedAssertions guard;
  CXmlDocument* doc = new CXmlDocument();
  CXmlElement* root = doc->createElement("r");
  doc->documentElement(root);
  for (int i = 0; i < 50; i++) {
    CXmlElement* e = doc->createElement("e");
    e->setAttribute("i", std::to_string(i).c_str());
    e->appendChild(doc->createTextNode("t"));
    e->appendChild(doc->createCDATASection("c"));
    root->appendChild(e);
  }
  // The results are dropped on purpose: the document and the root each keep the list they handed
  // out and free it themselves.
  doc->getElementsByTagName("e");
  root->getElementsByTagName("e");
  CXmlNode* removed = root->removeChild(root->firstChild());
  EXPECT_EQ(Dump(removed, false, -1), "<e i=\"0\">t<![CDATA[c]]></e>");
  // The removed element still names this document as its owner, yet the document must not free it.
  // Deleting the element afterwards must work without reaching back to the document.
  delete doc;
  delete removed;  // still alive, and the caller's to delete
}

TEST(XmlTree, MessagesOfAPlainDocument) {
  vtest::NoUnexpectedAssertions guard;
  guard.Allow("cpParser");
  CXmlDocument doc;
  const char* end = nullptr;
  const char* text = "<a/>";
  vtest::LogCapture log;
  // This document was not made by a parser, so there is none to hand the text to. The call fails
  // and sets end to the start of the text, meaning that nothing was consumed.
  EXPECT_EQ(doc.parseFromString(text, &end), XMLERR_Error);
  EXPECT_EQ(end, text);
  EXPECT_TRUE(log.HasAssertion("cpParser"));
  doc.addErrorMessage("boom");
  EXPECT_STREQ(doc.documentElement(nullptr)->nodeName(), "noDocumentElementNodeError");
  auto messages = xtest::Messages(&doc);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "boom");
  EXPECT_EQ(messages[0].line, 0);

  CXmlTextNode* text_node = doc.createTextNode("t");
  // The assertion is allowed only from this point, for the two calls on the text node, which
  // supports neither messages nor parsing. The steps above must not log it.
  guard.Allow("0");
  text_node->addErrorMessage("x");
  EXPECT_EQ(text_node->parseFromString("x", &end), XMLERR_Error);
  delete text_node;
}

// Misuse the library logs and survives: each case gives its assertion and leaves no dangling
// pointer behind (AddressSanitizer watches the sanitizer build).
TEST(XmlTree, MisuseIsLoggedAndLeavesNoDanglingPointer) {
  const std::string kNotAChild = "node is an element, a text or a CDATA section";
  // A case is a name for the failure trace, the assertion it must log and the code to run. An
  // empty assertion means that the case has to stay silent. Each function creates and destroys its
  // own documents, so what their destructors log is captured too.
  struct Case {
    const char* name;
    std::string assertion;
    std::function<void()> run;
  } cases[] = {
      {"element of a deleted document appended", "0",
       [] {
         CXmlDocument target;
         target.encoding("windows-1252");
         CXmlElement* root = target.createElement("r");
         target.documentElement(root);
         CXmlDocument* source = new CXmlDocument();
         CXmlElement* moved = source->createElement("m");
         moved->setAttribute("a", "\xC3\xA9");
         moved->appendChild(source->createTextNode("\xC3\xA9"));
         root->appendChild(moved);
         // The element was linked without adoption and now loses the document that made it.
         // Reading the owner, setting an attribute, copying and writing below would all reach
         // freed memory if anything in the subtree still pointed at the source.
         delete source;
         EXPECT_EQ(moved->firstChild()->ownerDocument(), &target);
         moved->setAttribute("b", "2");
         delete moved->cloneNode(true);
         EXPECT_EQ(Dump(root, false, -1), "<r><m a=\"\xE9\" b=\"2\">\xE9</m></r>");
       }},
      {"element of a deleted document made root", "0",
       [] {
         CXmlDocument target;
         CXmlDocument* source = new CXmlDocument();
         CXmlElement* root = source->createElement("r");
         root->appendChild(source->createElement("c"));
         // This is the same situation entered through the root instead of appendChild. The child
         // has to follow its parent to the new owner before the source is deleted.
         target.documentElement(root);
         delete source;
         EXPECT_EQ(Dump(&target, false, -1), "<r><c/></r>");
       }},
      {"document kept after its parser", "cpParser",
       [] {
         CXmlDocument* doc = nullptr;
         {
           CXmlParser parser;
           parser.parseFromString("<?xml version=\"1.0\"?><r><c/></r>");
           // popDocument hands the document to the caller, who deletes it below. The parser is
           // destroyed at the end of this block, so from then on the document must behave as one
           // without a parser and log it.
           doc = parser.popDocument();
         }
         CXmlElement* child = static_cast<CXmlElement*>(doc->documentElement(nullptr)->firstChild());
         const char* end = nullptr;
         EXPECT_EQ(child->parseFromString("<x/>", &end), XMLERR_Error);
         doc->addErrorMessage("late");
         child->addWarningMessage("late");
         delete doc;
       }},
      {"attribute appended as a child", kNotAChild,
       [kNotAChild] {
         CXmlDocument doc;
         CXmlElement* root = doc.createElement("r");
         doc.documentElement(root);
         CXmlAttribute* loose = doc.createAttribute("x");
         // The refusal leaves the attribute with the caller, who deletes it on the next line.
         EXPECT_EQ(root->appendChild(loose), nullptr);
         delete loose;
         CXmlElement* other = doc.createElement("o");
         root->appendChild(other);
         other->setAttribute("k", "v");
         CXmlAttribute* held = other->attributes()->front();
         // This attribute already belongs to the attribute list of its element. Accepting it as a
         // child would give it two holders, and the final dump shows that it is still an attribute
         // of o.
         EXPECT_EQ(root->appendChild(held), nullptr);
         EXPECT_EQ(root->insertBefore(held, other), nullptr);
         EXPECT_EQ(Dump(root, false, -1), "<r><o k=\"v\"/></r>");
       }},
      {"document appended as a child", kNotAChild,
       [] {
         CXmlDocument doc;
         CXmlElement* root = doc.createElement("r");
         doc.documentElement(root);
         CXmlDocument other;
         // Both documents live on the stack, and a tree deletes its children. Accepting one would
         // end in deleting an object that was not allocated with new; the second call would also
         // place the owner below its own root.
         EXPECT_EQ(root->appendChild(&other), nullptr);
         EXPECT_EQ(root->insertBefore(&doc, nullptr), nullptr);
         EXPECT_EQ(Dump(root, false, -1), "<r/>");
       }},
      {"attribute value set from itself", "",
       [] {
         CXmlDocument doc;
         CXmlElement* root = doc.createElement("r");
         doc.documentElement(root);
         root->setAttribute("a", "long enough to live on the heap");
         // The argument points into the value that is being replaced. The setter has to finish
         // reading it before it frees or overwrites the old text, and setName below is in the same
         // position with the node name.
         root->setAttribute("a", root->getAttribute("a"));
         root->setName(root->nodeName());
         EXPECT_EQ(Dump(root, false, -1), "<r a=\"long enough to live on the heap\"/>");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Guard and log are created anew in each round, so an assertion allowed for one case does not
    // excuse the next.
    vtest::NoUnexpectedAssertions guard;
    if (!c.assertion.empty()) guard.Allow(c.assertion);
    vtest::LogCapture log;
    c.run();
    if (!c.assertion.empty()) {
      EXPECT_TRUE(log.HasAssertion(c.assertion));
    }
  }
}

// A subtree built through the neutral document takes the new owner everywhere, so that all of it is
// written in that document's encoding.
TEST(XmlTree, NeutralSubtreeIsWrittenInTheNewEncoding) {
  vtest::NoUnexpectedAssertions guard;
  CXmlDocument doc;
  doc.encoding("windows-1252");
  CXmlElement* built = QoXMLDocument.createElement("b");
  CXmlElement* inner = QoXMLDocument.createElement("i");
  built->appendChild(inner);
  inner->setAttribute("a", "\xE2\x82\xAC");
  inner->appendChild(QoXMLDocument.createTextNode("\xC3\xA9"));
  doc.documentElement(built);
  EXPECT_EQ(inner->firstChild()->ownerDocument(), &doc);
  // The euro sign E2 82 AC becomes the byte 80 and C3 A9 becomes E9. Both sit below the element
  // that was handed over, so a conversion of the top node alone would not pass. The declaration
  // shows no version because none was set.
  EXPECT_EQ(Dump(&doc, false, -1), "<?xml encoding=\"windows-1252\" ?><b><i a=\"\x80\">\xE9</i></b>");
}

// Trees far deeper than the call stack allows, built through the API: building is linear and every
// walk (copy, search, writing, deletion) goes through.
TEST(XmlTree, DeepTreesAreWalkedWithoutRecursion) {
  vtest::NoUnexpectedAssertions guard;
  const int kDepth = 300000;
  CXmlDocument* doc = new CXmlDocument();
  CXmlElement* node = doc->createElement("a");
  doc->documentElement(node);
  // The loop starts at 1 because the root already counts as the first level, so there are kDepth
  // elements in all.
  for (int i = 1; i < kDepth; i++) node = static_cast<CXmlElement*>(node->appendChild(doc->createElement("a")));
  node->appendChild(doc->createTextNode("leaf"));
  EXPECT_EQ(doc->getElementsByTagName("a")->count(), kDepth);
  CXmlNode* copy = doc->documentElement(nullptr)->cloneNode(true);
  std::string text = Dump(copy, false, -1);
  // Each level writes 3 characters for the opening tag and 4 for the closing one, and "leaf" adds
  // 4: 300000 * 7 + 4 = 2100004.
  EXPECT_EQ(text.size(), static_cast<size_t>(kDepth) * 7 + 4);
  // The opening tags end at 900000, so the cut starts at 899994 with the last two of them and
  // takes 6 + 4 + 4 = 14 characters, up to the first closing tag.
  EXPECT_EQ(text.substr(kDepth * 3 - 6, 14), "<a><a>leaf</a>");
  delete copy;
  // A node can still not be put under its own descendant, however deep.
  guard.Allow("node is neither this element nor one of its ancestors");
  // Here node is the deepest element and the argument sits just below the root, so the check has
  // to climb almost the full depth before it finds the argument among the ancestors.
  EXPECT_EQ(node->appendChild(doc->documentElement(nullptr)->firstChild()), nullptr);
  delete doc;
}
