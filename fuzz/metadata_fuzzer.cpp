// Arbitrary bytes as a raw image file: the tag reader (exiv2 underneath), the dictionary's accessors,
// the calibration records and the irradiance stage's per-image record read from it. A file they cannot
// use must end in CaptureError, as a damaged card would; a crash inside exiv2 is a finding too. A record
// read goes on through the irradiance series beside two captures of a level flight: whatever its readings,
// every capture ends with a finite irradiance or a reason why it has none (the workbook never gets NaN).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "capture/calibration.hpp"
#include "capture/listing.hpp"
#include "capture/metadata.hpp"
#include "capture/product_kind.hpp"
#include "core/errors.hpp"
#include "fuzz_support.hpp"
#include "irradiance/irradiance_stage.hpp"

namespace rzcal {
namespace {

template <typename Read>
void Expecting(Read read) {
  try {
    read();
  } catch (const CaptureError&) {
  }
}

void Accessors(const MetadataDictionary& info) {
  for (const auto& [name, value] : info.tags) DescribeTagValue(value);
  for (const auto& [name, value] : info.gps_info) DescribeTagValue(value);
  Expecting([&] { info.Number("BlackLevel"); });
  Expecting([&] { info.Text("DateTime"); });
  Expecting([&] { info.GpsDegrees("GPSLatitude"); });
  Expecting([&] { info.GpsDegrees("GPSLongitude"); });
  Expecting([&] { info.GpsNumber("GPSAltitude"); });
  Expecting([&] { info.GpsText("GPSLatitudeRef"); });
  Expecting([&] { ReadXmpLines(info.Xmp()); });
}

void ThroughTheSeries(const DisRecord& read, ProductKind kind) {
  DisRecord ordinary = read;
  ordinary.readings.assign(read.readings.size(), 1500);
  ordinary.gain = 1, ordinary.yaw = ordinary.pitch = ordinary.roll = 0;
  ordinary.longitude = 120.15, ordinary.latitude = 30.25;
  ordinary.time = {2026, 6, 1, 11, 30, 0};
  const int bands = kind.band_count();
  PanelIrradianceInput panels{{ordinary},
                              {std::vector<double>(bands, 1.0)},
                              {std::vector<double>(bands, 1.0)},
                              std::vector<double>(bands, 0.5)};
  RunReport report;
  const std::optional<IrradianceResult> result =
      CalibrateIrradiance({ordinary, read, ordinary}, "rzstd", panels, kind, report);
  if (!result) return;
  for (std::size_t g = 0; g < 3; ++g) {
    for (int b = 0; b < bands; ++b) {
      fuzz::Check(!result->missing[g].empty() || std::isfinite(result->E_all_nocorrect[b][g]),
                  "a capture's irradiance is finite or said to be missing");
    }
  }
}

// The same bytes under a narrowband and a Bayer camera's name: the stage picks the rules by name.
struct ScratchImages {
  std::filesystem::path narrowband = fuzz::ScratchFolder() / "FUZZ_0001_761nm.tif";
  std::filesystem::path bayer = fuzz::ScratchFolder() / "FUZZ_0001_VNIR01.tif";
};

}  // namespace
}  // namespace rzcal

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rzcal::InitialiseMetadataReading();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace rzcal;
  static const ScratchImages images;
  fuzz::WriteFile(images.narrowband, fuzz::Bytes(data, size));
  fuzz::WriteFile(images.bayer, fuzz::Bytes(data, size));

  MetadataDictionary info;
  try {
    info = getInfo(images.narrowband);
  } catch (const CaptureError&) {
    return 0;
  }
  Accessors(info);
  for (int slot = 0; slot < 3; ++slot) Expecting([&] { read_RZ300_xmp(info, slot); });
  Expecting([&] { read_VK100_xmp(info, 3); });
  Expecting([&] {
    ThroughTheSeries(ReadDisRecord(CaptureGroup{0, {images.narrowband}}, ProductKind::ThreeBand()),
                     ProductKind::ThreeBand());
  });
  Expecting([&] { ReadDisRecord(CaptureGroup{0, {images.bayer}}, ProductKind::EightBand()); });
  return 0;
}
