#pragma once

// One capture group of the rig made from a real capture of another five-camera rig: real texture, noise
// and, above all, real misalignment between cameras. Each camera of ours sees one real band,
// and all of them see it through the same mapping of the real frame onto the 761 nm grid followed by the
// inverse of their default matrix; what the real cameras were off from each other stays in the images as
// the residual registration must find beyond the default matrices.
//
//   OUT/raw/RZ300_0001_750nm.tif ...   the group's five raw images, named, sized and tagged as in a flight
//   OUT/raw/RZ300_NU.bin               the 761 nm camera's NU matrix
//   OUT/truth.json                     the source capture, the mapping, per camera the real band and the
//                                      homography its image was rendered through
//
// The source capture is five 16-bit one-channel TIFFs STEM_1.tif ... STEM_5.tif of the same size: 1 blue
// (475 nm), 2 green (560), 3 red (668), 4 near infrared (840), 5 red edge (717), black level 4800.
// Nothing but their samples is read. Samples the real sensor clipped keep their clipped value, well below
// our cameras' saturation: where the real radiance lay above it is unknown, and a 65535 sample would
// claim an exposure our cameras did not have.

#include <array>
#include <cstdint>
#include <filesystem>
#include <opencv2/core/matx.hpp>
#include <opencv2/core/types.hpp>
#include <string>
#include <vector>

#include "sim/flight.hpp"

namespace rzcal {

// The real band (file suffix) each camera slot sees. Near infrared is the reference: vegetation is bright
// there as at 761 nm. Red edge, the nearest band that is not the reference's, feeds both 750 and 778 nm;
// each Bayer camera takes the real band nearest its first band (blue for 450, green for 555) for all
// three of its bands, since its bands share one sensor.
inline constexpr std::array<int, 5> kSourceBandOfSlot = {5, 4, 5, 1, 2};

inline constexpr double kSourceBlackLevel = 4800;  // DN
// Source pixels per pixel of the 761 nm grid. Small enough that every camera's whole frame finds real
// pixels in a 1280 x 960 source with room for the real cameras' own offsets.
inline constexpr double kSourcePxPerGridPx = 1.25;
// Each band's radiance: DN above black divided by that of the band's bright percentile, times the
// radiance of a surface of the bright reflectance under the group's level irradiance.
inline constexpr double kBrightPercentile = 99.5;  // above the few saturated samples of a flight capture
inline constexpr double kBrightReflectance = 0.6;

struct RealSceneOptions {
  std::string capture;     // stem of the source files ("IMG_0001"); empty: the first complete capture
  std::uint64_t seed = 1;  // exposures and the NU matrix's fixed pattern
  double latitude_deg = FlightOptions{}.latitude_deg;
  double longitude_deg = FlightOptions{}.longitude_deg;
  std::string camera_std = FlightOptions{}.camera_std;
  // The real band (1..5) each camera slot sees; other assignments than the default put registration to
  // other pairs of bands.
  std::array<int, 5> source_bands = kSourceBandOfSlot;
};

// Source pixel (column, row) -> 761 nm grid: a landscape frame turned to portrait (clockwise), scaled by
// 1 / kSourcePxPerGridPx about its centre, which lands on the centre of the union of all cameras' frames
// under their default matrices. Throws std::invalid_argument when some camera's frame would reach
// beyond the source frame.
cv::Matx33d GridFromSource(cv::Size source_size);

// Stems of the captures in `folder` whose five band files are all there, in ascending order.
std::vector<std::string> CompleteCaptures(const std::filesystem::path& folder);

// Writes the group into `folder` (created; must not hold anything yet) from the capture in
// `scene_folder`. Throws std::runtime_error naming what failed (no complete capture, a missing or
// unreadable file, frames of different sizes).
void WriteRealScene(const std::filesystem::path& scene_folder, const std::filesystem::path& folder,
                    const RealSceneOptions& options);

}  // namespace rzcal
