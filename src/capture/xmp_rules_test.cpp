#include "capture/xmp_rules.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "core/errors.hpp"

namespace rzcal {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

XmpPacket Packet(const std::string& text) { return MakeXmpPacket(text, "RZ300_0001_761nm.tif"); }

// The message must name the file and the tag, so an operator can find the broken image.
template <typename Call>
void ExpectCaptureError(Call call, const std::string& tag, const std::string& problem) {
  try {
    call();
    FAIL() << "no CaptureError for " << tag;
  } catch (const CaptureError& error) {
    EXPECT_THAT(error.what(), HasSubstr("RZ300_0001_761nm.tif"));
    EXPECT_THAT(error.what(), HasSubstr(tag));
    EXPECT_THAT(error.what(), HasSubstr(problem));
  }
}

TEST(EscapeXmpBytes, WritesNonPrintableBytesAndBackslashesAsEscapes) {
  EXPECT_EQ(EscapeXmpBytes("a\nb\r\tc\\d"), "a\\nb\\r\\tc\\\\d");
  EXPECT_EQ(EscapeXmpBytes(std::string("\xEF\xBB\xBF\x01\x7F", 5)), "\\xef\\xbb\\xbf\\x01\\x7f");
  EXPECT_EQ(EscapeXmpBytes(std::string("x\0y", 3)), "x\\x00y");
}

TEST(ScalarTagRule, FindsTheExactTagPastLookalikes) {
  const XmpPacket xmp = Packet(
      "<Camera:STDIrradianceGain>8</Camera:STDIrradianceGain>\n"
      "<Camera:STD>ABC-1</Camera:STD>\n"
      "<Camera:IrradianceGain>1</Camera:IrradianceGain>\n");
  EXPECT_EQ(ScalarTagNumber(xmp, "<Camera:IrradianceGain>"), 1.0);
  EXPECT_EQ(ScalarTagNumber(xmp, "<Camera:STDIrradianceGain>"), 8.0);
  EXPECT_EQ(ScalarTagText(xmp, "<Camera:STD>"), "ABC-1");
}

TEST(ScalarTagRule, TakesTheFirstOccurrenceClosedWithinTwentyCharacters) {
  EXPECT_EQ(ScalarTagNumber(Packet("<A>0.00000000000000012<B>"), "<A>"), 1.2e-16);  // 19 characters
  EXPECT_EQ(ScalarTagNumber(Packet("<A> 2.5 </A><A>7</A>"), "<A>"), 2.5);
  // Escapes count as the characters they are written with: 9 line feeds take 18. A value the window does
  // not close is the element's whole value, as a writer that lays out its packet otherwise leaves it.
  EXPECT_EQ(ScalarTagNumber(Packet("<A>\n\n\n\n\n\n\n\n\n12</A>"), "<A>"), 12);
  EXPECT_EQ(ScalarTagNumber(Packet("<A>0.000000000000000123</A>"), "<A>"), 1.23e-16);
  ExpectCaptureError([] { ScalarTagNumber(Packet("<A>0.000000000000000123"), "<A>"); }, "<A>", "within 20 characters");
}

// The same values in every layout ExifTool writes or reads: properties sorted into other lines, on lines
// of their own or indented otherwise, as elements or as attributes of their description.
TEST(XmpProperties, EveryLayoutGivesTheSameValues) {
  const std::string elements_sorted =
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'>\n<rdf:RDF>\n <rdf:Description rdf:about=''\n  xmlns:Camera='c'>\n"
      "  <Camera:IrradianceGain>2</Camera:IrradianceGain>\n  <Camera:Pitch>9.5</Camera:Pitch>\n"
      "  <Camera:PrincipalPoint>4.8,6.4</Camera:PrincipalPoint>\n  <Camera:STD>2026-STD</Camera:STD>\n"
      "  <Camera:Serial>RZ3-0042</Camera:Serial>\n </rdf:Description>\n <rdf:Description rdf:about=''\n"
      "  xmlns:DLS='d'>\n  <DLS:Pitch>-0.5</DLS:Pitch>\n  <DLS:RelativeAltitude>\n   99.5\n  "
      "</DLS:RelativeAltitude>\n  <DLS:Roll>3</DLS:Roll>\n  <DLS:Yaw>12.75</DLS:Yaw>\n </rdf:Description>\n"
      "</rdf:RDF>\n</x:xmpmeta>";
  const std::string attributes =
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF><rdf:Description rdf:about=''\n Camera:IrradianceGain='2'\n"
      " Camera:PrincipalPoint=\"4.8,6.4\" Camera:STD='2026-STD' Camera:Serial='RZ3-0042'\n DLS:Pitch='-0.5'"
      " DLS:RelativeAltitude='99.5' DLS:Roll='3' DLS:Yaw='12.75'/></rdf:RDF></x:xmpmeta>";
  for (const std::string& layout : {elements_sorted, attributes}) {
    SCOPED_TRACE(layout);
    const XmpPacket xmp = Packet(layout);
    const XmpLineValues values = ReadXmpLines(xmp);
    EXPECT_EQ(values.dls_yaw, 12.75);
    EXPECT_EQ(values.dls_pitch, -0.5) << "not Camera:Pitch, which the sorted packet has on an earlier line";
    EXPECT_EQ(values.dls_roll, 3);
    EXPECT_EQ(values.relative_altitude, 99.5);
    EXPECT_EQ(values.camera_serial, "RZ3-0042");
    EXPECT_EQ(values.camera_std, "2026-STD");
    EXPECT_EQ(ScalarTagNumber(xmp, "<Camera:IrradianceGain>"), 2);
    EXPECT_EQ(ScalarTagText(xmp, "<Camera:STD>"), "2026-STD");
    EXPECT_THAT(ListTagNumbers(xmp, "<Camera:PrincipalPoint>", 100, 2), ElementsAre(4.8, 6.4));
  }
  EXPECT_EQ(XmpPropertyValue(Packet("<A:Bc>1</A:Bc>"), "A:B"), std::nullopt) << "another name beginning alike";
  EXPECT_EQ(XmpPropertyValue(Packet("<A:B><rdf:Seq><rdf:li>1</rdf:li></rdf:Seq></A:B>"), "A:B"), std::nullopt);
}

TEST(ScalarTagRule, ReportsMissingTagsAndNonNumbers) {
  ExpectCaptureError([] { ScalarTagNumber(Packet("<A>1</A>"), "<B>"); }, "<B>", "not found");
  ExpectCaptureError([] { ScalarTagNumber(Packet("<A>1,5</A>"), "<A>"), void(); }, "<A>", "\"1,5\" is not a number");
  ExpectCaptureError([] { ScalarTagNumber(Packet("<A></A>"), "<A>"); }, "<A>", "is not a number");
  ExpectCaptureError([] { ScalarTagNumber(Packet("<A>nan</A>"), "<A>"); }, "<A>", "is not a number");
}

TEST(ListTagRule, CutsFirstAfterBracketAndLastBeforeBracket) {
  const XmpPacket xmp = Packet("<V>12.5,640.25</V><W>99,98</W>");
  EXPECT_THAT(ListTagNumbers(xmp, "<V>", 100, 2), ElementsAre(12.5, 640.25));
  // Elements past the last value taken are ignored, closing tag and all.
  EXPECT_THAT(ListTagNumbers(Packet("<V>1,2,3</V>"), "<V>", 100, 2), ElementsAre(1, 2));
}

TEST(ListTagRule, ValueOneDropsEverythingUpToItsLastBracket) {
  // Markup after the first number leaves value 1 empty; markup before it is dropped.
  const XmpPacket xmp = Packet("<V><rdf:li>4</rdf:li>,5,6</V>");
  ExpectCaptureError([&] { ListTagNumbers(xmp, "<V>", 100, 3); }, "<V>", "value 1");
  EXPECT_THAT(ListTagNumbers(Packet("<V>\n  <x>4,5,6</V>"), "<V>", 100, 3), ElementsAre(4, 5, 6));
}

TEST(ListTagRule, MiddleValuesAreCutOnlyWhenAsked) {
  // The narrowband radiometric list: value 3 closes at "<" and value 4 follows later in the window.
  const XmpPacket xmp = Packet("<R>1,2,3</R>\n<S>4,5</S>");
  EXPECT_THAT(ListTagNumbers(xmp, "<R>", 100, 4, 3), ElementsAre(1, 2, 3, 5));
  ExpectCaptureError([&] { ListTagNumbers(xmp, "<R>", 100, 4); }, "<R>", "value 3");
}

TEST(ListTagRule, ReportsTooFewValuesWithinTheWindow) {
  ExpectCaptureError([] { ListTagNumbers(Packet("<V>1,2</V>"), "<V>", 100, 3); }, "<V>", "holds 2 values");
  // The window bounds the list: the third value lies beyond 9 characters; at 10 it is empty.
  ExpectCaptureError([] { ListTagNumbers(Packet("<V>1111,2222,3333</V>"), "<V>", 9, 3); }, "<V>",
                     "holds 2 values within 9 characters");
  ExpectCaptureError([] { ListTagNumbers(Packet("<V>1111,2222,3333</V>"), "<V>", 10, 3); }, "<V>",
                     "value 3 \"\" is not a number");
}

TEST(DecodeUtf8WithEscapes, KeepsValidSequencesAndEscapesStrayBytes) {
  EXPECT_EQ(DecodeUtf8WithEscapes("\xE8\xBE\x90 ok"), "\xE8\xBE\x90 ok");
  EXPECT_EQ(DecodeUtf8WithEscapes("a\xFF"
                                  "b\xC3"),
            "a\\xffb\\xc3");
  EXPECT_EQ(DecodeUtf8WithEscapes("\xED\xA0\x80"), "\\xed\\xa0\\x80");  // a surrogate is not UTF-8
}

// A packet with the line-read values at their lines; other lines hold elements without numbers.
std::string LinePacket(const std::string& line_ending, const std::string& yaw_line) {
  std::string text;
  for (int line = 0; line < 82; ++line) {
    switch (line) {
      case 28:
        text += "  <Camera:Serial>RZ3-0042</Camera:Serial>";
        break;
      case 29:
        text += "  <Camera:STD>2026-STD</Camera:STD>";
        break;
      case 75:
        text += yaw_line;
        break;
      case 76:
        text += "<DLS:Pitch>-0.5</DLS:Pitch>";
        break;
      case 77:
        text += "<DLS:Roll>+3</DLS:Roll>";
        break;
      case 78:
        text += "<DLS:Unused>7</DLS:Unused>";
        break;
      case 79:
        text += "<DLS:RelativeAltitude>.25</DLS:RelativeAltitude>";
        break;
      default:
        text += "  <Camera:Note>text</Camera:Note>";
    }
    text += line_ending;
  }
  return text;
}

TEST(ReadXmpLines, ReadsEachValueFromItsLine) {
  for (const std::string ending : {"\n", "\r\n", "\r"}) {
    const XmpLineValues values = ReadXmpLines(Packet(LinePacket(ending, "<DLS:Yaw>12.75</DLS:Yaw>")));
    EXPECT_EQ(values.dls_yaw, 12.75);
    EXPECT_EQ(values.dls_pitch, -0.5);
    EXPECT_EQ(values.dls_roll, 3);
    EXPECT_EQ(values.relative_altitude, 0.25);
    EXPECT_EQ(values.camera_serial, "RZ3-0042");
    EXPECT_EQ(values.camera_std, "2026-STD");
  }
}

TEST(ReadXmpLines, TakesTheFirstNumericElementOfTheLine) {
  const std::string line = "<DLS:Name>north</DLS:Name><DLS:Yaw>1e-5</DLS:Yaw><DLS:Yaw>8</DLS:Yaw>";
  EXPECT_EQ(ReadXmpLines(Packet(LinePacket("\n", line))).dls_yaw, 8);
}

TEST(ReadXmpLines, ReportsAMissingValueWithItsLine) {
  ExpectCaptureError([] { ReadXmpLines(Packet(LinePacket("\n", "<DLS:Yaw>north</DLS:Yaw>"))); }, "XMP line 75",
                     "no numeric element");
  ExpectCaptureError([] { ReadXmpLines(Packet("<a>1</a>\n")); }, "XMP line 75", "ends before this line");
}

// A damaged packet with a line of 100 000 characters used to overflow the stack inside the matcher.
TEST(ReadXmpLines, RefusesAnOverlongLineInsteadOfMatchingIt) {
  const std::string long_yaw = "<DLS:Yaw" + std::string(200000, '9') + ">1</DLS:Yaw>";
  ExpectCaptureError([&] { ReadXmpLines(Packet(LinePacket("\n", long_yaw))); }, "XMP line 75",
                     "line of 200020 characters, at most 4096 expected");
  std::string long_serial = LinePacket("\n", "<DLS:Yaw>1</DLS:Yaw>");
  long_serial.insert(long_serial.find("RZ3-0042"), std::string(200000, 'x'));
  ExpectCaptureError([&] { ReadXmpLines(Packet(long_serial)); }, "XMP line 28", "at most 4096 expected");

  // Lines that are not read may be as long as they are.
  std::string long_note = LinePacket("\n", "<DLS:Yaw>2.5</DLS:Yaw>");
  long_note.insert(long_note.find("text"), std::string(200000, '<'));
  EXPECT_EQ(ReadXmpLines(Packet(long_note)).dls_yaw, 2.5);
}

}  // namespace
}  // namespace rzcal
