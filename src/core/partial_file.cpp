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
constexpr std::string_view kExifToolRewrite = "_exiftool_tmp";

const std::string& HostName() {
  static const std::string name = [] {
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0) return std::string();
    return std::string(buffer);
  }();
  return name;
}

// Hidden, and unique per process and call, so that writers in parallel never share a temporary file. The
// host is named as well: shards of one run on several machines write into one shared folder, where a
// process number says nothing about another machine's processes.
std::filesystem::path PartialPathBeside(const std::filesystem::path& target) {
  static std::atomic<unsigned> counter{0};
  return target.parent_path() / ("." + target.filename().string() + std::string(kPartialMark) +
                                 std::to_string(::getpid()) + "-" + std::to_string(counter++) + "@" + HostName());
}

// The process of this machine that wrote a temporary file: ".NAME.partial-PID-N[@HOST][...]"; 0 for any
// other name, and for a file another machine is writing or wrote.
pid_t WriterOf(std::string_view name) {
  if (!name.starts_with('.')) return 0;
  const std::size_t mark = name.rfind(kPartialMark);
  if (mark == std::string_view::npos) return 0;
  const char* first = name.data() + mark + kPartialMark.size();
  const char* last = name.data() + name.size();
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(first, last, pid);
  if (error != std::errc() || end == last || *end != '-' || pid <= 0) return 0;
  const std::size_t at = name.find('@', static_cast<std::size_t>(end - name.data()));
  if (at != std::string_view::npos) {
    std::string_view host = name.substr(at + 1);
    if (host.ends_with(kExifToolRewrite)) host.remove_suffix(kExifToolRewrite.size());
    if (host != HostName()) return 0;
  }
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
