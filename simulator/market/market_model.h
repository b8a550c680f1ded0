#pragma once
// A deterministic market: from a seed, an instrument and a time it gives the quote and the bars of
// any timeframe without any state to replay. Two models built with the same seed, in the same process
// or in two processes, agree on every price. Instruments are keyed by their canonical names (EURUSD,
// XAUUSD, USOIL, US500, BTCUSD, AAPL, ...); broker naming is the simulated terminal's business.
//
// Times are UTC. Prices move on a tick grid of a few seconds; between ticks the quote stands still,
// and while the market is closed the last quote before the close stands.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "terminal/terminal_api.h"

namespace mvx::sim {

enum class InstrumentKind { Forex, Metal, Energy, Index, Crypto, Stock };

// "forex", "metal", "energy", "index", "crypto", "stock".
const char* kind_name(InstrumentKind kind);

// When an instrument trades, in UTC during the northern winter. The New York sessions (forex,
// commodities, US indices and stocks) and the European ones follow their region's summer time, an
// hour earlier in UTC while it lasts; the Asian index session and crypto keep UTC all year.
enum class Session {
    Forex,      // Sunday 22:00 to Friday 22:00 without a break
    Commodity,  // metals and oil: Sunday 23:00 to Friday 22:00, daily break 22:00-23:00
    UsIndex,    // Sunday 22:00 to Friday 21:00, daily break 21:00-22:00
    EuIndex,    // Monday to Friday 06:00-20:00
    UkIndex,    // Monday to Friday 07:00-20:30
    AsiaIndex,  // Monday to Friday 00:00-06:30 and 07:30-20:00
    UsStock,    // Monday to Friday 14:30-21:00
    Always,     // crypto: every day, all day
};

// Whether New York keeps summer time at t (the second Sunday of March to the first of November).
bool new_york_summer_time(SystemTime t);

struct InstrumentSpec {
    std::string name;  // canonical name
    std::string description;
    InstrumentKind kind = InstrumentKind::Forex;
    Session session = Session::Forex;
    int digits = 5;
    double point = 0.00001;
    std::string
        base_currency;  // EUR for EURUSD, XAU for gold, BTC for bitcoin; other CFDs: the profit currency
    std::string profit_currency;  // the currency its prices are in
    std::string margin_currency;
    double contract_size = 100000.0;  // units per lot
    double price_level = 1.0;         // the level the price moves about
    double daily_volatility = 0.005;  // typical relative move in one day
    double spread_points = 10.0;      // typical spread in liquid hours, in points
    int stops_level_points = 0;       // typical minimum stop distance, in points
    double swap_long = 0.0;           // points per lot and night
    double swap_short = 0.0;
    int calc_mode = terminal::SYMBOL_CALC_MODE_FOREX;  // how margin is computed
    double margin_rate = 1.0;                          // CFD margin as a fraction of the position's value
    int tick_seconds = 5;                              // the price changes at most once per this many seconds
};

struct Quote {
    double bid = 0.0;
    double ask = 0.0;
    SystemTime time;  // time of the tick this quote belongs to
    int spread = 0;   // points
};

// A market volatility factor as a setting gives it (MAROVINTEX_SIM_VOLATILITY, the stand-in's
// --volatility): a decimal above 0 up to 100; nullopt for anything else.
std::optional<double> parse_market_volatility(const std::string& text);

// Instruments that trend, for a demo or a test of a trend-following strategy. Each one moves a fifth
// of its usual amount about its level, at a fifth of its usual spread, and drifts steadily on top: one
// and a half of those calmer 15-minute moves per 15 minutes, up for three weeks, then down for three
// weeks, and so on (each instrument turns at its own time). Real markets never trend like this.
inline constexpr double kTrendCalm = 0.2;
inline constexpr double kTrendStrength = 1.5;
inline constexpr long long kTrendLegSeconds = 21LL * 86400;

// The trending instruments as a setting gives them (MAROVINTEX_SIM_TRENDS): canonical names separated
// by commas, blanks ignored, e.g. "EURUSD, GBPUSD"; empty text names none. nullopt when an entry is
// no instrument of the market.
std::optional<std::vector<std::string>> parse_market_trends(const std::string& text);

class MarketModel {
public:
    // `volatility` scales every instrument's moves (1: its usual daily volatility); a livelier
    // market for a demo or a test that wants stops reached within a minute. Spreads stay as they are.
    // `trending` names instruments that trend (see kTrendCalm); names the market lacks are ignored.
    explicit MarketModel(std::uint64_t seed, double volatility = 1.0, std::vector<std::string> trending = {});
    ~MarketModel();
    MarketModel(const MarketModel&) = delete;
    MarketModel& operator=(const MarketModel&) = delete;

    std::uint64_t seed() const { return seed_; }
    double volatility() const { return volatility_; }
    const std::vector<std::string>& trending() const { return trending_; }

    // Canonical names, in a fixed order.
    std::vector<std::string> instruments() const;
    // nullptr for an unknown name. The pointer lives as long as the model.
    const InstrumentSpec* instrument(const std::string& canonical) const;

    bool is_open(const std::string& canonical, SystemTime t) const;
    // The quote at t (the last one before the close while the market is closed); nullopt for an
    // unknown instrument.
    std::optional<Quote> quote(const std::string& canonical, SystemTime t) const;
    // Mid price at t (bid + half the spread), 0 for an unknown instrument.
    double mid(const std::string& canonical, SystemTime t) const;

    // The last `count` bars of a timeframe (terminal::TIMEFRAME_*) up to t, oldest first; the last
    // bar is the one still forming at t (its close is the bid at t). Bars are bid prices and exist only
    // for periods in which the market traded. Empty for an unknown instrument or timeframe.
    std::vector<terminal::Bar> bars(const std::string& canonical, int timeframe, SystemTime t,
                                    int count) const;

    // The typical high-low range of one bar of the timeframe, in price units.
    double typical_range(const std::string& canonical, int timeframe) const;

    // Every tick of the instrument in (from, to], oldest first, skipping closed hours; the visitor
    // returns false to stop early.
    void ticks(const std::string& canonical, SystemTime from, SystemTime to,
               const std::function<bool(const Quote&)>& visit) const;

    // How a currency converts into another: the instruments whose mid prices are multiplied (or,
    // with `divide`, divided) in turn. A direct pair when the market has one, else through USD;
    // empty when from == to; nullopt when the currencies cannot be related.
    struct ConversionLeg {
        std::string instrument;
        bool divide = false;
    };
    std::optional<std::vector<ConversionLeg>> conversion_legs(const std::string& from,
                                                              const std::string& to) const;
    // How many units of `to` one unit of `from` buys at t, from the legs above and mid prices.
    std::optional<double> conversion_rate(const std::string& from, const std::string& to, SystemTime t) const;

    // Seconds in one bar of the timeframe (months count as 30 days here); 0 when unknown.
    static long long timeframe_seconds(int timeframe);

private:
    struct Impl;
    std::uint64_t seed_;
    double volatility_ = 1.0;
    std::vector<std::string> trending_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace mvx::sim
