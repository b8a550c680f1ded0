/*
 * Builds the simulator's fixed market data: a table of instruments and a table of the factors they
 * refer to. forex() derives a currency pair almost entirely from its six-letter name, while cfd()
 * takes the figures of the other instruments as arguments. build_instruments() calls both and then
 * overrides a few fields for metals and crypto. An instrument names its factors by text, so those
 * names have to match the names in the factor table. Both tables are built on first use and handed
 * out as const references.
 */
#include "simulator/market/instrument_table.h"

#include <cmath>

namespace mvx::sim::detail {

namespace {

using terminal::SYMBOL_CALC_MODE_CFD;
using terminal::SYMBOL_CALC_MODE_CFDINDEX;
using terminal::SYMBOL_CALC_MODE_CFDLEVERAGE;
using terminal::SYMBOL_CALC_MODE_FOREX;

// The smallest price step for a number of decimals: 5 gives 0.00001, 2 gives 0.01 and 0 gives 1.
double point_of(int digits) { return 1.0 / std::pow(10.0, digits); }

// Covers the eight currencies of the forex pairs below; another code gives an empty name, which
// would leave a gap in the pair's description.
const char* currency_name(const std::string& code) {
    if (code == "USD") return "US Dollar";
    if (code == "EUR") return "Euro";
    if (code == "GBP") return "Great Britain Pound";
    if (code == "JPY") return "Japanese Yen";
    if (code == "CHF") return "Swiss Franc";
    if (code == "AUD") return "Australian Dollar";
    if (code == "NZD") return "New Zealand Dollar";
    if (code == "CAD") return "Canadian Dollar";
    return "";
}

// Sets neither price_level nor daily_volatility: a pair carries the names of its two factors
// instead, and their dollar values imply its rate. EURGBP, for example, comes to 1.085 / 1.265,
// about 0.858.
InstrumentDef forex(const std::string& name, double spread, double swap_long, double swap_short) {
    InstrumentDef d;
    InstrumentSpec& s = d.instr;
    s.name = name;
    s.kind = InstrumentKind::Forex;
    s.session = Session::Forex;
    // The name must start with two three-letter codes: "EURUSD" gives EUR as base and USD as
    // profit currency. A name of fewer than three characters makes the second substr throw.
    s.base_currency = name.substr(0, 3);
    s.profit_currency = name.substr(3, 3);
    s.margin_currency = s.base_currency;
    s.description = std::string(currency_name(s.base_currency)) + " vs " + currency_name(s.profit_currency);
    // Yen pairs have 3 decimals and the others 5, which sets the worth of a spread given in
    // points: 11 points on USDJPY are 0.011, 9 points on EURUSD are 0.00009.
    s.digits = s.profit_currency == "JPY" ? 3 : 5;
    s.point = point_of(s.digits);
    s.contract_size = 100000.0;
    s.spread_points = spread;
    s.swap_long = swap_long;
    s.swap_short = swap_short;
    s.calc_mode = SYMBOL_CALC_MODE_FOREX;
    s.margin_rate = 1.0;
    s.tick_seconds = 5;
    d.asset_factor = s.base_currency;
    d.quote_factor = s.profit_currency;
    return d;
}

// One currency serves as base, profit and margin currency; callers whose instrument has a
// different base overwrite it afterwards. The instrument's own name becomes its asset factor and
// quote_factor is left alone, so price level and volatility come from the arguments.
InstrumentDef cfd(const std::string& name, const std::string& description, InstrumentKind kind,
                  Session session, int digits, const std::string& currency, double contract, double level,
                  double vol, double spread, int stops, double margin_rate, int calc_mode) {
    InstrumentDef d;
    InstrumentSpec& s = d.instr;
    s.name = name;
    s.description = description;
    s.kind = kind;
    s.session = session;
    s.digits = digits;
    s.point = point_of(digits);
    s.base_currency = currency;
    s.profit_currency = currency;
    s.margin_currency = currency;
    s.contract_size = contract;
    s.price_level = level;
    s.daily_volatility = vol;
    s.spread_points = spread;
    s.stops_level_points = stops;
    s.calc_mode = calc_mode;
    s.margin_rate = margin_rate;
    s.tick_seconds = 5;
    // Holding a CFD costs a financing charge either way round.
    s.swap_long = -std::round(level * 0.0002 / s.point * 10.0) / 10.0;
    s.swap_short = -std::round(level * 0.0001 / s.point * 10.0) / 10.0;
    d.asset_factor = name;
    return d;
}

std::vector<InstrumentDef> build_instruments() {
    std::vector<InstrumentDef> list;
    // Majors.
    list.push_back(forex("EURUSD", 9, -7.0, 2.1));
    list.push_back(forex("GBPUSD", 12, -4.5, -1.0));
    list.push_back(forex("USDJPY", 11, 12.0, -25.0));
    list.push_back(forex("USDCHF", 13, 6.0, -14.0));
    list.push_back(forex("AUDUSD", 11, -3.5, -1.5));
    list.push_back(forex("USDCAD", 15, 1.5, -8.0));
    list.push_back(forex("NZDUSD", 15, -2.5, -2.0));
    // Crosses.
    list.push_back(forex("EURGBP", 13, -5.0, 0.5));
    list.push_back(forex("EURJPY", 17, 8.0, -20.0));
    list.push_back(forex("GBPJPY", 26, 14.0, -30.0));
    list.push_back(forex("EURCHF", 17, -1.0, -6.0));
    list.push_back(forex("EURAUD", 22, -9.0, 1.5));
    list.push_back(forex("EURCAD", 22, -7.5, 0.8));
    list.push_back(forex("EURNZD", 32, -11.0, 2.0));
    list.push_back(forex("GBPCHF", 27, 2.0, -12.0));
    list.push_back(forex("GBPAUD", 32, -6.0, -3.0));
    list.push_back(forex("GBPCAD", 32, -4.0, -5.0));
    list.push_back(forex("GBPNZD", 42, -8.0, -2.0));
    list.push_back(forex("AUDJPY", 17, 6.0, -15.0));
    list.push_back(forex("AUDCAD", 22, -2.0, -3.5));
    list.push_back(forex("AUDNZD", 24, -3.0, -3.0));
    list.push_back(forex("NZDJPY", 22, 5.0, -13.0));
    list.push_back(forex("CADJPY", 22, 7.0, -16.0));
    list.push_back(forex("CHFJPY", 24, 2.0, -14.0));

    // Metals: priced against the dollar, so they move with it.
    {
        // The price level repeats the XAU value in factor_table(), and silver's repeats XAG, so
        // change them together.
        InstrumentDef gold = cfd("XAUUSD", "Gold vs US Dollar", InstrumentKind::Metal, Session::Commodity, 2,
                                 "USD", 100.0, 2030.0, 0.009, 28, 0, 1.0, SYMBOL_CALC_MODE_CFDLEVERAGE);
        gold.instr.base_currency = "XAU";
        // Replaces the swaps cfd() worked out (-40.6 and -20.3), so a short gold position earns
        // swap instead of paying it. Such overrides must come after cfd(), which fills these
        // fields.
        gold.instr.swap_long = -45.0;
        gold.instr.swap_short = 15.0;
        // Unlike the other cfd() instruments, metals point to two rows of the factor table, the
        // metal and the dollar, as a currency pair does.
        gold.asset_factor = "XAU";
        gold.quote_factor = "USD";
        list.push_back(gold);
        InstrumentDef silver = cfd("XAGUSD", "Silver vs US Dollar", InstrumentKind::Metal, Session::Commodity,
                                   3, "USD", 5000.0, 23.5, 0.015, 28, 0, 1.0, SYMBOL_CALC_MODE_CFDLEVERAGE);
        silver.instr.base_currency = "XAG";
        silver.instr.swap_long = -8.0;
        silver.instr.swap_short = 2.0;
        silver.asset_factor = "XAG";
        silver.quote_factor = "USD";
        list.push_back(silver);
    }
    // Energy.
    list.push_back(cfd("USOIL", "Crude Oil WTI", InstrumentKind::Energy, Session::Commodity, 2, "USD", 1000.0,
                       76.5, 0.020, 4, 0, 0.02, SYMBOL_CALC_MODE_CFD));
    // One lot is 1000 units, worth 81200 USD at this level; a margin_rate of 0.02 is 1624 USD of
    // that.
    list.push_back(cfd("UKOIL", "Brent Crude Oil", InstrumentKind::Energy, Session::Commodity, 2, "USD",
                       1000.0, 81.2, 0.019, 5, 0, 0.02, SYMBOL_CALC_MODE_CFD));
    // Indices.
    list.push_back(cfd("US30", "Dow Jones Industrial Average", InstrumentKind::Index, Session::UsIndex, 1,
                       "USD", 1.0, 38500.0, 0.009, 25, 0, 0.01, SYMBOL_CALC_MODE_CFDINDEX));
    list.push_back(cfd("US500", "S&P 500 Index", InstrumentKind::Index, Session::UsIndex, 1, "USD", 1.0,
                       4950.0, 0.009, 6, 0, 0.01, SYMBOL_CALC_MODE_CFDINDEX));
    list.push_back(cfd("USTEC", "Nasdaq 100 Index", InstrumentKind::Index, Session::UsIndex, 1, "USD", 1.0,
                       17500.0, 0.012, 18, 0, 0.01, SYMBOL_CALC_MODE_CFDINDEX));
    // Indices outside the US are kept in their home currency, so base, profit and margin currency
    // are EUR here, GBP for UK100 and JPY for JP225.
    list.push_back(cfd("GER40", "Germany 40 Index", InstrumentKind::Index, Session::EuIndex, 1, "EUR", 1.0,
                       16900.0, 0.010, 14, 0, 0.01, SYMBOL_CALC_MODE_CFDINDEX));
    list.push_back(cfd("UK100", "UK 100 Index", InstrumentKind::Index, Session::UkIndex, 1, "GBP", 1.0,
                       7650.0, 0.008, 12, 0, 0.01, SYMBOL_CALC_MODE_CFDINDEX));
    // With 0 digits a point is a whole index unit, so this spread of 10 is 10.0 in price, while
    // the 25 of US30, with one digit, is 2.5.
    list.push_back(cfd("JP225", "Japan 225 Index", InstrumentKind::Index, Session::AsiaIndex, 0, "JPY", 1.0,
                       36500.0, 0.011, 10, 0, 0.01, SYMBOL_CALC_MODE_CFDINDEX));
    // Crypto trades every day.
    {
        InstrumentDef btc = cfd("BTCUSD", "Bitcoin vs US Dollar", InstrumentKind::Crypto, Session::Always, 2,
                                "USD", 1.0, 43000.0, 0.030, 1500, 0, 0.1, SYMBOL_CALC_MODE_CFD);
        // Only the base currency is changed: the asset factor stays "BTCUSD", and the swaps stay
        // as computed, -860.0 long and -430.0 short at this level.
        btc.instr.base_currency = "BTC";
        list.push_back(btc);
        InstrumentDef eth = cfd("ETHUSD", "Ethereum vs US Dollar", InstrumentKind::Crypto, Session::Always, 2,
                                "USD", 1.0, 2300.0, 0.035, 180, 0, 0.1, SYMBOL_CALC_MODE_CFD);
        eth.instr.base_currency = "ETH";
        list.push_back(eth);
    }
    // Stocks, US cash hours only.
    list.push_back(cfd("AAPL", "Apple Inc.", InstrumentKind::Stock, Session::UsStock, 2, "USD", 1.0, 190.0,
                       0.015, 4, 0, 0.2, SYMBOL_CALC_MODE_CFD));
    // A stock lot is one share: at 240.0 a margin_rate of 0.2 is 48 USD, and the spread of 12
    // points is 0.12 USD.
    list.push_back(cfd("TSLA", "Tesla Inc.", InstrumentKind::Stock, Session::UsStock, 2, "USD", 1.0, 240.0,
                       0.030, 12, 0, 0.2, SYMBOL_CALC_MODE_CFD));
    list.push_back(cfd("MSFT", "Microsoft Corporation", InstrumentKind::Stock, Session::UsStock, 2, "USD",
                       1.0, 400.0, 0.014, 8, 0, 0.2, SYMBOL_CALC_MODE_CFD));
    list.push_back(cfd("AMZN", "Amazon.com Inc.", InstrumentKind::Stock, Session::UsStock, 2, "USD", 1.0,
                       155.0, 0.018, 6, 0, 0.2, SYMBOL_CALC_MODE_CFD));
    list.push_back(cfd("NVDA", "NVIDIA Corporation", InstrumentKind::Stock, Session::UsStock, 2, "USD", 1.0,
                       600.0, 0.028, 20, 0, 0.2, SYMBOL_CALC_MODE_CFD));
    return list;
}

}  // namespace

// Values are dollars per unit, so currencies usually quoted per dollar are entered as inverses:
// JPY is 1 / 149.5, and USDJPY is then 1.0 / (1 / 149.5) = 149.5. Every code passed through
// forex() has a row here; a pair with a new currency needs one too.
const std::vector<FactorDef>& factor_table() {
    static const std::vector<FactorDef> table = {
        // Currencies and metals, valued in US dollars. The dollar has a factor of its own (level 1)
        // so that the dollar pairs move together.
        {"USD", 1.0, 0.0025},         {"EUR", 1.085, 0.0035},       {"GBP", 1.265, 0.0045},
        {"JPY", 1.0 / 149.5, 0.0045}, {"CHF", 1.0 / 0.885, 0.0035}, {"AUD", 0.655, 0.0050},
        {"NZD", 0.605, 0.0055},       {"CAD", 1.0 / 1.36, 0.0035},  {"XAU", 2030.0, 0.0085},
        {"XAG", 23.5, 0.0145},
    };
    return table;
}

const std::vector<InstrumentDef>& instrument_table() {
    // A function-local static is built once, on the first call, even if threads race for it, and
    // the returned reference stays valid until the program's statics are destroyed.
    static const std::vector<InstrumentDef> table = build_instruments();
    return table;
}

}  // namespace mvx::sim::detail
