#pragma once

// A run divided into shards, for a cluster: the capture groups fall into N contiguous ranges in capture
// order, and shard K (from 1) makes the products of its range only. Each shard does the cheap work of the
// whole flight itself (the panels, the irradiance of every capture), so shards need nothing from each
// other. The side files of the whole flight (gps.txt, registration.csv, error.log, run.log) are written by
// each shard as parts under OUT/.rzcal-shards/ and put together by MergeShards once every shard is done.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace rzcal {

struct ShardSpec {
  int index = 1;  // K, from 1
  int count = 1;  // N

  bool operator==(const ShardSpec&) const = default;
};

// "K/N" with 1 <= K <= N; nullopt for anything else.
std::optional<ShardSpec> ParseShard(std::string_view text);

// Capture groups [first, end) of `groups` in capture order: the K-th of N ranges as even as can be.
struct GroupRange {
  std::size_t first = 0;
  std::size_t end = 0;
};
GroupRange ShardRange(std::size_t groups, const ShardSpec& shard);

inline constexpr const char* kShardsFolderName = ".rzcal-shards";

// OUT/.rzcal-shards/K-of-N: where a shard leaves its parts of the side files.
std::filesystem::path ShardFolder(const std::filesystem::path& output, const ShardSpec& shard);

// What a shard records once it has finished: its place, its range and the run's settings as text (the same
// text for every shard of one run: the merge refuses parts of runs with other settings).
struct ShardRecord {
  ShardSpec shard;
  GroupRange range;
  std::size_t groups = 0;  // capture groups of the whole flight
  std::string settings;    // canonical JSON of the settings that decide the results
};
void WriteShardRecord(const std::filesystem::path& output, const ShardRecord& record);

// A merge that cannot be made: a shard missing or unfinished, or shards of other settings or counts. The
// message says which and what to do.
class ShardMergeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct MergeSummary {
  int shards = 0;
  std::size_t groups = 0;
  std::filesystem::path report_page;  // OUT/report.html of the whole flight
};

// Puts the shards' parts together in OUT: gps.txt and 辐亮度影像/registration.csv replaced by the parts in
// shard order, the parts of error.log and run.log appended to those files; then OUT/.rzcal-shards is
// removed. Checks everything before writing anything. Throws ShardMergeError or OutputError.
MergeSummary MergeShards(const std::filesystem::path& output);

}  // namespace rzcal
