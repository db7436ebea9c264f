#include "marking/marking_layout.hpp"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <opencv2/freetype.hpp>
#include <opencv2/imgproc.hpp>

#include "core/messages.hpp"

namespace rzcal {
namespace {

const cv::Scalar kMagenta(255, 0, 255);
const cv::Scalar kWhite(255, 255, 255);

// Text beyond ASCII (the instructions in Chinese) drawn with a CJK face that fontconfig finds; OpenCV's
// own fonts have Latin letters only. None when no such face is installed.
cv::Ptr<cv::freetype::FreeType2> WideTextFont() {
  static const cv::Ptr<cv::freetype::FreeType2> font = []() -> cv::Ptr<cv::freetype::FreeType2> {
    FcInit();
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(":lang=zh-cn"));
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcPatternDestroy(pattern);
    if (match == nullptr) return nullptr;
    FcChar8* file = nullptr;
    int index = 0;
    std::string path;
    if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) path = reinterpret_cast<const char*>(file);
    FcPatternGetInteger(match, FC_INDEX, 0, &index);
    FcPatternDestroy(match);
    if (path.empty()) return nullptr;
    try {
      cv::Ptr<cv::freetype::FreeType2> loaded = cv::freetype::createFreeType2();
      loaded->loadFontData(path, index);
      return loaded;
    } catch (const cv::Exception&) {
      return nullptr;
    }
  }();
  return font;
}

bool IsAscii(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::vector<std::string> MarkingInstructions(const std::optional<PanelProposal>& proposal) {
  std::vector<std::string> lines = {
      tr("Drag over panel 1, then panel 2, in the first image (750nm). Drag in another image to correct its "
         "rectangle."),
      tr("Wheel: zoom. Any key: end this group.")};
  if (proposal && proposal->found()) {
    lines.back() += " " + Fill(proposal->levels.size() == 1
                                   ? tr("Key {0}: accept the proposal (magenta, {1} panel) and end the group.")
                                   : tr("Key {0}: accept the proposal (magenta, {1} panels) and end the group."),
                               {std::string(1, kAcceptProposalKey), std::to_string(proposal->levels.size())});
  } else if (proposal) {
    lines.push_back(Fill(tr("No proposal: {0}"), {proposal->refusal}));
  }
  return lines;
}

cv::Mat WithInstructions(const cv::Mat& view, const std::vector<std::string>& lines) {
  constexpr int kFont = cv::FONT_HERSHEY_SIMPLEX;
  constexpr int kLineHeight = 56;
  constexpr int kLeft = 12;
  // As large as fits the width: the window is shown at about 0.4 of the image's size.
  // A wide-text face draws at a pixel height: that of the Latin font at scale 1, 30 px, times the scale.
  constexpr int kWideHeight = 30;
  const cv::Ptr<cv::freetype::FreeType2> wide = WideTextFont();
  const auto wide_line = [&](const std::string& line) { return wide && !IsAscii(line); };
  double scale = 1.5;
  for (const std::string& line : lines) {
    int baseline = 0;
    const cv::Size size = wide_line(line) ? wide->getTextSize(line, kWideHeight, -1, &baseline)
                                          : cv::getTextSize(line, kFont, 1.0, 2, &baseline);
    if (size.width > 0) scale = std::min(scale, (view.cols - 2.0 * kLeft) / size.width);
  }
  // Always room for three lines: the window keeps the shape it was given when it opened.
  constexpr std::size_t kLines = 3;
  cv::Mat strip(kLineHeight * static_cast<int>(kLines) + 16, view.cols, view.type(), cv::Scalar::all(0));
  for (std::size_t i = 0; i < lines.size() && i < kLines; ++i) {
    const cv::Point origin(kLeft, kLineHeight * static_cast<int>(i + 1));
    const cv::Scalar colour = i == 2 ? kMagenta : kWhite;
    if (wide_line(lines[i])) {
      wide->putText(strip, lines[i], origin, static_cast<int>(kWideHeight * scale), colour, -1, cv::LINE_AA, true);
    } else {
      cv::putText(strip, lines[i], origin, kFont, scale, colour, 2, cv::LINE_AA);
    }
  }
  cv::Mat shown;
  cv::vconcat(view, strip, shown);
  return shown;
}

MarkingWindowPlace PlaceMarkingWindow(const cv::Size& shown, const cv::Size& screen) {
  // Room for a window frame at each side, a title bar and a desktop panel.
  constexpr int kSideRoom = 16;
  constexpr int kTitleRoom = 40;
  constexpr int kPanelRoom = 48;
  const double scale = std::min({1.0, (screen.width - 2.0 * kSideRoom) / shown.width,
                                 (screen.height - static_cast<double>(kTitleRoom + kPanelRoom)) / shown.height});
  const cv::Size size(static_cast<int>(shown.width * scale), static_cast<int>(shown.height * scale));
  const int x = std::max(0, (screen.width - size.width) / 2);
  const int y = std::max(kTitleRoom, (screen.height - kPanelRoom - size.height + kTitleRoom) / 2);
  return {size, {x, y}};
}

}  // namespace rzcal
