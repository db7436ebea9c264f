// Arbitrary bytes as a session file. A file the loader refuses must say so with SessionFileError; a file
// it takes must save and load back to the same session.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz_support.hpp"
#include "session/session_file.hpp"

namespace rzcal {
namespace {

using fuzz::Check;
namespace fs = std::filesystem;

// With == a NaN would differ from itself and 0.0 would equal -0.0; comparing the bits accepts the
// first pair and tells the second apart.
bool SameBits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Paths by their exact text: two spellings of one folder would not be the same session file.
bool SamePaths(const std::vector<fs::path>& a, const std::vector<fs::path>& b) {
  // The sizes must agree first, as the loop indexes both lists by the length of `a`.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].native() != b[i].native()) return false;
  }
  return true;
}

bool SamePath(const std::optional<fs::path>& a, const std::optional<fs::path>& b) {
  // Two absent paths are equal. Once the first test holds, a present `a` means a present `b`, so
  // neither is dereferenced empty.
  return a.has_value() == b.has_value() && (!a || a->native() == b->native());
}

// Compares level by level: the whole list, each group, each slot's matrix. What is absent at one
// level must be absent in both sessions, and an empty list is not the same as no list.
bool SameHomographies(const std::optional<PanelHomographies>& a, const std::optional<PanelHomographies>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->size() != b->size()) return false;
  for (std::size_t g = 0; g < a->size(); ++g) {
    if ((*a)[g].size() != (*b)[g].size()) return false;
    for (std::size_t s = 0; s < (*a)[g].size(); ++s) {
      const std::optional<cv::Matx33d>& x = (*a)[g][s];
      const std::optional<cv::Matx33d>& y = (*b)[g][s];
      if (x.has_value() != y.has_value()) return false;
      // Both are empty here, which counts as equal.
      if (!x) continue;
      for (int i = 0; i < 9; ++i) {
        if (!SameBits(x->val[i], y->val[i])) return false;
      }
    }
  }
  return true;
}

bool SamePanelSet(const PanelSet& a, const PanelSet& b) {
  return SamePaths(a.images, b.images) && a.gray_area == b.gray_area &&
         SameHomographies(a.homographies, b.homographies);
}

bool SameReflectances(const std::optional<ReflectanceTable>& a, const std::optional<ReflectanceTable>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->f_all.size() != b->f_all.size()) return false;
  for (std::size_t r = 0; r < a->f_all.size(); ++r) {
    if (a->f_all[r].size() != b->f_all[r].size()) return false;
    for (std::size_t k = 0; k < a->f_all[r].size(); ++k) {
      // The value alone is not enough: a set entry and a never-set one can hold the same number.
      if (!SameBits(a->f_all[r][k].value, b->f_all[r][k].value) ||
          a->f_all[r][k].never_set != b->f_all[r][k].never_set) {
        return false;
      }
    }
  }
  return true;
}

// One check per part, so that the crash message names what was lost; Fail does not return, so the
// first difference ends the run.
void CheckSameSession(const SessionFile& a, const SessionFile& b) {
  Check(SamePath(a.input_folder, b.input_folder), "input_folder loads back");
  Check(SamePath(a.output_folder, b.output_folder), "output_folder loads back");
  Check(a.bands == b.bands && a.reflectance == b.reflectance && a.sif == b.sif, "bands and options load back");
  Check(SamePanelSet(a.ground, b.ground), "the ground panel set loads back");
  Check(SamePanelSet(a.airborne, b.airborne), "the airborne panel set loads back");
  Check(a.gray_number == b.gray_number, "gray_number loads back");
  Check(SameReflectances(a.f_all, b.f_all), "f_all loads back");
}

}  // namespace
}  // namespace rzcal

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace rzcal;
  static const fs::path path = fuzz::ScratchFolder() / "session.json";
  static const fs::path copy = fuzz::ScratchFolder() / "saved.json";
  fuzz::WriteFile(path, fuzz::Bytes(data, size));
  LoadedSessionFile loaded;
  // Only SessionFileError counts as a refusal; another exception leaves the target uncaught, which
  // libFuzzer records as a crash.
  try {
    loaded = LoadSessionFile(path);
  } catch (const SessionFileError& error) {
    fuzz::Check(std::string(error.what()).starts_with(path.string() + ": "), "the refusal names the file");
    return 0;
  }
  // Saved beside it, so that paths relative to the file's folder stay relative.
  try {
    SaveSessionFile(loaded.session, copy);
  } catch (const SessionFileError& error) {
    fuzz::Fail(std::string("a session that loads can be saved, not: ") + error.what());
  }
  // Outside any try block, so a refusal of the file just saved also ends the run as a crash.
  const LoadedSessionFile again = LoadSessionFile(copy);
  // Warnings from the first load are let pass, since arbitrary input may well hold unknown keys;
  // only the saved copy must have none.
  fuzz::Check(again.warnings.empty(), "a saved session has no unknown keys");
  CheckSameSession(again.session, loaded.session);
  return 0;
}
