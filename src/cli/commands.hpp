#pragma once

// The subcommands of the rzcal executable. Each takes the arguments after its name and the streams to
// write to, and returns the process exit code: 0 done, 1 failed on its input, 2 bad usage.

#include <ostream>
#include <string>
#include <vector>

namespace rzcal::cli {

using Arguments = std::vector<std::string>;

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

int RunList(const Arguments& args, std::ostream& out, std::ostream& err);
int RunInspect(const Arguments& args, std::ostream& out, std::ostream& err);
int RunProcess(const Arguments& args, std::ostream& out, std::ostream& err);
int RunSimulate(const Arguments& args, std::ostream& out, std::ostream& err);
// The side files of a run divided into shards, once every shard has finished.
int RunMerge(const Arguments& args, std::ostream& out, std::ostream& err);
// The page of a run, OUT/report.html, made again from an output folder.
int RunReportPage(const Arguments& args, std::ostream& out, std::ostream& err);
// A finished run's products as single-band images tagged as one multispectral rig.
int RunExport(const Arguments& args, std::ostream& out, std::ostream& err);
// The panel-marking windows for a session file's panel images; fails when there is no display.
int RunMark(const Arguments& args, std::ostream& out, std::ostream& err);
// The main window; fails with a pointer to "rzcal run" when there is no display.
int RunWindow(const Arguments& args, std::ostream& out, std::ostream& err);
// The versions of rzcal, OpenCV, GDAL, Tcl/Tk and ExifTool (when found); takes no arguments.
int RunVersion(const Arguments& args, std::ostream& out, std::ostream& err);

}  // namespace rzcal::cli
