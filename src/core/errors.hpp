#pragma once

// The errors that reach a run's boundary and become the operator's "-> 处理中止: ..." line. Each names the
// file and the cause, so the operator knows which file to look at and what is wrong with it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace rzcal {

// A file and what went wrong with it; what() is "file: cause".
class FileError : public std::runtime_error {
 public:
  FileError(const std::filesystem::path& file, const std::string& message);

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

// Bad or missing input in a capture file (raw image, NU matrix, gray-board image). The message names the
// file and, where one is involved, the tag, so an operator can find the broken image. A run that skips
// unusable capture groups skips the group on it.
class CaptureError : public FileError {
 public:
  CaptureError(const std::filesystem::path& file, const std::string& tag, const std::string& problem);

  const std::string& tag() const { return tag_; }

 private:
  std::string tag_;
};

// A product or side file that could not be written; the file is named by its base name. A run that skips
// capture groups with bad input still stops on it: every later group would meet the same full disk or
// missing right.
class OutputError : public FileError {
 public:
  OutputError(const std::filesystem::path& file, const std::string& cause);

  // Why, without the file's name.
  const std::string& cause() const { return cause_; }

 private:
  std::string cause_;
};

// Why a write into `folder` failed, in the operator's words: "no space left on device" with the room
// left when the folder holds less than `bytes_needed` (libraries word a full disk in their own ways,
// "Error writing image data" among them), else `cause` as it is.
std::string WriteFailureCause(const std::filesystem::path& folder, const std::string& cause,
                              std::uintmax_t bytes_needed);

// Why `path` cannot be read as an image file (a folder, nothing, a dangling link or a link loop, a FIFO,
// socket or device), or nullopt for a regular file. Decided without opening it: a FIFO would block.
std::optional<std::string> NotAnImageFileCause(const std::filesystem::path& path);
// Throws CaptureError with that cause, so it is said as it is rather than as a decoder's complaint
// about the bytes it could not read (or a read that never ends).
void RequireCaptureFile(const std::filesystem::path& path);

// Bytes read from a file, in double quotes, safe to show in a message: control characters and bytes that
// are not UTF-8 become escapes (\n, \t, \x1b), a backslash or a quote inside is escaped, and text beyond
// `max_bytes` is cut with "...". A damaged file must not rewrite the operator's terminal or pane.
std::string QuotedText(std::string_view bytes, std::size_t max_bytes = 80);

}  // namespace rzcal
