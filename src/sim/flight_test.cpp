#include "sim/flight.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "capture/listing.hpp"
#include "capture/nu_matrix.hpp"
#include "radiometry/narrowband.hpp"
#include "testing/temp_folder.hpp"

namespace rzcal {
namespace {

using ::testing::HasSubstr;

std::string Bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One gray-board capture and two ordinary groups: small enough for a unit test, large enough to show the
// layout, the truth and the round trip.
class FlightTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new testing::TempFolder;
    options_.groups = 2;
    options_.greyboard = true;
    options_.seed = 7;
    WriteSyntheticFlight(folder_->path() / "flight", options_);
  }
  static void TearDownTestSuite() { delete folder_; }
  static std::filesystem::path Raw() { return folder_->path() / "flight" / "raw"; }
  static nlohmann::json Truth() {
    return nlohmann::json::parse(std::ifstream(folder_->path() / "flight" / "truth.json"));
  }

  static testing::TempFolder* folder_;
  static FlightOptions options_;
};

testing::TempFolder* FlightTest::folder_ = nullptr;
FlightOptions FlightTest::options_;

TEST_F(FlightTest, WritesCaptureGroupsTheListersGroup) {
  const std::vector<CaptureGroup> groups = GroupCaptures(getFileName_RZ300(Raw(), ".tif"), kChannelNum8Band);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].images[1].filename(), "RZ300_0001_(greyboard)_761nm.tif");
  EXPECT_EQ(groups[2].images[4].filename(), "RZ300_0002_VNIR02.tif");
  const PathList bin = getFileName(Raw(), ".bin");
  ASSERT_EQ(bin.size(), 1u);
  EXPECT_TRUE(read_bin(bin[0]).has_value());
  EXPECT_FALSE(std::filesystem::exists(folder_->path() / ".flight.partial"));
}

TEST_F(FlightTest, TruthHoldsEveryCameraOfEveryGroup) {
  const nlohmann::json truth = Truth();
  ASSERT_EQ(truth["groups"].size(), 3u);
  for (const auto& group : truth["groups"]) {
    ASSERT_EQ(group["cameras"].size(), 5u);
    for (const auto& camera : group["cameras"]) {
      EXPECT_TRUE(std::filesystem::exists(Raw() / camera["file"].get<std::string>()));
      EXPECT_GT(camera["q"].get<double>(), 0);
    }
  }
  // The homographies stay near the default table but differ from it.
  const auto& h = truth["groups"][1]["cameras"][0]["camera_to_grid"];
  EXPECT_NEAR(h[0][0].get<double>(), 0.6406, 0.01);
  EXPECT_NE(h[0][2].get<double>(), -73.5937815);
}

TEST_F(FlightTest, The761NmImageConvertsBackToTheScene) {
  const nlohmann::json truth = Truth();
  const std::filesystem::path image = Raw() / "RZ300_0001_761nm.tif";
  const NarrowbandCalibration record = read_RZ300_xmp(image, 1);
  const cv::Mat radiance = RZ300_cal_L(image, read_bin(Raw() / "RZ300_NU.bin"), record);

  SceneOptions scene_options = options_.scene;
  scene_options.seed = options_.seed;
  const double offset = truth["groups"][1]["world_y_offset_px"].get<double>();
  const cv::Mat expected =
      Scene(scene_options).Render(radiance.size(), cv::Matx33d(1, 0, 2000, 0, 1, 5000 + offset, 0, 0, 1), {5})[0];
  cv::Mat converted;
  radiance.convertTo(converted, CV_64F);
  // Within half a DN (a0 is about 48000, q about 1.6, the NU matrix about 0.93) plus float rounding.
  EXPECT_LT(cv::norm(converted, expected, cv::NORM_INF), 1e-5);
}

TEST_F(FlightTest, SameSeedGivesTheSameBytes) {
  testing::TempFolder again;
  FlightOptions options = options_;
  options.groups = 1;
  WriteSyntheticFlight(again / "flight", options);
  for (const char* name : {"RZ300_0001_761nm.tif", "RZ300_0001_VNIR01.tif", "RZ300_NU.bin"}) {
    EXPECT_EQ(Bytes(again / "flight" / "raw" / name), Bytes(Raw() / name)) << name;
  }
}

TEST(WriteSyntheticFlight, RefusesAFolderThatHoldsSomething) {
  testing::TempFolder folder;
  std::ofstream(folder / "notes.txt") << "keep me";
  try {
    WriteSyntheticFlight(folder.path(), FlightOptions{});
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(), HasSubstr("is not an empty folder"));
  }
  EXPECT_TRUE(std::filesystem::exists(folder / "notes.txt"));
}

}  // namespace
}  // namespace rzcal
