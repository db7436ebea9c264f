#pragma once

// Calibration records and per-image readings cut out of a raw image's XMP packet and tags. Records are
// read once per stage from the first capture group and applied to every group.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "capture/metadata.hpp"
#include "capture/naming.hpp"
#include "capture/xmp_rules.hpp"

namespace rzcal {

template <typename Record>
struct RecordField {
  std::string_view name;
  double Record::*member;
};

// The calibration of a narrowband (RZ300) camera. Exposure in milliseconds; focal length and principal
// point in pixels of the camera's own grid.
struct NarrowbandCalibration {
  double t0 = 0;  // reference exposure, ms
  double g0 = 0;  // reference gain
  double DN_black = 0;
  double a0 = 0, b0 = 0, c1 = 0, c2 = 0;                          // radiometric calibration
  double x0 = 0, y0 = 0;                                          // vignetting centre: column and row, 1-based pixels
  double k0 = 0, k1 = 0, k2 = 0, k3 = 0, k4 = 0, k5 = 0, k6 = 0;  // vignetting polynomial
  double C_pixel = 0;                                             // focal length, pixels
  double cx = 0, cy = 0;                                          // principal point, pixels
  double k1_pixel = 0, k2_pixel = 0, k3_pixel = 0, p1_pixel = 0, p2_pixel = 0;  // lens distortion
};

// In the order of the record's 24 values, as tables and side files list them.
inline constexpr std::array<RecordField<NarrowbandCalibration>, 24> kNarrowbandCalibrationFields = {{
    {"t0", &NarrowbandCalibration::t0},
    {"g0", &NarrowbandCalibration::g0},
    {"DN_black", &NarrowbandCalibration::DN_black},
    {"a0", &NarrowbandCalibration::a0},
    {"b0", &NarrowbandCalibration::b0},
    {"c1", &NarrowbandCalibration::c1},
    {"c2", &NarrowbandCalibration::c2},
    {"x0", &NarrowbandCalibration::x0},
    {"y0", &NarrowbandCalibration::y0},
    {"k0", &NarrowbandCalibration::k0},
    {"k1", &NarrowbandCalibration::k1},
    {"k2", &NarrowbandCalibration::k2},
    {"k3", &NarrowbandCalibration::k3},
    {"k4", &NarrowbandCalibration::k4},
    {"k5", &NarrowbandCalibration::k5},
    {"k6", &NarrowbandCalibration::k6},
    {"C_pixel", &NarrowbandCalibration::C_pixel},
    {"cx", &NarrowbandCalibration::cx},
    {"cy", &NarrowbandCalibration::cy},
    {"k1_pixel", &NarrowbandCalibration::k1_pixel},
    {"k2_pixel", &NarrowbandCalibration::k2_pixel},
    {"k3_pixel", &NarrowbandCalibration::k3_pixel},
    {"p1_pixel", &NarrowbandCalibration::p1_pixel},
    {"p2_pixel", &NarrowbandCalibration::p2_pixel},
}};

// The calibration of a Bayer (VK100) camera. Focal length and principal point in pixels of the
// half-resolution phase planes.
struct BayerCalibration {
  double t0 = 0;  // reference exposure, ms
  double g0 = 0;
  double DN_black = 0;
  double a11 = 0, a12 = 0, a13 = 0, a21 = 0, a22 = 0, a23 = 0, a31 = 0, a32 = 0, a33 = 0;  // unmixing matrix
  double c1B = 0, c1G = 0, c1R = 0;
  double c0B = 0, c0G = 0, c0R = 0;
  double bB = 0, bG = 0, bR = 0;
  double x0 = 0, y0 = 0;
  double k0 = 0, k1 = 0, k2 = 0, k3 = 0, k4 = 0, k5 = 0, k6 = 0;
  double C_pixel = 0;
  double cx = 0, cy = 0;
  double k1_pixel = 0, k2_pixel = 0, k3_pixel = 0, p1_pixel = 0, p2_pixel = 0;
};

inline constexpr std::array<RecordField<BayerCalibration>, 38> kBayerCalibrationFields = {{
    {"t0", &BayerCalibration::t0},
    {"g0", &BayerCalibration::g0},
    {"DN_black", &BayerCalibration::DN_black},
    {"a11", &BayerCalibration::a11},
    {"a12", &BayerCalibration::a12},
    {"a13", &BayerCalibration::a13},
    {"a21", &BayerCalibration::a21},
    {"a22", &BayerCalibration::a22},
    {"a23", &BayerCalibration::a23},
    {"a31", &BayerCalibration::a31},
    {"a32", &BayerCalibration::a32},
    {"a33", &BayerCalibration::a33},
    {"c1B", &BayerCalibration::c1B},
    {"c1G", &BayerCalibration::c1G},
    {"c1R", &BayerCalibration::c1R},
    {"c0B", &BayerCalibration::c0B},
    {"c0G", &BayerCalibration::c0G},
    {"c0R", &BayerCalibration::c0R},
    {"bB", &BayerCalibration::bB},
    {"bG", &BayerCalibration::bG},
    {"bR", &BayerCalibration::bR},
    {"x0", &BayerCalibration::x0},
    {"y0", &BayerCalibration::y0},
    {"k0", &BayerCalibration::k0},
    {"k1", &BayerCalibration::k1},
    {"k2", &BayerCalibration::k2},
    {"k3", &BayerCalibration::k3},
    {"k4", &BayerCalibration::k4},
    {"k5", &BayerCalibration::k5},
    {"k6", &BayerCalibration::k6},
    {"C_pixel", &BayerCalibration::C_pixel},
    {"cx", &BayerCalibration::cx},
    {"cy", &BayerCalibration::cy},
    {"k1_pixel", &BayerCalibration::k1_pixel},
    {"k2_pixel", &BayerCalibration::k2_pixel},
    {"k3_pixel", &BayerCalibration::k3_pixel},
    {"p1_pixel", &BayerCalibration::p1_pixel},
    {"p2_pixel", &BayerCalibration::p2_pixel},
}};

template <typename Record, std::size_t N>
std::vector<double> RecordValues(const Record& record, const std::array<RecordField<Record>, N>& fields) {
  std::vector<double> values;
  values.reserve(N);
  for (const auto& field : fields) values.push_back(record.*field.member);
  return values;
}

// Sensor pixel pitch in millimetres: the 761 nm camera has larger pixels than the other narrowband
// cameras and the Bayer cameras.
inline constexpr double kPixelPitch761_mm = 0.016;
inline constexpr double kPixelPitch_mm = 0.0027;

// The narrowband record of the image's camera; `slot` (0, 1 or 2) picks the pixel pitch. Throws
// std::invalid_argument for another slot and CaptureError for bad input.
NarrowbandCalibration read_RZ300_xmp(const MetadataDictionary& info, int slot);
NarrowbandCalibration read_RZ300_xmp(const std::filesystem::path& path, int slot);
// The Bayer record; the slot has no effect on it.
BayerCalibration read_VK100_xmp(const MetadataDictionary& info, int slot);
BayerCalibration read_VK100_xmp(const std::filesystem::path& path, int slot);

// The image's own exposure `t` (ms) and gain `g`, read whenever an image is converted.
struct ImageExposure {
  double t = 0;  // ms
  double g = 0;
};
ImageExposure ReadImageExposure(const XmpPacket& xmp);

// What the downwelling irradiance sensor recorded with an image.
struct DlsReading {
  double gain = 0;
  double yaw = 0, pitch = 0, roll = 0;
  // One value for a narrowband image; three for a Bayer image (VNIR01 uses the first two).
  std::vector<double> raw_measurement;
};
std::vector<double> ReadDlsRawMeasurement(const XmpPacket& xmp, CameraType type);
DlsReading ReadDlsReading(const XmpPacket& xmp, CameraType type);

// Windows, in escaped characters after the tag, that the list values are read from; a writer must keep
// each list and its closing "<" inside them.
inline constexpr std::size_t kShortListWindowChars = 100;  // vignetting centre, principal point, narrowband radiometry
inline constexpr std::size_t kLongListWindowChars = 200;   // vignetting polynomial, distortion
inline constexpr std::size_t kBayerRadiometricWindowChars = 400;
// The Bayer raw measurement's three "key:number" items.
inline constexpr std::size_t kBayerRawMeasurementWindowChars = 200;

}  // namespace rzcal
