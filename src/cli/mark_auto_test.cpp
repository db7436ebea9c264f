// `rzcal mark --auto` as an operator runs it, without a display: the executable on a simulated flight,
// judged by the session file it writes and by the reflectance a run makes from it, against a run from the
// simulator's own marking (true rectangles, true homographies).

#include <gdal_priv.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "capture/naming.hpp"
#include "session/session_file.hpp"
#include "sim/flight.hpp"
#include "testing/child_process.hpp"
#include "testing/exiftool_for_tests.hpp"
#include "testing/files.hpp"
#include "testing/temp_folder.hpp"

namespace rzcal {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

struct Outcome {
  int exit_status = -1;
  std::string out;
  std::string err;
};

Outcome RunRzcal(std::vector<std::string> args, const fs::path& scratch) {
  args.insert(args.begin(), RZCAL_EXECUTABLE);
  // No display: the finder alone must not need one.
  const pid_t pid = testing::StartProcess(std::move(args), scratch / "stdout", scratch / "stderr", std::string());
  EXPECT_GT(pid, 0);
  const int status = testing::WaitForExit(pid);
  return {status, testing::FileText(scratch / "stdout"), testing::FileText(scratch / "stderr")};
}

// Every band of a product, as 32-bit floats.
std::vector<cv::Mat> ReadBands(const fs::path& product) {
  GDALAllRegister();
  std::unique_ptr<GDALDataset> dataset(GDALDataset::Open(product.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
  std::vector<cv::Mat> bands;
  if (!dataset) return bands;
  for (int band = 1; band <= dataset->GetRasterCount(); ++band) {
    cv::Mat plane(dataset->GetRasterYSize(), dataset->GetRasterXSize(), CV_32F);
    if (dataset->GetRasterBand(band)->RasterIO(GF_Read, 0, 0, plane.cols, plane.rows, plane.data, plane.cols,
                                               plane.rows, GDT_Float32, 0, 0) != CE_None) {
      return {};
    }
    bands.push_back(plane);
  }
  return bands;
}

// The reflectance products of a run from the marking in `marked` against those from `truth`, the
// simulator's own marking: the radiance products once, then the reflectance of each marking from them, so
// that the panel radiance is all that differs.
void ExpectTheSameReflectance(const fs::path& marked, const fs::path& truth, const fs::path& scratch) {
  if (!testing::FindExifTool()) GTEST_SKIP() << "exiftool is not installed";
  const fs::path radiance = scratch / "radiance";
  const Outcome products = RunRzcal({"run", "--session", marked.string(), "--output", radiance.string()}, scratch);
  ASSERT_EQ(products.exit_status, 0) << products.out << products.err;
  const fs::path from_auto = scratch / "auto";
  const fs::path from_truth = scratch / "truth";
  for (const auto& [file, out] : {std::pair{marked, from_auto}, std::pair{truth, from_truth}}) {
    const Outcome run = RunRzcal({"run", "--session", file.string(), "--reflectance", "--input",
                                  (radiance / "辐亮度影像").string(), "--output", out.string()},
                                 scratch);
    ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
  }
  const std::vector<cv::Mat> reflectance = ReadBands(from_auto / "反射率影像" / "RZ300_0001_Multi.tif");
  const std::vector<cv::Mat> expected = ReadBands(from_truth / "反射率影像" / "RZ300_0001_Multi.tif");
  ASSERT_EQ(reflectance.size(), 8u);
  ASSERT_EQ(expected.size(), 8u);
  for (int band = 0; band < 8; ++band) {
    // The panel radiance divides every pixel: within 0.5 % of the true rectangles' everywhere.
    cv::Mat difference = cv::abs(reflectance[band] - expected[band]);
    cv::Mat allowed = 0.005 * cv::abs(expected[band]) + 1e-6;
    EXPECT_EQ(cv::countNonZero(difference > allowed), 0) << "band " << band;
    EXPECT_GT(cv::mean(expected[band])[0], 0.05) << "band " << band << " holds reflectance";
  }
}

// A flight with a ground panel group (two panels, noise), marked by the simulator as a careful operator
// would; the session file beside it lists the same images with nothing marked.
class MarkAutoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    flight_ = new testing::TempFolder;
    FlightOptions options;
    options.groups = 1;
    options.seed = 1;
    options.noise = true;
    options.ground_panels = true;
    WriteSyntheticFlight(Flight(), options);
    Json session = Json::parse(std::ifstream(Flight() / "session.json"));
    session.erase("ground_gray_area");
    session.erase("ground_homographies");
    session["gray_number"] = {0, 0};
    std::ofstream(Flight() / "unmarked.json") << session.dump(2);
  }
  static void TearDownTestSuite() { delete flight_; }
  static fs::path Flight() { return flight_->path() / "flight"; }

  static testing::TempFolder* flight_;
  testing::TempFolder folder_;
};

testing::TempFolder* MarkAutoTest::flight_ = nullptr;

TEST_F(MarkAutoTest, WritesAMarkingWhoseReflectanceIsThatOfTheTrueRectangles) {
  const fs::path session = folder_ / "session.json";
  fs::copy_file(Flight() / "unmarked.json", session);
  // Paths in the file are relative to it.
  Json moved = Json::parse(std::ifstream(session));
  moved["input_folder"] = (Flight() / "raw").string();
  for (Json& image : moved["ground_panel_images"]) image = (Flight() / image.get<std::string>()).string();
  std::ofstream(session) << moved.dump(2);

  const Outcome marked = RunRzcal({"mark", "--session", session.string(), "--set", "ground", "--auto"}, folder_.path());
  ASSERT_EQ(marked.exit_status, 0) << marked.out << marked.err;
  EXPECT_THAT(marked.out, HasSubstr("RZ300_9001: 2 panel level(s) found\n  panel 1 (brighter): columns "));
  EXPECT_THAT(marked.out, HasSubstr("flatness "));
  EXPECT_THAT(marked.out, HasSubstr("The ground panel set: 1 panel group(s) marked with 2 level(s)"));

  // As a completed hand marking leaves it: two levels of five rectangles, a homography for every camera
  // but 761 nm, the level count.
  const SessionFile written = LoadSessionFile(session).session;
  EXPECT_EQ(written.gray_number, (std::array<int, 2>{2, 0}));
  ASSERT_EQ(written.ground.gray_area.size(), 1u);
  ASSERT_EQ(written.ground.gray_area[0].size(), 2u);
  EXPECT_EQ(written.ground.gray_area[0][1].size(), 5u);
  ASSERT_TRUE(written.ground.homographies);
  for (int slot = 0; slot < 5; ++slot) {
    EXPECT_EQ((*written.ground.homographies)[0][slot].has_value(), slot != kReferenceSlot) << "slot " << slot;
  }

  ExpectTheSameReflectance(session, Flight() / "session.json", folder_.path());
}

// Flights of other panel sets: both sets with two levels (the run takes the airborne one), and one
// airborne level under noise and a cloud's shadow, the operator's table giving no second panel.
struct FlightCase {
  const char* name;
  bool ground, airborne;
  int levels;
  bool cloud_shadow;
};

class MarkAutoFlightTest : public ::testing::TestWithParam<FlightCase> {};

TEST_P(MarkAutoFlightTest, RunsFromTheFindersPanelsAsFromTheTrueRectangles) {
  const FlightCase& c = GetParam();
  testing::TempFolder folder;
  FlightOptions options;
  options.groups = 1;
  options.noise = true;
  options.ground_panels = c.ground;
  options.airborne_panels = c.airborne;
  options.levels = c.levels;
  options.panel_scene.boards = c.levels;
  options.panel_scene.cloud_shadow = c.cloud_shadow;
  const fs::path flight = folder / "flight";
  WriteSyntheticFlight(flight, options);
  Json session = Json::parse(std::ifstream(flight / "session.json"));
  for (const char* key : {"ground_gray_area", "ground_homographies", "fly_gray_area", "fly_homographies"}) {
    session.erase(key);
  }
  session["gray_number"] = {0, 0};
  if (c.levels == 1) session["f_all"][1] = std::vector<double>(8, 0.0);
  const fs::path unmarked = flight / "unmarked.json";
  std::ofstream(unmarked) << session.dump(2);
  for (const auto& [set, wanted] : {std::pair{"ground", c.ground}, std::pair{"airborne", c.airborne}}) {
    if (!wanted) continue;
    const Outcome marked = RunRzcal({"mark", "--session", unmarked.string(), "--set", set, "--auto"}, folder.path());
    ASSERT_EQ(marked.exit_status, 0) << marked.out << marked.err;
    EXPECT_THAT(marked.out, HasSubstr(std::to_string(c.levels) + " panel level(s) found"));
  }
  ExpectTheSameReflectance(unmarked, flight / "session.json", folder.path());
}

INSTANTIATE_TEST_SUITE_P(Flights, MarkAutoFlightTest,
                         ::testing::Values(FlightCase{"both_sets_two_levels", true, true, 2, false},
                                           FlightCase{"airborne_one_level_noise_cloud", false, true, 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A session whose input folder is gone: a refusal saying so, with or without a window, not an abort.
TEST_F(MarkAutoTest, ASessionWhoseInputFolderIsMissingIsRefused) {
  const fs::path session = folder_ / "session.json";
  Json moved = Json::parse(std::ifstream(Flight() / "unmarked.json"));
  moved["input_folder"] = (folder_ / "nowhere").string();
  std::ofstream(session) << moved.dump(2);
  const std::string content = testing::FileText(session);
  for (const bool automatic : {true, false}) {
    std::vector<std::string> args = {"mark", "--session", session.string(), "--set", "ground"};
    if (automatic) args.push_back("--auto");
    const Outcome marked = RunRzcal(args, folder_.path());
    EXPECT_EQ(marked.exit_status, 1) << marked.err;
    EXPECT_THAT(marked.err, HasSubstr("Warning: 输入文件夹无法读取！\n  "));
    EXPECT_THAT(marked.err, HasSubstr("nowhere"));
    EXPECT_EQ(testing::FileText(session), content);
  }
}

// Two markings of one session at once, one per panel set: the file keeps both.
TEST_F(MarkAutoTest, TwoMarkingsOfOneSessionAtOnceAreBothKept) {
  const fs::path session = folder_ / "session.json";
  Json both = Json::parse(std::ifstream(Flight() / "unmarked.json"));
  both["input_folder"] = (Flight() / "raw").string();
  for (Json& image : both["ground_panel_images"]) image = (Flight() / image.get<std::string>()).string();
  both["airborne_panel_images"] = both["ground_panel_images"];
  std::ofstream(session) << both.dump(2);
  std::vector<pid_t> marks;
  for (const char* set : {"ground", "airborne"}) {
    marks.push_back(testing::StartProcess(
        {RZCAL_EXECUTABLE, "mark", "--session", session.string(), "--set", set, "--auto"},
        folder_ / (std::string(set) + ".out"), folder_ / (std::string(set) + ".err"), std::string()));
  }
  for (const pid_t mark : marks) EXPECT_EQ(testing::WaitForExit(mark), 0);
  const SessionFile written = LoadSessionFile(session).session;
  EXPECT_EQ(written.gray_number, (std::array<int, 2>{2, 2}));
  EXPECT_EQ(written.ground.gray_area.size(), 1u);
  EXPECT_EQ(written.airborne.gray_area.size(), 1u);
}

// Images without panels (an ordinary capture group): the group is told, the command fails and the file
// stays as it was.
TEST_F(MarkAutoTest, RefusesImagesWithoutPanelsLeavingTheSessionFile) {
  const fs::path session = folder_ / "session.json";
  Json without = Json::parse(std::ifstream(Flight() / "unmarked.json"));
  without["input_folder"] = (Flight() / "raw").string();
  Json images = Json::array();
  for (const char* camera : {"750nm", "761nm", "778nm", "VNIR01", "VNIR02"}) {
    images.push_back((Flight() / "raw" / ("RZ300_0001_" + std::string(camera) + ".tif")).string());
  }
  without["ground_panel_images"] = images;
  std::ofstream(session) << without.dump(2);
  const std::string content = testing::FileText(session);

  const Outcome marked = RunRzcal({"mark", "--session", session.string(), "--set", "ground", "--auto"}, folder_.path());
  EXPECT_EQ(marked.exit_status, 1);
  EXPECT_THAT(marked.out,
              HasSubstr("RZ300_0001: not sure\n  no panels proposed: no uniform area of at least 4 x 4 px"));
  EXPECT_THAT(marked.err, HasSubstr("Warning: 1 of 1 panel groups without panels found for certain: RZ300_0001"));
  EXPECT_THAT(marked.err, HasSubstr("session.json is unchanged"));
  EXPECT_EQ(testing::FileText(session), content);
}

}  // namespace
}  // namespace rzcal
