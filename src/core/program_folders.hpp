#pragma once

// Where the running program stands and what it may write there. A build tree or a folder the program was
// copied into is the program's own: it keeps its files beside the executable, as it always did. An
// installed program (PREFIX/bin/rzcal beside PREFIX/share/rzcal, as `cmake --install` and the Debian
// package lay it out) belongs to the package manager and is shared by every user: it writes nothing into
// its own folders, even where it could (root may write into /usr/bin), and reads its data where it stands.

#include <filesystem>

namespace rzcal {

// The folder of the running executable (links resolved).
std::filesystem::path ExecutableFolder();

// The data folder of a program installed in `executable_folder`: PREFIX/share/rzcal for PREFIX/bin, found
// from the executable's own place, so that any prefix and a moved installation work alike.
std::filesystem::path InstalledDataFolder(const std::filesystem::path& executable_folder);
// The same for the running executable.
std::filesystem::path InstalledDataFolder();

// Whether `executable_folder` is the bin folder of an installed program: its data folder exists.
bool IsInstalledProgramFolder(const std::filesystem::path& executable_folder);

// Whether the program keeps its own files (the reflectance table, deployed ExifTool items) beside its
// executable: the folder is writable and not an installed program's.
bool KeepsFilesBesideExecutable(const std::filesystem::path& executable_folder);

}  // namespace rzcal
