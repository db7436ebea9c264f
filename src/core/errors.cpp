/*
 * Words the failures of reading and writing files so that an operator can act on them. The error
 * constructors build the full message first and hand it with the path to FileError, keeping the
 * tag or cause apart as well. RequireCaptureFile turns the finding of NotAnImageFileCause into an
 * exception, and a dangling link's destination passes through QuotedText on its way into the
 * message.
 */
#include "core/errors.hpp"

#include <cerrno>

namespace rzcal {
namespace {

std::string CaptureMessage(const std::filesystem::path& file, const std::string& tag, const std::string& problem) {
  std::string message = file.empty() ? std::string("(no file)") : file.string();
  if (!tag.empty()) message += ": " + tag;
  return message + ": " + problem;
}

// The length of the UTF-8 sequence at the start of `text`, or 0 when it is not one.
std::size_t Utf8SequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned min_code = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, min_code = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, min_code = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, min_code = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  // Keeps the payload bits of the lead byte: for three bytes 0x7f >> 3 is 0x0f, so e2 82 ac starts
  // from 2 and ends as 0x20ac.
  unsigned code = lead & (0x7f >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3f);
  }
  // A valid shape is not enough: e0 80 af passes the checks above but decodes to 0x2f, below the
  // 0x800 that a three-byte sequence must reach. Surrogates and codes past 0x10ffff fall out here
  // too.
  if (code < min_code || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  // C1 control characters are as unwelcome in a terminal as C0 ones.
  if (code >= 0x80 && code <= 0x9f) return 0;
  return length;
}

}  // namespace

std::optional<std::string> NotAnImageFileCause(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (fs::is_regular_file(status)) return std::nullopt;
  if (fs::is_directory(status)) return "is a folder, not an image file";
  // Has to come before the existence test: a status that failed on a loop does not count as
  // existing and would be reported as a missing file.
  if (error.value() == ELOOP) return "a symbolic link loop, not an image file";
  if (!fs::exists(status)) {
    std::error_code link_error;
    // status() follows links and symlink_status() does not, which tells a dangling link from a
    // name that is not there.
    if (fs::is_symlink(fs::symlink_status(path, link_error))) {
      return "a symbolic link to " + QuotedText(fs::read_symlink(path, link_error).string(), 4096) +
             ", which does not exist";
    }
    return "no such file";
  }
  // Opening a FIFO or a device would wait for a writer or read without end.
  const char* kind = fs::is_fifo(status)             ? "a FIFO"
                     : fs::is_socket(status)         ? "a socket"
                     : fs::is_block_file(status)     ? "a block device"
                     : fs::is_character_file(status) ? "a character device"
                                                     : "of an unknown kind";
  return std::string("not a regular file (") + kind + ")";
}

void RequireCaptureFile(const std::filesystem::path& path) {
  if (const std::optional<std::string> cause = NotAnImageFileCause(path)) throw CaptureError(path, "", *cause);
}

std::string QuotedText(std::string_view bytes, std::size_t max_bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string quoted = "\"";
  std::size_t at = 0;
  while (at < bytes.size()) {
    // The limit counts input bytes, not the longer escaped output, and is tested only between
    // characters: with a limit of 80, a three-byte character starting at offset 79 is still copied
    // whole.
    if (at >= max_bytes) {
      quoted += "...";
      break;
    }
    const unsigned char c = static_cast<unsigned char>(bytes[at]);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c == '\n') {
      quoted += "\\n";
    } else if (c == '\r') {
      quoted += "\\r";
    } else if (c == '\t') {
      quoted += "\\t";
    } else if (c >= 0x20 && c < 0x7f) {
      quoted += static_cast<char>(c);
    } else if (const std::size_t length = c >= 0x80 ? Utf8SequenceLength(bytes.substr(at)) : 0; length > 0) {
      quoted.append(bytes.substr(at, length));
      at += length;
      continue;
    } else {
      // Escapes one byte and moves on by one, so decoding can resume at the very next byte; the C1
      // character c2 85 comes out as \xc2\x85.
      quoted += "\\x";
      quoted += kHex[c >> 4];
      quoted += kHex[c & 0xf];
    }
    ++at;
  }
  return quoted + "\"";
}

FileError::FileError(const std::filesystem::path& file, const std::string& message)
    : std::runtime_error(message), file_(file) {}

CaptureError::CaptureError(const std::filesystem::path& file, const std::string& tag, const std::string& problem)
    : FileError(file, CaptureMessage(file, tag, problem)), tag_(tag) {}

OutputError::OutputError(const std::filesystem::path& file, const std::string& cause)
    : FileError(file, file.filename().string() + ": " + cause), cause_(cause) {}

std::string WriteFailureCause(const std::filesystem::path& folder, const std::string& cause,
                              std::uintmax_t bytes_needed) {
  std::error_code error;
  const std::filesystem::space_info space = std::filesystem::space(folder, error);
  // When the free space cannot be queried, the caller's cause stands, as it does when there was
  // room enough.
  if (error || space.available >= bytes_needed) return cause;
  std::string text = "no space left on device (" + std::to_string(space.available / 1024) + " KiB free in " +
                     folder.string() + ", about " + std::to_string(bytes_needed / 1024) + " KiB needed)";
  if (!cause.empty()) text += ": " + cause;
  return text;
}

}  // namespace rzcal
