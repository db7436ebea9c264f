#include "marking/marking_windows.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <opencv2/core/opengl.hpp>
#include <opencv2/highgui.hpp>
#include <set>
#include <string>

#include "capture/nu_matrix.hpp"
#include "core/messages.hpp"
#include "marking/marking_layout.hpp"
#include "marking/x_display.hpp"
#include "panels/panel_marking.hpp"
#include "panels/panel_measurement.hpp"

namespace rzcal {
namespace {

constexpr int kEventWaitMs = 30;
constexpr int kCloseDelayMs = 100;

// One composite window's events on their way to the marking rules.
struct Interaction {
  PanelMouseHandler* handler = nullptr;
  std::string name;
  std::function<void(const cv::Mat&)> show;  // puts an image in the window
  cv::Size shown;                 // the image in the window: the view and the instructions below it
  int view_rows = 0;              // rows of the view; the instructions' rows lie below
  std::vector<std::string> told;  // the instructions
  bool scale_to_image = false;    // the window reports widget pixels, not image pixels
  bool press_ignored = false;     // the left button went down over the instructions
  bool close = false;
  std::exception_ptr error;  // exceptions must not cross the windowing library's C callbacks
};

void ForwardMouse(int event, int x, int y, int flags, void* data) {
  auto& interaction = *static_cast<Interaction*>(data);
  if (interaction.handler == nullptr || interaction.close || interaction.error) return;
  try {
    if (interaction.scale_to_image) {
      const cv::Rect widget = cv::getWindowImageRect(interaction.name);
      if (widget.width <= 0 || widget.height <= 0) return;
      // Image pixel under the pointer: the floor, as the windowing layer computes it for plain windows.
      x = static_cast<int>(std::floor(static_cast<double>(x) * interaction.shown.width / widget.width));
      y = static_cast<int>(std::floor(static_cast<double>(y) * interaction.shown.height / widget.height));
    }
    // Over the instructions there is nothing to press or zoom, and a drag begun there is none; a drag that
    // ends there ends at the view's last row.
    if (y >= interaction.view_rows && (event == kMouseLeftDown || event == kMouseWheel)) {
      interaction.press_ignored |= event == kMouseLeftDown;
      return;
    }
    if (interaction.press_ignored) {
      if (event == kMouseLeftUp) interaction.press_ignored = false;
      if (event == kMouseLeftUp || (flags & kMouseFlagLeftButton) != 0) return;
    }
    y = std::min(y, interaction.view_rows - 1);
    const PanelMouseHandler::Response response = interaction.handler->OnMouse(event, x, y, flags);
    interaction.told = MarkingInstructions(interaction.handler->ProposalToTell());
    if (response.shown) interaction.show(WithInstructions(*response.shown, interaction.told));
    if (response.close_window) interaction.close = true;
  } catch (...) {
    interaction.error = std::current_exception();
  }
}

std::vector<std::string> Registering() { return {tr("Registering the images onto the 761 nm image ..."), ""}; }

// HighGUI draws with Qt here. Qt zooms a plain window by itself on every wheel notch, on top of the
// marking's own zoom, so the windows are OpenGL windows, which Qt does not zoom; they report the pointer
// in widget pixels, which ForwardMouse scales to the image. Where OpenGL windows cannot be made, a plain
// window serves (the operator then also sees Qt's zoom).
// An OpenGL window is drawn from a texture of its own, made in its context and deleted before it: imshow keeps
// its textures by window name for the whole process, so the next marking's window of the same name was drawn
// from a texture of the first window's dead context and stayed white.
class HighGuiWindows : public MarkingWindows {
 public:
  explicit HighGuiWindows(const MarkingHooks& hooks) : hooks_(hooks) {}
  ~HighGuiWindows() override {
    if (!open_.empty()) DestroyAll();
  }

  std::optional<std::string> Unavailable() override {
    const std::optional<ScreenSize> screen = XScreenSize();
    if (!screen) {
      const char* display = std::getenv("DISPLAY");
      return WarningWithDetail("无法打开灰板框选窗口！",
                               display == nullptr || *display == '\0'
                                   ? "no X display: DISPLAY is not set"
                                   : std::string("the X display \"") + display + "\" cannot be opened");
    }
    screen_ = cv::Size(screen->width, hooks_.screen_height.value_or(screen->height));
    return std::nullopt;
  }

  void Show(const std::string& name, const cv::Mat& composite) override {
    const cv::Mat shown = WithInstructions(composite, Registering());
    if (open_.count(name) == 0) {
      Create(name);
      const MarkingWindowPlace place = PlaceMarkingWindow(shown.size(), screen_);
      cv::resizeWindow(name, place.size.width, place.size.height);
      cv::moveWindow(name, place.position.x, place.position.y);
    }
    Draw(name, shown);
    Wait(kEventWaitMs);
  }

  void Interact(const std::string& name, PanelMouseHandler& handler) override {
    interaction_ = std::make_unique<Interaction>();
    interaction_->handler = &handler;
    interaction_->name = name;
    interaction_->show = [this, name](const cv::Mat& image) { Draw(name, image); };
    interaction_->scale_to_image = opengl_.count(name) != 0;
    interaction_->told = MarkingInstructions(handler.ProposalToTell());
    const cv::Mat opening = handler.OpeningView();
    const cv::Mat shown = WithInstructions(opening, interaction_->told);
    interaction_->view_rows = opening.rows;
    interaction_->shown = shown.size();
    Draw(name, shown);
    cv::setMouseCallback(name, ForwardMouse, interaction_.get());
    if (hooks_.waiting) hooks_.waiting(name);
    // Qt only hides a window the operator closes, so a wait without a time-out would never return.
    while (true) {
      const int key = Wait(kEventWaitMs);
      if (interaction_->error) break;
      if (interaction_->close) {
        Wait(kCloseDelayMs);
        Destroy(name);
        break;
      }
      if (key >= 0) {
        // Every key ends the group; one takes the proposal first.
        if ((key & 0xff) == kAcceptProposalKey) handler.AcceptProposal();
        break;
      }
      if (cv::getWindowProperty(name, cv::WND_PROP_VISIBLE) < 1) break;
    }
    interaction_->handler = nullptr;
    if (interaction_->error) std::rethrow_exception(interaction_->error);
  }

  void DestroyAll() override {
    while (!open_.empty()) Destroy(*open_.begin());
    cv::destroyAllWindows();
    cv::waitKey(1);
  }

 private:
  void Create(const std::string& name) {
    const int flags = cv::WINDOW_NORMAL | cv::WINDOW_GUI_NORMAL;
    try {
      cv::namedWindow(name, flags | cv::WINDOW_OPENGL);
      opengl_.insert(name);
    } catch (const cv::Exception&) {
      cv::namedWindow(name, flags);
    }
    open_.insert(name);
  }

  void Draw(const std::string& name, const cv::Mat& image) {
    if (opengl_.count(name) == 0) {
      cv::imshow(name, image);
      return;
    }
    cv::setOpenGlContext(name);
    cv::ogl::Texture2D& texture = textures_[name];
    texture.copyFrom(image, true);
    cv::setOpenGlDrawCallback(name, DrawTexture, &texture);
    cv::updateWindow(name);
  }

  void Destroy(const std::string& name) {
    if (const auto texture = textures_.find(name); texture != textures_.end()) {
      cv::setOpenGlContext(name);
      cv::setOpenGlDrawCallback(name, nullptr, nullptr);
      texture->second.release();
      textures_.erase(texture);
    }
    cv::destroyWindow(name);
    open_.erase(name);
    opengl_.erase(name);
  }

  static void DrawTexture(void* texture) { cv::ogl::render(*static_cast<const cv::ogl::Texture2D*>(texture)); }

  int Wait(int milliseconds) {
    if (hooks_.pump) hooks_.pump();
    return cv::waitKey(milliseconds);
  }

  const MarkingHooks& hooks_;
  cv::Size screen_;
  std::set<std::string> open_;
  std::set<std::string> opengl_;
  std::map<std::string, cv::ogl::Texture2D> textures_;  // the OpenGL windows' images
  std::unique_ptr<Interaction> interaction_;
};

// The finder as the hooks ask for it; an NU matrix file that cannot be read leaves the flat matrix.
PanelProposer ProposerFor(const MarkingHooks& hooks, int gray_type) {
  if (!hooks.propose) return {};
  cv::Mat nu_matrix;
  if (hooks.nu_matrix_file) {
    try {
      if (const std::optional<cv::Mat> matrix = read_bin(*hooks.nu_matrix_file)) nu_matrix = *matrix;
    } catch (const std::exception&) {
    }
  }
  std::optional<BandRows> reflectances;
  if (hooks.reflectances) reflectances = ReflectanceRows(*hooks.reflectances);
  PanelFinderOptions options;
  options.airborne = gray_type == 1;
  return FindingProposer(nu_matrix, reflectances, options);
}

}  // namespace

bool get_gray_area(int gray_type, int channel_num, PanelSet& set, std::array<int, 2>& gray_number, RunReport& report,
                   const MarkingHooks& hooks) {
  HighGuiWindows windows(hooks);
  try {
    return MarkPanelSet(gray_type, channel_num, set, gray_number, windows, report, BuildPanelComposite,
                        ProposerFor(hooks, gray_type));
  } catch (const std::exception& error) {
    report.Warning(WarningWithDetail("灰板框选未完成！", error.what()));
    return false;
  }
}

}  // namespace rzcal
