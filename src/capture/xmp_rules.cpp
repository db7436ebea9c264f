/*
 * Pulls single values, number lists and fixed-line values out of an XMP packet by text search,
 * without an XML parser. MakeXmpPacket keeps the raw bytes next to an escaped, one-line ASCII
 * form; the tag rules and XmpPropertyValue search the escaped form, while ReadXmpLines decodes the
 * bytes and splits them into lines. The strict rules expect the camera's own layout and run first;
 * when they fail, the property is looked up by name wherever it stands. If that fails as well, the
 * strict rule's CaptureError reaches the caller.
 */
#include "capture/xmp_rules.hpp"

#include <array>
#include <regex>

#include "core/decimal.hpp"
#include "core/errors.hpp"

namespace rzcal {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void AppendHexEscape(std::string& out, unsigned char byte) {
  out += "\\x";
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0xF];
}

// Text right after the first occurrence of the tag, at most `window_chars` long.
std::string_view WindowAfterTag(const XmpPacket& xmp, std::string_view tag, std::size_t window_chars) {
  const std::size_t position = xmp.escaped.find(tag);
  if (position == std::string::npos)
    throw CaptureError(xmp.source, std::string(tag), "tag not found in the XMP packet");
  return std::string_view(xmp.escaped).substr(position + tag.size(), window_chars);
}

// Without the stop character find returns npos, and the whole text comes back.
std::string_view CutAt(std::string_view text, char stop) { return text.substr(0, text.find(stop)); }

// Blanks and line breaks around a value, as a writer lays out its packet: " " and the escapes "\n", "\r",
// "\t" of the escaped text.
std::string_view TrimLayout(std::string_view text) {
  const auto escape_at = [&](std::size_t at) {
    return at + 1 < text.size() && text[at] == '\\' &&
           (text[at + 1] == 'n' || text[at + 1] == 'r' || text[at + 1] == 't');
  };
  for (;;) {
    if (text.starts_with(' ')) {
      text.remove_prefix(1);
    } else if (escape_at(0)) {
      text.remove_prefix(2);
    } else if (text.ends_with(' ')) {
      text.remove_suffix(1);
    } else if (text.size() >= 2 && escape_at(text.size() - 2) && (text.size() < 3 || text[text.size() - 3] != '\\')) {
      // The pair goes only when no backslash stands before it. A literal backslash followed by the
      // letter n is escaped as two backslashes and an n, whose last two characters merely look
      // like a line break.
      text.remove_suffix(2);
    } else {
      return text;
    }
  }
}

// An attribute name must follow a blank or an escaped line break or tab. This rejects a match
// inside a longer name, and also the name in an element's tags, where '<' or '/' comes before it.
bool LayoutBefore(std::string_view text, std::size_t at) {
  if (at == 0) return false;
  if (text[at - 1] == ' ') return true;
  return at >= 2 && text[at - 2] == '\\' && (text[at - 1] == 'n' || text[at - 1] == 'r' || text[at - 1] == 't');
}

// "<Camera:IrradianceGain>" names the property "Camera:IrradianceGain"; a tag of another shape none.
std::string_view PropertyOfTag(std::string_view tag) {
  if (tag.size() < 3 || !tag.starts_with('<') || !tag.ends_with('>')) return {};
  return tag.substr(1, tag.size() - 2);
}

// Parsing ignores the layout around the number, but the error message quotes the text untrimmed,
// as it was found.
double ToNumber(const XmpPacket& xmp, std::string_view tag, std::string_view text, const std::string& what) {
  const std::optional<double> value = ParseDecimal(TrimLayout(text));
  if (!value) throw CaptureError(xmp.source, std::string(tag), what + " " + QuotedText(text) + " is not a number");
  return *value;
}

// Length of the valid UTF-8 sequence starting at bytes[i], or 0 when none starts there.
std::size_t Utf8SequenceLength(std::string_view bytes, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the first continuation byte
  // 0xC0 and 0xC1 could only start overlong forms of ASCII characters, so two-byte leads begin at
  // 0xC2. The narrowed limits below likewise exclude overlong forms (after 0xE0 and 0xF0) and code
  // points above U+10FFFF (after 0xF4).
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Must come before the continuation bytes are read, since a sequence cut off by the end of the
  // input would be read past it.
  if (i + length > bytes.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

// Breaks at "\n", "\r" or "\r\n", the last counted as one. Blank lines are kept, since values are
// addressed by line index, but a break at the very end adds no empty line. The views point into
// `text`, which must outlive them.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string LineTag(int line) { return "XMP line " + std::to_string(line); }

// The standard library's matcher recurses about once per character it passes while trying a match, and a
// line of some 100 000 characters overflows the stack; the rig's lines are under 200.
constexpr std::size_t kMaxMatchedLineChars = 4096;

// The groups of the first match of `pattern` on the line; throws CaptureError naming the line.
std::vector<std::string> FirstMatchGroups(const XmpPacket& xmp, const std::vector<std::string_view>& lines, int line,
                                          const std::regex& pattern, const std::string& what) {
  if (line >= static_cast<int>(lines.size())) {
    throw CaptureError(xmp.source, LineTag(line),
                       "the XMP packet ends before this line (" + std::to_string(lines.size()) + " lines); " + what +
                           " expected here");
  }
  // Has to run before regex_search, as it is what bounds the matcher's recursion.
  if (lines[line].size() > kMaxMatchedLineChars) {
    throw CaptureError(xmp.source, LineTag(line),
                       "line of " + std::to_string(lines[line].size()) + " characters, at most " +
                           std::to_string(kMaxMatchedLineChars) + " expected; " + what + " expected here");
  }
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_search(lines[line].begin(), lines[line].end(), match, pattern)) {
    throw CaptureError(xmp.source, LineTag(line), "no " + what + " on this line");
  }
  std::vector<std::string> groups;
  // Entry 0 is the whole match, so the pattern's own groups start at 1; callers see the first
  // group as index 0.
  for (std::size_t i = 1; i < match.size(); ++i) groups.push_back(match[i].str());
  return groups;
}

}  // namespace

// Elements are tried before attributes, so an element wins when the property stands in both forms.
// The result is a view into xmp.escaped, valid only as long as the packet is, and keeps the
// escapes inside the value.
std::optional<std::string_view> XmpPropertyValue(const XmpPacket& xmp, std::string_view property) {
  const std::string_view text = xmp.escaped;
  if (property.empty()) return std::nullopt;
  // An element: <NAME>value</NAME>, its start tag perhaps with attributes of its own.
  const std::string open = "<" + std::string(property);
  const std::string close = "</" + std::string(property) + ">";
  for (std::size_t at = text.find(open); at != std::string_view::npos; at = text.find(open, at + 1)) {
    const std::size_t after = at + open.size();
    const char next = after < text.size() ? text[after] : '\0';
    // A backslash can follow the name because a line break within the start tag appears as an
    // escape in this text. Searching for "DLS:Yaw" thus skips a longer name such as "DLS:YawRate".
    if (next != '>' && next != ' ' && next != '\\') continue;  // another name that begins with this one
    const std::size_t start_end = text.find('>', after);
    if (start_end == std::string_view::npos) break;
    if (text[start_end - 1] == '/') continue;  // empty element
    const std::size_t end = text.find(close, start_end + 1);
    // With no closing tag after this point, later start tags cannot have one either, so the
    // element search ends and attributes are tried.
    if (end == std::string_view::npos) break;
    const std::string_view content = text.substr(start_end + 1, end - start_end - 1);
    if (content.find('<') != std::string_view::npos) continue;  // a structured value, no simple one
    return TrimLayout(content);
  }
  // An attribute of a description: NAME="value" or NAME='value'.
  for (std::size_t at = text.find(property); at != std::string_view::npos; at = text.find(property, at + 1)) {
    if (!LayoutBefore(text, at)) continue;
    std::size_t i = at + property.size();
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size() || text[i] != '=') continue;
    ++i;
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size() || (text[i] != '"' && text[i] != '\'')) continue;
    // The closing quote must be the same character as the opening one, so a value in double quotes
    // may hold an apostrophe.
    const std::size_t end = text.find(text[i], i + 1);
    if (end == std::string_view::npos) break;
    return TrimLayout(text.substr(i + 1, end - i - 1));
  }
  return std::nullopt;
}

// The result is printable ASCII on one line. Doubling the backslash keeps a literal one distinct
// from the escapes made here. A line break takes two characters and a byte such as 0xC3 takes four
// ("\xc3"), which counts against the windows measured on this text.
std::string EscapeXmpBytes(std::string_view bytes) {
  std::string out;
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
  // Must be computed before `bytes` is moved into the packet.
  std::string escaped = EscapeXmpBytes(bytes);
  return {std::move(source), std::move(bytes), std::move(escaped)};
}

namespace {

// Takes the text between the tag and the next '<', untrimmed: "1.5</" after the tag gives "1.5".
// The '<' has to lie within the window, so an overlong value is refused and not cut short.
std::string ScalarRuleText(const XmpPacket& xmp, std::string_view tag) {
  const std::string_view window = WindowAfterTag(xmp, tag, kScalarWindowChars);
  const std::size_t end = window.find('<');
  if (end == std::string_view::npos) {
    throw CaptureError(xmp.source, std::string(tag),
                       "value not closed by \"<\" within " + std::to_string(kScalarWindowChars) + " characters");
  }
  return std::string(window.substr(0, end));
}

}  // namespace

std::string ScalarTagText(const XmpPacket& xmp, std::string_view tag) {
  try {
    return ScalarRuleText(xmp, tag);
  } catch (const CaptureError&) {
    // The packet as another writer laid it out: the property where it stands, as element or attribute.
    if (const std::optional<std::string_view> value = XmpPropertyValue(xmp, PropertyOfTag(tag))) {
      return std::string(*value);
    }
    // Rethrows the strict rule's error, so the message speaks of the tag asked for and not of the
    // failed second lookup.
    throw;
  }
}

double ScalarTagNumber(const XmpPacket& xmp, std::string_view tag) {
  try {
    // The conversion sits inside the try as well, so text that is found but is no number also
    // leads to the lookup by property name.
    return ToNumber(xmp, tag, ScalarRuleText(xmp, tag), "value");
  } catch (const CaptureError&) {
    if (const std::optional<std::string_view> value = XmpPropertyValue(xmp, PropertyOfTag(tag))) {
      if (const std::optional<double> number = ParseDecimal(*value)) return *number;
    }
    throw;
  }
}

// Returns at most `count` pieces between commas, untrimmed, as views into the packet. The last
// piece runs on to the next comma or the end of the window, so it may carry markup: "1,2,3</a>"
// gives "1", "2" and "3</a>". Fewer pieces than asked for are no error here; ListTagNumbers makes
// them one.
std::vector<std::string_view> ListTagElements(const XmpPacket& xmp, std::string_view tag, std::size_t window_chars,
                                              std::size_t count) {
  std::string_view window;
  if (xmp.escaped.find(tag) != std::string::npos) {
    window = WindowAfterTag(xmp, tag, window_chars);
  } else if (const std::optional<std::string_view> value = XmpPropertyValue(xmp, PropertyOfTag(tag))) {
    window = value->substr(0, window_chars);  // an attribute, as another writer may lay the packet out
  } else {
    window = WindowAfterTag(xmp, tag, window_chars);  // throws, naming the tag
  }
  std::vector<std::string_view> elements;
  for (std::size_t start = 0; elements.size() < count;) {
    const std::size_t comma = window.find(',', start);
    elements.push_back(window.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return elements;
}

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
    if (i == 0) {
      // The first piece may begin with nested start tags between the property's tag and the
      // number: "<rdf:Seq><rdf:li>0.1" becomes "0.1".
      const std::size_t last_bracket = element.rfind('>');
      if (last_bracket != std::string_view::npos) element.remove_prefix(last_bracket + 1);
    }
    // The last value needed is followed by closing markup, so it is cut at '<'. also_cut_value
    // counts from 1 and names one more value to be cut the same way.
    if (i + 1 == count || i + 1 == also_cut_value) element = CutAt(element, '<');
    values.push_back(ToNumber(xmp, tag, element, "value " + std::to_string(i + 1)));
  }
  return values;
}

// A byte that starts no valid sequence becomes an escape and the scan moves on by just one byte,
// so valid text right after it survives: 0x41 0xFF 0x42 gives "A\xffB". Line breaks stay as they
// are, which SplitLines depends on.
std::string DecodeUtf8WithEscapes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t length = Utf8SequenceLength(bytes, i);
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

XmpLineValues ReadXmpLines(const XmpPacket& xmp) {
  // Group 1 is all that stands in the start tag and group 2 the number. Forms such as "12", "-0.5"
  // and ".5" match; "1e-3" does not and goes to the lookup by property name.
  static const std::regex kNumberElement(R"(<([^>]*?)>([-+]?\d*\.\d+|[-+]?\d+)</[^>]*?>)");
  static const std::regex kSerial(R"(<Camera:Serial>(.*?)</Camera:Serial>)");
  static const std::regex kStd(R"(<Camera:STD>(.*?)</Camera:STD>)");

  // Must stay alive for the rest of the function, because `lines` holds views into it.
  const std::string text = DecodeUtf8WithEscapes(xmp.bytes);
  const std::vector<std::string_view> lines = SplitLines(text);
  // The camera writes each value on its line. A packet another writer laid out (ExifTool sorts the
  // properties, an editor may use attributes) has them elsewhere: then the property of the same name,
  // wherever it stands, as the tag rules take it.
  const auto elsewhere = [&](std::string_view property) -> std::optional<std::string> {
    const std::optional<std::string_view> value = XmpPropertyValue(xmp, property);
    // A value over the line limit counts as absent, which leaves the line's own result or error in
    // force.
    if (!value || value->size() > kMaxMatchedLineChars) return std::nullopt;
    return DecodeUtf8WithEscapes(std::string(*value));
  };
  const auto number_on = [&](int line, std::string_view property, const char* what) {
    std::vector<std::string> element;
    try {
      element = FirstMatchGroups(xmp, lines, line, kNumberElement, std::string("numeric element (") + what + ")");
    } catch (const CaptureError&) {
      const std::optional<std::string> value = elsewhere(property);
      const std::optional<double> number = value ? ParseDecimal(*value) : std::nullopt;
      if (!number) throw;
      return *number;
    }
    // The line holds a number, but under another name, as when properties were reordered. The
    // property asked for takes precedence if it is found with a numeric value; otherwise the
    // number on the line is used despite its name.
    if (element[0] != property) {
      const std::optional<std::string> value = elsewhere(property);
      if (const std::optional<double> number = value ? ParseDecimal(*value) : std::nullopt) return *number;
    }
    return ToNumber(xmp, LineTag(line), element[1], what);
  };
  const auto text_on = [&](int line, const std::regex& pattern, std::string_view property, const std::string& what) {
    try {
      // No name check is needed here as for numbers, since both text patterns spell out the
      // element's name.
      return FirstMatchGroups(xmp, lines, line, pattern, what)[0];
    } catch (const CaptureError&) {
      if (const std::optional<std::string> value = elsewhere(property)) return *value;
      throw;
    }
  };

  XmpLineValues values;
  // The values are read in this order and the first one that cannot be had throws, so an error
  // names only that value and no partly filled result is returned.
  values.dls_yaw = number_on(kDlsYawLine, "DLS:Yaw", "DLS yaw");
  values.dls_pitch = number_on(kDlsPitchLine, "DLS:Pitch", "DLS pitch");
  values.dls_roll = number_on(kDlsRollLine, "DLS:Roll", "DLS roll");
  values.relative_altitude = number_on(kRelativeAltitudeLine, "DLS:RelativeAltitude", "relative altitude");
  values.camera_serial = text_on(kCameraSerialLine, kSerial, "Camera:Serial", "<Camera:Serial> element");
  values.camera_std = text_on(kCameraStdLine, kStd, "Camera:STD", "<Camera:STD> element");
  return values;
}

}  // namespace rzcal
