#pragma once

#include <string>

namespace controller {

// Appends `value` as fixed-point text with six decimals, exactly as fmt's "{:.6f}" writes it
// (the float's exact value, correctly rounded; "-0.000000" for negative values that round to 0).
void appendSixDecimals(std::string& out, float value);

}  // namespace controller
