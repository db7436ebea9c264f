#pragma once

// Random numbers for synthetic data as pure functions of a seed and integer coordinates: the same seed
// gives the same flight on every machine, whatever order or thread computes it.

#include <cstdint>

namespace rzcal {

// Uniform in (0, 1).
inline double UniformDraw(std::uint64_t seed, std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  std::uint64_t z = seed * 0x9E3779B97F4A7C15ull ^ (a + 1) * 0xBF58476D1CE4E5B9ull ^ (b + 7) * 0x94D049BB133111EBull ^
                    (c + 13) * 0xD6E8FEB86659FD93ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return (static_cast<double>(z >> 11) + 0.5) * 0x1.0p-53;
}

// Uniform in (-1, 1).
inline double CentredDraw(std::uint64_t seed, std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  return 2 * UniformDraw(seed, a, b, c) - 1;
}

}  // namespace rzcal
