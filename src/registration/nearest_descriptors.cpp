#include "registration/nearest_descriptors.hpp"

#include <cblas.h>
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <optional>
#include <stdexcept>

namespace rzcal {
namespace {

// Query rows per product: a block of distances stays in the cache while its two nearest are picked
// (64 rows: 65 ms for 4000 x 4000 descriptors on one core, 106 ms with 256, the brute force 125 ms).
constexpr int kQueryBlock = 64;

// Below this many distances the brute-force matcher is as fast as the float product (bench: BM_NearestTwo).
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

// The two nearest train rows of one query row: `value` is |t|^2 - 2 q.t, which orders the train rows as
// their distance does; ties go to the lower index. Index -1: none.
struct NearestTwo {
  std::int32_t best = std::numeric_limits<std::int32_t>::max(), second = best;
  int best_index = -1, second_index = -1;
  void Offer(std::int32_t value, int index) {
    if (value < second || (value == second && index < second_index)) {
      if (value < best || (value == best && index < best_index)) {
        second = best;
        second_index = best_index;
        best = value;
        best_index = index;
      } else {
        second = value;
        second_index = index;
      }
    }
  }
};

constexpr int kQueryRows = 6;  // query rows per pass over the train rows (measured: 4 to 8, 6 fastest)

// Train rows laid out for a dot-product instruction that sums `kPerLane` products into each 32-bit lane:
// chunks of `kLanes` rows, and within a chunk, for each run of `kPerLane` components, those components of
// each of the chunk's rows (one vector). The chunk count is even, the missing rows zero.
template <typename ComponentType, int kLaneCount, int kComponentsPerLane>
struct PackedTrain {
  using Component = ComponentType;
  static constexpr int kLanes = kLaneCount, kPerLane = kComponentsPerLane;
  std::vector<Component> components;
  std::vector<std::int32_t> offsets;  // per row: |t|^2 - 2 shift sum(t); padding rows: never nearest
  int chunks = 0;
};

// `norms`: the rows' squared lengths, whole numbers (SquaredRowNorms). `query_shift`: what the kernel
// takes off every query component before it multiplies.
template <typename Packed>
Packed PackTrain(const cv::Mat& train, const std::vector<float>& norms, int query_shift) {
  constexpr int kLanes = Packed::kLanes, kPerLane = Packed::kPerLane;
  const int runs = train.cols / kPerLane;
  Packed packed;
  packed.chunks = (train.rows + kLanes - 1) / kLanes;
  packed.chunks += packed.chunks % 2;
  packed.components.assign(static_cast<std::size_t>(packed.chunks) * runs * kLanes * kPerLane, 0);
  packed.offsets.assign(static_cast<std::size_t>(packed.chunks) * kLanes, std::numeric_limits<std::int32_t>::max());
  for (int row = 0; row < train.rows; ++row) {
    const float* values = train.ptr<float>(row);
    const int chunk = row / kLanes, lane = row % kLanes;
    std::int32_t sum = 0;
    for (int i = 0; i < train.cols; ++i) {
      const auto value = static_cast<std::int32_t>(values[i]);
      sum += value;
      const std::size_t at =
          ((static_cast<std::size_t>(chunk) * runs + i / kPerLane) * kLanes + lane) * kPerLane + i % kPerLane;
      packed.components[at] = static_cast<typename Packed::Component>(value);
    }
    packed.offsets[row] = static_cast<std::int32_t>(norms[row]) - 2 * query_shift * sum;
  }
  return packed;
}

// Byte kernel: 16 rows a chunk, 4 bytes a lane. Word kernel: 8 rows a chunk, two 16-bit words a lane.
using PackedBytes = PackedTrain<std::uint8_t, 16, 4>;
using PackedWords = PackedTrain<std::int16_t, 8, 2>;

// The query rows as the kernel's components, less `shift`.
template <typename Component>
std::vector<Component> QueryComponents(const cv::Mat& query, int shift) {
  std::vector<Component> components(static_cast<std::size_t>(query.rows) * query.cols);
  for (int row = 0; row < query.rows; ++row) {
    const float* values = query.ptr<float>(row);
    for (int i = 0; i < query.cols; ++i) {
      components[static_cast<std::size_t>(row) * query.cols + i] =
          static_cast<Component>(static_cast<int>(values[i]) - shift);
    }
  }
  return components;
}

// Adds each lane's two nearest (in increasing index within the lane) to the query row's.
template <int kLanes>
void MergeLanes(const std::int32_t (&values)[2][kLanes], const std::int32_t (&indices)[2][kLanes], NearestTwo& merged) {
  for (int k = 0; k < 2; ++k) {
    for (int lane = 0; lane < kLanes; ++lane) {
      if (indices[k][lane] >= 0) merged.Offer(values[k][lane], indices[k][lane]);
    }
  }
}

// The instruction multiplies unsigned bytes by signed ones, so the query goes in less 128:
// q.t = (q - 128).t + 128 sum(t), whose second part the train offsets carry (times -2).
constexpr int kByteShift = 128;
__attribute__((target("avx512f,avx512bw,avx512vnni"))) void NearestTwoByBytes(const cv::Mat& query,
                                                                              const PackedBytes& train,
                                                                              std::vector<NearestTwo>& nearest) {
  constexpr int kLanes = PackedBytes::kLanes;
  const int width = query.cols, runs = width / PackedBytes::kPerLane;
  const std::vector<std::int8_t> shifted = QueryComponents<std::int8_t>(query, kByteShift);
  const __m512i lane_index = _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  const auto* packed = reinterpret_cast<const __m512i*>(train.components.data());
  for (int first = 0; first < query.rows; first += kQueryRows) {
    // A short last block repeats its last row; the repeats are dropped.
    std::array<const std::int8_t*, kQueryRows> rows{};
    for (int r = 0; r < kQueryRows; ++r) {
      rows[r] = shifted.data() + static_cast<std::size_t>(std::min(first + r, query.rows - 1)) * width;
    }
    // Per lane of each query row, the two nearest of the train rows in that lane, in increasing index.
    __m512i best[kQueryRows], best_index[kQueryRows], second[kQueryRows], second_index[kQueryRows];
    for (int r = 0; r < kQueryRows; ++r) {
      best[r] = second[r] = _mm512_set1_epi32(std::numeric_limits<std::int32_t>::max());
      best_index[r] = second_index[r] = _mm512_set1_epi32(-1);
    }
    for (int chunk = 0; chunk < train.chunks; chunk += 2) {
      __m512i sums[kQueryRows][2];
      for (int r = 0; r < kQueryRows; ++r) sums[r][0] = sums[r][1] = _mm512_setzero_si512();
      const __m512i* a = packed + static_cast<std::size_t>(chunk) * runs;
      const __m512i* b = a + runs;
      for (int run = 0; run < runs; ++run) {
        const __m512i train_a = _mm512_loadu_si512(a + run), train_b = _mm512_loadu_si512(b + run);
        for (int r = 0; r < kQueryRows; ++r) {
          std::int32_t four;
          std::memcpy(&four, rows[r] + 4 * run, 4);
          const __m512i query_four = _mm512_set1_epi32(four);
          sums[r][0] = _mm512_dpbusd_epi32(sums[r][0], train_a, query_four);
          sums[r][1] = _mm512_dpbusd_epi32(sums[r][1], train_b, query_four);
        }
      }
      for (int half = 0; half < 2; ++half) {
        const int base = (chunk + half) * kLanes;
        const __m512i offsets = _mm512_loadu_si512(train.offsets.data() + base);
        const __m512i index = _mm512_add_epi32(lane_index, _mm512_set1_epi32(base));
        for (int r = 0; r < kQueryRows; ++r) {
          // Padding rows are zero, so they keep their offset, the largest value, which nothing is below.
          const __m512i value = _mm512_sub_epi32(offsets, _mm512_add_epi32(sums[r][half], sums[r][half]));
          // Strictly below, so that in each lane the lower index keeps a tie.
          const __mmask16 below_best = _mm512_cmplt_epi32_mask(value, best[r]);
          const __mmask16 below_second = _mm512_cmplt_epi32_mask(value, second[r]);
          second[r] = _mm512_mask_mov_epi32(second[r], below_second, value);
          second_index[r] = _mm512_mask_mov_epi32(second_index[r], below_second, index);
          second[r] = _mm512_mask_mov_epi32(second[r], below_best, best[r]);
          second_index[r] = _mm512_mask_mov_epi32(second_index[r], below_best, best_index[r]);
          best[r] = _mm512_mask_mov_epi32(best[r], below_best, value);
          best_index[r] = _mm512_mask_mov_epi32(best_index[r], below_best, index);
        }
      }
    }
    for (int r = 0; r < kQueryRows && first + r < query.rows; ++r) {
      alignas(64) std::int32_t values[2][kLanes], indices[2][kLanes];
      _mm512_store_si512(values[0], best[r]);
      _mm512_store_si512(values[1], second[r]);
      _mm512_store_si512(indices[0], best_index[r]);
      _mm512_store_si512(indices[1], second_index[r]);
      MergeLanes(values, indices, nearest[first + r]);
    }
  }
}

// The same with AVX2, which has no byte dot product that cannot saturate: components as 16-bit words, two
// products summed into each 32-bit lane, no shift needed. Exact like the byte kernel; on an AMD EPYC
// (Zen 3, one 16-bit multiply-add instruction a cycle) 1.3 times as fast as the float product on one
// core, which also packs the train rows again for every block of queries (bench: BM_NearestTwo).
__attribute__((target("avx2"))) void NearestTwoByWords(const cv::Mat& query, const PackedWords& train,
                                                       std::vector<NearestTwo>& nearest) {
  constexpr int kLanes = PackedWords::kLanes;
  const int width = query.cols, runs = width / PackedWords::kPerLane;
  const std::vector<std::int16_t> words = QueryComponents<std::int16_t>(query, 0);
  const __m256i lane_index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const auto* packed = reinterpret_cast<const __m256i*>(train.components.data());
  for (int first = 0; first < query.rows; first += kQueryRows) {
    // A short last block repeats its last row; the repeats are dropped.
    std::array<const std::int16_t*, kQueryRows> rows{};
    for (int r = 0; r < kQueryRows; ++r) {
      rows[r] = words.data() + static_cast<std::size_t>(std::min(first + r, query.rows - 1)) * width;
    }
    __m256i best[kQueryRows], best_index[kQueryRows], second[kQueryRows], second_index[kQueryRows];
    for (int r = 0; r < kQueryRows; ++r) {
      best[r] = second[r] = _mm256_set1_epi32(std::numeric_limits<std::int32_t>::max());
      best_index[r] = second_index[r] = _mm256_set1_epi32(-1);
    }
    for (int chunk = 0; chunk < train.chunks; chunk += 2) {
      __m256i sums[kQueryRows][2];
      for (int r = 0; r < kQueryRows; ++r) sums[r][0] = sums[r][1] = _mm256_setzero_si256();
      const __m256i* a = packed + static_cast<std::size_t>(chunk) * runs;
      const __m256i* b = a + runs;
      for (int run = 0; run < runs; ++run) {
        const __m256i train_a = _mm256_loadu_si256(a + run), train_b = _mm256_loadu_si256(b + run);
        for (int r = 0; r < kQueryRows; ++r) {
          std::int32_t two;
          std::memcpy(&two, rows[r] + 2 * run, 4);
          const __m256i query_two = _mm256_set1_epi32(two);
          sums[r][0] = _mm256_add_epi32(sums[r][0], _mm256_madd_epi16(train_a, query_two));
          sums[r][1] = _mm256_add_epi32(sums[r][1], _mm256_madd_epi16(train_b, query_two));
        }
      }
      for (int half = 0; half < 2; ++half) {
        const int base = (chunk + half) * kLanes;
        const __m256i offsets = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(train.offsets.data() + base));
        const __m256i index = _mm256_add_epi32(lane_index, _mm256_set1_epi32(base));
        for (int r = 0; r < kQueryRows; ++r) {
          const __m256i value = _mm256_sub_epi32(offsets, _mm256_add_epi32(sums[r][half], sums[r][half]));
          // Strictly below, so that in each lane the lower index keeps a tie.
          const __m256i below_best = _mm256_cmpgt_epi32(best[r], value);
          const __m256i below_second = _mm256_cmpgt_epi32(second[r], value);
          second[r] = _mm256_blendv_epi8(second[r], value, below_second);
          second_index[r] = _mm256_blendv_epi8(second_index[r], index, below_second);
          second[r] = _mm256_blendv_epi8(second[r], best[r], below_best);
          second_index[r] = _mm256_blendv_epi8(second_index[r], best_index[r], below_best);
          best[r] = _mm256_blendv_epi8(best[r], value, below_best);
          best_index[r] = _mm256_blendv_epi8(best_index[r], index, below_best);
        }
      }
    }
    for (int r = 0; r < kQueryRows && first + r < query.rows; ++r) {
      alignas(32) std::int32_t values[2][kLanes], indices[2][kLanes];
      _mm256_store_si256(reinterpret_cast<__m256i*>(values[0]), best[r]);
      _mm256_store_si256(reinterpret_cast<__m256i*>(values[1]), second[r]);
      _mm256_store_si256(reinterpret_cast<__m256i*>(indices[0]), best_index[r]);
      _mm256_store_si256(reinterpret_cast<__m256i*>(indices[1]), second_index[r]);
      MergeLanes(values, indices, nearest[first + r]);
    }
  }
}

std::vector<std::vector<cv::DMatch>> PairsOf(const std::vector<NearestTwo>& nearest,
                                             const std::vector<float>& query_norms) {
  std::vector<std::vector<cv::DMatch>> pairs(nearest.size());
  for (std::size_t i = 0; i < nearest.size(); ++i) {
    const NearestTwo& two = nearest[i];
    // |q|^2 + |t|^2 - 2 q.t: a whole number below 2^24, exact as a float, as the brute force sums it.
    const auto query = static_cast<std::int32_t>(query_norms[i]);
    const int q = static_cast<int>(i);
    pairs[i].emplace_back(q, two.best_index, std::sqrt(static_cast<float>(query + two.best)));
    if (two.second_index >= 0)
      pairs[i].emplace_back(q, two.second_index, std::sqrt(static_cast<float>(query + two.second)));
  }
  return pairs;
}

}  // namespace

bool HasByteDescriptorProduct() {
  static const bool has =
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vnni");
  return has;
}

bool HasWordDescriptorProduct() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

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
  return NearestTwoDescriptors(query, train, DescriptorProduct::kFastest);
}

std::vector<std::vector<cv::DMatch>> NearestTwoDescriptors(const cv::Mat& query, const cv::Mat& train,
                                                           DescriptorProduct product) {
  if (product == DescriptorProduct::kBytes && !HasByteDescriptorProduct()) {
    throw std::logic_error("this processor has no byte dot-product instructions (AVX-512 VNNI)");
  }
  if (product == DescriptorProduct::kWords && !HasWordDescriptorProduct()) {
    throw std::logic_error("this processor has no 16-bit dot-product instructions (AVX2)");
  }
  const bool fastest = product == DescriptorProduct::kFastest;
  const bool bytes =
      (product == DescriptorProduct::kBytes || (fastest && HasByteDescriptorProduct())) && query.cols % 4 == 0;
  const bool words = !bytes && (product == DescriptorProduct::kWords || (fastest && HasWordDescriptorProduct())) &&
                     query.cols % 2 == 0;
  // A small set is matched faster by the brute force than by the float product, unless a kernel is asked
  // for by name; the integer kernels are as fast at 64 x 64 and faster above.
  const bool small = fastest && !bytes && !words && static_cast<double>(query.rows) * train.rows < kSmallestProduct;
  if (query.empty() || train.empty() || query.cols != train.cols || small || !query.isContinuous() ||
      !train.isContinuous() || !HoldsByteDescriptors(query) || !HoldsByteDescriptors(train)) {
    return NearestTwoDescriptorsBruteForce(query, train);
  }
  const std::optional<std::vector<float>> query_norms_or_none = SquaredRowNorms(query);
  const std::optional<std::vector<float>> train_norms_or_none = SquaredRowNorms(train);
  if (!query_norms_or_none || !train_norms_or_none) return NearestTwoDescriptorsBruteForce(query, train);
  const std::vector<float>& query_norms = *query_norms_or_none;
  const std::vector<float>& train_norms = *train_norms_or_none;
  if (bytes || words) {
    std::vector<NearestTwo> nearest(query.rows);
    if (bytes) {
      NearestTwoByBytes(query, PackTrain<PackedBytes>(train, train_norms, kByteShift), nearest);
    } else {
      NearestTwoByWords(query, PackTrain<PackedWords>(train, train_norms, 0), nearest);
    }
    return PairsOf(nearest, query_norms);
  }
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
