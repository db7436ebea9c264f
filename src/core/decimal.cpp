/*
 * Converts between text and double with from_chars and to_chars, which ignore the locale, so the
 * decimal sign is a point under any system language. ParseDecimal accepts the whole text or
 * nothing, FormatDecimal throws for what it cannot write, and MessageNumber never fails, falling
 * back on "?".
 */
#include "core/decimal.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace rzcal {
namespace {

// Spelled out because isspace depends on the locale and is undefined for negative char values,
// such as UTF-8 bytes can be.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::optional<double> ParseDecimal(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  // from_chars takes no leading '+'; a sign must still be followed by the number itself.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that does not fit, so "1.5x" is caught by the end
  // test. It also reads "inf" and "nan", which isfinite refuses.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Fixed notation without a precision gives the fewest digits that read back as the same double,
// without an exponent: 1e-7 becomes 0.0000001.
std::string FormatDecimal(double value) {
  if (!std::isfinite(value)) throw std::invalid_argument("cannot write a non-finite number");
  std::array<char, 400> buffer;  // the longest fixed-notation double fits in about 330 characters
  const auto [end, error] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  if (error != std::errc()) throw std::invalid_argument("number too long to write");
  return std::string(buffer.data(), end);
}

std::string MessageNumber(double value) {
  std::array<char, 64> buffer;
  const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return error == std::errc() ? std::string(buffer.data(), end) : std::string("?");
}

}  // namespace rzcal
