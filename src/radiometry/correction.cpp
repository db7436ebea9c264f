/*
 * Decodes raw TIFF images, checks the numbers the radiance formulas depend on, and builds the
 * vignetting and undistortion data for a plane of a given size. Both image readers go through
 * OpenRaw, which ties each open file to its own error text so that a CaptureError can carry
 * libtiff's reason. The range checks throw before a bad value reaches a division. Vignetting
 * polynomials are kept in a small cache shared by all threads and guarded by a mutex.
 */
#include "radiometry/correction.hpp"

#include <tiffio.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "core/decimal.hpp"
#include "core/errors.hpp"

namespace rzcal {
namespace {

// libtiff's first error for one open file, kept rather than printed: the run reports a bad image once,
// in its own words. Handlers given per open file are safe when groups are read side by side.
int KeepFirstTiffError(TIFF*, void* user_data, const char*, const char* format, va_list arguments) {
  auto* first = static_cast<std::string*>(user_data);
  if (first->empty()) {
    // A message longer than 511 characters is cut to fit, still terminated by a zero.
    char text[512];
    std::vsnprintf(text, sizeof text, format, arguments);
    *first = text;
  }
  return 1;  // handled: the process-wide handler stays silent
}

// Cameras write private tags that libtiff warns about; they say nothing about the samples.
int IgnoreTiffWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
  void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};

// An open TIFF of a raw image and the first error libtiff had with it.
struct OpenRawImage {
  std::unique_ptr<TIFF, TiffCloser> tiff;
  // Held on the heap so that the address given to libtiff stays valid when OpenRaw's result is
  // moved; a plain string member would move with the struct.
  std::unique_ptr<std::string> tiff_error = std::make_unique<std::string>();  // libtiff keeps its address
  std::filesystem::path path;
  std::uint32_t width = 0, height = 0;

  // Builds the exception and leaves the throw to the caller. libtiff's text, if there is one,
  // follows the problem in parentheses.
  CaptureError Fail(const std::string& problem) const {
    return CaptureError(path, "", tiff_error->empty() ? problem : problem + " (" + *tiff_error + ")");
  }
};

OpenRawImage OpenRaw(const std::filesystem::path& path) {
  RequireCaptureFile(path);
  OpenRawImage raw;
  raw.path = path;
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  // The handlers go in before the file is opened, so an error during opening is caught too. The
  // TIFF handle keeps its own copy of these settings, which is why the options can be freed right
  // after the open, whether or not it succeeded.
  TIFFOpenOptionsSetErrorHandlerExtR(options, KeepFirstTiffError, raw.tiff_error.get());
  TIFFOpenOptionsSetWarningHandlerExtR(options, IgnoreTiffWarning, nullptr);
  raw.tiff.reset(TIFFOpenExt(path.c_str(), "r", options));
  TIFFOpenOptionsFree(options);
  if (!raw.tiff) throw raw.Fail("the image does not decode");
  if (!TIFFGetField(raw.tiff.get(), TIFFTAG_IMAGEWIDTH, &raw.width) ||
      !TIFFGetField(raw.tiff.get(), TIFFTAG_IMAGELENGTH, &raw.height) || raw.width == 0 || raw.height == 0) {
    throw raw.Fail("the image does not decode: no image size");
  }
  return raw;
}

}  // namespace

namespace {

// A millisecond exposure as the tag stores it, in seconds.
std::string SecondsText(double milliseconds) { return MessageNumber(milliseconds / 1000) + " s"; }

void CheckExposureAndGain(double t_ms, double g, const char* exposure_tag, const char* gain_tag,
                          const std::filesystem::path& source) {
  // Written as a negated range so that NaN, which fails every comparison, is refused as well. An
  // exposure of 10000 ms passes; 0 and 10001 ms do not.
  if (!(t_ms > 0 && t_ms <= kMaxExposure_ms)) {
    throw CaptureError(
        source, exposure_tag,
        SecondsText(t_ms) + " is no exposure a camera makes (above 0, at most " + SecondsText(kMaxExposure_ms) + ")");
  }
  if (!(g > 0 && g <= kMaxGain)) {
    throw CaptureError(source, gain_tag,
                       MessageNumber(g) + " is no gain a camera has (above 0, at most " + FormatDecimal(kMaxGain) + ")");
  }
}

// One template serves both record types, which name these fields alike. GainExposureRatio divides
// by g0 * t0, so neither may be 0. A black level of 0 is accepted, 65535 is not.
template <typename Record>
void CheckReferenceAndBlack(const Record& record, const std::filesystem::path& source) {
  CheckExposureAndGain(record.t0, record.g0, "<Camera:STDIrradianceExposureTime>", "<Camera:STDIrradianceGain>",
                       source);
  if (!(record.DN_black >= 0 && record.DN_black < kMaxBlackLevel)) {
    throw CaptureError(source, "BlackLevel",
                       MessageNumber(record.DN_black) + " is no black level of 16-bit samples (0 to 65534)");
  }
}

}  // namespace

void CheckImageExposure(const ImageExposure& exposure, const std::filesystem::path& source) {
  CheckExposureAndGain(exposure.t, exposure.g, "<Camera:IrradianceExposureTime>", "<Camera:IrradianceGain>", source);
}

void CheckRadiometricRanges(const NarrowbandCalibration& record, const std::filesystem::path& source) {
  CheckReferenceAndBlack(record, source);
  if (!(record.a0 > 0)) {
    throw CaptureError(
        source, "<Orvanel:RadiometricCalibration_NM>",
        "the coefficient a0 = " + MessageNumber(record.a0) + " must be above 0 (radiance is divided by it)");
  }
}

// The unmixing matrix is not looked at here; PrepareBayerConversion tests whether it can be
// solved.
void CheckRadiometricRanges(const BayerCalibration& record, const std::filesystem::path& source) {
  CheckReferenceAndBlack(record, source);
}

// No sample is decoded, so damaged pixel data shows up only in ReadRawSamples.
cv::Size ReadRawImageSize(const std::filesystem::path& path) {
  const OpenRawImage raw = OpenRaw(path);
  return {static_cast<int>(raw.width), static_cast<int>(raw.height)};
}

cv::Mat ReadRawSamples(const std::filesystem::path& path) {
  const OpenRawImage raw = OpenRaw(path);
  const auto fail = [&](const std::string& problem) { return raw.Fail(problem); };
  const auto& tiff = raw.tiff;
  const std::uint32_t width = raw.width, height = raw.height;
  std::uint16_t bits = 0, channels = 0, format = 0;
  // The defaulted getter fills in the TIFF default when a tag is absent: a file without a sample
  // format counts as unsigned integers, while one without a bit depth counts as 1 bit and is
  // refused below.
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &channels);
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLEFORMAT, &format);
  if (bits != 16 || channels != 1 || format != SAMPLEFORMAT_UINT) {
    throw fail("16-bit one-channel samples expected, found " + std::to_string(channels) + " channel(s) of " +
               std::to_string(bits) + " bits" + (format == SAMPLEFORMAT_UINT ? "" : ", not unsigned integers"));
  }

  cv::Mat samples(static_cast<int>(height), static_cast<int>(width), CV_16UC1);
  if (TIFFIsTiled(tiff.get())) {
    std::uint32_t tile_width = 0, tile_height = 0;
    TIFFGetField(tiff.get(), TIFFTAG_TILEWIDTH, &tile_width);
    TIFFGetField(tiff.get(), TIFFTAG_TILELENGTH, &tile_height);
    if (tile_width == 0 || tile_height == 0) throw fail("the image does not decode: no tile size");
    // libtiff writes a whole tile even where it overhangs the image edge, so each tile is decoded
    // into this buffer and only the part inside is copied.
    cv::Mat tile(static_cast<int>(tile_height), static_cast<int>(tile_width), CV_16UC1);
    for (std::uint32_t y = 0; y < height; y += tile_height) {
      for (std::uint32_t x = 0; x < width; x += tile_width) {
        if (TIFFReadTile(tiff.get(), tile.data, x, y, 0, 0) < 0) {
          throw fail("the image does not decode: tile at row " + std::to_string(y) + " is damaged");
        }
        // For an image 600 wide with tiles 256 wide, the last tile starts at x = 512 and min(256,
        // 600 - 512) keeps 88 columns.
        const cv::Rect inside(0, 0, static_cast<int>(std::min(tile_width, width - x)),
                              static_cast<int>(std::min(tile_height, height - y)));
        tile(inside).copyTo(samples(inside + cv::Point(static_cast<int>(x), static_cast<int>(y))));
      }
    }
  } else {
    // Rows are read from the top down because compressed strips decode sequentially. Each one
    // lands directly in its row of the Mat, whose width and 16-bit type match the scanline.
    for (std::uint32_t row = 0; row < height; ++row) {
      if (TIFFReadScanline(tiff.get(), samples.ptr(static_cast<int>(row)), row, 0) < 0) {
        throw fail("the image does not decode: row " + std::to_string(row) + " of " + std::to_string(height) +
                   " is damaged or missing (a truncated file?)");
      }
    }
  }
  return samples;
}

namespace {

cv::Mat ComputeVignettingPolynomial(cv::Size size, const VignettingModel& model) {
  cv::Mat polynomial(size, CV_64F);
  for (int row = 0; row < size.height; ++row) {
    auto* p = polynomial.ptr<double>(row);
    // Adding 1 turns the 0-based index into the model's 1-based position. With the centre at x0 =
    // 3, y0 = 4, the pixel at row 7, col 5 has dx = 3, dy = 4 and r = 5.
    const double dy = (row + 1) - model.y0;
    for (int col = 0; col < size.width; ++col) {
      const double dx = (col + 1) - model.x0;
      const double r = std::sqrt(dx * dx + dy * dy);
      // Each power rounded once and the terms summed in order, as the model is written; repeated
      // products or Horner's rule would drift by a few units in the last place.
      p[col] = model.k[0] + model.k[1] * r + model.k[2] * (r * r) + model.k[3] * std::pow(r, 3) +
               model.k[4] * std::pow(r, 4) + model.k[5] * std::pow(r, 5) + model.k[6] * std::pow(r, 6);
    }
  }
  return polynomial;
}

struct KeptPolynomial {
  cv::Size size;
  VignettingModel model;
  cv::Mat polynomial;
};

// Exact comparison is intended for a cache key: a coefficient that differs in its last bit gives a
// different plane. A model holding NaN matches nothing and is computed on each call.
bool SameModel(const VignettingModel& a, const VignettingModel& b) {
  return a.x0 == b.x0 && a.y0 == b.y0 && a.k == b.k;
}

}  // namespace

cv::Mat VignettingPolynomial(cv::Size size, const VignettingModel& model) {
  // A run prepares its cameras' conversions for the capture groups and again for every panel image, and a
  // full-size camera's polynomial is 5.5 million powers. The rig's five cameras fit the last five kept.
  constexpr std::size_t kKept = 5;
  static std::mutex mutex;
  static std::deque<KeptPolynomial> kept;
  {
    const std::lock_guard lock(mutex);
    for (const KeptPolynomial& entry : kept) {
      // The returned Mat shares its pixels with the cache entry, so writing to it would alter the
      // plane for later callers.
      if (entry.size == size && SameModel(entry.model, model)) return entry.polynomial;
    }
  }
  // Computed without the lock, so other threads can use the cache meanwhile. Two threads missing
  // on the same model may both compute and keep it; the planes are equal, and the duplicate merely
  // takes up a place.
  cv::Mat polynomial = ComputeVignettingPolynomial(size, model);
  const std::lock_guard lock(mutex);
  kept.push_front({size, model, polynomial});
  // Drops the entry added first, even if it was used recently, since a hit does not reorder the
  // queue. A caller still holding that plane keeps its pixels alive through the Mat's reference
  // count.
  if (kept.size() > kKept) kept.pop_back();
  return polynomial;
}

std::optional<UndistortionMaps> MakeUndistortionMaps(const LensModel& lens, cv::Size size) {
  if (lens.k1 == 0) return std::nullopt;
  const cv::Matx33f camera(static_cast<float>(lens.focal_length_px), 0, static_cast<float>(lens.cx), 0,
                           static_cast<float>(lens.focal_length_px), static_cast<float>(lens.cy), 0, 0, 1);
  // OpenCV's order: k1, k2, p1, p2, k3.
  const cv::Matx<float, 1, 5> distortion(static_cast<float>(lens.k1), static_cast<float>(lens.k2),
                                         static_cast<float>(lens.p1), static_cast<float>(lens.p2),
                                         static_cast<float>(lens.k3));
  UndistortionMaps maps;
  // The same camera matrix serves as input and output, with no rectifying rotation, so focal
  // length and centre stay as they were. The maps hold, for each output pixel, the position to
  // read in the distorted plane; the lens values must therefore be in pixels of the grid given by
  // `size`.
  cv::initUndistortRectifyMap(camera, distortion, cv::noArray(), camera, size, CV_32FC1, maps.x, maps.y);
  return maps;
}

cv::Mat Remap(const cv::Mat& plane, const UndistortionMaps& maps) {
  cv::Mat remapped;
  // The result goes to a new Mat because cv::remap cannot work in place. A source column of 10.25
  // gives 0.75 of column 10 plus 0.25 of column 11; at -0.5, half the weight falls on the 0 border
  // and darkens the edge.
  cv::remap(plane, remapped, maps.x, maps.y, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
  return remapped;
}

}  // namespace rzcal
