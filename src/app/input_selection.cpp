#include "app/input_selection.hpp"

#include <exception>

#include "capture/listing.hpp"
#include "capture/nu_matrix.hpp"
#include "products/geotiff.hpp"

namespace rzcal {
namespace {

InputFolderCheck Refused(std::string warning, bool keeps_earlier_selection) {
  InputFolderCheck check;
  check.warning = std::move(warning);
  check.keeps_earlier_selection = keeps_earlier_selection;
  return check;
}

}  // namespace

InputFolderCheck CheckInputFolder(const std::filesystem::path& folder, InputType type) {
  InputSelection selection;
  selection.tif_input_path = folder;
  if (type == InputType::kRawCaptures) {
    // Five cameras per capture whichever product is wanted.
    const PathList raw = getFileName_RZ300(folder, ".tif");
    if (raw.empty() || raw.size() % 5 != 0) return Refused("原始DN值影像不完整（影像数量需是5的倍数）！", true);
  } else {
    const PathList products = getFileName_RZ300_Multi(folder, ".tif");
    if (products.empty()) return Refused("未找到辐亮度影像！", true);
    int bands = 0;
    try {
      bands = GeoTiffBandCount(products.front());
    } catch (const std::exception&) {
      bands = 0;  // unreadable: refused like a wrong band count
    }
    if (bands == 3) {
      selection.channel_num = 3;
    } else if (bands == 8) {
      selection.channel_num = 5;
    } else {
      return Refused("辐亮度影像波段数量不匹配RZ300！", false);
    }
  }

  const PathList bins = getFileName(folder, ".bin");
  if (bins.empty()) return Refused("未找到校正矩阵bin文件！", false);
  if (bins.size() > 1) return Refused("存在多个校正矩阵bin文件！", false);
  if (!read_bin(bins.front())) return Refused("校正矩阵bin文件错误！", false);
  selection.NU_input_path = bins.front();

  InputFolderCheck check;
  const PathList boards = getFileName(folder, "(greyboard)_761nm.tif");
  if (boards.empty()) {
    check.needs_gray_board_consent = true;
  } else {
    selection.NU_gray_path = boards.front();
    selection.uniform_gray_path = getFileName_uniform(folder, ".tif");
  }
  check.selection = std::move(selection);
  return check;
}

}  // namespace rzcal
