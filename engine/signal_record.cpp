/*
 * Reads single values out of loosely shaped signal records and puts a default in place of what is
 * missing or of the wrong kind. Most readers go through signal_field, which treats a missing key,
 * a null and a record that is not an object alike. The ranking at the end reads the confidence
 * directly, because there a null and a missing key count differently.
 */
#include "engine/signal_record.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "common/text.h"

namespace mvx::engine {

namespace {}  // namespace

// The pointer leads into the record itself, so it must not be used after the record is changed or
// destroyed.
const SignalRecord* signal_field(const SignalRecord& record, const char* key) {
    if (!record.is_object()) return nullptr;
    auto it = record.find(key);
    if (it == record.end() || it->is_null()) return nullptr;
    return &*it;
}

std::string signal_text(const SignalRecord& record, const char* key, const std::string& def) {
    const SignalRecord* v = signal_field(record, key);
    if (!v) return def;
    if (v->is_string()) return v->get<std::string>();
    // Other kinds become their JSON text, such as 3 to "3"; strings are returned above because
    // dump would put quotes round them.
    return v->dump();
}

std::string signal_symbol(const SignalRecord& record) { return signal_text(record, "symbol", ""); }

std::string signal_direction(const SignalRecord& record) {
    if (signal_field(record, "direction")) return signal_text(record, "direction", "BUY");
    return signal_text(record, "signal", "BUY");
}

// Prefers the opposite field to signal_direction: with direction BUY and signal SELL this gives
// SELL and the other BUY. Only this one upper-cases.
std::string signal_filter_direction(const SignalRecord& record) {
    if (signal_field(record, "signal")) return to_upper(signal_text(record, "signal", "BUY"));
    return to_upper(signal_text(record, "direction", "BUY"));
}

std::string signal_source(const SignalRecord& record) { return signal_text(record, "source", "api"); }

bool is_manual_kind(const std::string& source) { return source == "manual" || source == "grid"; }

std::optional<std::string> signal_grade(const SignalRecord& record) {
    // Keeps a record without a grade apart from one whose grade is an empty text.
    if (!signal_field(record, "grade")) return std::nullopt;
    return signal_text(record, "grade", "");
}

std::optional<double> to_number(const SignalRecord& value) {
    double d = 0.0;
    if (value.is_number()) {
        d = value.get<double>();
    } else if (value.is_string()) {
        auto parsed = parse_decimal(value.get_ref<const std::string&>());
        if (!parsed) return std::nullopt;
        d = *parsed;
    } else {
        return std::nullopt;
    }
    // Infinities and NaN are dropped, so a returned value is finite.
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

double signal_entry_price(const SignalRecord& record) {
    const SignalRecord* v = signal_field(record, "entry_price");
    if (!v) return 0.0;
    return to_number(*v).value_or(0.0);
}

double signal_lot_confidence(const SignalRecord& record) {
    const SignalRecord* v = signal_field(record, "confidence");
    if (!v || !v->is_number()) return 0.5;
    double c = v->get<double>();
    if (!std::isfinite(c)) return 0.5;
    // Values above 1 are read as percentages: 80 gives 0.8, while 1 stays 1.0. A text such as "80"
    // has already given 0.5 above.
    return c > 1.0 ? c / 100.0 : c;
}

SignalRecord signal_value_or_null(const SignalRecord& record, const char* key) {
    if (!record.is_object()) return nullptr;
    auto it = record.find(key);
    return it == record.end() ? SignalRecord(nullptr) : *it;
}

namespace {

// 2 for numbers, 1 for texts, 0 for any other kind.
int confidence_kind(const SignalRecord& v) {
    if (v.is_number()) return 2;
    if (v.is_boolean()) return 2;
    if (v.is_string()) return 1;
    return 0;
}

SignalRecord ranking_confidence(const SignalRecord& record) {
    if (!record.is_object()) return 0;
    auto it = record.find("confidence");
    // A missing confidence ranks as the number 0, but an explicit null stays null and ranks below
    // numbers and texts.
    return it == record.end() ? SignalRecord(0) : *it;
}

double kind_number(const SignalRecord& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    return v.get<double>();
}

}  // namespace

bool confidence_ranks_above(const SignalRecord& a, const SignalRecord& b) {
    SignalRecord ca = ranking_confidence(a), cb = ranking_confidence(b);
    int ka = confidence_kind(ca), kb = confidence_kind(cb);
    // The kind decides before the value, so the number 1 ranks above the text "99".
    if (ka != kb) return ka > kb;
    if (ka == 2) {
        double da = kind_number(ca), db = kind_number(cb);
        if (std::isnan(da) || std::isnan(db)) return false;
        return da > db;
    }
    // Texts compare character by character, so "9" ranks above "80".
    if (ka == 1) return ca.get<std::string>() > cb.get<std::string>();
    return false;
}

}  // namespace mvx::engine
