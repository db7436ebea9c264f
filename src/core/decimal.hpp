#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rzcal {

// Numbers in tags and side files are read and written in the C locale whatever the process locale is:
// a decimal comma would silently corrupt calibration values.

// A finite decimal number, optionally signed and with an exponent, surrounded by nothing but ASCII
// blanks; std::nullopt for anything else (empty text, trailing junk, "inf", "nan").
std::optional<double> ParseDecimal(std::string_view text);

// Shortest text that reads back to the same double, in plain positional notation ("0.0027", never
// "2.7e-03"): some XMP readers only accept digits and a point.
std::string FormatDecimal(double value);

// A number as a message shows it: the shortest text that reads back to it, in exponent form where that is
// shorter ("1e+300"), "inf" and "nan" as they are.
std::string MessageNumber(double value);

}  // namespace rzcal
