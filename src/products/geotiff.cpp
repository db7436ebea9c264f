#include "products/geotiff.hpp"

#include <cpl_error.h>
#include <gdal_priv.h>

#include <memory>
#include <mutex>
#include <stdexcept>

#include "capture/partial_file.hpp"

namespace rzcal {
namespace {

void RegisterDrivers() {
  static std::once_flag once;
  std::call_once(once, [] { GDALAllRegister(); });
}

}  // namespace

void WriteFloatGeoTiff(const std::filesystem::path& path, const std::vector<NamedPlane>& bands) {
  if (bands.empty()) throw std::invalid_argument("no band to write");
  bool any_double = false;
  for (const NamedPlane& band : bands) {
    if (band.plane.size() != bands.front().plane.size() ||
        (band.plane.type() != CV_32FC1 && band.plane.type() != CV_64FC1)) {
      throw std::invalid_argument("bands must be one-channel float planes of one size");
    }
    any_double |= band.plane.type() == CV_64FC1;
  }
  RegisterDrivers();
  GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
  if (driver == nullptr) throw std::runtime_error("GDAL has no GTiff driver");

  const auto fail = [&](const std::string& what) {
    throw std::runtime_error(path.string() + ": " + what + ": " + CPLGetLastErrorMsg());
  };
  const cv::Size size = bands.front().plane.size();
  const GDALDataType type = any_double ? GDT_Float64 : GDT_Float32;
  PartialFile file(path);
  {
    CPLErrorReset();
    const auto close = [](GDALDataset* dataset) { GDALClose(GDALDataset::ToHandle(dataset)); };
    std::unique_ptr<GDALDataset, decltype(close)> dataset(
        driver->Create(file.path().c_str(), size.width, size.height, static_cast<int>(bands.size()), type, nullptr),
        close);
    if (!dataset) fail("cannot create the GeoTIFF");
    for (std::size_t i = 0; i < bands.size(); ++i) {
      cv::Mat plane;
      bands[i].plane.convertTo(plane, any_double ? CV_64F : CV_32F);
      GDALRasterBand* band = dataset->GetRasterBand(static_cast<int>(i) + 1);
      band->SetDescription(bands[i].description.c_str());
      if (band->RasterIO(GF_Write, 0, 0, size.width, size.height, plane.data, size.width, size.height, type, 0,
                         static_cast<GSpacing>(plane.step[0])) != CE_None) {
        fail("cannot write band " + std::to_string(i + 1));
      }
    }
    // Closing flushes; a failure there is a failed write too.
    CPLErrorReset();
    dataset.reset();
    if (CPLGetLastErrorType() >= CE_Failure) fail("cannot finish the GeoTIFF");
  }
  file.Commit();
}

}  // namespace rzcal
