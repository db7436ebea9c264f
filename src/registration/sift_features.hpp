#pragma once

// SIFT keypoints and descriptors of an 8-bit working copy, kept in a folder by the copy's content
// (kept_entries.hpp). A process that meets a copy an earlier process searched (the same flight run again)
// reads what was found instead of searching again; SIFT is deterministic, so what it reads is what a search
// finds, bit for bit.

#include <filesystem>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

namespace rzcal {

struct SiftFeatures {
  std::vector<cv::KeyPoint> keypoints;
  cv::Mat descriptors;  // CV_32F, one row per keypoint
};

// The features of `copy` (CV_8U): read from `folder` when a search of the same content kept them there,
// else searched and then kept there. The folder is made when missing; an entry that cannot be read is
// searched again, and one that cannot be written is only not kept, so the folder never fails a run.
SiftFeatures FindSiftFeatures(const cv::Mat& copy, const std::optional<std::filesystem::path>& folder);

// The features kept in `folder` for `copy`; none when there are none or the entry cannot be read whole.
std::optional<SiftFeatures> KeptSiftFeatures(const std::filesystem::path& folder, const cv::Mat& copy);

// Keeps `features` in `folder` as those of `copy`, replacing an entry there as a whole; returns false when
// they cannot be kept.
bool KeepSiftFeatures(const std::filesystem::path& folder, const cv::Mat& copy, const SiftFeatures& features);

// Name of the entry that keeps the features of `copy`: the SHA-256 of the search's settings, OpenCV's
// version, the entries' format, the copy's size and its samples, in hexadecimal.
std::string FeatureEntryName(const cv::Mat& copy);

}  // namespace rzcal
