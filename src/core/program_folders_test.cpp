/*
 * Checks the folder rules on fixed paths and on a temporary tree holding a build folder and an
 * installed layout. The first test compares paths only, while the second needs real folders, since
 * the rules ask the file system.
 */
#include "core/program_folders.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/temp_folder.hpp"

namespace rzcal {
namespace {

namespace fs = std::filesystem;

TEST(InstalledDataFolder, IsTheDataFolderOfTheExecutablesOwnPrefix) {
  // The ".." is resolved in the text alone, so neither folder has to exist.
  EXPECT_EQ(InstalledDataFolder("/usr/bin"), fs::path("/usr/share/rzcal"));
  EXPECT_EQ(InstalledDataFolder("/home/u/.local/bin"), fs::path("/home/u/.local/share/rzcal"));
  EXPECT_EQ(InstalledDataFolder(ExecutableFolder()), InstalledDataFolder());
}

TEST(KeepsFilesBesideExecutable, OnlyInAWritableFolderThatIsNoInstalledProgramsBin) {
  testing::TempFolder folder;
  const fs::path build = folder / "build", prefix_bin = folder / "prefix" / "bin";
  fs::create_directories(build);
  fs::create_directories(prefix_bin);
  // This folder alone makes prefix/bin count as installed; no executable is needed there.
  fs::create_directories(folder / "prefix" / "share" / "rzcal");

  EXPECT_FALSE(IsInstalledProgramFolder(build));
  EXPECT_TRUE(KeepsFilesBesideExecutable(build)) << "a build tree or a copied program keeps its files";
  // Writable here as /usr/bin is for root: an installed program still writes nothing into its own folders.
  EXPECT_TRUE(IsInstalledProgramFolder(prefix_bin));
  EXPECT_FALSE(KeepsFilesBesideExecutable(prefix_bin));

  // Skipped for root, to whom the access check grants writing whatever the permission bits say.
  if (::geteuid() != 0) {
    fs::permissions(build, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(KeepsFilesBesideExecutable(build)) << "a read-only folder";
    fs::permissions(build, fs::perms::owner_all);
  }
}

}  // namespace
}  // namespace rzcal
