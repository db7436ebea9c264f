/*
 * Checks ProductKind's lookups for both products against literal values: construction from counts,
 * translation between band indices and wavelengths, and the bands each camera slot feeds. The
 * tests need no files, as ListRawImages is not exercised.
 */
#include "capture/product_kind.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace rzcal {
namespace {

using ::testing::ElementsAre;

TEST(ProductKind, AnswersForBothProducts) {
  const ProductKind eight = ProductKind::OfChannelNum(5), three = ProductKind::OfChannelNum(3);
  EXPECT_EQ(eight.band_count(), 8);
  EXPECT_EQ(three.band_count(), 3);
  EXPECT_EQ(three.channel_num(), 3);
  EXPECT_THAT(three.BandNames(), ElementsAre("750nm", "761nm", "778nm"));
  EXPECT_THAT(eight.BandNames(), ElementsAre("450nm", "555nm", "660nm", "720nm", "750nm", "761nm", "778nm", "840nm"));
  EXPECT_EQ(three.BandOf(5), 1) << "761 nm is band 1 of the 3-band product";
  EXPECT_FALSE(three.UsesSlot(3));
  EXPECT_EQ(ProductKind::OfBandCount(8), eight);
  // 5 is a channel_num and 8 a band count; the factories must not accept one for the other, which
  // the next two lines check the other way round.
  EXPECT_EQ(ProductKind::OfBandCount(5), std::nullopt);
  EXPECT_THROW(ProductKind::OfChannelNum(8), std::invalid_argument);
  EXPECT_EQ(ProductKind::TryOfChannelNum(8), std::nullopt);
}

TEST(ProductKind, FindsBandsByWavelengthAndByTheEightBandTable) {
  const ProductKind eight = ProductKind::EightBand(), three = ProductKind::ThreeBand();
  EXPECT_TRUE(three.NarrowbandOnly());
  EXPECT_FALSE(eight.NarrowbandOnly());
  EXPECT_EQ(eight.BandOfWavelength(660), 2);
  EXPECT_EQ(three.BandOfWavelength(778), 2);
  EXPECT_THROW(three.BandOfWavelength(450), std::invalid_argument);
  EXPECT_EQ(three.BandOf8(0), 4);
  EXPECT_EQ(eight.BandOf8(7), 7);
  EXPECT_EQ(three.HeldBandOf(6), 2);
  // Bands 3 and 7 lie just outside the held range 4 to 6: the shift gives -1 and 3, so one case
  // tests the lower bound and the other the upper.
  EXPECT_EQ(three.HeldBandOf(3), std::nullopt);
  EXPECT_EQ(three.HeldBandOf(7), std::nullopt);
  EXPECT_EQ(eight.HeldBandOf(0), 0);
  EXPECT_EQ(three.Wavelength_nm(1), 761);
  EXPECT_EQ(eight.Wavelength_nm(3), 720);
}

TEST(ProductKind, NamesTheBandsEachCameraFeeds) {
  const ProductKind eight = ProductKind::EightBand(), three = ProductKind::ThreeBand();
  // The same camera feeds a different index in each product: 5 in the 8-band table, 5 - 4 = 1 in
  // the 3-band product.
  EXPECT_THAT(three.BandsOfSlot(1), ElementsAre(1)) << "761 nm";
  EXPECT_THAT(eight.BandsOfSlot(1), ElementsAre(5));
  EXPECT_THAT(eight.BandsOfSlot(3), ElementsAre(0, 3)) << "VNIR01: 450 and 720 nm";
  EXPECT_THAT(eight.BandsOfSlot(4), ElementsAre(1, 2, 7)) << "VNIR02: 555, 660 and 840 nm";
  EXPECT_TRUE(three.BandsOfSlot(4).empty());
  EXPECT_THAT(ProductKind::ArrivalOrder(), ElementsAre(4, 5, 6, 0, 3, 1, 2, 7));
}

}  // namespace
}  // namespace rzcal
