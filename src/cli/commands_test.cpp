/*
 * Runs the subcommands in-process and checks their exit codes and what they print. Each test goes
 * through RunCommand, which passes arguments to a command function and captures both output
 * streams as strings. The list and run tests work on a temporary folder of placeholder files,
 * since file names and sizes are what they depend on; the inspect tests write raw captures with
 * known values and look for those values in the text, the JSON or the written raster. The last
 * tests hold the version output and the manual page against what the commands report.
 */
#include "cli/commands.hpp"

#include <gdal_priv.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "sim/nu_matrix_writer.hpp"
#include "sim/raw_capture_writer.hpp"
#include "testing/exiftool_for_tests.hpp"
#include "testing/files.hpp"
#include "testing/temp_folder.hpp"

namespace rzcal::cli {
namespace {

using rzcal::testing::TempFolder;
using ::testing::HasSubstr;
using ::testing::Not;

// Output and errors stay apart, so a test can require that a message goes to one stream and that
// the other stays empty or holds JSON alone.
struct Result {
  int exit_code;
  std::string out;
  std::string err;
};

// Takes a plain function pointer, so the same helper serves the single tests and the tables of
// commands. The strings are copied out of the streams after the command has returned.
Result RunCommand(int (*command)(const Arguments&, std::ostream&, std::ostream&), const Arguments& args) {
  std::ostringstream out, err;
  const int exit_code = command(args, out, err);
  return {exit_code, out.str(), err.str()};
}

// Writes `bytes` zero bytes and replaces a file already there;
// FlagsAMissingCameraAndABadMatrixFile relies on this to overwrite the good matrix file. The
// stream is a temporary, so the file is flushed and closed when the statement ends.
void Touch(const std::filesystem::path& path, std::size_t bytes = 1) {
  std::ofstream(path, std::ios::binary) << std::string(bytes, '\0');
}

// 480600 floats of 4 bytes make 1922400 bytes, the exact size the reader expects. That is 600
// floats more than the 800 x 600 = 480000 values of the matrix, so a count of 480000 here would
// make the list tests fail.
void WriteNuMatrixOfOnes(const std::filesystem::path& path) {
  const std::vector<float> ones(480600, 1.0f);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(ones.data()), 4 * ones.size());
}

// Captures 0002 and 0001 and a uniform gray-board capture 0001; names matter here, not contents.
class ListCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Three captures of five cameras give 15 images. Capture 0002 is created before 0001, so the
    // order the tests expect has to come from the command and not from the order of creation.
    for (const char* capture : {"0002", "0001", "0001_(greyboard)"}) {
      for (const char* band : {"750nm", "761nm", "778nm", "VNIR01", "VNIR02"}) {
        Touch(folder_ / (std::string("RZ300_") + capture + "_" + band + ".tif"));
      }
    }
    WriteNuMatrixOfOnes(folder_ / "RZ300_NU.bin");
  }
  TempFolder folder_;
};

// The group lines in the order printed: "group slot file".
std::vector<std::string> GroupLines(const std::string& out) {
  // Keeps a line only if it starts with two integers and a word. Headings such as "Uniform
  // gray-board images: 5" fail at the first integer and drop out. Column spacing and any remark
  // after the file name are lost, so tests on remarks must search the raw output.
  std::vector<std::string> lines;
  std::istringstream stream(out);
  for (std::string line; std::getline(stream, line);) {
    std::istringstream fields(line);
    int group, slot;
    std::string file;
    if (fields >> group >> slot >> file)
      lines.push_back(std::to_string(group) + " " + std::to_string(slot) + " " + file);
  }
  return lines;
}

TEST_F(ListCommandTest, PrintsGrayBoardCaptureFirstThenCapturesInSlotOrder) {
  const Result result = RunCommand(RunList, {folder_.path().string()});
  ASSERT_EQ(result.exit_code, kExitOk) << result.err;
  EXPECT_THAT(result.out, HasSubstr("NU matrix file: RZ300_NU.bin  reads as a 800 x 600 matrix"));
  EXPECT_THAT(result.out, HasSubstr("Uniform gray-board images: 5"));
  std::vector<std::string> expected;
  int group = 0;
  // The outer order is the claim under test: the gray board is group 0, capture 0001 group 1 and
  // capture 0002 group 2, each with slots 0 to 4 in the band order below.
  for (const char* capture : {"0001_(greyboard)", "0001", "0002"}) {
    int slot = 0;
    for (const char* band : {"750nm", "761nm", "778nm", "VNIR01", "VNIR02"}) {
      expected.push_back(std::to_string(group) + " " + std::to_string(slot++) + " RZ300_" + capture + "_" + band +
                         ".tif");
    }
    ++group;
  }
  EXPECT_EQ(GroupLines(result.out), expected);
  // "expects" is the word of the slot mismatch remark, so a complete folder must print none.
  EXPECT_THAT(result.out, Not(HasSubstr("expects")));
}

TEST_F(ListCommandTest, ThreeBandGroupsHoldTheNarrowbandCameras) {
  const Result result = RunCommand(RunList, {folder_.path().string(), "--bands", "3"});
  ASSERT_EQ(result.exit_code, kExitOk) << result.err;
  const std::vector<std::string> lines = GroupLines(result.out);
  // Three groups of three images. The line index is group * 3 + slot, so lines[5] is group 1, slot
  // 2. The size is asserted first because the indexing below would otherwise run past the end.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "0 0 RZ300_0001_(greyboard)_750nm.tif");
  EXPECT_EQ(lines[5], "1 2 RZ300_0001_778nm.tif");
  EXPECT_EQ(lines[8], "2 2 RZ300_0002_778nm.tif");
}

TEST_F(ListCommandTest, FlagsAMissingCameraAndABadMatrixFile) {
  std::filesystem::remove(folder_ / "RZ300_0001_778nm.tif");
  // Four bytes, one float, more than the 1922400 expected.
  Touch(folder_ / "RZ300_NU.bin", 1922404);
  const Result result = RunCommand(RunList, {folder_.path().string()});
  // The listing reports problems in the folder but still succeeds; the findings are in the text,
  // not in the exit code.
  ASSERT_EQ(result.exit_code, kExitOk) << result.err;
  EXPECT_THAT(result.out, HasSubstr("REFUSED: RZ300_NU.bin: 1922404 bytes, 1922400 expected"));
  // Groups are filled in order, five images at a time, so a missing file moves up all that follow.
  // Without 0001's 778nm image, VNIR01 lands in slot 2, group 1 borrows the first image of 0002,
  // and 14 images leave 4 for group 2.
  EXPECT_THAT(result.out, HasSubstr("NIR01  <- slot 2 expects 778nm"));
  EXPECT_THAT(result.out, HasSubstr("group 2 is incomplete: 4 of 5 images"));
}

TEST(CommandUsage, HelpAndBadUsage) {
  struct Case {
    int (*command)(const Arguments&, std::ostream&, std::ostream&);
    Arguments args;
    int exit_code;
    const char* text;
  };
  // Each bad row is meant to hold one error: "." stands in where an existing folder is needed, so
  // that the path check does not fail first. "5,4,5,1,2" is refused for lacking --scene, while the
  // lists with four numbers or with a 6 are refused for their own content.
  const Case cases[] = {
      {RunList, {"--help"}, kExitOk, "--bands"},
      {RunInspect, {"--help"}, kExitOk, "--slot"},
      {RunList, {}, kExitUsage, "FOLDER is required"},
      {RunList, {".", "--frobnicate"}, kExitUsage, "--frobnicate"},
      {RunList, {".", "--bands", "5"}, kExitUsage, "--bands"},
      {RunList, {"/nonexistent/rzcal"}, kExitUsage, "/nonexistent/rzcal"},
      {RunInspect, {"/nonexistent/x.tif"}, kExitUsage, "/nonexistent/x.tif"},
      {RunProcess, {"--help"}, kExitOk, "--output"},
      {RunProcess, {"--output", "."}, kExitUsage, "--input is required"},
      {RunProcess, {"--input", ".", "--output", ".", "--bands", "5"}, kExitUsage, "--bands"},
      {RunProcess, {"--help"}, kExitOk, "--registration"},
      {RunProcess, {"--input", ".", "--output", ".", "--registration", "quick"}, kExitUsage, "--registration"},
      {RunSimulate, {"--help"}, kExitOk, "--scene"},
      {RunSimulate, {"out", "--scene", ".", "--groups", "3"}, kExitUsage, "excludes"},
      {RunSimulate, {"out", "--scene", ".", "--noise"}, kExitUsage, "excludes"},
      {RunSimulate, {"out", "--capture", "IMG_0001"}, kExitUsage, "requires --scene"},
      {RunSimulate, {"out", "--scene-bands", "5,4,5,1,2"}, kExitUsage, "requires --scene"},
      {RunSimulate, {"out", "--scene", ".", "--scene-bands", "5,4,5,1"}, kExitUsage, "--scene-bands"},
      {RunSimulate, {"out", "--scene", ".", "--scene-bands", "5,4,5,1,6"}, kExitUsage, "--scene-bands"},
      {RunSimulate, {"out", "--scene", "/nonexistent/rzcal"}, kExitUsage, "/nonexistent/rzcal"},
      {RunReportPage, {}, kExitUsage, "OUT is required"},
      {RunReportPage, {"/nonexistent/rzcal"}, kExitUsage, "/nonexistent/rzcal"},
  };
  for (const Case& c : cases) {
    const Result result = RunCommand(c.command, c.args);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    // Both streams are searched together because help goes to the output and usage errors go to
    // the error stream.
    EXPECT_THAT(result.out + result.err, HasSubstr(c.text));
  }
}

// The input folder is checked as the window checks it, with the window's words.
TEST_F(ListCommandTest, RunRefusesFoldersTheWindowWouldRefuse) {
  const Result no_matrix_file = [&] {
    std::filesystem::remove(folder_ / "RZ300_NU.bin");
    return RunCommand(RunProcess, {"--input", folder_.path().string(), "--output", (folder_ / "out").string()});
  }();
  EXPECT_EQ(no_matrix_file.exit_code, kExitFailed);
  // The message says that no correction matrix bin file was found.
  EXPECT_THAT(no_matrix_file.err, HasSubstr("Warning: 未找到校正矩阵bin文件！"));
  EXPECT_TRUE(no_matrix_file.out.empty()) << "refused before the run begins";

  // One more image makes 16, or 11 without the gray board, neither a multiple of 5. The matrix
  // file is still gone, so the message on the incomplete image set has to appear regardless.
  Touch(folder_ / "RZ300_0003_750nm.tif");
  const Result incomplete =
      RunCommand(RunProcess, {"--input", folder_.path().string(), "--output", (folder_ / "out").string()});
  EXPECT_EQ(incomplete.exit_code, kExitFailed);
  EXPECT_THAT(incomplete.err, HasSubstr("原始DN值影像不完整（影像数量需是5的倍数）！"));
}

TEST(SimulateScene, FolderWithoutACompleteCaptureFailsAndWritesNothing) {
  TempFolder folder;
  std::filesystem::create_directories(folder / "source");
  // A single band file of a capture that needs five. The output folder must not exist afterwards,
  // so the check has to come before anything is created.
  Touch(folder / "source" / "IMG_0001_1.tif");
  const Result result = RunCommand(RunSimulate, {(folder / "out").string(), "--scene", (folder / "source").string()});
  EXPECT_EQ(result.exit_code, kExitFailed);
  EXPECT_THAT(result.err, HasSubstr("holds no capture with all five band files"));
  EXPECT_FALSE(std::filesystem::exists(folder / "out"));
}

class InspectCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // cv::Mat takes rows before columns: the image is 600 wide and 800 high.
    WriteRawCapture(image_, cv::Mat(800, 600, CV_16UC1, cv::Scalar(5000)), DefaultRawCaptureDescription(1));
  }
  TempFolder folder_;
  // Built from folder_, so it must stay declared after it; members are initialized in order of
  // declaration.
  std::filesystem::path image_ = folder_ / "RZ300_0001_761nm.tif";
};

TEST_F(InspectCommandTest, PrintsTheValuesTheWriterPutIn) {
  const Result result = RunCommand(RunInspect, {image_.string()});
  ASSERT_EQ(result.exit_code, kExitOk) << result.err;
  // The line feeds after the numbers keep "cx: 300" from also matching 3000 or 300.5. No --slot is
  // given, yet slot 1 must be reported.
  for (const char* line : {"slot: 1", "  BlackLevel: 4096", "  cx: 300\n", "  cy: 400\n", "  t0: 1\n",
                           "  GPSLatitude: 30/1 15/1 36/1", "  camera_serial: RZN761-00317"}) {
    EXPECT_THAT(result.out, HasSubstr(line));
  }
}

TEST_F(InspectCommandTest, JsonHoldsTheSameRecord) {
  const Result result = RunCommand(RunInspect, {image_.string(), "--json", "--slot", "0"});
  ASSERT_EQ(result.exit_code, kExitOk) << result.err;
  const auto doc = nlohmann::json::parse(result.out);
  EXPECT_EQ(doc["slot"], 0);
  // Read as the 750 nm camera the same millimetres give other pixels.
  EXPECT_DOUBLE_EQ(doc["calibration"]["cx"].get<double>(), 4.8 / 0.0027);
  // 30/1 15/1 36/1 as degrees, minutes and seconds is 30 + 0.25 + 0.01 = 30.26.
  EXPECT_DOUBLE_EQ(doc["gps_degrees"]["latitude"].get<double>(), 30 + 15 / 60.0 + 36 / 3600.0);
  EXPECT_EQ(doc["dls"]["raw_measurement"].size(), 1u);
  EXPECT_TRUE(doc["errors"].empty());
}

TEST_F(InspectCommandTest, NamesFileAndTagWhenTheXmpLacksATag) {
  // Rename the principal-point element in place; the file stays a valid TIFF of the same size.
  std::string bytes;
  {
    std::ifstream in(image_, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The search text has no "<", so it finds the opening and the closing tag alike. Both names are
  // 22 characters long, which keeps the offsets in the TIFF valid, and the new name no longer
  // matches, which ends the loop.
  for (std::size_t at; (at = bytes.find("Camera:PrincipalPoint>")) != std::string::npos;) {
    bytes.replace(at, 22, "Camera:PrincipalPoinX>");
  }
  std::ofstream(image_, std::ios::binary | std::ios::trunc) << bytes;

  const Result result = RunCommand(RunInspect, {image_.string()});
  EXPECT_EQ(result.exit_code, kExitFailed);
  EXPECT_THAT(result.err, HasSubstr(image_.string() + ": <Camera:PrincipalPoint>: tag not found"));
  EXPECT_THAT(result.out, HasSubstr("camera_serial: RZN761-00317")) << "other sections still print";
}

TEST(InspectRadiance, WritesTheBayerBandsAndGreenPlane) {
  TempFolder folder;
  const auto image = folder / "RZ300_0001_VNIR02.tif";
  cv::Mat mosaic(1280, 1080, CV_16UC1);
  // The fixed seed gives the same mosaic in each run, with values from 4000 up to but not
  // including 9000.
  cv::RNG(3).fill(mosaic, cv::RNG::UNIFORM, 4000, 9000);
  WriteRawCapture(image, mosaic, DefaultRawCaptureDescription(4));
  const auto output = folder / "radiance.tif";
  const Result result = RunCommand(RunInspect, {image.string(), "--radiance", output.string()});
  ASSERT_EQ(result.exit_code, kExitOk) << result.err;
  EXPECT_THAT(result.out, HasSubstr("radiance: wrote 4 bands"));

  // Deleting a GDALDataset closes it, so the unique_ptr releases the file before the temporary
  // folder goes.
  std::unique_ptr<GDALDataset> dataset(GDALDataset::Open(output.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
  ASSERT_TRUE(dataset);
  ASSERT_EQ(dataset->GetRasterCount(), 4);
  EXPECT_EQ(dataset->GetRasterXSize(), 1080);
  EXPECT_EQ(dataset->GetRasterYSize(), 1280);
  const char* descriptions[] = {"555 nm radiance", "660 nm radiance", "840 nm radiance", "green plane before unmixing"};
  for (int band = 0; band < 4; ++band) {
    // GDAL counts bands from 1. Both sides are C strings, so STREQ compares their text and not
    // their addresses.
    EXPECT_STREQ(dataset->GetRasterBand(band + 1)->GetDescription(), descriptions[band]);
  }
}

TEST(InspectRadiance, Uses761NmNuMatrixBesideTheImage) {
  TempFolder folder;
  const auto image = folder / "RZ300_0001_761nm.tif";
  WriteRawCapture(image, cv::Mat(800, 600, CV_16UC1, cv::Scalar(5000)), DefaultRawCaptureDescription(1));
  // No option names the matrix; the command has to find it in the image's folder. Its use is
  // reported on the error stream, which leaves the output parseable.
  WriteNuMatrixFile(folder / "RZ300_NU.bin", cv::Mat(800, 600, CV_32F, cv::Scalar(2)));
  const Result result = RunCommand(RunInspect, {image.string(), "--json", "--radiance", (folder / "r.tif").string()});
  ASSERT_EQ(result.exit_code, kExitOk) << result.err;
  EXPECT_NO_THROW(nlohmann::json::parse(result.out)) << "with --json the standard output is JSON alone";
  EXPECT_THAT(result.err, HasSubstr("radiance: with the NU matrix RZ300_NU.bin"));
  EXPECT_TRUE(std::filesystem::exists(folder / "r.tif"));
}

TEST(VersionCommand, NamesTheProgramAndEveryLibraryItRunsWith) {
  const Result result = RunCommand(RunVersion, {});
  ASSERT_EQ(result.exit_code, kExitOk) << result.err;
  EXPECT_EQ(result.out.substr(0, result.out.find('\n')), std::string("rzcal ") + RZCAL_VERSION);
  // The ExifTool pattern accepts any text, so the test also passes on a machine without it, but it
  // must be the last line. Where ExifTool is found, the check below also asks for a version and an
  // absolute path.
  for (const char* line : {R"(\nOpenCV 4\.\d+\.\d+\n)", R"(\nGDAL \d+\.\d+\.\d+\n)",
                           R"(\nTcl 8\.\d+\.\d+, Tk 8\.\d+\.\d+\n)", R"(\nExifTool .+\n$)"}) {
    EXPECT_TRUE(std::regex_search(result.out, std::regex(line))) << line << " in\n" << result.out;
  }
  if (rzcal::testing::FindExifTool()) {
    EXPECT_TRUE(std::regex_search(result.out, std::regex(R"(\nExifTool \d+\.\d+ \(/.*exiftool\)\n)"))) << result.out;
  }
  EXPECT_EQ(RunCommand(RunVersion, {"now"}).exit_code, kExitUsage);
}

// The manual page is written by hand; every option a command's --help lists must be in it.
TEST(ManualPage, DescribesEveryCommandAndOption) {
  std::string page = rzcal::testing::FileText(RZCAL_MANUAL_PAGE);
  // roff writes the minus of an option as "\-".
  page = std::regex_replace(page, std::regex(R"(\\-)"), "-");
  const struct {
    const char* heading;
    int (*command)(const Arguments&, std::ostream&, std::ostream&);
  } commands[] = {{"rzcal list", RunList},         {"rzcal inspect", RunInspect}, {"rzcal run", RunProcess},
                  {"rzcal simulate", RunSimulate}, {"rzcal mark", RunMark},       {"rzcal --session", RunWindow},
                  {"rzcal export", RunExport},       {"rzcal report", RunReportPage}};
  for (const auto& c : commands) {
    SCOPED_TRACE(c.heading);
    EXPECT_THAT(page, HasSubstr(c.heading));
    const Result help = RunCommand(c.command, {"--help"});
    ASSERT_EQ(help.exit_code, kExitOk);
    // Options are collected from the help text itself, so a new option is checked without a change
    // here. The check runs one way: an option that only the page mentions goes unnoticed.
    std::set<std::string> options;
    const std::regex option(R"(--[a-z][a-z0-9-]*)");
    for (auto it = std::sregex_iterator(help.out.begin(), help.out.end(), option); it != std::sregex_iterator(); ++it) {
      options.insert(it->str());
    }
    EXPECT_FALSE(options.empty()) << help.out;
    for (const std::string& name : options) EXPECT_THAT(page, HasSubstr(name)) << "not in the manual page";
  }
  // Checked separately, since RunVersion is not in the table above.
  EXPECT_THAT(page, HasSubstr("--version"));
}

}  // namespace
}  // namespace rzcal::cli
