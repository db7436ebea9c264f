// The registration modes over a simulated flight, group after group as the pipeline carries the slot
// matrices: the fast mode refines each camera's previous matrix and must stay as close to the truth as
// feature registration does.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "app/group_stages.hpp"
#include "capture/listing.hpp"
#include "capture/naming.hpp"
#include "capture/nu_matrix.hpp"
#include "capture/product_kind.hpp"
#include "sim/flight.hpp"
#include "testing/grid_distance.hpp"
#include "testing/temp_folder.hpp"

namespace rzcal {
namespace {

namespace fs = std::filesystem;

cv::Matx33d MatrixOf(const nlohmann::json& h) {
  return {h[0][0], h[0][1], h[0][2], h[1][0], h[1][1], h[1][2], h[2][0], h[2][1], h[2][2]};
}

// Every camera within 0.3 px of its true matrix in every one of 24 capture groups, whose matrices jitter
// from capture to capture; features only where there is nothing to refine yet (the first group).
TEST(FastRegistration, FollowsTheTruthThroughAFlight) {
  const testing::TempFolder folder;
  FlightOptions options;
  options.groups = 24;
  options.seed = 5;
  const auto t0 = std::chrono::steady_clock::now();
  WriteSyntheticFlight(folder / "flight", options);
  std::cout << "flight written in " << std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()
            << " s\n";
  const fs::path raw = folder / "flight" / "raw";
  const nlohmann::json truth = nlohmann::json::parse(std::ifstream(folder / "flight" / "truth.json"));
  const ProductKind kind = ProductKind::EightBand();
  const std::vector<CaptureGroup> groups = GroupCaptures(kind.ListRawImages(raw), kind.channel_num());
  ASSERT_EQ(groups.size(), 24u);
  const ProductConversions conversions =
      PrepareProductConversions(groups.front(), *read_bin(raw / "RZ300_NU.bin"), std::nullopt, kind);

  CarriedMatrices carried;
  std::array<int, 4> attempts{};
  double worst_px = 0;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const std::vector<CameraRegistration> registrations =
        RegisterCaptureGroup(ConvertCaptureGroup(groups[g], conversions), carried, RegistrationMode::kFast);
    carried.Carry(registrations);
    ASSERT_EQ(registrations.size(), 4u);
    for (const CameraRegistration& registration : registrations) {
      SCOPED_TRACE("group " + std::to_string(g) + ", " + std::string(kCameraSlots[registration.slot].band_suffix));
      const RegistrationResult& result = registration.result;
      ASSERT_TRUE(result.registered);
      ++attempts[static_cast<int>(result.summary.attempt)];
      if (g == 0) {
        EXPECT_NE(result.summary.attempt, RegistrationAttempt::kAreaRefinement) << "nothing to refine yet";
      }
      const double distance_px = MeanGridDistancePx(
          result.reference_from_camera, MatrixOf(truth["groups"][g]["cameras"][registration.slot]["camera_to_grid"]));
      worst_px = std::max(worst_px, distance_px);
      EXPECT_LT(distance_px, 0.3);
    }
  }
  std::cout << "attempts 1/2/3: " << attempts[1] << "/" << attempts[2] << "/" << attempts[3] << ", worst " << worst_px
            << " px\n";
  // The point of the mode: after the first group, features are the exception.
  EXPECT_GE(attempts[3], 23 * 4 - 4);
}

// A camera that never registered has nothing of its own to refine: the fast mode asks features for it
// again in the next group, and only a registration makes the slot a refinement's start.
TEST(CarriedMatrices, OnlyRegistrationsMakeASlotRefinable) {
  CarriedMatrices carried;
  const cv::Matx33d moved = cv::Matx33d(1, 0, 2, 0, 1, 3, 0, 0, 1) * carried.matrices[0];
  RegistrationResult fell_back{carried.matrices[2], false, {}};
  RegistrationResult registered{moved, true, {}};
  carried.Carry({{0, registered}, {2, fell_back}});
  EXPECT_TRUE(carried.registered[0]);
  EXPECT_FALSE(carried.registered[2]);
  EXPECT_EQ(carried.matrices[0], moved);
  EXPECT_EQ(carried.matrices[2], DefaultSlotMatrices()[2]);
  // A later fallback keeps the slot refinable, from the matrix it returned (the carried one).
  carried.Carry({{0, RegistrationResult{moved, false, {}}}});
  EXPECT_TRUE(carried.registered[0]);
}

}  // namespace
}  // namespace rzcal
