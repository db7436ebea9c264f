/*
 * Pins down which texts ParseDecimal accepts, that FormatDecimal's output reads back exactly and
 * without an exponent, and that neither depends on the process locale.
 */
#include "core/decimal.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <limits>

namespace rzcal {
namespace {

TEST(ParseDecimal, AcceptsPlainAndExponentForms) {
  EXPECT_EQ(ParseDecimal("0.0027"), 0.0027);
  EXPECT_EQ(ParseDecimal(" -12.5 "), -12.5);
  EXPECT_EQ(ParseDecimal("+3"), 3);
  EXPECT_EQ(ParseDecimal(".5"), 0.5);
  EXPECT_EQ(ParseDecimal("1e-3"), 0.001);
}

TEST(ParseDecimal, RefusesEverythingElse) {
  // "+-1" and "++1" guard the special handling of a leading plus; "0x10" reads as 0 and is refused
  // for the "x10" left over.
  for (const char* text : {"", " ", "1,5", "12abc", "nan", "inf", "+-1", "++1", "0x10", "1 2", "-"}) {
    EXPECT_EQ(ParseDecimal(text), std::nullopt) << '"' << text << '"';
  }
}

TEST(FormatDecimal, RoundTripsInPositionalNotation) {
  // 0.1 + 0.2 needs 17 significant digits to survive the round trip, and min(), about 2.2e-308,
  // produces hundreds of zeros after the point.
  for (const double value : {0.0027, -0.125, 1e-9, 123456789.0, 0.1 + 0.2, std::numeric_limits<double>::min()}) {
    const std::string text = FormatDecimal(value);
    EXPECT_EQ(text.find('e'), std::string::npos) << text;
    EXPECT_EQ(ParseDecimal(text), value) << text;
  }
  EXPECT_EQ(FormatDecimal(16), "16");
  EXPECT_THROW(FormatDecimal(std::numeric_limits<double>::quiet_NaN()), std::invalid_argument);
}

TEST(Decimal, IgnoresTheProcessLocale) {
  // A locale with a decimal comma, where the machine has one; the C locale otherwise.
  const char* previous = std::setlocale(LC_ALL, nullptr);
  // Copied because a later setlocale call may overwrite the string that previous points to.
  const std::string restore = previous ? previous : "C";
  const bool comma_locale = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  EXPECT_EQ(ParseDecimal("2.5"), 2.5);
  EXPECT_EQ(ParseDecimal("2,5"), std::nullopt);
  EXPECT_EQ(FormatDecimal(2.5), "2.5");
  std::setlocale(LC_ALL, restore.c_str());
  // The skip comes last, after the locale is restored, so the expectations above run on every
  // machine, if only in the C locale.
  if (!comma_locale) GTEST_SKIP() << "de_DE.UTF-8 locale not installed";
}

}  // namespace
}  // namespace rzcal
