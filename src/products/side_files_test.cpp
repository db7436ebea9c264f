/*
 * Checks the number format directly, and the log, the registration table and the position list by
 * writing them into a temporary folder and comparing the text read back, so that blanks, commas
 * and line ends count as much as the numbers. The log test sets the time zone of the whole process
 * and has to put it back. The position test first writes raw captures of its own, because the
 * lines come from image metadata.
 */
#include "products/side_files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "sim/raw_capture_writer.hpp"
#include "testing/temp_folder.hpp"

namespace rzcal {
namespace {

// Binary mode keeps line ends as they were written. A file that cannot be opened reads as empty
// text.
std::string Text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WriteToLog, AppendsStampedLinesAcrossCalls) {
  testing::TempFolder folder;
  const char* old_tz = std::getenv("TZ");
  // Copied before setenv, which may overwrite the text getenv points to.
  const std::string restore = old_tz ? old_tz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  const std::time_t now = 1778725867;  // 2026-05-14 02:31:07 UTC
  write_to_log("RZ300_0001_750nm 配准失败", folder / "error.log", now);
  // 61 seconds later, so both the minute and the second change in the expected stamp: 02:31:07
  // becomes 02:32:08.
  write_to_log("RZ300_0002_778nm 配准失败", folder / "error.log", now + 61);
  if (old_tz)
    setenv("TZ", restore.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  EXPECT_EQ(Text(folder / "error.log"),
            "[2026-05-14 02:31:07]  RZ300_0001_750nm 配准失败\n[2026-05-14 02:32:08]  RZ300_0002_778nm 配准失败\n");
}

TEST(SixDecimals, AlwaysSixDecimalsInPlainNotation) {
  EXPECT_EQ(SixDecimals(100), "100.000000");
  EXPECT_EQ(SixDecimals(30.26), "30.260000");
  EXPECT_EQ(SixDecimals(114.3625333333), "114.362533");
  // Shortest notation would give an exponent here; fixed notation rounds the value away to zero.
  EXPECT_EQ(SixDecimals(1e-9), "0.000000");
}

// Absent figures leave their field empty; the matrix keeps every digit it needs to read back exactly.
TEST(WriteRegistrationReport, HeaderThenOneLinePerCamera) {
  testing::TempFolder folder;
  RegistrationReportRow by_features{"RZ300_0001_Multi.tif",
                                    "750nm",
                                    1,
                                    412,
                                    380,
                                    0.61234,
                                    std::nullopt,
                                    0.17,
                                    {0.64, 5.25e-05, -73.59, -6.8e-05, 0.636, -26.85, 5.5e-07, 6.4e-07, 1}};
  // The correlation 0.71646 rounds up to 0.7165 and the residual 0.12134 down to 0.1213; the
  // missing reprojection error leaves two commas side by side.
  RegistrationReportRow by_area{"RZ300_0001_Multi.tif",     "VNIR01", 3, 0, 0, std::nullopt, 0.71646, 0.12134,
                                {1, 0, 2, 0, 1, 3, 0, 0, 1}};
  RegistrationReportRow fell_back{"RZ300_0002_Multi.tif",     "VNIR02", 0, 40, 0, std::nullopt, 0.2, std::nullopt,
                                  {1, 0, 0, 0, 1, 0, 0, 0, 1}};
  WriteRegistrationReport({by_features, by_area, fell_back}, folder.path());
  EXPECT_EQ(Text(folder / "registration.csv"),
            "product,camera,attempt,matches,inliers,rms_reprojection_px,correlation,residual_px,"
            "h11,h12,h13,h21,h22,h23,h31,h32,h33\n"
            "RZ300_0001_Multi.tif,750nm,1,412,380,0.6123,,0.17,0.64,0.0000525,-73.59,-0.000068,0.636,-26.85,"
            "0.00000055,0.00000064,1\n"
            "RZ300_0001_Multi.tif,VNIR01,3,0,0,,0.7165,0.1213,1,0,2,0,1,3,0,0,1\n"
            "RZ300_0002_Multi.tif,VNIR02,0,40,0,,0.2,,1,0,0,0,1,0,0,0,1\n");
  // Written anew, not appended to.
  WriteRegistrationReport({}, folder.path());
  EXPECT_EQ(Text(folder / "registration.csv").find("RZ300"), std::string::npos);
}

TEST(WritePosTxt, OneLinePerGroupFromItsFirstImage) {
  testing::TempFolder folder;
  std::vector<std::filesystem::path> images;
  int capture = 0;
  for (const char* name : {"RZ300_0001_(greyboard)_750nm.tif", "RZ300_0001_(greyboard)_761nm.tif",
                           "RZ300_0001_750nm.tif", "RZ300_0001_761nm.tif"}) {
    RawCaptureDescription description = DefaultRawCaptureDescription(0);
    // The seconds grow by one per image, which shows whose position was used. The groups start at
    // images 0 and 2, so the latitudes are 30 + 15/60 + 36/3600 = 30.260000 and, with 38 seconds,
    // 30.260556; image 1 would give 30.260278.
    description.gps.latitude_dms = {{{30, 1}, {15, 1}, {36 + capture, 1}}};
    description.gps.longitude_dms = {{{120, 1}, {9, 1}, {0, 1}}};
    description.gps.altitude_m = {1015, 10};
    images.push_back(folder / name);
    WriteRawCapture(images.back(), cv::Mat(4, 6, CV_16UC1, cv::Scalar(100)), description);
    ++capture;
  }
  // The temporary stream closes at the end of this statement, so the old list is on disk before it
  // is replaced.
  std::ofstream(folder / "gps.txt") << "an older list\n";
  write_POS_txt(images, 2, folder.path());
  const std::string gap(7, ' ');
  const std::string zeros = gap + "0.000000" + gap + "0.000000" + gap + "0.000000\n";
  // The gray-board capture is named as its SIF image is, not as capture 0001.
  EXPECT_EQ(Text(folder / "gps.txt"), gap + "RZ300_0001_(greyboard)_SIF.tif" + gap + "120.150000" + gap + "30.260000" +
                                          gap + "101.500000" + zeros + gap + "RZ300_0001_SIF.tif" + gap + "120.150000" +
                                          gap + "30.260556" + gap + "101.500000" + zeros);
}

}  // namespace
}  // namespace rzcal
