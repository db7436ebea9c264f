#include "irradiance/flight_lines.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace rzcal {
namespace {

// A heading step larger than this (degrees) between neighbouring groups marks a turn image.
constexpr float kAngleDifDeg = 5;
// Runs of at most this many groups are too short to count as a flight line.
constexpr std::size_t kTurnNum = 3;

}  // namespace

std::vector<std::vector<int>> get_course(const std::vector<double>& yaw_all) {
  const int n = static_cast<int>(yaw_all.size());
  if (n == 0) return {};

  std::vector<float> yaw(yaw_all.begin(), yaw_all.end());
  for (float& v : yaw) {
    if (v < 0) v += 360;
    if (v > 360) v -= 360;
  }

  // A line flown due north jitters between just east and just west of it; lifting the eastern values keeps
  // those steps small. Each test reads yaw[i + 1], which no earlier step has changed.
  for (int i = 0; i + 1 < n; ++i) {
    if (std::fabs(yaw[i + 1] - yaw[i]) > 180 && yaw[i] < 10 && yaw[i + 1] > 350) yaw[i] += 360;
  }
  if (n >= 2 && yaw[n - 1] < 10 && yaw[n - 2] > 350) yaw[n - 1] += 360;

  std::vector<std::vector<int>> lines;
  std::vector<int> run{0};
  const auto close_run = [&] {
    if (run.size() > kTurnNum) lines.push_back(run);
    run.clear();
  };
  for (int i = 1; i < n; ++i) {
    // A step of 355 degrees or more is a crossing of north the lifting above missed, not a turn.
    const float step = std::fabs(yaw[i] - yaw[i - 1]);
    if (step > kAngleDifDeg && step < 360 - kAngleDifDeg) {
      close_run();
    } else {
      run.push_back(i);
    }
  }
  close_run();
  return lines;
}

std::vector<double> smooth_moving_average(const std::vector<double>& y, int window) {
  if (window < 0) throw std::invalid_argument("smooth_moving_average: negative window " + std::to_string(window));
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(y.size());
  const std::ptrdiff_t k = window / 2;

  std::vector<double> s(y.size());
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    std::ptrdiff_t start = i - k;
    std::ptrdiff_t end = i + k;
    if (start < 0) {
      start = 0;
      end = 2 * i;
    }
    if (end > n - 1) {
      end = n - 1;
      start = 2 * i - (n - 1);
    }
    double sum = 0;
    for (std::ptrdiff_t j = start; j <= end; ++j) sum += y[j];
    s[i] = sum / static_cast<double>(end - start + 1);
  }

  if (k + 1 < n) {
    // The head takes s[k + 1], one past the first full window; the tail reads s[n - k - 1] after that fill.
    const double head = s[k + 1];
    std::fill(s.begin(), s.begin() + k, head);
    const double tail = s[n - k - 1];
    std::fill(s.end() - k, s.end(), tail);
  } else if (n > 0) {
    double sum = 0;
    for (double v : s) sum += v;
    std::fill(s.begin(), s.end(), sum / static_cast<double>(n));
  }
  return s;
}

}  // namespace rzcal
