#include "registration/nearest_descriptors.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <random>
#include <string>

#include "registration/registration.hpp"

namespace rzcal {
namespace {

const std::filesystem::path kSceneFolder = RZCAL_REAL_SCENE_DIR;

// Every kernel this processor has, and the choice the matcher makes itself.
std::vector<DescriptorProduct> Kernels() {
  std::vector<DescriptorProduct> kernels{DescriptorProduct::kFastest, DescriptorProduct::kFloat};
  if (HasByteDescriptorProduct()) kernels.push_back(DescriptorProduct::kBytes);
  if (HasWordDescriptorProduct()) kernels.push_back(DescriptorProduct::kWords);
  return kernels;
}

void ExpectSamePairs(const cv::Mat& query, const cv::Mat& train) {
  const auto brute = NearestTwoDescriptorsBruteForce(query, train);
  for (const DescriptorProduct kernel : Kernels()) {
    SCOPED_TRACE("kernel " + std::to_string(static_cast<int>(kernel)));
    const auto fast = NearestTwoDescriptors(query, train, kernel);
    ASSERT_EQ(fast.size(), brute.size());
    int differing = 0;
    for (std::size_t i = 0; i < fast.size(); ++i) {
      bool same = fast[i].size() == brute[i].size();
      for (std::size_t k = 0; same && k < fast[i].size(); ++k) {
        same = fast[i][k].queryIdx == brute[i][k].queryIdx && fast[i][k].trainIdx == brute[i][k].trainIdx &&
               fast[i][k].distance == brute[i][k].distance;
      }
      if (!same && ++differing <= 3) ADD_FAILURE() << "query " << i << " differs";
    }
    EXPECT_EQ(differing, 0);
  }
}

cv::Mat SiftDescriptors(const cv::Mat& plane) {
  std::vector<cv::KeyPoint> keypoints;
  cv::Mat descriptors;
  cv::SIFT::create()->detectAndCompute(WorkingCopy8Bit(plane), cv::noArray(), keypoints, descriptors);
  return descriptors;
}

TEST(NearestDescriptorsTest, SameAsTheBruteForceMatcherOnRealSiftDescriptors) {
  if (!std::filesystem::is_regular_file(kSceneFolder / "IMG_0001_1.tif")) GTEST_SKIP() << "no real capture";
  // Two bands of one real capture, cropped so the test stays quick; a few thousand descriptors each.
  const cv::Rect crop(200, 200, 700, 600);
  const cv::Mat blue = cv::imread((kSceneFolder / "IMG_0001_1.tif").string(), cv::IMREAD_UNCHANGED)(crop);
  const cv::Mat nir = cv::imread((kSceneFolder / "IMG_0001_4.tif").string(), cv::IMREAD_UNCHANGED)(crop);
  const cv::Mat query = SiftDescriptors(nir), train = SiftDescriptors(blue);
  ASSERT_GT(query.rows, 500);
  ASSERT_GT(train.rows, 500);
  EXPECT_TRUE(HoldsByteDescriptors(query));
  ExpectSamePairs(query, train);
  ExpectSamePairs(query, query);  // every nearest at distance 0, and ties among repeated descriptors
}

TEST(NearestDescriptorsTest, SameAsTheBruteForceMatcherOnTiesAndEdgeSets) {
  std::mt19937 random(5);
  std::uniform_int_distribution<int> level(0, 3);  // few levels: many equal distances
  cv::Mat train(300, 128, CV_32F), query(200, 128, CV_32F);
  for (cv::Mat* m : {&train, &query}) {
    for (int r = 0; r < m->rows; ++r) {
      for (int c = 0; c < m->cols; ++c) m->at<float>(r, c) = static_cast<float>(level(random) * 85);
    }
  }
  train.row(7).copyTo(train.row(250));  // an exact duplicate: the lower index must win
  ExpectSamePairs(query, train);
  ExpectSamePairs(query, train.rowRange(0, 1));  // one train row: one entry per query
  ExpectSamePairs(query.rowRange(0, 1), train);
  // Set sizes off the integer kernels' blocks of 6 query and 16 or 32 train rows, and the extremes of a byte.
  ExpectSamePairs(query.rowRange(0, 13), train.rowRange(0, 17));
  cv::Mat extremes(40, 128, CV_32F);
  for (int r = 0; r < extremes.rows; ++r) {
    for (int c = 0; c < extremes.cols; ++c) extremes.at<float>(r, c) = (r * 131 + c * 7) % 3 == 0 ? 255.0f : 0.0f;
  }
  ExpectSamePairs(extremes, query);
  // Every train row alike: every distance ties, in every lane of the byte kernel.
  ExpectSamePairs(query, cv::Mat(70, 128, CV_32F, cv::Scalar(85)));
  ExpectSamePairs(query, extremes);
  cv::Mat fractional = query.clone();
  fractional.at<float>(3, 3) = 0.5f;  // not a SIFT descriptor: the brute-force matcher takes it
  EXPECT_FALSE(HoldsByteDescriptors(fractional));
  ExpectSamePairs(fractional, train);
  cv::Mat saturated(100, 512, CV_32F, cv::Scalar(255));  // squared lengths past 2^23: not exact in floats
  saturated.at<float>(0, 0) = 0;
  ExpectSamePairs(saturated, saturated);
}

}  // namespace
}  // namespace rzcal
