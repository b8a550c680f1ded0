#pragma once
// Fixed market rules applied to every signal: the largest acceptable spread per symbol and the
// trading hours of each kind of market.

#include <map>
#include <set>
#include <string>
#include <vector>

namespace mvx::engine {

// Largest acceptable spread per symbol, in points; "DEFAULT" covers every other symbol.
extern const std::map<std::string, int> SPREAD_THRESHOLDS;

// The table key for a symbol: upper-cased, at most one broker suffix removed, USTECH read as USTEC.
std::string spread_lookup_name(const std::string& symbol);
// The largest acceptable spread for a symbol.
int max_spread_for(const std::string& symbol);

// Base symbol for matching positions across broker names: like the spread lookup name, but the
// suffix list also knows a bare ".".
std::string base_symbol(const std::string& symbol);

// New York time is read in "US/Eastern", or under that zone's canonical name "America/New_York"
// where the time-zone database no longer carries the old alias.
extern const std::vector<std::string> US_EASTERN_ZONE_NAMES;
// The first of the names the time-zone database knows; empty when it knows none of them.
std::string first_known_time_zone(const std::vector<std::string>& names);

// Trading hours by market category, read from the process clock.
class MarketHoursChecker {
public:
    static const std::set<std::string> CRYPTO_SYMBOLS;
    static const std::set<std::string> METAL_SYMBOLS;
    static const std::set<std::string> OIL_SYMBOLS;
    static const std::set<std::string> US_INDICES;
    static const std::set<std::string> EU_INDICES;

    // "crypto", "metals", "oil", "us_indices", "eu_indices", "forex" or "stocks".
    static std::string get_symbol_category(const std::string& symbol);
    // Sunday 22:00 UTC to Friday 21:00 UTC.
    static bool is_forex_open();
    // Weekdays 09:30 to 16:00 New York time.
    static bool is_us_stock_open();
    // Weekdays 07:00 to 17:00 UTC.
    static bool is_eu_open();
    static bool is_market_open(const std::string& symbol);
};

}  // namespace mvx::engine
