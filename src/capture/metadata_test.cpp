/*
 * Checks getInfo on small image files written for the purpose, and the dictionary's accessors on
 * dictionaries filled by hand. Failures are compared by parts of their text, because file and tag
 * name in the message are what the callers rely on to find the cause.
 */
#include "capture/metadata.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <opencv2/imgcodecs.hpp>

#include "core/errors.hpp"
#include "testing/temp_folder.hpp"

namespace rzcal {
namespace {

using ::testing::HasSubstr;
using testing::TempFolder;

// Turns the expected exception into its text, so that one EXPECT_THAT checks both that it was
// thrown and what it says. Without a throw, the fallback text matches none of the expected parts;
// an exception of another type escapes and fails the test.
template <typename Call>
std::string CaptureErrorOf(Call call) {
  try {
    call();
  } catch (const CaptureError& error) {
    return error.what();
  }
  return "(no CaptureError)";
}

TEST(GetInfo, ReadsAPlainTiffAndNamesWhatIsMissing) {
  TempFolder folder;
  const auto path = folder / "plain.tif";
  // cv::Mat takes rows before columns, so this image is 4 wide and 6 long. Unequal sides expose a
  // swap of the two tags.
  ASSERT_TRUE(cv::imwrite(path.string(), cv::Mat(6, 4, CV_16UC1, cv::Scalar(7))));
  const MetadataDictionary info = getInfo(path);
  EXPECT_EQ(info.Number("ImageWidth"), 4);
  EXPECT_EQ(info.Number("ImageLength"), 6);
  EXPECT_TRUE(info.gps_info.empty());
  EXPECT_THAT(CaptureErrorOf([&] { info.Xmp(); }), HasSubstr("plain.tif: XMLPacket: tag missing"));
  EXPECT_THAT(CaptureErrorOf([&] { info.Number("BlackLevel"); }), HasSubstr("plain.tif: BlackLevel"));
  EXPECT_THAT(CaptureErrorOf([&] { info.GpsDegrees("GPSLatitude"); }), HasSubstr("GPSLatitude: tag missing"));
}

// The three files fail at different steps: the PNG opens but has the wrong type, the text file is
// not recognised despite its extension, and the last path does not exist.
TEST(GetInfo, RefusesWhatIsNotATiff) {
  TempFolder folder;
  ASSERT_TRUE(cv::imwrite((folder / "image.png").string(), cv::Mat(4, 4, CV_8UC1, cv::Scalar(1))));
  std::ofstream(folder / "notes.tif") << "not an image at all";
  EXPECT_THAT(CaptureErrorOf([&] { getInfo(folder / "image.png"); }), HasSubstr("image.png: not a TIFF"));
  EXPECT_THAT(CaptureErrorOf([&] { getInfo(folder / "notes.tif"); }), HasSubstr("notes.tif: cannot read tags"));
  // Only the file name is checked, since this refusal has wording of its own.
  EXPECT_THAT(CaptureErrorOf([&] { getInfo(folder / "missing.tif"); }), HasSubstr("missing.tif"));
}

TEST(MetadataDictionary, NumberAcceptsOneValueInAnyNumericForm) {
  MetadataDictionary info;
  // No such file is needed: the accessors use the path for their messages only.
  info.source = "a.tif";
  info.tags["Short"] = std::vector<std::int64_t>{4800};
  info.tags["Pattern"] = std::vector<std::int64_t>{4800, 4800, 4800, 4800};
  info.tags["Mixed"] = std::vector<std::int64_t>{4800, 4810};
  info.tags["Rational"] = std::vector<Rational>{{1, 800}};
  info.tags["ZeroDenominator"] = std::vector<Rational>{{1, 0}};
  info.tags["Float"] = std::vector<double>{2.5};
  info.tags["Text"] = std::string("2026:06:01 10:00:00");
  info.tags["Empty"] = std::vector<std::int64_t>{};
  EXPECT_EQ(info.Number("Short"), 4800);
  EXPECT_EQ(info.Number("Pattern"), 4800);
  // Exact equality holds because both sides are the same division of the same two doubles.
  EXPECT_EQ(info.Number("Rational"), 1.0 / 800);
  EXPECT_EQ(info.Number("Float"), 2.5);
  EXPECT_EQ(info.Text("Text"), "2026:06:01 10:00:00");
  EXPECT_THAT(CaptureErrorOf([&] { info.Number("Mixed"); }), HasSubstr("several different values"));
  EXPECT_THAT(CaptureErrorOf([&] { info.Number("ZeroDenominator"); }), HasSubstr("zero denominator"));
  EXPECT_THAT(CaptureErrorOf([&] { info.Number("Text"); }), HasSubstr("not a number"));
  EXPECT_THAT(CaptureErrorOf([&] { info.Number("Empty"); }), HasSubstr("holds no value"));
  EXPECT_THAT(CaptureErrorOf([&] { info.Text("Short"); }), HasSubstr("a.tif: Short: not text"));
}

// Covers whole and fractional parts: 3059/100 is 30.59 minutes and 1234/1000 is 1.234 seconds,
// about 114.51018 degrees together.
TEST(GpsDegrees, AddsMinutesAndSecondsWithoutSign) {
  EXPECT_DOUBLE_EQ(GpsDegrees({{30, 1}, {15, 1}, {36, 1}}), 30 + 15 / 60.0 + 36 / 3600.0);
  EXPECT_DOUBLE_EQ(GpsDegrees({{114, 1}, {3059, 100}, {1234, 1000}}), 114 + 30.59 / 60 + 1.234 / 3600);
  EXPECT_THROW(GpsDegrees({{30, 1}, {15, 1}}), std::invalid_argument);
  EXPECT_THROW(GpsDegrees({{30, 1}, {15, 0}, {36, 1}}), std::invalid_argument);

  // The same two-value input as above, now through the member, must come back as a CaptureError
  // that names file and tag.
  MetadataDictionary info;
  info.source = "b.tif";
  info.gps_info["GPSLatitude"] = std::vector<Rational>{{30, 1}, {15, 1}};
  EXPECT_THAT(CaptureErrorOf([&] { info.GpsDegrees("GPSLatitude"); }), HasSubstr("b.tif: GPSLatitude: degrees"));
}

// The two byte cases take different paths: four printable digits appear as text, while 0 and 0xff
// force hex.
TEST(DescribeTagValue, ShowsEachForm) {
  EXPECT_EQ(DescribeTagValue(std::vector<Rational>{{1, 1000}, {3, 2}}), "1/1000 3/2");
  EXPECT_EQ(DescribeTagValue(std::vector<std::int64_t>{1, 2}), "1 2");
  EXPECT_EQ(DescribeTagValue(TagBytes{'0', '2', '3', '0'}), "0230");
  EXPECT_EQ(DescribeTagValue(TagBytes{0, 0xff}), "00ff");
}

}  // namespace
}  // namespace rzcal
