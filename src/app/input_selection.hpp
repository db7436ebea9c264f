#pragma once

// The checks behind choosing an input folder, apart from any dialog: the window and the command line
// both take a folder through them, so both accept and refuse the same folders with the same words.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace rzcal {

enum class InputType {
  kRawCaptures = 1,       // raw DN images of the rig
  kRadianceProducts = 2,  // radiance products of an earlier run
};

struct InputSelection {
  std::filesystem::path tif_input_path;
  std::filesystem::path NU_input_path;
  std::optional<std::filesystem::path> NU_gray_path;     // the uniform gray-board 761 nm image
  std::vector<std::filesystem::path> uniform_gray_path;  // every uniform gray-board image
  std::optional<int> channel_num;                        // set by a radiance-product folder's band count
};

struct InputFolderCheck {
  std::optional<InputSelection> selection;  // none: refused with `warning`
  std::string warning;                      // the system's sentence of the "Warning" box
  std::string detail;                       // which file or folder, and why; shown after `warning`
  bool keeps_earlier_selection = false;     // refused at the first test: an earlier folder stays chosen
  // The folder has no uniform gray-board image: the operator must agree to go on without the uniformity
  // correction (kGrayBoardQuestion) before `selection` is taken.
  bool needs_gray_board_consent = false;
};

inline constexpr const char* kGrayBoardQuestionTitle = "文件缺失警告";
inline constexpr const char* kGrayBoardQuestion = "未找到均匀灰板影像，无法进行均匀性校正！\n\n是否继续进行后续操作？";

InputFolderCheck CheckInputFolder(const std::filesystem::path& folder, InputType type);

// One line of feedback after each choice, so the operator sees what the program took: "Input: 12 capture
// groups, 8 bands, NU matrix RZ300_NU.bin, gray-board image found", "Ground panel images: 10 images in 2
// groups", "Ground panels: 2 level(s) marked in 2 group(s)". In the operator's language.
std::string InputSummary(const InputSelection& selection, InputType type, int channel_num);
std::string PanelImagesSummary(bool ground, std::size_t images, int channel_num);
std::string MarkingSummary(bool ground, int levels, std::size_t groups);

// The kind of a folder named without saying what it holds (a session file, the command line): raw
// captures unless it holds radiance products and no raw image, as a folder of earlier products does.
InputType DetectInputType(const std::filesystem::path& folder);

}  // namespace rzcal
