/*
 * Turns calibrated image planes and the raw image's metadata into finished product files. Metadata
 * is read from one band image and turned into text tags; planes are scaled to 16-bit radiance or
 * float reflectance; the writer then saves the bands as a GeoTIFF and has an ExifTool session tag
 * it. Files are built under a PartialFile path and committed as the last step, so an exception on
 * the way leaves the commit undone. Failures while writing or tagging are reported against the
 * target path, not the partial one.
 */
#include "products/product_writer.hpp"

#include <cctype>
#include <cmath>
#include <opencv2/core.hpp>
#include <optional>
#include <stdexcept>

#include "capture/metadata.hpp"
#include "capture/xmp_rules.hpp"
#include "core/decimal.hpp"
#include "core/errors.hpp"
#include "core/messages.hpp"
#include "core/partial_file.hpp"

namespace rzcal {
namespace {

namespace fs = std::filesystem;

// A tag the raw image lacks is left empty, which keeps it off the product as well.
std::string OptionalTagText(const MetadataDictionary& info, std::string_view name) {
  const auto found = info.tags.find(name);
  return found == info.tags.end() ? std::string() : TagText(found->second);
}

// Joins the kind's band names with commas and no spaces, so names A and B give
// "central_wavelength:A,B".
std::string ImageDescription(ProductKind kind) {
  std::string text = "central_wavelength:";
  const std::vector<std::string> names = kind.BandNames();
  for (std::size_t i = 0; i < names.size(); ++i) text += (i == 0 ? "" : ",") + names[i];
  return text;
}

// Counts sample data only, without TIFF headers or tags: one 1000 x 1000 band of kUInt16 gives
// 2,000,000 bytes. Failure messages use it when there is no finished file to measure.
std::uintmax_t BytesOf(const std::vector<NamedPlane>& bands, SampleType type) {
  const std::uintmax_t sample = type == SampleType::kUInt16 ? 2 : type == SampleType::kFloat32 ? 4 : 8;
  std::uintmax_t bytes = 0;
  for (const NamedPlane& band : bands) bytes += band.plane.total() * sample;
  return bytes;
}

}  // namespace

// A copied tag's value as ExifTool text. Rationals go as exact-enough decimals, bytes as text when
// printable (ExifVersion "0230") and as numbers otherwise (GPSAltitudeRef 0).
std::string TagText(const TagValue& value) {
  std::string text;
  // The separator depends on whether text is still empty, so the integers 8, 8, 8 become "8 8 8"
  // with no leading space.
  const auto join = [&text](const std::string& item) { text += (text.empty() ? "" : " ") + item; };
  if (const auto* s = std::get_if<std::string>(&value)) {
    text = *s;
    while (!text.empty() && text.back() == '\0') text.pop_back();
  } else if (const auto* integers = std::get_if<std::vector<std::int64_t>>(&value)) {
    for (const std::int64_t i : *integers) join(std::to_string(i));
  } else if (const auto* rationals = std::get_if<std::vector<Rational>>(&value)) {
    // A zero denominator is written as "0" and never reaches the division.
    for (const Rational& r : *rationals) join(r.denominator == 0 ? "0" : FormatDecimal(ToDouble(r)));
  } else if (const auto* reals = std::get_if<std::vector<double>>(&value)) {
    for (const double d : *reals) join(FormatDecimal(d));
  } else if (const auto* bytes = std::get_if<TagBytes>(&value)) {
    // One unprintable byte turns the whole value into numbers: the bytes 48, 0 give "48 0", not
    // "0". An empty value starts as unprintable and yields empty text through the loop that has
    // nothing to join.
    bool printable = !bytes->empty();
    for (const std::uint8_t b : *bytes) printable &= std::isprint(b) != 0;
    if (printable) {
      text.assign(bytes->begin(), bytes->end());
    } else {
      for (const std::uint8_t b : *bytes) join(std::to_string(b));
    }
  }
  return text;
}

void CopyIntoFolder(const fs::path& file, const fs::path& folder) {
  const fs::path target = folder / file.filename();
  // A file that already lies in the folder is left alone. exists comes first because equivalent
  // reports an error when a path is missing.
  if (fs::exists(target) && fs::equivalent(file, target)) return;
  PartialFile copy(target);
  try {
    fs::copy_file(file, copy.path(), fs::copy_options::overwrite_existing);
  } catch (const fs::filesystem_error& error) {
    std::error_code ignored;
    // The source's size tells the failure message how much room the copy needed; 0 stands in when
    // even that cannot be read.
    const std::uintmax_t size = fs::file_size(file, ignored);
    throw OutputError(target, WriteFailureCause(folder, error.code().message(), ignored ? 0 : size));
  }
  copy.Commit();
}

// Values must already lie in 0 to 1: nothing is clamped here, and converting a NaN or an
// out-of-range double to uint16 is undefined. 0.5 scales to 32767.5 and is stored as 32768, the
// even neighbour.
cv::Mat QuantiseRadiance(const cv::Mat& clipped_plane) {
  CV_Assert(clipped_plane.type() == CV_64FC1);
  cv::Mat out(clipped_plane.size(), CV_16U);
  for (int row = 0; row < out.rows; ++row) {
    const double* value = clipped_plane.ptr<double>(row);
    std::uint16_t* sample = out.ptr<std::uint16_t>(row);
    // rint rounds ties to even in the default rounding mode.
    for (int col = 0; col < out.cols; ++col) sample[col] = static_cast<std::uint16_t>(std::rint(value[col] * 65535.0));
  }
  return out;
}

// Scales each value by gray_f / gray_L, then limits it to 0 to 1. With gray_L 0.4 and gray_f 0.5,
// a value of 0.2 gives 0.25, and 1.0 gives 1.25, stored as 1.
cv::Mat ClippedReflectance(const cv::Mat& clipped_plane, double gray_L, double gray_f) {
  CV_Assert(clipped_plane.type() == CV_64FC1);
  cv::Mat out(clipped_plane.size(), CV_32F);
  for (int row = 0; row < out.rows; ++row) {
    const double* value = clipped_plane.ptr<double>(row);
    float* reflectance = out.ptr<float>(row);
    for (int col = 0; col < out.cols; ++col) {
      const float r = static_cast<float>(value[col] / gray_L * gray_f);
      // NaN fails r > 0 and so becomes 0, as 0 / 0 does when gray_L is 0. The limits apply after
      // narrowing to float, so rounding cannot leave a stored value above 1.
      reflectance[col] = r > 0 ? (r < 1 ? r : 1) : 0;
    }
  }
  return out;
}

// Leaves image_description unset, since it depends on the product kind; ReadProductMetadata fills
// it in.
ProductTags ProductTagsOf(const MetadataDictionary& info) {
  ProductTags tags;
  tags.make = OptionalTagText(info, "Make");
  tags.orientation = OptionalTagText(info, "Orientation");
  tags.software = OptionalTagText(info, "Software");
  tags.exposure_time = OptionalTagText(info, "ExposureTime");
  tags.f_number = OptionalTagText(info, "FNumber");
  tags.iso_speed = OptionalTagText(info, "ISOSpeed");
  tags.exif_version = OptionalTagText(info, "ExifVersion");
  tags.date_time_original = OptionalTagText(info, "DateTimeOriginal");
  tags.metering_mode = OptionalTagText(info, "MeteringMode");
  tags.focal_length = OptionalTagText(info, "FocalLength");
  tags.exposure_mode = OptionalTagText(info, "ExposureMode");
  tags.focal_length_in_35mm_film = OptionalTagText(info, "FocalLengthIn35mmFilm");
  // Position is required: a product without it cannot be placed.
  tags.gps_latitude_ref = info.GpsText("GPSLatitudeRef");
  tags.gps_latitude = TagNumberText(info.GpsDegrees("GPSLatitude"));
  tags.gps_longitude_ref = info.GpsText("GPSLongitudeRef");
  tags.gps_longitude = TagNumberText(info.GpsDegrees("GPSLongitude"));
  tags.gps_altitude_ref = TagText(info.GpsTag("GPSAltitudeRef"));
  tags.gps_altitude = TagNumberText(info.GpsNumber("GPSAltitude"));
  return tags;
}

ProductMetadata ReadProductMetadata(const fs::path& image_761nm, ProductKind kind) {
  const MetadataDictionary info = getInfo(image_761nm);
  ProductMetadata metadata;
  metadata.tags = ProductTagsOf(info);
  metadata.tags.image_description = ImageDescription(kind);

  const XmpLineValues lines = ReadXmpLines(info.Xmp());
  // Filled by position, so this order must follow the field order of the dls struct.
  metadata.dls = {lines.dls_yaw,           lines.dls_pitch,     lines.dls_roll,
                  lines.relative_altitude, lines.camera_serial, lines.camera_std};
  return metadata;
}

void WriteTaggedProduct(const fs::path& target, const std::vector<NamedPlane>& bands, SampleType type,
                        const ExifToolCommands& commands, ExifToolSession& exiftool) {
  PartialFile file(target);
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  try {
    WriteGeoTiff(file.path(), bands, type);
  } catch (const std::invalid_argument&) {
    // std::invalid_argument is itself a std::exception, so without this earlier handler the next
    // one would turn it into an OutputError.
    throw;
  } catch (const std::exception& error) {
    throw OutputError(
        target, WriteFailureCause(folder, NamingTarget(error.what(), file.path(), target), BytesOf(bands, type)));
  }
  // Absolute, so that no folder name the operator chose can read as an ExifTool option ("-...").
  const fs::path written = fs::absolute(file.path());
  // Holds the text after the seven characters of "-Model=", the last one winning if several
  // commands set it. It stays unset when no command does, and the read-back below is then skipped.
  std::optional<std::string> model_written;
  for (const std::vector<std::string>& command : commands(written)) {
    for (const std::string& arg : command) {
      if (arg.starts_with("-Model=")) model_written = arg.substr(7);
    }
    ExifToolResult result;
    try {
      result = exiftool.Execute(command);
    } catch (const ExifToolNoAnswer& error) {
      // Not the product's fault, and no later product would fare better: the run stops on it.
      throw OutputError(target, Fill(tr("ExifTool gave {0} while tagging this product and was stopped (rzcal run "
                                        "--exiftool-timeout SECONDS sets how long it may take)"),
                                     {error.what()}));
    }
    if (!result.success) {
      // Prefers the session's own error message, then ExifTool's error output; if both are empty,
      // the exit status is reported.
      const std::string message =
          NamingTarget(result.error_message.empty() ? result.errors : result.error_message, file.path(), target);
      const std::string cause =
          "ExifTool: " + (message.empty() ? "status " + std::to_string(result.exit_status) : message);
      // ExifTool rewrites the whole file beside itself, so it needs the product's size once more.
      std::error_code ignored;
      const std::uintmax_t size = fs::file_size(file.path(), ignored);
      const std::string worded = WriteFailureCause(folder, cause, ignored ? BytesOf(bands, type) : size);
      // Changed wording means WriteFailureCause found a reason in the output folder, so this is an
      // OutputError. An unchanged cause concerns the tagging of this product and gets its own
      // exception type.
      if (worded != cause) throw OutputError(target, worded);
      throw ProductTagError(target, cause);
    }
  }
  // One tag read back in the same session: an ExifTool that answers "done" and writes nothing (a broken
  // install, a stand-in) would leave products without their tags. The run stops: every product would.
  if (model_written) {
    // -s3 prints the bare value without a tag name, so only the line ending has to go before the
    // comparison.
    const ExifToolResult read = exiftool.Execute({"-s3", "-Model", written.string()});
    std::string model = read.output;
    while (!model.empty() && (model.back() == '\n' || model.back() == '\r')) model.pop_back();
    if (model != *model_written) {
      throw OutputError(target, Fill(tr("ExifTool reported the tags written, but the product reads back Model {0} "
                                        "instead of {1}: its tags were not written"),
                                     {QuotedText(model), *model_written}));
    }
  }
  try {
    // Comes after the tagging and the read-back, which both work on the partial path.
    file.Commit();
  } catch (const fs::filesystem_error& error) {
    throw OutputError(target, error.code().message());
  }
}

}  // namespace rzcal
