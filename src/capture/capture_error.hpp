#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace rzcal {

// The one exception of the capture subsystem: bad or missing input in a capture file. The message names
// the file and, where one is involved, the tag, so an operator can find the broken image.
class CaptureError : public std::runtime_error {
 public:
  CaptureError(const std::filesystem::path& file, const std::string& tag, const std::string& problem);

  const std::filesystem::path& file() const { return file_; }
  const std::string& tag() const { return tag_; }

 private:
  std::filesystem::path file_;
  std::string tag_;
};

// A product or side file that could not be written. A run that skips capture groups with bad input
// still stops on it: every later group would meet the same full disk or missing right.
class OutputError : public std::runtime_error {
 public:
  OutputError(const std::filesystem::path& file, const std::string& cause);

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

// Why a write into `folder` failed, in the operator's words: "no space left on device" with the room
// left when the folder holds less than `bytes_needed` (libraries word a full disk in their own ways,
// "Error writing image data" among them), else `cause` as it is.
std::string WriteFailureCause(const std::filesystem::path& folder, const std::string& cause,
                              std::uintmax_t bytes_needed);

}  // namespace rzcal
