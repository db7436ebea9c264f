#include "capture/listing.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "capture/naming.hpp"

namespace rzcal {
namespace {

bool EndsWith(std::string_view name, std::string_view suffix) {
  return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

bool IsRigImage(std::string_view name) { return name.starts_with(kModelPrefix); }

template <typename Rule>
PathList ListFolder(const std::filesystem::path& folder, std::string_view suffix, Rule rule) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  PathList paths;
  for (const std::string& name : names) {
    std::filesystem::path path = folder / name;
    // is_directory follows links, so a link to a folder is a folder too.
    std::error_code ignored;
    if (std::filesystem::is_directory(path, ignored)) continue;
    if (EndsWith(name, suffix) && rule(std::string_view(name))) paths.push_back(std::move(path));
  }
  return paths;
}

}  // namespace

PathList getFileName(const std::filesystem::path& folder, std::string_view suffix) {
  return ListFolder(folder, suffix, [](std::string_view) { return true; });
}

PathList getFileName_uniform(const std::filesystem::path& folder, std::string_view suffix) {
  return ListFolder(folder, suffix, [](std::string_view name) {
    return IsRigImage(name) && name.size() >= 22 && name.substr(11, 11) == "(greyboard)";
  });
}

PathList getFileName_RZ300(const std::filesystem::path& folder, std::string_view suffix) {
  return ListFolder(folder, suffix, [](std::string_view name) {
    const char selector = Selector(name);
    return IsRigImage(name) && (selector == 'm' || selector == '1' || selector == '2');
  });
}

PathList getFileName_RZ300_Multi(const std::filesystem::path& folder, std::string_view suffix) {
  return ListFolder(folder, suffix, [](std::string_view name) { return IsRigImage(name) && Selector(name) == 'i'; });
}

PathList getFileName_no_VK100(const std::filesystem::path& folder, std::string_view suffix) {
  return ListFolder(folder, suffix, [](std::string_view name) {
    return name.find('N') == std::string_view::npos && IsRigImage(name) && Selector(name) == 'm';
  });
}

std::vector<CaptureGroup> GroupCaptures(const PathList& listing, int channel_num) {
  if (channel_num <= 0) throw std::invalid_argument("channel_num must be positive");
  std::vector<CaptureGroup> groups;
  for (std::size_t first = 0; first < listing.size(); first += channel_num) {
    const std::size_t last = std::min(listing.size(), first + channel_num);
    groups.push_back({static_cast<int>(groups.size()), PathList(listing.begin() + first, listing.begin() + last)});
  }
  return groups;
}

void create_directory(const std::filesystem::path& folder) { std::filesystem::create_directories(folder); }

}  // namespace rzcal
