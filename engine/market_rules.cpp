/*
 * Turns a symbol name into its spread limit, its comparison name, or a yes or no on whether its
 * market is open now. The first two both come from strip_one_suffix and differ only in their
 * suffix lists, while the market check uses the name as passed, apart from its case.
 * is_market_open picks a category and then at most one of three hour checks, each of which reads
 * the process clock itself. The tables are filled during static initialisation, so initialisers in
 * other source files must not rely on them.
 */
#include "engine/market_rules.h"

#include <QDateTime>
#include <QTimeZone>
#include <array>
#include <cctype>
#include <chrono>
#include <string_view>

#include "common/clock.h"
#include "common/text.h"

namespace mvx::engine {

// A key is found only if it is upper case and in the form spread_lookup_name leaves. DEFAULT must
// stay, because max_spread_for reads it with at(), which throws when the key is missing.
const std::map<std::string, int> SPREAD_THRESHOLDS = {
    {"EURUSD", 25}, {"GBPUSD", 30}, {"USDJPY", 25},  {"AUDUSD", 25}, {"USDCAD", 30}, {"USDCHF", 30},
    {"NZDUSD", 30}, {"EURJPY", 35}, {"GBPJPY", 50},  {"EURGBP", 30}, {"EURNZD", 50}, {"EURCHF", 35},
    {"XAUUSD", 50}, {"BRENT", 50},  {"EURAUD", 40},  {"AUDCAD", 40}, {"CADJPY", 40}, {"NZDJPY", 40},
    {"CHFJPY", 40}, {"AUDJPY", 40}, {"AUDNZD", 50},  {"GBPAUD", 50}, {"GBPCAD", 50}, {"GBPNZD", 60},
    {"EURCAD", 40}, {"GBPCHF", 50}, {"USOIL", 50},   {"WTI", 50},    {"XAGUSD", 50}, {"GOLD", 50},
    {"SILVER", 50}, {"USTEC", 300}, {"USTECH", 300}, {"US30", 50},   {"US500", 15},  {"GER40", 30},
    {"UK100", 30},  {"JP225", 150}, {"NAS100", 300}, {"SPX500", 15}, {"UKOIL", 50},  {"DEFAULT", 100},
};

namespace {

bool ends_with(const std::string& s, std::string_view suffix) {
    // The size test comes first because the subtraction is unsigned and would wrap round for a
    // name shorter than the suffix.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

template <size_t N>
std::string strip_one_suffix(const std::string& symbol, const std::array<std::string_view, N>& suffixes) {
    std::string name = to_upper(symbol);
    // The first match ends the loop, so EURUSDM.A becomes EURUSDM and keeps its M.
    for (auto suffix : suffixes) {
        if (ends_with(name, suffix)) {
            name.erase(name.size() - suffix.size());
            break;
        }
    }
    // Runs after the suffix is gone, so USTECH.A also ends as USTEC.
    if (name == "USTECH") name = "USTEC";
    return name;
}

constexpr std::array<std::string_view, 12> SPREAD_SUFFIXES = {"_X100", "_X10", ".A", ".R",   ".E",   ".I",
                                                              ".S",    ".P",   "M",  "-STD", "-PRO", "-ECN"};
// With the bare dot listed, "EURUSD." becomes EURUSD here, while the spread lookup keeps the dot,
// finds no key and uses the default of 100.
constexpr std::array<std::string_view, 13> BASE_SUFFIXES = {
    "_X100", "_X10", ".A", ".R", ".E", ".I", ".S", ".P", "M", ".", "-STD", "-PRO", "-ECN"};

// Monday 0 .. Sunday 6, from a struct tm (Sunday 0).
int monday_weekday(const std::tm& tm) { return (tm.tm_wday + 6) % 7; }

}  // namespace

std::string spread_lookup_name(const std::string& symbol) {
    return strip_one_suffix(symbol, SPREAD_SUFFIXES);
}

int max_spread_for(const std::string& symbol) {
    auto it = SPREAD_THRESHOLDS.find(spread_lookup_name(symbol));
    if (it != SPREAD_THRESHOLDS.end()) return it->second;
    return SPREAD_THRESHOLDS.at("DEFAULT");
}

std::string base_symbol(const std::string& symbol) { return strip_one_suffix(symbol, BASE_SUFFIXES); }

const std::set<std::string> MarketHoursChecker::CRYPTO_SYMBOLS = {"BTCUSD", "ETHUSD", "XRPUSD", "LTCUSD",
                                                                  "BTCAUD", "BTCJPY", "BTCXAU"};
const std::set<std::string> MarketHoursChecker::METAL_SYMBOLS = {"XAUUSD", "XAGUSD", "XAUEUR", "XAUGBP",
                                                                 "XAUAUD"};
const std::set<std::string> MarketHoursChecker::OIL_SYMBOLS = {"USOIL", "UKOIL", "XTIUSD", "XBRUSD"};
const std::set<std::string> MarketHoursChecker::US_INDICES = {"US30", "US500", "USTEC"};
const std::set<std::string> MarketHoursChecker::EU_INDICES = {"DE30", "UK100", "FR40", "STOXX50"};

std::string MarketHoursChecker::get_symbol_category(const std::string& symbol) {
    std::string s = to_upper(symbol);
    // The sets are tried before the currency search because BTCUSD and XAUUSD have six characters
    // and contain USD, so they would otherwise count as forex.
    if (CRYPTO_SYMBOLS.count(s)) return "crypto";
    if (METAL_SYMBOLS.count(s)) return "metals";
    if (OIL_SYMBOLS.count(s)) return "oil";
    if (US_INDICES.count(s)) return "us_indices";
    if (EU_INDICES.count(s)) return "eu_indices";
    static const std::array<std::string_view, 8> currencies = {"USD", "EUR", "GBP", "JPY",
                                                               "AUD", "NZD", "CAD", "CHF"};
    // One currency code anywhere in a name of up to six characters is enough for forex; longer
    // names and names without a code end as stocks.
    if (s.size() <= 6) {
        for (auto c : currencies)
            if (s.find(c) != std::string::npos) return "forex";
    }
    return "stocks";
}

bool MarketHoursChecker::is_forex_open() {
    // The limits are fixed UTC hours and do not move with daylight saving: Friday 20:59 is open,
    // 21:00 is closed.
    std::tm now = to_utc_tm(get_clock().now());
    int weekday = monday_weekday(now);
    if (weekday == 5) return false;                       // Saturday
    if (weekday == 4 && now.tm_hour >= 21) return false;  // Friday from 21:00
    if (weekday == 6 && now.tm_hour < 22) return false;   // Sunday before 22:00
    return true;
}

const std::vector<std::string> US_EASTERN_ZONE_NAMES = {"US/Eastern", "America/New_York"};

std::string first_known_time_zone(const std::vector<std::string>& names) {
    for (const auto& name : names)
        if (QTimeZone(QByteArray::fromStdString(name)).isValid()) return name;
    return {};
}

bool MarketHoursChecker::is_us_stock_open() {
    try {
        const std::string zone = first_known_time_zone(US_EASTERN_ZONE_NAMES);
        // When the New York time cannot be worked out, here or further down, the market counts as
        // closed.
        if (zone.empty()) return false;
        QTimeZone eastern(QByteArray::fromStdString(zone));
        if (!eastern.isValid()) return false;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(get_clock().now().time_since_epoch());
        // The zone supplies the offset for this instant, so daylight saving is already included in
        // the local day and time.
        QDateTime local = QDateTime::fromMSecsSinceEpoch(ms.count(), eastern);
        if (!local.isValid()) return false;
        int day = local.date().dayOfWeek();  // Monday 1 .. Sunday 7
        if (day >= 6) return false;
        int minutes = local.time().hour() * 60 + local.time().minute();
        // 570 is 9 * 60 + 30 and 960 is 16 * 60, so 15:59 (959) is open and 16:00 is closed.
        return minutes >= 570 && minutes < 960;
    } catch (...) {
        return false;
    }
}

bool MarketHoursChecker::is_eu_open() {
    std::tm now = to_utc_tm(get_clock().now());
    if (monday_weekday(now) >= 5) return false;
    // Whole hours are compared, so including hour 16 keeps the market open until 16:59.
    return now.tm_hour >= 7 && now.tm_hour <= 16;
}

bool MarketHoursChecker::is_market_open(const std::string& symbol) {
    std::string category = get_symbol_category(symbol);
    if (category == "crypto") return true;
    if (category == "forex" || category == "metals" || category == "oil") return is_forex_open();
    if (category == "us_indices" || category == "stocks") return is_us_stock_open();
    if (category == "eu_indices") return is_eu_open();
    // Reached only by a category not named above; a new one gets forex hours until it has its own
    // branch.
    return is_forex_open();
}

}  // namespace mvx::engine
