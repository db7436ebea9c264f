// rzcal merge OUT: after every shard of a run divided with --shard K/N, the side files of the whole flight.

#include <filesystem>

#include "app/shards.hpp"
#include "cli/command_line.hpp"
#include "cli/commands.hpp"
#include "core/errors.hpp"
#include "core/messages.hpp"

namespace rzcal::cli {

int RunMerge(const Arguments& args, std::ostream& out, std::ostream& err) {
  CLI::App app(
      "Put together what the shards of one run (rzcal run ... --shard K/N into the same output folder) left "
      "apart: gps.txt, registration.csv, error.log and run.log of the whole flight. Refused, with nothing "
      "written, while a shard is missing or unfinished, or when the shards were run with other settings.",
      "rzcal merge");
  std::filesystem::path output;
  app.add_option("OUT", output, "Output folder the shards wrote into")->required()->check(CLI::ExistingDirectory);
  if (const auto exit_code = ParseArguments(app, args, out, err)) return *exit_code;
  try {
    const MergeSummary merged = MergeShards(output);
    out << Fill(tr("-> {0} shards merged: the side files of {1} capture groups in {2}"),
                {std::to_string(merged.shards), std::to_string(merged.groups), output.string()})
        << "\n-> " << Fill(tr("Report: {0}"), {merged.report_page.string()}) << "\n";
    return kExitOk;
  } catch (const ShardMergeError& error) {
    err << "rzcal merge: " << error.what() << "\n";
  } catch (const std::exception& error) {  // a part that cannot be read or written
    err << "rzcal merge: " << error.what() << "\n";
  }
  return kExitFailed;
}

}  // namespace rzcal::cli
