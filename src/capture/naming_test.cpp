/*
 * Pins the naming scheme from two sides. A table of sample names goes through the cutting
 * functions, from ordinary raw images to an empty string, and the camera table is checked against
 * the band order and wavelength constants that must match it. The expected strings are written out
 * in full, so a shifted cut position shows up as a wrong name.
 */
#include "capture/naming.hpp"

#include <gtest/gtest.h>

namespace rzcal {
namespace {

// One input name with the expected result of each function that CutsAtFixedPositions calls on it.
struct NameCase {
  const char* name;
  const char* band_key;
  char selector;
  bool uniform;
  const char* capture_name;
  const char* row_name;
  const char* product;
  const char* position_list;
};

class NameCutTest : public ::testing::TestWithParam<NameCase> {};

// Runs once per NameCase. The same name serves as raw image and as first image of its group, so
// one row covers both the cuts and the names built from them.
TEST_P(NameCutTest, CutsAtFixedPositions) {
  const NameCase& c = GetParam();
  EXPECT_EQ(BandKey(c.name), c.band_key);
  EXPECT_EQ(Selector(c.name), c.selector);
  EXPECT_EQ(IsUniformName(c.name), c.uniform);
  EXPECT_EQ(CaptureName(c.name), c.capture_name);
  EXPECT_EQ(CaptureRowName(c.name), c.row_name);
  EXPECT_EQ(ProductName(c.name), c.product);
  EXPECT_EQ(PositionListName(c.name), c.position_list);
}

// The VNIR01 row name keeps its trailing underscore because CaptureRowName drops ten characters
// from the end: 21 - 10 leaves 11, while the 20 characters of a narrowband name leave 10.
INSTANTIATE_TEST_SUITE_P(
    RawAndProductNames, NameCutTest,
    ::testing::Values(NameCase{"RZ300_0001_761nm.tif", "761nm", 'm', false, "RZ300_0001", "RZ300_0001",
                               "RZ300_0001_Multi.tif", "RZ300_0001_SIF.tif"},
                      NameCase{"RZ300_0001_VNIR01.tif", "NIR01", '1', false, "RZ300_0001", "RZ300_0001_",
                               "RZ300_0001_Multi.tif", "RZ300_0001_SIF.tif"},
                      NameCase{"RZ300_0001_(greyboard)_750nm.tif", "750nm", 'm', true, "RZ300_0001",
                               "RZ300_0001_(greyboard)", "RZ300_0001_(greyboard)_Multi.tif",
                               "RZ300_0001_(greyboard)_SIF.tif"},
                      NameCase{"RZ300_0001_Multi.tif", "Multi", 'i', false, "RZ300_0001", "RZ300_0001",
                               "RZ300_0001_Multi.tif", "RZ300_0001_SIF.tif"},
                      // Names too short for a cut give what there is, like a slice.
                      NameCase{"a.tif", "a", 'a', false, "a.tif", "", "a.tifMulti.tif", "a.tifSIF.tif"},
                      NameCase{"", "", '\0', false, "", "", "Multi.tif", "SIF.tif"}));

// Product names go in here, not raw names. The gray-board cut is 22 characters,
// "RZ300_0001_(greyboard)", and a plain one is 10; with 10 for both, the two captures would share
// one SIF name.
TEST(ProductDerivedNames, SifAndRaw761NamesKeepTheGrayBoardMark) {
  EXPECT_EQ(SifName("RZ300_0001_Multi.tif"), "RZ300_0001_SIF.tif");
  EXPECT_EQ(SifName("RZ300_0001_(greyboard)_Multi.tif"), "RZ300_0001_(greyboard)_SIF.tif");
  EXPECT_EQ(Raw761NameOfProduct("RZ300_0001_Multi.tif"), "RZ300_0001_761nm.tif");
  EXPECT_EQ(Raw761NameOfProduct("RZ300_0001_(greyboard)_Multi.tif"), "RZ300_0001_(greyboard)_761nm.tif");
  EXPECT_EQ(CapturePrefix("RZ300_0001_761nm.tif"), "RZ300_0001_");
  // The gray-board capture is not capture 0001 in the error log either.
  EXPECT_EQ(CapturePrefix("RZ300_0001_(greyboard)_750nm.tif"), "RZ300_0001_(greyboard)_");
}

// Counts how often each of the eight bands is delivered: a missing band leaves 0 and a band
// claimed by two cameras gives 2, so both break the comparison with all ones.
TEST(BandTable, CamerasDeliverEveryProductBandOnce) {
  std::array<int, 8> seen{};
  for (const CameraSlot& slot : kCameraSlots) {
    for (int i = 0; i < slot.product_band_count; ++i) ++seen[slot.product_bands[i]];
  }
  EXPECT_EQ(seen, (std::array<int, 8>{1, 1, 1, 1, 1, 1, 1, 1}));
  // Arrival order (slot by slot) and the per-camera table must agree.
  std::size_t arrival = 0;
  // One running index walks the arrival table across slots: entries 0 to 2 are the narrowband
  // cameras, 3 and 4 are VNIR01 with bands 0 and 3, and 5 to 7 are VNIR02 with bands 1, 2 and 7.
  for (const CameraSlot& slot : kCameraSlots) {
    for (int i = 0; i < slot.product_band_count; ++i)
      EXPECT_EQ(kProductBandOfArrival[arrival++], slot.product_bands[i]);
  }
  // Band 4 + 1 = 5 must be 761 nm, which ties the first narrowband index to the wavelength table.
  EXPECT_EQ(kBandWavelengths_nm[kFirstNarrowbandBand + 1], 761);
}

// A product's key "Multi" must give no slot, so that a product is not taken for a camera image.
TEST(BandTable, SlotOfBandKey) {
  EXPECT_EQ(SlotOfBandKey("750nm"), 0);
  EXPECT_EQ(SlotOfBandKey("761nm"), 1);
  EXPECT_EQ(SlotOfBandKey("NIR02"), 4);
  EXPECT_EQ(SlotOfBandKey("VNIR02"), std::nullopt);
  EXPECT_EQ(SlotOfBandKey("Multi"), std::nullopt);
}

}  // namespace
}  // namespace rzcal
