#include "products/exiftool_deployment.hpp"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "core/partial_file.hpp"

namespace rzcal {
namespace {

namespace fs = std::filesystem;

bool IsExecutableFile(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

bool IsReadableFile(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error) && ::access(path.c_str(), R_OK) == 0;
}

std::optional<fs::path> FindOnPath(const std::string& name, const std::string& path_variable) {
  std::size_t start = 0;
  while (start <= path_variable.size()) {
    const std::size_t end = std::min(path_variable.find(':', start), path_variable.size());
    // An empty entry means the current folder; a program must not be picked up from there by accident.
    if (end > start) {
      const fs::path candidate = fs::path(path_variable.substr(start, end - start)) / name;
      if (candidate.is_absolute() && IsExecutableFile(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

// Copies `source` to `target`, keeping its times and permissions; false when that cannot be done.
bool CopyKeepingTimes(const fs::path& source, const fs::path& target) {
  try {
    PartialFile copy(target);
    fs::copy_file(source, copy.path(), fs::copy_options::overwrite_existing);
    fs::permissions(copy.path(), fs::status(source).permissions());
    fs::last_write_time(copy.path(), fs::last_write_time(source));
    copy.Commit();
    return true;
  } catch (const fs::filesystem_error&) {
    return false;
  }
}

}  // namespace

ExifToolDeployment DeployExifTool(const fs::path& executable_folder, const fs::path& data_folder,
                                  const std::string& path_variable) {
  ExifToolDeployment deployment;
  const bool writable = ::access(executable_folder.c_str(), W_OK) == 0;
  const auto locate = [&](const char* name, bool (*usable)(const fs::path&)) -> std::optional<fs::path> {
    const fs::path beside = executable_folder / name;
    if (usable(beside)) return beside;
    const fs::path packaged = data_folder / name;
    if (!data_folder.empty() && usable(packaged)) {
      if (writable && CopyKeepingTimes(packaged, beside)) {
        deployment.copied.push_back(beside);
        return beside;
      }
      return packaged;
    }
    return std::nullopt;
  };

  std::optional<fs::path> config = locate(kExifToolConfigName, IsReadableFile);
  if (!config) {
    throw std::runtime_error(std::string(kExifToolConfigName) + " not found beside " + executable_folder.string() +
                             " nor in " + data_folder.string());
  }
  std::optional<fs::path> executable = locate(kExifToolName, IsExecutableFile);
  if (!executable) executable = FindOnPath(kExifToolName, path_variable);
  if (!executable) {
    throw std::runtime_error("ExifTool not found beside " + executable_folder.string() + ", in " +
                             data_folder.string() + " or on PATH; install it (Debian: libimage-exiftool-perl)");
  }
  deployment.paths = {*executable, *config};
  return deployment;
}

fs::path ExecutableFolder() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) return fs::current_path();
  return self.parent_path();
}

fs::path InstalledDataFolder() {
#ifdef RZCAL_DATA_DIR
  return RZCAL_DATA_DIR;
#else
  return {};
#endif
}

ExifToolDeployment DeployExifTool() {
  const char* path = std::getenv("PATH");
  return DeployExifTool(ExecutableFolder(), InstalledDataFolder(), path == nullptr ? "" : path);
}

}  // namespace rzcal
