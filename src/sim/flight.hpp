#pragma once

// A synthetic flight: raw capture groups of all five cameras over a procedural scene, the NU matrix file,
// optionally a uniform gray-board capture, and truth.json with everything a test needs to judge a result.
//
//   OUT/raw/RZ300_0001_750nm.tif ...   capture groups, named and sized as the rig writes them
//   OUT/raw/RZ300_NU.bin               the 761 nm camera's NU matrix (801 x 600 floats, row 0 unused)
//   OUT/truth.json                     per group and camera: homography camera -> 761 nm grid, q, ...

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "sim/scene.hpp"

namespace rzcal {

struct FlightOptions {
  int groups = 6;              // ordinary capture groups
  int bands = 8;               // product the flight is meant for (3 or 8); the rig always writes all five cameras
  std::uint64_t seed = 1;      // same seed, same bytes
  bool greyboard = false;      // also write a uniform gray-board capture (all five cameras)
  double track_step_px = 230;  // ground distance between captures, in 761 nm reference pixels
  SceneOptions scene;          // its seed is replaced by `seed`
};

// Writes the flight into `folder` (created; must not hold anything yet). `progress` is told each group
// written (done, total). Throws std::runtime_error naming what failed.
void WriteSyntheticFlight(const std::filesystem::path& folder, const FlightOptions& options,
                          const std::function<void(int, int)>& progress = {});

}  // namespace rzcal
