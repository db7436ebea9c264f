#pragma once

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

}  // namespace rzcal
