#pragma once

// Radiance of one raw image of any camera of the rig, by its camera slot: the one place that tells the
// narrowband cameras from the Bayer cameras, for the run and for looking at a single image alike.

#include <filesystem>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <variant>
#include <vector>

#include "capture/metadata.hpp"
#include "radiometry/bayer.hpp"
#include "radiometry/narrowband.hpp"

namespace rzcal {

// A camera's conversion, prepared once from its calibration record.
using CameraConversion = std::variant<NarrowbandConversion, BayerConversion>;

// The conversion of camera `slot` from its record in `info` (the tags of `image`). The 761 nm camera
// uses the NU matrix when `nu_matrix_size` is given; the other narrowband cameras use their vignetting
// polynomial over the size of `image`.
CameraConversion PrepareCameraConversion(const std::filesystem::path& image, const MetadataDictionary& info, int slot,
                                         const std::optional<cv::Size>& nu_matrix_size);

// One raw image's radiance, not repaired: a narrowband camera's one plane, or a Bayer camera's three
// unmixed band planes and its green plane (colour units, before unmixing).
struct CameraRadiance {
  std::vector<cv::Mat> bands;
  cv::Mat green;  // Bayer cameras only
};
CameraRadiance ConvertCameraImage(const std::filesystem::path& image, const CameraConversion& conversion,
                                  const std::optional<cv::Mat>& nu_matrix);

}  // namespace rzcal
