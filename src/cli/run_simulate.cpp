// rzcal simulate FOLDER: a synthetic raw capture folder with the rig's names, sizes and metadata.

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <opencv2/core.hpp>

#include "capture/naming.hpp"
#include "capture/nu_matrix.hpp"
#include "cli/command_line.hpp"
#include "cli/commands.hpp"
#include "sim/nu_matrix_writer.hpp"
#include "sim/raw_capture_writer.hpp"

namespace rzcal::cli {
namespace {

// The 761 nm camera has the reference grid's size; the other four cameras share the larger sensor.
cv::Size FrameSize(int slot) { return slot == kReferenceSlot ? cv::Size(600, 800) : cv::Size(1080, 1280); }

std::string ExifTime(std::time_t seconds) {
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[20];
  std::strftime(text, sizeof text, "%Y:%m:%d %H:%M:%S", &parts);
  return text;
}

// A field with slow gradients and a few bright fields, so images of one capture differ by camera and
// captures differ from each other; `uniform` gives the flat gray board.
cv::Mat ScenePixels(cv::Size size, int slot, int capture, bool uniform, cv::RNG& rng) {
  cv::Mat scene(size, CV_32F);
  const double level = 9000 + 1500 * slot;
  for (int row = 0; row < size.height; ++row) {
    auto* pixel = scene.ptr<float>(row);
    for (int col = 0; col < size.width; ++col) {
      const double x = static_cast<double>(col) / size.width, y = static_cast<double>(row) / size.height;
      pixel[col] = static_cast<float>(uniform ? level : level * (0.7 + 0.3 * x + 0.2 * y * (capture % 3)));
    }
  }
  if (!uniform) {
    for (int patch = 0; patch < 4; ++patch) {
      const cv::Rect field(rng.uniform(0, size.width * 3 / 4), rng.uniform(0, size.height * 3 / 4), size.width / 8,
                           size.height / 10);
      scene(field) += level * 0.5;
    }
  }
  cv::Mat noise(size, CV_32F);
  rng.fill(noise, cv::RNG::NORMAL, 0, 40);
  scene += noise;
  cv::Mat pixels;
  scene.convertTo(pixels, CV_16U);  // saturates to 0..65535
  return pixels;
}

void WriteCapture(const std::filesystem::path& folder, const std::string& capture_field, int capture, bool uniform,
                  cv::RNG& rng) {
  const std::time_t start = 1778725867;  // 2026-05-14 02:31:07 UTC
  for (int slot = 0; slot < static_cast<int>(kCameraSlots.size()); ++slot) {
    RawCaptureDescription description = DefaultRawCaptureDescription(slot);
    description.camera.capture_number = capture;
    // One identifier per trigger, shared by the five cameras, as the rig writes it.
    char capture_id[33];
    std::snprintf(capture_id, sizeof capture_id, "%08x%024x", static_cast<unsigned>(capture), uniform ? 1u : 0u);
    description.camera.capture_id = capture_id;
    description.exif.date_time = description.exif.date_time_original = ExifTime(start + 2 * capture);
    // Northward along a flight line, about 30 m between captures.
    description.gps.latitude_dms[2] = {3600 + 100 * capture, 100};
    const std::string name =
        std::string(kModelPrefix) + "_" + capture_field + "_" + std::string(kCameraSlots[slot].band_suffix) + ".tif";
    WriteRawCapture(folder / name, ScenePixels(FrameSize(slot), slot, capture, uniform, rng), description);
  }
}

}  // namespace

int RunSimulate(const Arguments& args, std::ostream& out, std::ostream& err) {
  CLI::App app(
      "Write a synthetic raw capture folder: captures of all five cameras with full metadata, a uniform "
      "gray-board capture and the NU matrix file.",
      "rzcal simulate");
  std::filesystem::path folder;
  int captures = 3;
  bool greyboard = false;
  unsigned seed = 1;
  app.add_option("FOLDER", folder, "Folder to write; created when missing, must be empty")->required();
  app.add_option("--captures", captures, "Number of ordinary captures")->check(CLI::Range(1, 9999))->default_val(3);
  app.add_flag("--greyboard", greyboard, "Also write a uniform gray-board capture");
  app.add_option("--seed", seed, "Seed of the synthetic scene")->default_val(1);
  if (const auto exit_code = ParseArguments(app, args, out, err)) return *exit_code;

  try {
    // Never overwrite anything: the folder may be someone's data.
    if (std::filesystem::exists(folder) &&
        (!std::filesystem::is_directory(folder) || !std::filesystem::is_empty(folder))) {
      err << "rzcal simulate: " << folder.string() << " exists and is not an empty folder\n";
      return kExitFailed;
    }
    std::filesystem::create_directories(folder);
    cv::RNG rng(seed);
    WriteNuMatrixFile(folder / "RZ300_761nm_NU.bin", cv::Mat(kNuMatrixRows, kNuMatrixCols, CV_32F, cv::Scalar(1)));
    if (greyboard) WriteCapture(folder, "0001_(greyboard)", 1, true, rng);
    for (int capture = 1; capture <= captures; ++capture) {
      char field[16];
      std::snprintf(field, sizeof field, "%04d", capture);
      WriteCapture(folder, field, capture, false, rng);
      out << "wrote capture " << field << " (" << capture << " of " << captures << ")\n";
    }
    out << "Synthetic capture folder written: " << folder.string() << "\n";
  } catch (const std::exception& error) {
    err << "rzcal simulate: " << error.what() << "\n";
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace rzcal::cli
