#pragma once

#include <filesystem>
#include <opencv2/core/mat.hpp>
#include <string>
#include <vector>

namespace rzcal {

struct NamedPlane {
  cv::Mat plane;            // one channel, CV_32F or CV_64F; every plane of a file has one size
  std::string description;  // band description shown by GIS tools
};

// Writes the planes as the bands of one floating-point GeoTIFF (64-bit when any plane is, 32-bit
// otherwise), replacing a file there. The file appears only when complete. Throws std::invalid_argument for
// planes that do not fit together and std::runtime_error naming the file when GDAL fails.
void WriteFloatGeoTiff(const std::filesystem::path& path, const std::vector<NamedPlane>& bands);

}  // namespace rzcal
