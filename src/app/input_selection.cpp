#include "app/input_selection.hpp"

#include <exception>

#include "capture/listing.hpp"
#include "capture/nu_matrix.hpp"
#include "products/geotiff.hpp"

namespace rzcal {
namespace {

InputFolderCheck Refused(std::string warning, std::string detail, bool keeps_earlier_selection) {
  InputFolderCheck check;
  check.warning = std::move(warning);
  check.detail = std::move(detail);
  check.keeps_earlier_selection = keeps_earlier_selection;
  return check;
}

std::string RawCountDetail(const std::filesystem::path& folder, const PathList& raw) {
  if (raw.empty()) return folder.string() + ": no raw images (RZ300_*_750nm.tif ... RZ300_*_VNIR02.tif)";
  std::string detail = folder.string() + ": " + std::to_string(raw.size()) + " raw images";
  const std::vector<std::string> incomplete = DescribeIncompleteCaptures(raw);
  constexpr std::size_t kShown = 5;
  for (std::size_t i = 0; i < incomplete.size() && i < kShown; ++i) detail += "\n" + incomplete[i];
  if (incomplete.size() > kShown) detail += "\n(" + std::to_string(incomplete.size() - kShown) + " more captures)";
  return detail;
}

}  // namespace

InputFolderCheck CheckInputFolder(const std::filesystem::path& folder, InputType type) {
  InputSelection selection;
  selection.tif_input_path = folder;
  if (type == InputType::kRawCaptures) {
    // Five cameras per capture whichever product is wanted.
    const PathList raw = getFileName_RZ300(folder, ".tif");
    if (raw.empty() || raw.size() % 5 != 0) {
      return Refused("原始DN值影像不完整（影像数量需是5的倍数）！", RawCountDetail(folder, raw), true);
    }
  } else {
    const PathList products = getFileName_RZ300_Multi(folder, ".tif");
    if (products.empty()) return Refused("未找到辐亮度影像！", folder.string() + ": no RZ300_*Multi.tif", true);
    int bands = 0;
    std::string problem;
    try {
      bands = GeoTiffBandCount(products.front());
      problem = products.front().filename().string() + ": " + std::to_string(bands) + " bands, 3 or 8 expected";
    } catch (const std::exception& error) {
      bands = 0;  // unreadable: refused like a wrong band count
      problem = error.what();
    }
    if (bands == 3) {
      selection.channel_num = 3;
    } else if (bands == 8) {
      selection.channel_num = 5;
    } else {
      return Refused("辐亮度影像波段数量不匹配RZ300！", problem, false);
    }
  }

  const PathList bins = getFileName(folder, ".bin");
  if (bins.empty()) return Refused("未找到校正矩阵bin文件！", folder.string() + ": no file ending in \".bin\"", false);
  if (bins.size() > 1) {
    std::string names;
    for (const auto& bin : bins) names += (names.empty() ? "" : ", ") + bin.filename().string();
    return Refused("存在多个校正矩阵bin文件！", folder.string() + ": " + names, false);
  }
  const NuMatrixCheck nu = CheckNuMatrixFile(bins.front());
  if (!nu.matrix) return Refused("校正矩阵bin文件错误！", nu.problem, false);
  selection.NU_input_path = bins.front();

  InputFolderCheck check;
  const PathList boards = getFileName(folder, "(greyboard)_761nm.tif");
  if (boards.empty()) {
    check.needs_gray_board_consent = true;
    check.detail = folder.string() + ": no RZ300_*_(greyboard)_761nm.tif";
  } else {
    selection.NU_gray_path = boards.front();
    selection.uniform_gray_path = getFileName_uniform(folder, ".tif");
  }
  check.selection = std::move(selection);
  return check;
}

InputType DetectInputType(const std::filesystem::path& folder) {
  if (getFileName_RZ300(folder, ".tif").empty() && !getFileName_RZ300_Multi(folder, ".tif").empty()) {
    return InputType::kRadianceProducts;
  }
  return InputType::kRawCaptures;
}

}  // namespace rzcal
