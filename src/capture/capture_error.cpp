/*
 * Composes the error text as "file: tag: problem", with "(no file)" for an empty path and no tag
 * part for an empty tag; both also stay available separately.
 */
#include "capture/capture_error.hpp"

namespace rzcal {
namespace {

std::string Compose(const std::filesystem::path& file, const std::string& tag, const std::string& problem) {
  std::string message = file.empty() ? std::string("(no file)") : file.string();
  if (!tag.empty()) message += ": " + tag;
  return message + ": " + problem;
}

}  // namespace

CaptureError::CaptureError(const std::filesystem::path& file, const std::string& tag, const std::string& problem)
    : std::runtime_error(Compose(file, tag, problem)), file_(file), tag_(tag) {}

}  // namespace rzcal
