#pragma once

// The two products a folder of captures can make: 8 bands from all five cameras, or 3 bands from the
// narrowband cameras. Everything that differs between them (images per capture group, band count, band
// order, names and wavelengths, which camera feeds which band, which raw images are listed) is answered
// here and nowhere else.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "capture/listing.hpp"
#include "capture/naming.hpp"

namespace rzcal {

class ProductKind {
 public:
  static constexpr ProductKind EightBand() { return ProductKind(8); }
  static constexpr ProductKind ThreeBand() { return ProductKind(3); }
  // The product made when neither the operator nor a session chose one: all five cameras.
  static constexpr ProductKind Default() { return EightBand(); }
  // From `channel_num` (images per capture group): 5 or 3; throws std::invalid_argument otherwise.
  static ProductKind OfChannelNum(int channel_num);
  // The same, nullopt for any other `channel_num`.
  static std::optional<ProductKind> TryOfChannelNum(int channel_num);
  // From a product's band count: 8 or 3; nullopt for any other count.
  static std::optional<ProductKind> OfBandCount(int band_count);

  constexpr int band_count() const { return band_count_; }
  // Images per capture group, `channel_num`: one per camera the product uses.
  int channel_num() const;
  // Whether the product uses camera slot `slot` (the narrowband slots 0 to 2 always).
  bool UsesSlot(int slot) const { return slot < channel_num(); }
  // Whether the product is made of the narrowband cameras alone (the 3-band product).
  bool NarrowbandOnly() const { return band_count_ != 8; }
  // This product's band index of band `band_of_8` of the 8-band table (4 to 6 for the 3-band product).
  int BandOf(int band_of_8) const;
  // The same, nullopt when the product does not hold band `band_of_8`.
  std::optional<int> HeldBandOf(int band_of_8) const;
  // The band of the 8-band table that is this product's band `band`.
  int BandOf8(int band) const { return NarrowbandOnly() ? band + kFirstNarrowbandBand : band; }
  // This product's band of wavelength `nm`; throws std::invalid_argument when it holds none.
  int BandOfWavelength(int nm) const;
  // Wavelength, in nm, of this product's band `band`.
  int Wavelength_nm(int band) const { return kBandWavelengths_nm.at(BandOf8(band)); }
  // This product's bands that camera slot `slot` feeds, in the order the camera delivers them (a Bayer
  // camera's unmixed planes first to last); empty for a slot the product does not use.
  std::vector<int> BandsOfSlot(int slot) const;
  // The bands of the 8-band table in the order the cameras deliver them, slot by slot: 750, 761, 778,
  // 450, 720, 555, 660, 840 nm. Measurements taken camera by camera come in this order.
  static const std::array<int, 8>& ArrivalOrder() { return kProductBandOfArrival; }
  // Band descriptions, in band order: "450nm", ... or "750nm", "761nm", "778nm".
  std::vector<std::string> BandNames() const;
  // The raw images of a folder that make its capture groups: all five cameras, or the narrowband ones.
  PathList ListRawImages(const std::filesystem::path& folder) const;

  bool operator==(const ProductKind&) const = default;

 private:
  constexpr explicit ProductKind(int band_count) : band_count_(band_count) {}
  int band_count_;
};

}  // namespace rzcal
