#pragma once

// A session file: the JSON record of what an operator chose and marked (input folder, band count, panel
// images, rectangles, homographies, reflectances), so that `rzcal run --session FILE` repeats the run
// without a window. The one reader and writer of the format: the run, the window's session, the marking
// command and the simulator all go through it.

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "panels/panel_set.hpp"
#include "panels/reflectance_table.hpp"

namespace rzcal {

// Paths are absolute once loaded: a relative path in the file is taken against the file's own folder,
// so a session folder can be moved or copied whole.
struct SessionFile {
  std::optional<std::filesystem::path> input_folder;
  std::optional<std::filesystem::path> output_folder;
  std::optional<int> bands;              // 3 or 8
  std::optional<bool> reflectance;       // reflectance products wanted
  std::optional<bool> sif;               // the irradiance workbook and SIF images wanted
  PanelSet ground;                       // keys ground_panel_images, ground_gray_area, ground_homographies
  PanelSet airborne;                     // keys airborne_panel_images, fly_gray_area, airborne_homographies
  std::array<int, 2> gray_number{0, 0};  // levels marked: ground, airborne; 0 to gray_number_max
  std::optional<ReflectanceTable> f_all;
};

// A session file that cannot be read or holds a key of the wrong shape. The message names the file and,
// for a key, the key, the index within it and what was expected there.
class SessionFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct LoadedSessionFile {
  SessionFile session;
  std::vector<std::string> warnings;  // one per key this program does not know, in the file's order
};

// Every key may be missing. Keys of other tools are ignored with a warning; a key of the wrong shape, a
// file that is not JSON or whose top level is not an object throws SessionFileError.
LoadedSessionFile LoadSessionFile(const std::filesystem::path& path);

// Writes the keys that are set (paths under the file's folder relative to it, others absolute; an entry
// of f_all never set as the integer 0), replacing the file only when complete. Throws SessionFileError
// for a session that LoadSessionFile would refuse, before anything is written, and OutputError when the
// file cannot be written.
// Writers of one file wait for each other (an advisory lock), so none replaces a file another is writing.
void SaveSessionFile(const SessionFile& session, const std::filesystem::path& path);

// Reads the file, lets `change` change what it holds and writes it back, all under the file's lock: two
// processes that each change a part of one session (one panel set each) keep both changes. Throws as
// LoadSessionFile and SaveSessionFile do.
void UpdateSessionFile(const std::filesystem::path& path, const std::function<void(SessionFile&)>& change);

}  // namespace rzcal
