#include "registration/nearest_descriptors.hpp"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <optional>

namespace rzcal {
namespace {

// Query rows per product: a block of distances stays in the cache while its two nearest are picked
// (64 rows: 65 ms for 4000 x 4000 descriptors on one core, 106 ms with 256, the brute force 125 ms).
constexpr int kQueryBlock = 64;

// Below this many distances the brute-force matcher is as fast (bench: BM_NearestTwo).
constexpr double kSmallestProduct = 256.0 * 256.0;

// Squared lengths of the rows, or nothing when two of them could sum past 2^24, where a float no longer
// holds every whole number and the product would stop being exact.
std::optional<std::vector<float>> SquaredRowNorms(const cv::Mat& descriptors) {
  constexpr double kExactLimit = 16777216.0 / 2;  // each row's part of 2^24
  std::vector<float> norms(descriptors.rows);
  for (int row = 0; row < descriptors.rows; ++row) {
    const float* values = descriptors.ptr<float>(row);
    double sum = 0;
    for (int i = 0; i < descriptors.cols; ++i) sum += static_cast<double>(values[i]) * values[i];
    if (sum > kExactLimit) return std::nullopt;
    norms[row] = static_cast<float>(sum);
  }
  return norms;
}

}  // namespace

int SetDescriptorProductThreads(int threads) {
  const int before = openblas_get_num_threads();
  openblas_set_num_threads(threads);
  return before;
}

bool HoldsByteDescriptors(const cv::Mat& descriptors) {
  if (descriptors.type() != CV_32FC1) return false;
  for (int row = 0; row < descriptors.rows; ++row) {
    const float* values = descriptors.ptr<float>(row);
    for (int i = 0; i < descriptors.cols; ++i) {
      const float value = values[i];
      if (!(value >= 0.0f && value <= 255.0f) || value != std::floor(value)) return false;
    }
  }
  return true;
}

std::vector<std::vector<cv::DMatch>> NearestTwoDescriptorsBruteForce(const cv::Mat& query, const cv::Mat& train) {
  std::vector<std::vector<cv::DMatch>> pairs;
  cv::BFMatcher(cv::NORM_L2, false).knnMatch(query, train, pairs, 2);
  return pairs;
}

std::vector<std::vector<cv::DMatch>> NearestTwoDescriptors(const cv::Mat& query, const cv::Mat& train) {
  if (query.empty() || train.empty() || query.cols != train.cols ||
      static_cast<double>(query.rows) * train.rows < kSmallestProduct || !query.isContinuous() ||
      !train.isContinuous() || !HoldsByteDescriptors(query) || !HoldsByteDescriptors(train)) {
    return NearestTwoDescriptorsBruteForce(query, train);
  }
  const std::optional<std::vector<float>> query_norms_or_none = SquaredRowNorms(query);
  const std::optional<std::vector<float>> train_norms_or_none = SquaredRowNorms(train);
  if (!query_norms_or_none || !train_norms_or_none) return NearestTwoDescriptorsBruteForce(query, train);
  const std::vector<float>& query_norms = *query_norms_or_none;
  const std::vector<float>& train_norms = *train_norms_or_none;
  const int width = query.cols;
  std::vector<std::vector<cv::DMatch>> pairs(query.rows);
  std::vector<float> products(static_cast<std::size_t>(kQueryBlock) * train.rows);
  for (int first = 0; first < query.rows; first += kQueryBlock) {
    const int rows = std::min(kQueryBlock, query.rows - first);
    // products = query block x train^T; every entry a whole number below 2^24, so exact.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, train.rows, width, 1.0f, query.ptr<float>(first), width,
                train.ptr<float>(), width, 0.0f, products.data(), train.rows);
    for (int i = 0; i < rows; ++i) {
      // The query's own squared length is the same for every candidate, so it joins only the two kept:
      // what is compared is |t|^2 - 2 q.t, exact like the rest.
      float* partial = products.data() + static_cast<std::size_t>(i) * train.rows;
      for (int j = 0; j < train.rows; ++j) partial[j] = train_norms[j] - 2.0f * partial[j];
      float best = std::numeric_limits<float>::infinity(), second = best;
      int best_index = -1, second_index = -1;
      for (int j = 0; j < train.rows; ++j) {
        const float value = partial[j];
        // Strictly smaller, so the lower index keeps a tie, as the brute-force matcher does.
        if (value < second) {
          if (value < best) {
            second = best;
            second_index = best_index;
            best = value;
            best_index = j;
          } else {
            second = value;
            second_index = j;
          }
        }
      }
      const float norm = query_norms[first + i];
      std::vector<cv::DMatch>& pair = pairs[first + i];
      pair.emplace_back(first + i, best_index, std::sqrt(norm + best));
      if (second_index >= 0) pair.emplace_back(first + i, second_index, std::sqrt(norm + second));
    }
  }
  return pairs;
}

}  // namespace rzcal
