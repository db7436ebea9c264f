// rzcal_flight_bench: where the seconds of a capture group go on the radiance road. Writes a simulated
// flight once; each pass runs it through RunGroupPipeline with a step hook and through the whole run
// (start_cal, as `rzcal run`), then times apart, with the library calls the steps make, what the hook
// cannot split: the raw read and HLD1 inside conversion, SIFT detection inside registration, ExifTool
// inside the product write. Prints medians over the passes.
//
// A custom main rather than Google Benchmark: one measurement is a pass over a whole flight (minutes, not
// microseconds), and what matters is the split between steps, which a table shows better than counters.

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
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
#include "capture/product_kind.hpp"
#include "core/heap_settings.hpp"
#include "products/exiftool.hpp"
#include "products/geotiff.hpp"
#include "products/product_writer.hpp"
#include "radiometry/correction.hpp"
#include "radiometry/demosaic.hpp"
#include "registration/registration.hpp"
#include "sim/flight.hpp"

namespace rzcal {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const ProductKind kKind = ProductKind::EightBand();
constexpr int kStepCount = static_cast<int>(GroupStep::kPositionList) + 1;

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

bool OncePerRun(GroupStep step) { return step == GroupStep::kSetUp || step == GroupStep::kPositionList; }

struct Flight {
  fs::path raw;
  InputSelection selection;
  std::vector<CaptureGroup> groups;
};

// One pass over the flight, in seconds summed over its groups.
struct PassFigures {
  std::array<double, kStepCount> step{};  // the hook's figures
  double exiftool_start = 0;              // the session the pipeline is given
  double pipeline = 0;                    // RunGroupPipeline as one call
  double whole_run = 0;                   // start_cal
  // Timed apart.
  double convert_capture_group = 0;    // ConvertCaptureGroup
  double raw_read = 0;                 // ReadRawSamples + exposure, every image
  double demosaic = 0;                 // HLD1 on each Bayer mosaic
  double reference_detection = 0;      // DetectReferenceFeatures on the 761 nm plane
  double camera_detection = 0;         // the same detection on the four other planes
  double shared_registration = 0;      // RegisterCaptureGroup
  double per_camera_registration = 0;  // img_registration_high with the reference plane, per camera
  double geotiff_write = 0;            // WriteTaggedProduct up to the ExifTool commands
  double exiftool_commands = 0;        // tag write + DLS write, then the rename
  double apart = 0;                    // all the timing apart, checks included
  long reference_keypoints = 0;
  long camera_keypoints = 0;
  int registrations = 0;
  int second_attempts = 0;
  int fallbacks = 0;
};

bool SameBits(const cv::Mat& a, const cv::Mat& b) {
  if (a.type() != b.type() || a.size() != b.size()) return false;
  const std::size_t row_bytes = a.cols * a.elemSize();
  for (int row = 0; row < a.rows; ++row) {
    if (std::memcmp(a.ptr(row), b.ptr(row), row_bytes) != 0) return false;
  }
  return true;
}

bool SameRegistration(const RegistrationResult& a, const RegistrationResult& b) {
  return a.reference_from_camera == b.reference_from_camera && a.registered == b.registered && a.summary == b.summary;
}

std::string FileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  Require(in.good(), "cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The radiance road as the run takes it, timed by the pipeline's own hook.
void PipelinePass(const Flight& flight, const fs::path& out, PassFigures& figures) {
  auto start = Clock::now();
  ExifToolSession exiftool(ExifToolExecutable(), RZCAL_EXIFTOOL_CONFIG);
  figures.exiftool_start = SecondsSince(start);

  RadianceProductsRequest request;  // as start_cal makes it for radiance products
  request.tif_input_path = flight.selection.tif_input_path;
  request.tif_output_path_L = out / kRadianceFolderName;
  request.NU_input_path = flight.selection.NU_input_path;
  request.NU_gray_path = flight.selection.NU_gray_path;
  request.channel_num = kKind.channel_num();
  request.position_list_folder = out;

  std::array<int, kStepCount> reported{};
  const GroupStepHook hook = [&](int group, GroupStep step, double seconds) {
    // Runs inside the pipeline's timing, so the message is built only on failure.
    if (OncePerRun(step) != (group < 0)) {
      Require(false, std::string(GroupStepName(step)) + " told for group " + std::to_string(group));
    }
    figures.step[static_cast<int>(step)] += seconds;
    ++reported[static_cast<int>(step)];
  };
  RunReport quiet;
  start = Clock::now();
  const ProductsSummary summary = RunGroupPipeline(request, exiftool, quiet, hook);
  figures.pipeline = SecondsSince(start);

  const int groups = static_cast<int>(flight.groups.size());
  Require(summary.products_written == groups && summary.skipped.empty(), "the pipeline skipped capture groups");
  for (int s = 0; s < kStepCount; ++s) {
    const GroupStep step = static_cast<GroupStep>(s);
    int expected = OncePerRun(step) ? 1 : groups;
    if (step == GroupStep::kWriteReflectance) expected = 0;  // radiance products only
    Require(reported[s] == expected,
            "the hook told step " + std::string(GroupStepName(step)) + " " + std::to_string(reported[s]) + " times");
  }
}

double WholeRunSeconds(const Flight& flight, const fs::path& out) {
  RunSettings settings;
  settings.tif_input_path = flight.selection.tif_input_path;
  settings.NU_input_path = flight.selection.NU_input_path;
  settings.NU_gray_path = flight.selection.NU_gray_path;
  settings.tif_output_path = out;
  settings.channel_num = kKind.channel_num();
  RunReport quiet;
  const ExifToolDeployer deploy = [] { return ExifToolDeployment{{ExifToolExecutable(), RZCAL_EXIFTOOL_CONFIG}, {}}; };
  const auto start = Clock::now();
  const RunOutcome outcome = start_cal(settings, quiet, deploy);
  const double seconds = SecondsSince(start);
  Require(outcome == RunOutcome::kCompleted, "the whole run did not complete");
  return seconds;
}

// The pipeline as timed must make what the run makes: same samples in every product, same position list.
void RequireSameProducts(const fs::path& pipeline, const fs::path& run) {
  const PathList products = getFileName_RZ300_Multi(pipeline / kRadianceFolderName, ".tif");
  Require(!products.empty(), "the pipeline wrote no product");
  Require(products.size() == getFileName_RZ300_Multi(run / kRadianceFolderName, ".tif").size(),
          "the pipeline and the run wrote different numbers of products");
  for (const fs::path& product : products) {
    const std::vector<cv::Mat> a = ReadGeoTiffBands(product, CV_16U);
    const std::vector<cv::Mat> b = ReadGeoTiffBands(run / kRadianceFolderName / product.filename(), CV_16U);
    Require(a.size() == b.size(), product.filename().string() + ": band counts differ from the run's");
    for (std::size_t i = 0; i < a.size(); ++i) {
      Require(SameBits(a[i], b[i]),
              product.filename().string() + ": band " + std::to_string(i + 1) + " differs from the run's product");
    }
  }
  Require(FileText(pipeline / "gps.txt") == FileText(run / "gps.txt"), "gps.txt differs from the run's");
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

// What the hook cannot split, timed apart with the calls its steps make, on the same flight and the
// pipeline's products. Also checks that reference features detected once per group register every camera
// exactly as detecting them again for each camera does.
void MeasureApart(const Flight& flight, const fs::path& products, const fs::path& rewritten, PassFigures& figures) {
  const auto pass_start = Clock::now();
  const std::optional<cv::Mat> nu_matrix = read_bin(flight.selection.NU_input_path);
  Require(nu_matrix.has_value(), "the flight's NU matrix does not read");
  const ProductConversions conversions =
      PrepareProductConversions(flight.groups.front(), *nu_matrix, flight.selection.NU_gray_path, kKind);
  ExifToolSession exiftool(ExifToolExecutable(), RZCAL_EXIFTOOL_CONFIG);
  fs::create_directories(rewritten);
  const std::vector<std::string> band_names = kKind.BandNames();
  std::array<cv::Matx33d, 5> slot_matrices = DefaultSlotMatrices();

  for (const CaptureGroup& group : flight.groups) {
    const std::string in_group = " in group " + std::to_string(group.index);
    for (int slot = 0; slot < kKind.channel_num(); ++slot) {
      const fs::path& image = group.images[slot];
      const auto start = Clock::now();
      const cv::Mat samples = ReadRawSamples(image);
      [[maybe_unused]] const ImageExposure exposure = ReadImageExposure(getInfo(image).Xmp());
      figures.raw_read += SecondsSince(start);
      if (kCameraSlots[slot].type == CameraType::kBayer) figures.demosaic += Hld1Seconds(samples);
    }

    auto start = Clock::now();
    const ConvertedGroup converted = ConvertCaptureGroup(group, conversions);
    figures.convert_capture_group += SecondsSince(start);
    // Carried from group to group as the pipeline carries them, so that fallbacks start from the same matrices.
    const std::array<cv::Matx33d, 5> before = slot_matrices;
    start = Clock::now();
    const std::vector<CameraRegistration> shared = RegisterCaptureGroup(converted, before);
    figures.shared_registration += SecondsSince(start);
    Require(shared.size() == converted.cameras.size(), "one registration per camera" + in_group);
    for (std::size_t i = 0; i < shared.size(); ++i) {
      const CameraPlanes& camera = converted.cameras[i];
      start = Clock::now();
      const RegistrationResult alone =
          img_registration_high(converted.reference, camera.registration_plane, before[camera.slot]);
      figures.per_camera_registration += SecondsSince(start);
      Require(shared[i].slot == camera.slot && SameRegistration(shared[i].result, alone),
              "shared reference features change the registration of slot " + std::to_string(camera.slot) + in_group);
      slot_matrices[camera.slot] = shared[i].result.reference_from_camera;
      ++figures.registrations;
      if (shared[i].result.summary.attempt == RegistrationAttempt::kRobustMaximum) ++figures.second_attempts;
      if (!shared[i].result.registered) ++figures.fallbacks;
    }
    start = Clock::now();
    const ReferenceFeatures reference = DetectReferenceFeatures(converted.reference);
    figures.reference_detection += SecondsSince(start);
    Require(!reference.keypoints.empty(), "no reference features" + in_group);
    figures.reference_keypoints += static_cast<long>(reference.keypoints.size());
    for (const CameraPlanes& camera : converted.cameras) {
      start = Clock::now();
      const ReferenceFeatures features = DetectReferenceFeatures(camera.registration_plane);
      figures.camera_detection += SecondsSince(start);
      figures.camera_keypoints += static_cast<long>(features.keypoints.size());
    }

    // The pipeline's product written again: WriteTaggedProduct asks for the ExifTool commands right
    // after the GeoTIFF is written, which splits its time.
    const fs::path product = products / ProductName(group.images.front().filename().string());
    const std::vector<cv::Mat> bands = ReadGeoTiffBands(product, CV_16U);
    Require(bands.size() == band_names.size(), product.filename().string() + ": wrong band count");
    std::vector<NamedPlane> planes;
    for (std::size_t band = 0; band < bands.size(); ++band) planes.push_back({bands[band], band_names[band]});
    const ProductMetadata metadata = ReadProductMetadata(group.images[kReferenceSlot], kKind);
    Clock::time_point written_at;
    const ExifToolCommands commands = [&](const fs::path& written) {
      written_at = Clock::now();
      return std::vector<std::vector<std::string>>{TagWriteArguments(metadata.tags, written),
                                                   DlsWriteArguments(metadata.dls, written)};
    };
    start = Clock::now();
    WriteTaggedProduct(rewritten / product.filename(), planes, SampleType::kUInt16, commands, exiftool);
    const Clock::time_point end = Clock::now();
    figures.geotiff_write += SecondsBetween(start, written_at);
    figures.exiftool_commands += SecondsBetween(written_at, end);
  }
  figures.apart = SecondsSince(pass_start);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct PerGroup {
  double median = 0;
  double fastest = 0;
};

template <typename Field>
PerGroup OverPasses(const std::vector<PassFigures>& passes, int groups, Field field) {
  std::vector<double> values;
  for (const PassFigures& pass : passes) values.push_back(field(pass) / groups);
  return {Median(values), *std::min_element(values.begin(), values.end())};
}

void PrintRow(std::string_view name, double seconds, std::optional<double> percent = std::nullopt,
              std::optional<double> fastest = std::nullopt) {
  std::printf("  %-58s %7.3f", std::string(name).c_str(), seconds);
  if (percent) std::printf("  %5.1f %%", *percent);
  if (fastest) std::printf("  %7.3f", *fastest);
  std::printf("\n");
}

void PrintReport(const std::vector<PassFigures>& passes, int groups) {
  const auto over = [&](auto field) { return OverPasses(passes, groups, field); };
  const auto median = [&](double PassFigures::*field) {
    return over([field](const PassFigures& p) { return p.*field; }).median;
  };
  const auto step = [&](GroupStep s) {
    return over([s](const PassFigures& p) { return p.step[static_cast<int>(s)]; });
  };
  const PerGroup start = over([](const PassFigures& p) { return p.exiftool_start; });

  // Shares are of the sum of the rows' medians, so that they add up to 100 %. Other work on the machine
  // only ever adds time, so the fastest pass is shown beside the median.
  double total = start.median;
  for (int s = 0; s < kStepCount; ++s) total += step(static_cast<GroupStep>(s)).median;
  const auto row = [total](std::string_view name, const PerGroup& figure) {
    PrintRow(name, figure.median, 100 * figure.median / total, figure.fastest);
  };
  std::printf(
      "\nSteps (RunGroupPipeline's hook), seconds per capture group: median over %zu pass(es), its share of the "
      "medians' sum, fastest pass\n",
      passes.size());
  row("ExifTool session start (once, before the pipeline)", start);
  for (int s = 0; s < kStepCount; ++s) {
    const GroupStep g = static_cast<GroupStep>(s);
    if (g == GroupStep::kWriteReflectance) continue;  // radiance products only
    row(std::string(GroupStepName(g)) + (OncePerRun(g) ? " (once)" : ""), step(g));
  }
  PrintRow("sum of the rows", total, 100.0);

  // Each step's parts are shown against the step timed apart in the same loop, so that load on the
  // machine that changes between the pipeline and the timing apart does not shift the split.
  const double convert = median(&PassFigures::convert_capture_group);
  const double raw_read = median(&PassFigures::raw_read);
  const double demosaic = median(&PassFigures::demosaic);
  const double shared = median(&PassFigures::shared_registration);
  const double per_camera = median(&PassFigures::per_camera_registration);
  const double reference = median(&PassFigures::reference_detection);
  const double cameras = median(&PassFigures::camera_detection);
  const double geotiff = median(&PassFigures::geotiff_write);
  const double exiftool = median(&PassFigures::exiftool_commands);
  const auto part = [](std::string_view name, double seconds, double whole) {
    PrintRow(name, seconds, 100 * seconds / whole);
  };
  const PassFigures& first = passes.front();
  std::printf(
      "\nInside the steps, timed apart on the same flight, seconds per capture group (medians) and share of the "
      "step:\n");
  PrintRow("convert: ConvertCaptureGroup", convert);
  part("  raw samples + exposure read", raw_read, convert);
  part("  HLD1 demosaic", demosaic, convert);
  part("  the rest (arithmetic, undistortion, unmixing, repair)", convert - raw_read - demosaic, convert);
  PrintRow("register: RegisterCaptureGroup", shared);
  part("  SIFT detection on the 761 nm plane", reference, shared);
  part("  SIFT detection on the four other planes", cameras, shared);
  part("  matching and RANSAC (the rest)", shared - reference - cameras, shared);
  PrintRow("register: reference detected per camera instead", per_camera);
  part("  saved by detecting it once per group", per_camera - shared, per_camera);
  std::printf("  %d registrations per pass, %d on the second attempt, %d fell back\n", first.registrations,
              first.second_attempts, first.fallbacks);
  std::printf("  keypoints per group: %ld on the 761 nm plane, %ld on the four others\n",
              first.reference_keypoints / groups, first.camera_keypoints / groups);
  std::printf("  matrices, flags and summaries identical either way in every registration\n");
  PrintRow("write radiance product: the product written again", geotiff + exiftool);
  part("  GeoTIFF", geotiff, geotiff + exiftool);
  part("  ExifTool tag + DLS write, rename", exiftool, geotiff + exiftool);

  // The parts in seconds; the steps that hold them keep the rest.
  const double io = raw_read + step(GroupStep::kReadMetadata).median + geotiff + step(GroupStep::kPositionList).median;
  const double exiftool_share = start.median + exiftool;
  const double sift = step(GroupStep::kRegister).median;
  std::printf("\nShares of the sum of the rows (parts timed apart):\n");
  part("SIFT (register)", sift, total);
  part("demosaic (HLD1)", demosaic, total);
  part("I/O (raw read, read metadata, GeoTIFF, position list)", io, total);
  part("ExifTool (session start, tag + DLS write, rename)", exiftool_share, total);
  part("rest", total - sift - demosaic - io - exiftool_share, total);

  std::printf("\nWhole run (start_cal, as rzcal run), seconds per capture group:\n");
  const PerGroup whole = over([](const PassFigures& p) { return p.whole_run; });
  PrintRow("median", whole.median);
  PrintRow("fastest pass", whole.fastest);
  std::printf("  per pass, whole run:");
  for (const PassFigures& pass : passes) std::printf(" %.3f", pass.whole_run / groups);
  std::printf("\n  per pass, pipeline + session start:");
  for (const PassFigures& pass : passes) std::printf(" %.3f", (pass.pipeline + pass.exiftool_start) / groups);
  std::printf("\n");
}

int Run(int passes, int groups) {
  InitialiseMetadataReading();
  KeepLargePlanesInHeap();  // as the executable does at start-up

  ScratchFolder scratch;
  FlightOptions options;
  options.groups = groups;
  options.bands = kKind.band_count();
  const auto written = Clock::now();
  WriteSyntheticFlight(scratch.path() / "flight", options);
  std::printf(
      "rzcal_flight_bench: %d capture groups, %d bands, %d pass(es), %d OpenCV threads; flight written in "
      "%.1f s (untimed)\n",
      groups, kKind.band_count(), passes, cv::getNumThreads(), SecondsSince(written));

  Flight flight;
  flight.raw = scratch.path() / "flight" / "raw";
  const InputFolderCheck check = CheckInputFolder(flight.raw, InputType::kRawCaptures);
  Require(check.selection.has_value(), "the flight's raw folder is refused: " + check.warning);
  flight.selection = *check.selection;
  flight.groups = GroupCaptures(kKind.ListRawImages(flight.raw), kKind.channel_num());
  Require(flight.groups.size() == static_cast<std::size_t>(groups),
          "the flight holds another number of capture groups");

  std::vector<PassFigures> figures;
  for (int pass = 0; pass < passes; ++pass) {
    const fs::path pipeline_out = scratch.path() / "pipeline";
    const fs::path run_out = scratch.path() / "run";
    const fs::path rewritten = scratch.path() / "rewritten";
    PassFigures figure;
    PipelinePass(flight, pipeline_out, figure);
    figure.whole_run = WholeRunSeconds(flight, run_out);
    RequireSameProducts(pipeline_out, run_out);
    MeasureApart(flight, pipeline_out / kRadianceFolderName, rewritten, figure);
    for (const fs::path& folder : {pipeline_out, run_out, rewritten}) fs::remove_all(folder);

    std::printf("  pass %d: pipeline %.3f s per group, whole run %.3f, timed apart %.3f\n", pass + 1,
                figure.pipeline / groups, figure.whole_run / groups, figure.apart / groups);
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
             "  road, timed step by step; prints medians over N passes (3 unless told).\n";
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
