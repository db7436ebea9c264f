// rzcal_registration_modes_bench [--groups N]: the radiance road over a simulated 8-band flight (24
// capture groups unless told) in both registration modes, through RunGroupPipeline as `rzcal run` takes
// it. Prints per mode the seconds per capture group (the whole call and its register step) and how far
// each camera's matrix lies from the truth, read back from registration.csv.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "app/group_pipeline.hpp"
#include "app/group_stages.hpp"
#include "app/input_selection.hpp"
#include "capture/naming.hpp"
#include "capture/nu_matrix.hpp"
#include "products/exiftool.hpp"
#include "sim/flight.hpp"
#include "testing/grid_distance.hpp"

namespace rzcal {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path ExifToolExecutable() {
  for (const char* candidate : {"/usr/bin/exiftool", "/usr/local/bin/exiftool"}) {
    if (fs::exists(candidate)) return candidate;
  }
  return "exiftool";
}

// register_seconds and mean_px first hold running sums; RunMode divides them, by the groups and by
// the CSV rows, before it returns.
struct ModeFigures {
  double seconds = 0, register_seconds = 0, worst_px = 0, mean_px = 0;
  std::vector<int> attempts = std::vector<int>(7, 0);  // rows per attempt 0..6
};

// Runs one mode over the flight and scores it from the CSV the run leaves. `groups` must be the
// flight's own count, as it only divides total times into times per group. The selection is
// dereferenced at once, so the raw folder must already be written.
ModeFigures RunMode(const fs::path& flight, const fs::path& out, RegistrationMode mode, int groups) {
  const InputSelection selection = *CheckInputFolder(flight / "raw", InputType::kRawCaptures).selection;
  ExifToolSession exiftool(ExifToolExecutable(), RZCAL_EXIFTOOL_CONFIG);
  RadianceProductsRequest request;
  request.tif_input_path = selection.tif_input_path;
  request.tif_output_path_L = out / "radiance";
  request.NU_input_path = selection.NU_input_path;
  request.NU_gray_path = selection.NU_gray_path;
  request.channel_num = 5;
  request.position_list_folder = out;
  request.registration_mode = mode;
  ModeFigures figures;
  // Adds to `figures` by reference while the pipeline runs, so `figures` must outlive the
  // RunGroupPipeline call.
  const GroupStepHook hook = [&](int, GroupStep step, double seconds) {
    if (step == GroupStep::kRegister) figures.register_seconds += seconds;
  };
  RunReport quiet;
  // The clock starts after the folder check and the ExifTool session's construction, so neither
  // counts in the seconds per group.
  const auto start = Clock::now();
  RunGroupPipeline(request, exiftool, quiet, hook);
  figures.seconds = std::chrono::duration<double>(Clock::now() - start).count() / groups;
  figures.register_seconds /= groups;

  const nlohmann::json truth = nlohmann::json::parse(std::ifstream(flight / "truth.json"));
  std::ifstream csv(request.tif_output_path_L / "registration.csv");
  std::string line;
  std::getline(csv, line);  // header
  int rows = 0;
  while (std::getline(csv, line)) {
    std::vector<std::string> fields;
    std::stringstream split(line);
    for (std::string field; std::getline(split, field, ',');) fields.push_back(field);
    // Characters 6 to 9 of the first column are the group number counted from 1: "0012" there
    // gives index 11 in the truth's list.
    const int group = std::stoi(fields[0].substr(6, 4)) - 1;
    // The slot found by band suffix also indexes the cameras in truth.json, so both must keep the
    // order of kCameraSlots.
    int slot = 0;
    while (kCameraSlots[slot].band_suffix != fields[1]) ++slot;
    cv::Matx33d matrix;
    // Columns 8 to 16 hold the matrix row by row, the order in which cv::Matx stores val.
    for (int k = 0; k < 9; ++k) matrix.val[k] = std::stod(fields[8 + k]);
    const nlohmann::json& h = truth["groups"][group]["cameras"][slot]["camera_to_grid"];
    const cv::Matx33d true_matrix(h[0][0], h[0][1], h[0][2], h[1][0], h[1][1], h[1][2], h[2][0], h[2][1], h[2][2]);
    const double error = MeanGridDistancePx(matrix, true_matrix);
    if (error > 0.3)
      std::printf("  %s %s: attempt %s, %.2f px off the truth\n", fields[0].c_str(), fields[1].c_str(),
                  fields[2].c_str(), error);
    figures.worst_px = std::max(figures.worst_px, error);
    figures.mean_px += error;
    ++figures.attempts[std::stoi(fields[2])];
    ++rows;
  }
  // With no data rows the divisor is 1 and the mean stays 0 instead of becoming NaN.
  figures.mean_px /= std::max(rows, 1);
  return figures;
}

int Run(int groups) {
  // The process id keeps two benchmarks running at once out of each other's folders.
  const fs::path folder = fs::temp_directory_path() / ("rzcal_modes_bench_" + std::to_string(::getpid()));
  FlightOptions options;
  options.groups = groups;
  const auto written = Clock::now();
  WriteSyntheticFlight(folder / "flight", options);
  std::printf("Simulated 8-band flight of %d capture groups written in %.1f s; OpenCV threads: %d\n", groups,
              std::chrono::duration<double>(Clock::now() - written).count(), cv::getNumThreads());
  std::printf("\n%-6s %12s %12s %14s %14s   attempts 1/2/3/fallback\n", "mode", "s per group", "register",
              "mean error px", "worst error px");
  ModeFigures exact, fast;
  // Both modes read the one flight written above and write to folders of their own. The pointers
  // let the loop fill figures that the speed-up line still needs afterwards.
  for (const auto& [name, mode, figures] :
       {std::tuple{"exact", RegistrationMode::kExact, &exact}, std::tuple{"fast", RegistrationMode::kFast, &fast}}) {
    *figures = RunMode(folder / "flight", folder / name, mode, groups);
    std::printf("%-6s %12.3f %12.3f %14.3f %14.3f   %d/%d/%d/%d\n", name, figures->seconds, figures->register_seconds,
                figures->mean_px, figures->worst_px, figures->attempts[1], figures->attempts[2], figures->attempts[3],
                figures->attempts[0]);
  }
  // Old time over new: 6 s per group in exact mode against 2 s in fast mode prints 3.0x.
  std::printf("\nfast mode: %.1fx faster per group (register step alone %.1fx)\n", exact.seconds / fast.seconds,
              exact.register_seconds / fast.register_seconds);
  fs::remove_all(folder);
  return 0;
}

}  // namespace
}  // namespace rzcal

int main(int argc, char** argv) {
  int groups = 24;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--groups" && i + 1 < argc) {
      // atoi gives 0 for text that is no number, and the floor of 1 then runs a single group; it
      // also keeps the divisions by `groups` off zero.
      groups = std::max(1, std::atoi(argv[++i]));
    } else {
      std::cerr << "usage: rzcal_registration_modes_bench [--groups N]\n";
      return 2;
    }
  }
  try {
    return rzcal::Run(groups);
  } catch (const std::exception& error) {
    std::cerr << "rzcal_registration_modes_bench: " << error.what() << "\n";
    return 1;
  }
}
