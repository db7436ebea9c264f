/*
 * Answers what differs between the 8-band and the 3-band product, all of it derived from the
 * single stored band count. A kind is made from a channel_num or a band count, and the methods
 * then translate between the product's own band indices and those of the 8-band table. The 3-band
 * product is bands 4 to 6 of that table, so the translation is a shift by 4.
 */
#include "capture/product_kind.hpp"

#include <stdexcept>

#include "capture/naming.hpp"

namespace rzcal {

ProductKind ProductKind::OfChannelNum(int channel_num) {
  if (const std::optional<ProductKind> kind = TryOfChannelNum(channel_num)) return *kind;
  throw std::invalid_argument("channel_num must be 3 or 5, not " + std::to_string(channel_num));
}

std::optional<ProductKind> ProductKind::TryOfChannelNum(int channel_num) {
  if (channel_num == kChannelNum8Band) return EightBand();
  if (channel_num == kChannelNum3Band) return ThreeBand();
  return std::nullopt;
}

std::optional<ProductKind> ProductKind::OfBandCount(int band_count) {
  if (band_count == 8) return EightBand();
  if (band_count == kNarrowbandBandCount) return ThreeBand();
  return std::nullopt;
}

int ProductKind::channel_num() const { return band_count_ == 8 ? kChannelNum8Band : kChannelNum3Band; }

// The result is not range-checked: for the 3-band product, table band 5 gives 1 but band 0 gives
// -4. HeldBandOf adds the check.
int ProductKind::BandOf(int band_of_8) const { return band_count_ == 8 ? band_of_8 : band_of_8 - kFirstNarrowbandBand; }

std::optional<int> ProductKind::HeldBandOf(int band_of_8) const {
  const int band = BandOf(band_of_8);
  if (band < 0 || band >= band_count_) return std::nullopt;
  return band;
}

int ProductKind::BandOfWavelength(int nm) const {
  for (int band = 0; band < band_count_; ++band) {
    if (kBandWavelengths_nm[BandOf8(band)] == nm) return band;
  }
  throw std::invalid_argument("the " + std::to_string(band_count_) + "-band product has no " + std::to_string(nm) +
                              " nm band");
}

std::vector<int> ProductKind::BandsOfSlot(int slot) const {
  if (!UsesSlot(slot)) return {};
  const CameraSlot& camera = kCameraSlots.at(slot);
  std::vector<int> bands;
  // The loop stops at product_band_count because the unused places of product_bands are
  // zero-filled and would read as band 0.
  for (int k = 0; k < camera.product_band_count; ++k) bands.push_back(BandOf(camera.product_bands[k]));
  return bands;
}

std::vector<std::string> ProductKind::BandNames() const {
  std::vector<std::string> names;
  for (int band = 0; band < band_count_; ++band) names.push_back(std::to_string(kBandWavelengths_nm[BandOf8(band)]) + "nm");
  return names;
}

PathList ProductKind::ListRawImages(const std::filesystem::path& folder) const {
  return band_count_ == 8 ? getFileName_RZ300(folder, ".tif") : getFileName_no_VK100(folder, ".tif");
}

}  // namespace rzcal
