#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace rzcal::testing {

// Starts the program argv[0] (looked up on PATH unless it holds a slash) with its standard output and
// error written to the files given. `display`: the child's DISPLAY; nullopt keeps the test's own, ""
// removes it. -1 when it could not be started.
pid_t StartProcess(std::vector<std::string> argv, const std::filesystem::path& out_file,
                   const std::filesystem::path& err_file, const std::optional<std::string>& display = std::nullopt);

// Changes to the test's own environment for one child: "NAME=value" sets NAME, a bare "NAME" removes it.
using EnvironmentChanges = std::vector<std::string>;
// StartProcess with those changes.
pid_t StartProcessWith(std::vector<std::string> argv, const std::filesystem::path& out_file,
                       const std::filesystem::path& err_file, const EnvironmentChanges& changes);

// Waits for `pid` to end; its exit status, or -1 when it did not exit by itself.
int WaitForExit(pid_t pid);
// The same, for at most `patience`: nullopt when it had not ended by then (it is killed), for tests of
// what must not hang.
std::optional<int> WaitForExitWithin(pid_t pid, std::chrono::milliseconds patience);

// Runs argv as StartProcess does, its standard error dropped, and waits for it. The exit status; -1 when
// it could not start or did not exit.
int RunProgram(std::vector<std::string> argv, const std::filesystem::path& out_file);

// A process id that no process has: a child that has ended and been reaped.
pid_t EndedProcessId();

}  // namespace rzcal::testing
