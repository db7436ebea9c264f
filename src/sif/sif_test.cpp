/*
 * Runs cal_SIF from end to end on image files built in a temporary folder, then judges it by the
 * files it leaves, the summary it returns, the calls a recording report took down and the
 * exceptions it throws. Helpers write a radiance product and the raw 761 nm image its tags come
 * from; others spread three-band values over the 3-band or 8-band layout. The fixture joins these
 * into a request whose group names come from listing the radiance folder, so products have to be
 * written before the request is built. Parameterised cases check F pixel by pixel, and the
 * remaining tests cover pairing, naming, tags, progress and faults.
 */
#include "sif/sif.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <exiv2/exiv2.hpp>
#include <fstream>
#include <limits>
#include <opencv2/core.hpp>

#include "capture/listing.hpp"
#include "core/errors.hpp"
#include "products/geotiff.hpp"
#include "testing/recording_report.hpp"
#include "testing/temp_folder.hpp"

namespace rzcal {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using Triple = std::array<double, 3>;  // 750, 761, 778 nm
// Marks an expected pixel without data. NaN compares unequal even to itself, so ExpectF tests for
// it separately.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Stored values of one pixel in the 750, 761 and 778 nm bands.
struct Stored {
  // On the scale cal_SIF reads, 65535 is radiance 1 and 0 means no data.
  std::uint16_t b750, b761, b778;
};

// A product of `pixels` laid out in two rows; the 8-band product's other bands hold 0, which must neither
// be read as one of the three nor turn a pixel into NaN.
void WriteProduct(const fs::path& file, int channel_num, const std::vector<Stored>& pixels) {
  // The pixel count must be even and not zero: three pixels would give one column, and the last of
  // them would land in row 2 of a two-row plane.
  const int rows = 2, cols = static_cast<int>(pixels.size()) / rows;
  // The 8-band layout keeps 750, 761 and 778 nm at indices 4, 5 and 6, the 3-band one at 0, 1 and
  // 2. PerBand places its values by the same offsets, and the two must agree.
  const int band_count = channel_num == 5 ? 8 : 3, first = channel_num == 5 ? 4 : 0;
  std::vector<NamedPlane> bands(band_count, NamedPlane{cv::Mat(), ""});
  // Each band gets a buffer of its own here. Copies of a cv::Mat share their pixels, so filling
  // the vector with one ready zero plane would make a write to one band show up in all of them.
  for (NamedPlane& band : bands) band.plane = cv::Mat::zeros(rows, cols, CV_16U);
  // Row by row: with 8 pixels there are 4 columns, and pixel 5 goes to row 1, column 1. The test
  // of F reads back by the same rule.
  for (int i = 0; i < static_cast<int>(pixels.size()); ++i) {
    bands[first].plane.at<std::uint16_t>(i / cols, i % cols) = pixels[i].b750;
    bands[first + 1].plane.at<std::uint16_t>(i / cols, i % cols) = pixels[i].b761;
    bands[first + 2].plane.at<std::uint16_t>(i / cols, i % cols) = pixels[i].b778;
  }
  WriteGeoTiff(file, bands, SampleType::kUInt16);
}

// Compared byte for byte with what ends up on the SIF image, so its line breaks and indentation
// matter as much as its content.
constexpr const char* kXmpPacket =
    "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
    " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
    "  <rdf:Description rdf:about=\"\" xmlns:DLS=\"http://example.com/dls/1.0/\">\n"
    "   <DLS:Gain>1</DLS:Gain>\n"
    "  </rdf:Description>\n"
    " </rdf:RDF>\n"
    "</x:xmpmeta>\n"
    "<?xpacket end=\"w\"?>";

// A raw 761 nm image: 16-bit samples of another size than the products, and the tags a camera writes.
void WriteRaw761(const fs::path& file, const std::string& make = "Orvanel") {
  // Exiv2 edits an existing file, so the image has to be on disk before its tags can be added. The
  // 5 x 7 size differs from every product here, which lets a wrongly copied width or height show.
  WriteGeoTiff(file, {{cv::Mat(7, 5, CV_16U, cv::Scalar(1234)), ""}}, SampleType::kUInt16);
  const auto image = Exiv2::ImageFactory::open(file.string());
  image->readMetadata();
  Exiv2::ExifData& exif = image->exifData();
  exif["Exif.Image.Make"] = make;
  // A base-directory tag that is not about pixel layout, so it has to reach the SIF image along
  // with Make.
  exif["Exif.Image.BlackLevel"] = std::uint16_t{4096};
  exif["Exif.Photo.ExposureTime"] = Exiv2::URational(1, 1250);
  exif["Exif.GPSInfo.GPSLatitudeRef"] = std::string("N");
  Exiv2::URationalValue latitude;
  // Degrees, minutes and seconds as fractions: 30, 15 and 3612/100 = 36.12.
  latitude.value_ = {{30, 1}, {15, 1}, {3612, 100}};
  exif["Exif.GPSInfo.GPSLatitude"].setValue(&latitude);
  exif["Exif.GPSInfo.GPSAltitude"] = Exiv2::URational(13025, 100);
  image->setXmpPacket(kXmpPacket);
  // Makes Exiv2 write the packet text as given instead of serialising its parsed XMP properties,
  // which could change the line layout.
  image->writeXmpFromPacket(true);
  image->writeMetadata();
}

// What the tag test compares, read in the same way from the raw image and from the SIF image. The
// packet stays empty when the file has none.
struct StoredTags {
  Exiv2::ExifData exif;
  std::string xmp_packet;
};

StoredTags ReadTags(const fs::path& file) {
  const auto image = Exiv2::ImageFactory::open(file.string());
  image->readMetadata();
  // Copied out of the image, which is destroyed when the function returns.
  StoredTags tags{image->exifData(), ""};
  // As stored; xmpPacket() would give the packet serialised anew.
  const auto packet = tags.exif.findKey(Exiv2::ExifKey("Exif.Image.XMLPacket"));
  if (packet != tags.exif.end()) {
    // The string is sized first because copy() writes straight into its buffer and cannot make it
    // grow.
    tags.xmp_packet.assign(packet->size(), '\0');
    packet->copy(reinterpret_cast<Exiv2::byte*>(tags.xmp_packet.data()), Exiv2::littleEndian);
  }
  return tags;
}

// An absent tag becomes a text rather than a failure, so two files that both lack a tag compare
// equal. A caller comparing files has to rule that out first.
std::string TagText(const Exiv2::ExifData& exif, const std::string& key) {
  const auto found = exif.findKey(Exiv2::ExifKey(key));
  return found == exif.end() ? "(missing)" : found->toString();
}

// Sorted because directory iteration has no set order. The folder must exist, or the iterator
// throws; for Sif() that means cal_SIF got as far as making it.
std::vector<std::string> FileNames(const fs::path& folder) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void ExpectF(float actual, double expected) {
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual)) << actual;
  } else {
    // The tolerance is relative above 1 and absolute below: 0.01 for an F of 1000, 0.006 for -600.
    // It leaves room for the 32-bit pixel arithmetic, since the expected values are 64-bit.
    EXPECT_NEAR(actual, expected, 1e-5 * std::max(1.0, std::abs(expected)));
  }
}

// Per product band: the three values at 750, 761 and 778 nm, something absurd elsewhere.
std::vector<double> PerBand(int channel_num, const Triple& values, double elsewhere) {
  if (channel_num == 3) return {values.begin(), values.end()};
  // For example, values (1, 0.5, 1) with 9 elsewhere become 9, 9, 9, 9, 1, 0.5, 1, 9, so reading a
  // wrong band changes the result. The 3-band layout has no other bands and ignores `elsewhere`.
  std::vector<double> bands(8, elsewhere);
  std::copy(values.begin(), values.end(), bands.begin() + 4);
  return bands;
}

// Irradiance of the product bands for a run of capture groups, E_all[band][group].
std::vector<std::vector<float>> Irradiance(int channel_num, const std::vector<Triple>& per_group) {
  // Turns one triple per group into one row per band: groups (1, 0.5, 1) and (0.5, 0.5, 0.5) give
  // the rows {1, 0.5}, {0.5, 0.5} and {1, 0.5}.
  std::vector<std::vector<float>> E_all(channel_num == 5 ? 8 : 3);
  for (const Triple& group : per_group) {
    const std::vector<double> bands = PerBand(channel_num, group, 9);
    for (std::size_t b = 0; b < bands.size(); ++b) E_all[b].push_back(static_cast<float>(bands[b]));
  }
  return E_all;
}

// GoogleTest builds a new fixture for each test, so neither files nor recorded calls carry over
// from one to the next. Within one test, repeated runs share both.
class SifStage : public ::testing::Test {
 protected:
  fs::path Raw() const { return folder_ / "raw"; }
  fs::path Radiance() const { return folder_ / "radiance"; }
  fs::path Sif() const { return folder_ / "sif"; }

  void SetUp() override {
    // Sif() is not made here: cal_SIF creates it, and the test of mismatched lists takes its
    // absence as proof that the run stopped before touching the disk.
    fs::create_directory(Raw());
    fs::create_directory(Radiance());
  }

  // The products of the radiance folder, in listing order.
  std::vector<fs::path> Products() const { return getFileName_RZ300_Multi(Radiance(), ".tif"); }
  // Capture group i of the irradiance makes the i-th product listed, as a run that skipped nothing.
  std::vector<std::string> ProductOfGroup(std::size_t groups) const {
    std::vector<std::string> names;
    for (const fs::path& product : Products()) names.push_back(product.filename().string());
    // Cuts the names to the number of groups or pads them with a name no product here has, so the
    // list always matches the irradiance in length and cal_SIF does not refuse it.
    names.resize(groups, "RZ300_9999_Multi.tif");
    return names;
  }

  // Neutral atmosphere: radiance as stored.
  SifSummary Run(int channel_num, const std::vector<Triple>& E, const std::vector<double>& gains) {
    // The braces fill SifRequest by position, so reordering its members or those of its parts
    // would change what is passed. The 0.5, -3 and 7 reach only the bands F must not use.
    return cal_SIF({Raw(),
                    Products(),
                    Sif(),
                    channel_num,
                    {ProductOfGroup(E.size()), Irradiance(channel_num, E), gains},
                    {PerBand(channel_num, {0, 0, 0}, 0.5), PerBand(channel_num, {1, 1, 1}, -3),
                     PerBand(channel_num, {0, 0, 0}, 7)}},
                   report_);
  }

  // A 3-band product of two pixels, with its raw image.
  void WriteCapture(const std::string& capture, const std::string& make = "Orvanel") {
    // `capture` is the file name up to the suffix, with any gray-board mark, and the product and
    // raw image must share it for cal_SIF to find the tags.
    WriteProduct(Radiance() / (capture + "_Multi.tif"), 3, {{65535, 65535, 65535}, {100, 200, 300}});
    WriteRaw761(Raw() / (capture + "_761nm.tif"), make);
  }

  testing::TempFolder folder_;
  testing::RecordingReport report_;
};

// ---- F, pixel by pixel ----

struct FluorescenceCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  std::string name;
  int channel_num;
  std::vector<Stored> pixels;  // an even count: two rows
  Triple E;
  Triple path_radiance{0, 0, 0};
  Triple slope{1, 1, 1};
  Triple intercept{0, 0, 0};
  // Needs one entry per pixel, as the test indexes it by pixel number without a check.
  std::vector<double> expected;  // F per pixel, worked out by hand
};
// GoogleTest finds this overload by argument type and prints the case's name on failure instead of
// the raw bytes of the struct.
void PrintTo(const FluorescenceCase& c, std::ostream* os) { *os << c.name; }

// 65535 stands for radiance 1 and 13107 for 0.2. With E = (1, 0.5, 1): E_out = 1, E_in = 0.5, so
// F = (L_in - 0.5 L_out) / 0.5 x 1000.
const std::vector<Stored> kPlainPixels = {{65535, 65535, 65535}, {65535, 13107, 65535}, {13107, 65535, 65535},
                                          {65535, 65535, 13107}, {13107, 65535, 13107}, {0, 65535, 65535},
                                          {65535, 0, 65535},     {65535, 65535, 0}};
// Third pixel: L_out = 0.2 x 0.6142857 + 0.3857143 = 0.5085714, so F = (1 - 0.2542857) / 0.5 x
// 1000 = 1491.43. The fourth mirrors it with 778 nm low, so swapped weights would exchange the two
// results.
const std::vector<double> kPlainF = {1000, -600, 1491.428571428573, 1308.5714285714273, 1800, kNaN, kNaN, kNaN};

// L' = (L - p) x slope + intercept with p = (0.1, 0.2, 0.1), slope (2, 1.5, 2), intercept (0.05, -0.1, 0.05):
// L = 1 gives (1.85, 1.1, 1.85), L = 0.2 gives (0.25, -0.1, 0.25).
const std::vector<Stored> kCorrectedPixels = {{65535, 65535, 65535}, {13107, 13107, 13107}, {13107, 65535, 65535},
                                              {0, 13107, 13107},     {13107, 0, 13107},     {13107, 13107, 0}};
// First pixel: (1.1 - 0.5 x 1.85) / 0.5 x 1000 = 350. The NaN pixels show that missing data is
// judged on the stored value: after correction a 0 at 750 nm would be -0.15, which looks like a
// reading.
const std::vector<double> kCorrectedF = {350, -450, 1332.8571428571456, kNaN, kNaN, kNaN};

class SifFluorescence : public SifStage, public ::testing::WithParamInterface<FluorescenceCase> {};

TEST_P(SifFluorescence, MatchesTheHandWorkedValues) {
  const FluorescenceCase& c = GetParam();
  // Both files come before the request, because Products() and ProductOfGroup() list the folder
  // while it is being built.
  WriteProduct(Radiance() / "RZ300_0001_Multi.tif", c.channel_num, c.pixels);
  WriteRaw761(Raw() / "RZ300_0001_761nm.tif");
  const int n = c.channel_num;
  const SifSummary summary =
      cal_SIF({Raw(),
               Products(),
               Sif(),
               n,
               {ProductOfGroup(1), Irradiance(n, {c.E}), {1}},
               {PerBand(n, c.path_radiance, 0.5), PerBand(n, c.slope, -3), PerBand(n, c.intercept, 7)}},
              report_);
  EXPECT_EQ(summary.written, 1);
  const std::vector<cv::Mat> F = ReadGeoTiffBands(Sif() / "RZ300_0001_SIF.tif", CV_32F);
  // Asserted rather than expected, since the lines below index F[0] and would run past the end of
  // an empty result.
  ASSERT_EQ(F.size(), 1u);
  ASSERT_EQ(F[0].total(), c.pixels.size());
  for (std::size_t i = 0; i < c.pixels.size(); ++i) {
    SCOPED_TRACE("pixel " + std::to_string(i));
    ExpectF(F[0].at<float>(static_cast<int>(i / (F[0].cols)), static_cast<int>(i % F[0].cols)), c.expected[i]);
  }
}

// The first pixel gives 1000 under any irradiance, as L_in = L_out = 1 cancels the denominator;
// the others tell the weights apart. In IrradianceWeights the second pixel is (0.2 x 1.3857143 -
// 0.5) / 0.8857143 x 1000 = -251.61.
INSTANTIATE_TEST_SUITE_P(
    Cases, SifFluorescence,
    ::testing::Values(FluorescenceCase{.name = "ThreeBandAsStored",
                                       .channel_num = 3,
                                       .pixels = kPlainPixels,
                                       .E = {1, 0.5, 1},
                                       .expected = kPlainF},
                      FluorescenceCase{.name = "EightBandAsStored",
                                       .channel_num = 5,
                                       .pixels = kPlainPixels,
                                       .E = {1, 0.5, 1},
                                       .expected = kPlainF},
                      // E_out = 0.6142857 + 2 x 0.3857143 = 1.3857143: the irradiance weights, 750 nm on the left.
                      FluorescenceCase{.name = "IrradianceWeights",
                                       .channel_num = 3,
                                       .pixels = kPlainPixels,
                                       .E = {1, 0.5, 2},
                                       .expected = {1000, -251.61290322580737, 1277.4193548387111, 1174.1935483870964,
                                                    1451.6129032258075, kNaN, kNaN, kNaN}},
                      FluorescenceCase{.name = "ThreeBandPathRadianceAndLine",
                                       .channel_num = 3,
                                       .pixels = kCorrectedPixels,
                                       .E = {1, 0.5, 1},
                                       .path_radiance = {0.1, 0.2, 0.1},
                                       .slope = {2, 1.5, 2},
                                       .intercept = {0.05, -0.1, 0.05},
                                       .expected = kCorrectedF},
                      FluorescenceCase{.name = "EightBandPathRadianceAndLine",
                                       .channel_num = 5,
                                       .pixels = kCorrectedPixels,
                                       .E = {1, 0.5, 1},
                                       .path_radiance = {0.1, 0.2, 0.1},
                                       .slope = {2, 1.5, 2},
                                       .intercept = {0.05, -0.1, 0.05},
                                       .expected = kCorrectedF}),
    [](const ::testing::TestParamInfo<FluorescenceCase>& info) { return info.param.name; });

// ---- Which products get an image, under which name, with which tags ----

TEST_F(SifStage, ADisGainOtherThanOneWritesNothingAndLeavesTheBar) {
  WriteProduct(Radiance() / "RZ300_0001_Multi.tif", 3, {{1, 1, 1}, {1, 1, 1}});
  WriteCapture("RZ300_0002");
  WriteProduct(Radiance() / "RZ300_0003_Multi.tif", 3, {{1, 1, 1}, {1, 1, 1}});
  // No raw images for the skipped captures: they are not looked up.
  const SifSummary summary = Run(3, {{1, 0.5, 1}, {1, 0.5, 1}, {1, 0.5, 1}}, {2, 1, 0.5});
  EXPECT_EQ(summary.written, 1);
  // Products passed over for their gain are still listed in the summary, although they get no
  // report line.
  EXPECT_EQ(summary.skipped.size(), 2u);
  EXPECT_THAT(FileNames(Sif()), ElementsAre("RZ300_0002_SIF.tif"));
  ASSERT_EQ(report_.progress.size(), 1u) << "skipped products do not move the bar";
  // The bar follows the product's place in the list, not the number of images written: the second
  // of three gives 66.67.
  EXPECT_NEAR(report_.progress[0], 200.0 / 3.0, 1e-9) << "the last one skipped, the bar ends below 100";
  EXPECT_EQ(report_.repaints, 1);
  EXPECT_TRUE(report_.lines.empty());
}

TEST_F(SifStage, AGrayBoardProductKeepsItsMarkAndItsOwnTags) {
  WriteCapture("RZ300_0001_(greyboard)", "gray-board capture");
  WriteCapture("RZ300_0001", "flight capture");
  Run(3, {{1, 0.5, 1}, {1, 0.5, 1}}, {1, 1});
  // "(" sorts before "S", which puts the gray-board image first.
  EXPECT_THAT(FileNames(Sif()), ElementsAre("RZ300_0001_(greyboard)_SIF.tif", "RZ300_0001_SIF.tif"));
  // The differing Make values show which raw image was read. Losing the mark when deriving the raw
  // name would give both images the flight capture's tags.
  EXPECT_EQ(TagText(ReadTags(Sif() / "RZ300_0001_(greyboard)_SIF.tif").exif, "Exif.Image.Make"), "gray-board capture");
  EXPECT_EQ(TagText(ReadTags(Sif() / "RZ300_0001_SIF.tif").exif, "Exif.Image.Make"), "flight capture");
  EXPECT_THAT(report_.progress, ElementsAre(50, 100));
  EXPECT_EQ(report_.repaints, 2);
}

// A full-size product, so that GDAL writes many strips for Exiv2 to carry over in order.
TEST_F(SifStage, TheImageCarriesTheRawImagesTagsAndStaysReadable) {
  constexpr int kRows = 800, kCols = 600;
  cv::Mat b761(kRows, kCols, CV_16U, cv::Scalar(65535));
  // Rows 1, 8, 15 and so on hold radiance 0.2. In a uniform image, strips put back in the wrong
  // order would go unnoticed.
  for (int row = 1; row < kRows; row += 7) b761.row(row).setTo(13107);
  const cv::Mat full(kRows, kCols, CV_16U, cv::Scalar(65535));
  WriteGeoTiff(Radiance() / "RZ300_0001_Multi.tif", {{full, "750nm"}, {b761, "761nm"}, {full, "778nm"}},
               SampleType::kUInt16);
  WriteRaw761(Raw() / "RZ300_0001_761nm.tif");
  Run(3, {{1, 0.5, 1}}, {1});
  const fs::path sif = Sif() / "RZ300_0001_SIF.tif";

  const StoredTags raw = ReadTags(Raw() / "RZ300_0001_761nm.tif");
  const StoredTags written = ReadTags(sif);
  for (const std::string key :
       {"Exif.Image.Make", "Exif.Image.BlackLevel", "Exif.Photo.ExposureTime", "Exif.GPSInfo.GPSLatitudeRef",
        "Exif.GPSInfo.GPSLatitude", "Exif.GPSInfo.GPSAltitude"}) {
    SCOPED_TRACE(key);
    // Without this, a tag missing from both files would pass the comparison below.
    EXPECT_NE(TagText(raw.exif, key), "(missing)");
    EXPECT_EQ(TagText(written.exif, key), TagText(raw.exif, key));
  }
  EXPECT_EQ(written.xmp_packet, kXmpPacket) << "the packet as stored, not serialised anew";
  // The layout is the SIF image's own, not that of the 5 x 7 16-bit raw image.
  EXPECT_EQ(TagText(written.exif, "Exif.Image.ImageWidth"), "600");
  // Copying the raw image's layout tags would put 5, 7 and 16 here, and readers would then
  // misinterpret the float pixels.
  EXPECT_EQ(TagText(written.exif, "Exif.Image.ImageLength"), "800");
  EXPECT_EQ(TagText(written.exif, "Exif.Image.BitsPerSample"), "32");
  // In TIFF, sample format 3 is IEEE floating point.
  EXPECT_EQ(TagText(written.exif, "Exif.Image.SampleFormat"), "3");

  const std::vector<cv::Mat> F = ReadGeoTiffBands(sif, CV_32F);
  ASSERT_EQ(F.size(), 1u);
  // cv::norm throws on matrices of different sizes, so the size is settled first.
  ASSERT_EQ(F[0].size(), cv::Size(kCols, kRows));
  cv::Mat expected(kRows, kCols, CV_32F, cv::Scalar(1000));
  // With E = (1, 0.5, 1) the striped rows give (0.2 - 0.5) / 0.5 x 1000 = -600, the rest 1000.
  for (int row = 1; row < kRows; row += 7) expected.row(row).setTo(-600);
  EXPECT_LE(cv::norm(F[0], expected, cv::NORM_INF), 1e-2);
  EXPECT_THAT(FileNames(Sif()), ElementsAre("RZ300_0001_SIF.tif")) << "no temporary file left";
}

// ---- Captures that get no image, and faults ----

TEST_F(SifStage, EqualIrradianceInAndOutOfTheBandGivesALineInsteadOfAnImage) {
  WriteCapture("RZ300_0001");
  WriteCapture("RZ300_0002");
  WriteCapture("RZ300_0003");
  // 0.917 in all three bands: the weights leave E_out one 64-bit ulp away from E_in.
  const SifSummary summary = Run(3, {{0.5, 0.5, 0.5}, {0.917, 0.917, 0.917}, {1, 0.5, 1}}, {1, 1, 1});
  EXPECT_THAT(FileNames(Sif()), ElementsAre("RZ300_0003_SIF.tif"));
  ASSERT_EQ(report_.lines.size(), 2u);
  EXPECT_THAT(report_.lines[0], HasSubstr("-> RZ300_0001_SIF.tif 未生成: E_out = E_in ("));
  EXPECT_THAT(report_.lines[1], HasSubstr("-> RZ300_0002_SIF.tif 未生成: E_out = E_in ("));
  EXPECT_EQ(summary.written, 1);
  EXPECT_EQ(summary.skipped.size(), 2u);
  // Unlike a product skipped for its gain, a capture with useless irradiance does move the bar.
  EXPECT_EQ(report_.progress.size(), 3u);
}

TEST_F(SifStage, PerGroupListsOfDifferentLengthsAreRefusedBeforeAnyWrite) {
  WriteCapture("RZ300_0001");
  // One group, so in each case below exactly one list, the gains or the names, is too long by one.
  const std::vector<std::vector<float>> E_all = Irradiance(3, {{1, 0.5, 1}});
  const std::vector<double> zeros(3, 0), ones(3, 1);
  struct Mismatch {
    std::string name;
    std::vector<double> gains;
    std::vector<std::string> products;
  };
  for (const Mismatch& m : {Mismatch{"gains long", {1, 1}, {"RZ300_0001_Multi.tif"}},
                            Mismatch{"names long", {1}, {"RZ300_0001_Multi.tif", "RZ300_0002_Multi.tif"}}}) {
    SCOPED_TRACE(m.name);
    EXPECT_THROW(cal_SIF({Raw(), Products(), Sif(), 3, {m.products, E_all, m.gains}, {zeros, ones, zeros}}, report_),
                 std::invalid_argument);
    // The lengths are checked before the output folder is created, so it must not exist after the
    // throw.
    EXPECT_FALSE(fs::exists(Sif()));
    EXPECT_TRUE(report_.progress.empty());
  }
}

// A run that skipped a capture group, or an output folder holding another flight's products: each product
// takes the irradiance of its own capture, whatever its position, and one of no capture gets a line.
TEST_F(SifStage, ProductsArePairedWithTheIrradianceOfTheirOwnCapture) {
  WriteCapture("RZ300_0001");
  WriteCapture("RZ300_0003");
  WriteCapture("RZ300_0007");
  // Groups 0001, 0002 (skipped: no product), 0003; 0007 is of no group. Only 0003's irradiance gives F.
  const std::vector<std::vector<float>> E_all = Irradiance(3, {{0.5, 0.5, 0.5}, {1, 0.5, 1}, {1, 0.5, 1}});
  // Spelled out rather than taken from ProductOfGroup, which would name the listed products in
  // order. Paired by position, 0003 would take 0002's irradiance and 0007 would take 0003's, and
  // both would get images.
  const std::vector<std::string> product_of_group = {"RZ300_0001_Multi.tif", "RZ300_0002_Multi.tif",
                                                     "RZ300_0003_Multi.tif"};
  const std::vector<double> zeros(3, 0), ones(3, 1);
  const SifSummary summary =
      cal_SIF({Raw(), Products(), Sif(), 3, {product_of_group, E_all, {1, 1, 1}}, {zeros, ones, zeros}}, report_);
  EXPECT_THAT(FileNames(Sif()), ElementsAre("RZ300_0003_SIF.tif"));
  EXPECT_EQ(summary.written, 1);
  EXPECT_THAT(report_.lines, ElementsAre(HasSubstr("RZ300_0001_SIF.tif 未生成: E_out = E_in"),
                                         "-> RZ300_0007_SIF.tif 未生成: no irradiance reading of this capture"));
}

TEST_F(SifStage, AMissingOrUnreadableRaw761ImageStopsNamingIt) {
  WriteCapture("RZ300_0001");
  // The product has no raw image yet, while the capture before it is complete and gets its image
  // first.
  WriteProduct(Radiance() / "RZ300_0002_Multi.tif", 3, {{1, 1, 1}, {1, 1, 1}});
  // The two rounds fail at different points: a missing file is caught before Exiv2 is called,
  // while the text file passes that check and Exiv2's own error is turned into a CaptureError.
  for (const bool present : {false, true}) {
    SCOPED_TRACE(present ? "not an image" : "missing");
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // run starts.
    if (present) std::ofstream(Raw() / "RZ300_0002_761nm.tif") << "not a TIFF";
    try {
      Run(3, {{1, 0.5, 1}, {1, 0.5, 1}}, {1, 1});
      // Makes a run that throws nothing fail; otherwise the test would pass without reaching the
      // handler.
      ADD_FAILURE() << "no raw 761 nm image to take tags from";
    } catch (const CaptureError& error) {
      EXPECT_EQ(error.file().filename(), "RZ300_0002_761nm.tif");
    }
    // An image finished before the throw stays, and the failed product leaves neither an image nor
    // a temporary file.
    EXPECT_THAT(FileNames(Sif()), ElementsAre("RZ300_0001_SIF.tif"));
  }
}

TEST_F(SifStage, AProductOfTheOtherBandCountIsRefused) {
  WriteCapture("RZ300_0001");  // 3 bands
  // Run supplies eight values per list for channel_num 5, so the argument checks pass and the
  // error comes from counting the bands actually read.
  EXPECT_THROW(Run(5, {{1, 0.5, 1}}, {1}), FileError);
  // The folder exists by then, so listing it works; it is empty because the band count is checked
  // before writing starts.
  EXPECT_TRUE(FileNames(Sif()).empty());
}

}  // namespace
}  // namespace rzcal
