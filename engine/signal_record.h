#pragma once
// Reading the fields of a signal record. A record is an open JSON object: fields this program does
// not know are carried along untouched, and every consumer applies its own defaults and aliases.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace mvx::engine {

using SignalRecord = nlohmann::ordered_json;

// The field when it is present and not null.
const SignalRecord* signal_field(const SignalRecord& record, const char* key);

// A text field; absent or null gives the default, a non-text value its JSON text.
std::string signal_text(const SignalRecord& record, const char* key, const std::string& def);

std::string signal_symbol(const SignalRecord& record);  // "" when absent
// The direction as execution and the cycle logs read it: `direction`, else `signal`, else "BUY".
std::string signal_direction(const SignalRecord& record);
// The direction as the external loss filter reads it: `signal`, else `direction`, else "BUY",
// upper-cased.
std::string signal_filter_direction(const SignalRecord& record);
std::string signal_source(const SignalRecord& record);  // "api" when absent
// "manual" and "grid" records take the manual path through filtering and execution.
bool is_manual_kind(const std::string& source);
std::optional<std::string> signal_grade(const SignalRecord& record);

// A real number from a number or from numeric text (surrounding blanks allowed); nullopt for
// anything else, text that does not convert and values that are not finite.
std::optional<double> to_number(const SignalRecord& value);
// `entry_price` as the engine reads it: 0 when absent, empty or not a number.
double signal_entry_price(const SignalRecord& record);
// `confidence` as the lot sizing reads it: only a real number counts (numeric text does not);
// a value above 1 is a percentage; 0.5 otherwise.
double signal_lot_confidence(const SignalRecord& record);

// Ranking for execution compares `confidence` as delivered (0 when absent): true when a ranks
// strictly above b. Numbers compare by value, texts as texts; a number ranks above a text, a text
// above any other kind of value.
bool confidence_ranks_above(const SignalRecord& a, const SignalRecord& b);

// The record's value of a field, or null.
SignalRecord signal_value_or_null(const SignalRecord& record, const char* key);

}  // namespace mvx::engine
