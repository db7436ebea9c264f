// A run divided into shards and merged writes what the whole run writes, byte for byte, also when a
// camera falls back to an earlier group's matrix right at a shard's first group; and the merge refuses
// parts it cannot put together before it writes anything.

#include "app/shards.hpp"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <regex>
#include <string>
#include <vector>

#include "app/output_folder.hpp"
#include "app/run.hpp"
#include "app/run_settings.hpp"
#include "core/partial_file.hpp"
#include "report/report_page.hpp"
#include "session/session_file.hpp"
#include "sim/flight.hpp"
#include "sim/raw_capture_writer.hpp"
#include "testing/exiftool_for_tests.hpp"
#include "testing/files.hpp"
#include "testing/fixture_flight.hpp"
#include "testing/recording_report.hpp"
#include "testing/temp_folder.hpp"
#include "testing/test_deployment.hpp"

namespace rzcal {
namespace {

namespace fs = std::filesystem;

// Both ends of the allowed range are covered: a single shard of one, and numbers of more than one
// digit.
TEST(ShardSpec, ParsesOnlyAShardOfACount) {
  EXPECT_EQ(ParseShard("1/1"), (ShardSpec{1, 1}));
  EXPECT_EQ(ParseShard("3/12"), (ShardSpec{3, 12}));
  // These fail for different reasons: no slash, a number outside 1 to the count, a count below 1,
  // or characters that are not part of a number, including a space.
  for (const char* text : {"", "1", "0/3", "4/3", "-1/3", "1/0", "1/-2", "a/3", "1/3x", "1 /3", "1//3", "/3"}) {
    EXPECT_EQ(ParseShard(text), std::nullopt) << text;
  }
}

// Walks the shards in order and carries each end over as the next expected start. The counts go
// above the number of groups on purpose, so that empty ranges are covered too, as with no groups
// at all.
TEST(ShardSpec, RangesCoverEveryGroupOnceInOrder) {
  for (const std::size_t groups : {0, 1, 2, 5, 6, 1500}) {
    for (const int count : {1, 2, 3, 7}) {
      SCOPED_TRACE(std::to_string(groups) + " groups in " + std::to_string(count));
      std::size_t expected_first = 0;
      for (int k = 1; k <= count; ++k) {
        const GroupRange range = ShardRange(groups, {k, count});
        EXPECT_EQ(range.first, expected_first);
        // Even to within one group: 5 groups in 3 shards allow at most 5 / 3 + 1 = 2 in a range.
        EXPECT_LE(range.end - range.first, groups / count + 1);
        expected_first = range.end;
      }
      // The last range must end at the last group, or some groups would belong to no shard.
      EXPECT_EQ(expected_first, groups);
    }
  }
}

// Shard folders as finished shards leave them, for the merge.
class MergeTest : public ::testing::Test {
 protected:
  // Leaves what one finished shard would leave. Each text carries the shard's number, so the order
  // of the joined parts can be read from the result. The record goes last, as in a run, and its
  // range comes from ShardRange, so the shards of one division join up without gaps.
  void Finish(const ShardSpec& shard, std::size_t groups = 4, const std::string& settings = "same") {
    const fs::path part = ShardFolder(folder_.path(), shard);
    fs::create_directories(part);
    const std::string k = std::to_string(shard.index);
    WriteWholeFile(part / "gps.txt", "gps " + k + "\n");
    // Each part has a header of its own, so the merge has to drop all but one.
    WriteWholeFile(part / "registration.csv", "header\nrow " + k + "\n");
    WriteWholeFile(part / "error.log", "error " + k + "\n");
    WriteWholeFile(part / "run.log", "log " + k + "\n");
    WriteShardRecord(folder_.path(), {shard, ShardRange(groups, shard), groups, settings});
  }
  testing::TempFolder folder_;
};

// The shards finish in the order 3, 1, 2, while the expected texts run from 1 to 3, so the order
// must come from the shard numbers. The error log already has a line from before, which must stay
// in front because logs are appended to.
TEST_F(MergeTest, PutsThePartsTogetherInShardOrder) {
  fs::create_directories(folder_ / "辐亮度影像");
  WriteWholeFile(folder_ / "辐亮度影像" / "error.log", "earlier run\n");
  for (const int k : {3, 1, 2}) Finish({k, 3});
  const MergeSummary merged = MergeShards(folder_.path());
  EXPECT_EQ(merged.shards, 3);
  EXPECT_EQ(merged.groups, 4u);
  EXPECT_EQ(testing::FileText(folder_ / "gps.txt"), "gps 1\ngps 2\ngps 3\n");
  EXPECT_EQ(testing::FileText(folder_ / "辐亮度影像" / "registration.csv"), "header\nrow 1\nrow 2\nrow 3\n");
  EXPECT_EQ(testing::FileText(folder_ / "辐亮度影像" / "error.log"), "earlier run\nerror 1\nerror 2\nerror 3\n");
  // There was no run.log before the merge, so appending has to create it.
  EXPECT_EQ(testing::FileText(folder_ / "run.log"), "log 1\nlog 2\nlog 3\n");
  EXPECT_FALSE(fs::exists(folder_ / kShardsFolderName));
}

// Each case leaves the shards folder in a state that a different check of the merge refuses.
TEST_F(MergeTest, RefusesPartsItCannotPutTogetherAndWritesNothing) {
  struct Case {
    // Compared as text below to pick out the case without a shards folder, so the two strings must
    // stay the same.
    const char* what;
    std::vector<ShardSpec> shards;
    std::string other_settings;  // shard 2's, when not empty
    const char* message;
  };
  const std::vector<Case> cases = {
      {"no shard at all", {}, "", "no shard has finished here"},
      {"a shard missing", {{1, 3}, {3, 3}}, "", "shard(s) 2 of 3 have not finished"},
      {"two shards missing", {{2, 3}}, "", "shard(s) 1, 3 of 3 have not finished"},
      {"shards of two divisions", {{1, 2}, {2, 2}, {1, 3}}, "", "different numbers of shards"},
      {"other settings", {{1, 2}, {2, 2}}, "other", "shard 2 of 2 was run with other settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each case from an empty folder, since shards left by the case before would change
    // what the merge finds.
    fs::remove_all(folder_.path());
    fs::create_directories(folder_.path());
    // Left out in the first case only, to reach the refusal for a missing folder and not the one
    // for a folder without records.
    if (c.what != std::string("no shard at all")) fs::create_directories(folder_ / kShardsFolderName);
    for (const ShardSpec& shard : c.shards) {
      Finish(shard, 4, shard.index == 2 && !c.other_settings.empty() ? c.other_settings : "same");
    }
    try {
      MergeShards(folder_.path());
      ADD_FAILURE() << "merged";
    } catch (const ShardMergeError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
    // Checks that the refusal came before the first write: gps.txt is the first file the merge
    // writes and run.log the last.
    EXPECT_FALSE(fs::exists(folder_ / "gps.txt"));
    EXPECT_FALSE(fs::exists(folder_ / "run.log"));
  }
}

// Byte identity of the merged shards with the whole run. The flight's 750 nm camera cannot register in
// the second and third of four groups, so it falls back at the first group of shard 2 of 2 and of shards
// 2 and 3 of 3, to the first group's matrix, which the shard must find up to two groups back; in the fast
// mode every shard also needs the first group's seeds.
struct ShardedRunCase {
  RegistrationMode mode;
  const char* name;
  // The flight is run and merged once for each of these counts, and each result is compared with
  // the same whole run.
  std::vector<int> shard_counts;
};

class ShardedRunTest : public ::testing::TestWithParam<ShardedRunCase> {};

TEST_P(ShardedRunTest, MergedShardsWriteWhatTheWholeRunWrites) {
  if (!testing::FindExifTool()) GTEST_SKIP() << "exiftool is not installed";
  testing::TempFolder folder;
  FlightOptions options;
  options.groups = 4;
  options.bands = 3;
  options.seed = 5;
  options.ground_panels = true;
  testing::CopyFixtureFlight(RZCAL_FOUR_GROUP_FLIGHT, options, folder / "flight");
  for (const char* image : {"RZ300_0002_750nm.tif", "RZ300_0003_750nm.tif"}) {
    WriteRawCapture(folder / "flight" / "raw" / image, cv::Mat(1280, 1080, CV_16U, cv::Scalar(20000)),
                    DefaultRawCaptureDescription(0));
  }
  const SessionFile session = LoadSessionFile(folder / "flight" / "session.json").session;
  const InputFolderCheck check = CheckInputFolder(folder / "flight" / "raw", InputType::kRawCaptures);
  ASSERT_TRUE(check.selection);
  const auto run = [&](const fs::path& output, RegistrationMode mode, std::optional<ShardSpec> shard) {
    RunSettings settings;
    ApplyInputSelection(*check.selection, settings);
    settings.tif_output_path = output;
    settings.channel_num = 3;
    settings.radiation_f = settings.SIF_out = true;
    settings.threads = 2;
    settings.shard = shard;
    settings.registration_mode = mode;
    ApplyPanelMarking(session, settings);
    testing::RecordingReport report;
    return start_cal(settings, report, testing::TestDeployment);
  };
  const std::regex time_stamp(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\])");
  const ShardedRunCase& c = GetParam();
  {
    const fs::path whole = folder / c.name / "whole";
    ASSERT_EQ(run(whole, c.mode, std::nullopt), RunOutcome::kCompleted);
    const std::string whole_log = testing::FileText(whole / "辐亮度影像" / "error.log");
    ASSERT_NE(whole_log.find("RZ300_0003_750nm配准精度过低!"), std::string::npos);
    const std::vector<fs::path> files = testing::FilesUnder(whole);
    for (const int count : c.shard_counts) {
      SCOPED_TRACE(std::to_string(count) + " shards");
      const fs::path sharded = folder / c.name / ("shards" + std::to_string(count));
      // The last shard first: nothing may depend on the order they run in.
      for (int k = count; k >= 1; --k) ASSERT_EQ(run(sharded, c.mode, ShardSpec{k, count}), RunOutcome::kCompleted);
      MergeShards(sharded);
      ASSERT_EQ(testing::FilesUnder(sharded), files);
      // The page of the merged run shows the whole run's, but for the summary of its own run log.
      const auto pictures = [](const fs::path& output) {
        const std::string page = testing::FileText(output / kReportPageName);
        return page.substr(page.find("<h2 id=\"track\""));
      };
      EXPECT_TRUE(pictures(sharded) == pictures(whole));
      EXPECT_NE(testing::FileText(sharded / kReportPageName).find("<td>completed</td>"), std::string::npos);
      EXPECT_TRUE(ReportPage(sharded) == testing::FileText(sharded / kReportPageName)) << "as rzcal report makes it";
      for (const fs::path& file : files) {
        // The manifest names each run's own settings; the run log, the page and the run record its own run.
        const bool of_the_run = file.filename() == "run.log" || file.filename() == kOutputManifestName ||
                                file.filename() == kReportPageName || file.filename() == kRunRecordName;
        if (fs::is_directory(whole / file) || of_the_run) continue;
        SCOPED_TRACE(file.string());
        if (file.filename() == "error.log") {
          EXPECT_EQ(std::regex_replace(testing::FileText(sharded / file), time_stamp, ""),
                    std::regex_replace(whole_log, time_stamp, ""));
        } else {
          EXPECT_TRUE(testing::FileText(sharded / file) == testing::FileText(whole / file));
        }
      }
    }
  }
}

// A count of 1 checks that a lone shard with its merge equals an undivided run. The fast mode
// takes only the division into 3, where two shards start without the first group. The name serves
// both as the test's name and as its output folder.
INSTANTIATE_TEST_SUITE_P(Modes, ShardedRunTest,
                         ::testing::Values(ShardedRunCase{RegistrationMode::kExact, "exact", {1, 2, 3}},
                                           ShardedRunCase{RegistrationMode::kFast, "fast", {3}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rzcal
