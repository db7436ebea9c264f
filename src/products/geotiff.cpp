/*
 * Writes and reads GeoTIFFs through GDAL, with each band held as a one-channel OpenCV matrix.
 * Writing checks its arguments, creates the dataset, stores descriptions, encodings and samples
 * band by band, and counts as done only when closing has raised no error. The readers share
 * OpenForReading() and differ in what they return: bands in a chosen sample type, small float
 * previews, or bands as stored with their encodings. GDAL's failures become a FileError through
 * Fail(), which takes GDAL's last message, so the error state is reset before work starts.
 */
#include "products/geotiff.hpp"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <gdal_priv.h>

#include <memory>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "core/errors.hpp"
#include "core/partial_file.hpp"

namespace rzcal {
namespace {

// Must run before any driver is looked up or file opened. call_once lets several threads arrive
// together: one registers, the others wait for it.
void RegisterDrivers() {
  static std::once_flag once;
  std::call_once(once, [] {
    // GDAL would print "ERROR 1: ..." itself; every failure is reported once, by the caller, from
    // CPLGetLastErrorMsg.
    CPLSetErrorHandler(CPLQuietErrorHandler);
    GDALAllRegister();
  });
}

// Lets unique_ptr close the dataset on every way out, exceptions included. Closing also writes out
// what GDAL still holds in memory.
struct DatasetCloser {
  void operator()(GDALDataset* dataset) const { GDALClose(GDALDataset::ToHandle(dataset)); }
};
using Dataset = std::unique_ptr<GDALDataset, DatasetCloser>;

// Call it straight after the failing GDAL call, before another one can replace the message.
[[noreturn]] void Fail(const std::filesystem::path& path, const std::string& what) {
  throw FileError(path, path.string() + ": " + what + ": " + CPLGetLastErrorMsg());
}

GDALDataType GdalTypeOf(SampleType type) {
  switch (type) {
    case SampleType::kUInt16:
      return GDT_UInt16;
    case SampleType::kFloat32:
      return GDT_Float32;
    case SampleType::kFloat64:
      return GDT_Float64;
  }
  throw std::invalid_argument("unknown sample type");
}

// Must agree with GdalTypeOf() case by case: WriteGeoTiff() converts samples to this depth and
// describes the buffer to GDAL with the other type, so a mismatch would misread the memory.
int CvDepthOf(SampleType type) {
  switch (type) {
    case SampleType::kUInt16:
      return CV_16U;
    case SampleType::kFloat32:
      return CV_32F;
    case SampleType::kFloat64:
      return CV_64F;
  }
  throw std::invalid_argument("unknown sample type");
}

GDALDataType GdalTypeOfDepth(int depth) {
  switch (depth) {
    case CV_16U:
      return GDT_UInt16;
    case CV_32F:
      return GDT_Float32;
    case CV_64F:
      return GDT_Float64;
    default:
      throw std::invalid_argument("GeoTIFF bands are read as CV_16U, CV_32F or CV_64F");
  }
}

// GDAL reads a whole uncompressed file at once, on this thread, while the object lives.
class OneBigRead {
 public:
  // An empty text stands for "not set", and the destructor then removes the option instead of
  // storing an empty one.
  OneBigRead() : earlier_(CPLGetThreadLocalConfigOption("GDAL_ONE_BIG_READ", "")) {
    CPLSetThreadLocalConfigOption("GDAL_ONE_BIG_READ", "YES");
  }
  ~OneBigRead() { CPLSetThreadLocalConfigOption("GDAL_ONE_BIG_READ", earlier_.empty() ? nullptr : earlier_.c_str()); }
  OneBigRead(const OneBigRead&) = delete;
  OneBigRead& operator=(const OneBigRead&) = delete;

 private:
  std::string earlier_;
};

Dataset OpenForReading(const std::filesystem::path& path) {
  RegisterDrivers();
  CPLErrorReset();
  Dataset dataset(GDALDataset::FromHandle(GDALOpen(path.c_str(), GA_ReadOnly)));
  if (!dataset) Fail(path, "cannot open the GeoTIFF");
  return dataset;
}

}  // namespace

void WriteGeoTiff(const std::filesystem::path& path, const std::vector<NamedPlane>& bands, SampleType type,
                  const GeoTiffMetadata& metadata) {
  const std::vector<BandEncoding>& encodings = metadata.encodings;
  // The arguments are checked before Create(), which would already replace an existing file at
  // `path`.
  if (bands.empty()) throw std::invalid_argument("no band to write");
  if (!encodings.empty() && encodings.size() != bands.size()) throw std::invalid_argument("one encoding per band");
  for (const NamedPlane& band : bands) {
    if (band.plane.channels() != 1 || band.plane.dims != 2 || band.plane.size() != bands.front().plane.size()) {
      throw std::invalid_argument("bands must be one-channel planes of one size");
    }
  }
  RegisterDrivers();
  GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
  if (driver == nullptr) throw std::runtime_error("GDAL has no GTiff driver");

  const cv::Size size = bands.front().plane.size();
  const GDALDataType gdal_type = GdalTypeOf(type);
  CPLErrorReset();
  Dataset dataset(
      driver->Create(path.c_str(), size.width, size.height, static_cast<int>(bands.size()), gdal_type, nullptr));
  if (!dataset) Fail(path, "cannot create the GeoTIFF");
  if (!metadata.image_description.empty()) {
    dataset->SetMetadataItem("TIFFTAG_IMAGEDESCRIPTION", metadata.image_description.c_str());
  }
  if (!metadata.xmp_packet.empty()) {
    // GDAL takes a list of strings ended by a null pointer. In the "xml:XMP" domain the whole
    // packet is its single entry, not a name=value pair.
    char* packet[] = {const_cast<char*>(metadata.xmp_packet.c_str()), nullptr};
    dataset->SetMetadata(packet, "xml:XMP");
  }
  for (std::size_t i = 0; i < bands.size(); ++i) {
    cv::Mat plane = bands[i].plane;
    // Until here `plane` shares the caller's pixels. As the depth differs, convertTo() allocates a
    // new buffer and the caller's band stays unchanged. Conversion to 16 bits rounds and clamps:
    // 70000 becomes 65535 and -3 becomes 0.
    if (plane.depth() != CvDepthOf(type)) bands[i].plane.convertTo(plane, CvDepthOf(type));
    GDALRasterBand* band = dataset->GetRasterBand(static_cast<int>(i) + 1);
    band->SetDescription(bands[i].description.c_str());
    // Scale and offset are only recorded for readers of the file; the samples are written as
    // given, so the caller must have encoded them already.
    if (!encodings.empty()) {
      if (encodings[i].scale) band->SetScale(*encodings[i].scale);
      if (encodings[i].offset) band->SetOffset(*encodings[i].offset);
      if (encodings[i].nodata) band->SetNoDataValue(*encodings[i].nodata);
    }
    // The line spacing is the matrix's own step, so a plane cut from a wider matrix is written
    // correctly: 5 float columns of a 100-column matrix take 20 bytes, but its rows start 400
    // bytes apart. A pixel spacing of 0 means packed samples.
    if (band->RasterIO(GF_Write, 0, 0, size.width, size.height, plane.data, size.width, size.height, gdal_type, 0,
                       static_cast<GSpacing>(plane.step[0])) != CE_None) {
      Fail(path, "cannot write band " + std::to_string(i + 1));
    }
  }
  // Closing flushes; a failure there is a failed write too.
  CPLErrorReset();
  // The deleter returns nothing, so a failed flush shows only in GDAL's error state, cleared just
  // before. Warnings rank below CE_Failure and do not count.
  dataset.reset();
  if (CPLGetLastErrorType() >= CE_Failure) Fail(path, "cannot finish the GeoTIFF");
}

void WriteFloatGeoTiff(const std::filesystem::path& path, const std::vector<NamedPlane>& bands) {
  bool any_double = false;
  for (const NamedPlane& band : bands) {
    if (band.plane.type() != CV_32FC1 && band.plane.type() != CV_64FC1) {
      throw std::invalid_argument("bands must be one-channel float planes");
    }
    // One double band makes the whole file 64-bit, since the bands share one sample type; float
    // samples widen without loss.
    any_double |= band.plane.type() == CV_64FC1;
  }
  PartialFile file(path);
  WriteGeoTiff(file.path(), bands, any_double ? SampleType::kFloat64 : SampleType::kFloat32);
  // Reached only after WriteGeoTiff() has closed the file without error. An exception before this
  // leaves the file uncommitted.
  file.Commit();
}

std::vector<cv::Mat> ReadGeoTiffBands(const std::filesystem::path& path, int depth) {
  // An unsupported depth is refused before the file is opened. Where the stored type differs from
  // the requested one, RasterIO() converts the samples.
  const GDALDataType type = GdalTypeOfDepth(depth);
  const Dataset dataset = OpenForReading(path);
  const int columns = dataset->GetRasterXSize(), rows = dataset->GetRasterYSize();
  std::vector<cv::Mat> planes;
  for (int i = 1; i <= dataset->GetRasterCount(); ++i) {
    cv::Mat plane(rows, columns, CV_MAKETYPE(depth, 1));
    if (dataset->GetRasterBand(i)->RasterIO(GF_Read, 0, 0, columns, rows, plane.data, columns, rows, type, 0,
                                            static_cast<GSpacing>(plane.step[0])) != CE_None) {
      Fail(path, "cannot read band " + std::to_string(i));
    }
    planes.push_back(std::move(plane));
  }
  return planes;
}

std::vector<cv::Mat> ReadGeoTiffBandsReduced(const std::filesystem::path& path, cv::Size size) {
  const Dataset dataset = OpenForReading(path);
  const int bands = dataset->GetRasterCount();
  // All bands side by side in one read, as a product stores them, of the pixels at twice the size only;
  // averaged down from there. A tenth of the time of a read of every pixel.
  const cv::Size read = size * 2;
  // With 8 bands and a wanted size of 100 x 75, this holds 200 x 150 pixels of 32 bytes, 6400
  // bytes a row, with the bands 4 bytes apart. A null band list means all bands in file order.
  cv::Mat all(read, CV_32FC(bands));
  const GSpacing pixel = static_cast<GSpacing>(sizeof(float)) * bands;
  if (dataset->RasterIO(GF_Read, 0, 0, dataset->GetRasterXSize(), dataset->GetRasterYSize(), all.data, read.width,
                        read.height, GDT_Float32, bands, nullptr, pixel, pixel * read.width, sizeof(float),
                        nullptr) != CE_None) {
    Fail(path, "cannot be read");
  }
  std::vector<cv::Mat> planes;
  cv::split(all, planes);
  // Each result pixel is the mean of a 2 x 2 block.
  for (cv::Mat& plane : planes) cv::resize(plane, plane, size, 0, 0, cv::INTER_AREA);
  return planes;
}

std::vector<StoredBand> ReadGeoTiffStoredBands(const std::filesystem::path& path) {
  const Dataset dataset = OpenForReading(path);
  const int columns = dataset->GetRasterXSize(), rows = dataset->GetRasterYSize();
  const int count = dataset->GetRasterCount();
  const auto depth_of = [&](int i) {
    const GDALDataType stored = dataset->GetRasterBand(i)->GetRasterDataType();
    // Any other stored type, such as 8-bit integers, is read as double.
    return stored == GDT_UInt16 ? CV_16U : stored == GDT_Float32 ? CV_32F : CV_64F;
  };
  std::vector<StoredBand> bands;
  if (count == 0) return bands;
  // Bands of one sample type come in one read of the whole file: a product's samples are interleaved by
  // pixel, and band by band GDAL would go through every strip of its shared block cache once per band.
  bool one_type = true;
  for (int i = 2; i <= count; ++i) one_type &= depth_of(i) == depth_of(1);
  // Fills `into` with consecutive bands stacked one below the other, each starting `rows` matrix
  // rows after the one before. Band numbers begin at 1.
  const auto read = [&](cv::Mat& into, int first, int band_count) {
    std::vector<int> band_map(band_count);
    for (int b = 0; b < band_count; ++b) band_map[b] = first + b;
    const GSpacing element = static_cast<GSpacing>(into.elemSize());
    if (dataset->RasterIO(GF_Read, 0, 0, columns, rows, into.data, columns, rows, GdalTypeOfDepth(into.depth()),
                          band_count, band_map.data(), element, static_cast<GSpacing>(into.step[0]),
                          static_cast<GSpacing>(into.step[0]) * rows, nullptr) != CE_None) {
      Fail(path, "cannot read band " + std::to_string(first));
    }
  };
  cv::Mat all;
  if (one_type) {
    all = cv::Mat(rows * count, columns, CV_MAKETYPE(depth_of(1), 1));
    // Lives to the end of this block, so the option covers the one large read and nothing after
    // it.
    const OneBigRead whole_file;
    read(all, 1, count);
  }
  for (int i = 1; i <= count; ++i) {
    GDALRasterBand* band = dataset->GetRasterBand(i);
    StoredBand stored{{cv::Mat(), band->GetDescription()}, {}};
    if (one_type) {
      // A view, not a copy: with 600 rows, band 2 is rows 600 to 1199 of `all`. The planes share
      // one buffer, which stays allocated while any of them is held.
      stored.band.plane = all.rowRange((i - 1) * rows, i * rows);
    } else {
      stored.band.plane = cv::Mat(rows, columns, CV_MAKETYPE(depth_of(i), 1));
      read(stored.band.plane, i, 1);
    }
    int has = 0;
    // GDAL returns a default when the file stores no value, so `has` decides: the optional stays
    // empty and "none stored" remains distinct from a stored default.
    if (const double scale = band->GetScale(&has); has) stored.encoding.scale = scale;
    if (const double offset = band->GetOffset(&has); has) stored.encoding.offset = offset;
    if (const double nodata = band->GetNoDataValue(&has); has) stored.encoding.nodata = nodata;
    bands.push_back(std::move(stored));
  }
  return bands;
}

int GeoTiffBandCount(const std::filesystem::path& path) { return OpenForReading(path)->GetRasterCount(); }

std::vector<std::string> GeoTiffBandDescriptions(const std::filesystem::path& path) {
  const Dataset dataset = OpenForReading(path);
  std::vector<std::string> descriptions;
  for (int i = 1; i <= dataset->GetRasterCount(); ++i)
    descriptions.push_back(dataset->GetRasterBand(i)->GetDescription());
  return descriptions;
}

}  // namespace rzcal
