#pragma once
// Text that comes from outside (a service answer, a settings file, a pasted value): numbers in
// plain decimal notation only, and UTF-8 that is always valid.

#include <optional>
#include <string>
#include <string_view>

namespace mvx {

// A number written in decimal notation ("12", "-0.5", "1.2e3"), surrounding blanks allowed;
// nullopt for anything else: hexadecimal ("0x10"), "inf", "nan", an empty text, or a value beyond
// the range of a double.
std::optional<double> parse_decimal(std::string_view text);

// The text with every byte that is not part of a well-formed UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// ASCII case folding; bytes outside ASCII are kept as they are.
std::string to_upper(std::string text);
std::string to_lower(std::string text);
// The text without surrounding blanks (space, tab, line breaks, vertical tab, form feed).
std::string trim(std::string_view text);

// Whether the text holds a control character (below 0x20, or 0x7F).
bool has_control_character(std::string_view text);

}  // namespace mvx
