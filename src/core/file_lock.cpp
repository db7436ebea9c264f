/*
 * Takes flock locks on a descriptor that the returned FileLock owns, so closing it in the
 * destructor releases the lock. TryLockFolder asks once without waiting, while LockReplacedFile
 * blocks and starts over until the locked file is the one under the name. Descriptor -1 marks an
 * empty lock.
 */
#include "core/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace rzcal {

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<FileLock> TryLockFolder(const std::filesystem::path& folder, bool exclusive) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FileLock(-1);
  int result;
  do {
    result = ::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return FileLock(fd);
  // Read before close(), which may overwrite errno.
  const bool held = errno == EWOULDBLOCK;
  ::close(fd);
  if (held) return std::nullopt;
  return FileLock(-1);
}

FileLock LockReplacedFile(const std::filesystem::path& file) {
  for (;;) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return FileLock(-1);
      throw std::filesystem::filesystem_error("cannot be opened", file,
                                              std::error_code(errno, std::generic_category()));
    }
    // Owns the descriptor from here on, so each return and each further round of the loop closes
    // it.
    FileLock lock(fd);
    int result;
    do {
      result = ::flock(fd, LOCK_EX);
    } while (result != 0 && errno == EINTR);
    if (result != 0) return FileLock(-1);  // no locks on this file system
    // A writer that held the lock before may have renamed a new file onto the name: lock that one.
    struct stat held {};
    struct stat named {};
    // Device and inode together identify a file. If the name has vanished meanwhile, stat() fails
    // and the next round's open() settles it with ENOENT.
    if (::fstat(fd, &held) == 0 && ::stat(file.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      return lock;
    }
  }
}

}  // namespace rzcal
