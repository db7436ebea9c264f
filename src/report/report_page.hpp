#pragma once

// The page an operator opens first after a run, OUT/report.html: did every capture register, were the
// panels right, was the sky steady, what do the products look like. It is made from the files of the
// output folder alone (run.log, gps.txt, registration.csv, the workbook, the products, and the run
// record), so `rzcal report OUT` makes the same page again for a folder, a merged sharded run
// included. One self-contained file: pictures embedded (JPEG for each capture's imagery, PNG or inline
// SVG for charts and drawings), no script, nothing fetched.

#include <filesystem>
#include <string>

#include "report/run_record.hpp"

namespace rzcal {

inline constexpr const char* kReportPageName = "report.html";

// The page for an output folder, in the operator's language. The same files give the same bytes.
std::string ReportPage(const std::filesystem::path& output);

// Writes ReportPage(output) to OUT/report.html, replacing it only when complete; returns its path. Throws
// OutputError when the folder cannot be written, std::runtime_error naming a file that cannot be read.
std::filesystem::path WriteReportPage(const std::filesystem::path& output);

}  // namespace rzcal
