// Formatting settings: how each text accessor stores and answers, the collections, and the XML
// Spreadsheet elements the settings write.
#include <gtest/gtest.h>

#include <string>

#include "CBuffer.h"
#include "CStyles.h"
#include "CXmlDocument.h"
#include "CXmlElement.h"
#include "VelkorTest.h"

namespace {

// The children the settings wrote under a fresh "Root", serialised without indentation.
struct Target {
  // Makes root the document element at once, so each test can hand root to a Dump call as the
  // parent for the new elements.
  Target()
  {
      doc.version("1.0");
      root = doc.createElement("Root");
      doc.documentElement(root);
  }
  // Serialises from root, so the result begins with "<Root>". The length is passed to the string
  // constructor, so the buffer needs no terminating zero.
  std::string Xml()
  {
      CBuffer lBuffer;
      root->dump(&lBuffer, false, -1);
      return std::string((const char*)lBuffer.GetBuffer(), lBuffer.GetUsefulLength());
  }
  CXmlDocument doc;
  CXmlElement* root;
};

}  // namespace

TEST(Styles, OptionalTextsAreMadeOnlyWhenAllowed)
{
    // An assertion the test expects has to be announced with Allow before the call that raises it.
    vtest::NoUnexpectedAssertions lGuard;
    CStyle lStyle((char*)"s1");
    EXPECT_STREQ(lStyle.ID(nullptr), "s1");
    // A null text is a plain read: the font ID is still absent, so the answer is null and no
    // assertion is raised.
    EXPECT_EQ(lStyle.FontID(nullptr, true), nullptr);
    // With true as second argument a text may replace an existing one but not create it. "A" is
    // therefore refused here with an assertion, and accepted below with false.
    lGuard.Allow("apToSet==NULL");
    EXPECT_EQ(lStyle.FontID((char*)"A", true), nullptr);
    EXPECT_TRUE(lGuard.Log().HasAssertion("apToSet==NULL"));
    EXPECT_STREQ(lStyle.FontID((char*)"A", false), "A");
    EXPECT_STREQ(lStyle.FontID((char*)"B", true), "B");  // present now: replaced
    // Passing false does not make a null text create anything: the ID stays absent.
    EXPECT_EQ(lStyle.NumberFormatID(nullptr, false), nullptr);

    // The flag works the same way for the sub-object: true just looks, false creates it on first
    // use, and later calls return that same object.
    EXPECT_EQ(lStyle.Interior(true), nullptr);
    CInterior* lpInterior = lStyle.Interior(false);
    ASSERT_NE(lpInterior, nullptr);
    EXPECT_EQ(lStyle.Interior(true), lpInterior);
}

TEST(Styles, FontTextsAreEmptyOnFirstReadAndEmptyTextsAreNotWritten)
{
    vtest::NoUnexpectedAssertions lGuard;
    libOrvo::CFont lFont((char*)"f1");
    // Unlike the style's IDs, an unset font text reads as "" and not as null. The dump below still
    // leaves x:Family out.
    EXPECT_STREQ(lFont.Family(nullptr), "");
    EXPECT_STREQ(lFont.Color((char*)"#FF0000"), "#FF0000");
    Target lTarget;
    EXPECT_EQ(lFont.Dump(lTarget.root), VELKORERR_Success);
    EXPECT_EQ(lTarget.Xml(), "<Root><Font ss:Color=\"#FF0000\"/></Root>");
    // Bold is set before Family, yet Family is written first: attribute order comes from the
    // writer, not from the order of the calls.
    lFont.Bold((char*)"1");
    lFont.Family((char*)"Swiss");
    Target lSecond;
    lFont.Dump(lSecond.root);
    EXPECT_EQ(lSecond.Xml(), "<Root><Font x:Family=\"Swiss\" ss:Bold=\"1\" ss:Color=\"#FF0000\"/></Root>");

    CNumberFormat lFormat((char*)"n1");
    // This target receives two dumps, one before and one after the value is set, so its root ends
    // up with two NumberFormat children.
    Target lThird;
    lFormat.Dump(lThird.root);
    EXPECT_STREQ(lFormat.Value(nullptr), "");
    lFormat.Value((char*)"0.00");
    lFormat.Dump(lThird.root);
    EXPECT_EQ(lThird.Xml(), "<Root><NumberFormat/><NumberFormat ss:Format=\"0.00\"/></Root>");

    CInterior lInterior;
    // An interior differs from a font here: a pattern explicitly set to "" is written as an empty
    // attribute.
    lInterior.Pattern((char*)"");
    lInterior.Color((char*)"#00FF00");
    Target lFourth;
    lInterior.Dump(lFourth.root);
    EXPECT_EQ(lFourth.Xml(), "<Root><Interior ss:Color=\"#00FF00\" ss:Pattern=\"\"/></Root>");
}

TEST(Styles, PageSetupWritesMarginsInsideAndPrintBeside)
{
    vtest::NoUnexpectedAssertions lGuard;
    CPageSetup lSetup;
    // Margins are kept as text and must come back digit for digit, as in 0.78740157499999996.
    lSetup.BottomMargin((char*)"0.984251969");
    lSetup.LeftMargin((char*)"0.78740157499999996");
    lSetup.RightMargin((char*)"0.78740157499999996");
    lSetup.TopMargin((char*)"0.984251969");
    Target lTarget;
    lSetup.Dump(lTarget.root);
    EXPECT_EQ(lTarget.Xml(),
              "<Root><PageSetup><PageMargins x:Bottom=\"0.984251969\" x:Left=\"0.78740157499999996\" "
              "x:Right=\"0.78740157499999996\" x:Top=\"0.984251969\"/></PageSetup></Root>");

    CPageSetup lOther;
    // The first quality stays null and gets no element; the second, "300", comes out as
    // VerticalResolution.
    EXPECT_EQ(lOther.PrintQuality(nullptr, (char*)"300"), nullptr);
    lOther.HeaderMargin((char*)"0.5");
    lOther.PaperSize((char*)"9");
    Target lSecond;
    lOther.Dump(lSecond.root);
    EXPECT_EQ(lSecond.Xml(),
              "<Root><PageSetup><Header x:Margin=\"0.5\"/></PageSetup><Print><PaperSizeIndex>9</PaperSizeIndex>"
              "<VerticalResolution>300</VerticalResolution></Print></Root>");
}

TEST(Styles, CollectionsCountFromZeroAndAssertPastTheEnd)
{
    vtest::NoUnexpectedAssertions lGuard;
    CStyles lStyles;
    CFonts lFonts;
    CNumberFormats lFormats;
    lStyles.Add((char*)"a");
    CStyle* lpB = lStyles.Add((char*)"b");
    lFonts.Add((char*)"f");
    EXPECT_EQ(lStyles.Count(), 2u);
    EXPECT_EQ(lStyles.Item(1), lpB);
    EXPECT_STREQ(lFonts.Item(0)->ID(nullptr), "f");
    // Indexes start at 0, so the first bad one equals the count: 2 for the styles, 1 for the
    // fonts, 0 for the empty formats. Each such call returns null and logs one assertion, three in
    // total.
    lGuard.Allow("ainIndex < cpLists->ciStyles.count()");
    lGuard.Allow("ainIndex < cpLists->ciFonts.count()");
    lGuard.Allow("ainIndex < cpLists->ciNumberFormats.count()");
    EXPECT_EQ(lStyles.Item(lStyles.Count()), nullptr);
    EXPECT_EQ(lFonts.Item(1), nullptr);
    EXPECT_EQ(lFormats.Item(0), nullptr);
    EXPECT_EQ(lGuard.Log().Assertions().size(), 3u);

    // A property built with a null value keeps reading as null until a text is set.
    CDocumentProperty lProp((char*)"Company", nullptr);
    EXPECT_EQ(lProp.Value(nullptr), nullptr);
    EXPECT_STREQ(lProp.Value((char*)"Club"), "Club");
    EXPECT_STREQ(lProp.Name(nullptr), "Company");
}
