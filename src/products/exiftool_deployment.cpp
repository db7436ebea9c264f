/*
 * Finds a usable ExifTool and its configuration, copying packaged items beside the executable
 * where the program keeps its files there. The overloads without parameters fill in the real
 * folders and PATH and leave the work to the others. DeployExifTool() settles the configuration
 * first, then the program, and throws when either is nowhere; FindExifToolProgram() searches the
 * same places but writes nothing and answers nullopt.
 */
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

// The error_code overload turns a path that cannot be examined into a plain false. The
// regular-file test is needed because a folder can pass X_OK too.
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
    // Without a further colon find() gives npos, which min() cuts to the length. For
    // "/usr/bin:/bin" the entries span 0 to 8 and 9 to 13; start then becomes 14, past the length
    // of 13, and the loop ends.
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
    // Set after the content is copied, since writing gives the file a new time.
    fs::last_write_time(copy.path(), fs::last_write_time(source));
    copy.Commit();
    return true;
  } catch (const fs::filesystem_error&) {
    return false;
  }
}

std::string PathVariable() {
  const char* path = std::getenv("PATH");
  return path == nullptr ? "" : path;
}

}  // namespace

ExifToolDeployment DeployExifTool(const fs::path& executable_folder, const fs::path& data_folder,
                                  const std::string& path_variable) {
  ExifToolDeployment deployment;
  const bool keeps_files_beside = KeepsFilesBesideExecutable(executable_folder);
  const auto locate = [&](const char* name, bool (*usable)(const fs::path&)) -> std::optional<fs::path> {
    const fs::path beside = executable_folder / name;
    if (usable(beside)) return beside;
    const fs::path packaged = data_folder / name;
    // With an empty data folder, `packaged` is the bare name, which would be looked up in the
    // current folder.
    if (!data_folder.empty() && usable(packaged)) {
      // A failed copy is no error: the packaged item is then used where it stands.
      if (keeps_files_beside && CopyKeepingTimes(packaged, beside)) {
        deployment.copied.push_back(beside);
        return beside;
      }
      return packaged;
    }
    return std::nullopt;
  };

  std::optional<fs::path> config = locate(kExifToolConfigName, IsReadableFile);
  if (!config) {
    throw ExifToolConfigMissing(std::string(kExifToolConfigName) + " not found beside " + executable_folder.string() +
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

ExifToolDeployment DeployExifTool() {
  return DeployExifTool(ExecutableFolder(), InstalledDataFolder(), PathVariable());
}

std::optional<fs::path> FindExifToolProgram(const fs::path& executable_folder, const fs::path& data_folder,
                                            const std::string& path_variable) {
  // Keep this order the same as in DeployExifTool(), so that the program named here is the one a
  // run takes.
  if (IsExecutableFile(executable_folder / kExifToolName)) return executable_folder / kExifToolName;
  if (!data_folder.empty() && IsExecutableFile(data_folder / kExifToolName)) return data_folder / kExifToolName;
  return FindOnPath(kExifToolName, path_variable);
}

std::optional<fs::path> FindExifToolProgram() {
  return FindExifToolProgram(ExecutableFolder(), InstalledDataFolder(), PathVariable());
}

}  // namespace rzcal
