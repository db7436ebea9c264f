// rzcal inspect FILE [--slot N] [--json]: every value the system reads from one raw image.

#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "capture/calibration.hpp"
#include "capture/listing.hpp"
#include "capture/metadata.hpp"
#include "capture/naming.hpp"
#include "capture/nu_matrix.hpp"
#include "capture/product_kind.hpp"
#include "capture/xmp_rules.hpp"
#include "cli/command_line.hpp"
#include "cli/commands.hpp"
#include "core/decimal.hpp"
#include "core/errors.hpp"
#include "products/geotiff.hpp"
#include "radiometry/camera_radiance.hpp"

namespace rzcal::cli {
namespace {

using Json = nlohmann::ordered_json;

// The order here is the order of the output, because the ordered JSON type keeps insertion order.
// The array size must follow the list: a size larger than the number of names would leave empty
// names that are looked up like real ones.
constexpr std::array<std::string_view, 15> kEntriesRead = {
    "XMLPacket",        "BlackLevel",   "DateTime",    "Make",         "Orientation",
    "Software",         "ExposureTime", "FNumber",     "ISOSpeed",     "ExifVersion",
    "DateTimeOriginal", "MeteringMode", "FocalLength", "ExposureMode", "FocalLengthIn35mmFilm"};
constexpr std::array<std::string_view, 6> kGpsEntriesRead = {"GPSLatitudeRef", "GPSLatitude",    "GPSLongitudeRef",
                                                             "GPSLongitude",   "GPSAltitudeRef", "GPSAltitude"};

Json TagToJson(std::string_view name, const TagValue& value) {
  if (name == "XMLPacket") {
    if (const auto* bytes = std::get_if<TagBytes>(&value)) return std::to_string(bytes->size()) + " bytes";
  }
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  Json values = Json::array();
  if (const auto* integers = std::get_if<std::vector<std::int64_t>>(&value)) {
    values = *integers;
  } else if (const auto* rationals = std::get_if<std::vector<Rational>>(&value)) {
    // Rationals stay as text, so 1 over 200 gives "1/200" with no rounding, and a zero denominator
    // is shown rather than divided by.
    for (const Rational& r : *rationals)
      values.push_back(std::to_string(r.numerator) + "/" + std::to_string(r.denominator));
  } else if (const auto* reals = std::get_if<std::vector<double>>(&value)) {
    values = *reals;
  } else {
    return DescribeTagValue(value);
  }
  // A one-element list is unwrapped, so [100] becomes 100. Longer lists, and an empty one, stay
  // arrays, so a reader of the JSON has to accept both shapes.
  if (values.size() == 1) return values[0];
  return values;
}

template <std::size_t N>
Json EntriesToJson(const std::map<std::string, TagValue, std::less<>>& tags,
                   const std::array<std::string_view, N>& names) {
  Json entries = Json::object();
  for (const std::string_view name : names) {
    const auto found = tags.find(name);
    // A tag the image lacks becomes null rather than being left out, so the set of keys is the
    // same for all images. ScalarText turns the null into "(missing)".
    entries[std::string(name)] = found == tags.end() ? Json(nullptr) : TagToJson(name, found->second);
  }
  return entries;
}

template <typename Record, std::size_t N>
Json RecordToJson(const Record& record, const std::array<RecordField<Record>, N>& fields) {
  Json json = Json::object();
  // Each field pairs an output name with a pointer to member, and record.*field.member reads that
  // member from this record. One loop therefore serves both calibration record types.
  for (const auto& field : fields) json[std::string(field.name)] = record.*field.member;
  return json;
}

// Runs one section; a capture error becomes the section's content and is collected.
template <typename Build>
Json Section(Json& errors, Build build) {
  try {
    return build();
  } catch (const CaptureError& error) {
    // The message is kept twice: in the list that RunInspect prints and bases its exit code on,
    // and in the returned object, so that the section itself shows why it has no values.
    // Exceptions of other types pass through and end the whole inspection.
    errors.push_back(error.what());
    return Json{{"error", error.what()}};
  }
}

Json Inspect(const std::filesystem::path& file, const MetadataDictionary& info, std::optional<int> slot) {
  Json doc = Json::object();
  Json errors = Json::array();
  doc["file"] = file.string();
  doc["slot"] = slot ? Json(*slot) : Json(nullptr);
  doc["camera"] = slot ? Json(std::string(kCameraSlots[*slot].band_suffix)) : Json(nullptr);

  Json metadata = EntriesToJson(info.tags, kEntriesRead);
  metadata["GPSInfo"] = EntriesToJson(info.gps_info, kGpsEntriesRead);
  doc["metadata"] = std::move(metadata);
  doc["gps_degrees"] = Section(errors, [&] {
    return Json{{"latitude", info.GpsDegrees("GPSLatitude")}, {"longitude", info.GpsDegrees("GPSLongitude")}};
  });

  // Throwing here rather than at the top of Inspect lets an image whose camera is unknown still
  // show its metadata, exposure and XMP lines. Call it from inside a Section, which catches the
  // error.
  const auto need_slot = [&] {
    if (!slot) {
      throw CaptureError(file, "", "cannot tell the camera from the file name; give it with --slot");
    }
    return *slot;
  };
  doc["calibration"] = Section(errors, [&] {
    const int s = need_slot();
    // The reader and the field table have to be changed together, since the table's member
    // pointers belong to the record that the reader returns.
    if (kCameraSlots[s].type == CameraType::kNarrowband) {
      return RecordToJson(read_RZ300_xmp(info, s), kNarrowbandCalibrationFields);
    }
    return RecordToJson(read_VK100_xmp(info, s), kBayerCalibrationFields);
  });

  std::optional<XmpPacket> xmp;
  const auto need_xmp = [&]() -> const XmpPacket& {
    // The packet is fetched on first use and shared by the three sections below. If that throws,
    // xmp stays empty, the next section tries again, and each of them reports its own error.
    if (!xmp) xmp = info.Xmp();
    return *xmp;
  };
  doc["image_exposure"] = Section(errors, [&] {
    const ImageExposure exposure = ReadImageExposure(need_xmp());
    return Json{{"t", exposure.t}, {"g", exposure.g}};
  });
  doc["dls"] = Section(errors, [&] {
    const DlsReading dls = ReadDlsReading(need_xmp(), kCameraSlots[need_slot()].type);
    return Json{{"gain", dls.gain},
                {"yaw", dls.yaw},
                {"pitch", dls.pitch},
                {"roll", dls.roll},
                {"raw_measurement", dls.raw_measurement}};
  });
  doc["xmp_lines"] = Section(errors, [&] {
    const XmpLineValues lines = ReadXmpLines(need_xmp());
    return Json{{"dls_yaw", lines.dls_yaw},
                {"dls_pitch", lines.dls_pitch},
                {"dls_roll", lines.dls_roll},
                {"relative_altitude", lines.relative_altitude},
                {"camera_serial", lines.camera_serial},
                {"camera_std", lines.camera_std}};
  });
  // Moved in last, because the sections above still append to the list. The key is present even
  // when the list is empty, which lets RunInspect test it directly.
  doc["errors"] = std::move(errors);
  return doc;
}

std::string ScalarText(const Json& value) {
  if (value.is_null()) return "(missing)";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_float()) return FormatDecimal(value.get<double>());
  if (value.is_array()) {
    std::string text;
    // Items are joined with a space through recursion, so ["31/1", "12/1", "0/1"] prints as 31/1
    // 12/1 0/1. An empty array gives an empty string.
    for (const Json& item : value) text += (text.empty() ? "" : " ") + ScalarText(item);
    return text;
  }
  return value.dump();
}

void PrintText(const Json& object, int depth, std::ostream& out) {
  for (const auto& [key, value] : object.items()) {
    // RunInspect sends the collected errors to the error stream, so they are left out here. The
    // singular "error" key of a failed section is still printed.
    if (key == "errors") continue;
    out << std::string(2 * depth, ' ') << key << ":";
    if (value.is_object()) {
      out << "\n";
      PrintText(value, depth + 1, out);
    } else {
      out << " " << ScalarText(value) << "\n";
    }
  }
}

// The NU matrix of the image's folder, when it has exactly one that reads as a matrix.
std::optional<cv::Mat> FolderNuMatrix(const std::filesystem::path& image, std::ostream& out) {
  // A bare file name has an empty parent path, so the current directory is listed instead.
  const PathList files = getFileName(image.parent_path().empty() ? "." : image.parent_path(), ".bin");
  if (files.size() == 1) {
    NuMatrixCheck check = CheckNuMatrixFile(files.front());
    if (check.matrix) {
      out << "radiance: with the NU matrix " << files.front().filename().string() << "\n";
      return std::move(check.matrix);
    }
    // A refused matrix prints its reason here and then falls through to the polynomial message, so
    // both lines appear. With no file, or with several, the second line is printed alone.
    out << "radiance: the NU matrix is refused: " << check.problem << "\n";
  }
  out << "radiance: no usable NU matrix file beside the image; the vignetting polynomial is used\n";
  return std::nullopt;
}

// The image's radiance plane(s), converted with its own calibration record, as one float GeoTIFF.
void WriteRadiance(const std::filesystem::path& file, const MetadataDictionary& info, std::optional<int> slot,
                   const std::filesystem::path& output, std::ostream& out) {
  if (!slot) throw CaptureError(file, "", "cannot tell the camera from the file name; give it with --slot");
  // Only the reference slot looks for a matrix. For the other slots nu stays empty and no message
  // about it is printed.
  const std::optional<cv::Mat> nu = *slot == kReferenceSlot ? FolderNuMatrix(file, out) : std::nullopt;
  const std::optional<cv::Size> nu_size = nu ? std::optional<cv::Size>(nu->size()) : std::nullopt;
  const CameraRadiance radiance = ConvertCameraImage(file, PrepareCameraConversion(file, info, *slot, nu_size), nu);
  const ProductKind eight = ProductKind::EightBand();
  const std::vector<int> product_bands = eight.BandsOfSlot(*slot);
  std::vector<NamedPlane> bands;
  for (std::size_t i = 0; i < radiance.bands.size(); ++i) {
    // Planes and product bands are matched by position. With two product bands and three planes,
    // indices 0 and 1 get a wavelength and index 2 gets the "unused" label.
    const bool used = i < product_bands.size();
    bands.push_back({radiance.bands[i], used ? std::to_string(eight.Wavelength_nm(product_bands[i])) + " nm radiance"
                                             : "third unmixed band (unused)"});
  }
  if (!radiance.green.empty()) bands.push_back({radiance.green, "green plane before unmixing"});
  WriteFloatGeoTiff(output, bands);
  out << "radiance: wrote " << bands.size() << (bands.size() == 1 ? " band" : " bands") << " to " << output.string()
      << "\n";
}

}  // namespace

int RunInspect(const Arguments& args, std::ostream& out, std::ostream& err) {
  CLI::App app(
      "Show what the system reads from one raw image: metadata entries, calibration record, exposure "
      "and gain, DLS readings and the XMP line values.",
      "rzcal inspect");
  std::filesystem::path file;
  std::optional<int> slot;
  bool json = false;
  app.add_option("FILE", file, "Raw TIFF image")->required()->check(CLI::ExistingFile);
  app.add_option("--slot", slot,
                 "Camera slot (0 = 750nm, 1 = 761nm, 2 = 778nm, 3 = VNIR01, 4 = VNIR02); default: from the file "
                 "name")
      ->check(CLI::Range(0, 4));
  app.add_flag("--json", json, "Write one JSON object instead of text");
  std::filesystem::path radiance_output;
  app.add_option("--radiance", radiance_output,
                 "Also write the image's radiance plane(s), converted with its own calibration record, as a float "
                 "GeoTIFF (a Bayer image gives its three band planes and its green plane; a 761 nm image uses the "
                 "NU matrix file beside it when there is one)");
  if (const auto exit_code = ParseArguments(app, args, out, err)) return *exit_code;
  // An explicit --slot wins over the file name. The slot can still be empty after this, and
  // Inspect then reports the sections that need it as errors.
  if (!slot) slot = SlotOfBandKey(BandKey(file.filename().string()));

  Json doc;
  MetadataDictionary info;
  try {
    info = getInfo(file);
    doc = Inspect(file, info, slot);
  } catch (const std::exception& error) {  // a capture error, or a folder beside it that cannot be read
    err << "rzcal inspect: " << error.what() << "\n";
    return kExitFailed;
  }
  if (json) {
    // Text from the image may hold bytes that are not valid UTF-8. The replace handler writes a
    // replacement character for them, where the default one would throw, and this line is outside
    // the try block above.
    out << doc.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
  } else {
    PrintText(doc, 0, out);
  }
  for (const auto& error : doc["errors"]) err << "rzcal inspect: " << error.get<std::string>() << "\n";
  if (!radiance_output.empty()) {
    try {
      // With --json the standard output holds the JSON object alone.
      WriteRadiance(file, info, slot, radiance_output, json ? err : out);
    } catch (const std::exception& error) {
      err << "rzcal inspect: " << error.what() << "\n";
      return kExitFailed;
    }
  }
  // A section error gives a failing exit code even though the document was printed and the
  // radiance file may have been written.
  return doc["errors"].empty() ? kExitOk : kExitFailed;
}

}  // namespace rzcal::cli
