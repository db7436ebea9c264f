#pragma once

// A synthetic flight: raw capture groups of all five cameras over a procedural scene, the NU matrix file,
// optionally a uniform gray-board capture, and truth.json with everything a test needs to judge a result.
//
//   OUT/raw/RZ300_0001_750nm.tif ...   capture groups, named and sized as the rig writes them
//   OUT/raw/RZ300_NU.bin               the 761 nm camera's NU matrix (801 x 600 floats, row 0 unused)
//   OUT/panels/ground/, OUT/panels/airborne/   panel capture groups showing a bright and a dark panel
//   OUT/session.json                   what an operator would have chosen and marked: input folder,
//                                      product bands, panel image lists, panel rectangles, the panel
//                                      images' true homographies, level counts, panel reflectance table
//   OUT/truth.json                     per group: pose, light, DLS readings; per camera: homography
//                                      camera -> 761 nm grid, q, ...
//
// The DLS reads the level irradiance times cos(sensor-sun angle) / cos(solar zenith) under a clear sky,
// and the level irradiance alone under overcast light, divided by its calibration factor.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <opencv2/core/matx.hpp>
#include <string>

#include "capture/product_kind.hpp"
#include "sim/flight_plan.hpp"
#include "sim/scene.hpp"

namespace rzcal {

// What lies around the panels of the panel capture groups, for tests of finding them.
struct PanelSceneOptions {
  int boards = 2;          // panels laid: 0, 1 (the bright one) or 2
  bool near_edge = false;  // the panels lie a few pixels from the left edge of the 761 nm image
  bool bright_roof =
      false;  // a flat roof of red tiles, as bright as the bright panel in the near infrared, beside them
  bool cloud_shadow = false;  // a cloud's soft-edged shadow across the scene, clear of the panels
};

struct FlightOptions {
  int groups = 6;  // ordinary capture groups; 0 for panel groups alone
  // The product the flight is meant for (3 or 8 bands); the rig always writes all five cameras.
  int bands = ProductKind::Default().band_count();
  std::uint64_t seed = 1;       // same seed, same bytes
  bool greyboard = false;       // also write a uniform gray-board capture (all five cameras)
  int captures_per_line = 8;    // captures on each straight flight line; two more are taken in each turn
  double step_m = 30;           // ground distance between captures
  double pixels_per_m = 7.5;    // ground resolution of the 761 nm grid
  double latitude_deg = 30.25;  // position of the first capture, northern and eastern hemisphere
  double longitude_deg = 120.15;
  std::string camera_std = "rzstd";  // <Camera:STD>; "bas" asks the irradiance stage to re-estimate headings
  bool clouds = false;               // the second flight line flies under overcast light
  bool bad_gains = false;            // captures 3 and 6 report a DLS gain of 0 and 2, the ground panel group 2
  bool ground_panels = false;        // OUT/panels/ground: a panel capture group taken on the ground
  bool airborne_panels = false;      // OUT/panels/airborne: a panel capture group taken in flight
  int levels = 2;                    // panel levels marked in session.json: 1 (the bright panel) or 2
  PanelSceneOptions panel_scene;     // with no board laid, session.json marks nothing
  bool noise = false;                // photon shot noise and read noise on the raw samples
  bool distortion = false;           // lenses with a little radial and tangential distortion (the records say so)
  bool hot_pixels = false;           // every camera has 3 to 8 samples stuck at 65535, at sites fixed per camera
  // Every image 8 x 8 samples of 0 with its full metadata, the scene not rendered: for what reads the
  // metadata alone (the irradiance stage), at a small part of the cost.
  bool metadata_only = false;
  // Each camera's mounting is this much further off its default matrix (grid pixels, a direction drawn
  // per camera), as on a rig whose defaults were made for another unit.
  double mounting_shift_px = 0;
  int dim_slot = -1;   // this camera's exposure cut 16-fold: a dark, dim band; -1 for none
  SceneOptions scene;  // its seed is replaced by `seed`
};

// The 761 nm grid laid on the ground at a capture: centred on its position, the grid's upward direction
// along the heading. Ground units are grid pixels, x east and y south.
cv::Matx33d GroundFromGrid(const CapturePose& pose, const FlightOptions& options);

// Writes the flight into `folder` (created; must not hold anything yet). `progress` is told each group
// written (done, total). Throws std::runtime_error naming what failed.
void WriteSyntheticFlight(const std::filesystem::path& folder, const FlightOptions& options,
                          const std::function<void(int, int)>& progress = {});

}  // namespace rzcal
