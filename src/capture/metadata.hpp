#pragma once

// The metadata dictionary of a raw TIFF: every tag of its first image directory and of its EXIF
// sub-directory (the sub-directory wins when a tag stands in both) under its standard tag name, or its
// decimal tag number when it has none, and the GPS directory as a map of its own ("GPSInfo").

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "capture/xmp_rules.hpp"

namespace rzcal {

struct Rational {
  std::int64_t numerator = 0;
  std::int64_t denominator = 1;
  friend bool operator==(const Rational&, const Rational&) = default;
};

// One tag's value in the form it is stored in: ASCII text, integers (BYTE, SHORT, LONG and their signed
// forms), rationals kept exact, floating-point values, or raw bytes (UNDEFINED, and the XMP packet).
using TagBytes = std::vector<std::uint8_t>;
using TagValue =
    std::variant<std::string, std::vector<std::int64_t>, std::vector<Rational>, std::vector<double>, TagBytes>;

struct MetadataDictionary {
  std::filesystem::path source;
  std::map<std::string, TagValue, std::less<>> tags;
  std::map<std::string, TagValue, std::less<>> gps_info;

  // Accessors throw CaptureError naming the file and the tag when the tag is missing or not in the
  // form asked for.
  const TagValue& Tag(std::string_view name) const;
  const TagValue& GpsTag(std::string_view name) const;
  // "One number": a single integer, rational or float (a repeated identical value, as a 2x2 black
  // level pattern, counts as one).
  double Number(std::string_view name) const;
  std::string Text(std::string_view name) const;
  // The "XMLPacket" entry as raw bytes.
  XmpPacket Xmp() const;
  // GPS latitude or longitude ("GPSLatitude", "GPSLongitude") in decimal degrees, without sign.
  double GpsDegrees(std::string_view name) const;
  double GpsNumber(std::string_view name) const;
  std::string GpsText(std::string_view name) const;
};

// Must run once before any metadata is read (and before threads start): sets up the XMP toolkit and
// keeps the tag library's warnings off the console.
void InitialiseMetadataReading();

// Throws CaptureError when the file cannot be opened or is not a TIFF.
MetadataDictionary getInfo(const std::filesystem::path& path);

// (degrees, minutes, seconds) -> degrees + minutes / 60 + seconds / 3600. Throws std::invalid_argument
// unless there are exactly three rationals with non-zero denominators.
double GpsDegrees(const std::vector<Rational>& dms);

double ToDouble(const Rational& rational);

// A value for display: text as it stands, numbers separated by blanks, rationals as "n/d", bytes as
// text when printable and as hex otherwise.
std::string DescribeTagValue(const TagValue& value);

}  // namespace rzcal
