/*
 * Divides a flight's capture groups into contiguous ranges, one per shard, and joins the side
 * files the shards leave behind. ParseShard and ShardRange settle which groups a shard handles;
 * ShardFolder gives both the shards and the merge the same place to look. WriteShardRecord leaves
 * a JSON record there, which MergeShards takes as the sign of a finished shard, so it belongs
 * after the shard's other parts. MergeShards checks all the records under a folder lock, joins the
 * parts in memory, and then writes the outputs, removes the parts and makes the report page.
 */
#include "app/shards.hpp"

#include <charconv>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <vector>

#include "app/output_folder.hpp"
#include "core/errors.hpp"
#include "core/file_lock.hpp"
#include "core/messages.hpp"
#include "core/partial_file.hpp"
#include "report/report_page.hpp"

namespace rzcal {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr const char* kRecordName = "shard.json";
constexpr const char* kRadianceFolder = "辐亮度影像";

// The whole text must be one number: from_chars stops at the first character it cannot use, so
// "3x" ends early and is refused. Empty text, a leading space or plus sign, and a value too large
// for int are refused too. A minus sign is accepted, so callers check the range.
std::optional<int> WholeNumber(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A file that cannot be opened reads as empty text, so a shard without some part adds nothing to
// the merged file.
std::string Text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Both the folder's name and the key MergeShards looks records up by, so the two must stay the
// same.
std::string ShardName(const ShardSpec& shard) {
  return std::to_string(shard.index) + "-of-" + std::to_string(shard.count);
}

void AppendTo(const fs::path& file, const std::string& text) {
  // Returning before the open keeps an empty log from being created.
  if (text.empty()) return;
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out << text;
  // Flushing here brings out a write failure, such as a full disk, that the stream's destructor
  // would swallow.
  if (!out.flush()) throw OutputError(file, "cannot be appended to");
}

}  // namespace

std::optional<ShardSpec> ParseShard(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::optional<int> index = WholeNumber(text.substr(0, slash));
  const std::optional<int> count = WholeNumber(text.substr(slash + 1));
  if (!index || !count || *count < 1 || *index < 1 || *index > *count) return std::nullopt;
  return ShardSpec{*index, *count};
}

GroupRange ShardRange(std::size_t groups, const ShardSpec& shard) {
  // Multiplying before dividing spreads the remainder, and neighbouring shards share a bound, so
  // no group is lost or done twice. With 4 groups and 3 shards the bounds are 0, 1, 2 and 4,
  // giving [0,1), [1,2) and [2,4). With more shards than groups some ranges are empty.
  const auto bound = [&](int k) {
    return groups * static_cast<std::size_t>(k) / static_cast<std::size_t>(shard.count);
  };
  return {bound(shard.index - 1), bound(shard.index)};
}

fs::path ShardFolder(const fs::path& output, const ShardSpec& shard) {
  return output / kShardsFolderName / ShardName(shard);
}

void WriteShardRecord(const fs::path& output, const ShardRecord& record) {
  // MergeShards reads these keys back by name, so a key renamed here must be renamed there.
  const Json json = {{"shard", record.shard.index},       {"shards", record.shard.count},
                     {"first_group", record.range.first}, {"end_group", record.range.end},
                     {"groups", record.groups},           {"settings", record.settings}};
  WriteWholeFile(ShardFolder(output, record.shard) / kRecordName, json.dump(2) + "\n");
}

MergeSummary MergeShards(const fs::path& output) {
  // Held until the function returns, so it also covers the removal of the parts and the report
  // page.
  const std::optional<FileLock> lock = TryLockFolder(output, true);
  if (!lock) {
    throw ShardMergeError(
        Fill(tr("{0}: a run is writing into it: merge once every shard has finished"), {output.string()}));
  }
  const fs::path shards_folder = output / kShardsFolderName;
  std::error_code error;
  if (!fs::is_directory(shards_folder, error)) {
    throw ShardMergeError(
        Fill(tr("{0}: no shard has finished here (no {1} folder)"), {output.string(), kShardsFolderName}));
  }
  // Every shard's record, by the shard's folder name.
  std::map<std::string, Json> records;
  std::set<int> counts;
  for (const auto& entry : fs::directory_iterator(shards_folder)) {
    const fs::path record = entry.path() / kRecordName;
    // A folder without a record is an unfinished shard; it is passed over here and reported by
    // number below.
    if (!fs::is_regular_file(record, error)) continue;
    Json json;
    try {
      json = Json::parse(Text(record));
      counts.insert(json.at("shards").get<int>());
    } catch (const std::exception& parse_error) {
      throw ShardMergeError(Fill(tr("{0}: not a shard record: {1}"), {record.string(), parse_error.what()}));
    }
    records[entry.path().filename().string()] = std::move(json);
  }
  if (records.empty()) throw ShardMergeError(Fill(tr("{0}: no shard has finished yet"), {shards_folder.string()}));
  if (counts.size() > 1) {
    throw ShardMergeError(Fill(tr("{0} holds shards of runs divided in different numbers of shards: remove it and "
                                  "run the shards again"),
                               {shards_folder.string()}));
  }
  const int count = *counts.begin();

  // Walking the numbers gives shard order, which the map does not: as text, "10-of-12" sorts
  // before "2-of-12". The pointers stay valid because the map is not changed after this.
  std::vector<const Json*> ordered;
  std::vector<std::string> missing;
  for (int k = 1; k <= count; ++k) {
    const auto found = records.find(ShardName({k, count}));
    if (found == records.end()) {
      missing.push_back(std::to_string(k));
    } else {
      ordered.push_back(&found->second);
    }
  }
  if (!missing.empty()) {
    std::string list;
    for (const std::string& k : missing) list += (list.empty() ? "" : ", ") + k;
    throw ShardMergeError(Fill(tr("shard(s) {0} of {1} have not finished (no record in {2}): run them, then merge"),
                               {list, std::to_string(count), shards_folder.string()}));
  }
  const Json& first = *ordered.front();
  // Each range must start where the one before it ended, the first at 0. For 4 groups in 3 shards
  // the expected starts are 0, 1 and 2.
  std::size_t expected_first = 0;
  for (const Json* record : ordered) {
    const int k = record->at("shard").get<int>();
    if (record->at("settings") != first.at("settings") || record->at("groups") != first.at("groups")) {
      throw ShardMergeError(Fill(tr("shard {0} of {1} was run with other settings or another input than shard 1: run "
                                    "it again with the same options"),
                                 {std::to_string(k), std::to_string(count)}));
    }
    if (record->at("first_group").get<std::size_t>() != expected_first) {
      throw ShardMergeError(Fill(tr("shard {0} of {1} does not start where the shard before it ends"),
                                 {std::to_string(k), std::to_string(count)}));
    }
    expected_first = record->at("end_group").get<std::size_t>();
  }
  // A later run into the folder made the products there: these parts are not theirs.
  std::optional<OutputManifest> manifest;
  try {
    manifest = ReadOutputManifest(output);
  } catch (const std::exception& read_error) {
    throw ShardMergeError(read_error.what());
  }
  // An output folder without a manifest passes this check.
  if (manifest && manifest->settings != first.at("settings").get<std::string>()) {
    throw ShardMergeError(Fill(tr("the products in {0} are of a later run, not of these shards: remove {1} and run "
                                  "the shards again"),
                               {output.string(), shards_folder.string()}));
  }

  // Everything is known to be there; the files of the whole flight now.
  std::string gps, registration, error_log, run_log;
  for (int k = 1; k <= count; ++k) {
    const fs::path part = ShardFolder(output, {k, count});
    gps += Text(part / "gps.txt");
    const std::string csv = Text(part / "registration.csv");
    // The header line is kept once, from the first part that has one: "header\nrow 1\n" and
    // "header\nrow 2\n" become "header\nrow 1\nrow 2\n". A part without a line break adds nothing.
    const std::size_t header_end = csv.find('\n');
    if (header_end != std::string::npos) {
      if (registration.empty()) registration = csv.substr(0, header_end + 1);
      registration += csv.substr(header_end + 1);
    }
    error_log += Text(part / "error.log");
    run_log += Text(part / "run.log");
  }
  WriteWholeFile(output / "gps.txt", gps);
  fs::create_directories(output / kRadianceFolder, error);
  if (!registration.empty()) WriteWholeFile(output / kRadianceFolder / "registration.csv", registration);
  AppendTo(output / kRadianceFolder / "error.log", error_log);
  AppendTo(output / "run.log", run_log);
  // Removed only after the writes above, so one that throws leaves the parts in place. A failed
  // removal does not throw.
  fs::remove_all(shards_folder, error);
  return {count, first.at("groups").get<std::size_t>(), WriteReportPage(output)};
}

}  // namespace rzcal
