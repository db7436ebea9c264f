/*
 * Checks the ExifTool commands at two levels: the argument lists as plain text, which needs no
 * ExifTool, and their effect on small GeoTIFFs written into a temporary folder. The session tests
 * send commands through one running ExifToolSession and then read the file back with a separate
 * RunExifToolOnce() process, so a fault in the session's own output cannot hide a wrong tag. They
 * are skipped where ExifTool is not installed. The last test replaces ExifTool with a script that
 * never answers, to show that each wait ends.
 */
#include "products/exiftool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <opencv2/core.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "core/run_report.hpp"
#include "products/geotiff.hpp"
#include "testing/exiftool_for_tests.hpp"
#include "testing/temp_folder.hpp"

namespace rzcal {
namespace {

namespace fs = std::filesystem;

const fs::path kConfig = testing::ExifToolConfig();
using testing::FindExifTool;

// The latitude is positive although the reference is "S": the hemisphere travels in the reference
// tag alone. The argument test repeats these values literally, so a change here must be made there
// too.
ProductTags SampleTags() {
  ProductTags tags;
  tags.make = "Rz";
  tags.orientation = "1";
  tags.software = "rzcal";
  tags.image_description = "radiance";
  tags.exposure_time = "0.002";
  tags.f_number = "2.8";
  tags.iso_speed = "100";
  tags.exif_version = "0230";
  tags.date_time_original = "2026:06:01 10:20:30";
  tags.metering_mode = "1";
  tags.focal_length = "5.5";
  tags.exposure_mode = "0";
  tags.focal_length_in_35mm_film = "35";
  tags.gps_latitude_ref = "S";
  tags.gps_latitude = "47.25";
  tags.gps_longitude_ref = "E";
  tags.gps_longitude = "8.5";
  tags.gps_altitude_ref = "0";
  tags.gps_altitude = "512.5";
  return tags;
}

// Positional initialisation, so the values follow the member order of DlsTags. The numbers are
// exact binary fractions with short decimal texts, and the blanks and semicolon in the last value
// show that it stays one argument.
DlsTags SampleDls() { return {12.5, -3.25, 0.125, 87.5, "DLS-0042", "a b; c"}; }

// The whole list is compared, so a tag added, dropped or moved fails here. A "#" after a tag name
// makes ExifTool take the stored number, not the readable name of the setting, which is why the
// coded tags carry it.
TEST(ExifToolArguments, TagWriteListsEveryTagInOrderThenTheProduct) {
  const std::vector<std::string> expected = {"-Make=Rz",
                                             "-Model=RZ300-MULTI",
                                             "-Orientation#=1",
                                             "-Software=rzcal",
                                             "-ImageDescription=radiance",
                                             "-ExposureTime=0.002",
                                             "-FNumber=2.8",
                                             "-ISOSpeed=100",
                                             "-ExifVersion=0230",
                                             "-DateTimeOriginal=2026:06:01 10:20:30",
                                             "-MeteringMode#=1",
                                             "-FocalLength=5.5",
                                             "-ExposureMode#=0",
                                             "-FocalLengthIn35mmFormat=35",
                                             "-GPSLatitudeRef=S",
                                             "-GPSLatitude=47.25",
                                             "-GPSLongitudeRef=E",
                                             "-GPSLongitude=8.5",
                                             "-GPSAltitudeRef#=0",
                                             "-GPSAltitude=512.5",
                                             "-overwrite_original",
                                             "/data/out/IMG_0001_1.tif"};
  EXPECT_EQ(TagWriteArguments(SampleTags(), "/data/out/IMG_0001_1.tif"), expected);
}

TEST(ExifToolArguments, DlsWriteAndTagCopy) {
  const std::vector<std::string> dls = {
      "-XMP-DLS:Yaw=12.5",        "-XMP-DLS:Pitch=-3.25", "-XMP-DLS:Roll=0.125", "-XMP-DLS:RelativeAltitude=87.5",
      "-XMP-DLS:Serial=DLS-0042", "-XMP-DLS:STD=a b; c",  "-overwrite_original", "p.tif"};
  EXPECT_EQ(DlsWriteArguments(SampleDls(), "p.tif"), dls);
  const std::vector<std::string> copy = {"-TagsFromFile", "a.tif", "-all:all", "-overwrite_original", "b.tif"};
  EXPECT_EQ(TagCopyArguments("a.tif", "b.tif"), copy);
}

// The sum 0.1 + 0.2 is not the double nearest to 0.3, so it needs all 17 digits to read back the
// same; 1e-7 must be written out without an exponent.
TEST(ExifToolArguments, NumbersAreShortestDecimalsWithAPoint) {
  const struct {
    double value;
    const char* text;
  } cases[] = {{90, "90.0"},
               {-3, "-3.0"},
               {0, "0.0"},
               {30.25, "30.25"},
               {0.1 + 0.2, "0.30000000000000004"},
               {1e-7, "0.0000001"},
               {120.123456789012, "120.123456789012"}};
  for (const auto& c : cases) EXPECT_EQ(TagNumberText(c.value), c.text) << c.value;
  // Shows that the argument lists use the same number format: a whole 90 becomes "90.0" there too.
  EXPECT_EQ(DlsWriteArguments({90, 0, -1, 100, "s", "t"}, "p.tif")[0], "-XMP-DLS:Yaw=90.0");
}

class ExifToolSessionTest : public ::testing::Test {
 protected:
  // A skip in SetUp() also keeps the test body from running, so the bodies can rely on exiftool_
  // being set.
  void SetUp() override {
    const std::optional<fs::path> found = FindExifTool();
    if (!found) GTEST_SKIP() << "exiftool is not installed";
    exiftool_ = *found;
  }

  // The product is 4 rows by 5 columns of 0.5 in one band. WriteFloatGeoTiff() writes none of the
  // camera or DLS tags, so those found later come from the commands under test.
  fs::path MakeProduct(const std::string& name) const {
    const fs::path path = folder_ / name;
    WriteFloatGeoTiff(path, {{cv::Mat(4, 5, CV_32F, cv::Scalar(0.5)), "761nm"}});
    return path;
  }

  // "Group:Tag" -> value, as a one-shot ExifTool reads the file back.
  std::map<std::string, std::string> ReadTags(const fs::path& path) const {
    // "-G1" prints the exact group in brackets, "-s" the tag's name in place of its description,
    // "-n" raw numbers and "-a" repeated tags as well. The configuration is given here too, since
    // this process shares nothing with the session.
    const ExifToolResult read =
        RunExifToolOnce(exiftool_, {"-config", kConfig.string(), "-a", "-G1", "-s", "-n", path.string()});
    EXPECT_TRUE(read.success) << read.errors;
    std::map<std::string, std::string> tags;
    std::istringstream lines(read.output);
    for (std::string line; std::getline(lines, line);) {
      // A line such as "[IFD0]  Model  : RZ300-MULTI" gives the key "IFD0:Model" and the value
      // "RZ300-MULTI". The first " : " ends the name, so a value that holds " : " itself stays
      // whole. Lines of another shape are passed over, and of a repeated key the last one counts.
      const size_t close = line.find(']'), colon = line.find(" : ");
      if (line.empty() || line[0] != '[' || close == std::string::npos || colon == std::string::npos) continue;
      std::string tag = line.substr(close + 1, colon - close - 1);
      tag.erase(0, tag.find_first_not_of(' '));
      tag.erase(tag.find_last_not_of(' ') + 1);
      tags[line.substr(1, close - 1) + ":" + tag] = line.substr(colon + 3);
    }
    return tags;
  }

  bool AnyBackupLeft() const {
    for (const auto& entry : fs::directory_iterator(folder_.path())) {
      // ExifTool keeps the unchanged file under this suffix unless "-overwrite_original" is given.
      if (entry.path().string().ends_with("_original")) return true;
    }
    return false;
  }

  fs::path exiftool_;
  testing::TempFolder folder_;
};

TEST_F(ExifToolSessionTest, WritesProductTagsAndDlsTagsInPlace) {
  const fs::path product = MakeProduct("IMG_0001_1.tif");
  ExifToolSession session(exiftool_, kConfig);
  const ExifToolResult tags = session.Execute(TagWriteArguments(SampleTags(), product));
  ASSERT_TRUE(tags.success) << tags.errors;
  EXPECT_EQ(tags.exit_status, 0);
  EXPECT_NE(tags.output.find("1 image files updated"), std::string::npos) << tags.output;
  EXPECT_EQ(tags.output.find("{status"), std::string::npos) << "markers must not reach the caller";
  EXPECT_EQ(tags.errors.find("{ready"), std::string::npos) << tags.errors;
  // The second command rewrites the same file, so the checks below also show that the DLS tags
  // leave those of the first command in place.
  const ExifToolResult dls = session.Execute(DlsWriteArguments(SampleDls(), product));
  ASSERT_TRUE(dls.success) << dls.errors;

  const auto read = ReadTags(product);
  const std::map<std::string, std::string> expected = {
      {"IFD0:Model", "RZ300-MULTI"},  {"IFD0:Make", "Rz"},         {"ExifIFD:ExposureTime", "0.002"},
      {"GPS:GPSLatitude", "47.25"},   {"GPS:GPSLatitudeRef", "S"}, {"GPS:GPSAltitude", "512.5"},
      {"XMP-DLS:Yaw", "12.5"},        {"XMP-DLS:Pitch", "-3.25"},  {"XMP-DLS:RelativeAltitude", "87.5"},
      {"XMP-DLS:Serial", "DLS-0042"}, {"XMP-DLS:STD", "a b; c"}};
  // Only the listed tags are checked; the file also holds structural ones such as its dimensions.
  for (const auto& [tag, value] : expected) {
    const auto found = read.find(tag);
    ASSERT_NE(found, read.end()) << tag << " missing";
    EXPECT_EQ(found->second, value) << tag;
  }
  EXPECT_FALSE(AnyBackupLeft());
}

// The target starts without tags, so what is read from it must have come through the copy. XMP-DLS
// is a group known from the configuration only, which makes it the part most easily lost.
TEST_F(ExifToolSessionTest, TagCopyCarriesTheDlsGroup) {
  const fs::path source = MakeProduct("source.tif"), target = MakeProduct("target.tif");
  ExifToolSession session(exiftool_, kConfig);
  ASSERT_TRUE(session.Execute(TagWriteArguments(SampleTags(), source)).success);
  ASSERT_TRUE(session.Execute(DlsWriteArguments(SampleDls(), source)).success);
  const ExifToolResult copy = session.Execute(TagCopyArguments(source, target));
  ASSERT_TRUE(copy.success) << copy.errors;

  const auto read = ReadTags(target);
  for (const auto& [tag, value] : std::map<std::string, std::string>{
           {"IFD0:Model", "RZ300-MULTI"}, {"XMP-DLS:Yaw", "12.5"}, {"XMP-DLS:Serial", "DLS-0042"}}) {
    const auto found = read.find(tag);
    ASSERT_NE(found, read.end()) << tag << " not copied";
    EXPECT_EQ(found->second, value) << tag;
  }
  EXPECT_FALSE(AnyBackupLeft());
}

TEST_F(ExifToolSessionTest, FailedCommandIsReportedAndTheSessionGoesOn) {
  const fs::path product = MakeProduct("good.tif");
  ExifToolSession session(exiftool_, kConfig);
  // The file does not exist, so ExifTool itself rejects the command. That must come back as a
  // result and not as an exception.
  const ExifToolResult failed = session.Execute(TagWriteArguments(SampleTags(), folder_ / "missing.tif"));
  EXPECT_FALSE(failed.success);
  EXPECT_NE(failed.exit_status, 0);
  EXPECT_NE(failed.error_message.find("File not found"), std::string::npos) << failed.errors;
  EXPECT_NE(failed.error_message.find("missing.tif"), std::string::npos) << failed.error_message;

  // The good command follows in the same session and must show nothing of the failure: an error
  // text left over from the first command would appear in error_message.
  const ExifToolResult good = session.Execute(TagWriteArguments(SampleTags(), product));
  EXPECT_TRUE(good.success) << good.errors;
  EXPECT_TRUE(good.error_message.empty()) << good.error_message;
  EXPECT_EQ(ReadTags(product)["IFD0:Model"], "RZ300-MULTI");
}

TEST_F(ExifToolSessionTest, RefusesArgumentsThatWouldSplitIntoSeveral) {
  const fs::path product = MakeProduct("guarded.tif");
  ExifToolSession session(exiftool_, kConfig);
  const struct {
    const char* name;
    std::string software;
  } cases[] = {
      {"line feed", "rzcal\n-Make=Injected"},
      {"carriage return", "rzcal\r-Make=Injected"},
      {"NUL byte", std::string("rzcal\0-Make=Injected", 20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProductTags tags = SampleTags();
    tags.software = c.software;
    try {
      session.Execute(TagWriteArguments(tags, product));
      ADD_FAILURE() << "argument accepted";
    } catch (const std::invalid_argument& error) {
      // The message must quote the refused argument, so that a user can tell which tag value was
      // at fault.
      EXPECT_NE(std::string(error.what()).find("-Software=rzcal"), std::string::npos) << error.what();
    }
  }
  // The product had no Software tag to begin with, so any count above 0 would mean that part of a
  // refused command was carried out.
  EXPECT_EQ(ReadTags(product).count("IFD0:Software"), 0u) << "nothing of a refused command may have been sent";
  // The same session then takes a proper command, which shows that three refusals did not put it
  // out of step with its child.
  const ExifToolResult after = session.Execute(TagWriteArguments(SampleTags(), product));
  EXPECT_TRUE(after.success) << after.errors;
  EXPECT_EQ(ReadTags(product)["IFD0:Software"], "rzcal");
}

TEST_F(ExifToolSessionTest, StartsAndStopsOrExplainsWhyNot) {
  { ExifToolSession session(exiftool_, kConfig); }  // must return, not hang on the child
  // Three different failures: no such program, no such configuration, and a program that starts
  // but exits without answering.
  EXPECT_THROW(ExifToolSession(folder_ / "no-exiftool", kConfig), std::runtime_error);
  EXPECT_THROW(ExifToolSession(exiftool_, folder_ / "no-config"), std::runtime_error);
  EXPECT_THROW(ExifToolSession("/bin/false", kConfig), std::runtime_error) << "a child that leaves at once";
}

// A child that never answers: every wait ends, at the timeout or soon after a stop is asked for.
TEST(ExifToolWaits, EndAtTheTimeoutOrOnAStop) {
  testing::TempFolder folder;
  const fs::path silent = folder / "exiftool";
  // The temporary stream closes at the end of the statement, before the script is run; Linux
  // refuses to execute a file still open for writing. With "exec", sleep takes over the shell's
  // process, so killing that process ends the sleep as well.
  std::ofstream(silent) << "#!/bin/sh\nexec sleep 600\n";
  fs::permissions(silent, fs::perms::owner_all);
  // The steady clock is not moved by changes of the system time. The limit of 5 s used below
  // leaves room for a busy machine, yet is far under the script's 600 s.
  const auto seconds_taken = [](const std::function<void()>& wait) {
    const auto began = std::chrono::steady_clock::now();
    wait();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  };
  ExifToolWaits timeout;
  timeout.answer_timeout = std::chrono::milliseconds(200);
  EXPECT_LT(seconds_taken([&] {
              try {
                ExifToolSession session(silent, kConfig, timeout);
                ADD_FAILURE() << "started without an answer";
              } catch (const std::runtime_error& error) {
                // 200 milliseconds must appear in the message as "0.2 s".
                EXPECT_NE(std::string(error.what()).find("no answer within 0.2 s"), std::string::npos) << error.what();
              }
            }),
            5);
  ExifToolWaits stop;
  // The answer timeout stays at its default of 120 s here, so ending within 5 s can only be due to
  // the stop, which holds from the first time it is asked.
  stop.stop_requested = [] { return true; };
  stop.stop_grace = std::chrono::milliseconds(100);
  EXPECT_LT(seconds_taken([&] { EXPECT_THROW(ExifToolSession(silent, kConfig, stop), RunStopped); }), 5);
  // The one-shot call has its own timeout, 60 s by default, and is given the 200 ms instead.
  EXPECT_LT(
      seconds_taken([&] { EXPECT_THROW(RunExifToolOnce(silent, {"-ver"}, timeout.answer_timeout), ExifToolNoAnswer); }),
      5);
}

}  // namespace
}  // namespace rzcal
