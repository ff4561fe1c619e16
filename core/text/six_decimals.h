#pragma once

#include <string>

namespace text {

// A 32-bit float as "%f" prints it: fixed-point text with six decimals, the float's exact value
// correctly rounded ("-0.000000" for negative values that round to 0), and "NaN", "+Inf" or "-Inf"
// for the values that are not finite. The same text as fmt's "{:.6f}" for every finite value.
void appendSixDecimals(std::string& out, float value);
std::string sixDecimals(float value);

}  // namespace text
