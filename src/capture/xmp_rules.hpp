#pragma once

// How values are cut out of a raw image's XMP packet. The packet is not parsed as XML: the rig's cameras
// write one element per line and the readers find values by tag text, fixed windows and line numbers.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rzcal {

struct XmpPacket {
  std::filesystem::path source;  // the image it came from, for error messages
  std::string bytes;             // the packet exactly as stored in the TIFF
  // The packet as one line: every byte outside printable ASCII and every backslash is written as an
  // escape ("\n", "\r", "\t", "\xhh", "\\"). The tag rules count window lengths in characters of this.
  std::string escaped;
};

XmpPacket MakeXmpPacket(std::string bytes, std::filesystem::path source);
std::string EscapeXmpBytes(std::string_view bytes);

// The value of the XMP property `property` ("Camera:IrradianceGain") wherever the packet holds it, as an
// element (<NAME ...>value</NAME>) or as an attribute of a description (NAME="value"), with the blanks and
// line breaks around it taken off: a view into `xmp.escaped`. ExifTool, rewriting a packet, sorts the
// properties and lays them out its own way; this reads them all the same. nullopt when none is there or
// it holds a structure rather than a value.
std::optional<std::string_view> XmpPropertyValue(const XmpPacket& xmp, std::string_view property);

// Scalar tag rule: the text after the first occurrence of `tag` up to the first "<" within the 20
// characters that follow it. When that gives no value (or, for the number form, no number), the value of
// the property the tag names (XmpPropertyValue). Throws CaptureError when neither gives one.
std::string ScalarTagText(const XmpPacket& xmp, std::string_view tag);
double ScalarTagNumber(const XmpPacket& xmp, std::string_view tag);

inline constexpr std::size_t kScalarWindowChars = 20;

// The `window_chars` characters after the first occurrence of `tag`, split at "," into at most `count`
// elements that stand as they are (the last one runs to the end of the window); without the tag, the
// property's value held as an attribute. Throws CaptureError when neither is there.
std::vector<std::string_view> ListTagElements(const XmpPacket& xmp, std::string_view tag, std::size_t window_chars,
                                              std::size_t count);

// List tag rule: the `window_chars` characters after the first occurrence of `tag`, split at ",".
// Value 1 is element 1 after its last ">", the last value taken is cut before its first "<", the values
// between stand as they are (but `also_cut_value`, 1-based, is cut at "<" too when given); elements past
// `count` are ignored. Throws CaptureError when the tag is missing, fewer than `count` values fit in the
// window, or a value is not a number.
std::vector<double> ListTagNumbers(const XmpPacket& xmp, std::string_view tag, std::size_t window_chars,
                                   std::size_t count, std::size_t also_cut_value = 0);

// Values a product takes over from its 761 nm image by line number (0-based) of the packet.
struct XmpLineValues {
  double dls_yaw = 0;            // line 75
  double dls_pitch = 0;          // line 76
  double dls_roll = 0;           // line 77
  double relative_altitude = 0;  // line 79 (line 78 is not read)
  std::string camera_serial;     // line 28, <Camera:Serial>
  std::string camera_std;        // line 29, <Camera:STD>
};

inline constexpr int kDlsYawLine = 75;
inline constexpr int kDlsPitchLine = 76;
inline constexpr int kDlsRollLine = 77;
inline constexpr int kRelativeAltitudeLine = 79;
inline constexpr int kCameraSerialLine = 28;
inline constexpr int kCameraStdLine = 29;

// The XMP line read: the packet decoded as UTF-8 (undecodable bytes as "\xhh"), split at line breaks
// ("\n", "\r\n", "\r"), each value found by its pattern on its line. Where the line holds no match, or
// its number stands in an element of another name, the property of the value's own name (DLS:Yaw,
// DLS:Pitch, DLS:Roll, DLS:RelativeAltitude, Camera:Serial, Camera:STD) wherever it stands. Throws
// CaptureError when neither gives the value: the packet has too few lines, a line read is longer than
// 4096 characters (decoded), or a line holds no match.
XmpLineValues ReadXmpLines(const XmpPacket& xmp);

// UTF-8 decoding that keeps valid sequences and writes every other byte as "\xhh".
std::string DecodeUtf8WithEscapes(std::string_view bytes);

}  // namespace rzcal
