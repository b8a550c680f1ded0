#pragma once
// Number and text formatting for the executor's log lines and error texts (internal).

#include <string>
#include <vector>

namespace mvx::terminal {

// Shortest text that reads back as the same value, always with a decimal point or exponent
// (0.12, 100.0, 1e-05).
std::string format_real(double value);
// Fixed decimals: format_fixed(1.1, 5) == "1.10000".
std::string format_fixed(double value, int decimals);
// The terminal's (code, message) pair as text: (-6, 'Terminal: Authorization failed').
std::string format_error_pair(int code, const std::string& message);
std::string join(const std::vector<std::string>& items, const std::string& separator);
// ASCII case folding, as symbol names and directions are compared.

}  // namespace mvx::terminal
