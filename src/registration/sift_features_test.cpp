// Features read back from the folder are what a search finds, bit for bit; an entry that cannot be read
// is searched again, and a folder that cannot be written never fails the search.

#include "registration/sift_features.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <opencv2/imgproc.hpp>
#include <thread>
#include <vector>

#include "testing/files.hpp"
#include "testing/temp_folder.hpp"

namespace rzcal {
namespace {

namespace fs = std::filesystem;

// Smoothed noise: a few hundred keypoints in a small plane.
cv::Mat Textured(int seed) {
  cv::Mat noise(240, 320, CV_8U);
  // The seed alone decides the plane, so two calls with the same seed give equal samples. The
  // upper bound is exclusive, which makes 256 cover the whole 8-bit range.
  cv::RNG(seed).fill(noise, cv::RNG::UNIFORM, 0, 256);
  // A zero kernel size lets OpenCV derive it from the sigma of 2. Blurring pulls the samples
  // towards their mean, so the next step stretches them back to 0..255; SIFT drops keypoints of
  // low contrast.
  cv::GaussianBlur(noise, noise, cv::Size(0, 0), 2.0);
  cv::normalize(noise, noise, 0, 255, cv::NORM_MINMAX);
  return noise;
}

// Compares bits, not values, so a float that comes back as -0 instead of 0 counts as a difference.
// A failed ASSERT leaves only this helper, and the calling test goes on.
void ExpectSameBits(const SiftFeatures& read, const SiftFeatures& searched) {
  ASSERT_EQ(read.keypoints.size(), searched.keypoints.size());
  for (std::size_t i = 0; i < read.keypoints.size(); ++i) {
    const cv::KeyPoint& a = read.keypoints[i];
    const cv::KeyPoint& b = searched.keypoints[i];
    const float fields_a[] = {a.pt.x, a.pt.y, a.size, a.angle, a.response};
    const float fields_b[] = {b.pt.x, b.pt.y, b.size, b.angle, b.response};
    EXPECT_EQ(std::memcmp(fields_a, fields_b, sizeof fields_a), 0) << "keypoint " << i;
    EXPECT_EQ(a.octave, b.octave);
    EXPECT_EQ(a.class_id, b.class_id);
  }
  // Type and size come first because the comparison below takes the row length from `read` and
  // reads that many bytes from both matrices.
  ASSERT_EQ(read.descriptors.type(), searched.descriptors.type());
  ASSERT_EQ(read.descriptors.size(), searched.descriptors.size());
  for (int row = 0; row < read.descriptors.rows; ++row) {
    EXPECT_EQ(std::memcmp(read.descriptors.ptr(row), searched.descriptors.ptr(row),
                          read.descriptors.cols * read.descriptors.elemSize()),
              0)
        << "descriptor " << row;
  }
}

TEST(SiftFeatures, ReadBackAreWhatTheSearchFound) {
  struct Case {
    const char* what;
    cv::Mat copy;
  };
  // The flat plane covers the empty result: finding nothing is an answer too and has to be kept
  // like any other.
  const Case cases[] = {{"a textured plane", Textured(1)}, {"a flat plane: no keypoints", cv::Mat(64, 48, CV_8U, 77)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempFolder folder;
    const SiftFeatures searched = FindSiftFeatures(c.copy, std::nullopt);
    const SiftFeatures first = FindSiftFeatures(c.copy, folder.path());
    ExpectSameBits(first, searched);
    // Without this check the last comparison would prove nothing, since a missing entry is
    // searched again and gives the same features.
    ASSERT_TRUE(KeptSiftFeatures(folder.path(), c.copy).has_value());
    ExpectSameBits(FindSiftFeatures(c.copy, folder.path()), searched);
  }
}

// SIFT in OpenCV gives whole numbers from 0 to 255 as floats. Values of 0.1 and 300 would come
// back changed from an entry that stored each as one byte.
TEST(SiftFeatures, DescriptorsThatAreNotWholeBytesAreKeptExactly) {
  testing::TempFolder folder;
  const cv::Mat copy = Textured(2);
  SiftFeatures features;
  // Each field has a value of its own, so two fields swapped in the entry would show.
  features.keypoints = {cv::KeyPoint(cv::Point2f(1.25f, 2.5f), 3.0f, 45.0f, 0.01f, 2, 7)};
  features.descriptors = cv::Mat(1, 128, CV_32F, cv::Scalar(0.1));
  features.descriptors.at<float>(0, 5) = 300.0f;
  ASSERT_TRUE(KeepSiftFeatures(folder.path(), copy, features));
  const std::optional<SiftFeatures> read = KeptSiftFeatures(folder.path(), copy);
  ASSERT_TRUE(read.has_value());
  ExpectSameBits(*read, features);
}

TEST(SiftFeatures, EntriesFollowEverySampleOfTheCopy) {
  const cv::Mat copy = Textured(3);
  cv::Mat one_sample_changed = copy.clone();
  // Flips the lowest bit of the last sample, which a name computed from too few rows or columns
  // would miss.
  one_sample_changed.at<std::uint8_t>(239, 319) ^= 1;
  EXPECT_EQ(FeatureEntryName(copy), FeatureEntryName(copy.clone()));
  EXPECT_NE(FeatureEntryName(copy), FeatureEntryName(one_sample_changed));
  // The same samples in another shape are another plane.
  EXPECT_NE(FeatureEntryName(copy), FeatureEntryName(copy.reshape(1, 320)));
  // A view into a larger plane names its own samples only.
  cv::Mat larger(300, 400, CV_8U, cv::Scalar(9));
  // Rows of the view lie 400 bytes apart instead of 320, with nines between them, so hashing the
  // memory in one run would give another name.
  copy.copyTo(larger(cv::Rect(10, 20, 320, 240)));
  EXPECT_EQ(FeatureEntryName(larger(cv::Rect(10, 20, 320, 240))), FeatureEntryName(copy));
}

TEST(SiftFeatures, AnEntryThatCannotBeReadIsSearchedAgainAndReplaced) {
  const cv::Mat copy = Textured(4);
  const SiftFeatures searched = FindSiftFeatures(copy, std::nullopt);
  testing::TempFolder folder;
  ASSERT_TRUE(KeepSiftFeatures(folder.path(), copy, searched));
  fs::path entry;
  // The folder is new and has had one entry kept in it, so the loop ends with that entry's path.
  for (const fs::directory_entry& file : fs::directory_iterator(folder.path())) entry = file.path();
  const std::string whole = testing::FileText(entry);
  struct Damage {
    const char* what;
    std::string bytes;
  };
  // The replaced format mark is 8 bytes, like the part it stands in for, so only its content
  // differs and not the length.
  const Damage damages[] = {
      {"empty", ""},
      {"cut short", whole.substr(0, whole.size() - 1)},
      {"one byte too many", whole + "x"},
      {"another format", "RZSIFT9\n" + whole.substr(8)},
      {"a header alone", whole.substr(0, 20)},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.what);
    // The temporary stream closes at the end of the statement, so the damaged bytes are in the
    // file before it is read.
    std::ofstream(entry, std::ios::binary | std::ios::trunc) << damage.bytes;
    EXPECT_FALSE(KeptSiftFeatures(folder.path(), copy).has_value());
    ExpectSameBits(FindSiftFeatures(copy, folder.path()), searched);
    // Equal bytes show that the entry was written anew, and that the same features give the same
    // file.
    EXPECT_EQ(testing::FileText(entry), whole);
  }
}

TEST(SiftFeatures, AFolderThatCannotBeWrittenOnlyKeepsNothing) {
  testing::TempFolder folder;
  // A regular file where the folder should be can neither be made a folder nor hold an entry.
  const fs::path not_a_folder = folder / "file";
  std::ofstream(not_a_folder) << "in the way";
  const cv::Mat copy = Textured(5);
  EXPECT_FALSE(KeepSiftFeatures(not_a_folder, copy, {}));
  ExpectSameBits(FindSiftFeatures(copy, not_a_folder), FindSiftFeatures(copy, std::nullopt));
  EXPECT_EQ(testing::FileText(not_a_folder), "in the way");
}

// Capture groups register side by side: searches on other threads, and two threads keeping the same
// plane's entry at once, find and keep what one search alone finds.
TEST(SiftFeatures, SearchesSideBySideFindWhatOneSearchFinds) {
  // Planes 0 and 3, 1 and 4, and 2 and 5 are equal, so two threads work on each entry name.
  const std::vector<cv::Mat> planes = {Textured(6), Textured(7), Textured(8), Textured(6), Textured(7), Textured(8)};
  std::vector<SiftFeatures> alone;
  for (const cv::Mat& plane : planes) alone.push_back(FindSiftFeatures(plane, std::nullopt));
  testing::TempFolder folder;
  std::vector<SiftFeatures> side_by_side(planes.size());
  {
    // The threads join when the vector leaves the block, before any result is read. Each writes
    // its own element of a vector that no longer grows.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < planes.size(); ++i) {
      threads.emplace_back([&, i] { side_by_side[i] = FindSiftFeatures(planes[i], folder.path()); });
    }
  }
  for (std::size_t i = 0; i < planes.size(); ++i) {
    SCOPED_TRACE(i);
    ExpectSameBits(side_by_side[i], alone[i]);
    const std::optional<SiftFeatures> kept = KeptSiftFeatures(folder.path(), planes[i]);
    ASSERT_TRUE(kept.has_value());
    ExpectSameBits(*kept, alone[i]);
  }
  // One entry per plane, and no temporary file left.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 3);
}

}  // namespace
}  // namespace rzcal
