#pragma once

// The panels' mean radiance in the operator's rectangles: every panel image converted to radiance once,
// brought onto the 761 nm grid with its homography, and averaged inside the rectangle of each level.

#include <filesystem>
#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/product_kind.hpp"
#include "panels/panel_radiance.hpp"
#include "panels/panel_set.hpp"
#include "panels/reflectance_table.hpp"
#include "radiometry/camera_radiance.hpp"

namespace rzcal {

// A marking that gives no value to average or divide by: a window without pixels, a panel group whose
// images are not one of each camera, a table of the wrong shape. The message names the panel group
// (counted from 1), the level and the band or camera.
class PanelWindowError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The pixels of the 761 nm grid (600 x 800) that the rectangle of camera slot `slot` covers: rows press
// row to release row - 1, columns press column to release column - 1, less the slot's 600-column offset
// in the composite. Corners dragged in any direction are put in order, and the window is cut to the grid;
// an empty rectangle means there is nothing to average.
cv::Rect PanelWindow(const PanelRectangle& rectangle, int slot);

// Why `reference_from_camera` cannot bring a camera image of `camera_image` pixels onto the 761 nm grid:
// a number that is not finite, a singular matrix, or one that leaves most of the grid without a pixel of
// the image (every panel rectangle would then average mostly nothing). Empty when it can.
std::string HomographyProblem(const cv::Matx33d& reference_from_camera, cv::Size camera_image);

// A group's values in camera order (750, 761, 778, VNIR01 first and second plane, VNIR02 first, second and
// third) put in the product's band order (450 ... 840 nm); a 3-band product's stay as they are.
std::vector<double> InBandOrder(const std::vector<double>& in_camera_order, ProductKind kind);

// One camera's radiance planes (its product bands) on the 761 nm grid, as the panels are averaged: the
// 761 nm image with the NU matrix and divided by `uniform_gray` when that is not empty, any other warped
// by `reference_from_camera` (bilinear, 0 outside the camera's view).
std::vector<cv::Mat> CameraPlanesOnGrid(const std::filesystem::path& image, int slot,
                                        const CameraConversion& conversion, const cv::Mat& nu_matrix,
                                        const std::optional<cv::Matx33d>& reference_from_camera,
                                        const cv::Mat& uniform_gray);

// The homographies as a marking finds them: per panel group, each camera's raw samples (a Bayer camera's
// green plane) registered onto the raw 761 nm samples with the panel registration.
PanelHomographies FindPanelHomographies(const std::vector<std::filesystem::path>& images, ProductKind kind);

// The measured means by [level][panel group][product band], `gray_num` levels (1 or 2). Calibration
// records come from the first panel group; the 761 nm values are divided by the uniform gray-board plane
// made from `NU_gray_path` when given. `set_name` ("ground", "airborne") goes into error messages.
PanelValues MeasurePanelRadiance(const PanelSet& set, const PanelHomographies& homographies, const cv::Mat& nu_matrix,
                                 const std::optional<std::filesystem::path>& NU_gray_path, ProductKind kind,
                                 int gray_num, const std::string& set_name);

// The reflectance table's rows as numbers.
BandRows ReflectanceRows(const ReflectanceTable& table);

// `cal_gray_L`: the set's panel radiance, path radiance and reflectance rows as used. Uses the set's
// homographies, or finds them when it has none.
PanelRadiance cal_gray_L(const PanelSet& set, const ReflectanceTable& f_all, const std::filesystem::path& NU_input_path,
                         const std::optional<std::filesystem::path>& NU_gray_path, ProductKind kind, int gray_num,
                         const std::string& set_name);

}  // namespace rzcal
