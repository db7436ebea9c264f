// rzcal_floor_bench RAW_FOLDER: the least a capture group can cost on this machine, whatever the run
// does around it: decoding its five raw images, SIFT detection on its five registration planes and
// encoding its radiance product, with every core busy. Groups are spread over the cores; prints seconds
// per group. The planes are converted beforehand (untimed), since only the detector is counted of them.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/group_stages.hpp"
#include "capture/listing.hpp"
#include "capture/nu_matrix.hpp"
#include "capture/product_kind.hpp"
#include "core/heap_settings.hpp"
#include "core/ordered_parallel.hpp"
#include "products/geotiff.hpp"
#include "radiometry/correction.hpp"
#include "registration/registration.hpp"

namespace rzcal {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct GroupPlanes {
  std::vector<fs::path> images;
  std::vector<cv::Mat> registration_planes;  // 8-bit copies, reference first
};

double FloorPass(const std::vector<GroupPlanes>& groups, const fs::path& scratch, int threads, int opencv_threads,
                 const ProductKind& kind) {
  cv::setNumThreads(opencv_threads);
  const auto start = Clock::now();
  RunOrdered<int>(
      static_cast<int>(groups.size()), {.threads = threads, .window = threads + 1},
      [&](int g) {
        for (const fs::path& image : groups[g].images) ReadRawSamples(image);
        const cv::Ptr<cv::SIFT> sift = cv::SIFT::create();
        for (const cv::Mat& plane : groups[g].registration_planes) {
          std::vector<cv::KeyPoint> keypoints;
          cv::Mat descriptors;
          sift->detectAndCompute(plane, cv::noArray(), keypoints, descriptors);
        }
        std::vector<NamedPlane> bands;
        for (int band = 0; band < kind.band_count(); ++band) {
          bands.push_back({cv::Mat(kNuMatrixRows, kNuMatrixCols, CV_16U, cv::Scalar(1000 + band * 7 + g)), ""});
        }
        WriteGeoTiff(scratch / ("floor_" + std::to_string(g) + ".tif"), bands, SampleType::kUInt16);
        return g;
      },
      [](int, ItemOutcome<int>&& outcome) {
        if (outcome.error) std::rethrow_exception(outcome.error);
      });
  return std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(groups.size());
}

int Run(const fs::path& raw, int bands) {
  // The heap as the executable sets it up: without it, SIFT's large buffers are mapped and unmapped for
  // every plane, and the floor would count the system's time for that (measured: 1.28 s per group against
  // 0.99 on 2 cores).
  KeepLargePlanesInHeap();
  const ProductKind kind = *ProductKind::OfBandCount(bands);
  const std::vector<CaptureGroup> listed = GroupCaptures(kind.ListRawImages(raw), kind.channel_num());
  const PathList bins = getFileName(raw, ".bin");
  if (listed.empty() || bins.size() != 1) throw std::runtime_error(raw.string() + ": no raw captures and NU matrix");
  const std::optional<cv::Mat> nu_matrix = read_bin(bins.front());
  if (!nu_matrix) throw std::runtime_error(bins.front().string() + ": not an NU matrix");
  const ProductConversions conversions = PrepareProductConversions(listed.front(), *nu_matrix, std::nullopt, kind);
  std::vector<GroupPlanes> groups;
  for (const CaptureGroup& group : listed) {
    const ConvertedGroup converted = ConvertCaptureGroup(group, conversions);
    GroupPlanes planes{group.images, {WorkingCopy8Bit(converted.reference)}};
    for (const CameraPlanes& camera : converted.cameras) {
      planes.registration_planes.push_back(WorkingCopy8Bit(camera.registration_plane));
    }
    groups.push_back(std::move(planes));
  }
  const fs::path scratch = fs::temp_directory_path() / "rzcal-floor-bench";
  fs::create_directories(scratch);
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // Either the groups share the cores, or OpenCV spreads each detection over them: the floor is the faster,
  // and of two passes each the faster, since a floor is what the machine can do at best.
  double by_groups = FloorPass(groups, scratch, cores, 1, kind);
  double by_opencv = FloorPass(groups, scratch, 1, cores, kind);
  by_groups = std::min(by_groups, FloorPass(groups, scratch, cores, 1, kind));
  by_opencv = std::min(by_opencv, FloorPass(groups, scratch, 1, cores, kind));
  fs::remove_all(scratch);
  std::printf("floor: %.3f s per group (%d groups on %d cores: %.3f s groups in parallel, %.3f s OpenCV threads)\n",
              std::min(by_groups, by_opencv), static_cast<int>(groups.size()), cores, by_groups, by_opencv);
  return 0;
}

}  // namespace
}  // namespace rzcal

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: rzcal_floor_bench RAW_FOLDER [3|8]\n";
    return 2;
  }
  try {
    return rzcal::Run(argv[1], argc == 3 ? std::stoi(argv[2]) : 8);
  } catch (const std::exception& error) {
    std::cerr << "rzcal_floor_bench: " << error.what() << "\n";
    return 1;
  }
}
