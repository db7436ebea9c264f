/*
 * Finds the SIFT keypoints and descriptors of an 8-bit plane and keeps each result as one binary
 * file, named by a hash of what was searched. FindSiftFeatures computes the entry's path, tries to
 * read and parse the entry there, and only when that gives nothing runs the search and writes its
 * result. EntryBytes and ParseEntry are the two halves of one layout: header, keypoints, then
 * descriptors row by row. A change to one half has to be made in the other, with a new magic,
 * which also changes the entry names.
 */
#include "registration/sift_features.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <opencv2/features2d.hpp>
#include <stdexcept>
#include <string>

#include "registration/kept_entries.hpp"
#include "registration/nearest_descriptors.hpp"

namespace rzcal {
namespace {

// OpenCV's own defaults, named so that the entry names follow them: a change here is a new search and
// must not read what the old one found.
constexpr int kMaxFeatures = 0;  // all
constexpr int kOctaveLayers = 3;
constexpr double kContrastThreshold = 0.04;
constexpr double kEdgeThreshold = 10;
constexpr double kSigma = 1.6;

constexpr char kEntryExtension[] = ".sift";
constexpr char kMagic[8] = {'R', 'Z', 'S', 'I', 'F', 'T', '1', '\n'};

// Copied to and from the entry as raw memory: 8 + 3 * 4 = 20 bytes, without padding because no
// member needs more than 4-byte alignment.
struct EntryHeader {
  char magic[8];
  std::uint32_t keypoints;
  std::uint32_t descriptor_cols;
  std::uint32_t descriptor_bytes;  // per value: 1 when every value is a whole number of 0 to 255, else 4
};

// Seven 4-byte members, so 28 bytes per keypoint with no gaps; ParseEntry steps through the entry
// by this size.
struct StoredKeypoint {
  float x, y, size, angle, response;
  std::int32_t octave, class_id;
};

// What besides the samples decides a search's result, as bytes (no locale can change them). Entries hold
// numbers in the machine's byte order: a folder shared with a machine of the other order names other entries.
struct SearchSettings {
  // The bytes after the version text are zeros, so all 32 are settled and the same version always
  // hashes alike.
  char library[32] = CV_VERSION;
  char magic[8];
  std::int32_t max_features = kMaxFeatures, octave_layers = kOctaveLayers;
  std::int32_t byte_order = std::endian::native == std::endian::little ? 1 : 2;
  // Fills the fourth 32-bit place, so that the doubles start at 32 + 8 + 16 = 56, a multiple of 8.
  // Without it the compiler would insert 4 bytes of padding whose content is not settled, and
  // equal settings could hash differently.
  std::int32_t unused = 0;
  double contrast_threshold = kContrastThreshold, edge_threshold = kEdgeThreshold, sigma = kSigma;
};
static_assert(sizeof(SearchSettings) == 32 + 8 + 4 * 4 + 3 * 8, "no padding: every byte hashed is a set one");

SiftFeatures Search(const cv::Mat& copy) {
  SiftFeatures features;
  cv::SIFT::create(kMaxFeatures, kOctaveLayers, kContrastThreshold, kEdgeThreshold, kSigma)
      ->detectAndCompute(copy, cv::noArray(), features.keypoints, features.descriptors);
  return features;
}

std::string EntryBytes(const SiftFeatures& features) {
  const cv::Mat& descriptors = features.descriptors;
  // Decided once for the whole matrix, since the header has a single width for all values.
  const bool bytes = HoldsByteDescriptors(descriptors);
  EntryHeader header{};
  std::memcpy(header.magic, kMagic, sizeof kMagic);
  header.keypoints = static_cast<std::uint32_t>(features.keypoints.size());
  header.descriptor_cols = static_cast<std::uint32_t>(descriptors.cols);
  header.descriptor_bytes = bytes ? 1 : 4;
  std::string out(reinterpret_cast<const char*>(&header), sizeof header);
  for (const cv::KeyPoint& k : features.keypoints) {
    const StoredKeypoint stored{k.pt.x, k.pt.y, k.size, k.angle, k.response, k.octave, k.class_id};
    out.append(reinterpret_cast<const char*>(&stored), sizeof stored);
  }
  for (int row = 0; row < descriptors.rows; ++row) {
    const float* value = descriptors.ptr<float>(row);
    for (int col = 0; col < descriptors.cols; ++col) {
      if (bytes) {
        out.push_back(static_cast<char>(static_cast<std::uint8_t>(value[col])));
      } else {
        out.append(reinterpret_cast<const char*>(&value[col]), sizeof(float));
      }
    }
  }
  return out;
}

std::optional<SiftFeatures> ParseEntry(const std::string& bytes) {
  EntryHeader header;
  if (bytes.size() < sizeof header) return std::nullopt;
  std::memcpy(&header, bytes.data(), sizeof header);
  if (std::memcmp(header.magic, kMagic, sizeof kMagic) != 0) return std::nullopt;
  if (header.descriptor_bytes != 1 && header.descriptor_bytes != 4) return std::nullopt;
  // These limits come before the size is computed: the largest product, 2^24 * 4096 * 4 = 2^38,
  // fits a 64-bit size, and both counts fit the int that OpenCV takes.
  if (header.descriptor_cols > 4096 || header.keypoints > (1u << 24)) return std::nullopt;
  const std::size_t expected = sizeof header + std::size_t{header.keypoints} * sizeof(StoredKeypoint) +
                               std::size_t{header.keypoints} * header.descriptor_cols * header.descriptor_bytes;
  // An exact match lets the loops below read without bounds checks. Ten keypoints with 128
  // one-byte columns need 20 + 280 + 1280 = 1580 bytes; a cut or lengthened entry is refused.
  if (bytes.size() != expected) return std::nullopt;

  SiftFeatures features;
  const char* at = bytes.data() + sizeof header;
  features.keypoints.reserve(header.keypoints);
  for (std::uint32_t i = 0; i < header.keypoints; ++i, at += sizeof(StoredKeypoint)) {
    StoredKeypoint k;
    std::memcpy(&k, at, sizeof k);
    features.keypoints.emplace_back(cv::Point2f(k.x, k.y), k.size, k.angle, k.response, k.octave, k.class_id);
  }
  // The shape a search gives, also for no keypoints at all (0 rows of the descriptor's columns).
  features.descriptors.create(static_cast<int>(header.keypoints), static_cast<int>(header.descriptor_cols), CV_32F);
  for (int row = 0; row < features.descriptors.rows; ++row) {
    float* value = features.descriptors.ptr<float>(row);
    for (int col = 0; col < features.descriptors.cols; ++col) {
      if (header.descriptor_bytes == 1) {
        // Through an unsigned byte, or a stored 200 would come back as -56 where char is signed.
        value[col] = static_cast<std::uint8_t>(*at++);
      } else {
        std::memcpy(&value[col], at, sizeof(float));
        at += sizeof(float);
      }
    }
  }
  return features;
}

}  // namespace

std::string FeatureEntryName(const cv::Mat& copy) {
  if (copy.type() != CV_8UC1) throw std::invalid_argument("SIFT features are kept for 8-bit planes only");
  SearchSettings settings;
  std::memcpy(settings.magic, kMagic, sizeof kMagic);
  // Hashed apart from the samples: a 2 x 6 and a 3 x 4 plane with the same twelve samples must not
  // share an entry.
  const std::int32_t size[2] = {copy.rows, copy.cols};
  EntryName name;
  name.Add(&settings, sizeof settings);
  name.Add(size, sizeof size);
  // Row by row, because a view into a larger image has gaps between its rows that must not enter
  // the hash.
  for (int row = 0; row < copy.rows; ++row) name.Add(copy.ptr(row), static_cast<std::size_t>(copy.cols));
  return name.Hex();
}

namespace {

// Hashes every sample of the copy, which is why FindSiftFeatures calls it once and uses the path
// for both reading and writing.
std::filesystem::path EntryPath(const std::filesystem::path& folder, const cv::Mat& copy) {
  return folder / (FeatureEntryName(copy) + kEntryExtension);
}

std::optional<SiftFeatures> ReadEntry(const std::filesystem::path& entry) {
  const std::optional<std::string> bytes = ReadKeptEntry(entry);
  if (!bytes) return std::nullopt;
  return ParseEntry(*bytes);
}

bool WriteEntry(const std::filesystem::path& entry, const SiftFeatures& features) {
  return WriteKeptEntry(entry, EntryBytes(features));
}

}  // namespace

std::optional<SiftFeatures> KeptSiftFeatures(const std::filesystem::path& folder, const cv::Mat& copy) {
  return ReadEntry(EntryPath(folder, copy));
}

bool KeepSiftFeatures(const std::filesystem::path& folder, const cv::Mat& copy, const SiftFeatures& features) {
  return WriteEntry(EntryPath(folder, copy), features);
}

SiftFeatures FindSiftFeatures(const cv::Mat& copy, const std::optional<std::filesystem::path>& folder) {
  if (!folder) return Search(copy);
  const std::filesystem::path entry = EntryPath(*folder, copy);
  if (std::optional<SiftFeatures> kept = ReadEntry(entry)) return std::move(*kept);
  SiftFeatures found = Search(copy);
  // Not kept (a full disk, a folder that cannot be written): only the next process searches again.
  WriteEntry(entry, found);
  return found;
}

}  // namespace rzcal
