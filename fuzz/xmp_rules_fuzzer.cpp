// Arbitrary bytes as a raw image's XMP packet, through the tag rules, the line reader and the calibration
// record readers, and the checks of the numbers the radiance formula divides by. A packet they cannot use
// must end in CaptureError; anything else is a finding.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "capture/calibration.hpp"
#include "capture/metadata.hpp"
#include "capture/xmp_rules.hpp"
#include "core/errors.hpp"
#include "fuzz_support.hpp"
#include "radiometry/correction.hpp"

namespace rzcal {
namespace {

using fuzz::Check;

// Every tag the readers look for, and two that differ from them only in part.
constexpr std::string_view kTags[] = {
    "<Camera:STDIrradianceExposureTime>",
    "<Camera:STDIrradianceGain>",
    "<Camera:IrradianceExposureTime>",
    "<Camera:IrradianceGain>",
    "<Orvanel:RadiometricCalibration_NM>",
    "<Camera:VignettingCenter_NM>",
    "<Camera:VignettingPolynomial_NM>",
    "<Camera:PerspectiveFocalLength>",
    "<Camera:PrincipalPoint>",
    "<Camera:PerspectiveDistortion>",
    "<DLS:Gain>",
    "<DLS:Yaw>",
    "<DLS:Pitch>",
    "<DLS:Roll>",
    "<DLS:RawMeasurement>",
    "Gain>",
    "<",
};

// Swallows CaptureError alone. Another exception, or a failed Check, which aborts, still ends the
// run.
template <typename Read>
void Expecting(Read read) {
  try {
    read();
  } catch (const CaptureError&) {
  }
}

// Compares addresses, not text: a view into a copy of the packet fails even when its characters
// are the same.
bool Within(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void ScalarRule(const XmpPacket& xmp, std::string_view tag) {
  const bool named = tag.size() > 2 && tag.front() == '<' && tag.back() == '>';
  const std::optional<std::string_view> property =
      named ? XmpPropertyValue(xmp, tag.substr(1, tag.size() - 2)) : std::nullopt;
  if (property) Check(Within(*property, xmp.escaped), "a property's value lies inside the escaped packet");
  Expecting([&] {
    const std::string text = ScalarTagText(xmp, tag);
    const bool by_rule = text.size() < kScalarWindowChars && text.find('<') == std::string::npos;
    Check(by_rule || (property && *property == text),
          "a scalar value is the rule's, shorter than its window and without \"<\", or the property's");
  });
  Expecting([&] { ScalarTagNumber(xmp, tag); });
}

// Window and count from the packet's first bytes, so the corpus explores them along with the text.
void ListRule(const XmpPacket& xmp, std::string_view tag) {
  // Gives 0 past the end, so a packet shorter than four bytes still yields valid parameters.
  const auto byte = [&](std::size_t i) { return i < xmp.bytes.size() ? static_cast<unsigned char>(xmp.bytes[i]) : 0; };
  // The window runs from 1 to 500. A packet that starts with "<C" gives 0x3C | (0x43 << 8) =
  // 17212, whose remainder 212 makes a window of 213.
  const std::size_t window = 1 + (byte(0) | (byte(1) << 8)) % 500;
  const std::size_t count = 1 + byte(2) % 24;
  // Ranges from 0 to 25 while `count` stops at 24, so it can also exceed the number of elements
  // asked for.
  const std::size_t also_cut = byte(3) % 26;
  Expecting([&] {
    const std::vector<std::string_view> elements = ListTagElements(xmp, tag, window, count);
    Check(!elements.empty() && elements.size() <= count, "between 1 and `count` list elements");
    std::size_t length = 0;
    for (std::size_t i = 0; i < elements.size(); ++i) {
      Check(Within(elements[i], xmp.escaped), "list elements lie inside the escaped packet");
      if (i + 1 < elements.size()) Check(elements[i].find(',') == std::string_view::npos, "no comma inside an element");
      // Adds back the comma that separated this element from the next: "a,b,c" counts 1 + 1, 1 + 1
      // and 1, which is 5.
      length += elements[i].size() + (i + 1 < elements.size() ? 1 : 0);
    }
    Check(length <= window, "list elements fit in the window");
  });
  Expecting([&] {
    const std::vector<double> values = ListTagNumbers(xmp, tag, window, count, also_cut);
    // ListTagElements may return fewer elements, but here a short list must end in CaptureError.
    Check(values.size() == count, "ListTagNumbers gives `count` values");
  });
}

void LineReader(const XmpPacket& xmp) {
  // Decoding runs outside Expecting, so even a CaptureError from it is a finding: it must accept
  // arbitrary bytes.
  const std::string decoded = DecodeUtf8WithEscapes(xmp.bytes);
  // Its output is valid UTF-8, so decoding it again changes nothing.
  Check(DecodeUtf8WithEscapes(decoded) == decoded, "DecodeUtf8WithEscapes gives valid UTF-8");
  Expecting([&] { ReadXmpLines(xmp); });
}

// What the range checks let through can be divided by: the reference gain times exposure is finite and
// above 0.
template <typename Record>
void CheckedRecord(const Record& record, const XmpPacket& xmp) {
  CheckRadiometricRanges(record, xmp.source);
  const double reference = record.g0 * record.t0;
  Check(std::isfinite(reference) && reference > 0, "a record passed by the range checks can be divided by");
}

void RecordReaders(const XmpPacket& xmp) {
  Expecting([&] {
    const ImageExposure exposure = ReadImageExposure(xmp);
    CheckImageExposure(exposure, xmp.source);
    Check(exposure.t > 0 && exposure.g > 0 && std::isfinite(exposure.t * exposure.g),
          "an exposure passed by the range checks can be divided by");
  });
  for (const CameraType type : {CameraType::kNarrowband, CameraType::kBayer}) {
    Expecting([&] {
      const std::vector<double> raw = ReadDlsRawMeasurement(xmp, type);
      Check(raw.size() == (type == CameraType::kNarrowband ? 1u : 3u), "one raw value per DLS channel");
    });
    Expecting([&] { ReadDlsReading(xmp, type); });
  }
  MetadataDictionary info;
  info.source = xmp.source;
  info.tags.emplace("XMLPacket", TagBytes(xmp.bytes.begin(), xmp.bytes.end()));
  info.tags.emplace("BlackLevel", std::vector<std::int64_t>{4096});
  for (int slot = 0; slot < 3; ++slot) Expecting([&] { CheckedRecord(read_RZ300_xmp(info, slot), xmp); });
  Expecting([&] { CheckedRecord(read_VK100_xmp(info, 3), xmp); });
}

}  // namespace
}  // namespace rzcal

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace rzcal;
  // The bytes are copied into a string, and `xmp` outlives the calls below, so the views ListRule
  // checks point into a live packet.
  const XmpPacket xmp = MakeXmpPacket(std::string(fuzz::Bytes(data, size)), "RZ300_0001_761nm.tif");
  fuzz::Check(xmp.escaped == EscapeXmpBytes(xmp.bytes), "the escaped packet is the escaped bytes");
  // Bytes from 0x80 up fail whether char is signed or not: they are either negative or above 0x7E.
  for (const char c : xmp.escaped) fuzz::Check(c >= 0x20 && c < 0x7F, "the escaped packet is printable ASCII");
  // The tags are tried one after another on the same packet, so one input can exercise several of
  // them.
  for (const std::string_view tag : kTags) {
    ScalarRule(xmp, tag);
    ListRule(xmp, tag);
  }
  LineReader(xmp);
  RecordReaders(xmp);
  return 0;
}
