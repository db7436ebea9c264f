#include "radiometry/repair.hpp"

#include <algorithm>
#include <cstddef>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace rzcal {
namespace {

constexpr int kFirstWindow = 5;  // pixels; each pass widens the window by 2
constexpr int kPasses = 3;

template <typename T>
bool IsBad(T value) {
  return value == T(0) || value == T(1);
}

// NaN fails both comparisons and ends up as 0: it is repaired like any other bad pixel instead of
// spreading through the window sums. Returns how many pixels are now bad.
template <typename T>
std::size_t ClipToUnitRange(cv::Mat& plane) {
  std::size_t bad = 0;
  for (int row = 0; row < plane.rows; ++row) {
    T* pixel = plane.ptr<T>(row);
    for (int col = 0; col < plane.cols; ++col) {
      T value = pixel[col] > T(0) ? pixel[col] : T(0);
      value = value < T(1) ? value : T(1);
      pixel[col] = value;
      bad += IsBad(value);
    }
  }
  return bad;
}

template <typename T>
std::vector<cv::Point> BadPixels(const cv::Mat& plane, std::size_t count) {
  std::vector<cv::Point> bad;
  bad.reserve(count);
  for (int row = 0; row < plane.rows; ++row) {
    const T* pixel = plane.ptr<T>(row);
    for (int col = 0; col < plane.cols; ++col) {
      if (IsBad(pixel[col])) bad.emplace_back(col, row);
    }
  }
  return bad;
}

// Mean of the valid pixels in the window of `width` centred on `centre`, cut at the plane's border; none
// when the window holds no valid pixel. The values enter as 32-bit floats; their sum is taken in double
// and rounded once to 32 bits, so it is as good as exact whatever the order of the pixels.
template <typename T>
std::optional<float> ValidWindowMean(const cv::Mat& plane, cv::Point centre, int width) {
  const int half = width / 2;
  const int left = std::max(centre.x - half, 0);
  const int right = std::min(centre.x + half, plane.cols - 1);
  const int top = std::max(centre.y - half, 0);
  const int bottom = std::min(centre.y + half, plane.rows - 1);
  double sum = 0;
  int count = 0;
  for (int row = top; row <= bottom; ++row) {
    const T* pixel = plane.ptr<T>(row);
    for (int col = left; col <= right; ++col) {
      // A multiply rather than a branch: where bad pixels are common, a branch on them is often mispredicted.
      const bool valid = !IsBad(pixel[col]);
      sum += static_cast<double>(static_cast<float>(pixel[col])) * valid;
      count += valid;
    }
  }
  if (count == 0) return std::nullopt;
  return static_cast<float>(sum) / static_cast<float>(count);
}

// Marks where the window of `width` holds at least one valid pixel. Pixels outside the plane count as
// bad, as they are for the window sums.
template <typename T>
cv::Mat ReachOfValidPixels(const cv::Mat& plane, int width) {
  cv::Mat valid(plane.size(), CV_8U);
  for (int row = 0; row < plane.rows; ++row) {
    const T* pixel = plane.ptr<T>(row);
    uchar* mark = valid.ptr<uchar>(row);
    for (int col = 0; col < plane.cols; ++col) mark[col] = !IsBad(pixel[col]);
  }
  cv::Mat reach;
  cv::dilate(valid, reach, cv::Mat::ones(width, width, CV_8U), {-1, -1}, 1, cv::BORDER_CONSTANT, 0);
  return reach;
}

// Only the windows around bad pixels are summed: with the usual few bad pixels that is far cheaper than
// summing whole planes, and it needs no plane-sized buffers.
template <typename T>
void Repair(cv::Mat& plane) {
  const std::size_t bad_count = ClipToUnitRange<T>(plane);
  // With no valid pixel nothing can ever be filled.
  if (bad_count == 0 || bad_count == plane.total()) return;
  std::vector<cv::Point> bad = BadPixels<T>(plane, bad_count);

  std::vector<std::optional<float>> means(bad.size());
  std::vector<cv::Point> still_bad;
  still_bad.reserve(bad.size());
  int window = kFirstWindow;
  for (int pass = 0; pass < kPasses && !bad.empty(); ++pass, window += 2) {
    // When bad pixels are many, large areas may be out of reach of any valid pixel; finding those first
    // spares summing windows that hold nothing.
    const cv::Mat reach = bad.size() > plane.total() / 4 ? ReachOfValidPixels<T>(plane, window) : cv::Mat();
    for (std::size_t i = 0; i < bad.size(); ++i) {
      const bool reachable = reach.empty() || reach.at<uchar>(bad[i]) != 0;
      means[i] = reachable ? ValidWindowMean<T>(plane, bad[i], window) : std::nullopt;
    }
    // Stored only once every mean of the pass is taken, so a fresh value never feeds its neighbours
    // within the same pass.
    still_bad.clear();
    for (std::size_t i = 0; i < bad.size(); ++i) {
      if (means[i]) plane.at<T>(bad[i]) = static_cast<T>(*means[i]);
      if (!means[i] || IsBad(*means[i])) still_bad.push_back(bad[i]);
    }
    std::swap(bad, still_bad);
  }
}

}  // namespace

cv::Mat& radiance_repair(cv::Mat& plane) {
  if (plane.empty()) throw std::invalid_argument("radiance_repair: the plane is empty");
  switch (plane.dims == 2 ? plane.type() : -1) {
    case CV_32FC1:
      Repair<float>(plane);
      break;
    case CV_64FC1:
      Repair<double>(plane);
      break;
    default:
      throw std::invalid_argument("radiance_repair: the plane must have one channel of CV_32F or CV_64F");
  }
  return plane;
}

}  // namespace rzcal
