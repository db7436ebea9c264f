/*
 * Finds the program's place from its executable and derives the data folder from it. The existence
 * of that folder is what marks an installed program, which in turn decides whether files may be
 * kept beside the executable.
 */
#include "core/program_folders.hpp"

#include <unistd.h>

#include <system_error>

namespace rzcal {

namespace fs = std::filesystem;

fs::path ExecutableFolder() {
  std::error_code error;
  // Linux keeps this link to the running executable; if it cannot be read, the current folder
  // stands in.
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) return fs::current_path();
  return self.parent_path();
}

fs::path InstalledDataFolder(const fs::path& executable_folder) {
  // The installation's own bin-to-data path (normally "../share/rzcal"), from the install directories.
  return (executable_folder / RZCAL_DATA_FROM_BIN).lexically_normal();
}

fs::path InstalledDataFolder() { return InstalledDataFolder(ExecutableFolder()); }

bool IsInstalledProgramFolder(const fs::path& executable_folder) {
  std::error_code error;
  // With the error code, a missing or unreachable folder gives false instead of an exception.
  return fs::is_directory(InstalledDataFolder(executable_folder), error);
}

bool KeepsFilesBesideExecutable(const fs::path& executable_folder) {
  return ::access(executable_folder.c_str(), W_OK) == 0 && !IsInstalledProgramFolder(executable_folder);
}

}  // namespace rzcal
