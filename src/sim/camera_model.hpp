#pragma once

// Raw samples from radiance: the exact inverses of the narrowband and Bayer conversions, so a simulated
// image converts back to the radiance it was made from (to within 16-bit quantisation, where it is not
// saturated). Lens distortion is applied where the scene is sampled (UndistortedPositions).

#include <array>
#include <cstdint>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <vector>

#include "capture/calibration.hpp"
#include "radiometry/bayer.hpp"
#include "radiometry/correction.hpp"
#include "radiometry/narrowband.hpp"

namespace rzcal {

// DN = L * a0 * q * M + DN_black with M the NU matrix, or 1 / P(r) without one; rounded to the nearest
// integer and clipped to 0..65535. `radiance` is CV_64F on the camera's grid. The record and P(r) come
// from the conversion prepared for that camera, so they are built once per camera, not per image.
cv::Mat NarrowbandSamplesFromRadiance(const cv::Mat& radiance, const NarrowbandConversion& conversion, double q,
                                      const std::optional<cv::Mat>& nu_matrix);

// The three band radiances (L1, L2, L3; CV_64F, 1280 x 1080) mix into colour values A * (L1, L2, L3); each
// site of the mosaic keeps its own colour (blue at even row and column, red at odd and odd, green
// elsewhere), and DN = colour * q / P(r) + DN_black with r on the 640 x 540 phase grid.
cv::Mat BayerSamplesFromRadiance(const std::array<cv::Mat, 3>& bands, const BayerConversion& conversion, double q);

// Sensor noise on raw samples: photon shot noise (variance growing with the signal above black) and read
// noise, drawn from `seed` so the same seed gives the same samples. Re-quantised and clipped.
void AddSensorNoise(cv::Mat& samples, double black_level, std::uint64_t seed);

// A sensor's stuck pixels: 3 to 8 sites (column, row) of camera `slot`'s plane of `size`, fixed by the
// flight's seed and the slot alone, so a camera shows the same defects in every image.
std::vector<cv::Point> HotPixelSites(cv::Size size, std::uint64_t seed, int slot);

// Sets the samples at `sites` to full scale (65535). `samples` is CV_16U.
void StickHotPixels(cv::Mat& samples, const std::vector<cv::Point>& sites);

// Where a distorting lens's pixels look: for every pixel of a plane of `size` (column, row), the
// undistorted position in the same pixel units. The inverse of the undistortion the conversions apply.
cv::Mat UndistortedPositions(cv::Size size, const LensModel& lens);

}  // namespace rzcal
