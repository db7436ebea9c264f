/*
 * Turns marked panel images into mean radiance per level, panel group and band, then hands the
 * means to the panel fit. cal_gray_L checks the matrix file and the table's shape, takes or finds
 * the homographies, and calls MeasurePanelRadiance, which converts the images, brings their planes
 * onto the 761 nm grid, averages them inside clamped windows and sorts the means into band order.
 * The image list has to run group after group, in camera slot order within a group, because
 * conversions, homographies and rectangles are picked by that position.
 */
#include "panels/panel_measurement.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <opencv2/core.hpp>
#include <variant>

#include "capture/listing.hpp"
#include "capture/metadata.hpp"
#include "capture/naming.hpp"
#include "capture/nu_matrix.hpp"
#include "core/errors.hpp"
#include "radiometry/camera_radiance.hpp"
#include "radiometry/correction.hpp"
#include "radiometry/demosaic.hpp"
#include "registration/registration.hpp"

namespace rzcal {
namespace {

namespace fs = std::filesystem;

std::string RectangleText(const PanelRectangle& r) {
  return "(" + std::to_string(r[0]) + ", " + std::to_string(r[1]) + ", " + std::to_string(r[2]) + ", " +
         std::to_string(r[3]) + ")";
}

std::string GroupText(const std::string& set_name, std::size_t group) {
  return set_name + " panel group " + std::to_string(group + 1);
}

int GroupCount(const PanelSet& set, int channel_num, const std::string& set_name) {
  if (set.images.empty() || set.images.size() % channel_num != 0) {
    throw PanelWindowError(set_name + " panel images: " + std::to_string(set.images.size()) +
                           " images do not make groups of " + std::to_string(channel_num));
  }
  return static_cast<int>(set.images.size()) / channel_num;
}

// Image k of a group sits at group * channel_num + k: with 8 cameras, group 1 and camera 2 give
// images[10].
CaptureGroup PanelGroup(const PanelSet& set, int group, int channel_num) {
  CaptureGroup capture{group, {}};
  for (int k = 0; k < channel_num; ++k) capture.images.push_back(set.images[group * channel_num + k]);
  return capture;
}

}  // namespace

std::vector<double> InBandOrder(const std::vector<double>& in_camera_order, ProductKind kind) {
  if (kind.NarrowbandOnly()) return in_camera_order;
  // The values come camera by camera (750, 761, 778, VNIR01's planes, VNIR02's).
  const std::array<int, 8>& arrival = ProductKind::ArrivalOrder();
  std::vector<double> ordered(arrival.size());
  // arrival[i] is the destination of value i, not its source: if arrival[0] were 4, the first
  // camera value would land in ordered[4]. Reading the table the other way round would apply the
  // inverse permutation. Fewer than eight values make at() throw.
  for (std::size_t i = 0; i < arrival.size(); ++i) ordered[arrival[i]] = in_camera_order.at(i);
  return ordered;
}

std::vector<cv::Mat> CameraPlanesOnGrid(const fs::path& image, int slot, const CameraConversion& conversion,
                                        const cv::Mat& nu_matrix,
                                        const std::optional<cv::Matx33d>& reference_from_camera,
                                        const cv::Mat& uniform_gray) {
  const bool reference = slot == kReferenceSlot;
  CameraRadiance radiance = ConvertCameraImage(image, conversion, reference ? std::optional(nu_matrix) : std::nullopt);
  std::vector<cv::Mat> planes;
  if (reference) {
    // The 761 nm camera defines the grid: no warp.
    cv::Mat plane = radiance.bands.front();
    // The quotient overwrites the pixels shared with radiance.bands, which exists only for this
    // call. An empty uniform_gray means that no gray-board image was given.
    if (!uniform_gray.empty()) cv::divide(plane, uniform_gray, plane);
    planes.push_back(plane);
    return planes;
  }
  // The plane count comes from the eight-band layout for either product, as a slot's bands do not
  // depend on the product here. The planes keep the order of radiance.bands, which InBandOrder
  // relies on later. Without a homography, value() throws.
  for (std::size_t p = 0; p < ProductKind::EightBand().BandsOfSlot(slot).size(); ++p) {
    planes.push_back(WarpToReference(radiance.bands[p], reference_from_camera.value()));
  }
  return planes;
}

cv::Rect PanelWindow(const PanelRectangle& rectangle, int slot) {
  const cv::Rect in_camera = CameraRectangle(rectangle, slot, kNuMatrixCols);
  // Both edges are clamped and the size is taken from them afterwards; clamping x alone would keep
  // the old width. A rectangle from x = -15 with width 40 becomes 0 to 25, width 25. One wholly
  // off the grid has both edges clamped to the same border, so its width or height is 0 and the
  // window is empty.
  const int left = std::clamp(in_camera.x, 0, kNuMatrixCols);
  const int right = std::clamp(in_camera.x + in_camera.width, 0, kNuMatrixCols);
  const int top = std::clamp(in_camera.y, 0, kNuMatrixRows);
  const int bottom = std::clamp(in_camera.y + in_camera.height, 0, kNuMatrixRows);
  return {left, top, right - left, bottom - top};
}

std::string HomographyProblem(const cv::Matx33d& reference_from_camera, cv::Size camera_image) {
  // This has to come before the inversion: a NaN ratio compares false with < 1e-12 and would pass
  // as a regular matrix.
  for (const double value : reference_from_camera.val) {
    if (!std::isfinite(value)) return "a number of the matrix is not finite";
  }
  // The ratio of the smallest singular value to the largest: a rig's homographies, translations of some
  // hundred pixels with perspective terms near 1e-6, stay far above this.
  cv::Matx33d camera_from_reference;
  if (cv::invert(reference_from_camera, camera_from_reference, cv::DECOMP_SVD) < 1e-12) {
    return "the matrix is singular";
  }
  // The grid's pixels that receive a pixel of the image, on a lattice of every 8th row and column.
  constexpr int kStep = 8;
  int inside = 0, points = 0;
  // Starting at half a step centres the lattice: rows 4 to 796 and columns 4 to 596 give 100 x 75
  // = 7500 points.
  for (int row = kStep / 2; row < kNuMatrixRows; row += kStep) {
    for (int col = kStep / 2; col < kNuMatrixCols; col += kStep) {
      ++points;
      const cv::Vec3d mapped = camera_from_reference * cv::Vec3d(col, row, 1);
      // The perspective division only makes sense for a positive third coordinate. Written as a
      // negation, the test also drops NaN. Skipped points still count in `points`, so they lower
      // the coverage.
      if (!(mapped[2] > 0)) continue;
      const double x = mapped[0] / mapped[2], y = mapped[1] / mapped[2];
      if (x >= 0 && y >= 0 && x <= camera_image.width - 1 && y <= camera_image.height - 1) ++inside;
    }
  }
  // For a 600 x 800 image shifted right by 360 columns, only lattice columns 364 to 596 are hit,
  // 30 of 75, so covered is 0.4 and the matrix is refused.
  const double covered = static_cast<double>(inside) / points;
  if (covered < 0.5) {
    return "it maps the " + std::to_string(camera_image.width) + " x " + std::to_string(camera_image.height) +
           " image onto " + std::to_string(std::lround(covered * 100)) + " % of the 600 x 800 grid (at least " +
           "half expected)";
  }
  return {};
}

PanelHomographies FindPanelHomographies(const std::vector<fs::path>& images, ProductKind kind) {
  const int channel_num = kind.channel_num();
  PanelHomographies homographies;
  // An incomplete group at the end of the list is passed over here; GroupCount is what reports it.
  for (std::size_t first = 0; first + channel_num <= images.size(); first += channel_num) {
    const cv::Mat base = ReadRawSamples(images[first + kReferenceSlot]);
    std::vector<std::optional<cv::Matx33d>> group(channel_num);
    for (int k = 0; k < channel_num; ++k) {
      // The reference camera's entry stays empty, and MeasurePanelRadiance accepts an empty entry
      // for this slot alone.
      if (k == kReferenceSlot) continue;
      cv::Mat image = ReadRawSamples(images[first + k]);
      // Neighbouring samples of a Bayer mosaic belong to different colours, so the raw pattern
      // would disturb the match; the green plane holds one colour throughout.
      if (kCameraSlots[k].type == CameraType::kBayer) image = HLD1(image).G;
      group[k] = img_registration(base, image).reference_from_camera;
    }
    homographies.push_back(std::move(group));
  }
  return homographies;
}

PanelValues MeasurePanelRadiance(const PanelSet& set, const PanelHomographies& homographies, const cv::Mat& nu_matrix,
                                 const std::optional<fs::path>& NU_gray_path, ProductKind kind, int gray_num,
                                 const std::string& set_name) {
  const int channel_num = kind.channel_num();
  const int groups = GroupCount(set, channel_num, set_name);
  if (gray_num < 1 || gray_num > gray_number_max) {
    throw PanelWindowError(set_name + " panel set: level count " + std::to_string(gray_num) + ", 1 or 2 expected");
  }
  // Both lists are indexed by panel group in the loop below, so their lengths must agree with the
  // number of groups first.
  if (static_cast<int>(set.gray_area.size()) != groups || static_cast<int>(homographies.size()) != groups) {
    throw PanelWindowError(set_name + " panel set: " + std::to_string(groups) + " panel groups, but rectangles for " +
                           std::to_string(set.gray_area.size()) + " and homographies for " +
                           std::to_string(homographies.size()));
  }

  // Records of the first group serve every group.
  std::array<std::optional<CameraConversion>, 5> conversions;
  for (int slot = 0; slot < channel_num; ++slot) {
    const fs::path& image = set.images[slot];
    conversions[slot] = PrepareCameraConversion(image, getInfo(image), slot, nu_matrix.size());
  }
  cv::Mat uniform_gray;
  if (NU_gray_path) {
    const CameraConversion& reference = *conversions[kReferenceSlot];
    // The gray board is converted with the same 761 nm record and NU matrix as the panel images it
    // will divide. The plane is made once and used for each group.
    const cv::Mat radiance = ConvertCameraImage(*NU_gray_path, reference, nu_matrix).bands.front();
    uniform_gray = UniformGrayPlaneForPanels(radiance, std::get<NarrowbandConversion>(reference).record);
  }

  PanelValues values(gray_num, std::vector<std::vector<double>>(groups));
  for (int g = 0; g < groups; ++g) {
    const CaptureGroup group = PanelGroup(set, g, channel_num);
    if (const std::optional<std::string> misfiled = DescribeMisfiledGroup(group, channel_num)) {
      throw PanelWindowError(GroupText(set_name, g) + ": " + *misfiled);
    }
    const auto& levels = set.gray_area[g];
    // More levels may be marked than are counted; those beyond gray_num are ignored.
    if (static_cast<int>(levels.size()) < gray_num) {
      throw PanelWindowError(GroupText(set_name, g) + ": " + std::to_string(gray_num) + " levels counted, " +
                             std::to_string(levels.size()) + " marked");
    }
    std::vector<std::vector<double>> in_camera_order(gray_num);
    for (int k = 0; k < channel_num; ++k) {
      const fs::path& image = group.images[k];
      const CameraSlot& camera = kCameraSlots[k];
      const std::optional<cv::Matx33d>& homography = homographies[g].at(k);
      // Checked here so that the message can name the group and camera; CameraPlanesOnGrid would
      // only throw a bare bad_optional_access.
      if (k != kReferenceSlot && !homography) {
        throw PanelWindowError(GroupText(set_name, g) + ", " + std::string(camera.band_suffix) +
                               ": no homography onto the 761 nm grid");
      }
      // Conversion and warp stay outside the level loop, so two levels share one reading of the
      // image.
      const std::vector<cv::Mat> planes =
          CameraPlanesOnGrid(image, k, *conversions[k], nu_matrix, homography, uniform_gray);
      for (int a = 0; a < gray_num; ++a) {
        if (static_cast<int>(levels[a].size()) != channel_num) {
          throw PanelWindowError(GroupText(set_name, g) + ", level " + std::to_string(a + 1) + ": " +
                                 std::to_string(levels[a].size()) + " rectangles, one per camera (" +
                                 std::to_string(channel_num) + ") expected");
        }
        const cv::Rect window = PanelWindow(levels[a][k], k);
        if (window.empty()) {
          throw PanelWindowError(GroupText(set_name, g) + ", level " + std::to_string(a + 1) + ", " +
                                 std::string(camera.band_suffix) + " (" + image.filename().string() +
                                 "): the rectangle " + RectangleText(levels[a][k]) +
                                 " covers no pixel of the 600 x 800 grid");
        }
        // Values are appended by ascending slot and then by plane, which is the camera order
        // InBandOrder expects. Changing the nesting of these loops would assign means to the wrong
        // bands.
        for (const cv::Mat& plane : planes) in_camera_order[a].push_back(cv::mean(plane(window))[0]);
      }
    }
    for (int a = 0; a < gray_num; ++a) values[a][g] = InBandOrder(in_camera_order[a], kind);
  }
  return values;
}

BandRows ReflectanceRows(const ReflectanceTable& table) {
  BandRows rows;
  for (const ReflectanceRow& row : table.f_all) {
    std::vector<double>& values = rows.emplace_back();
    for (const ReflectanceEntry& entry : row) values.push_back(entry.value);
  }
  return rows;
}

PanelRadiance cal_gray_L(const PanelSet& set, const ReflectanceTable& f_all, const fs::path& NU_input_path,
                         const std::optional<fs::path>& NU_gray_path, ProductKind kind, int gray_num,
                         const std::string& set_name) {
  // The matrix file and the table are checked before any panel image is registered or converted,
  // so bad input fails early.
  const NuMatrixCheck nu_matrix = CheckNuMatrixFile(NU_input_path);
  if (!nu_matrix.matrix) throw CaptureError(NU_input_path, "", "校正矩阵bin文件错误！ " + nu_matrix.problem);
  const BandRows rows = ReflectanceRows(f_all);
  const auto eight = static_cast<std::size_t>(ProductKind::EightBand().band_count());
  // Eight bands are required even for a 3-band product, because FitPanelRadiance cuts its bands
  // out of the full rows. Both rows are required even when only one level is measured.
  if (rows.size() != 2 || rows[0].size() != eight || rows[1].size() != eight) {
    throw PanelWindowError("the reflectance table needs two rows (panel 1, panel 2) of eight bands");
  }
  const PanelHomographies homographies = set.homographies ? *set.homographies : FindPanelHomographies(set.images, kind);
  const PanelValues measured =
      MeasurePanelRadiance(set, homographies, *nu_matrix.matrix, NU_gray_path, kind, gray_num, set_name);
  return FitPanelRadiance(measured, rows, kind, gray_num);
}

}  // namespace rzcal
