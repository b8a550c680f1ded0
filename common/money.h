#pragma once
// Money and number formatting shared by every screen. Amounts are never converted: only the
// symbol follows the display currency.

#include <string>

namespace mvx {

// "₱" for "PHP", "$" for anything else.
std::string get_currency_symbol(const std::string& display_currency);
// 1234.5 -> "1,234.50"; decimals >= 0.
std::string format_number(double value, int decimals = 2);
// Fixed decimals without grouping, whatever the process locale: 1234.5 -> "1234.50", -0.5 -> "-0.50".
std::string format_fixed(double value, int decimals);
// $1,234.50; with a sign: $+12.30, $-4.00 (the sign between symbol and digits).
std::string format_money(double amount, const std::string& display_currency, bool with_sign = false);

}  // namespace mvx
