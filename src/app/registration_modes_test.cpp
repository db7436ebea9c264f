// The registration modes over a simulated flight, group after group as the pipeline carries the slot
// matrices and the seeds: the fast mode refines each camera's seed (the matrix of the first group that
// registered it) and must stay as close to the truth as feature registration does.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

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
// from capture to capture around the seed; features only where there is nothing to refine yet (the first
// group).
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
  SlotSeeds seeds;
  std::array<int, 5> attempts{};
  double worst_px = 0;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const std::vector<CameraRegistration> registrations =
        RegisterCaptureGroup(ConvertCaptureGroup(groups[g], conversions), carried, RegistrationMode::kFast, seeds);
    carried.Carry(registrations);
    AddSeeds(seeds, registrations);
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

// A slot's seed is the first registration of it; a fallback makes none, and a later registration does not
// replace it. The carried matrices take every returned matrix, a fallback's (the carried one) included.
TEST(Seeds, TheFirstRegistrationOfASlotIsItsSeed) {
  const cv::Matx33d moved = cv::Matx33d(1, 0, 2, 0, 1, 3, 0, 0, 1) * DefaultSlotMatrices()[0];
  const cv::Matx33d moved_again = cv::Matx33d(1, 0, 1, 0, 1, 0, 0, 0, 1) * moved;
  CarriedMatrices carried;
  SlotSeeds seeds;
  const std::vector<CameraRegistration> first = {{0, {moved, true, {}}}, {2, {carried.matrices[2], false, {}}}};
  carried.Carry(first);
  AddSeeds(seeds, first);
  EXPECT_EQ(carried.matrices[0], moved);
  EXPECT_EQ(carried.matrices[2], DefaultSlotMatrices()[2]);
  ASSERT_TRUE(seeds[0]);
  EXPECT_EQ(*seeds[0], moved);
  EXPECT_FALSE(seeds[2]) << "a fallback is no seed";

  const std::vector<CameraRegistration> second = {{0, {moved_again, true, {}}}, {2, {moved, true, {}}}};
  carried.Carry(second);
  AddSeeds(seeds, second);
  EXPECT_EQ(carried.matrices[0], moved_again);
  EXPECT_EQ(*seeds[0], moved) << "the first registration stays the seed";
  ASSERT_TRUE(seeds[2]);
  EXPECT_EQ(*seeds[2], moved);
}

// Groups report in whatever order they finish; a group's seeds are those of the groups before it in group
// order, and asking waits for the group that decides them, not for later ones.
TEST(Seeds, AGroupsSeedsWaitForTheGroupsBeforeItInOrder) {
  const cv::Matx33d first(1, 0, 1, 0, 1, 0, 0, 0, 1), second(1, 0, 2, 0, 1, 0, 0, 0, 1);
  RegistrationSeeds board(4);
  board.Report(2, {{0, {second, true, {}}}, {2, {second, true, {}}}});
  std::optional<SlotSeeds> for_group_3;
  std::thread asking([&] { for_group_3 = board.For(3, {0, 2}); });
  // Group 0 registers slot 2 only and group 1 slot 0: both must have reported before group 3 knows.
  board.Report(0, {{0, {cv::Matx33d::eye(), false, {}}}, {2, {first, true, {}}}});
  board.Report(1, {{0, {first, true, {}}}});
  // A group that fails after it reported reports again, with nothing: the first report stands.
  board.Report(1, {});
  asking.join();
  ASSERT_TRUE(for_group_3);
  EXPECT_EQ(*(*for_group_3)[0], first);
  EXPECT_EQ(*(*for_group_3)[2], first);
  // The first group has none, and a group asks only for what it has.
  EXPECT_FALSE(board.For(0, {0, 2})[0]);
  const SlotSeeds only_slot_2 = board.For(1, {2});
  EXPECT_EQ(*only_slot_2[2], first);
  EXPECT_FALSE(only_slot_2[0]);
  EXPECT_EQ(*board.For(2, {0})[0], first) << "group 1's first report";
}

}  // namespace
}  // namespace rzcal
