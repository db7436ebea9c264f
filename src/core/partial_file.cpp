#include "core/partial_file.hpp"

#include <unistd.h>

#include <atomic>
#include <string>
#include <system_error>

namespace rzcal {
namespace {

// Hidden, and unique per process and call, so that writers in parallel never share a temporary file.
std::filesystem::path PartialPathBeside(const std::filesystem::path& target) {
  static std::atomic<unsigned> counter{0};
  return target.parent_path() / ("." + target.filename().string() + ".partial-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(counter++));
}

}  // namespace

PartialFile::PartialFile(const std::filesystem::path& target) : target_(target), path_(PartialPathBeside(target)) {}

PartialFile::~PartialFile() {
  std::error_code ignored;
  if (!committed_) std::filesystem::remove(path_, ignored);
}

void PartialFile::Commit() {
  std::filesystem::rename(path_, target_);
  committed_ = true;
}

}  // namespace rzcal
