// Arbitrary bytes as a raw image file: the tag reader (exiv2 underneath), the dictionary's accessors,
// the calibration records and the irradiance stage's per-image record read from it. A file they cannot
// use must end in CaptureError, as a damaged card would; a crash inside exiv2 is a finding too.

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
  Expecting([&] { ReadDisRecord(CaptureGroup{0, {images.narrowband}}, ProductKind::ThreeBand()); });
  Expecting([&] { ReadDisRecord(CaptureGroup{0, {images.bayer}}, ProductKind::EightBand()); });
  return 0;
}
