#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace rzcal {

// A file written under a temporary name beside its target and renamed into place only when complete, so
// that a failed write never leaves a half-written file under the target's name. Without Commit the
// temporary file is removed when the object goes.
class PartialFile {
 public:
  explicit PartialFile(const std::filesystem::path& target);
  ~PartialFile();
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  // Where to write.
  const std::filesystem::path& path() const { return path_; }
  // Renames the file onto the target, replacing a file there. Throws std::filesystem::filesystem_error.
  void Commit();

 private:
  std::filesystem::path target_;
  std::filesystem::path path_;
  bool committed_ = false;
};

// A library's message about the temporary file `written`, naming its `target` instead (the name the
// operator knows), without trailing line breaks.
std::string NamingTarget(std::string message, const std::filesystem::path& written,
                         const std::filesystem::path& target);

// Writes `text` into `target` through a PartialFile: the file is replaced only when complete. Throws
// OutputError naming the file (and saying "no space left on device" when that is why).
void WriteWholeFile(const std::filesystem::path& target, std::string_view text);

// Removes the temporary files that writers of processes no longer running left in `folder` (a run killed
// outright cannot remove its own), ExifTool's rewrite of them included. Files of running processes stay.
// Returns how many were removed; errors are ignored, as the files are hidden leftovers.
int RemoveStalePartialFiles(const std::filesystem::path& folder);

}  // namespace rzcal
