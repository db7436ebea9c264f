/*
 * Turns raw capture groups into tagged GeoTIFF band stacks. cal_Image lists and checks the groups,
 * converts every usable image to radiance, registers the cameras onto the 761 nm plane, warps
 * their bands into one stack and writes radiance and, on request, reflectance. The conversions are
 * prepared once and reused, while the slot matrices and the band stack carry over from group to
 * group, so the order of the groups affects the result. Products are written through
 * WriteTaggedProduct, which commits a file only after its tags are on. cal_Image_F is a separate
 * path that derives reflectance from radiance products already on disk.
 */
#include "products/image_products.hpp"

#include <cctype>
#include <cmath>
#include <opencv2/core.hpp>
#include <stdexcept>

#include "capture/capture_error.hpp"
#include "capture/decimal.hpp"
#include "capture/metadata.hpp"
#include "capture/naming.hpp"
#include "capture/nu_matrix.hpp"
#include "capture/partial_file.hpp"
#include "products/side_files.hpp"
#include "radiometry/correction.hpp"
#include "radiometry/repair.hpp"
#include "registration/default_homography.hpp"

namespace rzcal {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRawSuffix = ".tif";

// Product band of an 8-band index in a product of `band_count` bands.
int ProductBand(int band_of_8, int band_count) {
  // A product without 8 bands holds only the narrowband bands, so indices shift down by
  // kFirstNarrowbandBand. A lower band would come out negative; callers pass only narrowband bands
  // in that case.
  return band_count == 8 ? band_of_8 : band_of_8 - kFirstNarrowbandBand;
}

// The per-slot arrays hold 3 narrowband and 2 Bayer conversions, so other group sizes would leave
// slots unprepared or index past the arrays.
void RequireChannelNum(int channel_num) {
  if (channel_num != kChannelNum3Band && channel_num != kChannelNum8Band) {
    throw std::invalid_argument("channel_num must be 3 or 5, not " + std::to_string(channel_num));
  }
}

cv::Mat Samples(const fs::path& image) { return ReadRawSamples(image); }
ImageExposure Exposure(const fs::path& image) { return ReadImageExposure(getInfo(image).Xmp()); }

// A copied tag's value as ExifTool text. Rationals go as exact-enough decimals, bytes as text when
// printable (ExifVersion "0230") and as numbers otherwise (GPSAltitudeRef 0).
std::string TagText(const TagValue& value) {
  std::string text;
  // Puts a space between items but none before the first, so 1, 2 and 3 become "1 2 3".
  const auto join = [&text](const std::string& item) { text += (text.empty() ? "" : " ") + item; };
  if (const auto* s = std::get_if<std::string>(&value)) {
    // Stored text can end in NUL padding, which must not reach the tag value written to the
    // product.
    text = *s;
    while (!text.empty() && text.back() == '\0') text.pop_back();
  } else if (const auto* integers = std::get_if<std::vector<std::int64_t>>(&value)) {
    for (const std::int64_t i : *integers) join(std::to_string(i));
  } else if (const auto* rationals = std::get_if<std::vector<Rational>>(&value)) {
    // A zero denominator has no quotient; it is written as "0" instead of being divided.
    for (const Rational& r : *rationals) join(r.denominator == 0 ? "0" : FormatDecimal(ToDouble(r)));
  } else if (const auto* reals = std::get_if<std::vector<double>>(&value)) {
    for (const double d : *reals) join(FormatDecimal(d));
  } else if (const auto* bytes = std::get_if<TagBytes>(&value)) {
    // An empty byte value starts as not printable and falls through to the numeric loop, which
    // adds nothing, so the text stays empty. A single unprintable byte turns the whole value into
    // numbers.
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

// A tag the raw image lacks is left empty, which keeps it off the product as well.
std::string OptionalTagText(const MetadataDictionary& info, std::string_view name) {
  const auto found = info.tags.find(name);
  return found == info.tags.end() ? std::string() : TagText(found->second);
}

// For 3 images per group this gives "central_wavelength:750nm,761nm,778nm", in the same order as
// the product's bands.
std::string ImageDescription(int channel_num) {
  std::string text = "central_wavelength:";
  const std::vector<std::string> names = ProductBandNames(ProductBandCount(channel_num));
  for (std::size_t i = 0; i < names.size(); ++i) text += (i == 0 ? "" : ",") + names[i];
  return text;
}

void CopyIntoFolder(const fs::path& file, const fs::path& folder) {
  const fs::path target = folder / file.filename();
  // Skips the copy when the input already lies in the output folder, where source and target are
  // the same file. Existence is tested first because equivalent can report an error for a missing
  // path.
  if (fs::exists(target) && fs::equivalent(file, target)) return;
  PartialFile copy(target);
  try {
    fs::copy_file(file, copy.path(), fs::copy_options::overwrite_existing);
  } catch (const fs::filesystem_error& error) {
    // The source size tells WriteFailureCause how much room the copy needed. The error_code
    // overload keeps a second failure here from replacing the first; 0 is passed when the size
    // cannot be read.
    std::error_code ignored;
    const std::uintmax_t size = fs::file_size(file, ignored);
    throw OutputError(target, WriteFailureCause(folder, error.code().message(), ignored ? 0 : size));
  }
  copy.Commit();
}

// Library messages name the temporary file; the operator knows the product.
std::string WithProductName(std::string message, const fs::path& written, const fs::path& target) {
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  // The absolute form goes first because it can contain the relative one. Replacing "out/t.tif"
  // first inside "/data/out/t.tif" would leave "/data/" in front of the product name, and the
  // absolute path would no longer match.
  for (const std::string& name : {fs::absolute(written).string(), written.string()}) {
    // Each search restarts at the beginning, so the loop ends only if the product's file name does
    // not itself contain the path being replaced.
    for (std::size_t at; (at = message.find(name)) != std::string::npos;) {
      message.replace(at, name.size(), target.filename().string());
    }
  }
  return message;
}

// Counts samples only, without headers or tags, and assumes single-channel planes. One 800 x 600
// plane is 960,000 bytes as 16-bit integers and 1,920,000 as 32-bit floats.
std::uintmax_t BytesOf(const std::vector<NamedPlane>& bands, SampleType type) {
  const std::uintmax_t sample = type == SampleType::kUInt16 ? 2 : type == SampleType::kFloat32 ? 4 : 8;
  std::uintmax_t bytes = 0;
  for (const NamedPlane& band : bands) bytes += band.plane.total() * sample;
  return bytes;
}

// Requires a single-channel CV_64F plane, since rows are read as doubles without a check. The
// pixels are changed for every cv::Mat header that shares the buffer.
void ClipInPlace(cv::Mat& plane) {
  for (int row = 0; row < plane.rows; ++row) {
    double* value = plane.ptr<double>(row);
    // NaN fails both comparisons and becomes 0.
    for (int col = 0; col < plane.cols; ++col) value[col] = value[col] > 0 ? (value[col] < 1 ? value[col] : 1) : 0;
  }
}

// The result has its own buffer even when the input is already CV_64F, so clipping the band stack
// later does not alter the converted group's planes.
cv::Mat AsDouble(const cv::Mat& plane) {
  cv::Mat out;
  plane.convertTo(out, CV_64F);
  return out;
}

void ReportProgress(RunReport& report, double percent) {
  report.Progress(percent);
  report.Repaint();
}

std::string RegistrationDetail(const std::string& product, int slot, const RegistrationResult& result) {
  const RegistrationSummary& s = result.summary;
  std::string text = product + " " + std::string(kCameraSlots[slot].band_suffix) + ": " +
                     std::string(FallbackText(s.fallback)) + ", matches per quarter " +
                     std::to_string(s.matches_per_cell[0]) + "/" + std::to_string(s.matches_per_cell[1]) + "/" +
                     std::to_string(s.matches_per_cell[2]) + "/" + std::to_string(s.matches_per_cell[3]) +
                     ", inliers " + std::to_string(s.inliers);
  if (result.registered) {
    // Rounds to three decimals: 0.41267 becomes 413 / 1000 = 0.413. The figure is given only for a
    // registration that succeeded.
    text += ", RMS " + FormatDecimal(std::round(s.rms_reprojection_px * 1000) / 1000) + " px";
    if (s.attempt == 2) text += ", on copies scaled by the robust maximum";
  }
  return text;
}

}  // namespace

// Any value other than kChannelNum8Band counts as the narrowband product, so channel_num has to be
// validated before it gets here.
int ProductBandCount(int channel_num) { return channel_num == kChannelNum8Band ? 8 : kNarrowbandBandCount; }

std::vector<std::string> ProductBandNames(int band_count) {
  std::vector<std::string> names;
  const int first = band_count == 8 ? 0 : kFirstNarrowbandBand;
  // The second condition keeps the index inside the eight wavelengths even if band_count is too
  // large for the starting band.
  for (int band = first; band < first + band_count && band < 8; ++band) {
    names.push_back(std::to_string(kBandWavelengths_nm[band]) + "nm");
  }
  return names;
}

// Takes the image at position `slot` to be that slot's camera. Band keys are not looked at here,
// so the group must already be in slot order, which cal_Image checks with DescribeMisfiledGroup.
ProductConversions PrepareProductConversions(const CaptureGroup& first_group, const cv::Mat& nu_matrix,
                                             const std::optional<fs::path>& gray_board_761nm, int channel_num) {
  RequireChannelNum(channel_num);
  if (static_cast<int>(first_group.images.size()) < channel_num) {
    throw std::invalid_argument("the first capture group is incomplete");
  }
  ProductConversions conversions;
  conversions.channel_num = channel_num;
  conversions.nu_matrix = nu_matrix;
  for (int slot = 0; slot < channel_num; ++slot) {
    const fs::path& image = first_group.images[slot];
    const MetadataDictionary info = getInfo(image);
    if (kCameraSlots[slot].type == CameraType::kNarrowband) {
      const NarrowbandCalibration record = read_RZ300_xmp(info, slot);
      // Only the reference camera is corrected with the NU matrix, so its plane size comes from
      // the matrix. The other narrowband cameras take theirs from the decoded image.
      const bool with_nu = slot == kReferenceSlot;
      const cv::Size size = with_nu ? nu_matrix.size() : Samples(image).size();
      conversions.narrowband[slot] = PrepareNarrowbandConversion(record, size, with_nu);
    } else {
      // Bayer cameras sit in slots 3 and 4 but are stored from index 0, hence the offset of 3.
      // ConvertCaptureGroup uses the same offset.
      conversions.bayer[slot - 3] = PrepareBayerConversion(read_VK100_xmp(info, slot), image);
    }
  }
  // Has to follow the loop, because the gray-board plane is made with the reference slot's
  // conversion.
  if (gray_board_761nm) AddUniformGrayPlane(conversions, *gray_board_761nm);
  return conversions;
}

// The reference slot's conversion must already be prepared, as it is dereferenced without a check.
// The gray-board image goes through the same conversion and NU matrix as the 761 nm captures, so
// dividing one by the other compares like quantities.
void AddUniformGrayPlane(ProductConversions& conversions, const fs::path& gray_board_761nm) {
  const NarrowbandConversion& reference = *conversions.narrowband[kReferenceSlot];
  const cv::Mat radiance = ConvertNarrowband(Samples(gray_board_761nm), Exposure(gray_board_761nm),
                                             conversions.nu_matrix, reference, gray_board_761nm);
  conversions.uniform_gray = UniformGrayPlaneForProducts(radiance, reference.record);
}

// The reference image is taken by position and then verified by its band key; the other images are
// assigned to slots by band key alone, so their order within the group does not decide which
// conversion they get.
ConvertedGroup ConvertCaptureGroup(const CaptureGroup& group, const ProductConversions& conversions) {
  const int band_count = ProductBandCount(conversions.channel_num);
  if (static_cast<int>(group.images.size()) != conversions.channel_num) {
    throw std::invalid_argument("capture group " + std::to_string(group.index) + " is incomplete");
  }
  const fs::path& image_761 = group.images[kReferenceSlot];
  if (BandKey(image_761.filename().string()) != kCameraSlots[kReferenceSlot].band_key) {
    throw CaptureError(image_761, "",
                       "the second image of a capture group must be the 761 nm image; is a camera's image missing?");
  }
  ConvertedGroup converted;
  converted.reference = ConvertNarrowband(Samples(image_761), Exposure(image_761), conversions.nu_matrix,
                                          *conversions.narrowband[kReferenceSlot], image_761);
  // The division is done before the repair, so radiance_repair works on the final values. An empty
  // plane means that no gray-board image was given.
  if (!conversions.uniform_gray.empty()) cv::divide(converted.reference, conversions.uniform_gray, converted.reference);
  radiance_repair(converted.reference);

  for (std::size_t i = 0; i < group.images.size(); ++i) {
    if (static_cast<int>(i) == kReferenceSlot) continue;
    const fs::path& image = group.images[i];
    const std::optional<int> slot = SlotOfBandKey(BandKey(image.filename().string()));
    // Besides unknown keys this drops a second 761 nm image and, in a 3-image run, images of slots
    // 3 and 4, for which no conversion was prepared. The caller reports the dropped images.
    if (!slot || *slot == kReferenceSlot || *slot >= conversions.channel_num) {
      converted.skipped.push_back(image);
      continue;
    }
    const CameraSlot& camera = kCameraSlots[*slot];
    CameraPlanes planes;
    planes.slot = *slot;
    if (camera.type == CameraType::kNarrowband) {
      cv::Mat plane =
          ConvertNarrowband(Samples(image), Exposure(image), std::nullopt, *conversions.narrowband[*slot], image);
      radiance_repair(plane);
      // This and the band entry below share one pixel buffer, so the repair above applies to both
      // the matched plane and the product band.
      planes.registration_plane = plane;
      planes.bands.emplace_back(ProductBand(camera.product_bands[0], band_count), plane);
    } else {
      BayerRadiance radiance = ConvertBayer(Samples(image), Exposure(image), *conversions.bayer[*slot - 3], image);
      // Pointers let the loop pick a plane by index. Their order must match the camera's
      // product_bands, and product_band_count may not exceed 3.
      cv::Mat* unmixed[] = {&radiance.L1, &radiance.L2, &radiance.L3};
      for (int k = 0; k < camera.product_band_count; ++k) {
        radiance_repair(*unmixed[k]);
        // The index is used without ProductBand because Bayer cameras get this far only in 5-image
        // groups, whose products have all 8 bands.
        planes.bands.emplace_back(camera.product_bands[k], *unmixed[k]);
      }
      // The green plane is in colour units and is matched as it is, unrepaired.
      planes.registration_plane = radiance.G;
    }
    converted.cameras.push_back(std::move(planes));
  }
  return converted;
}

std::array<cv::Matx33d, 5> DefaultSlotMatrices() {
  std::array<cv::Matx33d, 5> matrices;
  // A slot without a default homography starts from the identity, that is, with no shift or
  // distortion assumed.
  for (int slot = 0; slot < 5; ++slot) matrices[slot] = DefaultHomography(slot).value_or(cv::Matx33d::eye());
  return matrices;
}

// The reference features are detected once and matched against every camera. All cameras start
// from the matrices passed in, so one camera's result does not influence another's within the same
// group.
std::vector<CameraRegistration> RegisterCaptureGroup(const ConvertedGroup& group,
                                                     const std::array<cv::Matx33d, 5>& slot_matrices) {
  const ReferenceFeatures reference = DetectReferenceFeatures(group.reference);
  std::vector<CameraRegistration> registrations;
  for (const CameraPlanes& camera : group.cameras) {
    registrations.push_back(
        {camera.slot, img_registration_high(reference, camera.registration_plane, slot_matrices[camera.slot])});
  }
  return registrations;
}

// The stack's size decides the band layout, so it must have 8 entries or the narrowband count. The
// slot matrices must already hold this group's registration results.
void PlaceBands(const ConvertedGroup& group, const std::array<cv::Matx33d, 5>& slot_matrices,
                std::vector<cv::Mat>& band_stack) {
  const int band_count = static_cast<int>(band_stack.size());
  band_stack[ProductBand(kCameraSlots[kReferenceSlot].product_bands[0], band_count)] = AsDouble(group.reference);
  for (const CameraPlanes& camera : group.cameras) {
    for (const auto& [band, plane] : camera.bands) {
      band_stack[band] = AsDouble(WarpToReference(plane, slot_matrices[camera.slot]));
    }
  }
  // Runs over the whole stack, including planes kept from an earlier group. Those are already
  // within 0..1 and do not change.
  for (cv::Mat& plane : band_stack) ClipInPlace(plane);
}

// Values must already lie in 0..1, since anything outside would not fit the 16-bit cast. For
// example 0.5 * 65535 = 32767.5 is a tie and becomes the even 32768.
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

cv::Mat ClippedReflectance(const cv::Mat& clipped_plane, double gray_L, double gray_f) {
  CV_Assert(clipped_plane.type() == CV_64FC1);
  cv::Mat out(clipped_plane.size(), CV_32F);
  for (int row = 0; row < out.rows; ++row) {
    const double* value = clipped_plane.ptr<double>(row);
    float* reflectance = out.ptr<float>(row);
    for (int col = 0; col < out.cols; ++col) {
      // With panel radiance 0.5 and reflectance 0.6, a value of 0.3 gives 0.36, while 0.9 gives
      // 1.08 and is clipped to 1. A NaN, such as 0 divided by a zero panel radiance, fails the
      // comparison below and becomes 0.
      const float r = static_cast<float>(value[col] / gray_L * gray_f);
      reflectance[col] = r > 0 ? (r < 1 ? r : 1) : 0;
    }
  }
  return out;
}

ProductMetadata ReadProductMetadata(const fs::path& image_761nm, int channel_num) {
  const MetadataDictionary info = getInfo(image_761nm);
  ProductMetadata metadata;
  ProductTags& tags = metadata.tags;
  tags.make = OptionalTagText(info, "Make");
  tags.orientation = OptionalTagText(info, "Orientation");
  tags.software = OptionalTagText(info, "Software");
  tags.image_description = ImageDescription(channel_num);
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

  const XmpLineValues lines = ReadXmpLines(info.Xmp());
  // These values are assigned by position, so their order must follow the members of DlsTags. Two
  // swapped values of the same type would still compile.
  metadata.dls = {lines.dls_yaw,           lines.dls_pitch,     lines.dls_roll,
                  lines.relative_altitude, lines.camera_serial, lines.camera_std};
  return metadata;
}

// Goes through write, tag and commit in that order. Every throw leaves before Commit, so an
// unfinished file does not take the target's name.
void WriteTaggedProduct(const fs::path& target, const std::vector<NamedPlane>& bands, SampleType type,
                        const ExifToolCommands& commands, ExifToolSession& exiftool) {
  PartialFile file(target);
  // A bare file name has an empty parent path; "." stands in so that WriteFailureCause gets a real
  // folder.
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  try {
    WriteGeoTiff(file.path(), bands, type);
  } catch (const std::invalid_argument&) {
    // Bad arguments are a caller's mistake, not an output problem, so they pass through without
    // being reworded as OutputError.
    throw;
  } catch (const std::exception& error) {
    throw OutputError(
        target, WriteFailureCause(folder, WithProductName(error.what(), file.path(), target), BytesOf(bands, type)));
  }
  // Absolute, so that no folder name the operator chose can read as an ExifTool option ("-...").
  for (const std::vector<std::string>& command : commands(fs::absolute(file.path()))) {
    // Commands run in the order given, and the first one that fails ends the product without
    // running the rest.
    const ExifToolResult result = exiftool.Execute(command);
    if (!result.success) {
      const std::string message =
          WithProductName(result.error_message.empty() ? result.errors : result.error_message, file.path(), target);
      // The cause falls back in steps: ExifTool's error message, then its error output, then the
      // bare exit status, so it is never blank.
      const std::string cause =
          "ExifTool: " + (message.empty() ? "status " + std::to_string(result.exit_status) : message);
      // ExifTool rewrites the whole file beside itself, so it needs the product's size once more.
      std::error_code ignored;
      const std::uintmax_t size = fs::file_size(file.path(), ignored);
      const std::string worded = WriteFailureCause(folder, cause, ignored ? BytesOf(bands, type) : size);
      // A changed text means WriteFailureCause found a reason in the output folder, such as a full
      // disk. The exception type matters to cal_Image: ProductTagError can be skipped under
      // keep_going, whereas a write failure has to stop the run.
      if (worded != cause) throw OutputError(target, worded);
      throw ProductTagError(target.filename().string() + ": " + cause);
    }
  }
  try {
    file.Commit();
  } catch (const fs::filesystem_error& error) {
    throw OutputError(target, error.code().message());
  }
}

namespace {

// Input that makes one capture group unusable without saying anything about the others: an image that
// does not decode, a tag or XMP line that is missing or bad, a value ExifTool refuses.
bool IsGroupFailure(const std::exception& error) {
  // Exceptions of other types, such as std::invalid_argument or std::bad_alloc, are not tied to
  // one group's input and end the run even with keep_going.
  return dynamic_cast<const CaptureError*>(&error) != nullptr ||
         dynamic_cast<const cv::Exception*>(&error) != nullptr ||
         dynamic_cast<const ProductTagError*>(&error) != nullptr;
}

// `misfiled` must not be empty, because its first entry is quoted. With 3 misfiled groups out of
// 40, the text names the first and adds "2 more of 40".
std::string MisfiledGroupsText(const std::vector<std::string>& misfiled, std::size_t groups) {
  std::string text = "捕获组相机影像缺失或错位: " + misfiled.front();
  if (misfiled.size() > 1) {
    text += " (" + std::to_string(misfiled.size() - 1) + " more of " + std::to_string(groups) +
            " capture groups are misfiled; a missing image shifts every later group)";
  }
  return text;
}

}  // namespace

// The arguments, the group listing and the NU matrix are all checked before the first folder is
// created, so a refusal on any of them leaves the disk untouched. Keep new checks of this kind
// above that point.
ProductsSummary cal_Image(const RadianceProductsRequest& request, ExifToolSession& exiftool, RunReport& report) {
  RequireChannelNum(request.channel_num);
  const int band_count = ProductBandCount(request.channel_num);
  const bool reflectance = request.tif_output_path_f.has_value();
  if (reflectance &&
      (static_cast<int>(request.gray_L.size()) < band_count || static_cast<int>(request.gray_f.size()) < band_count)) {
    throw std::invalid_argument("panel radiance and reflectance need one value per product band");
  }

  // Names first: a folder whose groups hold the wrong cameras is refused before anything is written.
  const PathList listing = request.channel_num == kChannelNum3Band
                               ? getFileName_no_VK100(request.tif_input_path, kRawSuffix)
                               : getFileName_RZ300(request.tif_input_path, kRawSuffix);
  const std::vector<CaptureGroup> listed = GroupCaptures(listing, request.channel_num);
  ProductsSummary summary;
  summary.groups = static_cast<int>(listed.size());
  // Runs parallel to `listed`, so a group's description can be found by its index; `misfiled`
  // holds only the descriptions that exist, for the combined message.
  std::vector<std::optional<std::string>> misfiled_of_group;
  std::vector<std::string> misfiled;
  for (const CaptureGroup& group : listed) {
    misfiled_of_group.push_back(DescribeMisfiledGroup(group, request.channel_num));
    if (misfiled_of_group.back()) misfiled.push_back(*misfiled_of_group.back());
  }
  if (!misfiled.empty() && !request.keep_going) {
    throw CaptureError(request.tif_input_path, "", MisfiledGroupsText(misfiled, listed.size()));
  }

  const NuMatrixCheck nu_matrix = CheckNuMatrixFile(request.NU_input_path);
  if (!nu_matrix.matrix) throw CaptureError(request.NU_input_path, "", "校正矩阵bin文件错误！ " + nu_matrix.problem);

  rzcal::create_directory(request.tif_output_path_L);
  const fs::path log_file = request.tif_output_path_L / "error.log";
  if (reflectance) rzcal::create_directory(*request.tif_output_path_f);
  CopyIntoFolder(request.NU_input_path, request.tif_output_path_L);

  // Records a skipped group in three places: the operator's report, error.log and the summary. It
  // needs the radiance folder to exist already and the group to have at least one image.
  const auto skip = [&](const CaptureGroup& group, const std::string& cause) {
    const std::string first_name = group.images.front().filename().string();
    report.Line("-> " + ProductName(first_name) + " 未生成，已跳过: " + cause);
    write_to_log(CapturePrefix(first_name) + "未处理: " + cause, log_file);
    summary.skipped.push_back(CaptureStem(first_name) + ": " + cause);
  };
  std::vector<const CaptureGroup*> groups;
  for (std::size_t g = 0; g < listed.size(); ++g) {
    // Reached with a misfiled group only under keep_going; otherwise the run was refused above.
    if (misfiled_of_group[g]) {
      skip(listed[g], "捕获组相机影像缺失或错位: " + *misfiled_of_group[g]);
    } else {
      groups.push_back(&listed[g]);
    }
  }
  // Returns before any position list is written. When groups exist but none can be prepared, an
  // empty list is written instead.
  if (groups.empty()) {
    report.Line("-> 未找到原始DN值影像: " + request.tif_input_path.string());
    return summary;
  }

  std::vector<cv::Mat> band_stack(band_count);
  // Gives each band its own zeroed buffer; copies of a single cv::Mat would share pixels. A band
  // whose camera has not yet appeared is therefore written as 0.
  for (cv::Mat& plane : band_stack) plane = cv::Mat::zeros(kNuMatrixRows, kNuMatrixCols, CV_64F);
  std::array<cv::Matx33d, 5> slot_matrices = DefaultSlotMatrices();
  // Records come from the first group; when skipping, from the first whose images can be read.
  std::optional<ProductConversions> prepared;
  std::size_t first = 0;
  while (!prepared && first < groups.size()) {
    try {
      prepared = PrepareProductConversions(*groups[first], *nu_matrix.matrix, std::nullopt, request.channel_num);
    } catch (const std::exception& error) {
      if (!request.keep_going || !IsGroupFailure(error)) throw;
      skip(*groups[first], error.what());
      ++first;
      // Groups skipped here count towards the same total as the main loop. With 4 groups, one
      // skipped gives 25 percent, and the next group then ends at 50.
      ReportProgress(report, static_cast<double>(first) / static_cast<double>(groups.size()) * 100.0);
    }
  }
  if (!prepared) {
    WritePositionList({}, request.position_list_folder);
    return summary;
  }
  ProductConversions& conversions = *prepared;
  // The gray-board image belongs to no group: it stops the run like any other set-up failure.
  if (request.NU_gray_path) {
    AddUniformGrayPlane(conversions, *request.NU_gray_path);
    CopyIntoFolder(*request.NU_gray_path, request.tif_output_path_L);
  }

  const std::vector<std::string> band_names = ProductBandNames(band_count);
  std::vector<std::string> position_lines;
  // Starts at the group that supplied the conversions, as the ones before it have already been
  // reported as skipped.
  for (std::size_t g = first; g < groups.size(); ++g) {
    const CaptureGroup& group = *groups[g];
    const std::string first_name = group.images.front().filename().string();
    const std::string product = ProductName(first_name);
    try {
      // Everything read from the group's files comes first, so a group skipped for its input leaves
      // no trace in the slot matrices or the error log.
      const ConvertedGroup converted = ConvertCaptureGroup(group, conversions);
      const ProductMetadata metadata = ReadProductMetadata(group.images[kReferenceSlot], request.channel_num);
      std::string position_line = PositionListLine(group.images.front());
      for (const fs::path& image : converted.skipped) {
        report.Line("-> " + image.filename().string() + ": 波段名无法识别，已跳过");
      }
      for (const CameraRegistration& registration : RegisterCaptureGroup(converted, slot_matrices)) {
        // Stored whether or not the registration succeeded. After a failure the result holds the
        // fallback matrix, so the camera is still warped, and the next group starts from the same
        // matrix.
        slot_matrices[registration.slot] = registration.result.reference_from_camera;
        report.Detail(RegistrationDetail(product, registration.slot, registration.result));
        if (!registration.result.registered) {
          write_to_log(
              CapturePrefix(first_name) + std::string(kCameraSlots[registration.slot].band_suffix) + "配准精度过低!",
              log_file);
        }
      }
      PlaceBands(converted, slot_matrices, band_stack);

      // Holds the metadata by reference, which is fine because the commands are used only within
      // this iteration. The general tags are written first, the DLS values second, for both
      // products.
      const ExifToolCommands tag_commands = [&metadata](const fs::path& written_file) {
        return std::vector<std::vector<std::string>>{TagWriteArguments(metadata.tags, written_file),
                                                     DlsWriteArguments(metadata.dls, written_file)};
      };
      std::vector<NamedPlane> radiance;
      for (int band = 0; band < band_count; ++band)
        radiance.push_back({QuantiseRadiance(band_stack[band]), band_names[band]});
      WriteTaggedProduct(request.tif_output_path_L / product, radiance, SampleType::kUInt16, tag_commands, exiftool);
      // Counted, and the position line added, once the radiance product is in place. A failure in
      // the reflectance product below does not undo either.
      ++summary.products_written;
      position_lines.push_back(std::move(position_line));

      if (reflectance) {
        std::vector<NamedPlane> planes;
        for (int band = 0; band < band_count; ++band) {
          // Reflectance is computed from the double-precision stack, not from the 16-bit samples
          // just written, so it carries no quantisation error.
          planes.push_back(
              {ClippedReflectance(band_stack[band], request.gray_L[band], request.gray_f[band]), band_names[band]});
        }
        WriteTaggedProduct(*request.tif_output_path_f / product, planes, SampleType::kFloat32, tag_commands, exiftool);
      }
    } catch (const std::exception& error) {
      // The bare throw passes on the original exception with its type intact, so callers can still
      // tell a write failure from bad input.
      if (!request.keep_going || !IsGroupFailure(error)) throw;
      skip(group, error.what());
    }
    ReportProgress(report, static_cast<double>(g + 1) / static_cast<double>(groups.size()) * 100.0);
  }

  // Written once, after the last group. An exception that ends the run earlier leaves the list
  // unwritten, although finished products stay.
  WritePositionList(position_lines, request.position_list_folder);
  return summary;
}

// Has no counterpart to keep_going: the first product that cannot be read, matched to panel values
// or written ends the call, and the products finished before it remain.
void cal_Image_F(const fs::path& tif_input_path, const fs::path& tif_output_path_f, int channel_num,
                 const std::vector<double>& gray_L, const std::vector<double>& gray_f, ExifToolSession& exiftool,
                 RunReport& report) {
  (void)channel_num;  // each product's own band count rules
  rzcal::create_directory(tif_output_path_f);
  const PathList products = getFileName_RZ300_Multi(tif_input_path, kRawSuffix);
  for (std::size_t i = 0; i < products.size(); ++i) {
    const fs::path& product = products[i];
    const std::vector<cv::Mat> bands = ReadGeoTiffBands(product, CV_16U);
    // Panel values pair with bands by position, and surplus values are accepted: a 3-band product
    // given 8 values uses the first three.
    if (bands.size() > gray_L.size() || bands.size() > gray_f.size()) {
      throw std::runtime_error(product.filename().string() + ": " + std::to_string(bands.size()) +
                               " bands, but panel values for " +
                               std::to_string(std::min(gray_L.size(), gray_f.size())));
    }
    std::vector<std::string> descriptions = GeoTiffBandDescriptions(product);
    std::vector<NamedPlane> planes;
    for (std::size_t j = 0; j < bands.size(); ++j) {
      cv::Mat radiance;
      bands[j].convertTo(radiance, CV_32F);
      // Narrowed to float so that the whole calculation below runs in single precision.
      const float panel_radiance = static_cast<float>(gray_L[j]), panel_reflectance = static_cast<float>(gray_f[j]);
      cv::Mat reflectance(radiance.size(), CV_32F);
      for (int row = 0; row < radiance.rows; ++row) {
        const float* r = radiance.ptr<float>(row);
        float* out = reflectance.ptr<float>(row);
        // Undoes the 16-bit scaling first. With panel radiance 0.5 and reflectance 0.6, a sample
        // of 65535 gives 1 / 0.5 * 0.6 = 1.2, which is kept as it is.
        for (int col = 0; col < radiance.cols; ++col) out[col] = r[col] / 65535.0f / panel_radiance * panel_reflectance;
      }
      planes.push_back({reflectance, descriptions[j]});
    }
    // The source path is made absolute and held by value, so a file name starting with "-" cannot
    // be taken for an ExifTool option.
    const ExifToolCommands copy_tags = [source = fs::absolute(product)](const fs::path& written) {
      return std::vector<std::vector<std::string>>{TagCopyArguments(source, written)};
    };
    WriteTaggedProduct(tif_output_path_f / product.filename(), planes, SampleType::kFloat32, copy_tags, exiftool);
    ReportProgress(report, static_cast<double>(i + 1) / static_cast<double>(products.size()) * 100.0);
  }
}

}  // namespace rzcal
