/*
 * Hashes what a result depends on into a file name, and loads or stores that result as one opaque
 * block of bytes. The name is built by adding bytes in a fixed order and then finishing the digest
 * once. Reading and writing share no state with the hashing and leave the content of an entry to
 * the caller.
 */
#include "registration/kept_entries.hpp"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "core/partial_file.hpp"

namespace rzcal {

EntryName::EntryName() : context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
  if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
}

// Only the bytes count, not where one call ends: "ab" then "c" gives the same name as "a" then
// "bc", so parts of varying length need their length added too.
void EntryName::Add(const void* bytes, std::size_t size) { EVP_DigestUpdate(context_.get(), bytes, size); }

void EntryName::AddPlane(const cv::Mat& plane) {
  // Hashed ahead of the samples, so a 2x3 and a 3x2 plane holding the same bytes get different
  // names.
  const std::int32_t shape[3] = {plane.type(), plane.rows, plane.cols};
  Add(shape, sizeof shape);
  const std::size_t row_bytes = static_cast<std::size_t>(plane.cols) * plane.elemSize();
  for (int row = 0; row < plane.rows; ++row) Add(plane.ptr(row), row_bytes);
}

std::string EntryName::Hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Finishes the context, so nothing can be added and no second name taken afterwards.
  EVP_DigestFinal_ex(context_.get(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: byte 0xa7 becomes "a7", and the 32 digest bytes give 64 characters.
    name.push_back(kHex[digest[i] >> 4]);
    name.push_back(kHex[digest[i] & 15]);
  }
  return name;
}

std::optional<std::string> ReadKeptEntry(const std::filesystem::path& entry) {
  // One read of the whole file: a stream iterator takes it character by character. The size is the open
  // file's own, so an entry renamed into place meanwhile is never read half of one and half the other.
  std::ifstream in(entry, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  const std::streamoff size = in.tellg();
  if (size < 0) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.seekg(0);
  if (!in.read(bytes.data(), size)) return std::nullopt;
  return bytes;
}

bool WriteKeptEntry(const std::filesystem::path& entry, const std::string& bytes) {
  try {
    std::filesystem::create_directories(entry.parent_path());
    PartialFile file(entry);
    {
      std::ofstream out(file.path(), std::ios::binary);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      // Closing flushes the buffer, so a disk that fills up only now still shows in the check
      // below, before Commit.
      out.close();
      if (!out) return false;
    }
    file.Commit();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

const std::optional<std::filesystem::path>& FeatureFolderFromEnvironment() {
  static const std::optional<std::filesystem::path> folder = []() -> std::optional<std::filesystem::path> {
    const char* value = std::getenv("RZCAL_FEATURE_CACHE");
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::filesystem::path(value);
  }();
  return folder;
}

}  // namespace rzcal
