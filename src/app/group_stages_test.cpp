#include "app/group_stages.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/core.hpp>

#include "products/product_writer.hpp"

namespace rzcal {
namespace {

// Rounding and clipping of the stored values.
TEST(ProductValues, RadianceIsClippedScaledAndRoundedHalfToEven) {
  const double tie = 2.5 / 65535.0;
  ASSERT_EQ(tie * 65535.0, 2.5) << "the case must be an exact tie in double arithmetic";
  const struct {
    double value;
    std::uint16_t stored;
  } cases[] = {{1.0, 65535}, {0.0, 0},     {tie, 2},  {3.5 / 65535.0, 4},
               {0.5, 32768}, {1.7, 65535}, {-0.2, 0}, {std::nan(""), 0}};
  cv::Mat plane(1, std::size(cases), CV_64F);
  for (std::size_t i = 0; i < std::size(cases); ++i) plane.at<double>(0, i) = cases[i].value;
  ConvertedGroup group;
  group.reference = cv::Mat::zeros(800, 600, CV_64F);
  plane.copyTo(group.reference(cv::Rect(0, 0, plane.cols, 1)));
  std::vector<cv::Mat> three(3);
  PlaceBands(group, DefaultSlotMatrices(), three);
  const cv::Mat stored = QuantiseRadiance(three[1]);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(stored.at<std::uint16_t>(0, i), cases[i].stored) << cases[i].value;
  }
}

}  // namespace
}  // namespace rzcal
