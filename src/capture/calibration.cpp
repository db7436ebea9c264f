/*
 * Turns one image's XMP packet and tags into calibration records and sensor readings. Both record
 * readers follow the same path: scalars first, then the camera-specific radiometric list, then the
 * geometry that ReadCommonFields collects and Assign copies in, converting millimetres to pixels.
 * The camera decides the pixel pitch used there, so the same packet gives different pixel values
 * for different slots. Functions keep no state between calls, and unusable input ends in an
 * exception instead of a partly filled record.
 */
#include "capture/calibration.hpp"

#include <stdexcept>

#include "core/decimal.hpp"
#include "core/errors.hpp"

namespace rzcal {
namespace {

// The literals keep their angle brackets because the same text is handed to CaptureError as the
// tag, so callers and operators see the element exactly as it is spelled in the packet.
constexpr std::string_view kStdExposureTag = "<Camera:STDIrradianceExposureTime>";
constexpr std::string_view kStdGainTag = "<Camera:STDIrradianceGain>";
constexpr std::string_view kExposureTag = "<Camera:IrradianceExposureTime>";
constexpr std::string_view kGainTag = "<Camera:IrradianceGain>";
constexpr std::string_view kRadiometricTag = "<Orvanel:RadiometricCalibration_NM>";
constexpr std::string_view kVignettingCenterTag = "<Camera:VignettingCenter_NM>";
constexpr std::string_view kVignettingPolynomialTag = "<Camera:VignettingPolynomial_NM>";
constexpr std::string_view kFocalLengthTag = "<Camera:PerspectiveFocalLength>";
constexpr std::string_view kPrincipalPointTag = "<Camera:PrincipalPoint>";
constexpr std::string_view kDistortionTag = "<Camera:PerspectiveDistortion>";
constexpr std::string_view kDlsGainTag = "<DLS:Gain>";
constexpr std::string_view kDlsYawTag = "<DLS:Yaw>";
constexpr std::string_view kDlsPitchTag = "<DLS:Pitch>";
constexpr std::string_view kDlsRollTag = "<DLS:Roll>";
constexpr std::string_view kDlsRawMeasurementTag = "<DLS:RawMeasurement>";

// Exposure elements hold seconds while the records hold milliseconds: 0.0025 becomes 2.5.
constexpr double kSecondsToMilliseconds = 1000.0;

// The geometry and vignetting fields that both records share, read with the same rules.
struct CommonFields {
  double x0, y0;
  std::vector<double> k;  // k0..k6
  // Still in millimetres, like cx_mm and cy_mm; x0 and y0 are already pixels and are never
  // converted.
  double focal_length_mm;
  double cx_mm, cy_mm;
  std::vector<double> distortion;  // k1, k2, k3, p1, p2
};

// The counts passed here (2, 7, 2, 5) are what make the fixed indexing below and in Assign valid;
// a shorter list raises CaptureError. Braced initialisers run left to right, so with several
// elements missing the error names the vignetting centre first, then the principal point, then the
// rest in order.
CommonFields ReadCommonFields(const XmpPacket& xmp) {
  const std::vector<double> centre = ListTagNumbers(xmp, kVignettingCenterTag, kShortListWindowChars, 2);
  const std::vector<double> principal = ListTagNumbers(xmp, kPrincipalPointTag, kShortListWindowChars, 2);
  return {centre[0],
          centre[1],
          ListTagNumbers(xmp, kVignettingPolynomialTag, kLongListWindowChars, 7),
          ScalarTagNumber(xmp, kFocalLengthTag),
          principal[0],
          principal[1],
          ListTagNumbers(xmp, kDistortionTag, kLongListWindowChars, 5)};
}

// A template because the two record types have equally named fields but no common base. Adding a
// field to CommonFields has no effect until it is copied here.
template <typename Record>
void Assign(Record& record, const CommonFields& common, double millimetres_per_pixel) {
  record.x0 = common.x0;
  record.y0 = common.y0;
  record.k0 = common.k[0];
  record.k1 = common.k[1];
  record.k2 = common.k[2];
  record.k3 = common.k[3];
  record.k4 = common.k[4];
  record.k5 = common.k[5];
  record.k6 = common.k[6];
  // Length divided by pitch gives pixels: 16 mm at 0.016 mm per pixel is 1000, and a principal
  // point coordinate of 4.8 mm is 300.
  record.C_pixel = common.focal_length_mm / millimetres_per_pixel;
  record.cx = common.cx_mm / millimetres_per_pixel;
  record.cy = common.cy_mm / millimetres_per_pixel;
  // Distortion coefficients are copied without scaling, whatever the pitch; their order in the
  // list is k1, k2, k3, p1, p2.
  record.k1_pixel = common.distortion[0];
  record.k2_pixel = common.distortion[1];
  record.k3_pixel = common.distortion[2];
  record.p1_pixel = common.distortion[3];
  record.p2_pixel = common.distortion[4];
}

// One Bayer raw-measurement item "key:number": the text between its first ":" and the next one.
double RawMeasurementItem(const XmpPacket& xmp, std::string_view item, int index) {
  // Only the first colon separates key from number, and the key itself is not checked, so the
  // items are told apart by position alone.
  const std::size_t colon = item.find(':');
  if (colon == std::string_view::npos) {
    throw CaptureError(xmp.source, std::string(kDlsRawMeasurementTag),
                       "item " + std::to_string(index) + " " + QuotedText(item) + " is not key:number");
  }
  std::string_view number = item.substr(colon + 1);
  // Without a second colon find returns npos and substr keeps the whole rest; "G:202:extra" and
  // "G:202" both yield "202".
  number = number.substr(0, number.find(':'));
  const std::optional<double> value = ParseDecimal(number);
  if (!value) {
    throw CaptureError(xmp.source, std::string(kDlsRawMeasurementTag),
                       "item " + std::to_string(index) + " " + QuotedText(number) + " is not a number");
  }
  return *value;
}

}  // namespace

// The slot is checked before the packet is touched, so a caller's mistake surfaces as
// std::invalid_argument and is not confused with a bad image.
NarrowbandCalibration read_RZ300_xmp(const MetadataDictionary& info, int slot) {
  if (slot < 0 || slot > 2) throw std::invalid_argument("narrowband camera slot must be 0, 1 or 2");
  const XmpPacket xmp = info.Xmp();
  NarrowbandCalibration record;
  record.t0 = ScalarTagNumber(xmp, kStdExposureTag) * kSecondsToMilliseconds;
  record.g0 = ScalarTagNumber(xmp, kStdGainTag);
  // The black level comes from the image's tags, not from the XMP packet, so an intact packet
  // alone is not enough to build a record.
  record.DN_black = info.Number("BlackLevel");
  // The list is stored as a0, c1, c2, b0; value 3 is cut at "<" as well as the last.
  const std::vector<double> radiometric = ListTagNumbers(xmp, kRadiometricTag, kShortListWindowChars, 4, 3);
  // The list order differs from the field order of the record, where b0 comes second; index 3 is
  // b0.
  record.a0 = radiometric[0];
  record.c1 = radiometric[1];
  record.c2 = radiometric[2];
  record.b0 = radiometric[3];
  // The reference slot has the coarser pitch, so the same 4.8 mm becomes 300 pixels there and
  // about 1777.8 in the other two slots.
  Assign(record, ReadCommonFields(xmp), slot == kReferenceSlot ? kPixelPitch761_mm : kPixelPitch_mm);
  return record;
}

// The file is read before the slot is checked, so an unreadable image is reported ahead of a wrong
// slot.
NarrowbandCalibration read_RZ300_xmp(const std::filesystem::path& path, int slot) {
  return read_RZ300_xmp(getInfo(path), slot);
}

// The slot stays in the signature to match the narrowband reader but is neither used nor
// range-checked.
BayerCalibration read_VK100_xmp(const MetadataDictionary& info, int /*slot*/) {
  const XmpPacket xmp = info.Xmp();
  BayerCalibration record;
  record.t0 = ScalarTagNumber(xmp, kStdExposureTag) * kSecondsToMilliseconds;
  record.g0 = ScalarTagNumber(xmp, kStdGainTag);
  record.DN_black = info.Number("BlackLevel");
  const std::vector<double> radiometric = ListTagNumbers(xmp, kRadiometricTag, kBayerRadiometricWindowChars, 18);
  // Position in this array is position in the stored list: the matrix row by row, then c1, c0 and
  // b, each in the order B, G, R. Reordering an entry silently assigns values to the wrong field.
  double* const targets[] = {&record.a11, &record.a12, &record.a13, &record.a21, &record.a22, &record.a23,
                             &record.a31, &record.a32, &record.a33, &record.c1B, &record.c1G, &record.c1R,
                             &record.c0B, &record.c0G, &record.c0R, &record.bB,  &record.bG,  &record.bR};
  // Runs over the values returned, so the count of 18 requested above and the length of targets
  // must change together.
  for (std::size_t i = 0; i < radiometric.size(); ++i) *targets[i] = radiometric[i];
  // Focal length and principal point go to the half-resolution phase planes.
  Assign(record, ReadCommonFields(xmp), 2 * kPixelPitch_mm);
  return record;
}

BayerCalibration read_VK100_xmp(const std::filesystem::path& path, int slot) {
  return read_VK100_xmp(getInfo(path), slot);
}

// Uses the elements without STD, in the same units as t0 and g0 of the records, so the two pairs
// can be compared directly.
ImageExposure ReadImageExposure(const XmpPacket& xmp) {
  return {ScalarTagNumber(xmp, kExposureTag) * kSecondsToMilliseconds, ScalarTagNumber(xmp, kGainTag)};
}

// Every type other than kNarrowband takes the three-item path.
std::vector<double> ReadDlsRawMeasurement(const XmpPacket& xmp, CameraType type) {
  if (type == CameraType::kNarrowband) return {ScalarTagNumber(xmp, kDlsRawMeasurementTag)};

  // Three "key:number" items; item 1 starts after the tag's ">" and item 3 ends at the closing tag.
  std::vector<std::string_view> items = ListTagElements(xmp, kDlsRawMeasurementTag, kBayerRawMeasurementWindowChars, 3);
  // Must come before items[0] and items[2] are used. A raw text of "B:1,G:2" stops here.
  if (items.size() < 3) {
    throw CaptureError(xmp.source, std::string(kDlsRawMeasurementTag),
                       "three key:number items expected, found " + std::to_string(items.size()));
  }
  // The first item may still carry the end of the tag in front of its key; cutting after the last
  // ">" leaves "B:1".
  const std::size_t bracket = items[0].rfind('>');
  if (bracket != std::string_view::npos) items[0].remove_prefix(bracket + 1);
  // The last item runs on into the text behind the list, so it is cut at the closing tag; with no
  // "<" present it stays whole.
  items[2] = items[2].substr(0, items[2].find('<'));
  return {RawMeasurementItem(xmp, items[0], 1), RawMeasurementItem(xmp, items[1], 2),
          RawMeasurementItem(xmp, items[2], 3)};
}

// The initialisers follow the member order of DlsReading: gain, yaw, pitch, roll, raw values.
// Swapping two of them would compile and mix up the angles.
DlsReading ReadDlsReading(const XmpPacket& xmp, CameraType type) {
  return {ScalarTagNumber(xmp, kDlsGainTag), ScalarTagNumber(xmp, kDlsYawTag), ScalarTagNumber(xmp, kDlsPitchTag),
          ScalarTagNumber(xmp, kDlsRollTag), ReadDlsRawMeasurement(xmp, type)};
}

}  // namespace rzcal
