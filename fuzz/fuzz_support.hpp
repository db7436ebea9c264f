#pragma once

// What the fuzz targets share: one scratch folder per process for the files the readers under test
// take, and the way a broken property is reported: a message and abort(), which libFuzzer records as a
// crash with the input that caused it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace rzcal::fuzz {

// A fresh folder under the system's temporary folder, made on first use and removed at exit.
const std::filesystem::path& ScratchFolder();

// Replaces `path` with exactly `bytes`; aborts when it cannot (the scratch folder must stay writable).
void WriteFile(const std::filesystem::path& path, std::string_view bytes);
std::string ReadFile(const std::filesystem::path& path);

inline std::string_view Bytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] void Fail(const std::string& property);
inline void Check(bool holds, const std::string& property) {
  if (!holds) Fail(property);
}

}  // namespace rzcal::fuzz
