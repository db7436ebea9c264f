/*
 * Gives the fuzz targets whole-file reads and writes and one folder to keep those files in. Each
 * failure tested here goes to Fail, which ends the process instead of throwing, so callers have no
 * error path to handle.
 */
#include "fuzz_support.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

namespace rzcal::fuzz {

namespace fs = std::filesystem;

const fs::path& ScratchFolder() {
  static const fs::path folder = [] {
    std::string pattern = (fs::temp_directory_path() / "rzcal-fuzz-XXXXXX").string();
    // mkdtemp overwrites the six X's in place, so afterwards `pattern` holds the real folder name.
    if (::mkdtemp(pattern.data()) == nullptr) Fail("cannot make a scratch folder under " + pattern);
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(ScratchFolder(), ignored);
    });
    return fs::path(pattern);
  }();
  return folder;
}

void WriteFile(const fs::path& path, std::string_view bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open, write or flush leaves the stream failed, so this one test covers all three.
  if (!file.flush()) Fail("cannot write the scratch file " + path.string());
}

std::string ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) Fail("cannot read the scratch file " + path.string());
  return std::string(std::istreambuf_iterator<char>(file), {});
}

void Fail(const std::string& property) {
  std::fprintf(stderr, "\n==rzcal fuzz== property broken: %s\n", property.c_str());
  std::fflush(stderr);
  // abort() runs no atexit handlers, so the scratch folder stays on disk after a broken property.
  std::abort();
}

}  // namespace rzcal::fuzz
