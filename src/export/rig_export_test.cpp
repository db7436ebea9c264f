/*
 * Runs ExportRig end to end on folders of multiband products and checks the single-band TIFF files
 * it leaves in a temporary folder. Pixels are read back with ReadGeoTiffStoredBands and tags with
 * a separate ExifTool process, so the writer is not judged by its own word. The name helpers turn
 * an exported file name back into its capture and band, which leads to the product plane it must
 * match. Tests of ordinary products and refusals read the shared fixture run; those needing a
 * damaged product or nodata build a small run of their own.
 */
#include "export/rig_export.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <set>

#include "core/errors.hpp"
#include "products/exiftool.hpp"
#include "products/geotiff.hpp"
#include "testing/exiftool_for_tests.hpp"
#include "testing/temp_folder.hpp"
#include "testing/test_deployment.hpp"

namespace rzcal {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The products of the fixture run: 4 captures of 8 bands and the gray board.
const fs::path kRun = RZCAL_RIG_RUN;
// The export finds products by these folder names, so the tests that build their own run repeat
// them exactly.
const fs::path kReflectance = kRun / "反射率影像";
const fs::path kRadiance = kRun / "辐亮度影像";

fs::path ExifTool() { return testing::TestDeployment().paths.executable; }

// Starts a fresh ExifTool session for each export and ends it on return. The last test calls
// ExportRig directly because it also writes its products' tags through the same session.
ExportResult Export(const ExportOptions& options) {
  ExifToolSession session(ExifTool(), testing::ExifToolConfig());
  return ExportRig(options, session);
}

// Sorted because directory_iterator gives no order, and the tests take the first and last image to
// be of the first and last capture. The extension filter drops the manifest that lies beside the
// images.
std::vector<fs::path> Images(const fs::path& folder) {
  std::vector<fs::path> images;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".tif") images.push_back(entry.path());
  }
  std::sort(images.begin(), images.end());
  return images;
}

// Every tag of the files as ExifTool reads them, numbers as numbers, by group-qualified name.
std::map<std::string, json> ReadTags(const std::vector<fs::path>& files) {
  std::vector<std::string> args = {"-j", "-n", "-G1", "-a"};
  for (const fs::path& file : files) args.push_back(file.string());
  // One process reads all the files and answers with a single JSON array, one object per file.
  const ExifToolResult read = RunExifToolOnce(ExifTool(), args);
  EXPECT_TRUE(read.success) << read.errors;
  std::map<std::string, json> tags;
  // The key is the bare file name, so two files of the same name from different folders would
  // overwrite each other within one call.
  for (const json& file : json::parse(read.output)) tags[fs::path(file.at("SourceFile").get<std::string>()).filename()] = file;
  return tags;
}

// Relies on the capture name being exactly ten characters: "RZ300_0001_NIR761.tif" gives
// "RZ300_0001".
std::string Capture(const fs::path& image) { return image.filename().string().substr(0, 10); }

// Builds the expected name for each band and compares, rather than parsing the file name, so a
// file named in any other way throws and fails the test. The list is static because the returned
// reference points into it.
const RigBand& BandOfFile(const fs::path& image) {
  static const std::vector<RigBand> bands = RigBandsOf(ProductKind::EightBand());
  for (const RigBand& band : bands) {
    if (image.filename() == ExportFileName(Capture(image), band)) return band;
  }
  throw std::runtime_error("no band for " + image.string());
}

// The position of the band's plane in the eight-band product, which is not its rig_camera_index:
// that is 0 for 761 nm wherever the band stands. Callers pass bands from BandOfFile, taken from
// the same list, so -1 is not reached.
int BandIndex(const RigBand& band) {
  const std::vector<RigBand> bands = RigBandsOf(ProductKind::EightBand());
  for (std::size_t i = 0; i < bands.size(); ++i) {
    if (bands[i].wavelength_nm == band.wavelength_nm) return static_cast<int>(i);
  }
  return -1;
}

// Undoes the storage encoding: sample times scale plus offset. A file without them counts as scale
// 1 and offset 0, so its samples come back unchanged.
double Value(const StoredBand& band, int row, int col) {
  cv::Mat value;
  band.band.plane.convertTo(value, CV_64F);
  return value.at<double>(row, col) * band.encoding.scale.value_or(1) + band.encoding.offset.value_or(0);
}

TEST(RigExport, ReflectanceReadBackByExifToolAndGdalGivesTheProductsBandsAndTags) {
  testing::TempFolder dest;
  const ExportResult result = Export({kRun, dest.path()});
  EXPECT_EQ(result.captures, 4);
  // 4 captures of 8 bands.
  EXPECT_EQ(result.files, 32);
  EXPECT_EQ(result.left_out, 1);  // the gray board
  EXPECT_TRUE(result.unreadable.empty());
  const std::vector<fs::path> images = Images(dest.path());
  // Fatal on a mismatch, since front() and back() below need a list that is not empty.
  ASSERT_EQ(images.size(), 32u);
  EXPECT_EQ(Capture(images.front()), "RZ300_0001");
  EXPECT_EQ(Capture(images.back()), "RZ300_0004");

  std::vector<fs::path> products;
  for (int c = 1; c <= 4; ++c) products.push_back(kReflectance / ("RZ300_000" + std::to_string(c) + "_Multi.tif"));
  std::map<std::string, json> product_tags = ReadTags(products);
  const std::map<std::string, json> tags = ReadTags(images);
  std::map<std::string, std::string> uuid_of_capture;
  std::map<std::string, std::set<int>> rig_indices;
  for (const fs::path& image : images) {
    SCOPED_TRACE(image.filename().string());
    const RigBand& band = BandOfFile(image);
    const json& product = product_tags.at(Capture(image) + "_Multi.tif");
    const json& tag = tags.at(image.filename().string());

    // One band of 16-bit samples that give back the product's band within half a step of the scale.
    const std::vector<StoredBand> stored = ReadGeoTiffStoredBands(image);
    ASSERT_EQ(stored.size(), 1u);
    ASSERT_EQ(stored[0].band.plane.type(), CV_16UC1);
    // Both must be present before they are dereferenced below.
    ASSERT_TRUE(stored[0].encoding.scale && stored[0].encoding.offset);
    const double scale = *stored[0].encoding.scale;
    EXPECT_GT(scale, 0);
    EXPECT_LT(scale, 2.0 / 65535);
    const StoredBand source = ReadGeoTiffStoredBands(kReflectance / (Capture(image) + "_Multi.tif"))[BandIndex(band)];
    cv::Mat exported, expected;
    stored[0].band.plane.convertTo(exported, CV_64F, scale, *stored[0].encoding.offset);
    source.band.plane.convertTo(expected, CV_64F);
    // NORM_INF is the largest difference at any pixel. Rounding to the nearest step errs by at
    // most half a step; the factor 1.0001 leaves room for floating-point error.
    EXPECT_LE(cv::norm(exported, expected, cv::NORM_INF), scale / 2 * 1.0001);

    // EXIF: the product's position, time, camera and focal length, with the sub-seconds and the focal
    // plane's resolution from the 761 nm camera's pixel pitch (0.016 mm: 625 pixels per cm).
    for (const char* name : {"GPS:GPSLatitude", "GPS:GPSLongitude", "GPS:GPSAltitude"}) {
      EXPECT_NEAR(tag.at(name).get<double>(), product.at(name).get<double>(), 1e-9) << name;
    }
    for (const char* name : {"GPS:GPSLatitudeRef", "GPS:GPSLongitudeRef", "GPS:GPSAltitudeRef", "IFD0:Make",
                             "IFD0:Model", "ExifIFD:DateTimeOriginal", "ExifIFD:FocalLength"}) {
      EXPECT_EQ(tag.at(name), product.at(name)) << name;
    }
    // dump() keeps the quotes, so only the string "000" passes and a number 0 does not.
    EXPECT_EQ(tag.at("ExifIFD:SubSecTimeOriginal").dump(), "\"000\"");
    EXPECT_EQ(tag.at("ExifIFD:FocalPlaneXResolution"), 625);
    EXPECT_EQ(tag.at("ExifIFD:FocalPlaneYResolution"), 625);
    // In EXIF 3 means centimetres; 625 per inch would describe a different pixel pitch.
    EXPECT_EQ(tag.at("ExifIFD:FocalPlaneResolutionUnit"), 3);
    EXPECT_EQ(tag.at("ExifIFD:ExifImageWidth"), 600);
    EXPECT_EQ(tag.at("ExifIFD:ExifImageHeight"), 800);
    EXPECT_FALSE(tag.contains("ExifIFD:FocalLengthIn35mmFormat"));

    // XMP in the camera namespace.
    EXPECT_EQ(tag.at("XMP-Camera:BandName"), band.band_name);
    EXPECT_EQ(tag.at("XMP-Camera:CentralWavelength"), band.wavelength_nm);
    EXPECT_EQ(tag.at("XMP-Camera:WavelengthFWHM"), band.fwhm_nm);
    EXPECT_EQ(tag.at("XMP-Camera:RigName"), "RZ300-MULTI");
    EXPECT_EQ(tag.at("XMP-Camera:RigCameraIndex"), band.rig_camera_index);
    // Comparing the two conditions checks both directions: 761 nm has index 0 and no other band
    // does.
    EXPECT_EQ(band.rig_camera_index == 0, band.wavelength_nm == 761);
    rig_indices[Capture(image)].insert(band.rig_camera_index);
    const std::string uuid = tag.at("XMP-Camera:CaptureUUID");
    EXPECT_EQ(uuid.size(), 32u);
    // emplace stores the first UUID seen for a capture and afterwards returns that stored one, so
    // later bands are compared with the first.
    EXPECT_EQ(uuid_of_capture.emplace(Capture(image), uuid).first->second, uuid);
  }
  std::set<std::string> uuids;
  for (const auto& [capture, uuid] : uuid_of_capture) uuids.insert(uuid);
  EXPECT_EQ(uuids.size(), 4u);
  // With eight files per capture, a repeated index would leave the set one short, so equality also
  // rules out duplicates.
  for (const auto& [capture, indices] : rig_indices) EXPECT_EQ(indices, (std::set<int>{0, 1, 2, 3, 4, 5, 6, 7}));

  // The capture's UUID is an attribute of the description, where readers look for it.
  const ExifToolResult packet = RunExifToolOnce(ExifTool(), {"-b", "-XMP", images.front().string()});
  EXPECT_NE(packet.output.find("Camera:CaptureUUID=\"" + uuid_of_capture.at("RZ300_0001") + "\""), std::string::npos)
      << packet.output;
}

TEST(RigExport, RadianceAndFloatSamplesAreTheProductsValuesExactly) {
  struct Case {
    bool radiance;
    bool float_samples;
    int type;
  };
  // 16-bit reflectance is missing from these cases because it is rescaled and exact only to half a
  // step, which the test above covers.
  for (const Case& c : {Case{true, false, CV_16UC1}, Case{true, true, CV_32FC1}, Case{false, true, CV_32FC1}}) {
    SCOPED_TRACE(std::string(c.radiance ? "radiance" : "reflectance") + (c.float_samples ? " --float" : ""));
    testing::TempFolder dest;
    // The last two options are both bool, radiance first and float samples second; swapping them
    // would still compile.
    const ExportResult result = Export({kRun, dest.path(), c.radiance, c.float_samples});
    EXPECT_EQ(result.files, 32);
    for (const fs::path& image : Images(dest.path())) {
      const std::vector<StoredBand> stored = ReadGeoTiffStoredBands(image);
      ASSERT_EQ(stored.size(), 1u);
      EXPECT_EQ(stored[0].band.plane.type(), c.type);
      EXPECT_FALSE(stored[0].encoding.nodata);
      const fs::path product = (c.radiance ? kRadiance : kReflectance) / (Capture(image) + "_Multi.tif");
      cv::Mat exported, expected;
      stored[0].band.plane.convertTo(exported, CV_64F);
      ReadGeoTiffStoredBands(product)[BandIndex(BandOfFile(image))].band.plane.convertTo(expected, CV_64F);
      EXPECT_EQ(cv::norm(exported, expected, cv::NORM_INF), 0) << image;
    }
  }
}

// A folder that does not exist lists as empty, so a destination can be compared before and after
// an export that must not create files in it.
std::vector<std::string> Listing(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(RigExport, ExportsAgainIntoItsOwnFolderWithTheSameUuidsAndRefusesEverythingElseWritingNothing) {
  testing::TempFolder dest;
  Export({kRun, dest / "export"});
  const std::string image = (dest / "export" / "RZ300_0002_NIR840.tif").string();
  // Reads the file again on each call. The result is returned as a copy, because the map it comes
  // from is gone when the lambda returns.
  const auto uuid = [&] { return ReadTags({image}).begin()->second.at("XMP-Camera:CaptureUUID"); };
  const json first = uuid();
  const std::vector<std::string> listing = Listing(dest / "export");
  EXPECT_EQ(Export({kRun, dest / "export"}).files, 32);
  EXPECT_EQ(uuid(), first);
  // Equal listings show that the second export replaced its files and left no extra names behind.
  EXPECT_EQ(Listing(dest / "export"), listing);

  fs::create_directories(dest / "foreign");
  std::ofstream(dest / "foreign" / "notes.txt") << "mine";
  fs::create_directories(dest / "other_run");
  std::ofstream(dest / "other_run" / "RZ300_0001_NIR761.tif") << "x";
  // The manifest does list the image lying beside it, so the differing run_output is the only
  // ground for refusal.
  std::ofstream(dest / "other_run" / kExportManifestName)
      << json{{"run_output", "/elsewhere"}, {"files", {"RZ300_0001_NIR761.tif"}}}.dump();
  fs::create_directories(dest / "empty");
  struct Case {
    const char* what;
    fs::path run;
    fs::path destination;
    bool radiance;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"no run output", dest / "empty", dest / "new", false, "is not a run's output"},
      {"no radiance products", dest / "export", dest / "new", true, "is not a run's output"},
      {"DEST is RUN_OUTPUT", kRun, kRun, false, "is inside the run's output"},
      {"DEST inside RUN_OUTPUT", kRun, kRun / "反射率影像" / "export", false, "is inside the run's output"},
      {"a file of its own", kRun, dest / "foreign", false, "notes.txt"},
      {"another run's export", kRun, dest / "other_run", false, "not an earlier export of"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> before = Listing(c.destination), run_before = Listing(kRun);
    // Only ExportRefusal is caught; any other exception escapes and fails the test.
    try {
      Export({c.run, c.destination, c.radiance});
      ADD_FAILURE() << "not refused";
    } catch (const ExportRefusal& refusal) {
      // Checks the stated reason too, so a case refused on some other ground does not pass.
      EXPECT_NE(std::string(refusal.what()).find(c.says), std::string::npos) << refusal.what();
    }
    EXPECT_EQ(Listing(c.destination), before);
    // The run is listed as well because two of the cases aim the export at it.
    EXPECT_EQ(Listing(kRun), run_before);
  }
}

TEST(RigExport, AProductThatCannotBeReadIsNamedAndSkippedWithNothingOfItUnderAFinalName) {
  testing::TempFolder folder;
  fs::create_directories(folder / "run" / "反射率影像");
  for (const char* name : {"RZ300_0001_Multi.tif", "RZ300_0002_Multi.tif"}) {
    fs::copy_file(kReflectance / name, folder / "run" / "反射率影像" / name);
  }
  // Cuts the copy short, so it is still found by name but its data is incomplete. The fixture
  // itself stays untouched.
  fs::resize_file(folder / "run" / "反射率影像" / "RZ300_0002_Multi.tif", 4000);
  const ExportResult result = Export({folder / "run", folder / "dest"});
  ASSERT_EQ(result.unreadable.size(), 1u);
  EXPECT_NE(result.unreadable[0].find("RZ300_0002_Multi.tif"), std::string::npos) << result.unreadable[0];
  EXPECT_EQ(result.captures, 1);
  for (const std::string& name : Listing(folder / "dest")) {
    EXPECT_TRUE(name.starts_with("RZ300_0001_") || name == kExportManifestName) << name;
  }
  // Eight bands of the readable capture and the manifest.
  EXPECT_EQ(Listing(folder / "dest").size(), 9u);
}

// Reflectance from radiance products is not clipped and a product may carry nodata or values that are
// not numbers: the 16-bit samples of a band share one scale over the flight and keep 65535 for nodata.
TEST(RigExport, FloatProductsWithNodataShareOneScalePerBandAndKeepTheirNodata) {
  testing::TempFolder folder;
  const fs::path products = folder / "run" / "反射率影像";
  fs::create_directories(products);
  ExifToolSession session(ExifTool(), testing::ExifToolConfig());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Six pixels per product, with -1 as nodata. The largest value, 2, occurs only in the second
  // product; the first reaches 1.25, so a scale taken per file would show up in its check.
  const std::vector<std::vector<float>> values = {{0, 0.5f, 1.25f, nan, -1, 0.25f}, {0.125f, 2, 1, 0.75f, -1, 0}};
  ProductTags tags;
  tags.make = "Orvanel";
  tags.date_time_original = "2026:05:14 02:31:09";
  tags.focal_length = "16";
  // Latitude and longitude are given without sign; S and W carry it, which is why the composite
  // latitude below is -30.25.
  tags.gps_latitude_ref = "S";
  tags.gps_latitude = "30.25";
  tags.gps_longitude_ref = "W";
  tags.gps_longitude = "120.5";
  tags.gps_altitude_ref = "0";
  tags.gps_altitude = "100.5";
  for (int p = 0; p < 2; ++p) {
    const fs::path product = products / ("RZ300_000" + std::to_string(p + 1) + "_Multi.tif");
    // Two rows of three columns filled row by row, so value i lies at (i / 3, i % 3), as the
    // checks below index it.
    const cv::Mat plane = cv::Mat(values[p], true).reshape(1, 2);
    GeoTiffMetadata nodata;
    // One encoding per band: no scale, no offset, nodata -1.
    nodata.encodings.assign(3, BandEncoding{std::nullopt, std::nullopt, -1});
    WriteGeoTiff(product, {{plane, "750nm"}, {plane, "761nm"}, {plane, "778nm"}}, SampleType::kFloat32, nodata);
    // ExifTool edits an existing file, so the tags go in after the product is written.
    ASSERT_TRUE(session.Execute(TagWriteArguments(tags, product)).success);
  }

  const ExportResult result = ExportRig({folder / "run", folder / "dest"}, session);
  EXPECT_EQ(result.files, 6);
  const std::map<std::string, json> read = ReadTags(Images(folder / "dest"));
  // 761 nm takes index 0 although it is the second band of the product; the others follow in
  // product order.
  EXPECT_EQ(read.at("RZ300_0001_NIR761.tif").at("XMP-Camera:RigCameraIndex"), 0);
  EXPECT_EQ(read.at("RZ300_0001_NIR750.tif").at("XMP-Camera:RigCameraIndex"), 1);
  EXPECT_EQ(read.at("RZ300_0001_NIR778.tif").at("XMP-Camera:RigCameraIndex"), 2);
  EXPECT_NEAR(read.at("RZ300_0001_NIR778.tif").at("Composite:GPSLatitude").get<double>(), -30.25, 1e-9);
  for (int p = 0; p < 2; ++p) {
    const StoredBand band = ReadGeoTiffStoredBands(folder / "dest" / ("RZ300_000" + std::to_string(p + 1) + "_NIR761.tif"))[0];
    EXPECT_EQ(band.encoding.nodata, kExportNodata16);
    // The largest value, 2, becomes 65534, which leaves 65535 free. For example 1.25 / scale is
    // 40958.75, stored as 40959 and read back as about 1.2500076, within half a step of about
    // 0.0000153.
    EXPECT_DOUBLE_EQ(*band.encoding.scale, 2.0 / 65534);  // the band's largest value over both products
    EXPECT_EQ(*band.encoding.offset, 0);
    for (int i = 0; i < 6; ++i) {
      const float value = values[p][i];
      // Integer samples cannot hold NaN, so it turns into nodata along with -1.
      if (std::isnan(value) || value == -1) {
        EXPECT_EQ(band.band.plane.at<std::uint16_t>(i / 3, i % 3), 65535) << i;
      } else {
        EXPECT_NEAR(Value(band, i / 3, i % 3), value, *band.encoding.scale / 2) << i;
      }
    }
  }

  const ExportResult floats = ExportRig({folder / "run", folder / "floats", false, true}, session);
  const StoredBand band = ReadGeoTiffStoredBands(folder / "floats" / "RZ300_0001_NIR750.tif")[0];
  // Float samples need no such mapping: the product's own nodata value stays, and NaN at index 3,
  // pixel (1, 0), stays NaN.
  EXPECT_EQ(band.encoding.nodata, -1);
  EXPECT_TRUE(std::isnan(band.band.plane.at<float>(1, 0)));
  EXPECT_EQ(band.band.plane.at<float>(0, 2), 1.25f);
}

}  // namespace
}  // namespace rzcal
