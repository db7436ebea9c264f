// Pairs read back from the folder are what the matcher finds, bit for bit; an entry that cannot be read,
// or that names rows the sets do not have, is matched again, and a folder that cannot be written never
// fails the match.

#include "registration/kept_matches.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "registration/nearest_descriptors.hpp"
#include "testing/files.hpp"
#include "testing/temp_folder.hpp"

namespace rzcal {
namespace {

namespace fs = std::filesystem;
using Pairs = std::vector<std::vector<cv::DMatch>>;

// SIFT-like whole numbers.
cv::Mat Descriptors(int rows, int seed) {
  // The seed fixes the values, which run from 0 to 63 as the upper bound is left out. A row's
  // squared length is at most 128 x 63 x 63 = 508032, well within the matcher's exact range.
  cv::Mat descriptors(rows, 128, CV_32F);
  cv::RNG random(seed);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < 128; ++c) descriptors.at<float>(r, c) = static_cast<float>(random.uniform(0, 64));
  }
  return descriptors;
}

// Distances are compared as bytes because == would take 0 and -0 as equal. The size assertions
// come first, since they leave the helper before an index can run past the shorter list.
void ExpectSameBits(const Pairs& read, const Pairs& matched) {
  ASSERT_EQ(read.size(), matched.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    ASSERT_EQ(read[i].size(), matched[i].size()) << "query " << i;
    for (std::size_t k = 0; k < read[i].size(); ++k) {
      EXPECT_EQ(read[i][k].queryIdx, matched[i][k].queryIdx);
      EXPECT_EQ(read[i][k].trainIdx, matched[i][k].trainIdx);
      EXPECT_EQ(read[i][k].imgIdx, matched[i][k].imgIdx);
      EXPECT_EQ(std::memcmp(&read[i][k].distance, &matched[i][k].distance, sizeof(float)), 0) << "query " << i;
    }
  }
}

// Gives an empty path when the folder holds nothing; a second file fails the test but does not
// stop it.
fs::path OnlyEntry(const fs::path& folder) {
  fs::path entry;
  for (const fs::directory_entry& file : fs::directory_iterator(folder)) {
    EXPECT_TRUE(entry.empty()) << "more than one entry";
    entry = file.path();
  }
  return entry;
}

TEST(KeptMatches, ReadBackAreWhatTheMatcherFound) {
  struct Case {
    const char* what;
    cv::Mat query, train;
  };
  // With a single train row each query stores a count of 1 instead of 2. The fractions are not
  // whole numbers, so the matcher takes its brute-force path.
  const Case cases[] = {
      {"sets of the product's size", Descriptors(300, 1), Descriptors(400, 2)},
      {"one train row: one match per query", Descriptors(20, 3), Descriptors(1, 4)},
      {"fractions: the brute-force matcher's distances", Descriptors(30, 5) * 0.37, Descriptors(40, 6) * 0.37},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempFolder folder;
    const Pairs matched = NearestTwoDescriptors(c.query, c.train);
    // The first call finds an empty folder, matches and writes; the one after the name check reads
    // that entry back.
    ExpectSameBits(FindNearestTwoDescriptors(c.query, c.train, folder.path()), matched);
    const fs::path entry = OnlyEntry(folder.path());
    EXPECT_EQ(entry.filename().string(), MatchEntryName(c.query, c.train) + ".pairs");
    ExpectSameBits(FindNearestTwoDescriptors(c.query, c.train, folder.path()), matched);
  }
}

TEST(KeptMatches, AKeptEntryIsReadInsteadOfMatching) {
  // The entry of other sets of the same sizes, put in this one's place: what comes back is what it holds.
  const cv::Mat query = Descriptors(50, 7), train = Descriptors(60, 8);
  // The sizes have to agree with the first two sets, 50 and 60 rows, or the header check would
  // turn the moved entry down.
  const cv::Mat other_query = Descriptors(50, 9), other_train = Descriptors(60, 10);
  testing::TempFolder folder;
  FindNearestTwoDescriptors(other_query, other_train, folder.path());
  fs::rename(OnlyEntry(folder.path()), folder / (MatchEntryName(query, train) + ".pairs"));
  ExpectSameBits(FindNearestTwoDescriptors(query, train, folder.path()),
                 NearestTwoDescriptors(other_query, other_train));
}

TEST(KeptMatches, EntriesFollowEveryValueOfBothSets) {
  const cv::Mat query = Descriptors(30, 11), train = Descriptors(30, 12);
  cv::Mat one_value_changed = train.clone();
  // The very last value of the plane, so a name that left out the end of the data would be caught.
  one_value_changed.at<float>(29, 127) += 1;
  EXPECT_EQ(MatchEntryName(query, train), MatchEntryName(query.clone(), train.clone()));
  EXPECT_NE(MatchEntryName(query, train), MatchEntryName(query, one_value_changed));
  EXPECT_NE(MatchEntryName(query, train), MatchEntryName(train, query));
  // 30 x 128 and 60 x 64 hold the same 3840 values in the same order, so only the shape can tell
  // these names apart.
  EXPECT_NE(MatchEntryName(query, train), MatchEntryName(query.reshape(1, 60), train));
  // A view names the rows it shows.
  EXPECT_EQ(MatchEntryName(query, train.colRange(0, 64)), MatchEntryName(query, train.colRange(0, 64).clone()));
}

TEST(KeptMatches, AnEntryThatCannotBeReadIsMatchedAgainAndReplaced) {
  const cv::Mat query = Descriptors(40, 13), train = Descriptors(70, 14);
  const Pairs matched = NearestTwoDescriptors(query, train);
  testing::TempFolder folder;
  FindNearestTwoDescriptors(query, train, folder.path());
  const fs::path entry = OnlyEntry(folder.path());
  const std::string whole = testing::FileText(entry);
  // Header: 8 bytes of format, the query and the train rows; then per query a count and its matches.
  const auto with_int = [&](std::size_t at, std::int32_t value) {
    std::string bytes = whole;
    std::memcpy(bytes.data() + at, &value, sizeof value);
    return bytes;
  };
  // The first match starts at byte 20, after the 16-byte header and the first query's count; its
  // query row is at 20 and its train row at 24.
  const std::size_t first_match = 16 + 4;
  struct Damage {
    const char* what;
    std::string bytes;
  };
  // Valid rows are 0 to 39 for the query and 0 to 69 for train, so 40 and 70 are the first ones
  // past the end. Byte 12 holds the header's train row count, 70 in the whole entry, and byte 16
  // the first query's count.
  const Damage damages[] = {
      {"empty", ""},
      {"cut short", whole.substr(0, whole.size() - 1)},
      {"one byte too many", whole + "x"},
      {"another format", "RZPAIR9\n" + whole.substr(8)},
      {"a header alone", whole.substr(0, 16)},
      {"written for other sets", with_int(12, 71)},
      {"three matches for a query", with_int(16, 3)},
      {"a train row past the set", with_int(first_match + 4, 70)},
      {"a negative train row", with_int(first_match + 4, -1)},
      {"a query row past the set", with_int(first_match, 40)},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.what);
    // The temporary stream closes at the end of this statement, so the damaged bytes are in the
    // file before the next call reads it.
    std::ofstream(entry, std::ios::binary | std::ios::trunc) << damage.bytes;
    ExpectSameBits(FindNearestTwoDescriptors(query, train, folder.path()), matched);
    // The entry has been rewritten with the same bytes as at first, which shows that it was
    // replaced and not just ignored.
    EXPECT_EQ(testing::FileText(entry), whole);
  }
}

TEST(KeptMatches, AFolderThatCannotBeWrittenOnlyKeepsNothing) {
  testing::TempFolder folder;
  // A regular file stands where the folder should be, so an entry below it can be neither read nor
  // created.
  const fs::path not_a_folder = folder / "file";
  std::ofstream(not_a_folder) << "in the way";
  const cv::Mat query = Descriptors(20, 15), train = Descriptors(20, 16);
  ExpectSameBits(FindNearestTwoDescriptors(query, train, not_a_folder), NearestTwoDescriptors(query, train));
  EXPECT_EQ(testing::FileText(not_a_folder), "in the way");
}

}  // namespace
}  // namespace rzcal
