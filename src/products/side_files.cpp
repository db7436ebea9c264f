#include "products/side_files.hpp"

#include <array>
#include <charconv>
#include <fstream>
#include <stdexcept>

#include "capture/metadata.hpp"
#include "capture/naming.hpp"
#include "capture/partial_file.hpp"

namespace rzcal {

std::string SixDecimals(double value) {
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
  std::ofstream log(log_file, std::ios::app | std::ios::binary);
  log << "[" << LocalTimeStamp(now) << "]  " << text << "\n";
  if (!log.flush()) throw std::runtime_error("cannot append to " + log_file.string());
}

void write_POS_txt(const std::vector<std::filesystem::path>& raw_images, int channel_num,
                   const std::filesystem::path& folder) {
  if (channel_num <= 0) throw std::invalid_argument("channel_num must be positive");
  const std::string gap(7, ' ');
  std::string text;
  for (std::size_t first = 0; first < raw_images.size(); first += channel_num) {
    const MetadataDictionary info = getInfo(raw_images[first]);
    text += gap + PositionListName(raw_images[first].filename().string()) + gap +
            SixDecimals(info.GpsDegrees("GPSLongitude")) + gap + SixDecimals(info.GpsDegrees("GPSLatitude")) + gap +
            SixDecimals(info.GpsNumber("GPSAltitude")) + gap + "0.000000" + gap + "0.000000" + gap + "0.000000\n";
  }
  const std::filesystem::path target = folder / "gps.txt";
  PartialFile file(target);
  {
    std::ofstream out(file.path(), std::ios::binary);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + target.string());
  }
  file.Commit();
}

}  // namespace rzcal
