// The `exiftool` of the test build: hands the session to the test run's ExifTool server (see
// exiftool_server.pl), which runs the installed ExifTool on pipes this process relays its own streams
// through, and leaves with the session's exit status. Where there is no server, or it declines, runs the
// installed ExifTool itself, so a test started by hand behaves the same.
//
// RZCAL_EXIFTOOL_SERVER: the server's socket; RZCAL_EXIFTOOL_PROGRAM: the installed ExifTool.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

extern char** environ;

namespace {

void Append(std::string& request, const std::string& field) {
  request += field;
  request += '\0';
}

bool WriteAll(int fd, std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + sent, bytes.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, unsigned char* bytes, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, bytes + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// The pipes the session runs on: the server opens their far ends through /proc, which it cannot do for
// a socket (a run talks to ExifTool over socket pairs), and this process copies its own streams to and
// from them.
struct SessionPipes {
  int input[2] = {-1, -1};
  int output[2] = {-1, -1};
  int errors[2] = {-1, -1};
  bool Open() {
    return ::pipe2(input, O_CLOEXEC) == 0 && ::pipe2(output, O_CLOEXEC) == 0 && ::pipe2(errors, O_CLOEXEC) == 0;
  }
  // The ends the server took over.
  void CloseFarEnds() {
    for (int* fd : {&input[0], &output[1], &errors[1]}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }
};

// Copies standard input into the session and its output and errors back until the session closes them.
void Relay(SessionPipes& pipes) {
  ::signal(SIGPIPE, SIG_IGN);
  int to_session = pipes.input[1];
  bool input_open = true, output_open = true, errors_open = true;
  char buffer[65536];
  while (output_open || errors_open) {
    pollfd polled[3] = {{input_open ? 0 : -1, POLLIN, 0},
                        {output_open ? pipes.output[0] : -1, POLLIN, 0},
                        {errors_open ? pipes.errors[0] : -1, POLLIN, 0}};
    if (::poll(polled, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (input_open && polled[0].revents != 0) {
      const ssize_t n = ::read(0, buffer, sizeof(buffer));
      if (n > 0 && WriteAll(to_session, std::string_view(buffer, static_cast<std::size_t>(n)))) continue;
      if (n < 0 && errno == EINTR) continue;
      // The caller closed its end (or the session stopped reading): the session sees the end of input.
      input_open = false;
      ::close(to_session);
    }
    for (const int i : {1, 2}) {
      bool& open = i == 1 ? output_open : errors_open;
      if (!open || polled[i].revents == 0) continue;
      const ssize_t n = ::read(polled[i].fd, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) continue;
      if (n > 0 && WriteAll(i, std::string_view(buffer, static_cast<std::size_t>(n)))) continue;
      // Ended, or nobody reads it any more: closing this end lets a session that still writes fail at
      // once instead of waiting on a full pipe.
      open = false;
      ::close(polled[i].fd);
    }
  }
  if (input_open) ::close(to_session);
}

// The exit status of the session the server ran; -1 when no server took it.
int ServedSession(int argc, char** argv) {
  const char* socket_path = std::getenv("RZCAL_EXIFTOOL_SERVER");
  if (socket_path == nullptr || *socket_path == '\0') return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(socket_path) >= sizeof(address.sun_path)) return -1;
  std::strcpy(address.sun_path, socket_path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  SessionPipes pipes;
  if (!pipes.Open() || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  std::error_code ignored;
  std::string request;
  Append(request, "rzcal-exiftool-2");
  Append(request, std::to_string(::getpid()));
  Append(request, std::to_string(pipes.input[0]));
  Append(request, std::to_string(pipes.output[1]));
  Append(request, std::to_string(pipes.errors[1]));
  Append(request, std::filesystem::current_path(ignored).string());
  char octal[16];
  std::snprintf(octal, sizeof(octal), "%o", static_cast<unsigned>(mask));
  Append(request, octal);
  Append(request, std::to_string(argc - 1));
  for (int i = 1; i < argc; ++i) Append(request, argv[i]);
  int entries = 0;
  for (char** entry = environ; *entry != nullptr; ++entry) ++entries;
  Append(request, std::to_string(entries));
  for (char** entry = environ; *entry != nullptr; ++entry) Append(request, *entry);
  // Its length first: the connection stays open both ways while the session runs, and its end tells the
  // server that this process is gone.
  char length[16];
  std::snprintf(length, sizeof(length), "%09zu", request.size());
  request.insert(0, std::string(length) + '\0');
  unsigned char answer = 0;
  if (!WriteAll(fd, request) || !ReadAll(fd, &answer, 1) || answer != 'Y') {
    ::close(fd);
    return -1;  // the pipes go with the process image
  }
  pipes.CloseFarEnds();
  Relay(pipes);
  unsigned char status[4];
  // The session ended without a status (killed): a failure, as a killed ExifTool would be.
  const int code = ReadAll(fd, status, 4) ? ((status[0] << 24) | (status[1] << 16) | (status[2] << 8) | status[3]) : 1;
  ::close(fd);
  return code & 0xff;
}

}  // namespace

int main(int argc, char** argv) {
  const int served = ServedSession(argc, argv);
  if (served >= 0) return served;
  const char* program = std::getenv("RZCAL_EXIFTOOL_PROGRAM");
  if (program == nullptr || *program == '\0') program = "/usr/bin/exiftool";
  argv[0] = const_cast<char*>(program);
  ::execv(program, argv);
  std::fprintf(stderr, "exiftool: cannot run %s: %s\n", program, std::strerror(errno));
  return 127;
}
