/*
 * Reads camera values from an XMP packet in two ways. The tag readers search the escaped text and
 * look only at a bounded window after the tag; ReadXmpLines decodes the raw bytes, splits them
 * into lines and matches patterns at fixed line numbers. MakeXmpPacket therefore stores both
 * forms. A missing tag or line, a short list or text that is no number throws CaptureError with
 * the packet's source and the tag or line.
 */
#include "capture/xmp_rules.hpp"

#include <array>
#include <regex>

#include "core/decimal.hpp"
#include "core/errors.hpp"

namespace rzcal {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Writes a byte as four characters, high half first: 0xE9 becomes \xe9.
void AppendHexEscape(std::string& out, unsigned char byte) {
  out += "\\x";
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0xF];
}

// Text right after the first occurrence of the tag, at most `window_chars` long.
std::string_view WindowAfterTag(const XmpPacket& xmp, std::string_view tag, std::size_t window_chars) {
  // The search runs on the escaped text, so window lengths count escaped characters: a line feed
  // takes two places and a non-ASCII byte four.
  const std::size_t position = xmp.escaped.find(tag);
  if (position == std::string::npos)
    throw CaptureError(xmp.source, std::string(tag), "tag not found in the XMP packet");
  return std::string_view(xmp.escaped).substr(position + tag.size(), window_chars);
}

// Without the stop character, find returns npos and the whole text is kept.
std::string_view CutAt(std::string_view text, char stop) { return text.substr(0, text.find(stop)); }

// `what` names the value in the error message, for example "value 3" of a list.
double ToNumber(const XmpPacket& xmp, std::string_view tag, std::string_view text, const std::string& what) {
  const std::optional<double> value = ParseDecimal(text);
  if (!value) throw CaptureError(xmp.source, std::string(tag), what + " " + QuotedText(text) + " is not a number");
  return *value;
}

// Length of the valid UTF-8 sequence starting at bytes[i], or 0 when none starts there.
std::size_t Utf8SequenceLength(std::string_view bytes, std::size_t i) {
  // Plain char may be signed, and then bytes from 0x80 up would compare as negative numbers.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the first continuation byte
  // 0xC0 and 0xC1 are left out since they could only start overlong forms of ASCII characters.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // A second byte below 0xA0 would encode a character that fits in two bytes.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // The same rule for four bytes: below 0x90 the character would fit in three. After 0xF4,
    // anything above 0x8F would pass U+10FFFF, the last code point.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the data is invalid; this has to be tested before the
  // following bytes are read.
  if (i + length > bytes.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

// Line feed, carriage return and the pair of both each end one line. Blank lines are kept, because
// values are found by line number. "a\r\n\nb\n" gives "a", "" and "b". The views point into
// `text`, which must outlive them.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.push_back(text.substr(start, i - start));
    // Skips the line feed of a pair, which would otherwise add an empty line and shift every later
    // number.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  // A text that ends with a line break gets no extra empty line.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string LineTag(int line) { return "XMP line " + std::to_string(line); }

// The standard library's matcher recurses about once per character it passes while trying a match, and a
// line of some 100 000 characters overflows the stack; the rig's lines are under 200.
constexpr std::size_t kMaxMatchedLineChars = 4096;

// Returns the first captured group of `pattern` on the given line, counted from 0. Line count and
// line length are checked before the match, each with its own error.
std::string FirstMatch(const XmpPacket& xmp, const std::vector<std::string_view>& lines, int line,
                       const std::regex& pattern, const std::string& what) {
  if (line >= static_cast<int>(lines.size())) {
    throw CaptureError(xmp.source, LineTag(line),
                       "the XMP packet ends before this line (" + std::to_string(lines.size()) + " lines); " + what +
                           " expected here");
  }
  if (lines[line].size() > kMaxMatchedLineChars) {
    throw CaptureError(xmp.source, LineTag(line),
                       "line of " + std::to_string(lines[line].size()) + " characters, at most " +
                           std::to_string(kMaxMatchedLineChars) + " expected; " + what + " expected here");
  }
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_search(lines[line].begin(), lines[line].end(), match, pattern)) {
    throw CaptureError(xmp.source, LineTag(line), "no " + what + " on this line");
  }
  // Copied into a string of its own, so the result does not depend on the decoded text.
  return match[1].str();
}

}  // namespace

std::string EscapeXmpBytes(std::string_view bytes) {
  std::string out;
  // Room for some escapes up front; the string still grows when a packet needs more.
  out.reserve(bytes.size() + bytes.size() / 8);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    switch (byte) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      // Doubling the backslash keeps a literal backslash followed by "n" distinct from an escaped
      // line feed.
      case '\\':
        out += "\\\\";
        break;
      default:
        if (byte >= 0x20 && byte < 0x7F) {
          out += c;
        } else {
          AppendHexEscape(out, byte);
        }
    }
  }
  return out;
}

XmpPacket MakeXmpPacket(std::string bytes, std::filesystem::path source) {
  // Has to come before the return, which moves `bytes` away.
  std::string escaped = EscapeXmpBytes(bytes);
  return {std::move(source), std::move(bytes), std::move(escaped)};
}

// Takes the text between the tag and the next "<". A tag followed by `12.5</` gives "12.5"; when
// no "<" lies in the window, the value may be cut short, so it is an error.
std::string ScalarTagText(const XmpPacket& xmp, std::string_view tag) {
  const std::string_view window = WindowAfterTag(xmp, tag, kScalarWindowChars);
  const std::size_t end = window.find('<');
  if (end == std::string_view::npos) {
    throw CaptureError(xmp.source, std::string(tag),
                       "value not closed by \"<\" within " + std::to_string(kScalarWindowChars) + " characters");
  }
  return std::string(window.substr(0, end));
}

double ScalarTagNumber(const XmpPacket& xmp, std::string_view tag) {
  return ToNumber(xmp, tag, ScalarTagText(xmp, tag), "value");
}

// Splits the window at commas into at most `count` pieces, fewer when the commas run out. The last
// piece then holds the rest of the window, markup included; ListTagNumbers trims that. The views
// point into xmp.escaped and are valid only as long as it is.
std::vector<std::string_view> ListTagElements(const XmpPacket& xmp, std::string_view tag, std::size_t window_chars,
                                              std::size_t count) {
  const std::string_view window = WindowAfterTag(xmp, tag, window_chars);
  std::vector<std::string_view> elements;
  for (std::size_t start = 0; elements.size() < count;) {
    const std::size_t comma = window.find(',', start);
    elements.push_back(window.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return elements;
}

// Converts exactly `count` list elements. `also_cut_value` counts from 1 and names one more
// element to cut at "<" besides the last; 0 matches none. With a count of 3 and also_cut_value 2,
// values 2 and 3 are cut.
std::vector<double> ListTagNumbers(const XmpPacket& xmp, std::string_view tag, std::size_t window_chars,
                                   std::size_t count, std::size_t also_cut_value) {
  const std::vector<std::string_view> elements = ListTagElements(xmp, tag, window_chars, count);
  if (elements.size() < count) {
    throw CaptureError(xmp.source, std::string(tag),
                       "list holds " + std::to_string(elements.size()) + " values within " +
                           std::to_string(window_chars) + " characters, " + std::to_string(count) + " needed");
  }
  std::vector<double> values;
  values.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string_view element = elements[i];
    // The first element may carry opening markup, as in `<a>1.5`. It goes before the cut at "<",
    // which would otherwise leave nothing.
    if (i == 0) {
      const std::size_t last_bracket = element.rfind('>');
      if (last_bracket != std::string_view::npos) element.remove_prefix(last_bracket + 1);
    }
    if (i + 1 == count || i + 1 == also_cut_value) element = CutAt(element, '<');
    values.push_back(ToNumber(xmp, tag, element, "value " + std::to_string(i + 1)));
  }
  return values;
}

// Keeps valid UTF-8 and replaces other bytes with \x escapes. Unlike EscapeXmpBytes it leaves line
// breaks and backslashes alone, so the result can still be split into lines.
std::string DecodeUtf8WithEscapes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t length = Utf8SequenceLength(bytes, i);
    // Only one byte is skipped, so a valid character right after a bad byte is still recognized.
    if (length == 0) {
      AppendHexEscape(out, static_cast<unsigned char>(bytes[i]));
      ++i;
    } else {
      out.append(bytes.substr(i, length));
      i += length;
    }
  }
  return out;
}

// Reads six values in a fixed order; the first that fails throws, and no partial result is
// returned.
XmpLineValues ReadXmpLines(const XmpPacket& xmp) {
  // Accepts "-3.5", ".5" and "12", but only when they fill the element: "12 m" or "1e5" between
  // the tags does not match.
  static const std::regex kNumberElement(R"(<[^>]*?>([-+]?\d*\.\d+|[-+]?\d+)</[^>]*?>)");
  static const std::regex kSerial(R"(<Camera:Serial>(.*?)</Camera:Serial>)");
  static const std::regex kStd(R"(<Camera:STD>(.*?)</Camera:STD>)");

  // `lines` holds views into this string, so it must stay alive and unchanged until the last
  // match.
  const std::string text = DecodeUtf8WithEscapes(xmp.bytes);
  const std::vector<std::string_view> lines = SplitLines(text);
  const auto number_on = [&](int line, const char* what) {
    const std::string digits =
        FirstMatch(xmp, lines, line, kNumberElement, std::string("numeric element (") + what + ")");
    return ToNumber(xmp, LineTag(line), digits, what);
  };

  XmpLineValues values;
  values.dls_yaw = number_on(kDlsYawLine, "DLS yaw");
  values.dls_pitch = number_on(kDlsPitchLine, "DLS pitch");
  values.dls_roll = number_on(kDlsRollLine, "DLS roll");
  values.relative_altitude = number_on(kRelativeAltitudeLine, "relative altitude");
  // The lazy group may be empty, so an element with nothing in it gives an empty serial, while a
  // missing element throws.
  values.camera_serial = FirstMatch(xmp, lines, kCameraSerialLine, kSerial, "<Camera:Serial> element");
  values.camera_std = FirstMatch(xmp, lines, kCameraStdLine, kStd, "<Camera:STD> element");
  return values;
}

}  // namespace rzcal
