/*
 * Turns the market model's M15 bars into a JSON list of trade signals for one moment. For each
 * open instrument, a fast and a slow average of the closes choose the direction, their gap
 * measured in average true ranges drives the confidence, and the same range sets the stop and
 * target distances. Nothing is kept between calls, so the same model, time and options give the
 * same list. The helpers index back from the end of their input without checking its length; the
 * bar count check in the main loop protects them.
 */
#include "simulator/service/signal_generator.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "terminal/mt5_executor.h"
#include "terminal/terminal_api.h"

namespace mvx::sim {

namespace {

constexpr int BAR_COUNT = 60;
constexpr int FAST = 10;
constexpr int SLOW = 30;
constexpr int RSI_PERIOD = 14;
constexpr int ATR_PERIOD = 14;

double round_to(double v, int digits) {
    double f = std::pow(10.0, digits);
    return std::round(v * f) / f;
}

// Needs at least n values: with fewer, the unsigned start index would wrap around.
double mean_of_last(const std::vector<double>& v, int n) {
    double sum = 0.0;
    for (size_t i = v.size() - static_cast<size_t>(n); i < v.size(); ++i) sum += v[i];
    return sum / n;
}

// Uses plain sums over the last 14 changes, without smoothing, so it needs 15 closes. Gains of 3
// against losses of 1 give 75; a flat series gives the neutral 50.
double rsi_of(const std::vector<double>& closes) {
    double gain = 0.0, loss = 0.0;
    for (size_t i = closes.size() - RSI_PERIOD; i < closes.size(); ++i) {
        double d = closes[i] - closes[i - 1];
        (d > 0 ? gain : loss) += std::fabs(d);
    }
    if (gain + loss == 0.0) return 50.0;
    return 100.0 * gain / (gain + loss);
}

// Seeded with the oldest value, so v must not be empty, and the result depends on how many bars
// are passed.
double ema_of(const std::vector<double>& v, int period) {
    double k = 2.0 / (period + 1);
    double e = v.front();
    for (double x : v) e = x * k + e * (1.0 - k);
    return e;
}

// True range also counts the gap from the previous close: after a close of 10, a bar from 11 to 12
// counts as 2, not 1.
double atr_of(const std::vector<terminal::Bar>& bars) {
    double sum = 0.0;
    for (size_t i = bars.size() - ATR_PERIOD; i < bars.size(); ++i) {
        double prev = bars[i - 1].close;
        double tr = std::max(
            {bars[i].high - bars[i].low, std::fabs(bars[i].high - prev), std::fabs(bars[i].low - prev)});
        sum += tr;
    }
    return sum / ATR_PERIOD;
}

// A small, stable spread of confidences between instruments (FNV-1a of name and bar time).
double jitter(const std::string& name, long long bar_time) {
    std::uint64_t h = 1469598103934665603ULL;
    auto mix = [&h](unsigned char c) {
        h ^= c;
        h *= 1099511628211ULL;
    };
    for (unsigned char c : name) mix(c);
    // Shifting out the low byte first makes the hash independent of the machine's byte order.
    for (int i = 0; i < 8; ++i) mix(static_cast<unsigned char>(bar_time >> (8 * i)));
    return static_cast<double>(h % 1000) / 1000.0;
}

}  // namespace

std::string signal_symbol_name(const std::string& market_name) {
    return terminal::normalize_symbol(market_name);
}

std::string grade_for_confidence(double c) {
    if (c >= 0.90) return "A+";
    if (c >= 0.85) return "A";
    if (c >= 0.80) return "B+";
    if (c >= 0.75) return "B";
    if (c >= 0.65) return "C+";
    return "C";
}

nlohmann::ordered_json generate_active_signals(const MarketModel& model, SystemTime t,
                                               const SignalOptions& options) {
    using Json = nlohmann::ordered_json;
    std::vector<Json> found;
    std::vector<std::string> names = options.instruments.empty() ? model.instruments() : options.instruments;
    for (const auto& name : names) {
        const InstrumentSpec* instr = model.instrument(name);
        if (!instr || !model.is_open(name, t)) continue;
        auto quote = model.quote(name, t);
        if (!quote || quote->bid <= 0.0) continue;
        auto bars = model.bars(name, terminal::TIMEFRAME_M15, t, BAR_COUNT);
        // The slow average needs 30 closes; the extra bar is a margin, and 31 also covers the 15
        // that RSI and ATR need.
        if (bars.size() < static_cast<size_t>(SLOW + 1)) continue;

        std::vector<double> closes;
        closes.reserve(bars.size());
        for (const auto& b : bars) closes.push_back(b.close);
        double fast = mean_of_last(closes, FAST);
        double slow = mean_of_last(closes, SLOW);
        double rsi = rsi_of(closes);
        double atr = atr_of(bars);
        // Bars without movement give a zero range, which would break the division below, so the
        // model's typical range steps in.
        if (!(atr > 0.0)) atr = model.typical_range(name, terminal::TIMEFRAME_M15);
        if (!(atr > 0.0)) continue;

        bool buy = fast >= slow;
        // A gap of four ATRs or more counts as full strength; a gap of 0.0008 with an ATR of
        // 0.0010 gives 0.2.
        double strength = std::min(std::fabs(fast - slow) / (4.0 * atr), 1.0);
        bool momentum_agrees = buy ? rsi > 50.0 : rsi < 50.0;
        long long bar_time = bars.back().time;
        double confidence =
            0.50 + 0.28 * strength + (momentum_agrees ? 0.06 : 0.0) + 0.10 * jitter(name, bar_time);
        // Rounded before the filter, so the threshold and the grade see the published value.
        // Strength 0.2, agreeing momentum and jitter 0.5 give 0.666, published as 0.67 and graded
        // C+.
        confidence = round_to(std::clamp(confidence, 0.50, 0.97), 2);
        if (confidence < options.min_confidence) continue;

        int digits = instr->digits;
        double entry = round_to(buy ? quote->ask : quote->bid, digits);
        StopMultiples multiples{options.stop_atr_multiple, options.target_atr_multiple};
        // An instrument's own entry replaces both multiples, not just one.
        if (auto own = options.instrument_stops.find(name); own != options.instrument_stops.end())
            multiples = own->second;
        double risk = multiples.stop_atr_multiple * atr;
        double reward = multiples.target_atr_multiple * atr;
        double stop = round_to(buy ? entry - risk : entry + risk, digits);
        double target = round_to(buy ? entry + reward : entry - reward, digits);
        // Computed from the rounded prices; a stop that rounds onto the entry yields 0 instead of
        // a division by zero.
        double rr = std::fabs(entry - stop) > 0.0 ? std::fabs(target - entry) / std::fabs(entry - stop) : 0.0;

        Json s = Json::object();
        const std::string symbol = signal_symbol_name(name);
        // Built from symbol and bar time, so the id stays the same while that bar is the newest,
        // even if prices or direction change.
        s["id"] = "SIG-" + symbol + "-" + std::to_string(bar_time);
        s["symbol"] = symbol;
        s["direction"] = buy ? "BUY" : "SELL";
        s["signal"] = buy ? "BUY" : "SELL";
        s["entry_price"] = entry;
        s["stop_loss"] = stop;
        s["take_profit"] = target;
        s["risk_reward_ratio"] = round_to(rr, 2);
        s["confidence"] = confidence;
        s["grade"] = grade_for_confidence(confidence);
        s["timeframe"] = "M15";
        s["trend"] = strength < 0.1 ? "NEUTRAL" : (buy ? "BULLISH" : "BEARISH");
        s["rsi"] = round_to(rsi, 1);
        s["macd"] = round_to(ema_of(closes, 12) - ema_of(closes, 26), digits + 1);
        s["volatility"] = round_to(atr / quote->bid * 100.0, 3);
        s["created_at"] = format_utc(from_epoch_seconds(bar_time), "%Y-%m-%dT%H:%M:%S");
        s["source"] = "api";
        s["status"] = "active";
        found.push_back(std::move(s));
    }
    // Ties keep the instrument order, so the cut below is repeatable.
    std::stable_sort(found.begin(), found.end(), [](const Json& a, const Json& b) {
        return a["confidence"].get<double>() > b["confidence"].get<double>();
    });
    // A negative limit means no limit; zero gives an empty list.
    if (options.max_signals >= 0 && found.size() > static_cast<size_t>(options.max_signals))
        found.resize(static_cast<size_t>(options.max_signals));
    Json list = Json::array();
    for (auto& s : found) list.push_back(std::move(s));
    return list;
}

}  // namespace mvx::sim
