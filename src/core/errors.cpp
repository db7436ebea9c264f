#include "core/errors.hpp"

namespace rzcal {
namespace {

std::string CaptureMessage(const std::filesystem::path& file, const std::string& tag, const std::string& problem) {
  std::string message = file.empty() ? std::string("(no file)") : file.string();
  if (!tag.empty()) message += ": " + tag;
  return message + ": " + problem;
}

}  // namespace

FileError::FileError(const std::filesystem::path& file, const std::string& message)
    : std::runtime_error(message), file_(file) {}

CaptureError::CaptureError(const std::filesystem::path& file, const std::string& tag, const std::string& problem)
    : FileError(file, CaptureMessage(file, tag, problem)), tag_(tag) {}

OutputError::OutputError(const std::filesystem::path& file, const std::string& cause)
    : FileError(file, file.filename().string() + ": " + cause) {}

std::string WriteFailureCause(const std::filesystem::path& folder, const std::string& cause,
                              std::uintmax_t bytes_needed) {
  std::error_code error;
  const std::filesystem::space_info space = std::filesystem::space(folder, error);
  if (error || space.available >= bytes_needed) return cause;
  std::string text = "no space left on device (" + std::to_string(space.available / 1024) + " KiB free in " +
                     folder.string() + ", about " + std::to_string(bytes_needed / 1024) + " KiB needed)";
  if (!cause.empty()) text += ": " + cause;
  return text;
}

}  // namespace rzcal
