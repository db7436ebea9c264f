/*
 * Looks for the two nearest train rows of every query row in a folder before computing them. The
 * entry's name is a hash of the format, the OpenCV version, the byte order and both planes, so
 * changed input leads to another file instead of an outdated one. A found entry is parsed against
 * the sizes of both sets; when it is absent or turned down, the matcher runs and its result is
 * written under the same name. Writer and parser copy the same structs as raw memory, so a change
 * of layout concerns both, and the magic too.
 */
#include "registration/kept_matches.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#include "registration/kept_entries.hpp"
#include "registration/nearest_descriptors.hpp"

namespace rzcal {
namespace {

constexpr char kEntryExtension[] = ".pairs";
constexpr char kMagic[8] = {'R', 'Z', 'P', 'A', 'I', 'R', '1', '\n'};

// Sixteen bytes without padding (8 + 4 + 4), written in the machine's own byte order.
struct EntryHeader {
  char magic[8];
  std::uint32_t query_rows;
  std::uint32_t train_rows;
};

// One entry per query row: how many matches (0 to 2), then that many matches.
struct StoredMatch {
  std::int32_t query, train, image;
  float distance;
};

// The byte order is part of the name because entries hold native integers: machines of different
// order sharing a folder look for different files.
struct MatchSettings {
  char library[32] = CV_VERSION;
  char magic[8];
  std::int32_t byte_order = std::endian::native == std::endian::little ? 1 : 2;
};
static_assert(sizeof(MatchSettings) == 32 + 8 + 4, "no padding: every byte hashed is a set one");

std::string EntryBytes(const std::vector<std::vector<cv::DMatch>>& pairs, int train_rows) {
  EntryHeader header{};
  std::memcpy(header.magic, kMagic, sizeof kMagic);
  header.query_rows = static_cast<std::uint32_t>(pairs.size());
  header.train_rows = static_cast<std::uint32_t>(train_rows);
  std::string out(reinterpret_cast<const char*>(&header), sizeof header);
  for (const std::vector<cv::DMatch>& pair : pairs) {
    const auto count = static_cast<std::uint32_t>(pair.size());
    out.append(reinterpret_cast<const char*>(&count), sizeof count);
    for (const cv::DMatch& m : pair) {
      const StoredMatch stored{m.queryIdx, m.trainIdx, m.imgIdx, m.distance};
      out.append(reinterpret_cast<const char*>(&stored), sizeof stored);
    }
  }
  return out;
}

// The pairs of an entry written for sets of these sizes; none when it is not whole or names rows the
// sets do not have.
std::optional<std::vector<std::vector<cv::DMatch>>> ParseEntry(const std::string& bytes, int query_rows,
                                                               int train_rows) {
  EntryHeader header;
  if (bytes.size() < sizeof header) return std::nullopt;
  std::memcpy(&header, bytes.data(), sizeof header);
  if (std::memcmp(header.magic, kMagic, sizeof kMagic) != 0) return std::nullopt;
  // Checked before the vector below is sized, so a damaged row count cannot ask for a huge
  // allocation.
  if (header.query_rows != static_cast<std::uint32_t>(query_rows) ||
      header.train_rows != static_cast<std::uint32_t>(train_rows)) {
    return std::nullopt;
  }
  std::vector<std::vector<cv::DMatch>> pairs(header.query_rows);
  std::size_t at = sizeof header;
  for (std::vector<cv::DMatch>& pair : pairs) {
    std::uint32_t count;
    // `at` never passes the end, so this unsigned difference cannot wrap.
    if (bytes.size() - at < sizeof count) return std::nullopt;
    std::memcpy(&count, bytes.data() + at, sizeof count);
    at += sizeof count;
    if (count > 2 || bytes.size() - at < count * sizeof(StoredMatch)) return std::nullopt;
    for (std::uint32_t k = 0; k < count; ++k, at += sizeof(StoredMatch)) {
      StoredMatch m;
      std::memcpy(&m, bytes.data() + at, sizeof m);
      if (m.query < 0 || m.query >= query_rows || m.train < 0 || m.train >= train_rows) return std::nullopt;
      pair.emplace_back(m.query, m.train, m.image, m.distance);
    }
  }
  // Bytes left after the last query's matches also make the entry invalid.
  if (at != bytes.size()) return std::nullopt;
  return pairs;
}

}  // namespace

std::string MatchEntryName(const cv::Mat& query, const cv::Mat& train) {
  MatchSettings settings;
  // `magic` has no default value, so it must be filled before the struct is hashed.
  std::memcpy(settings.magic, kMagic, sizeof kMagic);
  EntryName name;
  name.Add(&settings, sizeof settings);
  name.AddPlane(query);
  name.AddPlane(train);
  return name.Hex();
}

std::vector<std::vector<cv::DMatch>> FindNearestTwoDescriptors(const cv::Mat& query, const cv::Mat& train,
                                                               const std::optional<std::filesystem::path>& folder) {
  if (!folder) return NearestTwoDescriptors(query, train);
  const std::filesystem::path entry = *folder / (MatchEntryName(query, train) + kEntryExtension);
  if (const std::optional<std::string> bytes = ReadKeptEntry(entry)) {
    // An entry turned down here falls through to the matcher and is then overwritten.
    if (auto kept = ParseEntry(*bytes, query.rows, train.rows)) return std::move(*kept);
  }
  std::vector<std::vector<cv::DMatch>> pairs = NearestTwoDescriptors(query, train);
  // Not kept (a full disk, a folder that cannot be written): only the next process matches again.
  WriteKeptEntry(entry, EntryBytes(pairs, train.rows));
  return pairs;
}

}  // namespace rzcal
