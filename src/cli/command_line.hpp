#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <ostream>

#include "cli/commands.hpp"

namespace rzcal::cli {

// Parses `args` into `app`. Returns nullopt when the command should go on, or the exit code to return:
// 0 after printing the help asked for, 2 after reporting a usage error (unknown option, missing or
// invalid argument).
std::optional<int> ParseArguments(CLI::App& app, const Arguments& args, std::ostream& out, std::ostream& err);

}  // namespace rzcal::cli
