#pragma once

// Writes one raw TIFF of the rig as its cameras do: 16-bit samples, EXIF and GPS tags, and an XMP packet
// laid out so that the capture readers (xmp_rules.hpp, calibration.hpp) find every value. Test fixtures
// and the flight simulator are built on it.
//
// The XMP packet holds one element per line, split at "\n". Lines (0-based):
//    0       <?xpacket begin=...?> with the UTF-8 byte-order mark
//    1 - 6   x:xmpmeta, rdf:RDF and the rdf:Description that declares Camera, Orvanel and DLS
//    7 - 27  camera identity: model, band, wavelengths, rig index, capture id, time stamp, temperatures
//   28       <Camera:Serial>                       kCameraSerialLine
//   29       <Camera:STD>                          kCameraStdLine
//   30, 31   <Camera:STDIrradianceExposureTime>, <Camera:STDIrradianceGain>
//   32, 33   <Camera:IrradianceExposureTime>, <Camera:IrradianceGain>; after the STD pair on purpose,
//            so a search for the name without its prefix would find the STD value first
//   34 - 38  black level, saturation, calibration date, version and temperature
//   39       <Orvanel:RadiometricCalibration_NM>
//   40, 41   <Camera:VignettingCenter_NM>, <Camera:VignettingPolynomial_NM>
//   42       <Camera:PerspectiveFocalLength>       (43: its unit)
//   44, 45   <Camera:PrincipalPoint>, <Camera:PerspectiveDistortion>
//   46 - 53  rig geometry, camera attitude, GPS accuracy, ground speed
//   54 - 59  DLS serial, firmware, time stamp, wavelengths, exposure
//   60       <DLS:Gain>
//   63       <DLS:RawMeasurement>                  (61, 62, 64 - 74: other DLS readings and position)
//   75 - 77  <DLS:Yaw>, <DLS:Pitch>, <DLS:Roll>    kDlsYawLine, kDlsPitchLine, kDlsRollLine
//   78       <DLS:Altitude> above sea level: not read, and unlike line 79 so that a misread shows
//   79       <DLS:RelativeAltitude>                kRelativeAltitudeLine
//   80       <DLS:TakeoffAltitude>
//   81 - 84  closing elements and <?xpacket end="w"?>
// Lines 28, 29 and 75 to 79 are read by number; the other values are found by their tag with the scalar
// rule (20 characters) or the list rule (100, 200 or 400), which the writer checks every value against.
//
// Values are given in the units they are stored in: seconds, millimetres, degrees, metres. Numbers in
// the packet are written with FormatDecimal. Writing needs InitialiseMetadataReading() to have run.

#include <array>
#include <cstdint>
#include <filesystem>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "capture/calibration.hpp"
#include "capture/metadata.hpp"
#include "capture/naming.hpp"

namespace rzcal {

// Tags of the base directory and the EXIF sub-directory.
struct RawExifTags {
  std::string make = "Orvanel";
  std::uint16_t orientation = 1;  // rows top to bottom, columns left to right
  std::string software = "RZ300 firmware 2.4.1";
  // "YYYY:MM:DD hh:mm:ss", UTC; the irradiance stage splits it at ":" and " ".
  std::string date_time = "2026:05:14 02:31:07";
  std::string date_time_original = "2026:05:14 02:31:07";
  std::uint16_t black_level = 4096;  // DN, one value
  Rational exposure_time_s = {1, 1250};
  Rational f_number = {22, 10};
  std::uint32_t iso_speed = 200;
  std::string exif_version = "0230";  // exactly four characters, stored as bytes
  std::uint16_t metering_mode = 1;    // average
  Rational focal_length_mm = {16, 1};
  std::uint16_t exposure_mode = 1;  // manual
  std::uint16_t focal_length_in_35mm_film_mm = 43;
};

// Tags of the GPS directory.
struct RawGpsTags {
  std::array<std::uint8_t, 4> version_id = {2, 3, 0, 0};
  std::string latitude_ref = "N";  // "N" or "S"
  std::array<Rational, 3> latitude_dms = {{{30, 1}, {15, 1}, {36, 1}}};
  std::string longitude_ref = "E";  // "E" or "W"
  std::array<Rational, 3> longitude_dms = {{{114, 1}, {21, 1}, {4512, 100}}};
  std::uint8_t altitude_ref = 0;  // 0: above sea level
  Rational altitude_m = {13025, 100};
};

// The camera's part of the XMP packet. Defaults describe the 761 nm camera.
struct RawCameraXmp {
  int slot = kReferenceSlot;  // 0 to 4; picks narrowband or Bayer, the model and the pixel pitch written
  std::string serial = "RZN761-00317";
  std::string std_name = "bas";  // <Camera:STD>; read with the scalar rule, so at most 19 characters
  std::string band_name = "761nm";
  std::vector<double> central_wavelengths_nm = {761};
  std::vector<double> bandwidths_fwhm_nm = {1.2};
  std::string capture_id = "5f0c3a9e41d7b2086ce4a1f93b7d0e52";
  int capture_number = 1;
  std::string flight_id = "F20260514-01";
  double sensor_temperature_c = 31.5;
  double board_temperature_c = 38.25;

  double std_exposure_time_s = 0.001;
  double std_gain = 1;
  double exposure_time_s = 0.0008;  // this image's own exposure
  double gain = 2;

  // Narrowband: a0, c1, c2, b0. Bayer: a11 ... a33, c1B, c1G, c1R, c0B, c0G, c0R, bB, bG, bR.
  std::vector<double> radiometric_calibration = {48213.7, 0.9871, 0.0123, 12.5};
  std::array<double, 2> vignetting_center_px = {300.5, 400.5};                                  // column, row; 1-based
  std::array<double, 7> vignetting_polynomial = {1, 0, 0.00000012, 0, 0.00000000000035, 0, 0};  // k0 ... k6
  double focal_length_mm = 16;
  std::array<double, 2> principal_point_mm = {4.8, 6.4};                             // x, y
  std::array<double, 5> distortion = {-0.0821, 0.1345, -0.0312, 0.00041, -0.00027};  // k1, k2, k3, p1, p2
  std::array<double, 3> rig_relatives_deg = {0, 0, 0};        // rotation from the reference camera
  std::array<double, 3> rig_translations_m = {0, 0, 0};       // offset from the reference camera
  double yaw_deg = 91.75, pitch_deg = 3.5, roll_deg = -1.25;  // camera attitude from its own IMU
};

// The downwelling light sensor's part of the XMP packet.
struct RawDlsXmp {
  std::string serial = "DLS2-01187";
  double exposure_time_s = 0.002;
  double gain = 8;
  double sensor_temperature_c = 27.75;
  // One value for a narrowband camera; three for a Bayer camera, written "B:..,G:..,R:..".
  std::vector<double> raw_measurement = {1834.5};
  std::vector<double> spectral_irradiance_w_m2_nm = {1.0625};  // one per raw measurement value
  double yaw_deg = 92.5, pitch_deg = 2.125, roll_deg = -1.5;
  double relative_altitude_m = 100.25;  // above the take-off point
};

struct RawCaptureDescription {
  RawExifTags exif;
  RawGpsTags gps;
  RawCameraXmp camera;
  RawDlsXmp dls;
};

// A plausible capture of the camera in `slot` (narrowband 0 to 2, Bayer 3 and 4). The geometry fits the
// rig's image sizes (rows x columns): 800 x 600 for the 761 nm camera, 1280 x 1080 for the others, the
// Bayer cameras' on their 640 x 540 phase planes. Throws std::invalid_argument for another slot.
RawCaptureDescription DefaultRawCaptureDescription(int slot);

// The calibration record the readers build from a written description: its stored values with the
// readers' unit changes (seconds to milliseconds, millimetres to pixels).
NarrowbandCalibration NarrowbandRecordOf(const RawCaptureDescription& description);
BayerCalibration BayerRecordOf(const RawCaptureDescription& description);

// The XMP packet WriteRawCapture stores, byte for byte. Throws std::invalid_argument naming the tag when
// a value would not read back through the readers' rules (a scalar longer than 19 characters, a list
// that overflows its window, a text with markup or line breaks, a list of the wrong length).
std::string BuildRawXmpPacket(const RawCaptureDescription& description);

// Writes `pixels` (CV_16UC1, any size) and every tag of `description` to `path`, replacing a file there.
// The file appears only when pixels and tags were all written; a failure leaves nothing behind. Throws
// std::invalid_argument for a bad description or image, std::runtime_error naming the file otherwise.
void WriteRawCapture(const std::filesystem::path& path, const cv::Mat& pixels,
                     const RawCaptureDescription& description);

}  // namespace rzcal
