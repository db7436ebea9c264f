#pragma once

// Advisory locks (flock) that the kernel releases when the process ends, however it ends: a run killed
// outright never blocks the next one.

#include <filesystem>
#include <optional>

namespace rzcal {

class FileLock {
 public:
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock();

 private:
  friend std::optional<FileLock> TryLockFolder(const std::filesystem::path&, bool);
  friend FileLock LockReplacedFile(const std::filesystem::path&);
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

// A lock on the folder itself (no file is made in it): exclusive, or shared with others that ask for a
// shared one. Nullopt when another process holds it in a way that excludes this one. A folder that cannot
// be opened or locked at all (a file system without locks) gives an empty lock rather than a refusal.
std::optional<FileLock> TryLockFolder(const std::filesystem::path& folder, bool exclusive);

// Waits for the exclusive lock of `file`, a file that writers replace whole by renaming a new one onto it:
// the lock is taken on the file that is under the name once the lock is held. A missing file gives an
// empty lock. Throws std::filesystem::filesystem_error when the file cannot be opened.
FileLock LockReplacedFile(const std::filesystem::path& file);

}  // namespace rzcal
