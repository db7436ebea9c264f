// rzcal_flight_bench: where the seconds of a capture group go on the radiance road. Writes a simulated
// flight once, then runs it pass after pass through the product writer's steps with a timer on each, and
// through the whole run (start_cal, as `rzcal run`). Prints medians over the passes.
//
// A custom main rather than Google Benchmark: one measurement is a pass over a whole flight (minutes, not
// microseconds), and what matters is the split between stages, which a table shows better than counters.
// Each pass also runs checks and extra timings outside the stages' timers; they make a pass about twice as
// long as the run it measures.

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <opencv2/core.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/group_pipeline.hpp"
#include "app/group_stages.hpp"
#include "app/input_selection.hpp"
#include "app/run.hpp"
#include "capture/calibration.hpp"
#include "capture/listing.hpp"
#include "capture/metadata.hpp"
#include "capture/naming.hpp"
#include "capture/nu_matrix.hpp"
#include "products/exiftool.hpp"
#include "products/geotiff.hpp"
#include "products/product_writer.hpp"
#include "products/side_files.hpp"
#include "radiometry/bayer.hpp"
#include "radiometry/correction.hpp"
#include "radiometry/demosaic.hpp"
#include "radiometry/narrowband.hpp"
#include "radiometry/plane_memory.hpp"
#include "radiometry/repair.hpp"
#include "registration/registration.hpp"
#include "sim/flight.hpp"

namespace rzcal {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double SecondsBetween(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double>(end - start).count();
}
double SecondsSince(Clock::time_point start) { return SecondsBetween(start, Clock::now()); }

// Release builds drop assert(); a wrong result must still stop the bench (and leave no scratch folder).
void Require(bool condition, const std::string& what) {
  if (!condition) throw std::runtime_error("check failed: " + what);
}

class ScratchFolder {
 public:
  ScratchFolder() {
    std::string name = (fs::temp_directory_path() / "rzcal-flight-bench-XXXXXX").string();
    Require(mkdtemp(name.data()) != nullptr, "cannot make a folder under " + fs::temp_directory_path().string());
    path_ = name;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

fs::path ExifToolExecutable() {
  for (const char* candidate : {"/usr/bin/exiftool", "/usr/local/bin/exiftool"}) {
    if (fs::exists(candidate)) return candidate;
  }
  return "exiftool";  // looked up on PATH by the session
}

enum class Share { kSift, kDemosaic, kIo, kExifTool, kRest };
constexpr std::array<const char*, 5> kShareNames = {"SIFT", "demosaic", "I/O", "ExifTool", "rest"};

// The timed stages of the product writer. Their sum is the breakdown's total; checks and the extra timings
// that split a stage further run outside them.
enum Stage {
  kSetup,              // listing, NU matrix, PrepareProductConversions
  kExifToolStart,      // one batch-mode session per run
  kReadRaw,            // ReadRawSamples + exposure from the XMP packet
  kConvertNarrowband,  // ConvertNarrowband of the three narrowband cameras
  kConvertBayer,       // ConvertBayer without HLD1
  kDemosaic,           // HLD1, carved out of ConvertBayer
  kRepair,             // radiance_repair of every plane
  kRegister,           // RegisterCaptureGroup
  kPlace,              // PlaceBands: warping, placing, clipping
  kQuantise,           // QuantiseRadiance
  kReadMetadata,       // ReadProductMetadata
  kWriteGeoTiff,       // WriteTaggedProduct up to the ExifTool commands
  kExifToolCommands,   // tag write + DLS write, then the rename
  kPositionList,       // gps.txt
  kStageCount
};

struct StageInfo {
  const char* name;
  Share share;
};
constexpr std::array<StageInfo, kStageCount> kStages = {{
    {"setup: listing, NU matrix, conversions (once)", Share::kRest},
    {"ExifTool session start (once)", Share::kExifTool},
    {"read raw samples + exposure", Share::kIo},
    {"narrowband conversion", Share::kRest},
    {"Bayer conversion without HLD1", Share::kRest},
    {"HLD1 demosaic", Share::kDemosaic},
    {"radiance repair", Share::kRest},
    {"RegisterCaptureGroup (SIFT, match, RANSAC)", Share::kSift},
    {"PlaceBands (warp, place, clip)", Share::kRest},
    {"QuantiseRadiance", Share::kRest},
    {"ReadProductMetadata", Share::kIo},
    {"GeoTIFF write", Share::kIo},
    {"ExifTool tag + DLS write, rename", Share::kExifTool},
    {"position list (gps.txt)", Share::kIo},
}};

// One pass over the flight, in seconds summed over its groups.
struct PassFigures {
  std::array<double, kStageCount> stage{};
  double convert_capture_group = 0;    // the library call, which reads the images again
  double reference_detection = 0;      // DetectReferenceFeatures on the 761 nm plane
  double camera_detection = 0;         // the same detection on the four other planes
  double per_camera_registration = 0;  // img_registration_high with the reference plane, per camera
  double whole_run = 0;                // start_cal
  long reference_keypoints = 0;
  long camera_keypoints = 0;
  int registrations = 0;
  int fallbacks = 0;
};

struct RawImage {
  fs::path path;
  cv::Mat samples;
  ImageExposure exposure;
};

bool SameBits(const cv::Mat& a, const cv::Mat& b) {
  if (a.type() != b.type() || a.size() != b.size()) return false;
  const std::size_t row_bytes = a.cols * a.elemSize();
  for (int row = 0; row < a.rows; ++row) {
    if (std::memcmp(a.ptr(row), b.ptr(row), row_bytes) != 0) return false;
  }
  return true;
}

bool SameConversion(const ConvertedGroup& a, const ConvertedGroup& b) {
  if (!SameBits(a.reference, b.reference) || a.cameras.size() != b.cameras.size() || a.skipped != b.skipped) {
    return false;
  }
  for (std::size_t i = 0; i < a.cameras.size(); ++i) {
    const CameraPlanes& x = a.cameras[i];
    const CameraPlanes& y = b.cameras[i];
    if (x.slot != y.slot || !SameBits(x.registration_plane, y.registration_plane) || x.bands.size() != y.bands.size()) {
      return false;
    }
    for (std::size_t k = 0; k < x.bands.size(); ++k) {
      if (x.bands[k].first != y.bands[k].first || !SameBits(x.bands[k].second, y.bands[k].second)) return false;
    }
  }
  return true;
}

bool SameRegistration(const RegistrationResult& a, const RegistrationResult& b) {
  return a.reference_from_camera == b.reference_from_camera && a.registered == b.registered && a.summary == b.summary;
}

// ConvertCaptureGroup's steps on samples read beforehand, each under its own timer; the pass checks the
// result against the library call, so the two cannot drift apart unnoticed. 8-band products only.
ConvertedGroup ConvertTimed(const std::vector<RawImage>& raw, const ProductConversions& conversions,
                            PassFigures& figures) {
  const auto repair = [&figures](cv::Mat& plane) {
    const auto start = Clock::now();
    radiance_repair(plane);
    figures.stage[kRepair] += SecondsSince(start);
  };

  ConvertedGroup converted;
  const RawImage& reference = raw[kReferenceSlot];
  auto start = Clock::now();
  converted.reference =
      ConvertNarrowband(reference.samples, reference.exposure, conversions.nu_matrix,
                        std::get<NarrowbandConversion>(*conversions.cameras[kReferenceSlot]), reference.path);
  if (!conversions.uniform_gray.empty()) cv::divide(converted.reference, conversions.uniform_gray, converted.reference);
  figures.stage[kConvertNarrowband] += SecondsSince(start);
  repair(converted.reference);

  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (static_cast<int>(i) == kReferenceSlot) continue;
    const RawImage& image = raw[i];
    const std::optional<int> slot = SlotOfBandKey(BandKey(image.path.filename().string()));
    Require(slot && *slot != kReferenceSlot, "unexpected band key in " + image.path.string());
    const CameraSlot& camera = kCameraSlots[*slot];
    CameraPlanes planes;
    planes.slot = *slot;
    if (camera.type == CameraType::kNarrowband) {
      start = Clock::now();
      cv::Mat plane = ConvertNarrowband(image.samples, image.exposure, std::nullopt,
                                        std::get<NarrowbandConversion>(*conversions.cameras[*slot]), image.path);
      figures.stage[kConvertNarrowband] += SecondsSince(start);
      repair(plane);
      planes.registration_plane = plane;
      planes.bands.emplace_back(camera.product_bands[0], plane);
    } else {
      start = Clock::now();
      BayerRadiance radiance = ConvertBayer(image.samples, image.exposure,
                                            std::get<BayerConversion>(*conversions.cameras[*slot]), image.path);
      figures.stage[kConvertBayer] += SecondsSince(start);
      cv::Mat* unmixed[] = {&radiance.L1, &radiance.L2, &radiance.L3};
      for (int k = 0; k < camera.product_band_count; ++k) {
        repair(*unmixed[k]);
        planes.bands.emplace_back(camera.product_bands[k], *unmixed[k]);
      }
      planes.registration_plane = radiance.G;
    }
    converted.cameras.push_back(std::move(planes));
  }
  return converted;
}

// HLD1's cost does not depend on the values (no data-dependent branches), so timing it on a mosaic of the
// same size and type as the one ConvertBayer builds gives its share of the conversion.
double Hld1Seconds(const cv::Mat& samples) {
  cv::Mat mosaic;
  samples.convertTo(mosaic, CV_64F, 1.0 / 65535.0);
  const auto start = Clock::now();
  const DemosaicedPlanes planes = HLD1(mosaic);
  const double seconds = SecondsSince(start);
  Require(planes.G.size() == samples.size(), "HLD1 returned planes of another size");
  return seconds;
}

struct Flight {
  fs::path raw;
  InputSelection selection;
};

// The product writer's steps (as cal_Image runs them for 8-band radiance products), timed one by one.
PassFigures BreakdownPass(const Flight& flight, const fs::path& out) {
  PassFigures figures;
  auto start = Clock::now();
  const std::optional<cv::Mat> nu_matrix = read_bin(flight.selection.NU_input_path);
  Require(nu_matrix.has_value(), "the flight's NU matrix does not read");
  const std::vector<CaptureGroup> groups = GroupCaptures(getFileName_RZ300(flight.raw, ".tif"), kChannelNum8Band);
  const ProductConversions conversions =
      PrepareProductConversions(groups.front(), *nu_matrix, flight.selection.NU_gray_path, ProductKind::EightBand());
  figures.stage[kSetup] += SecondsSince(start);

  start = Clock::now();
  ExifToolSession exiftool(ExifToolExecutable(), RZCAL_EXIFTOOL_CONFIG);
  figures.stage[kExifToolStart] += SecondsSince(start);

  fs::create_directories(out);
  std::array<cv::Matx33d, 5> slot_matrices = DefaultSlotMatrices();
  std::vector<cv::Mat> band_stack(8);
  for (cv::Mat& plane : band_stack) plane = cv::Mat::zeros(kNuMatrixRows, kNuMatrixCols, CV_64F);
  const std::vector<std::string> band_names = ProductKind::EightBand().BandNames();

  for (const CaptureGroup& group : groups) {
    Require(static_cast<int>(group.images.size()) == kChannelNum8Band,
            "incomplete capture group " + std::to_string(group.index));
    start = Clock::now();
    std::vector<RawImage> raw;
    for (const fs::path& image : group.images) {
      raw.push_back({image, ReadRawSamples(image), ReadImageExposure(getInfo(image).Xmp())});
    }
    figures.stage[kReadRaw] += SecondsSince(start);

    const ConvertedGroup converted = ConvertTimed(raw, conversions, figures);
    for (const RawImage& image : raw) {
      if (image.samples.size() != cv::Size(kBayerCols, kBayerRows) ||
          kCameraSlots[SlotOfBandKey(BandKey(image.path.filename().string())).value()].type != CameraType::kBayer) {
        continue;
      }
      const double demosaic = Hld1Seconds(image.samples);
      figures.stage[kConvertBayer] -= demosaic;
      figures.stage[kDemosaic] += demosaic;
    }

    start = Clock::now();
    const ConvertedGroup library = ConvertCaptureGroup(group, conversions);
    figures.convert_capture_group += SecondsSince(start);
    Require(SameConversion(converted, library),
            "the timed conversion differs from ConvertCaptureGroup in group " + std::to_string(group.index));

    const std::array<cv::Matx33d, 5> matrices_before = slot_matrices;
    start = Clock::now();
    const std::vector<CameraRegistration> registrations = RegisterCaptureGroup(converted, matrices_before);
    figures.stage[kRegister] += SecondsSince(start);
    // A fallback would also append a line to the error log; the count below shows there are none to time.
    for (const CameraRegistration& registration : registrations) {
      slot_matrices[registration.slot] = registration.result.reference_from_camera;
      ++figures.registrations;
      if (!registration.result.registered) ++figures.fallbacks;
    }

    // The same registrations with the reference detected again for every camera, as before features were
    // shared; they must give the very same matrices.
    Require(registrations.size() == converted.cameras.size(), "one registration per camera");
    for (std::size_t i = 0; i < converted.cameras.size(); ++i) {
      const CameraPlanes& camera = converted.cameras[i];
      start = Clock::now();
      const RegistrationResult alone =
          img_registration_high(converted.reference, camera.registration_plane, matrices_before[camera.slot]);
      figures.per_camera_registration += SecondsSince(start);
      Require(registrations[i].slot == camera.slot && SameRegistration(registrations[i].result, alone),
              "shared reference features change the registration of slot " + std::to_string(camera.slot) +
                  " in group " + std::to_string(group.index));
    }
    // Detection alone, to split SIFT's time between finding features and matching them.
    start = Clock::now();
    const ReferenceFeatures reference = DetectReferenceFeatures(converted.reference);
    figures.reference_detection += SecondsSince(start);
    Require(!reference.keypoints.empty(), "no reference features in group " + std::to_string(group.index));
    figures.reference_keypoints += static_cast<long>(reference.keypoints.size());
    for (const CameraPlanes& camera : converted.cameras) {
      start = Clock::now();
      const ReferenceFeatures features = DetectReferenceFeatures(camera.registration_plane);
      figures.camera_detection += SecondsSince(start);
      figures.camera_keypoints += static_cast<long>(features.keypoints.size());
    }

    start = Clock::now();
    PlaceBands(converted, slot_matrices, band_stack);
    figures.stage[kPlace] += SecondsSince(start);

    start = Clock::now();
    std::vector<NamedPlane> radiance;
    for (int band = 0; band < 8; ++band) radiance.push_back({QuantiseRadiance(band_stack[band]), band_names[band]});
    figures.stage[kQuantise] += SecondsSince(start);

    start = Clock::now();
    const ProductMetadata metadata = ReadProductMetadata(group.images[kReferenceSlot], ProductKind::EightBand());
    figures.stage[kReadMetadata] += SecondsSince(start);

    // WriteTaggedProduct asks for the commands right after the GeoTIFF is written, which splits its time.
    Clock::time_point written_at;
    const ExifToolCommands commands = [&](const fs::path& written) {
      written_at = Clock::now();
      return std::vector<std::vector<std::string>>{TagWriteArguments(metadata.tags, written),
                                                   DlsWriteArguments(metadata.dls, written)};
    };
    start = Clock::now();
    WriteTaggedProduct(out / ProductName(group.images.front().filename().string()), radiance, SampleType::kUInt16,
                       commands, exiftool);
    const Clock::time_point end = Clock::now();
    figures.stage[kWriteGeoTiff] += SecondsBetween(start, written_at);
    figures.stage[kExifToolCommands] += SecondsBetween(written_at, end);
  }

  start = Clock::now();
  PathList grouped;
  for (const CaptureGroup& group : groups) grouped.insert(grouped.end(), group.images.begin(), group.images.end());
  write_POS_txt(grouped, kChannelNum8Band, out);
  figures.stage[kPositionList] += SecondsSince(start);
  return figures;
}

double WholeRunSeconds(const Flight& flight, const fs::path& out) {
  RunSettings settings;
  settings.tif_input_path = flight.selection.tif_input_path;
  settings.NU_input_path = flight.selection.NU_input_path;
  settings.NU_gray_path = flight.selection.NU_gray_path;
  settings.tif_output_path = out;
  settings.channel_num = kChannelNum8Band;
  RunState state;
  RunReport quiet;
  const ExifToolDeployer deploy = [] { return ExifToolDeployment{{ExifToolExecutable(), RZCAL_EXIFTOOL_CONFIG}, {}}; };
  const auto start = Clock::now();
  const RunOutcome outcome = start_cal(settings, state, quiet, deploy);
  const double seconds = SecondsSince(start);
  Require(outcome == RunOutcome::kCompleted, "the whole run did not complete");
  return seconds;
}

// The breakdown must make what the run makes: same samples in every product.
void RequireSameProducts(const fs::path& breakdown, const fs::path& run) {
  const PathList products = getFileName_RZ300_Multi(breakdown, ".tif");
  Require(!products.empty(), "the breakdown wrote no product");
  for (const fs::path& product : products) {
    const std::vector<cv::Mat> a = ReadGeoTiffBands(product, CV_16U);
    const std::vector<cv::Mat> b = ReadGeoTiffBands(run / product.filename(), CV_16U);
    Require(a.size() == b.size(), product.filename().string() + ": band counts differ from the run's");
    for (std::size_t i = 0; i < a.size(); ++i) {
      Require(SameBits(a[i], b[i]),
              product.filename().string() + ": band " + std::to_string(i + 1) + " differs from the run's product");
    }
  }
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

template <typename Field>
std::vector<double> PerGroup(const std::vector<PassFigures>& passes, int groups, Field field) {
  std::vector<double> values;
  for (const PassFigures& pass : passes) values.push_back(field(pass) / groups);
  return values;
}

template <typename Field>
double MedianPerGroup(const std::vector<PassFigures>& passes, int groups, Field field) {
  return Median(PerGroup(passes, groups, field));
}

void PrintRow(std::string_view name, double seconds, std::optional<double> percent = std::nullopt,
              std::optional<double> fastest = std::nullopt) {
  std::printf("  %-58s %7.3f", std::string(name).c_str(), seconds);
  if (percent) std::printf("  %5.1f %%", *percent);
  if (fastest) std::printf("  %7.3f", *fastest);
  std::printf("\n");
}

void PrintReport(const std::vector<PassFigures>& passes, int groups) {
  // Other work on the machine only ever adds time, so the fastest pass is shown beside the median.
  std::array<double, kStageCount> stage{}, fastest{};
  for (int s = 0; s < kStageCount; ++s) {
    const std::vector<double> values = PerGroup(passes, groups, [s](const PassFigures& p) { return p.stage[s]; });
    stage[s] = Median(values);
    fastest[s] = *std::min_element(values.begin(), values.end());
  }
  // Shares are of the sum of the stages' medians, so that they add up to 100 %.
  double total = 0;
  for (const double seconds : stage) total += seconds;
  std::array<double, kShareNames.size()> share{};
  for (int s = 0; s < kStageCount; ++s) share[static_cast<int>(kStages[s].share)] += stage[s];

  std::printf(
      "\nStages, seconds per capture group: median over %zu pass(es), its share of the medians' sum, fastest pass\n",
      passes.size());
  for (int s = 0; s < kStageCount; ++s) {
    PrintRow(std::string(kStages[s].name) + " [" + kShareNames[static_cast<int>(kStages[s].share)] + "]", stage[s],
             100 * stage[s] / total, fastest[s]);
  }
  PrintRow("sum of the stages", total, 100.0);

  std::printf("\nShares:\n");
  for (std::size_t k = 0; k < share.size(); ++k) PrintRow(kShareNames[k], share[k], 100 * share[k] / total);

  const double whole = MedianPerGroup(passes, groups, [](const PassFigures& p) { return p.whole_run; });
  std::printf("\nWhole run (start_cal, as rzcal run), seconds per capture group:\n");
  PrintRow("median", whole);
  std::printf("  per pass:");
  for (const PassFigures& pass : passes) std::printf(" %.3f", pass.whole_run / groups);
  std::printf("\n  breakdown sum per pass:");
  for (const PassFigures& pass : passes) {
    double sum = 0;
    for (const double seconds : pass.stage) sum += seconds;
    std::printf(" %.3f", sum / groups);
  }
  std::printf("\n");

  const double shared = stage[kRegister];
  const double per_camera =
      MedianPerGroup(passes, groups, [](const PassFigures& p) { return p.per_camera_registration; });
  const double reference = MedianPerGroup(passes, groups, [](const PassFigures& p) { return p.reference_detection; });
  const double cameras = MedianPerGroup(passes, groups, [](const PassFigures& p) { return p.camera_detection; });
  std::printf("\nRegistration, seconds per capture group (%d registrations per pass, %d fell back):\n",
              passes.front().registrations, passes.front().fallbacks);
  PrintRow("reference features once (RegisterCaptureGroup)", shared);
  PrintRow("reference detected per camera (img_registration_high)", per_camera);
  PrintRow("saved", per_camera - shared, 100 * (per_camera - shared) / per_camera);
  PrintRow("  of which: detection on the 761 nm plane", reference);
  PrintRow("  detection on the four other planes", cameras);
  PrintRow("  matching and RANSAC (the rest)", shared - reference - cameras);
  std::printf("  keypoints per group: %ld on the 761 nm plane, %ld on the four others\n",
              passes.front().reference_keypoints / groups, passes.front().camera_keypoints / groups);
  std::printf("  matrices, flags and summaries identical in every registration\n");

  const double library = MedianPerGroup(passes, groups, [](const PassFigures& p) { return p.convert_capture_group; });
  std::printf("\nConvertCaptureGroup as one call against its timed steps, seconds per capture group:\n");
  PrintRow("ConvertCaptureGroup (reads the images itself)", library);
  PrintRow("read + conversions + HLD1 + repair above",
           stage[kReadRaw] + stage[kConvertNarrowband] + stage[kConvertBayer] + stage[kDemosaic] + stage[kRepair]);
}

int Run(int passes, int groups) {
  InitialiseMetadataReading();
  KeepLargePlanesInHeap();  // as the executable does at start-up

  ScratchFolder scratch;
  FlightOptions options;
  options.groups = groups;
  options.bands = 8;
  const auto written = Clock::now();
  WriteSyntheticFlight(scratch.path() / "flight", options);
  std::printf(
      "rzcal_flight_bench: %d capture groups, 8 bands, %d pass(es), %d OpenCV threads; flight written in "
      "%.1f s (untimed)\n",
      groups, passes, cv::getNumThreads(), SecondsSince(written));

  Flight flight;
  flight.raw = scratch.path() / "flight" / "raw";
  const InputFolderCheck check = CheckInputFolder(flight.raw, InputType::kRawCaptures);
  Require(check.selection.has_value(), "the flight's raw folder is refused: " + check.warning);
  flight.selection = *check.selection;
  Require(
      GroupCaptures(getFileName_RZ300(flight.raw, ".tif"), kChannelNum8Band).size() == static_cast<std::size_t>(groups),
      "the flight holds another number of capture groups");

  std::vector<PassFigures> figures;
  for (int pass = 0; pass < passes; ++pass) {
    const fs::path breakdown_out = scratch.path() / "breakdown";
    const fs::path run_out = scratch.path() / "run";
    PassFigures figure = BreakdownPass(flight, breakdown_out);
    figure.whole_run = WholeRunSeconds(flight, run_out);
    RequireSameProducts(breakdown_out, run_out / kRadianceFolderName);
    fs::remove_all(breakdown_out);
    fs::remove_all(run_out);

    double sum = 0;
    for (const double seconds : figure.stage) sum += seconds;
    std::printf("  pass %d: breakdown %.3f s per group, whole run %.3f s per group\n", pass + 1, sum / groups,
                figure.whole_run / groups);
    std::fflush(stdout);
    figures.push_back(figure);
  }
  PrintReport(figures, groups);
  return 0;
}

std::optional<int> PositiveNumber(std::string_view text) {
  try {
    std::size_t used = 0;
    const int value = std::stoi(std::string(text), &used);
    if (used == text.size() && value > 0) return value;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace
}  // namespace rzcal

int main(int argc, char** argv) {
  int passes = 3;
  int groups = 24;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    std::optional<int> value = i + 1 < argc ? rzcal::PositiveNumber(argv[i + 1]) : std::nullopt;
    if ((arg == "--passes" || arg == "--groups") && value) {
      (arg == "--passes" ? passes : groups) = *value;
      ++i;
    } else {
      const bool help = arg == "--help" || arg == "-h";
      (help ? std::cout : std::cerr)
          << "usage: rzcal_flight_bench [--passes N] [--groups N]\n"
             "  Writes a simulated 8-band flight (24 capture groups unless told) and runs it through the radiance\n"
             "  road, timed stage by stage; prints medians over N passes (3 unless told).\n";
      return help ? 0 : 2;
    }
  }
  try {
    return rzcal::Run(passes, groups);
  } catch (const std::exception& error) {
    std::cerr << "rzcal_flight_bench: " << error.what() << "\n";
    return 1;
  }
}
