/*
 * Checks the conversions between the decoder and transponder type numbers and their texts, in both
 * directions. Two tables of number and text pairs drive the known cases; the other tests feed
 * texts and numbers outside those tables and expect type 0 or an empty text back. Where a log
 * entry is part of the expected answer, a LogCapture made afresh for each input counts it.
 */
#include <gtest/gtest.h>

#include <string>

#include "DecoderTypes.h"
#include "VelkorTest.h"

namespace {

struct TypeRow {
  int32_t value;
  const char* text;
};

const TypeRow kDecoderTypes[] = {
    {0, "G2"}, {1, "G3"}, {2, "CHRONELEC2009"}, {3, "CHRONELECRFID2023"}};
const TypeRow kTransponderTypes[] = {{0, "G2"}, {1, "G3"}, {2, "CHBAT"}, {3, "CHRFID"}};

TEST(DecoderTypes, DecoderTypeTextsBothWays) {
  vtest::NoUnexpectedAssertions guard;
  for (const TypeRow& row : kDecoderTypes) {
    EXPECT_STREQ(row.text, GetDecoderTypeAsString(static_cast<DecoderType>(row.value)));
    EXPECT_EQ(row.value, GetDecoderTypeFromString(row.text)) << row.text;
  }
}

TEST(DecoderTypes, TransponderTypeTextsBothWays) {
  vtest::NoUnexpectedAssertions guard;
  for (const TypeRow& row : kTransponderTypes) {
    EXPECT_STREQ(row.text, GetTransponderTypeAsString(static_cast<TransponderType>(row.value)));
    EXPECT_EQ(row.value, GetTransponderTypeFromString(row.text)) << row.text;
  }
}

TEST(DecoderTypes, UnknownTextsLogAndFallBackToZero) {
  // The lookup is exact: wrong case, a bare prefix, a trailing space and null all miss, each with
  // one assertion.
  const char* texts[] = {"g2", "", "G4", "CHRONELEC", "CHRONELEC2009 ", nullptr};
  for (const char* text : texts) {
    vtest::LogCapture log;
    EXPECT_EQ(DecoderType_BeChronizedG2, GetDecoderTypeFromString(text)) << (text ? text : "null");
    EXPECT_TRUE(log.HasAssertion("0"));
    EXPECT_EQ(1u, log.Assertions().size());
  }
  for (const char* text : {"g3", "chrfid", "CHRFID2", "G2 "}) {
    vtest::LogCapture log;
    EXPECT_EQ(TransponderType_BeChronizedG2, GetTransponderTypeFromString(text)) << text;
    EXPECT_TRUE(log.HasAssertion("0"));
  }
}

// An empty text passes silently here, whereas the decoder lookup logs it.
TEST(DecoderTypes, EmptyTransponderTextIsG2WithoutLog) {
  vtest::NoUnexpectedAssertions guard;
  EXPECT_EQ(TransponderType_BeChronizedG2, GetTransponderTypeFromString(""));
}

TEST(DecoderTypes, UnknownValuesGiveEmptyText) {
  // -1 and 4 lie just outside the known range 0 to 3.
  for (int32_t value : {-1, 4, 1000}) {
    vtest::LogCapture log;
    EXPECT_STREQ("", GetDecoderTypeAsString(static_cast<DecoderType>(value)));
    EXPECT_STREQ("", GetTransponderTypeAsString(static_cast<TransponderType>(value)));
    // One assertion from each of the two calls above.
    EXPECT_EQ(2u, log.Assertions().size());
    EXPECT_TRUE(log.HasAssertion("0"));
  }
}

}  // namespace
