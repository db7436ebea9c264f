/*
 * Runs the deployment against small text files in a temporary folder, where "bin", "share" and
 * "usr-bin" play the executable's folder, the data folder and a PATH entry. The tests pass these
 * folders in explicitly, so the machine's own ExifTool and PATH have no part in the result. Each
 * item's text names its origin, which lets a test tell a kept file from a copied one.
 */
#include "products/exiftool_deployment.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "testing/temp_folder.hpp"

namespace rzcal {
namespace {

namespace fs = std::filesystem;

// Creates missing parent folders and replaces earlier content. The stream is a temporary, closed
// at the end of its statement, so the text is written before the permissions change. Those replace
// the whole mode: all for the owner, read and execute for the group.
void WriteFile(const fs::path& path, const std::string& text, bool executable = false) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  if (executable) fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// A file that cannot be opened reads as an empty string, so comparing with a non-empty text also
// proves that the file exists.
std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Only Bin() exists from the start, because copies are made into it. Data() and System() appear
// when a test first writes a file there, so a test that writes none also covers a folder that does
// not exist.
class DeployExifToolTest : public ::testing::Test {
 protected:
  fs::path Bin() const { return folder_ / "bin"; }
  fs::path Data() const { return folder_ / "share"; }
  fs::path System() const { return folder_ / "usr-bin"; }
  void SetUp() override { fs::create_directories(Bin()); }

  testing::TempFolder folder_;
};

TEST_F(DeployExifToolTest, ItemsBesideTheExecutableWinAndAreNeverReplaced) {
  WriteFile(Bin() / "exiftool", "local tool", true);
  WriteFile(Bin() / "exiftool_config", "local config");
  WriteFile(Data() / "exiftool", "packaged tool", true);
  WriteFile(Data() / "exiftool_config", "packaged config");
  const ExifToolDeployment deployment = DeployExifTool(Bin(), Data(), System().string());
  EXPECT_EQ(deployment.paths.executable, Bin() / "exiftool");
  EXPECT_EQ(deployment.paths.config, Bin() / "exiftool_config");
  EXPECT_TRUE(deployment.copied.empty());
  EXPECT_EQ(Read(Bin() / "exiftool_config"), "local config");
}

TEST_F(DeployExifToolTest, PackagedItemsAreCopiedBesideTheExecutableWithTheirTimes) {
  WriteFile(Data() / "exiftool_config", "packaged config");
  // Two days back, so that a kept time cannot be mistaken for the moment of copying.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(Data() / "exiftool_config", old_time);
  WriteFile(System() / "exiftool", "system tool", true);

  // The first PATH entry holds no program, so the search has to go on to the second.
  const ExifToolDeployment first = DeployExifTool(Bin(), Data(), "/nowhere:" + System().string());
  EXPECT_EQ(first.paths.config, Bin() / "exiftool_config");
  EXPECT_EQ(Read(Bin() / "exiftool_config"), "packaged config");
  EXPECT_EQ(fs::last_write_time(Bin() / "exiftool_config"), old_time);
  // A system ExifTool is used where it stands; a copy would go stale with its upgrades.
  EXPECT_EQ(first.paths.executable, System() / "exiftool");
  EXPECT_EQ(first.copied, std::vector<fs::path>{Bin() / "exiftool_config"});
  EXPECT_FALSE(fs::exists(Bin() / "exiftool"));

  // A later run finds the copy and copies nothing, even when the packaged item has changed since.
  WriteFile(Data() / "exiftool_config", "newer packaged config");
  // The packaged text now differs from the copy, so the old text below shows that the item beside
  // the executable won.
  const ExifToolDeployment second = DeployExifTool(Bin(), Data(), System().string());
  EXPECT_TRUE(second.copied.empty());
  EXPECT_EQ(Read(Bin() / "exiftool_config"), "packaged config");
}

TEST_F(DeployExifToolTest, AReadOnlyExecutableFolderUsesThePackagedItemsWhereTheyAre) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
  WriteFile(Data() / "exiftool_config", "packaged config");
  WriteFile(Data() / "exiftool", "packaged tool", true);
  // Without write permission files in the folder can still be looked up, but none can be created.
  // The copy therefore fails, and that must lead to the packaged path, not to an exception.
  fs::permissions(Bin(), fs::perms::owner_read | fs::perms::owner_exec);
  const ExifToolDeployment deployment = DeployExifTool(Bin(), Data(), "");
  fs::permissions(Bin(), fs::perms::owner_all);
  EXPECT_EQ(deployment.paths.config, Data() / "exiftool_config");
  EXPECT_EQ(deployment.paths.executable, Data() / "exiftool");
  EXPECT_TRUE(deployment.copied.empty());
}

TEST_F(DeployExifToolTest, AnInstalledProgramUsesItsDataWhereItStandsEvenWhereItCouldWrite) {
  // PREFIX/bin beside PREFIX/share/rzcal, writable as /usr/bin is for root.
  const fs::path bin = folder_ / "usr" / "bin", data = InstalledDataFolder(bin);
  fs::create_directories(bin);
  WriteFile(data / "exiftool_config", "packaged config");
  WriteFile(System() / "exiftool", "system tool", true);
  const ExifToolDeployment deployment = DeployExifTool(bin, data, System().string());
  EXPECT_EQ(deployment.paths.config, data / "exiftool_config");
  EXPECT_EQ(deployment.paths.executable, System() / "exiftool");
  EXPECT_TRUE(deployment.copied.empty());
  // The test created this folder itself and could write to it, so the missing copy comes from the
  // choice not to keep files there and not from a failed attempt.
  EXPECT_FALSE(fs::exists(bin / "exiftool_config"));
}

TEST_F(DeployExifToolTest, FindingTheProgramFollowsTheSameOrderAndCopiesNothing) {
  // Nothing has been written yet. The empty entry is skipped and "relative" is refused for not
  // being absolute, so no place is left.
  EXPECT_EQ(FindExifToolProgram(Bin(), Data(), ":relative"), std::nullopt);
  // The program is added from the last place searched to the first, so each new file has to win
  // over the one found before it.
  WriteFile(System() / "exiftool", "system tool", true);
  EXPECT_EQ(FindExifToolProgram(Bin(), Data(), System().string()), System() / "exiftool");
  WriteFile(Data() / "exiftool", "packaged tool", true);
  EXPECT_EQ(FindExifToolProgram(Bin(), Data(), System().string()), Data() / "exiftool");
  EXPECT_FALSE(fs::exists(Bin() / "exiftool"));
  WriteFile(Bin() / "exiftool", "local tool", true);
  EXPECT_EQ(FindExifToolProgram(Bin(), Data(), System().string()), Bin() / "exiftool");
}

TEST_F(DeployExifToolTest, MissingItemsAreReportedByName) {
  // The program is present, so only the configuration can be the cause of the exception.
  WriteFile(System() / "exiftool", "system tool", true);
  try {
    DeployExifTool(Bin(), Data(), System().string());
    FAIL() << "no configuration anywhere";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("exiftool_config"), std::string::npos) << error.what();
  }
  // From here on the configuration is found, which leaves the program as the only missing item in
  // the two calls below.
  WriteFile(Data() / "exiftool_config", "packaged config");
  // Neither beside, nor packaged, nor on PATH (an empty PATH entry is not the current folder).
  EXPECT_THROW(DeployExifTool(Bin(), Data(), ":relative/bin"), std::runtime_error);
  // A file that is not executable is no program.
  WriteFile(folder_ / "plain" / "exiftool", "not executable");
  EXPECT_THROW(DeployExifTool(Bin(), Data(), (folder_ / "plain").string()), std::runtime_error);
}

}  // namespace
}  // namespace rzcal
