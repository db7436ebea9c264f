/*
 * Checks the calibration readers against a synthetic camera packet instead of real images.
 * CameraPacket builds the XMP text with two variable parts, Dictionary wraps it as image metadata,
 * and the tests feed that to the readers. The expected numbers follow from the values written in
 * the packet, so changing one there means changing the expectations too. The error tests break one
 * element at a time and check which tag is named.
 */
#include "capture/calibration.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "core/errors.hpp"

namespace rzcal {
namespace {

using ::testing::DoubleNear;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A packet as the cameras write it, one element per line, with the reference (STD) elements ahead of
// the per-image ones they could be mistaken for.
std::string CameraPacket(const std::string& radiometric, const std::string& raw_measurement) {
  // Reference and per-image values differ on purpose (0.001 against 0.0025, gain 2 against 1), so
  // reading the wrong element changes the result. Focal length and principal point divide into
  // round pixel counts at a pitch of 0.016.
  return "<rdf:Description>\n"
         "  <Camera:STDIrradianceExposureTime>0.001</Camera:STDIrradianceExposureTime>\n"
         "  <Camera:STDIrradianceGain>2</Camera:STDIrradianceGain>\n"
         "  <Camera:STD>STD-7</Camera:STD>\n"
         "  <Camera:IrradianceExposureTime>0.0025</Camera:IrradianceExposureTime>\n"
         "  <Camera:IrradianceGain>1</Camera:IrradianceGain>\n"
         "  <Orvanel:RadiometricCalibration_NM>" +
         radiometric +
         "</Orvanel:RadiometricCalibration_NM>\n"
         "  <Camera:VignettingCenter_NM>301.5,402.25</Camera:VignettingCenter_NM>\n"
         "  <Camera:VignettingPolynomial_NM>1,-0.001,0.0002,0,0,0,0.5</Camera:VignettingPolynomial_NM>\n"
         "  <Camera:PerspectiveFocalLength>16</Camera:PerspectiveFocalLength>\n"
         "  <Camera:PrincipalPoint>4.8,6.4</Camera:PrincipalPoint>\n"
         "  <Camera:PerspectiveDistortion>0.1,-0.2,0.3,0.004,-0.005</Camera:PerspectiveDistortion>\n"
         "  <DLS:Gain>16</DLS:Gain>\n"
         "  <DLS:Yaw>1.25</DLS:Yaw>\n"
         "  <DLS:Pitch>-0.125</DLS:Pitch>\n"
         "  <DLS:Roll>0.5</DLS:Roll>\n"
         "  <DLS:RawMeasurement>" +
         raw_measurement +
         "</DLS:RawMeasurement>\n"
         "</rdf:Description>\n";
}

// The source name is what the error messages are expected to contain; it does not affect which
// camera a reader assumes.
MetadataDictionary Dictionary(const std::string& packet) {
  MetadataDictionary info;
  info.source = "RZ300_0001_761nm.tif";
  // Four equal entries, which the readers are expected to reduce to the single number 4096.
  info.tags["BlackLevel"] = std::vector<std::int64_t>{4096, 4096, 4096, 4096};
  info.tags["XMLPacket"] = TagBytes(packet.begin(), packet.end());
  return info;
}

const std::string kNarrowbandList = "0.5,0.25,0.125,7";  // a0, c1, c2, b0

TEST(ReadRz300Xmp, ReadsTheRecordInMillisecondsAndPixels) {
  // Slot 1 selects the 0.016 mm pitch, which the pixel expectations below depend on.
  const NarrowbandCalibration record = read_RZ300_xmp(Dictionary(CameraPacket(kNarrowbandList, "812")), 1);
  EXPECT_EQ(record.t0, 1);
  EXPECT_EQ(record.g0, 2);
  EXPECT_EQ(record.DN_black, 4096);
  EXPECT_EQ(record.a0, 0.5);
  EXPECT_EQ(record.c1, 0.25);
  EXPECT_EQ(record.c2, 0.125);
  EXPECT_EQ(record.b0, 7);
  EXPECT_EQ(record.x0, 301.5);
  EXPECT_EQ(record.y0, 402.25);
  EXPECT_THAT((std::vector{record.k0, record.k1, record.k2, record.k3, record.k4, record.k5, record.k6}),
              ElementsAre(1, -0.001, 0.0002, 0, 0, 0, 0.5));
  // Quotients such as 16 / 0.016 may be off in the last bits, hence the tolerant comparison;
  // values merely parsed are compared exactly.
  EXPECT_DOUBLE_EQ(record.C_pixel, 1000);
  EXPECT_DOUBLE_EQ(record.cx, 300);
  EXPECT_DOUBLE_EQ(record.cy, 400);
  EXPECT_THAT((std::vector{record.k1_pixel, record.k2_pixel, record.k3_pixel, record.p1_pixel, record.p2_pixel}),
              ElementsAre(0.1, -0.2, 0.3, 0.004, -0.005));
}

// Compares the records value by value through the field table, so a field added to that table is
// covered without changing this test.
TEST(ReadRz300Xmp, SlotChangesOnlyThePixelFields) {
  const MetadataDictionary info = Dictionary(CameraPacket(kNarrowbandList, "812"));
  const std::vector<double> slot0 = RecordValues(read_RZ300_xmp(info, 0), kNarrowbandCalibrationFields);
  const std::vector<double> slot1 = RecordValues(read_RZ300_xmp(info, 1), kNarrowbandCalibrationFields);
  for (std::size_t i = 0; i < slot0.size(); ++i) {
    const std::string_view name = kNarrowbandCalibrationFields[i].name;
    if (name == "C_pixel" || name == "cx" || name == "cy") {
      // Multiplying back by each pitch must give the same millimetres: about 5925.9 * 0.0027 and
      // 1000 * 0.016 are both 16.
      EXPECT_DOUBLE_EQ(slot0[i] * kPixelPitch_mm, slot1[i] * kPixelPitch761_mm) << name;
    } else {
      EXPECT_EQ(slot0[i], slot1[i]) << name;
    }
  }
  // 3 is the first value above the valid range.
  EXPECT_THROW(read_RZ300_xmp(info, 3), std::invalid_argument);
}

TEST(ReadVk100Xmp, ReadsEighteenRadiometricValuesAndHalvesThePixelPitch) {
  std::string list;
  // Builds "1.5,2.5,...,18.5": distinct values, so that any two swapped fields show up.
  for (int i = 1; i <= 18; ++i) list += (i > 1 ? "," : "") + std::to_string(i) + ".5";
  // Slot 4 would be refused by the narrowband reader; here it must have no influence.
  const BayerCalibration record = read_VK100_xmp(Dictionary(CameraPacket(list, "B:1,G:2,R:3")), 4);
  const std::vector<double> values = RecordValues(record, kBayerCalibrationFields);
  // The offset 3 skips t0, g0 and DN_black. For i = 0 this is a11 with 1.5, for i = 17 it is bR
  // with 18.5.
  for (int i = 0; i < 18; ++i) EXPECT_EQ(values[3 + i], i + 1.5) << kBayerCalibrationFields[3 + i].name;
  EXPECT_EQ(record.t0, 1);
  // 0.0054 is twice the ordinary pitch, giving about 888.9 pixels for cx; the undoubled pitch
  // would give about 1777.8.
  EXPECT_DOUBLE_EQ(record.cx, 4.8 / 0.0054);
  EXPECT_DOUBLE_EQ(record.C_pixel, 16 / 0.0054);
  EXPECT_EQ(record.p2_pixel, -0.005);
}

// The reference elements would give 1 ms and gain 2, so 2.5 and 1 prove that the per-image ones
// were read.
TEST(ReadImageExposure, ReadsThePerImageValuesNotTheReference) {
  const ImageExposure exposure = ReadImageExposure(Dictionary(CameraPacket(kNarrowbandList, "1")).Xmp());
  EXPECT_DOUBLE_EQ(exposure.t, 2.5);
  EXPECT_EQ(exposure.g, 1);
}

TEST(ReadDlsReading, NarrowbandHasOneRawValueBayerThree) {
  const DlsReading narrow =
      ReadDlsReading(Dictionary(CameraPacket(kNarrowbandList, "812.5")).Xmp(), CameraType::kNarrowband);
  EXPECT_EQ(narrow.gain, 16);
  EXPECT_EQ(narrow.yaw, 1.25);
  EXPECT_EQ(narrow.pitch, -0.125);
  EXPECT_EQ(narrow.roll, 0.5);
  EXPECT_THAT(narrow.raw_measurement, ElementsAre(812.5));

  // The middle item has a second colon; the text after it must be dropped and not break the
  // number.
  const XmpPacket bayer = Dictionary(CameraPacket(kNarrowbandList, "B:101.5,G:202:extra,R:303")).Xmp();
  EXPECT_THAT(ReadDlsRawMeasurement(bayer, CameraType::kBayer), ElementsAre(101.5, 202, 303));
}

// Each input fails at a different check: too few items, an item without a colon, and a value that
// is not a number.
TEST(ReadDlsReading, BayerNeedsThreeKeyNumberItems) {
  for (const char* raw : {"B:1,G:2", "B:1,G2,R:3", "B:1,G:x,R:3"}) {
    const XmpPacket xmp = Dictionary(CameraPacket(kNarrowbandList, raw)).Xmp();
    EXPECT_THROW(ReadDlsRawMeasurement(xmp, CameraType::kBayer), CaptureError) << raw;
  }
}

TEST(CalibrationErrors, NameTheFileAndTheTag) {
  struct Case {
    std::string packet;
    std::string tag;
  };
  std::string no_principal_point = CameraPacket(kNarrowbandList, "1");
  // Removes the whole line, from its indent to its newline. The text must match CameraPacket
  // exactly: if the element is not found, erase throws std::out_of_range, and if its value changes
  // length, the cut ends in the wrong place.
  no_principal_point.erase(no_principal_point.find("  <Camera:PrincipalPoint>"),
                           std::string("  <Camera:PrincipalPoint>4.8,6.4</Camera:PrincipalPoint>\n").size());
  // A missing element, a list with two values instead of four, and a list with a word among its
  // numbers.
  const Case cases[] = {
      {no_principal_point, "<Camera:PrincipalPoint>"},
      {CameraPacket("0.5,0.25", "1"), "<Orvanel:RadiometricCalibration_NM>"},
      {CameraPacket("0.5,zero,0.125,7", "1"), "<Orvanel:RadiometricCalibration_NM>"},
  };
  for (const Case& c : cases) {
    try {
      read_RZ300_xmp(Dictionary(c.packet), 1);
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << "no error for " << c.tag;
    } catch (const CaptureError& error) {
      EXPECT_THAT(error.what(), HasSubstr("RZ300_0001_761nm.tif"));
      EXPECT_EQ(error.tag(), c.tag);
    }
  }
}

TEST(CalibrationErrors, MissingBlackLevelOrPacket) {
  MetadataDictionary info = Dictionary(CameraPacket(kNarrowbandList, "1"));
  info.tags.erase("BlackLevel");
  try {
    read_RZ300_xmp(info, 0);
    FAIL();
  } catch (const CaptureError& error) {
    EXPECT_EQ(error.tag(), "BlackLevel");
  }
  // BlackLevel is still absent at this point, so getting "XMLPacket" also shows that the packet is
  // fetched before the black level.
  info.tags.erase("XMLPacket");
  try {
    read_VK100_xmp(info, 3);
    FAIL();
  } catch (const CaptureError& error) {
    EXPECT_EQ(error.tag(), "XMLPacket");
  }
}

}  // namespace
}  // namespace rzcal
