#include "sif/sif.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <exiv2/exiv2.hpp>
#include <limits>
#include <map>
#include <opencv2/core.hpp>
#include <stdexcept>

#include "capture/naming.hpp"
#include "capture/product_kind.hpp"
#include "core/decimal.hpp"
#include "core/errors.hpp"
#include "core/messages.hpp"
#include "core/partial_file.hpp"
#include "products/geotiff.hpp"

namespace rzcal {
namespace {

namespace fs = std::filesystem;

// 3FLD weights of 750 and 778 nm for interpolating to 761 nm; they sum to 1.
constexpr double kWeightLeft = 0.6142857142857159;
constexpr double kWeightRight = 0.38571428571428407;

constexpr std::uint16_t kXmpPacketTag = 0x02bc;

// Tags of the raw image's base directory that describe how its pixels are stored (or point at other
// directories). The SIF image keeps GDAL's own: the raw image's describe 16-bit samples, maybe of another
// size. Exiv2 0.27 keeps most of a TIFF's own layout tags by itself; the list does not rely on that.
// clang-format off
constexpr auto kLayoutTags = std::to_array<std::uint16_t>({
    0x00fe, 0x00ff,                          // NewSubfileType, SubfileType
    0x0100, 0x0101, 0x0102, 0x0103,          // ImageWidth, ImageLength, BitsPerSample, Compression
    0x0106, 0x0107, 0x0108, 0x0109, 0x010a,  // PhotometricInterpretation, Thresholding, CellWidth/Length, FillOrder
    0x0111, 0x0115, 0x0116, 0x0117,          // StripOffsets, SamplesPerPixel, RowsPerStrip, StripByteCounts
    0x0118, 0x0119,                          // MinSampleValue, MaxSampleValue (of 16-bit samples)
    0x011c, 0x013d, 0x0140,                  // PlanarConfiguration, Predictor, ColorMap
    0x0142, 0x0143, 0x0144, 0x0145,          // TileWidth, TileLength, TileOffsets, TileByteCounts
    0x014a, 0x0152, 0x0153, 0x0154, 0x0155,  // SubIFDs, ExtraSamples, SampleFormat, SMin/SMaxSampleValue
    0x015b, 0x0201, 0x0202,                  // JPEGTables, JPEGInterchangeFormat(Length)
    0x0211, 0x0212, 0x0213,                  // YCbCrCoefficients, YCbCrSubSampling, YCbCrPositioning
    kXmpPacketTag,                           // carried as the XMP packet, byte for byte
    0x8769, 0x8825,                          // ExifTag, GPSTag: directory pointers
});
// clang-format on
constexpr std::uint16_t kInteroperabilityTag = 0xa005;  // pointer in the EXIF directory

bool IsCopied(const Exiv2::Exifdatum& datum) {
  const std::string group = datum.groupName();
  if (group == "Image") {
    return std::find(kLayoutTags.begin(), kLayoutTags.end(), datum.tag()) == kLayoutTags.end();
  }
  if (group == "Photo") return datum.tag() != kInteroperabilityTag;
  return group == "GPSInfo";
}

// The tags of a raw 761 nm image that go onto its SIF image, copied entry by entry with Exiv2 (why not with
// ExifTool, as the products are tagged: products/exiftool.hpp).
struct ExifBlock {
  std::vector<Exiv2::Exifdatum> entries;
  std::string xmp_packet;
};

ExifBlock ReadExifBlock(const fs::path& raw_761nm) {
  if (!fs::is_regular_file(raw_761nm)) {
    throw CaptureError(raw_761nm, "", "raw 761 nm image not found; the SIF image takes its EXIF tags");
  }
  ExifBlock block;
  try {
    const auto image = Exiv2::ImageFactory::open(raw_761nm.string());
    image->readMetadata();
    for (const Exiv2::Exifdatum& datum : image->exifData()) {
      if (IsCopied(datum)) block.entries.push_back(datum);
      // The stored bytes: Exiv2's own xmpPacket() is the packet parsed and serialised anew.
      if (datum.groupName() == "Image" && datum.tag() == kXmpPacketTag && datum.size() > 0) {
        block.xmp_packet.assign(datum.size(), '\0');
        datum.copy(reinterpret_cast<Exiv2::byte*>(block.xmp_packet.data()), Exiv2::littleEndian);
      }
    }
  } catch (const Exiv2::AnyError& error) {
    throw CaptureError(raw_761nm, "", std::string("cannot read tags: ") + error.what());
  }
  return block;
}

// Exiv2 rewrites the file in place, so this runs on the temporary file.
void AddExifBlock(const fs::path& written, const ExifBlock& block) {
  const auto image = Exiv2::ImageFactory::open(written.string());
  image->readMetadata();
  Exiv2::ExifData& exif = image->exifData();
  for (const Exiv2::Exifdatum& datum : block.entries) {
    const Exiv2::ExifKey key(datum.key());
    for (auto found = exif.findKey(key); found != exif.end(); found = exif.findKey(key)) exif.erase(found);
  }
  for (const Exiv2::Exifdatum& datum : block.entries) exif.add(datum);
  if (!block.xmp_packet.empty()) {
    // As read: the packet's line layout is what readers of it count on.
    image->setXmpPacket(block.xmp_packet);
    image->writeXmpFromPacket(true);
  }
  image->writeMetadata();
}

void WriteSifImage(const fs::path& target, const cv::Mat& F, const ExifBlock& exif) {
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  const std::uintmax_t bytes = F.total() * sizeof(float) + 64 * 1024;
  PartialFile file(target);
  try {
    WriteGeoTiff(file.path(), {{F, ""}}, SampleType::kFloat32);
    AddExifBlock(file.path(), exif);
  } catch (const Exiv2::AnyError& error) {
    throw OutputError(target,
                      WriteFailureCause(folder, "Exiv2: " + NamingTarget(error.what(), file.path(), target), bytes));
  } catch (const std::invalid_argument&) {
    throw;
  } catch (const std::exception& error) {
    throw OutputError(target, WriteFailureCause(folder, NamingTarget(error.what(), file.path(), target), bytes));
  }
  try {
    file.Commit();
  } catch (const fs::filesystem_error& error) {
    throw OutputError(target, error.code().message());
  }
}

// The three bands a product's F is made of, and their radiance corrections as the pixels meet them.
struct BandTerms {
  int band = 0;
  float path_radiance = 0;
  float slope = 1;
  float intercept = 0;
};

BandTerms TermsOf(int band, const std::vector<double>& path_radiance, const std::vector<double>& slope,
                  const std::vector<double>& intercept) {
  return {band, static_cast<float>(path_radiance[band]), static_cast<float>(slope[band]),
          static_cast<float>(intercept[band])};
}

// Stored value -> radiance (float32, 1 = full scale) -> path radiance and atmospheric line.
float CorrectedRadiance(std::uint16_t stored, const BandTerms& terms) {
  const float L = static_cast<float>(stored) / 65535.0f;
  return (L - terms.path_radiance) * terms.slope + terms.intercept;
}

cv::Mat Fluorescence(const std::vector<cv::Mat>& bands, const std::array<BandTerms, 3>& terms, double E_out,
                     double E_in) {
  const float w_left = static_cast<float>(kWeightLeft), w_right = static_cast<float>(kWeightRight);
  const float e_out = static_cast<float>(E_out), e_in = static_cast<float>(E_in);
  const float denominator = static_cast<float>(E_out - E_in);
  const cv::Mat& b750 = bands[terms[0].band];
  const cv::Mat& b761 = bands[terms[1].band];
  const cv::Mat& b778 = bands[terms[2].band];
  cv::Mat F(b761.size(), CV_32F);
  for (int row = 0; row < F.rows; ++row) {
    const auto* s750 = b750.ptr<std::uint16_t>(row);
    const auto* s761 = b761.ptr<std::uint16_t>(row);
    const auto* s778 = b778.ptr<std::uint16_t>(row);
    float* out = F.ptr<float>(row);
    for (int col = 0; col < F.cols; ++col) {
      // 0 is what the product stores where a band has no data.
      if (s750[col] == 0 || s761[col] == 0 || s778[col] == 0) {
        out[col] = std::numeric_limits<float>::quiet_NaN();
        continue;
      }
      const float L_out =
          CorrectedRadiance(s750[col], terms[0]) * w_left + CorrectedRadiance(s778[col], terms[2]) * w_right;
      const float L_in = CorrectedRadiance(s761[col], terms[1]);
      out[col] = (L_in * e_out - e_in * L_out) / denominator * 1000.0f;
    }
  }
  return F;
}

std::string Number(double value) { return std::isfinite(value) ? FormatDecimal(value) : std::to_string(value); }

// Why a capture's irradiance leaves F meaningless at every pixel, or empty when it does not. Equality is
// judged as the pixels see E_out and E_in, in 32 bits: with equal irradiance in all three bands the
// weights, which sum to 1 only up to rounding, leave a difference of one 64-bit ulp that would blow
// rounding noise up into finite nonsense rather than infinity.
std::string UselessIrradiance(double E_out, double E_in) {
  const std::string values = "(E_out " + Number(E_out) + ", E_in " + Number(E_in) + ")";
  // The irradiance stage leaves NaN for a capture whose sun-sensor data cannot be true, and says why.
  if (std::isnan(E_out) || std::isnan(E_in))
    return tr("no sun-sensor data for this capture (see the irradiance stage)");
  if (!std::isfinite(E_out) || !std::isfinite(E_in)) return "E_out 或 E_in 不是有限数 " + values;
  if (static_cast<float>(E_out) == static_cast<float>(E_in) || static_cast<float>(E_out - E_in) == 0.0f) {
    return "E_out = E_in " + values;
  }
  return {};
}

}  // namespace

SifSummary cal_SIF(const SifRequest& request, RunReport& report) {
  const fs::path& tif_input_path = request.tif_input_path;
  const std::vector<fs::path>& products = request.products;
  const fs::path& tif_output_path_SIF = request.tif_output_path_SIF;
  const int channel_num = request.channel_num;
  const std::vector<std::string>& product_of_group = request.irradiance.product_of_group;
  const std::vector<std::vector<float>>& E_all = request.irradiance.E_all;
  const std::vector<double>& Gain_dls_all = request.irradiance.Gain_dls_all;
  const std::vector<double>& path_radiance = request.atmosphere.path_radiance;
  const std::vector<double>& atmospheric_slope = request.atmosphere.atmospheric_slope;
  const std::vector<double>& atmospheric_intercept = request.atmosphere.atmospheric_intercept;
  const ProductKind kind = ProductKind::OfChannelNum(channel_num);
  const std::size_t band_count = static_cast<std::size_t>(kind.band_count());
  if (E_all.size() < band_count || path_radiance.size() < band_count || atmospheric_slope.size() < band_count ||
      atmospheric_intercept.size() < band_count) {
    throw std::invalid_argument(
        "SIF: irradiance, path radiance and atmospheric line need one entry per product band (" +
        std::to_string(band_count) + ")");
  }
  bool equally_long = Gain_dls_all.size() == product_of_group.size();
  for (const std::vector<float>& row : E_all) equally_long &= row.size() == product_of_group.size();
  if (!equally_long) {
    throw std::invalid_argument("SIF: irradiance for " + std::to_string(E_all.front().size()) +
                                " capture groups, DIS gains for " + std::to_string(Gain_dls_all.size()) +
                                " and product names for " + std::to_string(product_of_group.size()) +
                                "; one of each per capture group");
  }
  const auto terms_of = [&](int nm) {
    return TermsOf(kind.BandOfWavelength(nm), path_radiance, atmospheric_slope, atmospheric_intercept);
  };
  const std::array<BandTerms, 3> terms = {terms_of(750), terms_of(761), terms_of(778)};
  std::map<std::string, std::size_t, std::less<>> group_of_product;
  for (std::size_t i = 0; i < product_of_group.size(); ++i) group_of_product.emplace(product_of_group[i], i);

  rzcal::create_directory(tif_output_path_SIF);
  RemoveStalePartialFiles(tif_output_path_SIF);
  SifSummary summary;
  summary.products = static_cast<int>(products.size());
  report.Stage(tr("SIF"), static_cast<int>(products.size()));
  for (std::size_t p = 0; p < products.size(); ++p) {
    StopIfRequested(report);
    const std::string product_name = products[p].filename().string();
    const std::string sif_name = SifName(product_name);
    const auto group = group_of_product.find(product_name);
    if (group == group_of_product.end()) {
      const std::string why = "no irradiance reading of this capture";
      report.Line("-> " + sif_name + " 未生成: " + why);
      summary.skipped.push_back(sif_name + ": " + why);
      ++summary.failed;
      report.Progress(static_cast<double>(p + 1) / static_cast<double>(products.size()) * 100.0);
      report.ItemsDone(static_cast<int>(p + 1));
      report.Repaint();
      continue;
    }
    const std::size_t i = group->second;
    if (Gain_dls_all[i] != 1) {
      summary.skipped.push_back(sif_name + ": DIS gain " + Number(Gain_dls_all[i]));
      continue;
    }
    const double E_out = static_cast<double>(E_all[terms[0].band][i]) * kWeightLeft +
                         static_cast<double>(E_all[terms[2].band][i]) * kWeightRight;
    const double E_in = E_all[terms[1].band][i];
    if (const std::string why = UselessIrradiance(E_out, E_in); !why.empty()) {
      report.Line("-> " + sif_name + " 未生成: " + why);
      summary.skipped.push_back(sif_name + ": " + why);
      ++summary.failed;
    } else {
      const ExifBlock exif = ReadExifBlock(tif_input_path / Raw761NameOfProduct(product_name));
      const std::vector<cv::Mat> bands = ReadGeoTiffBands(products[p], CV_16U);
      if (bands.size() != band_count) {
        throw FileError(products[p], products[p].string() + ": " + std::to_string(bands.size()) +
                                         " bands, but channel_num " + std::to_string(channel_num) + " means " +
                                         std::to_string(band_count));
      }
      WriteSifImage(tif_output_path_SIF / sif_name, Fluorescence(bands, terms, E_out, E_in), exif);
      ++summary.written;
    }
    report.Progress(static_cast<double>(p + 1) / static_cast<double>(products.size()) * 100.0);
    report.ItemsDone(static_cast<int>(p + 1));
    report.Repaint();
  }
  return summary;
}

}  // namespace rzcal
