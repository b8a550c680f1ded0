#pragma once
// How the engine writes numbers into its log lines.

#include <string>

namespace mvx::engine {

// The shortest text that reads back as the same double, always with a decimal point or an
// exponent: 0.05 -> "0.05", 2.0 -> "2.0", 1.1001 -> "1.1001", 1e-05 -> "1e-05".
std::string number_text(double value);

// A fraction as a whole percentage: 0.8 -> "80%", 0.755 -> "76%".
std::string whole_percent(double fraction);

// Fixed decimals without grouping: fixed_text(1.1, 5) -> "1.10000".
std::string fixed_text(double value, int decimals);

}  // namespace mvx::engine
