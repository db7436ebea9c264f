// The irradiance stage over many capture groups (it reads metadata only, never pixels) and the SIF stage
// per capture.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "capture/listing.hpp"
#include "capture/metadata.hpp"
#include "capture/product_kind.hpp"
#include "irradiance/irradiance_stage.hpp"
#include "products/geotiff.hpp"
#include "sif/sif.hpp"
#include "sim/flight.hpp"

namespace {

namespace fs = std::filesystem;

// One simulated capture group with a ground panel group, its five images linked under `groups` capture
// names: what the stage reads is the same per group, so this is a flight of any length at no cost.
class ManyGroups {
 public:
  // The flight is written once and the rest of the input is directory entries, so set-up time and
  // disk use hardly grow with the image data: 500 groups are 2500 links to the same five files.
  explicit ManyGroups(int groups)
      : folder_(fs::temp_directory_path() / ("rzcal-irradiance-bench-" + std::to_string(groups))) {
    // Creating a hard link fails when its name exists, so leftovers of an interrupted run with the
    // same group count must go first.
    fs::remove_all(folder_);
    rzcal::FlightOptions options;
    options.groups = 1;
    options.ground_panels = true;
    options.levels = 1;
    rzcal::WriteSyntheticFlight(folder_ / "flight", options);
    fs::create_directories(Raw());
    // Numbers start at 1 and are padded to four digits, so group 7 becomes RZ300_0007_750nm.tif
    // and its four companions.
    for (int g = 1; g <= groups; ++g) {
      char capture[16];
      std::snprintf(capture, sizeof capture, "%04d", g);
      for (const char* band : {"750nm", "761nm", "778nm", "VNIR01", "VNIR02"}) {
        // Hard links cannot cross file systems; source and link both lie under folder_, which
        // keeps this valid.
        fs::create_hard_link(folder_ / "flight" / "raw" / (std::string("RZ300_0001_") + band + ".tif"),
                             Raw() / ("RZ300_" + std::string(capture) + "_" + band + ".tif"));
      }
    }
    const nlohmann::json session = nlohmann::json::parse(std::ifstream(folder_ / "flight" / "session.json"));
    // The session lists its panel images relative to the flight folder, so they are made absolute
    // here; they stay in the flight and are not linked into Raw().
    for (const auto& image : session["ground_panel_images"])
      panel_images_.push_back(folder_ / "flight" / image.get<std::string>());
  }
  ~ManyGroups() { fs::remove_all(folder_); }

  // Holds the links alone, apart from the flight's own raw folder they point into.
  fs::path Raw() const { return folder_ / "raw"; }
  fs::path Out() const { return folder_ / "out"; }
  const std::vector<fs::path>& PanelImages() const { return panel_images_; }
  fs::path Folder() const { return folder_; }

 private:
  fs::path folder_;
  std::vector<fs::path> panel_images_;
};

void BM_CalDis(benchmark::State& state) {
  rzcal::InitialiseMetadataReading();
  const int groups = static_cast<int>(state.range(0));
  const ManyGroups flight(groups);
  fs::create_directories(flight.Out());
  // One value for each of the eight bands.
  const std::vector<double> radiance(8, 0.3), reflectance(8, 0.5);
  rzcal::RunReport report;
  for (auto _ : state) {
    const auto result = rzcal::cal_DIS(flight.Raw(), flight.Out(), rzcal::ProductKind::EightBand(),
                                       flight.PanelImages(), {radiance}, {radiance}, reflectance, report);
    if (!result) state.SkipWithError("the irradiance stage failed");
  }
  state.counters["groups"] = groups;
  // The rate is groups times iterations over the measured time, and the inversion turns it into
  // seconds per group: 500 groups in 10 s give 50 per second, shown as 0.02.
  state.counters["s_per_group"] = benchmark::Counter(
      static_cast<double>(groups), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
// A single iteration is fixed because one call already covers the whole flight; each Arg builds
// its own folder, named after its count.
BENCHMARK(BM_CalDis)->Arg(500)->Arg(2000)->Unit(benchmark::kSecond)->Iterations(1);

// cal_SIF on 8-band radiance products of one capture linked under many names.
void BM_CalSif(benchmark::State& state) {
  rzcal::InitialiseMetadataReading();
  const int groups = static_cast<int>(state.range(0));
  const ManyGroups flight(groups);
  const fs::path products = flight.Folder() / "products";
  fs::create_directories(products);
  std::vector<rzcal::NamedPlane> bands;
  // Flat planes from 20000 for the first band to 27000 for the eighth, all within 16 bits.
  for (int b = 0; b < 8; ++b) bands.push_back({cv::Mat(800, 600, CV_16U, cv::Scalar(20000 + 1000 * b)), "band"});
  rzcal::WriteGeoTiff(products / "RZ300_0001_Multi.tif", bands, rzcal::SampleType::kUInt16);
  // Starts at 2, since number 1 is the product just written.
  for (int g = 2; g <= groups; ++g) {
    char name[32];
    std::snprintf(name, sizeof name, "RZ300_%04d_Multi.tif", g);
    fs::create_hard_link(products / "RZ300_0001_Multi.tif", products / name);
  }
  // Indexed by band first, then by group.
  const std::vector<std::vector<float>> E_all(8, std::vector<float>(groups, 1.0f));
  std::vector<std::vector<float>> irradiance = E_all;
  // Only the band at index 5 drops to 0.4; the other seven keep 1.0, the values of E_all.
  for (float& e : irradiance[5]) e = 0.4f;
  const std::vector<double> gains(groups, 1.0), zeros(8, 0.0), ones(8, 1.0);
  const rzcal::PathList listed = rzcal::getFileName_RZ300_Multi(products, ".tif");
  std::vector<std::string> product_of_group;
  // Names are taken in listing order, so they line up with the paths in the request.
  for (const fs::path& product : listed) product_of_group.push_back(product.filename().string());
  const rzcal::SifRequest request{
      flight.Raw(), listed, flight.Folder() / "sif", 5, {product_of_group, irradiance, gains}, {zeros, ones, zeros}};
  rzcal::RunReport report;
  for (auto _ : state) rzcal::cal_SIF(request, report);
  state.counters["s_per_capture"] = benchmark::Counter(
      static_cast<double>(groups), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CalSif)->Arg(20)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
