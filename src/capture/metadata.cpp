/*
 * Reads the tags of a TIFF through Exiv2 and turns them into values that no longer depend on that
 * library. getInfo opens the file, converts each tag by its stored type and sorts it into the
 * image or the GPS map. The dictionary's accessors then look a tag up, check its form and convert
 * it to a number, text, degrees or an XMP packet. The file path travels along in the dictionary,
 * so a failure in an accessor can still name the file as well as the tag.
 * InitialiseMetadataReading has to run before the first getInfo.
 */
#include "capture/metadata.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exiv2/exiv2.hpp>
#include <stdexcept>

#include "core/decimal.hpp"
#include "core/errors.hpp"

namespace rzcal {
namespace {

// Serves both ends: Convert keeps the tag of this name as bytes, and Xmp() looks it up and expects
// bytes.
constexpr std::string_view kXmpPacketTag = "XMLPacket";

// Copies both parts unreduced into 64 bits, which hold signed and unsigned 32-bit parts alike. A
// value of another class gives an empty vector, which the number and degree accessors later
// refuse.
template <typename Rationals>
std::vector<Rational> RationalsOf(const Exiv2::Value& value) {
  std::vector<Rational> out;
  if (const auto* typed = dynamic_cast<const Rationals*>(&value)) {
    for (const auto& [numerator, denominator] : typed->value_) out.push_back({numerator, denominator});
  }
  return out;
}

// The buffer must be sized first because copy() writes size() bytes into it. Byte order matters
// just for elements wider than one byte; fixing it makes their bytes independent of the file's own
// order.
TagBytes BytesOf(const Exiv2::Value& value) {
  TagBytes bytes(value.size());
  if (!bytes.empty()) value.copy(bytes.data(), Exiv2::littleEndian);
  return bytes;
}

TagValue Convert(const Exiv2::Exifdatum& datum) {
  const Exiv2::Value& value = datum.value();
  // Has to come before the switch: a packet stored with type BYTE would otherwise become a list of
  // integers, and Xmp() would refuse it.
  if (datum.tagName() == kXmpPacketTag) return BytesOf(value);
  switch (value.typeId()) {
    case Exiv2::asciiString: {
      std::string text = value.toString();
      // Cuts at the first NUL, so padding does not end up in comparisons or messages. Without a
      // NUL, find() gives npos and the whole text stays.
      return text.substr(0, text.find('\0'));
    }
    case Exiv2::unsignedByte:
    case Exiv2::unsignedShort:
    case Exiv2::unsignedLong:
    case Exiv2::signedByte:
    case Exiv2::signedShort:
    case Exiv2::signedLong:
    case Exiv2::unsignedLongLong:
    case Exiv2::signedLongLong:
    case Exiv2::tiffIfd:
    case Exiv2::tiffIfd8: {
      std::vector<std::int64_t> integers;
      for (long i = 0; i < value.count(); ++i) integers.push_back(value.toLong(i));
      return integers;
    }
    case Exiv2::unsignedRational:
      return RationalsOf<Exiv2::URationalValue>(value);
    case Exiv2::signedRational:
      return RationalsOf<Exiv2::RationalValue>(value);
    case Exiv2::tiffFloat:
    case Exiv2::tiffDouble: {
      std::vector<double> reals;
      for (long i = 0; i < value.count(); ++i) reals.push_back(value.toFloat(i));
      return reals;
    }
    // UNDEFINED values and the types not listed above keep their bytes as they are, so no tag is
    // dropped for its type.
    default:
      return BytesOf(value);
  }
}

// Exiv2 names a tag it does not know "0x1234"; the dictionary uses the decimal number instead.
std::string EntryName(const Exiv2::Exifdatum& datum) {
  const std::string name = datum.tagName();
  // A tag shown as "0x1234" is stored under "4660".
  return name.starts_with("0x") ? std::to_string(datum.tag()) : name;
}

// Returns a reference into the map, valid only while the dictionary lives and the entry stays in
// it. `where` goes into the error text, to tell the image's tags from the GPS ones.
const TagValue& Find(const std::map<std::string, TagValue, std::less<>>& map, const std::filesystem::path& source,
                     std::string_view name, std::string_view where) {
  const auto found = map.find(name);
  if (found == map.end())
    throw CaptureError(source, std::string(name), std::string("tag missing from ") + std::string(where));
  return found->second;
}

// Brings the three numeric forms to doubles first, so that the checks for "no value" and
// "different values" are written once. Text is refused even when it consists of digits.
double NumberOf(const TagValue& value, const std::filesystem::path& source, std::string_view name) {
  std::vector<double> numbers;
  if (const auto* integers = std::get_if<std::vector<std::int64_t>>(&value)) {
    numbers.assign(integers->begin(), integers->end());
  } else if (const auto* rationals = std::get_if<std::vector<Rational>>(&value)) {
    for (const Rational& rational : *rationals) {
      // Checked before the division, so no infinity or NaN gets into the comparison below.
      if (rational.denominator == 0) throw CaptureError(source, std::string(name), "rational with a zero denominator");
      numbers.push_back(ToDouble(rational));
    }
  } else if (const auto* reals = std::get_if<std::vector<double>>(&value)) {
    numbers = *reals;
  } else {
    throw CaptureError(source, std::string(name), "not a number: " + DescribeTagValue(value));
  }
  if (numbers.empty()) throw CaptureError(source, std::string(name), "holds no value");
  // Compares exactly and after conversion: {4800, 4800, 4800, 4800} passes as 4800, 1/2 and 2/4
  // count as equal, {4800, 4810} is refused. A NaN is refused too, as it differs even from itself.
  // front() relies on the empty check above.
  if (std::any_of(numbers.begin(), numbers.end(), [&](double n) { return n != numbers.front(); })) {
    throw CaptureError(source, std::string(name),
                       "holds several different values, one expected: " + DescribeTagValue(value));
  }
  return numbers.front();
}

std::string TextOf(const TagValue& value, const std::filesystem::path& source, std::string_view name) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  throw CaptureError(source, std::string(name), "not text: " + DescribeTagValue(value));
}

}  // namespace

// Converts before dividing, so 1/800 gives 0.00125 and not the integer 0. The denominator is not
// checked here; NumberOf and GpsDegrees do that before they call.
double ToDouble(const Rational& rational) {
  return static_cast<double>(rational.numerator) / static_cast<double>(rational.denominator);
}

// Knows neither file nor tag and so throws std::invalid_argument; the member of the same name adds
// both. For 30/1, 15/1, 36/1 the result is 30 + 0.25 + 0.01 = 30.26. The sign is left to the
// caller, as the hemisphere stands in another tag.
double GpsDegrees(const std::vector<Rational>& dms) {
  if (dms.size() != 3)
    throw std::invalid_argument("degrees, minutes and seconds expected, got " + std::to_string(dms.size()) + " values");
  for (const Rational& part : dms) {
    if (part.denominator == 0) throw std::invalid_argument("rational with a zero denominator");
  }
  return ToDouble(dms[0]) + ToDouble(dms[1]) / 60.0 + ToDouble(dms[2]) / 3600.0;
}

const TagValue& MetadataDictionary::Tag(std::string_view name) const { return Find(tags, source, name, "the image"); }

const TagValue& MetadataDictionary::GpsTag(std::string_view name) const {
  return Find(gps_info, source, name, "GPSInfo");
}

double MetadataDictionary::Number(std::string_view name) const { return NumberOf(Tag(name), source, name); }

std::string MetadataDictionary::Text(std::string_view name) const { return TextOf(Tag(name), source, name); }

double MetadataDictionary::GpsNumber(std::string_view name) const { return NumberOf(GpsTag(name), source, name); }

std::string MetadataDictionary::GpsText(std::string_view name) const { return TextOf(GpsTag(name), source, name); }

XmpPacket MetadataDictionary::Xmp() const {
  const TagValue& value = Tag(kXmpPacketTag);
  const auto* bytes = std::get_if<TagBytes>(&value);
  // A null pointer means the entry is not stored as bytes; it gets the same error as an empty
  // packet. The null test must come first.
  if (bytes == nullptr || bytes->empty()) throw CaptureError(source, std::string(kXmpPacketTag), "empty XMP packet");
  return MakeXmpPacket(std::string(bytes->begin(), bytes->end()), source);
}

double MetadataDictionary::GpsDegrees(std::string_view name) const {
  const auto* rationals = std::get_if<std::vector<Rational>>(&GpsTag(name));
  // Asks for the rational form itself instead of going through NumberOf, which would refuse three
  // different values.
  if (rationals == nullptr) throw CaptureError(source, std::string(name), "not rationals");
  try {
    // The qualification is needed: inside the class the plain name finds this member, which takes
    // a tag name and not rationals.
    return rzcal::GpsDegrees(*rationals);
  } catch (const std::invalid_argument& error) {
    throw CaptureError(source, std::string(name), error.what());
  }
}

void InitialiseMetadataReading() {
  Exiv2::XmpParser::initialize();
  // Silences messages only. Read failures still arrive as exceptions, which getInfo turns into
  // CaptureError.
  Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
}

MetadataDictionary getInfo(const std::filesystem::path& path) {
  RequireCaptureFile(path);
  Exiv2::Image::AutoPtr image;
  try {
    image = Exiv2::ImageFactory::open(path.string());
    // Exiv2 also opens other image formats, such as PNG, so a successful open does not prove a
    // TIFF. The CaptureError thrown here passes the handler below, which catches just the
    // library's own errors.
    if (image.get() == nullptr || image->imageType() != Exiv2::ImageType::tiff) {
      throw CaptureError(path, "", "not a TIFF image");
    }
    // Opening does not load the tags; exifData() stays empty until this call.
    image->readMetadata();
  } catch (const Exiv2::AnyError& error) {
    throw CaptureError(path, "", std::string("cannot read tags: ") + error.what());
  }

  MetadataDictionary dictionary;
  dictionary.source = path;
  // Held apart until the loop ends, so that the sub-directory wins in whatever order the library
  // lists the groups.
  std::map<std::string, TagValue, std::less<>> exif_sub_ifd;
  for (const Exiv2::Exifdatum& datum : image->exifData()) {
    const std::string group = datum.groupName();
    // Tags of groups other than these three are left out. If a name comes twice within one group,
    // the later value replaces the earlier.
    if (group == "Image") {
      dictionary.tags.insert_or_assign(EntryName(datum), Convert(datum));
    } else if (group == "Photo") {
      exif_sub_ifd.insert_or_assign(EntryName(datum), Convert(datum));
    } else if (group == "GPSInfo") {
      dictionary.gps_info.insert_or_assign(EntryName(datum), Convert(datum));
    }
  }
  // Overwrites entries of the same name from the image directory. The values can be moved because
  // the temporary map is not used again.
  for (auto& [name, value] : exif_sub_ifd) dictionary.tags.insert_or_assign(name, std::move(value));
  return dictionary;
}

std::string DescribeTagValue(const TagValue& value) {
  // One overload per alternative of TagValue; a new alternative without an overload here does not
  // compile.
  struct Describer {
    std::string operator()(const std::string& text) const { return text; }
    std::string operator()(const std::vector<std::int64_t>& integers) const {
      std::string out;
      for (const std::int64_t n : integers) out += (out.empty() ? "" : " ") + std::to_string(n);
      return out;
    }
    std::string operator()(const std::vector<Rational>& rationals) const {
      std::string out;
      for (const Rational& r : rationals) {
        out += (out.empty() ? "" : " ") + std::to_string(r.numerator) + "/" + std::to_string(r.denominator);
      }
      return out;
    }
    std::string operator()(const std::vector<double>& reals) const {
      std::string out;
      // FormatDecimal is given finite numbers only; infinity and NaN go through std::to_string.
      for (const double r : reals)
        out += (out.empty() ? "" : " ") + (std::isfinite(r) ? FormatDecimal(r) : std::to_string(r));
      return out;
    }
    std::string operator()(const TagBytes& bytes) const {
      // A single byte outside 0x20 to 0x7E turns the whole value to hex, so text and hex never
      // mix. No bytes at all count as printable and give an empty string.
      const bool printable =
          std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b >= 0x20 && b < 0x7F; });
      if (printable) return std::string(bytes.begin(), bytes.end());
      std::string out;
      char hex[4];
      for (const std::uint8_t b : bytes) {
        // Two digits per byte keep leading zeros, so {0x00, 0xff} reads "00ff"; with the closing
        // NUL this needs three of the four characters.
        std::snprintf(hex, sizeof hex, "%02x", b);
        out += hex;
      }
      return out;
    }
  };
  return std::visit(Describer{}, value);
}

}  // namespace rzcal
