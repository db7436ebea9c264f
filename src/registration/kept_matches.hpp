#pragma once

// The two nearest descriptors of every reference descriptor (NearestTwoDescriptors), kept in a folder by
// the content of both descriptor sets (kept_entries.hpp): a run of the same flight again matches the same
// pairs of planes, and reads the pairs instead. The matcher is exact, so what it reads is what it finds.

#include <filesystem>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

namespace rzcal {

// NearestTwoDescriptors(query, train), read from `folder` when a match of the same sets kept it there,
// else matched and then kept there.
std::vector<std::vector<cv::DMatch>> FindNearestTwoDescriptors(const cv::Mat& query, const cv::Mat& train,
                                                               const std::optional<std::filesystem::path>& folder);

// Name of the entry that keeps the match of `query` against `train`: the SHA-256 of the entries' format,
// OpenCV's version (the brute-force matcher takes what the products do not) and both sets, in hexadecimal.
std::string MatchEntryName(const cv::Mat& query, const cv::Mat& train);

}  // namespace rzcal
