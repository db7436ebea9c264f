#pragma once

// A folder of results kept by the content they were computed from: each entry is one file named by the
// SHA-256 of everything its result depends on, written whole under a temporary name and renamed into
// place, so that processes side by side never read half an entry. Reading or writing an entry never fails
// a run: an entry that cannot be read is computed again, one that cannot be written is only not kept.
// Registration keeps its SIFT features and their nearest descriptors this way, and only when
// RZCAL_FEATURE_CACHE names a folder: the test suite sets it, because its tests run the same few flights
// many times and the search and the matching are most of a run's time.

#include <openssl/evp.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <string>

namespace rzcal {

// The SHA-256 of the bytes added, as the entry's name in hexadecimal. Numbers are added in the machine's
// byte order, so callers add that order too where their entries hold numbers.
class EntryName {
 public:
  EntryName();
  void Add(const void* bytes, std::size_t size);
  // The plane's type, size and samples, row by row (so a view into a larger plane names what it shows).
  void AddPlane(const cv::Mat& plane);
  std::string Hex();

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

// The whole entry; none when it is missing or cannot be read.
std::optional<std::string> ReadKeptEntry(const std::filesystem::path& entry);

// Replaces the entry as a whole (its folder made when missing); false when it cannot be written.
bool WriteKeptEntry(const std::filesystem::path& entry, const std::string& bytes);

// The folder named by RZCAL_FEATURE_CACHE, read once per process; none when the variable is unset or empty.
const std::optional<std::filesystem::path>& FeatureFolderFromEnvironment();

}  // namespace rzcal
