#include "sim/flight.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <tuple>

#include "capture/calibration.hpp"
#include "capture/listing.hpp"
#include "capture/metadata.hpp"
#include "capture/nu_matrix.hpp"
#include "irradiance/solar_geometry.hpp"
#include "radiometry/narrowband.hpp"
#include "sim/flight_truth.hpp"
#include "testing/temp_folder.hpp"

namespace rzcal {
namespace {

using ::testing::HasSubstr;

// Opened in binary mode so that no platform translates line ends and the comparison is truly byte
// for byte.
std::string Bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One gray-board capture and two ordinary groups: small enough for a unit test, large enough to show the
// layout, the truth and the round trip.
class FlightTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, since rendering a flight is the costly part. The options are
  // kept beside the folder because later tests recompute expected radiance from them or copy them
  // and change one setting.
  static void SetUpTestSuite() {
    folder_ = new testing::TempFolder;
    options_.groups = 2;
    options_.greyboard = true;
    options_.seed = 7;
    WriteSyntheticFlight(folder_->path() / "flight", options_);
  }
  static void TearDownTestSuite() { delete folder_; }
  static std::filesystem::path Raw() { return folder_->path() / "flight" / "raw"; }
  // Parsed afresh on each call, so a test may hold or change its copy without affecting another
  // test.
  static nlohmann::json Truth() {
    return nlohmann::json::parse(std::ifstream(folder_->path() / "flight" / "truth.json"));
  }

  static testing::TempFolder* folder_;
  static FlightOptions options_;
};

testing::TempFolder* FlightTest::folder_ = nullptr;
FlightOptions FlightTest::options_;

// The gray-board capture is numbered 0001 like the first ordinary one, so three groups rather than
// two shows that the listing keeps them apart. It must also come first, because truth.json lists
// it first and other tests match the two by index.
TEST_F(FlightTest, WritesCaptureGroupsTheListersGroup) {
  const std::vector<CaptureGroup> groups = GroupCaptures(getFileName_RZ300(Raw(), ".tif"), kChannelNum8Band);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].images[1].filename(), "RZ300_0001_(greyboard)_761nm.tif");
  EXPECT_EQ(groups[2].images[4].filename(), "RZ300_0002_VNIR02.tif");
  const PathList bin = getFileName(Raw(), ".bin");
  ASSERT_EQ(bin.size(), 1u);
  EXPECT_TRUE(read_bin(bin[0]).has_value());
  // The flight is built in a partial folder beside its destination; none of that may remain once
  // writing has succeeded.
  EXPECT_FALSE(std::filesystem::exists(folder_->path() / ".flight.partial"));
}

TEST_F(FlightTest, EveryImageReadsThroughEveryReader) {
  for (const std::filesystem::path& image : getFileName_RZ300(Raw(), ".tif")) {
    // The slot comes from the file name alone, as it would for real captures, and decides which of
    // the two record readers below applies.
    const std::optional<int> slot = SlotOfBandKey(BandKey(image.filename().string()));
    ASSERT_TRUE(slot.has_value()) << image;
    const MetadataDictionary info = getInfo(image);
    const CameraType type = kCameraSlots[*slot].type;
    // The values are thrown away here: this checks only that the tags each reader wants are
    // present and can be parsed. The numbers themselves are checked by the conversion and DLS
    // tests.
    EXPECT_NO_THROW({
      if (type == CameraType::kNarrowband) {
        read_RZ300_xmp(info, *slot);
      } else {
        read_VK100_xmp(info, *slot);
      }
      ReadImageExposure(info.Xmp());
      ReadDlsReading(info.Xmp(), type);
      ReadXmpLines(info.Xmp());
      info.GpsDegrees("GPSLatitude");
    }) << image;
  }
}

// Group 0 is the gray board, so the ordinary captures start at index 1. The gray board is rendered
// as a uniform plane, which is why its fluorescence entry is null rather than zero.
TEST_F(FlightTest, TruthHoldsEveryCameraOfEveryGroup) {
  const nlohmann::json truth = Truth();
  ASSERT_EQ(truth["groups"].size(), 3u);
  EXPECT_TRUE(truth["groups"][0]["sif_761"].is_null()) << "no fluorescence on the gray board";
  EXPECT_GT(truth["groups"][1]["sif_761"]["mean"].get<double>(), 0);
  // The setting is the fluorescence of full plant cover, so the brightest grid pixel may exceed it
  // by 5 percent at most.
  EXPECT_LE(truth["groups"][1]["sif_761"]["max"].get<double>(), options_.scene.fluorescence_761 * 1.05);
  for (const auto& group : truth["groups"]) {
    ASSERT_EQ(group["cameras"].size(), 5u);
    for (const auto& camera : group["cameras"]) {
      EXPECT_TRUE(std::filesystem::exists(Raw() / camera["file"].get<std::string>()));
      EXPECT_GT(camera["q"].get<double>(), 0);
    }
  }
  // The homographies stay near the default table but differ from it.
  const auto& h = truth["groups"][1]["cameras"][0]["camera_to_grid"];
  // Group 1 is used because a gray-board group stores identity matrices. Mounting error and jitter
  // barely change the scale term, but they do move the shift, so the first is compared with a
  // tolerance and the second only for being different.
  EXPECT_NEAR(h[0][0].get<double>(), 0.6406, 0.01);
  EXPECT_NE(h[0][2].get<double>(), -73.5937815);
}

// Slot 1 is the 761 nm camera, whose pixels are the grid itself when the lens has no distortion.
// The converted image can therefore be compared with the truth pixel by pixel, with no warping
// that would add interpolation error.
TEST_F(FlightTest, The761NmImageConvertsBackToTheScene) {
  const nlohmann::json truth = Truth();
  const std::filesystem::path image = Raw() / "RZ300_0001_761nm.tif";
  const NarrowbandCalibration record = read_RZ300_xmp(image, 1);
  const cv::Mat radiance = RZ300_cal_L(image, read_bin(Raw() / "RZ300_NU.bin"), record);

  const cv::Mat expected = TrueRadianceOnGrid(truth["groups"][1], options_, 5);
  cv::Mat converted;
  radiance.convertTo(converted, CV_64F);
  // Saturated samples (glass roofs) cannot convert back; everywhere else within half a DN (a0 is about
  // 48000, q about 1.6, the NU matrix about 0.93) plus float rounding.
  const cv::Mat unsaturated = cv::imread(image.string(), cv::IMREAD_UNCHANGED) < 65535;
  // Guards the next check: a mostly saturated image would leave the mask nearly empty and let the
  // comparison pass on a handful of samples.
  EXPECT_GT(cv::countNonZero(unsaturated), 0.9 * unsaturated.total());
  EXPECT_LT(cv::norm(converted, expected, cv::NORM_INF, unsaturated), 1e-5);
}

// Read back as the irradiance stage reads it: tags of each group's first image, the clock at EXIF hour + 8,
// the tilt undone with the sensor-sun angles.
TEST(SyntheticDls, TiltCorrectedReadingsGiveTheLevelIrradianceUnderAClearSky) {
  testing::TempFolder folder;
  FlightOptions options;
  options.groups = 12;
  options.captures_per_line = 5;
  options.clouds = true;
  options.metadata_only = true;  // the readings are all it reads
  WriteSyntheticFlight(folder / "flight", options);
  const nlohmann::json truth = nlohmann::json::parse(std::ifstream(folder / "flight" / "truth.json"));
  const std::vector<CaptureGroup> groups =
      GroupCaptures(getFileName_RZ300(folder / "flight" / "raw", ".tif"), kChannelNum8Band);
  // The loop pairs groups by index, so the listing must return as many as the truth holds, in the
  // order they were written.
  ASSERT_EQ(groups.size(), truth["groups"].size());
  int clear = 0, overcast = 0;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const nlohmann::json& expected = truth["groups"][g];
    const MetadataDictionary info = getInfo(groups[g].images[0]);
    const DlsReading dls = ReadDlsReading(info.Xmp(), CameraType::kNarrowband);
    int fields[6];
    std::sscanf(info.Text("DateTime").c_str(), "%d:%d:%d %d:%d:%d", &fields[0], &fields[1], &fields[2], &fields[3],
                &fields[4], &fields[5]);
    const double lon = info.GpsDegrees("GPSLongitude"), lat = info.GpsDegrees("GPSLatitude");
    // Angle between the sensor's normal and the sun, in radians, at the time and place of this
    // capture. With all three attitude angles at zero the sensor is level and the result is the
    // solar zenith angle.
    const auto angle = [&](double yaw, double pitch, double roll) {
      return Sensor_Sun_Angle_Cal(yaw, pitch, roll, lon, lat, fields[0], fields[1], fields[2], fields[3] + 8, fields[4],
                                  fields[5]) *
             3.14159265358979323846 / 180;
    };
    const double reading = dls.raw_measurement[0];  // the 750 nm camera's band
    // The truth holds irradiance while the sensor reports counts, so the expected level is scaled
    // to counts first. Index 4 is the 750 nm band.
    const double level =
        expected["level_irradiance"][4].get<double>() * truth["dls_counts_per_irradiance"].get<double>();
    if (expected["sky"] == "clear") {
      ++clear;
      // Undoes the factor cos(sensor-sun angle) / cos(zenith angle) in the reading. With 60 and 45
      // degrees the reading is 0.5 / 0.707 = 0.707 of the level, and 0.707 / 0.5 * 0.707 brings it
      // back to 1.
      const double corrected = reading / std::cos(angle(dls.yaw, dls.pitch, dls.roll)) * std::cos(angle(0, 0, 0));
      EXPECT_NEAR(corrected, level, 1e-4 * level) << "group " << g;
    } else {
      ++overcast;
      EXPECT_NEAR(reading, level, 0.01) << "overcast light has no tilt dependence; group " << g;
    }
    EXPECT_EQ(dls.gain, 1);
  }
  // Without these counts the test could pass with one of the two sky conditions never seen.
  EXPECT_GT(clear, 0);
  EXPECT_GT(overcast, 0);
  // Lines of five captures joined by a turn of two; the second line loses its first capture, whose heading
  // still steps from the turn's.
  EXPECT_EQ(truth["flight_lines"], nlohmann::json::parse("[[0, 1, 2, 3, 4], [8, 9, 10, 11]]"));
}

// The marked rectangles of session.json, averaged over the radiance of the panel images registered with the
// true homographies, give the panels' true radiance: with ideal cameras, and with distorting lenses and
// noisy sensors, whose effects the conversion and the averaging must undo.
class SyntheticPanelsTest : public ::testing::TestWithParam<bool> {};

// A single parameter switches lens distortion and sensor noise together. The survey is kept to one
// capture because only the two panel groups are examined.
TEST_P(SyntheticPanelsTest, MarkedRectanglesAverageToTheTrueRadiance) {
  testing::TempFolder folder;
  FlightOptions options;
  options.groups = 1;
  options.distortion = options.noise = GetParam();
  options.ground_panels = options.airborne_panels = true;
  options.levels = 2;
  WriteSyntheticFlight(folder / "flight", options);
  const auto flight = folder / "flight";
  const nlohmann::json session = nlohmann::json::parse(std::ifstream(flight / "session.json"));
  const nlohmann::json truth = nlohmann::json::parse(std::ifstream(flight / "truth.json"));
  EXPECT_EQ(session["gray_number"], nlohmann::json::parse("[2, 2]"));
  ASSERT_EQ(session["f_all"].size(), 2u);
  const std::optional<cv::Mat> nu = read_bin(flight / "raw" / "RZ300_NU.bin");

  // The session file names the rectangles of the airborne set "fly_gray_area", so the keys are
  // listed rather than built from the set's name.
  for (const auto& [set, images_key, area_key] : {std::tuple{"ground", "ground_panel_images", "ground_gray_area"},
                                                  {"airborne", "airborne_panel_images", "fly_gray_area"}}) {
    const nlohmann::json& images = session[images_key];
    ASSERT_EQ(images.size(), 5u) << set;
    // Only the two narrowband cameras are converted here; of these, the 761 nm camera in slot 1
    // alone takes the NU matrix.
    for (const int slot : {0, 1}) {
      const std::filesystem::path image = flight / images[slot].get<std::string>();
      const NarrowbandCalibration record = read_RZ300_xmp(image, slot);
      const cv::Mat radiance = RZ300_cal_L(image, slot == 1 ? nu : std::nullopt, record);
      const cv::Matx33d camera_to_grid = HomographyOf(truth["panels"][set]["group"]["cameras"][slot]["camera_to_grid"]);
      cv::Mat registered;
      cv::warpPerspective(radiance, registered, camera_to_grid, cv::Size(600, 800));
      for (int level = 0; level < 2; ++level) {
        // Stored as right, bottom, left, top, with columns shifted by 600 per slot. The ground
        // set's dark panel in slot 1 is 1056, 566, 924, 234, which gives columns 324 to 456 and
        // rows 234 to 566 on the grid.
        const nlohmann::json& r = session[area_key][0][level][slot];
        const int right = r[0].get<int>() - 600 * slot, bottom = r[1], left = r[2].get<int>() - 600 * slot, top = r[3];
        // Range ends are exclusive. The smallest rectangle, an airborne panel of 30 x 30 less a
        // margin of 4 on each side, still averages 22 x 22 = 484 grid pixels, which keeps noise
        // within the tolerance.
        const double mean = cv::mean(registered(cv::Range(top, bottom), cv::Range(left, right)))[0];
        const double expected = truth["panels"][set]["levels"][level]["true_radiance"][slot == 0 ? 4 : 5];
        EXPECT_NEAR(mean, expected, 1e-4) << set << " slot " << slot << " level " << level;
      }
    }
  }
}

// A distorting lens: undistorting the converted image must bring it closer to the scene than leaving it
// as it is (a lens model applied the wrong way round would do the opposite).
TEST(SyntheticDistortion, UndistortionBringsTheImageOntoTheScene) {
  testing::TempFolder folder;
  FlightOptions options;
  options.groups = 1;
  options.distortion = true;
  WriteSyntheticFlight(folder / "flight", options);
  const nlohmann::json truth = nlohmann::json::parse(std::ifstream(folder / "flight" / "truth.json"));
  const nlohmann::json& group = truth["groups"][0];
  const std::filesystem::path image = folder / "flight" / "raw" / "RZ300_0001_750nm.tif";
  NarrowbandCalibration record = read_RZ300_xmp(image, 0);
  // If the lens record held no k1, clearing it below would change nothing and the two errors would
  // be the same.
  ASSERT_NE(record.k1_pixel, 0);

  const cv::Mat expected = TrueRadianceOnGrid(group, options, 4);
  const cv::Matx33d camera_to_grid = HomographyOf(group["cameras"][0]["camera_to_grid"]);
  // Mean absolute difference from the scene on the grid, for the same image converted with the
  // given record. Only the lens term differs between the two calls, so other error sources affect
  // both.
  const auto error_on_grid = [&](const NarrowbandCalibration& used) {
    cv::Mat registered;
    cv::warpPerspective(RZ300_cal_L(image, std::nullopt, used), registered, camera_to_grid, cv::Size(600, 800));
    // Leaves out a 40-pixel border of the 600 x 800 grid, where the warped camera image may not
    // reach and the lens term would not be what is measured.
    const cv::Rect inside(40, 40, 520, 720);
    return cv::norm(registered(inside), expected(inside), cv::NORM_L1) / inside.area();
  };
  const double undistorted = error_on_grid(record);
  record.k1_pixel = 0;  // leaves the image as the lens drew it
  const double as_drawn = error_on_grid(record);
  EXPECT_LT(undistorted, 0.5 * as_drawn) << undistorted << " against " << as_drawn;
}

// The suffix makes a failing run show which kind of camera it used.
INSTANTIATE_TEST_SUITE_P(Cameras, SyntheticPanelsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "DistortedAndNoisy" : "Ideal"; });

// The second flight has one ordinary capture where the shared one has two, so equal bytes also
// show that an image does not depend on how many captures follow it. One narrowband image, one
// mosaic image and the NU matrix stand for the rest.
TEST_F(FlightTest, SameSeedGivesTheSameBytes) {
  testing::TempFolder again;
  FlightOptions options = options_;
  options.groups = 1;
  WriteSyntheticFlight(again / "flight", options);
  for (const char* name : {"RZ300_0001_761nm.tif", "RZ300_0001_VNIR01.tif", "RZ300_NU.bin"}) {
    EXPECT_EQ(Bytes(again / "flight" / "raw" / name), Bytes(Raw() / name)) << name;
  }
}

// Stuck samples are all that tells a flight with hot pixels from the same flight without: full scale at the
// sites truth.json gives for each camera, in every image of that camera, the gray board's too.
TEST_F(FlightTest, HotPixelsAreStuckAtTheSameSitesOfEveryImage) {
  testing::TempFolder hot;
  FlightOptions options = options_;
  options.hot_pixels = true;
  WriteSyntheticFlight(hot / "flight", options);
  // The key is absent, not empty, when no hot pixels were asked for.
  EXPECT_FALSE(Truth().contains("hot_pixels"));
  const nlohmann::json sites = nlohmann::json::parse(std::ifstream(hot / "flight" / "truth.json"))["hot_pixels"];
  ASSERT_EQ(sites.size(), 5u);
  const PathList images = getFileName_RZ300(hot / "flight" / "raw", ".tif");
  // Three groups of five cameras, the gray board included.
  ASSERT_EQ(images.size(), 15u);
  for (const std::filesystem::path& image : images) {
    const int slot = SlotOfBandKey(BandKey(image.filename().string())).value();
    ASSERT_GE(sites[slot].size(), 3u);
    cv::Mat expected = cv::imread((Raw() / image.filename()).string(), cv::IMREAD_UNCHANGED);
    for (const nlohmann::json& site : sites[slot]) {
      // Sites are stored as (column, row) while at() takes the row first. Overlaying them on the
      // clean image gives the full expected image, so the exact comparison also catches any other
      // sample that changed.
      expected.at<std::uint16_t>(site[1].get<int>(), site[0].get<int>()) = 65535;
    }
    EXPECT_EQ(cv::norm(cv::imread(image.string(), cv::IMREAD_UNCHANGED), expected, cv::NORM_INF), 0)
        << image.filename();
  }
}

TEST(WriteSyntheticFlight, RefusesAFolderThatHoldsSomething) {
  testing::TempFolder folder;
  std::ofstream(folder / "notes.txt") << "keep me";
  try {
    WriteSyntheticFlight(folder.path(), FlightOptions{});
    // FAIL() returns from the test rather than throwing, so the handler below cannot swallow it.
    // The exception is caught by hand because its message is checked too.
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(), HasSubstr("is not an empty folder"));
  }
  EXPECT_TRUE(std::filesystem::exists(folder / "notes.txt"));
}

// Two limits are tried in turn: two levels marked on one panel, then three panels when at most two
// can be laid. Both are checked before any folder is created, so nothing may appear on disk.
TEST(WriteSyntheticFlight, RefusesMorePanelLevelsThanPanelsLaid) {
  testing::TempFolder folder;
  FlightOptions options;
  options.ground_panels = true;
  options.panel_scene.boards = 1;
  options.levels = 2;
  EXPECT_THROW(WriteSyntheticFlight(folder / "flight", options), std::invalid_argument);
  options.panel_scene.boards = 3;
  EXPECT_THROW(WriteSyntheticFlight(folder / "flight", options), std::invalid_argument);
  EXPECT_FALSE(std::filesystem::exists(folder / "flight"));
}

// Panel groups may be written alone; a flight of nothing is refused.
TEST(WriteSyntheticFlight, WritesPanelGroupsWithoutCaptureGroupsButNotNothing) {
  testing::TempFolder folder;
  FlightOptions options;
  options.groups = 0;
  EXPECT_THROW(WriteSyntheticFlight(folder / "nothing", options), std::invalid_argument);
  EXPECT_FALSE(std::filesystem::exists(folder / "nothing"));
  options.airborne_panels = true;
  options.metadata_only = true;
  // With no survey captures the raw folder is still made and holds the NU matrix alone, while the
  // five panel images go to their own folder.
  WriteSyntheticFlight(folder / "panels", options);
  const auto entries = [](const std::filesystem::path& path) {
    return std::distance(std::filesystem::directory_iterator(path), std::filesystem::directory_iterator());
  };
  EXPECT_EQ(entries(folder / "panels" / "raw"), 1);
  EXPECT_TRUE(std::filesystem::is_regular_file(folder / "panels" / "raw" / "RZ300_NU.bin"));
  EXPECT_EQ(entries(folder / "panels" / "panels" / "airborne"), 5);
}

// The hard cases for registration: every camera mounted the shift further off (a whole-frame move of the
// grid), one camera's exposure cut 16-fold, and on the grass field denser grass darker in green and
// brighter at 761 nm, with less contrast in green than the fields have.
TEST(WriteSyntheticFlight, HardCasesMoveTheMountingDimACameraAndInvertTheGrass) {
  testing::TempFolder folder;
  FlightOptions options;
  options.groups = 1;
  options.metadata_only = true;
  WriteSyntheticFlight(folder / "plain", options);
  options.mounting_shift_px = 100;
  options.dim_slot = 3;
  WriteSyntheticFlight(folder / "hard", options);
  const auto cameras = [&](const char* name) {
    return nlohmann::json::parse(std::ifstream(folder / name / "truth.json"))["groups"][0]["cameras"];
  };
  const nlohmann::json plain = cameras("plain"), hard = cameras("hard");
  for (const int slot : {0, 2, 3, 4}) {
    const cv::Matx33d moved =
        HomographyOf(hard[slot]["camera_to_grid"]) * HomographyOf(plain[slot]["camera_to_grid"]).inv();
    EXPECT_NEAR(std::hypot(moved(0, 2), moved(1, 2)), 100, 1e-6) << slot;
    EXPECT_NEAR(moved(0, 0), 1, 1e-9) << slot;
    const double ratio = hard[slot]["exposure_time_s"].get<double>() / plain[slot]["exposure_time_s"].get<double>();
    EXPECT_NEAR(ratio, slot == 3 ? 1.0 / 16 : 1.0, 0.01) << slot;
  }
  EXPECT_EQ(HomographyOf(hard[1]["camera_to_grid"]), cv::Matx33d::eye());

  const Scene grass(SceneOptions{.grass_field = true});
  std::vector<double> green, infrared;
  for (int x = 0; x < 400; ++x) {
    const Scene::Ground ground = grass.At(x, 0.5 * x);
    green.push_back(ground.reflectance[1]);
    infrared.push_back(ground.reflectance[5]);
  }
  cv::Mat covariance, mean, pairs;
  cv::hconcat(cv::Mat(green), cv::Mat(infrared), pairs);
  cv::calcCovarMatrix(pairs, covariance, mean, cv::COVAR_ROWS | cv::COVAR_NORMAL);
  const double correlation =
      covariance.at<double>(0, 1) / std::sqrt(covariance.at<double>(0, 0) * covariance.at<double>(1, 1));
  EXPECT_LT(correlation, -0.99);
  // Relative spread of the green reflectance: low contrast in the visible.
  const auto spread = [](const Scene& scene) {
    std::vector<double> values;
    for (int x = 0; x < 400; ++x) values.push_back(scene.At(x, 0.5 * x).reflectance[1]);
    cv::Scalar mean, deviation;
    cv::meanStdDev(values, mean, deviation);
    return deviation[0] / mean[0];
  };
  EXPECT_LT(spread(grass), 0.5 * spread(Scene(SceneOptions{})));
}

// The edge is 30 wide and centred on row 50, so light falls from 1 at row 35 to 0.4 at row 65,
// with the midpoint (1 + 0.4) / 2 = 0.7. Column -300 lies far from the edge point's column 100,
// showing that light is constant along the edge.
TEST(CloudShadow, LightFallsSmoothlyAcrossTheEdge) {
  const CloudShadow shadow{{100, 50}, {0, 2}, 30, 0.4};  // the shadow lies south of row 50
  const struct {
    double row;
    double light;
  } cases[] = {{0, 1}, {35, 1}, {50, 0.7}, {65, 0.4}, {500, 0.4}};
  for (const auto& c : cases) EXPECT_NEAR(shadow.LightAt({-300, c.row}), c.light, 1e-12) << "row " << c.row;
  EXPECT_LT(shadow.LightAt({0, 55}), shadow.LightAt({0, 45}));
}

}  // namespace
}  // namespace rzcal
