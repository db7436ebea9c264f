#pragma once

#include <filesystem>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <string>
#include <vector>

namespace rzcal {

struct NamedPlane {
  cv::Mat plane;            // one channel; every plane of a file has one size
  std::string description;  // band description shown by GIS tools
};

enum class SampleType { kUInt16, kFloat32, kFloat64 };

// What a band's samples mean: the value sample * scale + offset (GDAL's GetScale and GetOffset), none
// where the sample is `nodata`. Unset: the sample itself, every sample a value.
struct BandEncoding {
  std::optional<double> scale;
  std::optional<double> offset;
  std::optional<double> nodata;
};

// What a file may carry besides its bands; empty parts are left out.
struct GeoTiffMetadata {
  std::vector<BandEncoding> encodings;  // none, or one per band
  std::string image_description;        // the TIFF ImageDescription tag
  std::string xmp_packet;               // the TIFF XMP tag, a whole packet
};

// Writes the planes as the bands of one GeoTIFF (GDAL's GTiff driver, no creation options, no
// georeferencing) directly at `path`, replacing a file there; callers that need the file to appear only
// when complete write to a PartialFile. Planes are converted to the sample type with OpenCV's saturating
// rounding, so callers that care how values round convert first. Throws std::invalid_argument for planes
// that do not fit together and std::runtime_error naming the file when GDAL fails.
void WriteGeoTiff(const std::filesystem::path& path, const std::vector<NamedPlane>& bands, SampleType type,
                  const GeoTiffMetadata& metadata = {});

// A floating-point GeoTIFF (64-bit when any plane is, 32-bit otherwise) that appears only when complete.
void WriteFloatGeoTiff(const std::filesystem::path& path, const std::vector<NamedPlane>& bands);

// Every band of a GeoTIFF, converted by GDAL to `depth` (CV_16U, CV_32F or CV_64F), band 1 first.
// Throws std::runtime_error naming the file when it cannot be read.
std::vector<cv::Mat> ReadGeoTiffBands(const std::filesystem::path& path, int depth);

// Every band as 32-bit floats at `size`, small copies to look at: each pixel the mean of the 2 x 2 pixels
// of a copy at twice the size, which takes every pixel it needs from the file (nearest).
std::vector<cv::Mat> ReadGeoTiffBandsReduced(const std::filesystem::path& path, cv::Size size);
// Every band as stored (CV_16U, CV_32F or CV_64F; other sample types as CV_64F) with its description and
// encoding, band 1 first. Throws std::runtime_error naming the file when it cannot be read.
struct StoredBand {
  NamedPlane band;
  BandEncoding encoding;
};
std::vector<StoredBand> ReadGeoTiffStoredBands(const std::filesystem::path& path);

// The number of raster bands, without reading any pixel.
int GeoTiffBandCount(const std::filesystem::path& path);

// The band descriptions, band 1 first.
std::vector<std::string> GeoTiffBandDescriptions(const std::filesystem::path& path);

}  // namespace rzcal
