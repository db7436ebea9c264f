// Arbitrary bytes as "gray_reflectance.log". A file the loader takes without a warning must save and load
// back to the same values, bit for bit; saving over a file keeps a malformed one, byte for byte, aside.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz_support.hpp"
#include "panels/reflectance_table.hpp"

namespace rzcal {
namespace {

using fuzz::Check;
namespace fs = std::filesystem;

// `with_flags`: never-set entries must match too; a file's entries are all set, even its zeros.
bool SameTable(const ReflectanceTable& a, const ReflectanceTable& b, bool with_flags = true) {
  if (a.f_all.size() != b.f_all.size()) return false;
  for (std::size_t r = 0; r < a.f_all.size(); ++r) {
    if (a.f_all[r].size() != b.f_all[r].size()) return false;
    for (std::size_t k = 0; k < a.f_all[r].size(); ++k) {
      const ReflectanceEntry& x = a.f_all[r][k];
      const ReflectanceEntry& y = b.f_all[r][k];
      if (std::bit_cast<std::uint64_t>(x.value) != std::bit_cast<std::uint64_t>(y.value) ||
          (with_flags && x.never_set != y.never_set)) {
        return false;
      }
    }
  }
  return true;
}

void RoundTrip(const LoadedReflectanceTable& loaded, const fs::path& copy) {
  SaveReflectanceTable(loaded.table, copy);
  const LoadedReflectanceTable again = LoadReflectanceTable(copy);
  Check(again.warning.empty() && again.read, "a saved table loads without a warning");
  Check(SameTable(again.table, loaded.table), "a table loads back as it was saved");
}

void SaveOver(const fs::path& path, std::string_view bytes, bool malformed) {
  const std::optional<fs::path> aside = SaveReflectanceTableKeepingMalformed(DefaultReflectanceTable(), path);
  Check(aside.has_value() == malformed, "a file is set aside exactly when it is malformed");
  if (aside) {
    Check(fuzz::ReadFile(*aside) == bytes, "a malformed file is set aside byte for byte");
    fs::remove(*aside);
  }
  const LoadedReflectanceTable saved = LoadReflectanceTable(path);
  Check(saved.read && SameTable(saved.table, DefaultReflectanceTable(), false), "the saved table replaces it");
}

}  // namespace
}  // namespace rzcal

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace rzcal;
  static const fs::path path = fuzz::ScratchFolder() / kReflectanceFileName;
  static const fs::path copy = fuzz::ScratchFolder() / "saved" / kReflectanceFileName;
  const std::string_view bytes = fuzz::Bytes(data, size);
  fuzz::WriteFile(path, bytes);
  const LoadedReflectanceTable loaded = LoadReflectanceTable(path);
  fuzz::Check(loaded.read == loaded.warning.empty(), "a table is the file's exactly when there is no warning");
  if (!loaded.read) {
    fuzz::Check(SameTable(loaded.table, DefaultReflectanceTable()), "a malformed file gives the default table");
    fuzz::Check(loaded.warning.find(path.string()) != std::string::npos, "the warning names the file");
  } else {
    RoundTrip(loaded, copy);
  }
  SaveOver(path, bytes, !loaded.read);
  return 0;
}
