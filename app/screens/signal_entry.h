#pragma once
// The arithmetic and the checks of the manual and grid signal entry dialogs, apart from their
// widgets: the symbol lists, the pip size of a symbol, the price hints, the live ratio panel and
// the grid's levels and preview, and the records each dialog makes when accepted. Prices are read
// from the typed text as plain decimal numbers only ("nan", "inf" and hexadecimal do not read).

#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "engine/signal_record.h"

namespace mvx::app {

using engine::SignalRecord;

extern const std::vector<std::string> FOREX_PAIRS;
extern const std::vector<std::string> METALS;
extern const std::vector<std::string> INDICES;
extern const std::vector<std::string> CRYPTO;
// The four groups in this order: the symbols both dialogs offer.
std::vector<std::string> entry_symbols();
extern const std::vector<std::string> SIGNAL_GRADES;  // "A+" ... "C"
extern const std::vector<std::string> ENTRY_TIMEFRAMES;
inline constexpr const char* DEFAULT_GRADE = "B+";
inline constexpr const char* DEFAULT_TIMEFRAME = "M5";

// Pip size of a symbol (upper-cased, first matching rule): JPY 0.01, gold 0.1, crypto and the
// US indices 1.0, anything else 0.0001.
double get_pip_value(const std::string& symbol);
// Pips per price unit, the reciprocal of the pip size.
double pip_multiplier(const std::string& symbol);

struct PriceHints {
    std::string entry, stop_loss, take_profit;
};
PriceHints price_hints(const std::string& symbol);

// A typed price: nullopt when the text does not read as a number; an empty text reads as
// `empty_value` when given, else does not read.
std::optional<double> read_price(const std::string& text, std::optional<double> empty_value = std::nullopt);

// The manual dialog's ratio panel for the current inputs.
struct RatioPanel {
    bool shown = false;  // false: "--" in both texts
    double ratio = 0.0;
    double sl_pips = 0.0;
    double tp_pips = 0.0;
    std::string ratio_text() const;     // "Risk:Reward Ratio: 1:1.67" or "Risk:Reward Ratio: --"
    std::string distance_text() const;  // "SL: 30.0 pips | TP: 50.0 pips" or "SL: -- pips | TP: -- pips"
};
RatioPanel ratio_panel(const std::string& symbol, const std::string& entry, const std::string& stop_loss,
                       const std::string& take_profit);

struct ManualEntry {
    std::string symbol;
    std::string direction = "BUY";
    std::string entry, stop_loss, take_profit;  // as typed
    int confidence = 75;                        // slider, 50 to 100
    std::string grade = DEFAULT_GRADE;
    std::string timeframe = DEFAULT_TIMEFRAME;
};

// A record, or the text of the first rule it breaks.
struct EntryResult {
    std::vector<SignalRecord> records;
    std::string error;
};
EntryResult build_manual_signal(const ManualEntry& entry, SystemTime now);

enum class TpMode { Same, Scaled, Custom };
extern const std::vector<std::string> TP_MODE_NAMES;  // in the order of TpMode

struct GridEntry {
    std::string symbol;
    std::string direction = "BUY";
    std::string base_entry, stop_loss, take_profit;  // as typed
    int count = 3;                                   // 2 to 10
    int spacing_pips = 50;                           // 5 to 500
    TpMode tp_mode = TpMode::Same;
    std::string grade = DEFAULT_GRADE;
};

struct GridLevel {
    double entry = 0.0;
    double stop_loss = 0.0;
    double take_profit = 0.0;
};
std::vector<GridLevel> grid_levels(const GridEntry& grid, double base, double stop_loss, double take_profit);

// The preview box's text: one line per level, or the hint for a missing base entry, or the note
// that a field does not read.
std::string grid_preview(const GridEntry& grid);
// The records of "Create {n} Entries", or "Invalid input values: " and why a field does not read.
EntryResult build_grid_signals(const GridEntry& grid, SystemTime now);

// abs(entry - take profit) / abs(entry - stop loss), 0 when the stop distance is 0.
double reward_ratio(double entry, double stop_loss, double take_profit);

}  // namespace mvx::app
