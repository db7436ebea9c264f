/*
 * Starts child processes with redirected output and a private environment, then collects their
 * exit status. The start helpers all end in one posix_spawnp call, which yields a pid or -1. A pid
 * must then be passed to one of the waits, which reaps it, so a second wait on it finds no child.
 */
#include "testing/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <thread>

extern char** environ;

namespace rzcal::testing {

pid_t StartProcessWith(std::vector<std::string> argv, const std::filesystem::path& out_file,
                       const std::filesystem::path& err_file, const EnvironmentChanges& changes) {
  std::vector<char*> pointers;
  for (std::string& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  // The environment is made here rather than changed in the child: tests start processes from threads.
  const auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> added;
  std::vector<char*> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    bool changed = false;
    // Whole names are compared: a change to PATH replaces "PATH=/bin" but leaves "PYTHONPATH=/lib"
    // alone.
    for (const std::string& change : changes) changed |= name_of(change) == name_of(*entry);
    if (!changed) environment.push_back(*entry);
  }
  for (const std::string& change : changes) {
    if (change.find('=') != std::string::npos) added.push_back(change);
  }
  // Pointers are taken only once `added` is complete, since its growth could move the strings and
  // leave earlier pointers dangling.
  for (std::string& entry : added) environment.push_back(entry.data());
  environment.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int error = ::posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environment.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number directly, so errno plays no part here.
  return error == 0 ? pid : -1;
}

pid_t StartProcess(std::vector<std::string> argv, const std::filesystem::path& out_file,
                   const std::filesystem::path& err_file, const std::optional<std::string>& display) {
  EnvironmentChanges changes;
  // ":99" becomes "DISPLAY=:99", "" becomes the bare name that removes it, and nullopt leaves the
  // changes empty.
  if (display) changes.push_back(display->empty() ? std::string("DISPLAY") : "DISPLAY=" + *display);
  return StartProcessWith(std::move(argv), out_file, err_file, changes);
}

int WaitForExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child ended by a signal has no exit status and gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<int> WaitForExitWithin(pid_t pid, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  int status = 0;
  for (;;) {
    const pid_t result = ::waitpid(pid, &status, WNOHANG);
    if (result == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (result < 0 && errno != EINTR) return -1;
    // Checked after the poll, so even zero patience notices a child that has already ended.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  // SIGKILL leaves a zombie until it is waited for.
  WaitForExit(pid);
  return std::nullopt;
}

int RunProgram(std::vector<std::string> argv, const std::filesystem::path& out_file) {
  const pid_t pid = StartProcess(std::move(argv), out_file, "/dev/null");
  return pid < 0 ? -1 : WaitForExit(pid);
}

pid_t EndedProcessId() {
  const pid_t child = ::fork();
  // _exit skips the exit handlers and stdio flushing inherited from the test process.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

}  // namespace rzcal::testing
