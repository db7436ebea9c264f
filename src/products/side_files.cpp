/*
 * Makes the text files that go with a run: a log grown by appending, and a position list and a
 * registration table that are built whole in memory before WriteWholeFile gets them. For the list,
 * write_POS_txt picks the first image of each group, PositionListLine turns its metadata into a
 * line, and WritePositionList joins the lines in the order given. No state is kept between calls.
 */
#include "products/side_files.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "capture/metadata.hpp"
#include "capture/naming.hpp"
#include "core/decimal.hpp"
#include "core/errors.hpp"
#include "core/partial_file.hpp"

namespace rzcal {

std::string SixDecimals(double value) {
  // The longest finite double takes a sign, 309 digits, a point and six decimals, 317 characters,
  // so it fits.
  std::array<char, 400> buffer;
  const auto [end, error] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, 6);
  if (error != std::errc()) throw std::invalid_argument("number too long to write");
  return std::string(buffer.data(), end);
}

std::string LocalTimeStamp(std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  return stamp;
}

void write_to_log(const std::string& text, const std::filesystem::path& log_file, std::time_t now) {
  const std::string line = "[" + LocalTimeStamp(now) + "]  " + text + "\n";
  // Cleared so that a value left by an earlier call is not reported as the cause.
  errno = 0;
  std::ofstream log(log_file, std::ios::app | std::ios::binary);
  log << line;
  // A failed open also ends up here, since the stream then stays in its failed state through the
  // write and the flush.
  if (!log.flush()) {
    const std::string cause = errno != 0 ? std::strerror(errno) : "cannot append";
    throw OutputError(log_file, WriteFailureCause(log_file.parent_path(), cause, line.size() + 4096));
  }
}

std::string PositionListLine(const std::filesystem::path& first_image) {
  const std::string gap(7, ' ');
  const MetadataDictionary info = getInfo(first_image);
  return gap + PositionListName(first_image.filename().string()) + gap + SixDecimals(info.GpsDegrees("GPSLongitude")) +
         gap + SixDecimals(info.GpsDegrees("GPSLatitude")) + gap + SixDecimals(info.GpsNumber("GPSAltitude")) + gap +
         "0.000000" + gap + "0.000000" + gap + "0.000000\n";
}

void WritePositionList(const std::vector<std::string>& lines, const std::filesystem::path& folder) {
  std::string text;
  for (const std::string& line : lines) text += line;
  WriteWholeFile(folder / "gps.txt", text);
}

void WriteRegistrationReport(const std::vector<RegistrationReportRow>& rows, const std::filesystem::path& folder) {
  const auto optional = [](const std::optional<double>& value) {
    // Four decimals: these are read by eye, and measured no better.
    return value ? FormatDecimal(std::round(*value * 1e4) / 1e4) : std::string();
  };
  std::string text =
      "product,camera,attempt,matches,inliers,rms_reprojection_px,correlation,residual_px,"
      "h11,h12,h13,h21,h22,h23,h31,h32,h33\n";
  for (const RegistrationReportRow& row : rows) {
    text += row.product + "," + row.camera + "," + std::to_string(row.attempt) + "," + std::to_string(row.matches) +
            "," + std::to_string(row.inliers) + "," + optional(row.rms_reprojection_px) + "," +
            optional(row.correlation) + "," + optional(row.residual_px);
    // Not rounded to four decimals like the figures above: 5.25e-05 would become 0.0001.
    for (const double element : row.reference_from_camera) text += "," + FormatDecimal(element);
    text += "\n";
  }
  WriteWholeFile(folder / "registration.csv", text);
}

void write_POS_txt(const std::vector<std::filesystem::path>& raw_images, int channel_num,
                   const std::filesystem::path& folder) {
  // A step of zero would never end the loop below. Five images in groups of 2 give lines for
  // images 0, 2 and 4, so an incomplete last group still gets one.
  if (channel_num <= 0) throw std::invalid_argument("channel_num must be positive");
  std::vector<std::string> lines;
  for (std::size_t first = 0; first < raw_images.size(); first += channel_num) {
    lines.push_back(PositionListLine(raw_images[first]));
  }
  WritePositionList(lines, folder);
}

}  // namespace rzcal
