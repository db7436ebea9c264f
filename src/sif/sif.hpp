#pragma once

// Sun-induced chlorophyll fluorescence by three-band Fraunhofer line discrimination: the 750 and 778 nm
// bands of a radiance product, interpolated to 761 nm, against the 761 nm band inside the oxygen
// absorption band, with the downwelling irradiance of the same capture in the same three bands.

#include <filesystem>
#include <string>
#include <vector>

#include "capture/product_kind.hpp"
#include "core/run_report.hpp"

namespace rzcal {

// What a call did, for the run's summary.
struct SifSummary {
  int products = 0;                  // radiance products listed
  int written = 0;                   // SIF images written
  std::vector<std::string> skipped;  // per product without a SIF image: its SIF name and why
  // Of those, the ones read at gain 1, whose SIF image could not be made (no irradiance, or one that
  // gives none); the others the sensor over-exposed, which by rule get none.
  int failed = 0;
};

// The irradiance stage's findings per capture group, in group order.
struct SifIrradiance {
  std::vector<std::string> product_of_group;  // the product each group makes
  std::vector<std::vector<float>> E_all;      // [product band][group]
  std::vector<double> Gain_dls_all;           // [group]
};

// The panel stage's atmospheric correction, one value per product band.
struct SifAtmosphere {
  std::vector<double> path_radiance;
  std::vector<double> atmospheric_slope;
  std::vector<double> atmospheric_intercept;
};

struct SifRequest {
  std::filesystem::path tif_input_path;  // the raw captures, whose 761 nm images lend their tags
  std::vector<std::filesystem::path> products;
  std::filesystem::path tif_output_path_SIF;
  int channel_num = ProductKind::Default().channel_num();
  SifIrradiance irradiance;
  SifAtmosphere atmosphere;
};

// One SIF image per radiance product of `products` whose DIS gain is exactly 1, in `tif_output_path_SIF`
// (made when missing), named "RZ300_0001_SIF.tif" or "RZ300_0001_(greyboard)_SIF.tif": 32-bit floats,
// F = (L_in E_out - E_in L_out) / (E_out - E_in) x 1000, NaN wherever the stored 750, 761 or 778 nm value
// is 0, carrying the EXIF, GPS and XMP tags of the capture's raw 761 nm image in `tif_input_path`.
//
// Capture group i of the irradiance stage makes the product named `product_of_group`[i]; its irradiance is
// `E_all`[band][i] (per product band; 3 or 8 rows as `channel_num` is 3 or 5) and its gain
// `Gain_dls_all`[i]. A product is paired with the group of its own name, never by position, so a group a
// run skipped or a product of another flight cannot lend one capture's irradiance to another; a product
// of no group gets a "-> ... 未生成" line. `path_radiance`, `atmospheric_slope` and `atmospheric_intercept`
// hold one value per product band; zeros, ones and zeros leave radiance as stored.
//
// Pixel arithmetic is in 32-bit floats throughout, each coefficient rounded to 32 bits where it meets a
// pixel; E_out and E_in are formed in 64 bits from the 32-bit irradiances.
//
// A product skipped for its gain moves neither the progress bar nor the window. A capture whose E_out
// equals E_in as 32-bit floats, or whose irradiance is not finite, gets a "-> ... 未生成" line instead of
// an image that would be meaningless everywhere; the bar moves for it.
// Throws std::invalid_argument, before anything is written, for `channel_num` other than 3 or 5, too few
// per-band values, or per-group lists of different lengths; CaptureError naming the raw 761 nm image when
// it is missing or unreadable; FileError for a product of the wrong band count or that cannot be read;
// OutputError when an image cannot be written, which then does not appear at all. Images written before a
// throw stay.
SifSummary cal_SIF(const SifRequest& request, RunReport& report);

}  // namespace rzcal
