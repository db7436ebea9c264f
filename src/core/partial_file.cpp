#include "core/partial_file.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "core/errors.hpp"

namespace rzcal {
namespace {

constexpr std::string_view kPartialMark = ".partial-";

// Hidden, and unique per process and call, so that writers in parallel never share a temporary file.
std::filesystem::path PartialPathBeside(const std::filesystem::path& target) {
  static std::atomic<unsigned> counter{0};
  return target.parent_path() / ("." + target.filename().string() + std::string(kPartialMark) +
                                 std::to_string(::getpid()) + "-" + std::to_string(counter++));
}

// The process that wrote a temporary file: ".NAME.partial-PID-N[...]"; 0 for any other name.
pid_t WriterOf(std::string_view name) {
  if (!name.starts_with('.')) return 0;
  const std::size_t mark = name.rfind(kPartialMark);
  if (mark == std::string_view::npos) return 0;
  const char* first = name.data() + mark + kPartialMark.size();
  const char* last = name.data() + name.size();
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(first, last, pid);
  if (error != std::errc() || end == last || *end != '-' || pid <= 0) return 0;
  return pid;
}

}  // namespace

PartialFile::PartialFile(const std::filesystem::path& target) : target_(target), path_(PartialPathBeside(target)) {}

PartialFile::~PartialFile() {
  std::error_code ignored;
  if (!committed_) std::filesystem::remove(path_, ignored);
}

std::string NamingTarget(std::string message, const std::filesystem::path& written,
                         const std::filesystem::path& target) {
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  // Longest form first, so a shorter one never cuts into a longer one.
  for (const std::string& name :
       {std::filesystem::absolute(written).string(), written.string(), written.filename().string()}) {
    for (std::size_t at; (at = message.find(name)) != std::string::npos;) {
      message.replace(at, name.size(), target.filename().string());
    }
  }
  return message;
}

void WriteWholeFile(const std::filesystem::path& target, std::string_view text) {
  const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
  PartialFile file(target);
  {
    errno = 0;
    std::ofstream out(file.path(), std::ios::binary);
    out << text;
    if (!out.flush()) {
      const std::string cause = errno != 0 ? std::generic_category().message(errno) : "cannot write";
      throw OutputError(target, WriteFailureCause(folder, cause, text.size() + 4096));
    }
  }
  try {
    file.Commit();
  } catch (const std::filesystem::filesystem_error& error) {
    throw OutputError(target, error.code().message());
  }
}

int RemoveStalePartialFiles(const std::filesystem::path& folder) {
  int removed = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
    const pid_t writer = WriterOf(entry->path().filename().string());
    // ESRCH: no such process. EPERM means it runs under another user, so it stays.
    if (writer == 0 || ::kill(writer, 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    if (std::filesystem::remove(entry->path(), ignored)) ++removed;
  }
  return removed;
}

void PartialFile::Commit() {
  std::filesystem::rename(path_, target_);
  committed_ = true;
}

}  // namespace rzcal
