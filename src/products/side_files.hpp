#pragma once

// The side files of a radiance run: the error log of the radiance folder and the position list.

#include <array>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace rzcal {

// Appends "[YYYY-MM-DD hh:mm:ss]  text" (local time of `now`) and a line break to the log, creating it
// when missing. The log is only ever appended to, so it collects the lines of every run into one folder.
void write_to_log(const std::string& text, const std::filesystem::path& log_file, std::time_t now = std::time(nullptr));

// Writes "gps.txt" into `folder`, replacing it: one line per capture group of `raw_images` (groups of
// `channel_num`), from the GPS of each group's first image: seven blanks, the group's SIF name, then
// longitude, latitude and altitude, each after seven blanks with exactly six decimals, then three zero
// columns. The file appears only when complete. Throws CaptureError for an image without GPS tags.
void write_POS_txt(const std::vector<std::filesystem::path>& raw_images, int channel_num,
                   const std::filesystem::path& folder);

// One position-list line, from the GPS of a capture group's first image. Throws CaptureError for an
// image without GPS tags.
std::string PositionListLine(const std::filesystem::path& first_image);
// Writes "gps.txt" into `folder` from lines made by PositionListLine, replacing it; it appears only when
// complete. Throws OutputError when it cannot be written.
void WritePositionList(const std::vector<std::string>& lines, const std::filesystem::path& folder);

// One row of the registration report: how one camera of one product was registered.
struct RegistrationReportRow {
  std::string product;                            // the product's file name
  std::string camera;                             // band suffix: "750nm", "778nm", "VNIR01", "VNIR02"
  int attempt = 0;                                // 1, 2 (features), 3 (area refinement); 0: the fallback matrix
  int matches = 0;                                // selected feature matches, all quarters
  int inliers = 0;                                // of the fit that gave the matrix
  std::optional<double> rms_reprojection_px;      // of those inliers; none unless registered by features
  std::optional<double> correlation;              // of the area refinement, where one ran
  std::optional<double> residual_px;              // misalignment left against 761 nm; none when unmeasured
  std::array<double, 9> reference_from_camera{};  // the matrix used, row by row
};

// Writes "registration.csv" into `folder`, replacing it: a header line, then one line per row, comma
// separated, empty fields for absent values. It appears only when complete; throws OutputError.
void WriteRegistrationReport(const std::vector<RegistrationReportRow>& rows, const std::filesystem::path& folder);

// Local time as "YYYY-MM-DD hh:mm:ss", the form of the error log and of a run's first line.
std::string LocalTimeStamp(std::time_t now);

// A number with exactly six decimals in plain notation, whatever the process locale.
std::string SixDecimals(double value);

}  // namespace rzcal
