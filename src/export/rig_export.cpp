#include "export/rig_export.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <optional>
#include <set>
#include <thread>

#include "app/run.hpp"
#include "capture/calibration.hpp"
#include "capture/listing.hpp"
#include "capture/metadata.hpp"
#include "capture/naming.hpp"
#include "core/decimal.hpp"
#include "core/errors.hpp"
#include "core/messages.hpp"
#include "core/ordered_parallel.hpp"
#include "core/partial_file.hpp"
#include "products/exiftool.hpp"
#include "products/geotiff.hpp"
#include "products/product_writer.hpp"

namespace rzcal {
namespace {

namespace fs = std::filesystem;

// Rig camera index 0 is the 761 nm band: every product band lies on that camera's grid. Bandwidths are
// the cameras' filters (narrowband) and the unmixed Bayer bands.
constexpr std::array<RigBand, 8> kRigBands = {{
    {450, "Blue450", 40, 1},
    {555, "Green555", 30, 2},
    {660, "Red660", 25, 3},
    {720, "RedEdge720", 30, 4},
    {750, "NIR750", 2.0, 5},
    {761, "NIR761", 1.2, 0},
    {778, "NIR778", 2.5, 6},
    {840, "NIR840", 40, 7},
}};

// A 3-band product numbers its rig cameras 761, 750, 778 nm.
constexpr std::array<int, 3> kThreeBandRigIndex = {1, 0, 2};

// Entries of a destination that do not count as its content: temporary files of writers.
bool IsTemporaryName(const std::string& name) { return name.starts_with(".") && name.find(".partial-") != std::string::npos; }

fs::path Canonical(const fs::path& path) {
  std::error_code error;
  const fs::path canonical = fs::weakly_canonical(fs::absolute(path), error);
  return error ? fs::absolute(path).lexically_normal() : canonical;
}

bool IsInside(const fs::path& inner, const fs::path& outer) {
  const auto [end, _] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return end == outer.end();
}

struct Manifest {
  std::string run_output;
  std::set<std::string> files;
};

std::optional<Manifest> ReadManifest(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  try {
    const nlohmann::json json = nlohmann::json::parse(in);
    Manifest manifest{json.at("run_output").get<std::string>(), {}};
    for (const auto& file : json.at("files")) manifest.files.insert(file.get<std::string>());
    return manifest;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

void WriteManifest(const fs::path& path, const Manifest& manifest, const std::string& products) {
  const nlohmann::json json = {{"run_output", manifest.run_output}, {"products", products}, {"files", manifest.files}};
  WriteWholeFile(path, json.dump(1) + "\n");
}

// Throws ExportRefusal when the destination holds anything an earlier export of this run did not write.
void CheckDestination(const fs::path& destination, const fs::path& run_output, const Manifest& earlier) {
  const fs::path dest = Canonical(destination);
  if (IsInside(dest, run_output)) {
    throw ExportRefusal(Fill(tr("{0} is inside the run's output {1}: choose a folder outside it"),
                             {destination.string(), run_output.string()}));
  }
  if (!fs::exists(destination)) return;
  if (!fs::is_directory(destination)) {
    throw ExportRefusal(Fill(tr("{0} is not a folder"), {destination.string()}));
  }
  std::vector<std::string> foreign;
  const bool same_run = earlier.run_output == run_output.string();
  for (const fs::directory_entry& entry : fs::directory_iterator(destination)) {
    const std::string name = entry.path().filename().string();
    if (name == kExportManifestName || IsTemporaryName(name)) continue;
    if (!(same_run && entry.is_regular_file() && earlier.files.contains(name))) foreign.push_back(name);
  }
  if (foreign.empty()) return;
  std::sort(foreign.begin(), foreign.end());
  std::string names = foreign.front();
  for (std::size_t i = 1; i < std::min<std::size_t>(foreign.size(), 3); ++i) names += ", " + foreign[i];
  if (foreign.size() > 3) names += ", ...";
  throw ExportRefusal(Fill(tr("{0} holds {1} file(s) that are not an earlier export of {2} ({3}): choose an "
                              "empty folder or one this run was exported to"),
                           {destination.string(), std::to_string(foreign.size()), run_output.string(), names}));
}

// The value GDAL reads for every sample, with what is no value marked.
struct BandValues {
  cv::Mat value;  // CV_64F
  cv::Mat valid;  // CV_8U, 255 where the sample is a number other than nodata
};

BandValues ValuesOf(const StoredBand& stored) {
  const NamedPlane& band = stored.band;
  const BandEncoding& encoding = stored.encoding;
  BandValues values;
  band.plane.convertTo(values.value, CV_64F, encoding.scale.value_or(1), encoding.offset.value_or(0));
  values.valid = cv::Mat(band.plane.size(), CV_8U);
  for (int row = 0; row < band.plane.rows; ++row) {
    const double* value = values.value.ptr<double>(row);
    std::uint8_t* valid = values.valid.ptr<std::uint8_t>(row);
    for (int col = 0; col < band.plane.cols; ++col) valid[col] = std::isfinite(value[col]) ? 255 : 0;
  }
  if (encoding.nodata) {
    cv::Mat samples;
    band.plane.convertTo(samples, CV_64F);
    values.valid.setTo(0, samples == *encoding.nodata);
  }
  return values;
}

// The 16-bit samples of a floating-point band: value = sample * scale + offset, with nodata the sample
// 65535 when the band has nodata or values that are not numbers.
struct SampleScale {
  double scale = 1;
  double offset = 0;
  bool nodata = false;
};

struct BandRange {
  double low = std::numeric_limits<double>::infinity();
  double high = -std::numeric_limits<double>::infinity();
  bool nodata = false;
};

// The band's values over the samples that are numbers other than nodata.
template <typename T>
BandRange SampleRange(const cv::Mat& plane, const std::optional<double>& nodata) {
  BandRange range;
  range.nodata = nodata.has_value();
  const T no_value = nodata ? static_cast<T>(*nodata) : std::numeric_limits<T>::quiet_NaN();
  T low = std::numeric_limits<T>::infinity(), high = -std::numeric_limits<T>::infinity();
  for (int row = 0; row < plane.rows; ++row) {
    const T* sample = plane.ptr<T>(row);
    for (int col = 0; col < plane.cols; ++col) {
      const T value = sample[col];
      if (!std::isfinite(value) || value == no_value) {
        range.nodata = true;
        continue;
      }
      low = std::min(low, value);
      high = std::max(high, value);
    }
  }
  range.low = low;
  range.high = high;
  return range;
}

BandRange RangeOf(const StoredBand& band) {
  BandRange range = band.band.plane.depth() == CV_32F ? SampleRange<float>(band.band.plane, band.encoding.nodata)
                                                      : SampleRange<double>(band.band.plane, band.encoding.nodata);
  if (std::isfinite(range.low)) {
    const double scale = band.encoding.scale.value_or(1), offset = band.encoding.offset.value_or(0);
    const double low = range.low * scale + offset, high = range.high * scale + offset;
    range.low = std::min(low, high);
    range.high = std::max(low, high);
  }
  return range;
}

SampleScale ScaleOf(const BandRange& range) {
  SampleScale scale;
  scale.nodata = range.nodata;
  scale.offset = std::isfinite(range.low) ? std::min(0.0, range.low) : 0;
  const double levels = range.nodata ? kExportNodata16 - 1 : kExportNodata16;
  const double span = std::isfinite(range.high) ? range.high - scale.offset : 0;
  scale.scale = span > 0 ? span / levels : 1 / levels;
  return scale;
}

// A band in the export's samples: the product's own 16-bit samples kept as they are, floating-point
// values quantised with the band's scale, or 32-bit floats.
StoredBand ExportPlane(const StoredBand& band, const RigBand& rig, bool float_samples, const SampleScale& scale) {
  StoredBand out{{cv::Mat(), rig.band_name}, {}};
  if (!float_samples && band.band.plane.depth() == CV_16U) {
    out.band.plane = band.band.plane;
    out.encoding = band.encoding;
    return out;
  }
  const BandValues values = ValuesOf(band);
  if (float_samples) {
    values.value.convertTo(out.band.plane, CV_32F);
    if (const std::optional<double> nodata = band.encoding.nodata) {
      cv::Mat samples;
      band.band.plane.convertTo(samples, CV_64F);
      out.band.plane.setTo(*nodata, samples == *nodata);
      out.encoding.nodata = nodata;
    }
    return out;
  }
  const double top = scale.nodata ? kExportNodata16 - 1 : kExportNodata16;
  cv::Mat& plane = out.band.plane;
  plane = cv::Mat(band.band.plane.size(), CV_16U);
  for (int row = 0; row < plane.rows; ++row) {
    const double* value = values.value.ptr<double>(row);
    const std::uint8_t* valid = values.valid.ptr<std::uint8_t>(row);
    std::uint16_t* sample = plane.ptr<std::uint16_t>(row);
    for (int col = 0; col < plane.cols; ++col) {
      const double step = std::rint((value[col] - scale.offset) / scale.scale);
      sample[col] = static_cast<std::uint16_t>(valid[col] ? std::clamp(step, 0.0, top) : kExportNodata16);
    }
  }
  out.encoding.scale = scale.scale;
  out.encoding.offset = scale.offset;
  if (scale.nodata) out.encoding.nodata = kExportNodata16;
  return out;
}

std::string CaptureOf(const fs::path& product) { return CaptureRowName(product.filename().string()); }

struct ProductBands {
  std::vector<StoredBand> planes;
  std::vector<RigBand> rig;
};

ProductBands ReadProduct(const fs::path& product) {
  ProductBands bands;
  bands.planes = ReadGeoTiffStoredBands(product);
  const std::optional<ProductKind> kind = ProductKind::OfBandCount(static_cast<int>(bands.planes.size()));
  if (!kind) {
    throw FileError(product, product.filename().string() + ": " +
                                 Fill(tr("{0} bands, not 3 or 8"), {std::to_string(bands.planes.size())}));
  }
  bands.rig = RigBandsOf(*kind);
  return bands;
}

// One product's bands written under temporary names, waiting for their tags.
struct WrittenCapture {
  std::string capture;
  std::string uuid;
  ProductTags tags;
  std::string sub_seconds;
  fs::path product;
  std::vector<RigBand> rig;
  std::vector<std::unique_ptr<PartialFile>> files;
  cv::Size size;
  std::string failure;  // the product could not be read: "name: cause"
};

// The band's and the capture's XMP in the camera namespace: the band's properties as sequences of one
// (a multi-band image would list one per band), the rig's and the capture's as attributes of the
// description, where readers look for the capture's UUID. It travels in the GeoTIFF as written, so that
// one ExifTool command tags every band image of a capture with what they share.
std::string BandXmpPacket(const RigBand& band, const std::string& uuid) {
  const auto sequence = [](const char* name, const std::string& value) {
    return "   <Camera:" + std::string(name) + "><rdf:Seq><rdf:li>" + value + "</rdf:li></rdf:Seq></Camera:" + name +
           ">\n";
  };
  return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
         "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
         " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
         "  <rdf:Description rdf:about=\"\" xmlns:Camera=\"" +
         std::string(kCameraNamespace) + "\" Camera:RigName=\"" + kRigName + "\" Camera:RigCameraIndex=\"" +
         std::to_string(band.rig_camera_index) + "\" Camera:CaptureUUID=\"" + uuid + "\">\n" +
         sequence("BandName", band.band_name) + sequence("CentralWavelength", std::to_string(band.wavelength_nm)) +
         sequence("WavelengthFWHM", TagNumberText(band.fwhm_nm)) +
         "  </rdf:Description>\n"
         " </rdf:RDF>\n"
         "</x:xmpmeta>\n"
         "<?xpacket end=\"w\"?>";
}

// The product's tags for all the capture's band images at once, with what a reader needs to place each
// and to know its focal length in pixels. Names carry their group, which spares ExifTool a search of
// every table for each (a third of its time per capture). Readers take a focal length in 35 mm film
// before the focal length and the focal plane's resolution; the product's, a whole number of millimetres
// on the diagonal, is the coarser of the two and stays behind.
std::vector<std::string> TagArguments(const WrittenCapture& capture) {
  const ProductTags& tags = capture.tags;
  const std::string per_cm = TagNumberText(10.0 / kPixelPitch761_mm);
  const std::vector<std::pair<const char*, std::string>> values = {
      {"-IFD0:Make=", tags.make},
      {"-IFD0:Model=", kProductModel},
      {"-IFD0:Orientation#=", tags.orientation},
      {"-IFD0:Software=", tags.software},
      {"-ExifIFD:ExposureTime=", tags.exposure_time},
      {"-ExifIFD:FNumber=", tags.f_number},
      {"-ExifIFD:ISOSpeed=", tags.iso_speed},
      {"-ExifIFD:ExifVersion=", tags.exif_version},
      {"-ExifIFD:DateTimeOriginal=", tags.date_time_original},
      {"-ExifIFD:SubSecTimeOriginal=", capture.sub_seconds},
      {"-ExifIFD:SubSecTime=", capture.sub_seconds},
      {"-ExifIFD:MeteringMode#=", tags.metering_mode},
      {"-ExifIFD:ExposureMode#=", tags.exposure_mode},
      {"-ExifIFD:FocalLength=", tags.focal_length},
      {"-ExifIFD:FocalPlaneXResolution=", per_cm},
      {"-ExifIFD:FocalPlaneYResolution=", per_cm},
      {"-ExifIFD:FocalPlaneResolutionUnit#=", "3"},  // centimetres, which every reader knows
      {"-ExifIFD:ExifImageWidth=", std::to_string(capture.size.width)},
      {"-ExifIFD:ExifImageHeight=", std::to_string(capture.size.height)},
      {"-GPS:GPSLatitudeRef=", tags.gps_latitude_ref},
      {"-GPS:GPSLatitude=", tags.gps_latitude},
      {"-GPS:GPSLongitudeRef=", tags.gps_longitude_ref},
      {"-GPS:GPSLongitude=", tags.gps_longitude},
      {"-GPS:GPSAltitudeRef#=", tags.gps_altitude_ref},
      {"-GPS:GPSAltitude=", tags.gps_altitude},
  };
  std::vector<std::string> args;
  for (const auto& [tag, value] : values) {
    if (!value.empty()) args.push_back(tag + value);
  }
  args.emplace_back("-overwrite_original");
  for (const auto& file : capture.files) args.push_back(fs::absolute(file->path()).string());
  return args;
}

// ExifTool compiles its writers on its first write, about a quarter of a second: spent on a one-pixel image
// of the export's own, never given a name, while the products are measured. A failure here shows again
// on the first product.
void WarmUp(ExifToolSession& exiftool, const fs::path& folder) {
  try {
    WrittenCapture probe;
    probe.files.push_back(std::make_unique<PartialFile>(folder / "rzcal-export-probe.tif"));
    WriteGeoTiff(probe.files.front()->path(), {{cv::Mat(1, 1, CV_16U, cv::Scalar(0)), ""}}, SampleType::kUInt16);
    probe.tags = {.make = "make", .orientation = "1", .software = "software", .image_description = "", .exposure_time = "0.001",
                  .f_number = "2.8", .iso_speed = "100", .exif_version = "0230",
                  .date_time_original = "2000:01:01 00:00:00", .metering_mode = "1", .focal_length = "16",
                  .exposure_mode = "1", .focal_length_in_35mm_film = "", .gps_latitude_ref = "N", .gps_latitude = "1.5", .gps_longitude_ref = "E",
                  .gps_longitude = "1.5", .gps_altitude_ref = "0", .gps_altitude = "10.5"};
    probe.sub_seconds = "000";
    probe.size = {1, 1};
    exiftool.Execute(TagArguments(probe));
  } catch (const std::exception&) {
  }
}

// A few threads keep the one ExifTool process busy; more only contend for memory and GDAL's cache.
int ThreadsFor(int requested) {
  if (requested > 0) return requested;
  return std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 4);
}

}  // namespace

std::vector<RigBand> RigBandsOf(ProductKind kind) {
  if (!kind.NarrowbandOnly()) return {kRigBands.begin(), kRigBands.end()};
  std::vector<RigBand> bands(kRigBands.begin() + kind.BandOf8(0), kRigBands.begin() + kind.BandOf8(0) + kind.band_count());
  for (std::size_t i = 0; i < bands.size(); ++i) bands[i].rig_camera_index = kThreeBandRigIndex[i];
  return bands;
}

std::string ExportFileName(const std::string& capture, const RigBand& band) {
  return capture + "_" + band.band_name + ".tif";
}

std::string CaptureUuid(const std::string& capture, const std::string& date_time, const std::string& position) {
  // A name-based (version 5) UUID in a namespace of this program's own.
  static constexpr std::array<unsigned char, 16> kNamespace = {0x6b, 0x2f, 0x1c, 0x4e, 0x93, 0x57, 0x4d, 0x0a,
                                                                0xa1, 0x3e, 0x58, 0xc2, 0x7f, 0x09, 0xd4, 0x61};
  const std::string name = capture + "\n" + date_time + "\n" + position;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), kNamespace.data(), kNamespace.size()) != 1 ||
      EVP_DigestUpdate(context.get(), name.data(), name.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) {
    throw std::runtime_error("SHA-1 is not available");
  }
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0f) | 0x50);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);
  // 32 hexadecimal digits without hyphens, the form the camera namespace's readers document.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (int i = 0; i < 16; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0x0f];
  }
  return text;
}

ExportResult ExportRig(const ExportOptions& options, ExifToolSession& exiftool,
                       const std::function<void(int, int)>& progress) {
  ExportResult result;
  const char* products_name = options.radiance ? kRadianceFolderName : kReflectanceFolderName;
  if (!fs::is_directory(options.run_output)) {
    throw ExportRefusal(Fill(tr("{0} is not a folder"), {options.run_output.string()}));
  }
  const fs::path run_output = Canonical(options.run_output);
  result.products_folder = options.run_output / products_name;
  PathList products;
  if (fs::is_directory(result.products_folder)) products = getFileName_RZ300_Multi(result.products_folder, ".tif");
  if (products.empty()) {
    throw ExportRefusal(
        Fill(options.radiance ? tr("{0} is not a run's output: it has no {1} folder with radiance products")
                              : tr("{0} is not a run's output: it has no {1} folder with reflectance products "
                                   "(--radiance exports the radiance products)"),
             {options.run_output.string(), products_name}));
  }
  const fs::path manifest_path = options.destination / kExportManifestName;
  Manifest manifest = ReadManifest(manifest_path).value_or(Manifest{});
  CheckDestination(options.destination, run_output, manifest);
  if (manifest.run_output != run_output.string()) manifest = Manifest{run_output.string(), {}};

  PathList flight;
  for (const fs::path& product : products) {
    if (IsUniformName(product.filename().string())) {
      ++result.left_out;
    } else {
      flight.push_back(product);
    }
  }

  // The record goes first, naming every file this export may write, so that an export stopped half-way
  // is still recognised by the next one.
  fs::create_directories(options.destination);
  RemoveStalePartialFiles(options.destination);
  for (const fs::path& product : flight) {
    for (const RigBand& band : RigBandsOf(ProductKind::EightBand())) {
      manifest.files.insert(ExportFileName(CaptureOf(product), band));
    }
  }
  WriteManifest(manifest_path, manifest, products_name);

  // 16-bit samples of floating-point products share one scale per band over the whole flight, so that
  // a sample means the same in every image of a mosaic. The products are measured while ExifTool
  // prepares its writers.
  std::map<int, SampleScale> scales;
  std::set<fs::path> unreadable;
  const int threads = ThreadsFor(options.threads);
  if (!options.float_samples) {
    using Ranges = std::map<int, BandRange>;
    std::map<int, BandRange> ranges;
    const auto measure = [&](int i) {
      Ranges found;
      const ProductBands bands = ReadProduct(flight[i]);
      for (std::size_t b = 0; b < bands.planes.size(); ++b) {
        if (bands.planes[b].band.plane.depth() != CV_16U) found[bands.rig[b].wavelength_nm] = RangeOf(bands.planes[b]);
      }
      return found;
    };
    const auto merge = [&](int i, ItemOutcome<Ranges>&& outcome) {
      try {
        if (outcome.error) std::rethrow_exception(outcome.error);
        for (const auto& [wavelength, found] : *outcome.value) {
          BandRange& range = ranges[wavelength];
          range.low = std::min(range.low, found.low);
          range.high = std::max(range.high, found.high);
          range.nodata |= found.nodata;
        }
      } catch (const FileError& error) {
        result.unreadable.push_back(error.what());
        unreadable.insert(flight[i]);
      }
    };
    std::exception_ptr failed;
    std::thread measuring([&] {
      try {
        RunOrdered<Ranges>(static_cast<int>(flight.size()), {threads, threads + 1}, measure, merge);
      } catch (...) {
        failed = std::current_exception();
      }
    });
    WarmUp(exiftool, options.destination);
    measuring.join();
    if (failed) std::rethrow_exception(failed);
    for (const auto& [wavelength, range] : ranges) scales[wavelength] = ScaleOf(range);
  }
  PathList readable;
  for (const fs::path& product : flight) {
    if (!unreadable.contains(product)) readable.push_back(product);
  }

  const auto compute = [&](int i) {
    WrittenCapture capture;
    capture.product = readable[i];
    capture.capture = CaptureOf(capture.product);
    try {
      const ProductBands bands = ReadProduct(capture.product);
      const MetadataDictionary info = getInfo(capture.product);
      capture.tags = ProductTagsOf(info);
      const ProductTags& tags = capture.tags;
      capture.uuid = CaptureUuid(capture.capture, tags.date_time_original,
                                 tags.gps_latitude_ref + tags.gps_latitude + " " + tags.gps_longitude_ref + tags.gps_longitude);
      // Products keep whole seconds; readers that add the sub-seconds to the time need them written.
      const auto sub_seconds = info.tags.find("SubSecTimeOriginal");
      capture.sub_seconds = sub_seconds == info.tags.end() ? "000" : TagText(sub_seconds->second);
      capture.rig = bands.rig;
      capture.size = bands.planes.front().band.plane.size();
      for (std::size_t b = 0; b < bands.planes.size(); ++b) {
        const fs::path target = options.destination / ExportFileName(capture.capture, bands.rig[b]);
        auto file = std::make_unique<PartialFile>(target);
        const SampleScale scale =
            scales.contains(bands.rig[b].wavelength_nm) ? scales.at(bands.rig[b].wavelength_nm) : SampleScale{};
        const StoredBand out = ExportPlane(bands.planes[b], bands.rig[b], options.float_samples, scale);
        const cv::Mat& plane = out.band.plane;
        const GeoTiffMetadata metadata = {{out.encoding},
                                          "central_wavelength:" + std::to_string(bands.rig[b].wavelength_nm) + "nm",
                                          BandXmpPacket(bands.rig[b], capture.uuid)};
        try {
          WriteGeoTiff(file->path(), {out.band}, plane.depth() == CV_16U ? SampleType::kUInt16 : SampleType::kFloat32,
                       metadata);
        } catch (const FileError& error) {
          throw OutputError(target, WriteFailureCause(options.destination, NamingTarget(error.what(), file->path(), target),
                                                      plane.total() * plane.elemSize()));
        }
        capture.files.push_back(std::move(file));
      }
    } catch (const OutputError&) {
      throw;
    } catch (const FileError& error) {
      capture.files.clear();
      capture.failure = error.what();
    }
    return capture;
  };

  const auto consume = [&](int i, ItemOutcome<WrittenCapture>&& outcome) {
    if (outcome.error) std::rethrow_exception(outcome.error);
    WrittenCapture& capture = *outcome.value;
    if (!capture.failure.empty()) {
      result.unreadable.push_back(capture.failure);
    } else {
      std::string failure;
      ExifToolResult tagged;
      try {
        tagged = exiftool.Execute(TagArguments(capture));
      } catch (const std::invalid_argument& error) {
        // A tag value with a line break would be read as more arguments: that product is not tagged.
        tagged.error_message = error.what();
      }
      if (!tagged.success) {
        std::string message = tagged.error_message.empty() ? tagged.errors : tagged.error_message;
        for (std::size_t b = 0; b < capture.files.size(); ++b) {
          message = NamingTarget(message, capture.files[b]->path(),
                                 options.destination / ExportFileName(capture.capture, capture.rig[b]));
        }
        failure = capture.product.filename().string() + ": ExifTool: " + message;
      }
      if (failure.empty()) {
        for (const auto& file : capture.files) {
          try {
            file->Commit();
          } catch (const fs::filesystem_error& error) {
            throw OutputError(error.path2().empty() ? error.path1() : error.path2(), error.code().message());
          }
        }
        ++result.captures;
        result.files += static_cast<int>(capture.files.size());
      } else {
        result.unreadable.push_back(failure);
      }
    }
    if (progress) progress(i + 1, static_cast<int>(readable.size()));
  };

  RunOrdered<WrittenCapture>(static_cast<int>(readable.size()), {threads, threads + 1}, compute, consume);

  // The record names what is there now.
  std::erase_if(manifest.files,
                [&](const std::string& name) { return !fs::is_regular_file(options.destination / name); });
  WriteManifest(manifest_path, manifest, products_name);
  return result;
}

}  // namespace rzcal
