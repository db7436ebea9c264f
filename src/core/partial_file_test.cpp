/*
 * Checks on a real folder that PartialFile shows its target only after Commit, and that the
 * clean-up judges leftovers by name and process. The tests write files, act, then compare the
 * folder's whole sorted listing, so a file wrongly kept or removed shows up either way.
 */
#include "core/partial_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "testing/child_process.hpp"
#include "testing/temp_folder.hpp"

namespace rzcal {
namespace {

namespace fs = std::filesystem;

// Sorted because a directory is listed in no set order; expected lists must be in byte order, with
// "." before capitals and capitals before small letters.
std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PartialFile, AppearsOnlyWhenCommitted) {
  testing::TempFolder folder;
  {
    PartialFile file(folder / "product.tif");
    // The unnamed stream closes at the end of the statement, so the text is on disk before the
    // file is removed or renamed.
    std::ofstream(file.path()) << "half";
  }
  EXPECT_TRUE(fs::is_empty(folder.path())) << "an uncommitted file is removed";
  PartialFile file(folder / "product.tif");
  std::ofstream(file.path()) << "whole";
  file.Commit();
  EXPECT_EQ(Names(folder.path()), std::vector<std::string>{"product.tif"});
}

TEST(RemoveStalePartialFiles, RemovesOnlyWhatEndedProcessesLeft) {
  testing::TempFolder folder;
  // The clean-up asks the system whether a process exists, so the test needs one number that has
  // ended and one, its own, that surely runs.
  const std::string dead = std::to_string(testing::EndedProcessId());
  const std::string alive = std::to_string(::getpid());
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const std::string here = std::string("@") + host;
  for (const std::string& name :
       {".RZ300_0001_Multi.tif.partial-" + dead + "-0",               // left by a killed run
        ".RZ300_0001_Multi.tif.partial-" + dead + "-0_exiftool_tmp",  // ExifTool's rewrite of it
        ".RZ300_0003_Multi.tif.partial-" + dead + "-2" + here,        // named with this machine
        ".RZ300_0003_Multi.tif.partial-" + dead + "-2" + here + "_exiftool_tmp",
        ".RZ300_0002_Multi.tif.partial-" + alive + "-3",              // being written right now
        ".RZ300_0004_Multi.tif.partial-" + dead + "-4@another-node",  // a shard on another machine
        std::string("RZ300_0001_Multi.tif"), std::string(".partial-notes"), "gps.txt.partial-" + dead + "-1"}) {
    std::ofstream(folder / name) << "x";
  }
  // The first four names go. The others stay because their process runs, their host differs, no
  // process number follows the mark, or the leading dot is missing.
  EXPECT_EQ(RemoveStalePartialFiles(folder.path()), 4);
  EXPECT_EQ(Names(folder.path()),
            (std::vector<std::string>{".RZ300_0002_Multi.tif.partial-" + alive + "-3",
                                      ".RZ300_0004_Multi.tif.partial-" + dead + "-4@another-node", ".partial-notes",
                                      "RZ300_0001_Multi.tif", "gps.txt.partial-" + dead + "-1"}));
  // A folder that cannot be opened sets the error code, so the loop is never entered.
  EXPECT_EQ(RemoveStalePartialFiles(folder / "missing"), 0);
}

}  // namespace
}  // namespace rzcal
