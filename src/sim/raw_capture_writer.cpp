/*
 * Builds one synthetic camera capture in two stages: everything is checked in memory first, then a
 * TIFF is written and tagged on disk. A RawCaptureDescription is the single source for both the
 * EXIF and GPS tags and the XMP packet, which PacketLines gathers one line at a time so that a
 * line's index is its position in the file. WriteRawCapture drives the path: CheckExifAndGps and
 * BuildRawXmpPacket reject bad values, WritePixels stores the samples with libtiff, WriteTags adds
 * the metadata with Exiv2, and the commit comes last. NarrowbandRecordOf and BayerRecordOf turn
 * the same description into the calibration record expected from reading it back.
 */
#include "sim/raw_capture_writer.hpp"

#include <tiffio.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <exiv2/exiv2.hpp>
#include <limits>
#include <memory>
#include <regex>
#include <span>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "capture/calibration.hpp"
#include "capture/xmp_rules.hpp"
#include "core/decimal.hpp"
#include "core/partial_file.hpp"

namespace rzcal {
namespace {

// The order is a0, c1, c2, b0, as NarrowbandRecordOf indexes it.
constexpr std::size_t kNarrowbandRadiometricCount = 4;
// Nine matrix terms a11 to a33, then three values each of c1, c0 and b: 9 + 3 + 3 + 3 = 18, the
// order BayerRecordOf relies on.
constexpr std::size_t kBayerRadiometricCount = 18;
constexpr std::size_t kBayerRawMeasurementCount = 3;
// Same order as the values in raw_measurement, since BuildRawXmpPacket pairs key i with value i.
constexpr std::array<std::string_view, kBayerRawMeasurementCount> kBayerRawMeasurementKeys = {"B", "G", "R"};

std::string Bracketed(std::string_view element) { return "<" + std::string(element) + ">"; }

// Throws std::invalid_argument so that WriteRawCapture can tell a bad description from a write
// failure and put the file name in front.
[[noreturn]] void Refuse(std::string_view element, const std::string& problem) {
  throw std::invalid_argument(Bracketed(element) + ": " + problem);
}

// NaN and infinity are refused here, before formatting, so each number that reaches the packet
// through this function or JoinNumbers is finite.
std::string Number(std::string_view element, double value) {
  if (!std::isfinite(value)) Refuse(element, "value is not a finite number");
  return FormatDecimal(value);
}

// Puts a comma without a space between values. An empty span gives an empty string, so a list that
// must have a certain length needs RequireCount as well.
std::string JoinNumbers(std::string_view element, std::span<const double> values) {
  std::string text;
  for (const double value : values) text += (text.empty() ? "" : ",") + Number(element, value);
  return text;
}

// Markup or a line break would end the element early or shift every later line.
void RequirePlainText(std::string_view element, std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Accepts bytes 0x20 to 0x7E. As each accepted byte is one character, text.size() can later be
    // compared with window sizes that are counted in characters.
    if (byte < 0x20 || byte >= 0x7F || c == '<' || c == '>' || c == '&') {
      Refuse(element, "text \"" + EscapeXmpBytes(text) + "\" must be printable ASCII without <, > and &");
    }
  }
}

// The scalar rule needs the closing "<" within its window, so the value may use all but one character.
void RequireScalarFits(std::string_view element, const std::string& text) {
  // With a window of 20, a text of 19 characters passes and one of 20 is refused.
  if (text.size() >= kScalarWindowChars) {
    Refuse(element, "value \"" + text + "\" has " + std::to_string(text.size()) + " characters; at most " +
                        std::to_string(kScalarWindowChars - 1) + " read back");
  }
}

// Same limit as for scalars, but the window differs from list to list and comes from the caller.
// There is no plain-text check, because the lists passed in are built from formatted numbers,
// commas and fixed keys.
void RequireListFits(std::string_view element, const std::string& text, std::size_t window_chars) {
  if (text.size() >= window_chars) {
    Refuse(element, "list \"" + text + "\" has " + std::to_string(text.size()) + " characters; at most " +
                        std::to_string(window_chars - 1) + " read back");
  }
}

void RequireCount(std::string_view element, std::size_t count, std::size_t expected) {
  if (count != expected) {
    Refuse(element, std::to_string(expected) + " values expected, got " + std::to_string(count));
  }
}

// EXIF "YYYY:MM:DD hh:mm:ss" -> XMP "YYYY-MM-DDThh:mm:ssZ".
std::string XmpTimeStamp(std::string_view what, const std::string& exif_date_time) {
  // Static, so the pattern is compiled once. regex_match must cover the whole string, which fixes
  // its length at 19 and guarantees that the positions overwritten below exist and hold
  // separators.
  static const std::regex kExifDateTime(R"(\d{4}:\d{2}:\d{2} \d{2}:\d{2}:\d{2})");
  if (!std::regex_match(exif_date_time, kExifDateTime)) {
    throw std::invalid_argument(std::string(what) + ": \"" + exif_date_time + "\" is not YYYY:MM:DD hh:mm:ss");
  }
  // "2026:05:14 02:31:07" becomes "2026-05-14T02:31:07Z": positions 4, 7 and 10 change, while the
  // colons of the time at 13 and 16 stay.
  std::string stamp = exif_date_time;
  stamp[4] = '-';
  stamp[7] = '-';
  stamp[10] = 'T';
  return stamp + "Z";
}

// Turns degrees, minutes and seconds with a hemisphere letter into one signed number. 30, 15, 36
// is 30 + 15/60 + 36/3600 = 30.26, and the result is -30.26 when ref equals negative_ref. Every
// other ref counts as positive, which is why CheckExifAndGps limits the letters beforehand.
double SignedDegrees(const std::array<Rational, 3>& dms, const std::string& ref, std::string_view negative_ref,
                     std::string_view tag) {
  try {
    const double degrees = GpsDegrees(std::vector<Rational>(dms.begin(), dms.end()));
    return ref == negative_ref ? -degrees : degrees;
  } catch (const std::invalid_argument& error) {
    // Rethrown as the same type with the tag name in front, so the handler in WriteRawCapture
    // still recognises it as bad input.
    throw std::invalid_argument(std::string(tag) + ": " + error.what());
  }
}

// The pitch of the physical sensor, also for Bayer cameras. BayerRecordOf doubles it because its
// geometry is on phase planes.
double PixelPitchMm(int slot) { return slot == kReferenceSlot ? kPixelPitch761_mm : kPixelPitch_mm; }

// Collects the packet line by line; element lines hold exactly one element each.
class PacketLines {
 public:
  // The index a line gets here is its 0-based line number in the packet, so a line passed in must
  // not contain a line break.
  void Add(std::string line) { lines_.push_back(std::move(line)); }

  // Neither checks nor escapes the text. Callers go through Text, ScalarText or the numeric
  // methods, or check the text themselves first.
  void Element(std::string_view element, std::string_view text) {
    Add("   <" + std::string(element) + ">" + std::string(text) + "</" + std::string(element) + ">");
  }
  // For text that is not cut out with a window, so its length is not limited.
  void Text(std::string_view element, std::string_view text) {
    RequirePlainText(element, text);
    Element(element, text);
  }
  void Value(std::string_view element, double value) { Element(element, Number(element, value)); }
  void Values(std::string_view element, std::span<const double> values) {
    Element(element, JoinNumbers(element, values));
  }

  // Elements the readers cut out with the scalar or list rule.
  void ScalarText(std::string_view element, const std::string& text) {
    // Runs before the length check, whose byte count equals the character count only for plain
    // ASCII.
    RequirePlainText(element, text);
    RequireScalarFits(element, text);
    Element(element, text);
  }
  void ScalarValue(std::string_view element, double value) { ScalarText(element, Number(element, value)); }
  // The joined text is measured, not the number of values: the same list may fit with short
  // numbers and overflow with long ones.
  void ListValues(std::string_view element, std::span<const double> values, std::size_t window_chars) {
    const std::string text = JoinNumbers(element, values);
    RequireListFits(element, text, window_chars);
    Element(element, text);
  }

  // Guards the line numbers the readers rely on against an edit of the layout above.
  void ExpectOnLine(int line, std::string_view element) const {
    // The closing bracket is part of the search text, so "<Camera:STD>" does not match the line of
    // "<Camera:STDIrradianceGain>".
    const std::string tag = Bracketed(element);
    // The size test comes first so that a packet that is too short is reported instead of being
    // indexed past its end. A mismatch is a std::logic_error because the layout in the code is
    // wrong, not the input; the invalid_argument handler in WriteRawCapture lets it through
    // unchanged.
    if (line >= static_cast<int>(lines_.size()) || lines_[line].find(tag) == std::string::npos) {
      throw std::logic_error("XMP layout: " + tag + " is not on line " + std::to_string(line));
    }
  }

  // Puts "\n" between lines and none after the last, so splitting at "\n" gives back exactly the
  // collected lines.
  std::string Joined() const {
    std::string packet;
    for (const std::string& line : lines_) packet += (packet.empty() ? "" : "\n") + line;
    return packet;
  }

 private:
  std::vector<std::string> lines_;
};

// TIFF stores an unsigned rational as two 32-bit integers. SetRationals casts both parts without a
// test and depends on this range check. A zero numerator is allowed, a zero denominator is not.
void CheckRational(const Rational& value, std::string_view tag) {
  constexpr std::int64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (value.numerator < 0 || value.numerator > kMax || value.denominator <= 0 || value.denominator > kMax) {
    throw std::invalid_argument(std::string(tag) + ": " + std::to_string(value.numerator) + "/" +
                                std::to_string(value.denominator) + " is not an unsigned rational");
  }
}

// TIFF text ends at a NUL, so an embedded one would split the value when it is read back.
void CheckExifText(const std::string& text, std::string_view tag) {
  if (text.find('\0') != std::string::npos) throw std::invalid_argument(std::string(tag) + ": text holds a NUL");
}

// Checks what SetTags later writes without further tests, and runs before a file is created. Each
// error names the EXIF or GPS tag rather than the struct member.
void CheckExifAndGps(const RawCaptureDescription& description) {
  const RawExifTags& exif = description.exif;
  CheckExifText(exif.make, "Make");
  CheckExifText(exif.software, "Software");
  // Called for its format check alone; the converted stamp is dropped. DateTime does not appear in
  // the XMP packet, so this is where its format is tested.
  XmpTimeStamp("DateTime", exif.date_time);
  XmpTimeStamp("DateTimeOriginal", exif.date_time_original);
  // The tag is stored as bare bytes without a terminator, so the string length becomes the stored
  // count.
  if (exif.exif_version.size() != 4) throw std::invalid_argument("ExifVersion: four characters expected");
  CheckRational(exif.exposure_time_s, "ExposureTime");
  CheckRational(exif.f_number, "FNumber");
  CheckRational(exif.focal_length_mm, "FocalLength");

  const RawGpsTags& gps = description.gps;
  if (gps.latitude_ref != "N" && gps.latitude_ref != "S") {
    throw std::invalid_argument("GPSLatitudeRef: N or S expected");
  }
  if (gps.longitude_ref != "E" && gps.longitude_ref != "W") {
    throw std::invalid_argument("GPSLongitudeRef: E or W expected");
  }
  if (gps.altitude_ref > 1) throw std::invalid_argument("GPSAltitudeRef: 0 or 1 expected");
  for (const Rational& part : gps.latitude_dms) CheckRational(part, "GPSLatitude");
  for (const Rational& part : gps.longitude_dms) CheckRational(part, "GPSLongitude");
  CheckRational(gps.altitude_m, "GPSAltitude");
}

// ---- TIFF writing ----

int CollectTiffError(TIFF*, void* user_data, const char* module, const char* format, va_list arguments) {
  // vsnprintf cuts a longer message at 511 characters and still terminates it.
  char message[512];
  std::vsnprintf(message, sizeof message, format, arguments);
  // user_data is the string WritePixels registered along with this handler. Several messages are
  // joined with "; ", so an early cause is not overwritten by the errors that follow from it.
  auto& collected = *static_cast<std::string*>(user_data);
  if (!collected.empty()) collected += "; ";
  collected += (module != nullptr ? std::string(module) + ": " : std::string()) + message;
  return 1;  // handled: keep libtiff's default handler off the console
}

// Writes the samples and the tags that describe their layout; WriteTags adds the rest afterwards.
// Expects a CV_16UC1 image, which WriteRawCapture has checked, because rows are read as 16-bit
// values.
void WritePixels(const std::filesystem::path& file, const cv::Mat& pixels) {
  // Declared before the TIFF handle and so destroyed after it: closing the file can still report
  // an error into this string.
  std::string error;
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(options, &CollectTiffError, &error);
  // The handle closes the file on every way out, including a throw from fail, and does nothing
  // when opening returned null.
  std::unique_ptr<TIFF, decltype(&TIFFClose)> tiff(TIFFOpenExt(file.c_str(), "w", options), &TIFFClose);
  // libtiff has copied the options by the time TIFFOpenExt returns, so they can be freed whether
  // or not the open succeeded.
  TIFFOpenOptionsFree(options);
  // Holds error by reference, so the exception carries whatever libtiff has reported up to the
  // moment of the call.
  const auto fail = [&](const std::string& what) {
    throw std::runtime_error("cannot write pixels: " + what + (error.empty() ? "" : " (" + error + ")"));
  };
  if (!tiff) fail("cannot create the file");

  const auto rows = static_cast<std::uint32_t>(pixels.rows);
  const auto cols = static_cast<std::uint32_t>(pixels.cols);
  // Every one of these fields is an integer that libtiff reads as one int-sized argument.
  const std::pair<std::uint32_t, std::uint32_t> fields[] = {
      {TIFFTAG_IMAGEWIDTH, cols},
      {TIFFTAG_IMAGELENGTH, rows},
      {TIFFTAG_BITSPERSAMPLE, 16},
      {TIFFTAG_SAMPLESPERPIXEL, 1},
      {TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT},
      {TIFFTAG_COMPRESSION, COMPRESSION_NONE},
      {TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK},
      {TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG},
      {TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH},
      {TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff.get(), 0)},
  };
  // All layout tags must be set before the first scanline, since libtiff fixes the image layout
  // when writing starts.
  for (const auto& [tag, value] : fields) {
    if (!TIFFSetField(tiff.get(), tag, value)) fail("cannot set TIFF tag " + std::to_string(tag));
  }
  // Kept out of the table above because these tags are passed as floating-point arguments, and a
  // variadic call does not convert an integer to double.
  if (!TIFFSetField(tiff.get(), TIFFTAG_XRESOLUTION, 72.0) || !TIFFSetField(tiff.get(), TIFFTAG_YRESOLUTION, 72.0)) {
    fail("cannot set the resolution");
  }

  // libtiff takes a writable row buffer, and the Mat may be a view with gaps between rows.
  std::vector<std::uint16_t> row(cols);
  for (std::uint32_t r = 0; r < rows; ++r) {
    const auto* source = pixels.ptr<std::uint16_t>(static_cast<int>(r));
    // Copies just the cols samples of this row, leaving out any padding that follows them in the
    // Mat.
    row.assign(source, source + cols);
    if (TIFFWriteScanline(tiff.get(), row.data(), r, 0) < 0) fail("row " + std::to_string(r) + " failed");
  }
  // TIFFClose returns nothing, so data still buffered is flushed here, where a failure can be
  // noticed and thrown.
  if (!TIFFFlush(tiff.get())) fail("cannot flush the file");
}

// ---- Tags ----

void SetAscii(Exiv2::ExifData& exif, const char* key, const std::string& text) {
  Exiv2::AsciiValue value;
  value.read(text);  // unlike the constructor, adds the terminating NUL that TIFF text needs
  // The entry is created if it is missing and overwritten otherwise. setValue stores a clone, so
  // the local value may go out of scope; the other setters rely on the same behaviour.
  exif[key].setValue(&value);
}

void SetShort(Exiv2::ExifData& exif, const char* key, std::uint16_t number) {
  Exiv2::UShortValue value;
  value.value_.push_back(number);
  exif[key].setValue(&value);
}

void SetLong(Exiv2::ExifData& exif, const char* key, std::uint32_t number) {
  Exiv2::ULongValue value;
  value.value_.push_back(number);
  exif[key].setValue(&value);
}

// Writes one rational or several under one key: one for an exposure time, three for degrees,
// minutes and seconds. The casts to 32 bits lose nothing because CheckRational has limited both
// parts.
void SetRationals(Exiv2::ExifData& exif, const char* key, std::span<const Rational> rationals) {
  Exiv2::URationalValue value;
  for (const Rational& rational : rationals) {
    value.value_.emplace_back(static_cast<std::uint32_t>(rational.numerator),
                              static_cast<std::uint32_t>(rational.denominator));
  }
  exif[key].setValue(&value);
}

// The type is passed in because some tags are declared as undefined and others as unsigned byte,
// though both hold raw bytes.
void SetBytes(Exiv2::ExifData& exif, const char* key, Exiv2::TypeId type, std::span<const std::uint8_t> bytes) {
  Exiv2::DataValue value(type);
  value.read(bytes.data(), static_cast<long>(bytes.size()));
  exif[key].setValue(&value);
}

// The middle part of each key picks the directory: Image for the base one, Photo for the EXIF
// sub-directory, GPSInfo for the GPS one. Values go in unchecked, so CheckExifAndGps must have
// run.
void SetTags(Exiv2::ExifData& exif, const RawCaptureDescription& description) {
  const RawExifTags& tags = description.exif;
  SetAscii(exif, "Exif.Image.Make", tags.make);
  SetShort(exif, "Exif.Image.Orientation", tags.orientation);
  SetAscii(exif, "Exif.Image.Software", tags.software);
  SetAscii(exif, "Exif.Image.DateTime", tags.date_time);
  SetShort(exif, "Exif.Image.BlackLevel", tags.black_level);

  SetRationals(exif, "Exif.Photo.ExposureTime", std::span(&tags.exposure_time_s, 1));
  SetRationals(exif, "Exif.Photo.FNumber", std::span(&tags.f_number, 1));
  SetLong(exif, "Exif.Photo.ISOSpeed", tags.iso_speed);
  // Going through bytes keeps exactly the four characters; SetAscii would add a NUL and make the
  // count five.
  const auto* version = reinterpret_cast<const std::uint8_t*>(tags.exif_version.data());
  SetBytes(exif, "Exif.Photo.ExifVersion", Exiv2::undefined, std::span(version, tags.exif_version.size()));
  SetAscii(exif, "Exif.Photo.DateTimeOriginal", tags.date_time_original);
  SetShort(exif, "Exif.Photo.MeteringMode", tags.metering_mode);
  SetRationals(exif, "Exif.Photo.FocalLength", std::span(&tags.focal_length_mm, 1));
  SetShort(exif, "Exif.Photo.ExposureMode", tags.exposure_mode);
  SetShort(exif, "Exif.Photo.FocalLengthIn35mmFilm", tags.focal_length_in_35mm_film_mm);

  const RawGpsTags& gps = description.gps;
  SetBytes(exif, "Exif.GPSInfo.GPSVersionID", Exiv2::unsignedByte, gps.version_id);
  SetAscii(exif, "Exif.GPSInfo.GPSLatitudeRef", gps.latitude_ref);
  SetRationals(exif, "Exif.GPSInfo.GPSLatitude", gps.latitude_dms);
  SetAscii(exif, "Exif.GPSInfo.GPSLongitudeRef", gps.longitude_ref);
  SetRationals(exif, "Exif.GPSInfo.GPSLongitude", gps.longitude_dms);
  SetBytes(exif, "Exif.GPSInfo.GPSAltitudeRef", Exiv2::unsignedByte, std::span(&gps.altitude_ref, 1));
  SetRationals(exif, "Exif.GPSInfo.GPSAltitude", std::span(&gps.altitude_m, 1));
}

// Opens the file afresh and takes the bytes of the XMP tag itself, so the result is what was
// stored and not a re-serialised form. A missing tag gives an empty string, which cannot equal a
// built packet.
std::string StoredXmpPacket(const std::filesystem::path& file) {
  Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(file.string());
  image->readMetadata();
  const auto found = image->exifData().findKey(Exiv2::ExifKey("Exif.Image.XMLPacket"));
  if (found == image->exifData().end()) return {};
  std::string bytes(found->size(), '\0');
  // The byte order argument is required by the call but has no effect on single-byte data.
  if (!bytes.empty()) found->copy(reinterpret_cast<Exiv2::byte*>(bytes.data()), Exiv2::littleEndian);
  return bytes;
}

void WriteTags(const std::filesystem::path& file, const RawCaptureDescription& description,
               const std::string& xmp_packet) {
  try {
    Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(file.string());
    // Loads the tags WritePixels has stored, so that SetTags adds to them.
    image->readMetadata();
    SetTags(image->exifData(), description);
    // From the packet as given: the readers count characters and lines, so the XMP toolkit must not
    // re-serialise it.
    image->setXmpPacket(xmp_packet);
    image->writeXmpFromPacket(true);
    image->writeMetadata();
  } catch (const Exiv2::AnyError& error) {
    throw std::runtime_error(std::string("cannot write tags: ") + error.what());
  }
  // Compared byte for byte, as one changed character or line break could move a value out of its
  // window or off its line. It runs before the commit, so a mismatch keeps the file from
  // appearing.
  if (StoredXmpPacket(file) != xmp_packet) throw std::runtime_error("the stored XMP packet differs from the one built");
}

// Fills the fields that both record types have under the same names; the callers add their own
// radiometric terms. The pitch is in millimetres per pixel of the grid on which the camera's
// geometry is given.
template <typename Record>
Record RecordCommonFields(const RawCaptureDescription& d, double pitch) {
  const RawCameraXmp& c = d.camera;
  Record r;
  // Seconds to milliseconds: 0.001 becomes 1.
  r.t0 = c.std_exposure_time_s * 1000;
  r.g0 = c.std_gain;
  r.DN_black = d.exif.black_level;
  r.x0 = c.vignetting_center_px[0];
  r.y0 = c.vignetting_center_px[1];
  // Pointers let the array be copied in a loop, so their order must match the stored k0 to k6.
  double* k[] = {&r.k0, &r.k1, &r.k2, &r.k3, &r.k4, &r.k5, &r.k6};
  for (int i = 0; i < 7; ++i) *k[i] = c.vignetting_polynomial[i];
  // Millimetres divided by millimetres per pixel give pixels. The distortion terms below are
  // copied unchanged, in the order k1, k2, k3, p1, p2.
  r.C_pixel = c.focal_length_mm / pitch;
  r.cx = c.principal_point_mm[0] / pitch;
  r.cy = c.principal_point_mm[1] / pitch;
  r.k1_pixel = c.distortion[0];
  r.k2_pixel = c.distortion[1];
  r.k3_pixel = c.distortion[2];
  r.p1_pixel = c.distortion[3];
  r.p2_pixel = c.distortion[4];
  return r;
}

}  // namespace

// Reads four radiometric values by index without testing the count; BuildRawXmpPacket is where the
// length is enforced.
NarrowbandCalibration NarrowbandRecordOf(const RawCaptureDescription& d) {
  const RawCameraXmp& c = d.camera;
  auto r = RecordCommonFields<NarrowbandCalibration>(d, c.slot == kReferenceSlot ? kPixelPitch761_mm : kPixelPitch_mm);
  r.a0 = c.radiometric_calibration[0];
  r.c1 = c.radiometric_calibration[1];
  r.c2 = c.radiometric_calibration[2];
  r.b0 = c.radiometric_calibration[3];
  return r;
}

BayerCalibration BayerRecordOf(const RawCaptureDescription& d) {
  // One phase-plane pixel spans two mosaic pixels, 1280 / 640 = 2, so the pitch doubles and a
  // focal length in millimetres comes out as half as many pixels.
  auto r = RecordCommonFields<BayerCalibration>(d, 2 * kPixelPitch_mm);
  // The stored order: the matrix row by row at indices 0 to 8, then c1 from 9, c0 from 12 and b
  // from 15, each as blue, green, red. Swapping two pointers would mix up channels without any
  // error.
  double* radiometric[] = {&r.a11, &r.a12, &r.a13, &r.a21, &r.a22, &r.a23, &r.a31, &r.a32, &r.a33,
                           &r.c1B, &r.c1G, &r.c1R, &r.c0B, &r.c0G, &r.c0R, &r.bB,  &r.bG,  &r.bR};
  for (int i = 0; i < 18; ++i) *radiometric[i] = d.camera.radiometric_calibration[i];
  return r;
}

// Starts from the struct defaults, which describe the 761 nm camera, and overrides what differs
// for the slot. A field not set in a case keeps its default, such as the distortion of slots 0 and
// 2.
RawCaptureDescription DefaultRawCaptureDescription(int slot) {
  if (slot < 0 || slot >= static_cast<int>(kCameraSlots.size())) {
    throw std::invalid_argument("camera slot " + std::to_string(slot) + " is not 0 to 4");
  }
  RawCaptureDescription description;
  RawCameraXmp& camera = description.camera;
  RawExifTags& exif = description.exif;
  camera.slot = slot;
  camera.band_name = std::string(kCameraSlots[slot].band_suffix);

  switch (slot) {
    case 0:
    case 2: {
      // The 750 and 778 nm cameras share the Bayer cameras' 1280 x 1080 sensor and small pixels.
      const bool is_750 = slot == 0;
      camera.serial = is_750 ? "RZN750-00315" : "RZN778-00322";
      camera.central_wavelengths_nm = {is_750 ? 750.0 : 778.0};
      camera.bandwidths_fwhm_nm = {is_750 ? 2.0 : 2.5};
      camera.radiometric_calibration = is_750 ? std::vector<double>{50127.25, 0.9912, 0.0087, 9.75}
                                              : std::vector<double>{45531.5, 0.9794, 0.0151, 14.25};
      // Column, then row, slightly off the image centre. For 1080 columns and 1280 rows counted
      // from 1, the centre is 540.5, 640.5.
      camera.vignetting_center_px =
          is_750 ? std::array<double, 2>{541.25, 638.75} : std::array<double, 2>{539.5, 641.25};
      camera.vignetting_polynomial = {1, 0, 0.000000045, 0, 0.00000000000005, 0, 0};
      camera.focal_length_mm = 4.2;
      camera.principal_point_mm = {1.458, 1.728};
      camera.rig_relatives_deg =
          is_750 ? std::array<double, 3>{0.12, -0.35, 0.08} : std::array<double, 3>{-0.21, 0.17, -0.05};
      camera.rig_translations_m = is_750 ? std::array<double, 3>{-0.028, 0, 0} : std::array<double, 3>{0.028, 0, 0};
      // 42/10 is the 4.2 mm given to the camera above. The XMP packet and the EXIF tag hold
      // separate copies, so both need changing together.
      exif.focal_length_mm = {42, 10};
      exif.focal_length_in_35mm_film_mm = 40;
      description.dls.raw_measurement = {is_750 ? 1790.25 : 1712.75};
      description.dls.spectral_irradiance_w_m2_nm = {is_750 ? 1.1250 : 1.0375};
      break;
    }
    case 3:
    case 4: {
      // Bayer geometry is given on the 640 x 540 phase planes of the 1280 x 1080 mosaic.
      const bool is_vnir01 = slot == 3;
      camera.serial = is_vnir01 ? "VKB-01-00458" : "VKB-02-00461";
      // The two Bayer cameras have two and three bands, yet both have three DLS values further
      // down: those follow the B, G and R channels, not the wavelengths.
      camera.central_wavelengths_nm = is_vnir01 ? std::vector<double>{450, 720} : std::vector<double>{555, 660, 840};
      camera.bandwidths_fwhm_nm = is_vnir01 ? std::vector<double>{40, 30} : std::vector<double>{30, 25, 40};
      // clang-format off
      camera.radiometric_calibration = {
          is_vnir01 ? 28450.25 : 27995.5, 3120.5, 812.375,  // a11 ... a33: how the blue, green and red
          4210.75, 30115.875, 2280.5,                       // pixels each see the three bands
          640.125, 3905.625, 26780.25,
          1.021, 0.987, 1.004,   // c1B, c1G, c1R
          -12.5, -8.25, -10.75,  // c0B, c0G, c0R
          3.5, 2.75, 4.125};     // bB, bG, bR
      // clang-format on
      camera.vignetting_center_px = {270.5, 320.5};
      camera.vignetting_polynomial = {1, 0, 0.00000021, 0, 0.0000000000011, 0, 0};
      camera.focal_length_mm = 4.2;
      // The same millimetres as for the narrowband cameras with this sensor, because splitting the
      // mosaic changes the pixel size and not the physical position.
      camera.principal_point_mm = {1.458, 1.728};
      camera.distortion = {-0.1012, 0.0876, -0.0154, 0.00022, 0.00035};
      camera.rig_relatives_deg =
          is_vnir01 ? std::array<double, 3>{0.31, 0.22, -0.14} : std::array<double, 3>{-0.27, -0.19, 0.11};
      camera.rig_translations_m = is_vnir01 ? std::array<double, 3>{0, -0.032, 0} : std::array<double, 3>{0, 0.032, 0};
      // The EXIF tags below repeat this setting: 1/2000 s is 0.0005 s, and ISO 150 is 100 times
      // the gain. The struct defaults pair up likewise, with 1/1250 s for 0.0008 s and ISO 200 for
      // gain 2.
      camera.exposure_time_s = 0.0005;
      camera.gain = 1.5;
      exif.black_level = 3200;
      exif.exposure_time_s = {1, 2000};
      exif.iso_speed = 150;
      exif.f_number = {28, 10};
      exif.focal_length_mm = {42, 10};
      exif.focal_length_in_35mm_film_mm = 40;
      description.dls.raw_measurement = {1523.25, 2210.5, 1987.75};
      description.dls.spectral_irradiance_w_m2_nm = {1.3125, 1.4375, 1.25};
      break;
    }
    default:
      break;  // the 761 nm camera: the struct defaults
  }
  return description;
}

// Validates first, then adds the lines in their fixed order. Inserting, removing or moving an
// element shifts those after it, and the checks at the end throw if one that is read by number has
// moved.
std::string BuildRawXmpPacket(const RawCaptureDescription& description) {
  const RawCameraXmp& camera = description.camera;
  const RawDlsXmp& dls = description.dls;
  // Must come before the slot is used as an index below; a description filled in by hand has not
  // passed the check in DefaultRawCaptureDescription.
  if (camera.slot < 0 || camera.slot >= static_cast<int>(kCameraSlots.size())) {
    throw std::invalid_argument("camera slot " + std::to_string(camera.slot) + " is not 0 to 4");
  }
  const bool is_bayer = kCameraSlots[camera.slot].type == CameraType::kBayer;
  if (camera.bandwidths_fwhm_nm.size() != camera.central_wavelengths_nm.size()) {
    Refuse("Camera:WavelengthFWHM", "one bandwidth per central wavelength expected");
  }
  RequireCount("Orvanel:RadiometricCalibration_NM", camera.radiometric_calibration.size(),
               is_bayer ? kBayerRadiometricCount : kNarrowbandRadiometricCount);
  RequireCount("DLS:RawMeasurement", dls.raw_measurement.size(), is_bayer ? kBayerRawMeasurementCount : 1);
  // Measured against raw_measurement, whose length has just been checked, so the irradiance list
  // has one value for narrowband and three for Bayer.
  RequireCount("DLS:SpectralIrradiance", dls.spectral_irradiance_w_m2_nm.size(), dls.raw_measurement.size());
  const std::string time_stamp = XmpTimeStamp("DateTimeOriginal", description.exif.date_time_original);
  const RawGpsTags& gps = description.gps;
  CheckRational(gps.altitude_m, "GPSAltitude");
  // Reference 1 means below sea level. 13025/100 gives 130.25, or -130.25 with reference 1.
  const double altitude_m = (gps.altitude_ref == 1 ? -1 : 1) * ToDouble(gps.altitude_m);

  PacketLines packet;
  packet.Add("<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>");
  packet.Add("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">");
  packet.Add(" <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">");
  packet.Add("  <rdf:Description rdf:about=\"\"");
  packet.Add("    xmlns:Camera=\"http://ns.orvanel.example/camera/1.0/\"");
  packet.Add("    xmlns:Orvanel=\"http://ns.orvanel.example/calibration/1.0/\"");
  packet.Add("    xmlns:DLS=\"http://ns.orvanel.example/dls/1.0/\">");

  packet.Text("Camera:Model", is_bayer ? "VK100" : "RZ300");
  packet.Text("Camera:BandName", camera.band_name);
  packet.Values("Camera:CentralWavelength", camera.central_wavelengths_nm);
  packet.Values("Camera:WavelengthFWHM", camera.bandwidths_fwhm_nm);
  packet.Value("Camera:RigCameraIndex", camera.slot);
  packet.Value("Camera:RigCameraCount", static_cast<double>(kCameraSlots.size()));
  packet.Value("Camera:RigReferenceIndex", kReferenceSlot);
  packet.Text("Camera:CaptureId", camera.capture_id);
  packet.Value("Camera:CaptureNumber", camera.capture_number);
  packet.Text("Camera:FlightId", camera.flight_id);
  packet.Value("Camera:TriggerMethod", 2);  // timer
  packet.Text("Camera:TimeStamp", time_stamp);
  packet.Text("Camera:FirmwareVersion", "2.4.1");
  packet.Text("Camera:HardwareVersion", "C");
  packet.Value("Camera:PixelPitch", PixelPitchMm(camera.slot));
  packet.Text("Camera:CFAPattern", is_bayer ? "BGGR" : "none");
  packet.Value("Camera:BitsPerSample", 16);
  packet.Value("Camera:SensorTemperature", camera.sensor_temperature_c);
  packet.Value("Camera:BoardTemperature", camera.board_temperature_c);
  packet.Text("Camera:ShutterType", "global");
  packet.Text("Camera:FocusMode", "fixed");
  packet.Text("Camera:Serial", camera.serial);
  packet.ScalarText("Camera:STD", camera.std_name);

  packet.ScalarValue("Camera:STDIrradianceExposureTime", camera.std_exposure_time_s);
  packet.ScalarValue("Camera:STDIrradianceGain", camera.std_gain);
  packet.ScalarValue("Camera:IrradianceExposureTime", camera.exposure_time_s);
  packet.ScalarValue("Camera:IrradianceGain", camera.gain);
  // Taken from the EXIF tags, so the packet and the BlackLevel tag agree.
  packet.Value("Camera:BlackLevel", description.exif.black_level);
  packet.Value("Camera:SaturationLevel", 65535);
  packet.Text("Orvanel:CalibrationDate", "2025-11-03");
  packet.Value("Orvanel:CalibrationVersion", 3);
  packet.Value("Orvanel:CalibrationTemperature", 25);
  // Eighteen numbers need more room than four, so the Bayer list has a window of its own.
  packet.ListValues("Orvanel:RadiometricCalibration_NM", camera.radiometric_calibration,
                    is_bayer ? kBayerRadiometricWindowChars : kShortListWindowChars);
  packet.ListValues("Camera:VignettingCenter_NM", camera.vignetting_center_px, kShortListWindowChars);
  packet.ListValues("Camera:VignettingPolynomial_NM", camera.vignetting_polynomial, kLongListWindowChars);
  packet.ScalarValue("Camera:PerspectiveFocalLength", camera.focal_length_mm);
  packet.Text("Camera:PerspectiveFocalLengthUnits", "mm");
  packet.ListValues("Camera:PrincipalPoint", camera.principal_point_mm, kShortListWindowChars);
  packet.ListValues("Camera:PerspectiveDistortion", camera.distortion, kLongListWindowChars);
  packet.Values("Camera:RigRelatives", camera.rig_relatives_deg);
  packet.Values("Camera:RigTranslations", camera.rig_translations_m);
  packet.Value("Camera:Yaw", camera.yaw_deg);
  packet.Value("Camera:Pitch", camera.pitch_deg);
  packet.Value("Camera:Roll", camera.roll_deg);
  packet.Value("Camera:GPSXYAccuracy", 1.2);
  packet.Value("Camera:GPSZAccuracy", 2.5);
  packet.Value("Camera:GroundSpeed", 8.5);

  packet.Text("DLS:Serial", dls.serial);
  packet.Text("DLS:FirmwareVersion", "1.3.0");
  packet.Text("DLS:TimeStamp", time_stamp);
  packet.Values("DLS:CenterWavelength", camera.central_wavelengths_nm);
  packet.Values("DLS:Bandwidth", camera.bandwidths_fwhm_nm);
  packet.Value("DLS:ExposureTime", dls.exposure_time_s);
  packet.ScalarValue("DLS:Gain", dls.gain);
  packet.Value("DLS:SampleCount", 8);
  packet.Value("DLS:SensorTemperature", dls.sensor_temperature_c);
  // Both branches add a single line, which keeps the line numbers that follow the same for the two
  // camera types.
  if (is_bayer) {
    std::string items;
    for (std::size_t i = 0; i < kBayerRawMeasurementCount; ++i) {
      // Builds text such as "B:1523.25,G:2210.5,R:1987.75". The keys make it more than a plain
      // number list, so the window check and Element are called directly instead of ListValues.
      items += (i == 0 ? "" : ",") + std::string(kBayerRawMeasurementKeys[i]) + ":" +
               Number("DLS:RawMeasurement", dls.raw_measurement[i]);
    }
    RequireListFits("DLS:RawMeasurement", items, kBayerRawMeasurementWindowChars);
    packet.Element("DLS:RawMeasurement", items);
  } else {
    packet.ScalarValue("DLS:RawMeasurement", dls.raw_measurement[0]);
  }
  packet.Value("DLS:DarkMeasurement", 12);
  packet.Values("DLS:SpectralIrradiance", dls.spectral_irradiance_w_m2_nm);
  packet.Text("DLS:IrradianceUnit", "W/m2/nm");
  packet.Value("DLS:Latitude", SignedDegrees(gps.latitude_dms, gps.latitude_ref, "S", "GPSLatitude"));
  packet.Value("DLS:Longitude", SignedDegrees(gps.longitude_dms, gps.longitude_ref, "W", "GPSLongitude"));
  packet.Text("DLS:GPSFixType", "3D");
  packet.Value("DLS:SatelliteCount", 14);
  packet.Value("DLS:HorizontalDilution", 0.8);
  packet.Text("DLS:AttitudeSource", "IMU");
  packet.Text("DLS:AttitudeFrame", "NED");
  packet.Value("DLS:AttitudeAccuracy", 0.5);
  // Yaw, pitch and roll are read both by line number and with the scalar rule.
  packet.ScalarValue("DLS:Yaw", dls.yaw_deg);
  packet.ScalarValue("DLS:Pitch", dls.pitch_deg);
  packet.ScalarValue("DLS:Roll", dls.roll_deg);
  packet.Value("DLS:Altitude", altitude_m);
  packet.Value("DLS:RelativeAltitude", dls.relative_altitude_m);
  // Derived, so the three altitudes stay consistent: 130.25 - 100.25 = 30 with the defaults.
  packet.Value("DLS:TakeoffAltitude", altitude_m - dls.relative_altitude_m);

  packet.Add("  </rdf:Description>");
  packet.Add(" </rdf:RDF>");
  packet.Add("</x:xmpmeta>");
  packet.Add("<?xpacket end=\"w\"?>");

  // Checked on every packet built, so a shifted layout fails here and not later as a wrong value
  // in a reader.
  packet.ExpectOnLine(kCameraSerialLine, "Camera:Serial");
  packet.ExpectOnLine(kCameraStdLine, "Camera:STD");
  packet.ExpectOnLine(kDlsYawLine, "DLS:Yaw");
  packet.ExpectOnLine(kDlsPitchLine, "DLS:Pitch");
  packet.ExpectOnLine(kDlsRollLine, "DLS:Roll");
  packet.ExpectOnLine(kRelativeAltitudeLine, "DLS:RelativeAltitude");
  return packet.Joined();
}

void WriteRawCapture(const std::filesystem::path& path, const cv::Mat& pixels,
                     const RawCaptureDescription& description) {
  const std::string file = "\"" + path.string() + "\"";
  std::string xmp_packet;
  try {
    // The type is checked as well as the size, because WritePixels reads the rows as 16-bit
    // samples without looking at the type.
    if (pixels.empty() || pixels.type() != CV_16UC1) {
      throw std::invalid_argument("pixels must be a non-empty CV_16UC1 image");
    }
    // Runs before the packet is built, so the hemisphere letters and altitude reference are known
    // to be valid when they decide signs.
    CheckExifAndGps(description);
    xmp_packet = BuildRawXmpPacket(description);
  } catch (const std::invalid_argument& error) {
    throw std::invalid_argument("raw capture " + file + ": " + error.what());
  }

  // Created after all input checks, so a bad description or image is refused before any file is
  // touched.
  PartialFile partial(path);
  try {
    // WritePixels closes its TIFF handle on return, which must happen before Exiv2 opens the same
    // file to add tags. The commit comes last, after WriteTags has compared the stored packet.
    WritePixels(partial.path(), pixels);
    WriteTags(partial.path(), description, xmp_packet);
    partial.Commit();
  } catch (const std::exception& error) {
    // Whatever was thrown becomes a std::runtime_error here, so callers can tell a failed write
    // from the std::invalid_argument of bad input.
    throw std::runtime_error("cannot write raw capture " + file + ": " + error.what());
  }
}

}  // namespace rzcal
