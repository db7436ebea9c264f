/*
 * Checks both line fits on small made-up spectra whose slopes and intercepts can be worked out by
 * hand. Most spectra are flat, so one pair of numbers holds for each band, and a test changes
 * single bands only where the choice or the name of a band matters. Fitted values are compared
 * with a small tolerance, copied reflectances exactly.
 */
#include "panels/panel_radiance.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace rzcal {
namespace {

using ::testing::DoubleNear;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Eight bands all holding `value`.
std::vector<double> Flat(double value, int bands = 8) { return std::vector<double>(bands, value); }

TEST(FitPanelRadiance, TwoLevelsTakeOffThePathRadianceBrighterFirst) {
  // Group 0 marked the darker panel first, group 1 the brighter; the table lists the darker panel first.
  PanelValues measured = {{Flat(10), Flat(30)}, {Flat(30), Flat(10)}};
  const BandRows f_all = {Flat(0.1), Flat(0.5)};
  // Once both groups are sorted the level means are 30 and 10; taking off the intercept of 5
  // leaves 25 and 5.
  const PanelRadiance result = FitPanelRadiance(measured, f_all, ProductKind::EightBand(), 2);
  for (int b = 0; b < 8; ++b) {
    EXPECT_NEAR(result.path_radiance[b], 5, 1e-12) << "slope 50 through (0.5, 30) and (0.1, 10)";
    EXPECT_NEAR(result.gray_L[0][b], 25, 1e-12);
    EXPECT_NEAR(result.gray_L[1][b], 5, 1e-12);
    for (int g = 0; g < 2; ++g) {
      EXPECT_NEAR(result.gray_L_all[0][g][b], 25, 1e-12) << "every group's brighter panel first";
      EXPECT_NEAR(result.gray_L_all[1][g][b], 5, 1e-12);
    }
  }
  EXPECT_EQ(result.gray_f[0], Flat(0.5)) << "the brighter row first, as used";
  EXPECT_EQ(f_all[0], Flat(0.1)) << "the table itself is not changed";
}

TEST(FitPanelRadiance, OneLevelIsThePlainMeanWithoutPathRadiance) {
  const PanelValues measured = {{Flat(10), Flat(20), Flat(60)}};
  // The mean is (10 + 20 + 60) / 3 = 30. The table's darker row stands first and must stay there,
  // which shows that sorting is skipped.
  const PanelRadiance result = FitPanelRadiance(measured, {Flat(0.1), Flat(0.5)}, ProductKind::EightBand(), 1);
  EXPECT_EQ(result.path_radiance, Flat(0));
  EXPECT_EQ(result.gray_L, BandRows{Flat(30)});
  EXPECT_EQ(result.gray_f[0], Flat(0.1)) << "nothing is swapped with one level";
}

TEST(FitPanelRadiance, ThreeBandsUseThe750To778NmReflectances) {
  // Only entries 4 to 6 are filled, so a wrong band offset would bring a zero into the
  // reflectances.
  const BandRows f_all = {{0, 0, 0, 0, 0.4, 0.5, 0.6, 0}, {0, 0, 0, 0, 0.1, 0.2, 0.3, 0}};
  const PanelValues measured = {{{40, 50, 60}}, {{10, 20, 30}}};
  const PanelRadiance result = FitPanelRadiance(measured, f_all, ProductKind::ThreeBand(), 2);
  EXPECT_THAT(result.gray_f[0], ElementsAre(0.4, 0.5, 0.6));
  EXPECT_THAT(result.path_radiance, ElementsAre(DoubleNear(0, 1e-12), DoubleNear(0, 1e-12), DoubleNear(0, 1e-12)))
      << "radiance 100 times the reflectance in every band";
}

TEST(FitPanelRadiance, EqualReflectancesAreRefusedNamingTheBand) {
  BandRows f_all = {Flat(0.5), Flat(0.1)};
  // Only band 2 has equal reflectances. Bands 0 and 1 can still be fitted, so the message must
  // name the band that failed, not the first one.
  f_all[1][2] = 0.5;
  try {
    FitPanelRadiance({{Flat(30)}, {Flat(10)}}, f_all, ProductKind::EightBand(), 2);
    FAIL() << "no line through two panels of one reflectance";
  } catch (const PanelFitError& error) {
    EXPECT_THAT(error.what(), HasSubstr("660nm"));
  }
}

TEST(CalAtmospheric, MapsAirborneOntoGroundRadiance) {
  const BandRows ground = {Flat(25, 3), Flat(10, 3)};
  BandRows fly = {Flat(20, 3), Flat(8, 3)};
  PanelValues fly_all = {{Flat(20, 3), Flat(20, 3)}, {Flat(8, 3), Flat(8, 3)}};
  // The slope is (25 - 10) / (20 - 8) = 1.25 and the intercept 25 - 1.25 * 20 = 0, so 20 becomes
  // 25 and 8 becomes 10 in the means and in each group.
  const BandRows atmospheric = cal_atmospheric(ground, fly, fly_all, ProductKind::ThreeBand());
  for (int b = 0; b < 3; ++b) {
    EXPECT_NEAR(atmospheric[0][b], 1.25, 1e-12);
    EXPECT_NEAR(atmospheric[1][b], 0, 1e-12);
    EXPECT_NEAR(fly[0][b], 25, 1e-12);
    EXPECT_NEAR(fly[1][b], 10, 1e-12);
    EXPECT_NEAR(fly_all[1][1][b], 10, 1e-12);
  }
  BandRows flat = {Flat(8, 3), Flat(8, 3)};
  // Both airborne levels are 8 while the ground levels differ, which would need a vertical line.
  // The first band already throws, before any value is changed.
  EXPECT_THROW(cal_atmospheric(ground, flat, fly_all, ProductKind::ThreeBand()), PanelFitError);
}

}  // namespace
}  // namespace rzcal
