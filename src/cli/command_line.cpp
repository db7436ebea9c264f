/*
 * Turns the exceptions by which CLI11 ends a parse into exit codes, so that callers have only a
 * return value to check.
 */
#include "cli/command_line.hpp"

#include <algorithm>

namespace rzcal::cli {

std::optional<int> ParseArguments(CLI::App& app, const Arguments& args, std::ostream& out, std::ostream& err) {
  // CLI11 takes a vector of arguments in reverse order.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  // CallForHelp is itself a ParseError, so its handler has to stand first.
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return kExitOk;
  } catch (const CLI::ParseError& error) {
    err << app.get_name() << ": " << error.what() << "\nRun with --help for usage.\n";
    return kExitUsage;
  }
  return std::nullopt;
}

}  // namespace rzcal::cli
