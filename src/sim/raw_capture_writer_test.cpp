/*
 * Checks WriteRawCapture by writing TIFFs to temporary folders and reading them back through the
 * capture readers, OpenCV and, where it is installed, ExifTool. The round-trip fixture compares
 * what comes back with the description that went in, so an error shared by writer and reader would
 * pass it; the known answers and packet layout tests use literal numbers to close that gap. The
 * refusal cases spoil one part of a default description and expect an exception that names it and
 * an empty folder. Tests that write make their own folder, so none depends on another's files.
 */
#include "sim/raw_capture_writer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <ostream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "capture/calibration.hpp"
#include "capture/metadata.hpp"
#include "capture/xmp_rules.hpp"
#include "products/exiftool.hpp"
#include "testing/temp_folder.hpp"

namespace rzcal {

// Stays outside the unnamed namespace below so that GoogleTest finds it by argument-dependent
// lookup. A failed tag comparison then shows numerator and denominator instead of a dump of bytes.
void PrintTo(const Rational& rational, std::ostream* out) { *out << rational.numerator << "/" << rational.denominator; }

namespace {

using ::rzcal::testing::TempFolder;

// Odd stride, wrapping through the whole 16-bit range: a dropped row, swapped bytes or clipping shows.
cv::Mat Ramp(int rows, int cols) {
  cv::Mat pixels(rows, cols, CV_16UC1);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      // Counting pixels along the rows, pixel 15 gets 61502, while pixel 16 gets 65601, which the
      // cast stores as 65. The step 4099 is 0x1003, so going from one pixel to the next changes
      // both bytes of the sample.
      pixels.at<std::uint16_t>(r, c) = static_cast<std::uint16_t>((r * cols + c) * 4099 + 17);
    }
  }
  return pixels;
}

// The ASSERT lines leave only this helper, not the calling test. They run first because a file
// that can't be read gives an empty matrix, whose type already differs from CV_16UC1, and because
// the norm needs two matrices of equal size and type.
void ExpectSamePixels(const cv::Mat& expected, const std::filesystem::path& path) {
  // Without IMREAD_UNCHANGED OpenCV would convert the samples to 8-bit colour, and the comparison
  // would say nothing about the stored 16-bit values.
  const cv::Mat read = cv::imread(path.string(), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(read.type(), CV_16UC1);
  ASSERT_EQ(read.size(), expected.size());
  // NORM_INF is the largest absolute difference over the image, so a single pixel that is off by
  // one fails the check.
  EXPECT_EQ(cv::norm(read, expected, cv::NORM_INF), 0);
}

bool IsBayer(int slot) { return kCameraSlots[slot].type == CameraType::kBayer; }

std::string RawName(int slot) { return "RZ300_0001_" + std::string(kCameraSlots[slot].band_suffix) + ".tif"; }

// A newline at the end of the text adds no empty last element: "a\nb\n" gives two lines. The fixed
// line counts and zero-based line indexes in the layout tests rely on this.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// Compares two records through a table of member pointers, with N deduced from the table. A member
// that the table doesn't list isn't compared, so a new calibration value is covered once it has an
// entry there.
template <typename Record, std::size_t N>
void ExpectSameRecord(const Record& actual, const Record& expected, const std::array<RecordField<Record>, N>& fields) {
  for (const auto& field : fields) EXPECT_DOUBLE_EQ(actual.*field.member, expected.*field.member) << field.name;
}

// ---- Round trip through the capture readers ----

struct RoundTripCase {
  // Also becomes the suffix of the test's name, so it must be unique within the suite and made of
  // letters, digits and underscores.
  std::string name;
  int slot;
  int rows;
  int cols;
};

void PrintTo(const RoundTripCase& round_trip, std::ostream* out) { *out << round_trip.name; }

// Writes one capture for its parameter and reads its metadata once. GoogleTest builds a new
// fixture for each test and parameter, so the tests below can look at the same description, pixels
// and metadata without affecting one another.
class RawCaptureRoundTrip : public ::testing::TestWithParam<RoundTripCase> {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp keeps the test body from running, so no round trip is judged on a
    // description whose look-alike values happen to coincide.
    description_ = DefaultRawCaptureDescription(GetParam().slot);
    // The traps only bite when the values they could confuse differ.
    ASSERT_NE(description_.camera.std_exposure_time_s, description_.camera.exposure_time_s);
    ASSERT_NE(description_.camera.std_gain, description_.camera.gain);
    ASSERT_NE(description_.camera.yaw_deg, description_.dls.yaw_deg);
    pixels_ = Ramp(GetParam().rows, GetParam().cols);
    // The file must exist before getInfo opens it. Both the write and the read may throw, which
    // GoogleTest reports as a failure of the test in progress.
    WriteRawCapture(path_, pixels_, description_);
    info_ = getInfo(path_);
  }

  int slot() const { return GetParam().slot; }

  TempFolder folder_;
  // Built from folder_, so it has to be declared after it: members are initialised in the order of
  // declaration. GetParam is already set when the fixture is constructed.
  std::filesystem::path path_ = folder_ / RawName(GetParam().slot);
  RawCaptureDescription description_;
  cv::Mat pixels_;
  MetadataDictionary info_;
};

TEST_P(RawCaptureRoundTrip, PixelsReadBackUnchanged) { ExpectSamePixels(pixels_, path_); }

// Building the packet a second time from the same description must give the same bytes, so nothing
// that changes between calls, such as the current time, can go into it.
TEST_P(RawCaptureRoundTrip, XmpPacketIsStoredByteForByte) {
  EXPECT_EQ(info_.Xmp().bytes, BuildRawXmpPacket(description_));
}

TEST_P(RawCaptureRoundTrip, ExifAndGpsTagsKeepTheirStoredForm) {
  using Integers = std::vector<std::int64_t>;
  using Rationals = std::vector<Rational>;
  const RawExifTags& exif = description_.exif;
  const RawGpsTags& gps = description_.gps;
  // The expected values fix the form as well as the content: text, raw bytes, a list of integers
  // or a list of rationals. A single number is therefore wrapped in a list of one, and an exposure
  // time must come back as a rational, not as a decimal.
  const std::map<std::string, TagValue> expected_tags = {
      {"Make", exif.make},
      {"Orientation", Integers{exif.orientation}},
      {"Software", exif.software},
      {"DateTime", exif.date_time},
      {"BlackLevel", Integers{exif.black_level}},
      {"ExposureTime", Rationals{exif.exposure_time_s}},
      {"FNumber", Rationals{exif.f_number}},
      {"ISOSpeed", Integers{exif.iso_speed}},
      {"ExifVersion", TagBytes(exif.exif_version.begin(), exif.exif_version.end())},
      {"DateTimeOriginal", exif.date_time_original},
      {"MeteringMode", Integers{exif.metering_mode}},
      {"FocalLength", Rationals{exif.focal_length_mm}},
      {"ExposureMode", Integers{exif.exposure_mode}},
      {"FocalLengthIn35mmFilm", Integers{exif.focal_length_in_35mm_film_mm}},
  };
  for (const auto& [name, value] : expected_tags) EXPECT_EQ(info_.Tag(name), value) << name;

  // These are looked up with GpsTag instead of Tag. Latitude and longitude hold degrees, minutes
  // and seconds as three separate rationals, and the hemisphere is a tag of its own.
  const std::map<std::string, TagValue> expected_gps = {
      {"GPSVersionID", Integers(gps.version_id.begin(), gps.version_id.end())},
      {"GPSLatitudeRef", gps.latitude_ref},
      {"GPSLatitude", Rationals(gps.latitude_dms.begin(), gps.latitude_dms.end())},
      {"GPSLongitudeRef", gps.longitude_ref},
      {"GPSLongitude", Rationals(gps.longitude_dms.begin(), gps.longitude_dms.end())},
      {"GPSAltitudeRef", Integers{gps.altitude_ref}},
      {"GPSAltitude", Rationals{gps.altitude_m}},
  };
  for (const auto& [name, value] : expected_gps) EXPECT_EQ(info_.GpsTag(name), value) << name;
}

TEST_P(RawCaptureRoundTrip, CalibrationRecordHoldsEveryStoredValue) {
  // Bayer and narrowband cameras have different record types, readers and field tables, so the
  // three must be switched together by camera type.
  if (IsBayer(slot())) {
    ExpectSameRecord(read_VK100_xmp(path_, slot()), BayerRecordOf(description_), kBayerCalibrationFields);
  } else {
    ExpectSameRecord(read_RZ300_xmp(path_, slot()), NarrowbandRecordOf(description_), kNarrowbandCalibrationFields);
  }
}

TEST_P(RawCaptureRoundTrip, ImageExposureAndDlsReadingReadBack) {
  const XmpPacket xmp = info_.Xmp();
  const ImageExposure exposure = ReadImageExposure(xmp);
  // The description holds seconds and the reader returns milliseconds, so 0.0025 s reads back as
  // 2.5. The multiplication can round, which is why this line allows a few units in the last
  // place.
  EXPECT_DOUBLE_EQ(exposure.t, description_.camera.exposure_time_s * 1000);
  EXPECT_DOUBLE_EQ(exposure.g, description_.camera.gain);

  const DlsReading dls = ReadDlsReading(xmp, kCameraSlots[slot()].type);
  // These values are not converted, so they are compared exactly: the decimal text in the packet
  // needs enough digits to parse back to the very same double.
  EXPECT_EQ(dls.gain, description_.dls.gain);
  EXPECT_EQ(dls.yaw, description_.dls.yaw_deg);
  EXPECT_EQ(dls.pitch, description_.dls.pitch_deg);
  EXPECT_EQ(dls.roll, description_.dls.roll_deg);
  EXPECT_EQ(dls.raw_measurement, description_.dls.raw_measurement);
  // A Bayer camera's reading has three raw measurements, a narrowband camera's one. The length is
  // checked against literals because the comparison above would also pass if description and
  // reader agreed on a wrong count.
  EXPECT_EQ(dls.raw_measurement.size(), IsBayer(slot()) ? 3u : 1u);
}

TEST_P(RawCaptureRoundTrip, XmpLineReadFindsItsValues) {
  // This reader gets the same packet bytes as the two above, so a packet that suits one of them
  // but not the others fails here. The layout tests further down pin the line numbers themselves.
  const XmpLineValues lines = ReadXmpLines(info_.Xmp());
  EXPECT_EQ(lines.camera_serial, description_.camera.serial);
  EXPECT_EQ(lines.camera_std, description_.camera.std_name);
  EXPECT_EQ(lines.dls_yaw, description_.dls.yaw_deg);
  EXPECT_EQ(lines.dls_pitch, description_.dls.pitch_deg);
  EXPECT_EQ(lines.dls_roll, description_.dls.roll_deg);
  EXPECT_EQ(lines.relative_altitude, description_.dls.relative_altitude_m);
}

// The shapes are not square, so swapped rows and columns show up as a size mismatch. Small images
// cover each of the five slots, and two larger ones add a narrowband and a Bayer camera at full
// frame size.
INSTANTIATE_TEST_SUITE_P(RigCameras, RawCaptureRoundTrip,
                         ::testing::Values(RoundTripCase{"Narrowband750", 0, 6, 4},
                                           RoundTripCase{"Narrowband761", 1, 6, 4},
                                           RoundTripCase{"Narrowband778", 2, 5, 7}, RoundTripCase{"Vnir01", 3, 6, 4},
                                           RoundTripCase{"Vnir02", 4, 6, 4},
                                           RoundTripCase{"Narrowband761FullSize", 1, 800, 600},
                                           RoundTripCase{"Vnir02FullSize", 4, 1280, 1080}),
                         [](const auto& info) { return info.param.name; });

// Known answers, written out rather than taken from the defaults.
TEST(RawCaptureKnownAnswers, ReferenceCameraValuesConvertAsTheReadersDefine) {
  TempFolder folder;
  RawCaptureDescription description = DefaultRawCaptureDescription(kReferenceSlot);
  // Both coordinates give the same scale of 0.016 mm per pixel: 4.8 / 0.016 is 300 and 6.4 / 0.016
  // is 400. Their difference also shows whether x and y were swapped.
  description.camera.principal_point_mm = {4.8, 6.4};
  // The two exposure times differ so that a mix-up shows: t0 must come from this one, as 1 ms, and
  // the image's own exposure from the next, as 2.5 ms.
  description.camera.std_exposure_time_s = 0.001;
  description.camera.exposure_time_s = 0.0025;
  description.exif.black_level = 4096;
  // 30 degrees, 15 minutes and 36 seconds make 30 + 0.25 + 0.01 = 30.26 degrees.
  description.gps.latitude_dms = {{{30, 1}, {15, 1}, {36, 1}}};
  // The seconds are 4512/100 = 45.12, so a reader that ignored the denominator would be more than
  // a degree off.
  description.gps.longitude_dms = {{{114, 1}, {21, 1}, {4512, 100}}};
  const std::filesystem::path path = folder / "RZ300_0001_761nm.tif";
  WriteRawCapture(path, Ramp(4, 4), description);

  const MetadataDictionary info = getInfo(path);
  const NarrowbandCalibration record = read_RZ300_xmp(info, kReferenceSlot);
  EXPECT_DOUBLE_EQ(record.cx, 300);
  EXPECT_DOUBLE_EQ(record.cy, 400);
  EXPECT_DOUBLE_EQ(record.t0, 1);
  EXPECT_DOUBLE_EQ(record.DN_black, 4096);
  EXPECT_DOUBLE_EQ(ReadImageExposure(info.Xmp()).t, 2.5);
  EXPECT_DOUBLE_EQ(info.GpsDegrees("GPSLatitude"), 30 + 15.0 / 60 + 36.0 / 3600);
  EXPECT_DOUBLE_EQ(info.GpsDegrees("GPSLongitude"), 114 + 21.0 / 60 + 45.12 / 3600);
}

// ---- Packet layout ----

class RawXmpPacketLayout : public ::testing::TestWithParam<int> {};

TEST_P(RawXmpPacketLayout, HoldsOneElementPerLineInsideXpacketMarks) {
  const std::vector<std::string> lines = Lines(BuildRawXmpPacket(DefaultRawCaptureDescription(GetParam())));
  ASSERT_EQ(lines.size(), 85u);
  EXPECT_TRUE(lines.front().starts_with("<?xpacket begin=\"\xEF\xBB\xBF\""));
  EXPECT_EQ(lines.back(), "<?xpacket end=\"w\"?>");
  // The back-references \1 and \2 demand that the closing tag repeats the prefix and name of the
  // opening one. The value may hold no angle bracket, so a nested or second element on the line
  // doesn't match.
  static const std::regex kOneElement(R"(\s*<(Camera|Orvanel|DLS):(\w+)>[^<>]*</\1:\2>)");
  for (int line = 7; line <= 80; ++line) {
    EXPECT_TRUE(std::regex_match(lines[line], kOneElement)) << "line " << line << ": " << lines[line];
  }
}

TEST_P(RawXmpPacketLayout, KeepsTheLinesItsHeaderDocuments) {
  const std::vector<std::string> lines = Lines(BuildRawXmpPacket(DefaultRawCaptureDescription(GetParam())));
  // Code that reads the packet by line number breaks when an element is added or moved, even
  // though the XML stays valid. Each pair ties a zero-based index to the tag expected there,
  // whatever the indentation.
  const std::pair<int, std::string> documented[] = {
      {kCameraSerialLine, "<Camera:Serial>"},
      {kCameraStdLine, "<Camera:STD>"},
      // The STD pair comes before the image's own exposure and gain.
      {30, "<Camera:STDIrradianceExposureTime>"},
      {31, "<Camera:STDIrradianceGain>"},
      {32, "<Camera:IrradianceExposureTime>"},
      {33, "<Camera:IrradianceGain>"},
      {39, "<Orvanel:RadiometricCalibration_NM>"},
      {40, "<Camera:VignettingCenter_NM>"},
      {41, "<Camera:VignettingPolynomial_NM>"},
      {42, "<Camera:PerspectiveFocalLength>"},
      {44, "<Camera:PrincipalPoint>"},
      {45, "<Camera:PerspectiveDistortion>"},
      {60, "<DLS:Gain>"},
      {63, "<DLS:RawMeasurement>"},
      {kDlsYawLine, "<DLS:Yaw>"},
      {kDlsPitchLine, "<DLS:Pitch>"},
      {kDlsRollLine, "<DLS:Roll>"},
      {78, "<DLS:Altitude>"},
      {kRelativeAltitudeLine, "<DLS:RelativeAltitude>"},
  };
  ASSERT_EQ(lines.size(), 85u);
  for (const auto& [line, tag] : documented) EXPECT_NE(lines[line].find(tag), std::string::npos) << line << " " << tag;
}

INSTANTIATE_TEST_SUITE_P(RigCameras, RawXmpPacketLayout, ::testing::Values(0, 1, 2, 3, 4));

// Values one character short of their window still read back exactly.
TEST(RawXmpPacketLimits, ValuesThatJustFitTheirWindowReadBack) {
  // Numbers are written as plain decimals without an exponent, so 1e-17 takes "0.", sixteen zeros
  // and a 1. Tiny powers of ten are thus an easy way to reach an exact text length.
  RawCaptureDescription description = DefaultRawCaptureDescription(kReferenceSlot);
  description.camera.std_exposure_time_s = 1e-17;            // 19 characters
  description.camera.vignetting_center_px = {1e-48, 1e-46};  // 50 + 1 + 48 = 99 characters
  MetadataDictionary info;
  const std::string packet = BuildRawXmpPacket(description);
  // The dictionary is filled by hand, so this test exercises packet text and reader without
  // writing a file. The black level is a tag outside the packet and has to be supplied separately.
  info.tags["XMLPacket"] = TagBytes(packet.begin(), packet.end());
  info.tags["BlackLevel"] = std::vector<std::int64_t>{4096};

  const NarrowbandCalibration record = read_RZ300_xmp(info, kReferenceSlot);
  // 1e-17 s becomes 1e-14 ms. The scaling may round, hence the tolerance here, while the two
  // centre coordinates are not scaled and must match exactly.
  EXPECT_DOUBLE_EQ(record.t0, 1e-14);
  EXPECT_EQ(record.x0, 1e-48);
  EXPECT_EQ(record.y0, 1e-46);
}

// ---- Refusals ----

struct RefusalCase {
  std::string name;
  int slot;
  // Changes a default description in place. Changing one thing per case leaves no doubt about
  // which value caused the exception.
  std::function<void(RawCaptureDescription&)> spoil;
  std::string named;  // the tag or field the message must name
};

void PrintTo(const RefusalCase& refusal, std::ostream* out) { *out << refusal.name; }

class RawCaptureRefusal : public ::testing::TestWithParam<RefusalCase> {};

// The message must hold both the spoiled tag or field and the path, so that someone writing many
// files can tell which one failed and why. An exception of another type isn't caught here and
// fails the test too.
TEST_P(RawCaptureRefusal, ThrowsNamingTheTagAndLeavesNoFile) {
  TempFolder folder;
  RawCaptureDescription description = DefaultRawCaptureDescription(GetParam().slot);
  GetParam().spoil(description);
  const std::filesystem::path path = folder / RawName(GetParam().slot);
  try {
    WriteRawCapture(path, Ramp(4, 4), description);
    // Reached only when the write returned normally; without it a missing refusal would pass
    // unnoticed.
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& error) {
    EXPECT_NE(std::string(error.what()).find(GetParam().named), std::string::npos) << error.what();
    EXPECT_NE(std::string(error.what()).find(path.string()), std::string::npos) << error.what();
  }
  // An empty folder rules out a partly written target as well as a leftover temporary file.
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// As a plain decimal 1e-n takes n + 2 characters, so 1e-18 takes 20, one more than the longest
// scalar the limits test accepts; "calibration-standard" is also 20 long. Other cases have short
// text but a wrong number of values, such as 18 radiometric values for a narrowband camera. The
// slot case changes the description only: the file name still comes from slot 1, and 5 is one past
// the last slot.
INSTANTIATE_TEST_SUITE_P(
    BadDescriptions, RawCaptureRefusal,
    ::testing::Values(
        RefusalCase{"ScalarOf25Characters", 1, [](auto& d) { d.camera.std_exposure_time_s = 1e-23; },
                    "<Camera:STDIrradianceExposureTime>"},
        RefusalCase{"ScalarOf20Characters", 1, [](auto& d) { d.dls.yaw_deg = 1e-18; }, "<DLS:Yaw>"},
        RefusalCase{"StdTextTooLongForTheScalarRule", 1, [](auto& d) { d.camera.std_name = "calibration-standard"; },
                    "<Camera:STD>"},
        RefusalCase{"PrincipalPointOverflowsItsWindow", 1,
                    [](auto& d) {
                      // Each value takes 62 characters, 125 with the separator between them.
                      d.camera.principal_point_mm = {1e-60, 1e-60};
                    },
                    "<Camera:PrincipalPoint>"},
        RefusalCase{"ListFillingItsWholeWindow", 1,
                    [](auto& d) {
                      d.camera.vignetting_center_px = {1e-48, 1e-47};
                    },
                    "<Camera:VignettingCenter_NM>"},  // 50 + 1 + 49 characters leave no room for "<"
        RefusalCase{"NarrowbandRadiometryOverflowsItsWindow", 0,
                    [](auto& d) { d.camera.radiometric_calibration[3] = 1e-95; },
                    "<Orvanel:RadiometricCalibration_NM>"},
        RefusalCase{"PolynomialOverflowsItsWindow", 2, [](auto& d) { d.camera.vignetting_polynomial[6] = 1e-190; },
                    "<Camera:VignettingPolynomial_NM>"},
        RefusalCase{"BayerRadiometryOverflowsItsWindow", 4,
                    [](auto& d) { d.camera.radiometric_calibration.assign(18, 1e-20); },
                    "<Orvanel:RadiometricCalibration_NM>"},
        RefusalCase{"BayerRawMeasurementOverflowsItsWindow", 3,
                    [](auto& d) {
                      // The count of three is right for a Bayer camera, so only the length can be
                      // refused: 67 characters each, 203 with two separators.
                      d.dls.raw_measurement = {1e-65, 1e-65, 1e-65};
                    },
                    "<DLS:RawMeasurement>"},
        RefusalCase{"NarrowbandRadiometryOfBayerLength", 1,
                    [](auto& d) { d.camera.radiometric_calibration.assign(18, 1); },
                    "<Orvanel:RadiometricCalibration_NM>"},
        RefusalCase{"BayerRawMeasurementOfOneValue", 4, [](auto& d) { d.dls.raw_measurement = {1}; },
                    "<DLS:RawMeasurement>"},
        RefusalCase{"SerialWithMarkup", 1, [](auto& d) { d.camera.serial = "RZN<761>"; }, "<Camera:Serial>"},
        RefusalCase{"SerialWithLineBreak", 1, [](auto& d) { d.camera.serial = "RZN761\n00317"; }, "<Camera:Serial>"},
        RefusalCase{"GainNotANumber", 1, [](auto& d) { d.camera.gain = kNaN; }, "<Camera:IrradianceGain>"},
        RefusalCase{"DateTimeOfAnotherShape", 1, [](auto& d) { d.exif.date_time = "2026-05-14 02:31:07"; }, "DateTime"},
        RefusalCase{"RationalWithZeroDenominator", 1,
                    [](auto& d) {
                      d.exif.exposure_time_s = {1, 0};
                    },
                    "ExposureTime"},
        RefusalCase{"SlotOutsideTheRig", 1, [](auto& d) { d.camera.slot = 5; }, "slot"}),
    [](const auto& info) { return info.param.name; });

// ---- The file itself ----

TEST(RawCaptureFile, ReplacesAnExistingFile) {
  TempFolder folder;
  const std::filesystem::path path = folder / "RZ300_0001_761nm.tif";
  WriteRawCapture(path, Ramp(4, 6), DefaultRawCaptureDescription(1));
  // Differs from the first image in both shape and values, so stale rows or an old header left in
  // the file would show.
  const cv::Mat second = Ramp(7, 3) + 5;
  WriteRawCapture(path, second, DefaultRawCaptureDescription(1));
  ExpectSamePixels(second, path);
}

TEST(RawCaptureFile, FailedWriteKeepsThePreviousFile) {
  TempFolder folder;
  const std::filesystem::path path = folder / "RZ300_0001_761nm.tif";
  const cv::Mat first = Ramp(4, 6);
  WriteRawCapture(path, first, DefaultRawCaptureDescription(1));
  RawCaptureDescription spoiled = DefaultRawCaptureDescription(1);
  // Needs 32 characters as a decimal, so the packet can't be built, although the pixels passed
  // with it are acceptable.
  spoiled.camera.gain = 1e-30;
  EXPECT_THROW(WriteRawCapture(path, Ramp(5, 5), spoiled), std::invalid_argument);
  ExpectSamePixels(first, path);
  // Exactly one entry may remain, the earlier file; a temporary file left by the failed write
  // would make it two.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
}

TEST(RawCaptureFile, WritesAViewIntoALargerImage) {
  TempFolder folder;
  const std::filesystem::path path = folder / "RZ300_0001_761nm.tif";
  // Takes 5 columns from column 2 and 4 rows from row 3. Rows of the view lie 22 bytes apart but
  // hold only 10 bytes of pixels, so a writer that treats the data as one block would store
  // neighbouring pixels. The view shares ownership of the data, which keeps it alive after the
  // temporary image is gone.
  const cv::Mat view = Ramp(9, 11)(cv::Rect(2, 3, 5, 4));
  ASSERT_FALSE(view.isContinuous());
  WriteRawCapture(path, view, DefaultRawCaptureDescription(1));
  ExpectSamePixels(view.clone(), path);
}

TEST(RawCaptureFile, MissingFolderIsARuntimeErrorNamingTheFile) {
  TempFolder folder;
  const std::filesystem::path path = folder / "absent" / "RZ300_0001_761nm.tif";
  // std::invalid_argument is a logic_error, not a runtime_error, so callers can tell a bad
  // description from a failed disk operation. The first handler exists only to report that mix-up
  // clearly.
  try {
    WriteRawCapture(path, Ramp(4, 4), DefaultRawCaptureDescription(1));
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& error) {
    ADD_FAILURE() << "invalid_argument for an I/O failure: " << error.what();
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find(path.string()), std::string::npos) << error.what();
  }
  // The missing folder must not be created as a side effect.
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

class RawCaptureImageRefusal : public ::testing::TestWithParam<cv::Mat> {};

TEST_P(RawCaptureImageRefusal, RejectsAnImageThatIsNotOneChannelOf16Bits) {
  TempFolder folder;
  EXPECT_THROW(WriteRawCapture(folder / "x.tif", GetParam(), DefaultRawCaptureDescription(1)), std::invalid_argument);
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

// An empty matrix, then one wrong property at a time: 8-bit depth, three channels, and 32-bit
// floating point.
INSTANTIATE_TEST_SUITE_P(OtherImages, RawCaptureImageRefusal,
                         ::testing::Values(cv::Mat(), cv::Mat(4, 4, CV_8UC1, cv::Scalar(1)),
                                           cv::Mat(4, 4, CV_16UC3, cv::Scalar(1, 2, 3)),
                                           cv::Mat(4, 4, CV_32FC1, cv::Scalar(0.5))));

// ---- An independent reader ----

bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::istringstream folders(path);
  for (std::string folder; std::getline(folders, folder, ':');) {
    // Empty entries in PATH are skipped. access returns 0 on success, so the test asks whether the
    // current user may execute the program.
    if (!folder.empty() && ::access((std::filesystem::path(folder) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// "Group:Tag" -> value, from lines such as "[IFD0]          Make          : Orvanel".
std::map<std::string, std::string> ExifToolTags(const std::string& output) {
  // Captures the group in brackets, the tag name without its padding, and the rest of the line.
  // The name can't contain spaces, so colons inside a value, as in a date, stay in the value.
  static const std::regex kLine(R"(\[([^\]]+)\]\s+(\S+)\s*: (.*))");
  std::map<std::string, std::string> tags;
  for (const std::string& line : Lines(output)) {
    std::smatch match;
    // Lines of another shape are ignored, and when the same group and tag occur twice the later
    // value wins.
    if (std::regex_match(line, match, kLine)) tags[match[1].str() + ":" + match[2].str()] = match[3].str();
  }
  return tags;
}

class RawCaptureExifTool : public ::testing::TestWithParam<int> {};

TEST_P(RawCaptureExifTool, ReadsEveryTagWithoutWarnings) {
  // Skipped, not failed, so the suite still runs on machines without the tool.
  if (!OnPath("exiftool")) GTEST_SKIP() << "exiftool is not on PATH; install it to check the files independently";
  TempFolder folder;
  const int slot = GetParam();
  const RawCaptureDescription description = DefaultRawCaptureDescription(slot);
  const std::filesystem::path path = folder / RawName(slot);
  WriteRawCapture(path, Ramp(6, 4), description);

  // The options keep duplicate tags, print the specific group such as ExifIFD, and use tag names
  // instead of descriptions, which is the form ExifToolTags parses.
  const ExifToolResult run = RunExifToolOnce("exiftool", {"-a", "-G1", "-s", path.string()});
  ASSERT_EQ(run.exit_status, 0) << run.output;
  // Not const, because operator[] needs a mutable map. It inserts an empty string for an absent
  // key, so presence is tested with contains first.
  std::map<std::string, std::string> tags = ExifToolTags(run.output);

  // ExifTool's names: DateTime is "ModifyDate", FocalLengthIn35mmFilm "FocalLengthIn35mmFormat", and an
  // all-capital XMP name such as Camera:STD is shown as "Std".
  // clang-format off
  for (const char* name : {
           "IFD0:Make", "IFD0:Orientation", "IFD0:Software", "IFD0:ModifyDate", "IFD0:BlackLevel",
           "ExifIFD:ExposureTime", "ExifIFD:FNumber", "ExifIFD:ISOSpeed", "ExifIFD:ExifVersion",
           "ExifIFD:DateTimeOriginal", "ExifIFD:MeteringMode", "ExifIFD:FocalLength", "ExifIFD:ExposureMode",
           "ExifIFD:FocalLengthIn35mmFormat",
           "GPS:GPSVersionID", "GPS:GPSLatitudeRef", "GPS:GPSLatitude", "GPS:GPSLongitudeRef", "GPS:GPSLongitude",
           "GPS:GPSAltitudeRef", "GPS:GPSAltitude",
           "XMP-Camera:Serial", "XMP-Camera:Std", "XMP-Camera:STDIrradianceExposureTime",
           "XMP-Camera:STDIrradianceGain", "XMP-Camera:IrradianceExposureTime", "XMP-Camera:IrradianceGain",
           "XMP-Camera:VignettingCenter_NM", "XMP-Camera:VignettingPolynomial_NM",
           "XMP-Camera:PerspectiveFocalLength", "XMP-Camera:PrincipalPoint", "XMP-Camera:PerspectiveDistortion",
           "XMP-Orvanel:RadiometricCalibration_NM",
           "XMP-DLS:Gain", "XMP-DLS:Yaw", "XMP-DLS:Pitch", "XMP-DLS:Roll", "XMP-DLS:RawMeasurement",
           "XMP-DLS:RelativeAltitude"}) {
    // clang-format on
    EXPECT_TRUE(tags.contains(name)) << name;
  }
  EXPECT_FALSE(tags.contains("ExifTool:Warning")) << tags["ExifTool:Warning"];
  EXPECT_FALSE(tags.contains("ExifTool:Error")) << tags["ExifTool:Error"];
  EXPECT_EQ(tags["IFD0:Make"], description.exif.make);
  EXPECT_EQ(tags["XMP-Camera:Serial"], description.camera.serial);

  // Every element of the packet parsed, none dropped as malformed.
  const std::vector<std::string> lines = Lines(BuildRawXmpPacket(description));
  const std::regex element(R"(^\s*<(Camera|Orvanel|DLS):)");
  const auto written = std::count_if(lines.begin(), lines.end(),
                                     [&](const std::string& line) { return std::regex_search(line, element); });
  const auto read =
      std::count_if(tags.begin(), tags.end(), [](const auto& tag) { return tag.first.starts_with("XMP-"); });
  // Written counts element lines and read counts distinct tag names, so two elements with the same
  // name would also make the numbers differ.
  EXPECT_EQ(read, written);

  // Counts and types as TIFF and EXIF define them; the only complaints left are tags the rig's cameras
  // do not write (FlashpixVersion, ColorSpace, GPSProcessingMethod).
  const ExifToolResult validation = RunExifToolOnce("exiftool", {"-validate", "-warning", "-a", path.string()});
  ASSERT_EQ(validation.exit_status, 0) << validation.output;
  // Only warnings about missing required tags are tolerated; one about a wrong type or count fails
  // and prints its line.
  for (const std::string& line : Lines(validation.output)) {
    if (line.starts_with("Warning")) {
      EXPECT_NE(line.find("Missing required"), std::string::npos) << line;
    }
  }
}

// One slot of each camera type is enough to cover both packet variants, and keeps the number of
// external program runs low.
INSTANTIATE_TEST_SUITE_P(NarrowbandAndBayer, RawCaptureExifTool, ::testing::Values(1, 4));

}  // namespace
}  // namespace rzcal
