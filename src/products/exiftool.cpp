#include "products/exiftool.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/decimal.hpp"
#include "core/run_report.hpp"

extern char** environ;

namespace rzcal {
namespace {

std::runtime_error SystemError(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct Child {
  pid_t pid = -1;
  int input_fd = -1;  // socket, so that writing to a dead child fails with EPIPE instead of raising SIGPIPE
  int output_fd = -1;
  int errors_fd = -1;
};

// The program file that execvp would run, found before forking so that the child only makes system calls.
std::string ProgramPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!folders.empty()) {
    const std::size_t colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
    if (folder.empty()) continue;  // an empty entry would mean the working folder
    const std::string candidate = std::string(folder) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

Child Spawn(const std::vector<std::string>& argv) {
  int input[2], output[2], errors[2], exec_status[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0) throw SystemError("socketpair");
  int* opened[] = {input, nullptr, nullptr, nullptr};
  const auto close_all = [&] {
    const int saved = errno;
    for (int* pair : opened) {
      if (pair != nullptr) ::close(pair[0]), ::close(pair[1]);
    }
    errno = saved;
  };
  int** next = opened + 1;
  for (int* pair : {output, errors, exec_status}) {
    if (::pipe2(pair, O_CLOEXEC) != 0) {
      close_all();
      throw SystemError("pipe");
    }
    *next++ = pair;
  }

  const std::string program = ProgramPath(argv[0]);
  std::vector<char*> pointers;
  for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    close_all();
    throw SystemError("fork");
  }
  if (pid == 0) {
    // The child must not outlive us, however we end (kill -9 included): a batch-mode ExifTool whose
    // input closed would otherwise poll it forever. The signal follows the thread that forked, which is
    // the thread that owns the session. Only system calls from here on.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent died before the line above took effect
    if (::dup2(input[1], STDIN_FILENO) < 0 || ::dup2(output[1], STDOUT_FILENO) < 0 ||
        ::dup2(errors[1], STDERR_FILENO) < 0) {
      const int error = errno;
      [[maybe_unused]] const ssize_t ignored = ::write(exec_status[1], &error, sizeof error);
      ::_exit(127);
    }
    ::execve(program.c_str(), pointers.data(), environ);
    const int error = errno;
    [[maybe_unused]] const ssize_t ignored = ::write(exec_status[1], &error, sizeof error);
    ::_exit(127);
  }

  ::close(input[1]), ::close(output[1]), ::close(errors[1]), ::close(exec_status[1]);
  // The status pipe closes on a successful exec; otherwise it brings the child's errno.
  int exec_error = 0;
  ssize_t got = 0;
  do {
    got = ::read(exec_status[0], &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  ::close(exec_status[0]);
  if (got > 0) {
    ::close(input[0]), ::close(output[0]), ::close(errors[0]);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(exec_error));
  }
  for (int fd : {input[0], output[0], errors[0]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return Child{pid, input[0], output[0], errors[0]};
}

enum class PumpEnd { kDone, kClosed, kTimedOut };

// Feeds `input` to the child and collects both output streams until `done` holds, both streams end or the
// wait is over, whichever comes first. Polls all three so that a full pipe never blocks, and in slices so
// that a stop asked for is seen; throws RunStopped once a stop has waited out its grace.
template <typename Done>
PumpEnd Pump(int input_fd, std::string_view input, int output_fd, std::string& output, int errors_fd,
             std::string& errors, const ExifToolWaits& waits, Done done) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point timeout_at = Clock::now() + waits.answer_timeout;
  std::optional<Clock::time_point> stop_at;
  bool output_open = true, errors_open = true;
  while (!done()) {
    if (!output_open && !errors_open) return PumpEnd::kClosed;
    const Clock::time_point now = Clock::now();
    if (now >= timeout_at) return PumpEnd::kTimedOut;
    if (!stop_at && waits.stop_requested && waits.stop_requested()) stop_at = now + waits.stop_grace;
    if (stop_at && now >= *stop_at) throw RunStopped();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(timeout_at - now).count();
    const int slice = static_cast<int>(std::clamp<long long>(left, 1, 100));
    pollfd fds[3] = {{input.empty() ? -1 : input_fd, POLLOUT, 0},
                     {output_open ? output_fd : -1, POLLIN, 0},
                     {errors_open ? errors_fd : -1, POLLIN, 0}};
    if (::poll(fds, 3, slice) < 0) {
      if (errno == EINTR) continue;
      throw SystemError("poll");
    }
    if (fds[0].revents != 0) {
      const ssize_t written = ::send(input_fd, input.data(), input.size(), MSG_NOSIGNAL);
      if (written >= 0) {
        input.remove_prefix(static_cast<size_t>(written));
      } else if (errno != EAGAIN && errno != EINTR) {
        input = {};  // the child stopped reading; its streams will tell why
      }
    }
    const auto drain = [](const pollfd& fd, std::string& text, bool& open) {
      if (fd.revents == 0) return;
      char buffer[4096];
      const ssize_t count = ::read(fd.fd, buffer, sizeof(buffer));
      if (count > 0) {
        text.append(buffer, static_cast<size_t>(count));
      } else if (count == 0 || (errno != EAGAIN && errno != EINTR)) {
        open = false;
      }
    };
    drain(fds[1], output, output_open);
    drain(fds[2], errors, errors_open);
  }
  return PumpEnd::kDone;
}

std::string SecondsText(std::chrono::milliseconds wait) {
  return FormatDecimal(static_cast<double>(wait.count()) / 1000.0) + " s";
}

// Whether `text` ends with `marker` on a line of its own; removes it if so.
bool TakeTrailingLine(std::string& text, const std::string& marker) {
  const std::string line = marker + "\n";
  if (!text.ends_with(line)) return false;
  const size_t start = text.size() - line.size();
  if (start != 0 && text[start - 1] != '\n') return false;
  text.erase(start);
  return true;
}

std::string FirstErrorMessage(const std::string& errors, bool failed) {
  std::string first_line;
  size_t begin = 0;
  while (begin < errors.size()) {
    size_t end = errors.find('\n', begin);
    if (end == std::string::npos) end = errors.size();
    std::string_view line(errors.data() + begin, end - begin);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("Error:")) {
      line.remove_prefix(6);
      while (line.starts_with(' ')) line.remove_prefix(1);
      return std::string(line);
    }
    if (first_line.empty()) first_line = line;
    begin = end + 1;
  }
  return failed ? first_line : std::string();
}

void CheckSendable(const std::string& arg) {
  if (ExifToolCanTake(arg)) return;
  std::string shown;
  for (char c : arg) {
    if (c == '\n') {
      shown += "\\n";
    } else if (c == '\r') {
      shown += "\\r";
    } else if (c == '\0') {
      shown += "\\0";
    } else {
      shown += c;
    }
  }
  throw std::invalid_argument("ExifTool argument holds a line break or NUL byte: \"" + shown + "\"");
}

// Waits for the child to leave for up to `patience`, then kills it. Returns its exit status or -1.
int Reap(pid_t pid, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  int status = 0;
  for (;;) {
    const pid_t result = ::waitpid(pid, &status, WNOHANG);
    if (result == pid) break;
    if (result < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

bool ExifToolCanTake(std::string_view arg) {
  return arg.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos;
}

std::string TagNumberText(double value) {
  std::string text = FormatDecimal(value);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

// Coded tags take their stored number ("#="): ExifTool reads a plain "-Orientation=1" as an abbreviation of
// a printed value and would store "Rotate 180" (3), and refuses "-MeteringMode=1" altogether. The 35 mm
// focal length goes by ExifTool's name for it; the EXIF name is unknown to ExifTool, which skips it.
std::vector<std::string> TagWriteArguments(const ProductTags& tags, const std::filesystem::path& product) {
  return {"-Make=" + tags.make,
          std::string("-Model=") + kProductModel,
          "-Orientation#=" + tags.orientation,
          "-Software=" + tags.software,
          "-ImageDescription=" + tags.image_description,
          "-ExposureTime=" + tags.exposure_time,
          "-FNumber=" + tags.f_number,
          "-ISOSpeed=" + tags.iso_speed,
          "-ExifVersion=" + tags.exif_version,
          "-DateTimeOriginal=" + tags.date_time_original,
          "-MeteringMode#=" + tags.metering_mode,
          "-FocalLength=" + tags.focal_length,
          "-ExposureMode#=" + tags.exposure_mode,
          "-FocalLengthIn35mmFormat=" + tags.focal_length_in_35mm_film,
          "-GPSLatitudeRef=" + tags.gps_latitude_ref,
          "-GPSLatitude=" + tags.gps_latitude,
          "-GPSLongitudeRef=" + tags.gps_longitude_ref,
          "-GPSLongitude=" + tags.gps_longitude,
          "-GPSAltitudeRef#=" + tags.gps_altitude_ref,
          "-GPSAltitude=" + tags.gps_altitude,
          "-overwrite_original",
          product.string()};
}

std::vector<std::string> DlsWriteArguments(const DlsTags& tags, const std::filesystem::path& product) {
  return {"-XMP-DLS:Yaw=" + TagNumberText(tags.yaw_in_degrees),
          "-XMP-DLS:Pitch=" + TagNumberText(tags.pitch_in_degrees),
          "-XMP-DLS:Roll=" + TagNumberText(tags.roll_in_degrees),
          "-XMP-DLS:RelativeAltitude=" + TagNumberText(tags.relative_altitude_in_meters),
          "-XMP-DLS:Serial=" + tags.serial,
          "-XMP-DLS:STD=" + tags.std_value,
          "-overwrite_original",
          product.string()};
}

std::vector<std::string> TagCopyArguments(const std::filesystem::path& source, const std::filesystem::path& target) {
  return {"-TagsFromFile", source.string(), "-all:all", "-overwrite_original", target.string()};
}

ExifToolSession::ExifToolSession(const std::filesystem::path& executable, const std::filesystem::path& config,
                                 ExifToolWaits waits)
    : waits_(std::move(waits)) {
  if (!std::filesystem::is_regular_file(config)) {
    throw std::runtime_error("ExifTool configuration not found: " + config.string());
  }
  const Child child = Spawn({executable.string(), "-config", config.string(), "-stay_open", "True", "-@", "-"});
  pid_ = child.pid;
  input_fd_ = child.input_fd;
  output_fd_ = child.output_fd;
  errors_fd_ = child.errors_fd;
  try {
    const ExifToolResult version = Execute({"-ver"});
    if (!version.success) throw std::runtime_error(version.errors);
  } catch (const RunStopped&) {
    Kill();
    throw;
  } catch (const std::runtime_error& error) {
    Kill();
    throw std::runtime_error("ExifTool at " + executable.string() + " did not answer: " + error.what());
  }
}

void ExifToolSession::Kill() {
  CloseFd(input_fd_), CloseFd(output_fd_), CloseFd(errors_fd_);
  if (pid_ >= 0) Reap(pid_, std::chrono::milliseconds(0));
  pid_ = -1;
}

ExifToolSession::~ExifToolSession() {
  if (pid_ < 0) return;
  if (input_fd_ >= 0) {
    const std::string_view leave = "-stay_open\nFalse\n";
    [[maybe_unused]] const ssize_t ignored = ::send(input_fd_, leave.data(), leave.size(), MSG_NOSIGNAL);
  }
  // Closing every stream first means the child can never block on us while we wait.
  CloseFd(input_fd_), CloseFd(output_fd_), CloseFd(errors_fd_);
  Reap(pid_, std::chrono::seconds(3));
}

ExifToolResult ExifToolSession::Execute(const std::vector<std::string>& args) {
  for (const std::string& arg : args) CheckSendable(arg);
  if (input_fd_ < 0) throw std::runtime_error("the ExifTool process has gone away");

  const std::string marker = "{ready" + std::to_string(++command_count_) + "}";
  std::string input;
  for (const std::string& arg : args) input += arg + '\n';
  // -echo3 reports the command's status on stdout, -echo4 marks the end of stderr, and -executeN ends
  // stdout with "{readyN}".
  input += "-echo3\n{status ${status}}\n-echo4\n" + marker + "\n-execute" + std::to_string(command_count_) + "\n";

  ExifToolResult result;
  std::string output, errors;
  PumpEnd end = PumpEnd::kClosed;
  try {
    end = Pump(input_fd_, input, output_fd_, output, errors_fd_, errors, waits_,
               [&] { return output.ends_with(marker + "\n") && errors.ends_with(marker + "\n"); });
  } catch (const RunStopped&) {
    Kill();  // it may be in the middle of the command; no later command could trust its answers
    throw;
  }
  if (end == PumpEnd::kTimedOut) {
    Kill();
    throw ExifToolNoAnswer("no answer within " + SecondsText(waits_.answer_timeout));
  }
  if (end == PumpEnd::kClosed) {
    CloseFd(input_fd_), CloseFd(output_fd_), CloseFd(errors_fd_);
    const int status = Reap(pid_, std::chrono::seconds(1));
    pid_ = -1;
    throw std::runtime_error("the ExifTool process ended (status " + std::to_string(status) + "): " + errors);
  }
  TakeTrailingLine(output, marker);
  TakeTrailingLine(errors, marker);
  const size_t status_at = output.rfind("{status ");
  if (status_at != std::string::npos && (status_at == 0 || output[status_at - 1] == '\n')) {
    std::from_chars(output.data() + status_at + 8, output.data() + output.size(), result.exit_status);
    output.erase(status_at);
  }
  result.success = result.exit_status == 0;
  result.error_message = FirstErrorMessage(errors, !result.success);
  result.output = std::move(output);
  result.errors = std::move(errors);
  return result;
}

ExifToolResult RunExifToolOnce(const std::filesystem::path& executable, const std::vector<std::string>& args,
                               std::chrono::milliseconds timeout) {
  std::vector<std::string> argv{executable.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  Child child = Spawn(argv);
  CloseFd(child.input_fd);
  ExifToolResult result;
  ExifToolWaits waits;
  waits.answer_timeout = timeout;
  const PumpEnd end =
      Pump(-1, {}, child.output_fd, result.output, child.errors_fd, result.errors, waits, [] { return false; });
  CloseFd(child.output_fd), CloseFd(child.errors_fd);
  if (end == PumpEnd::kTimedOut) {
    Reap(child.pid, std::chrono::milliseconds(0));
    throw ExifToolNoAnswer(executable.string() + ": no answer within " + SecondsText(timeout));
  }
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.success = result.exit_status == 0;
  result.error_message = FirstErrorMessage(result.errors, !result.success);
  return result;
}

}  // namespace rzcal
