#pragma once

// The two nearest descriptors of every reference descriptor, found with one matrix product instead of
// comparing every pair. SIFT descriptors hold whole numbers from 0 to 255, so every squared distance
// between two of them is a whole number below 2^24 and exact in a 32-bit float however it is summed:
// the product gives exactly the brute-force matcher's distances, and so exactly its pairs.

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>
#include <vector>

namespace rzcal {

// Whether every entry is a whole number from 0 to 255 (CV_32F, one row per descriptor), so that the
// product is exact.
bool HoldsByteDescriptors(const cv::Mat& descriptors);

// For each row of `query`, its nearest and second-nearest rows of `train` by L2 distance, as
// cv::BFMatcher(NORM_L2).knnMatch(query, train, pairs, 2) gives them: the same order, the same distances,
// ties to the lower train index, a single entry when `train` has one row. Both must hold byte
// descriptors of one width (HoldsByteDescriptors); anything else is matched by the brute-force matcher.
std::vector<std::vector<cv::DMatch>> NearestTwoDescriptors(const cv::Mat& query, const cv::Mat& train);

// How the products are computed. Bytes: whole-number dot products of the descriptors as bytes, four per
// instruction lane (AVX-512 VNNI), exact like the float product and seven times faster. Words: the same
// as 16-bit words, two per lane (AVX2), 1.3 times as fast as the float product on an AMD EPYC. Float:
// OpenBLAS sgemm. The fastest the processor has is used.
enum class DescriptorProduct { kFastest, kFloat, kBytes, kWords };
bool HasByteDescriptorProduct();
bool HasWordDescriptorProduct();
// NearestTwoDescriptors with the kernel chosen; kBytes or kWords on a processor without it is refused
// (std::logic_error).
std::vector<std::vector<cv::DMatch>> NearestTwoDescriptors(const cv::Mat& query, const cv::Mat& train,
                                                           DescriptorProduct product);

// Threads of the float matrix product (the library's default: one per core; the integer kernels use one); 1
// while callers already share the cores among themselves. Returns the number before.
int SetDescriptorProductThreads(int threads);

// The brute-force matcher itself, for comparison.
std::vector<std::vector<cv::DMatch>> NearestTwoDescriptorsBruteForce(const cv::Mat& query, const cv::Mat& train);

}  // namespace rzcal
