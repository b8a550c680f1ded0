#include "journal/equity_monitor.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>

#include "common/clock.h"

namespace mvx::journal {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr int MAX_WRITE_ATTEMPTS = 3;

double positive_number(const ordered_json& state, const char* key, double fallback) {
    auto it = state.find(key);
    if (it == state.end() || !it->is_number()) return fallback;
    double v = it->get<double>();
    return std::isfinite(v) && v > 0 ? v : fallback;
}

// A counter of the file, one up. Other programs write it too: a count past the largest one stays there.
long long count_on(const ordered_json& state, const char* key) {
    auto it = state.find(key);
    if (it == state.end() || !it->is_number_integer()) return 1;
    constexpr long long most = std::numeric_limits<long long>::max();
    if (it->is_number_unsigned() && it->get<unsigned long long>() >= static_cast<unsigned long long>(most))
        return most;
    const long long n = it->get<long long>();
    return n == most ? most : n + 1;
}

std::string text_of(const ordered_json& state, const char* key) {
    auto it = state.find(key);
    return it != state.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Percent with two decimals: what is compared with the limits is what the file shows.
double percent_down(double from, double to) {
    if (from <= 0 || to >= from) return 0.0;
    return std::round((from - to) / from * 100.0 * 100.0) / 100.0;
}

std::string two_decimals(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

// The keys of the fresh form the file lacks, added after its own.
void fill_missing(ordered_json& state, const ordered_json& fresh) {
    for (const auto& [key, value] : fresh.items())
        if (!state.contains(key)) state[key] = value;
}

std::optional<fs::file_time_type> last_written(const fs::path& file) {
    std::error_code ec;
    const fs::file_time_type t = fs::last_write_time(file, ec);
    return ec ? std::nullopt : std::optional(t);
}

bool same_read(const StateFileRead& a, const StateFileRead& b) {
    return a.status == b.status && a.content == b.content && a.error == b.error;
}

// Keeps a copy of a damaged file before it is replaced, so that nothing it held is lost. A copy, not
// a move: the damaged file reads as locked, and it stays in place until the new state replaces it
// (a failed write must not leave no file, which reads as unlocked).
std::optional<fs::path> keep_aside(const fs::path& file, std::string& error) {
    const std::string stamp = format_local(get_clock().now(), "%Y%m%d-%H%M%S");
    std::error_code ec;
    for (int n = 0; n < 100; ++n) {
        fs::path aside = file;
        aside += ".damaged-" + stamp + (n ? "-" + std::to_string(n) : std::string());
        ec.clear();
        if (fs::copy_file(file, aside, fs::copy_options::none, ec)) return aside;
        if (ec != std::errc::file_exists) {
            std::error_code ignored;
            fs::remove(aside, ignored);  // a copy cut short
            break;
        }
    }
    error = "cannot keep the damaged state file aside: " + ec.message();
    return std::nullopt;
}

}  // namespace

bool EquityMonitor::update(const std::function<bool(ordered_json& state, bool damaged)>& change,
                           std::string& error, bool carry) {
    for (int attempt = 0; attempt < MAX_WRITE_ATTEMPTS; ++attempt) {
        const std::optional<fs::file_time_type> written = last_written(guard_.state_file());
        const StateFileRead first = guard_.read_state_file();
        const bool damaged = first.status == StateFileRead::Status::Unreadable;
        if (damaged && !last_good_) {
            error = "the equity guard state cannot be read: " + first.error;
            return false;
        }
        ordered_json state = first.status == StateFileRead::Status::Read ? first.content
                             : damaged                                   ? *last_good_
                                                                         : guard_.reset_state();
        fill_missing(state, guard_.reset_state());
        if (!damaged) last_good_ = state;
        // What the last reading measured but could not write (the day's start, the peak, the
        // account) is where this one goes on while nobody else wrote the file: measured afresh from
        // the stale file, every reading would start a new day or lose the peak.
        // (A reset that writes the same text again is told by the file's time.)
        if (unwritten_ && (damaged || !same_read(unwritten_->read, first) || unwritten_->written != written))
            unwritten_.reset();
        if (carry && unwritten_) state = unwritten_->state;
        // A lock that could not be written before goes into the file with this change, as set then.
        // (A damaged file is replaced only by a lock reached again. A state carried on from the
        // last reading holds it already, or has lifted it since on a new day.)
        const std::optional<HeldLock> held =
            damaged || (carry && unwritten_) ? std::nullopt : guard_.held_lock();
        if (held && !state_value_is_set(state["is_trading_locked"])) {
            state["is_trading_locked"] = true;
            state["lock_reason"] = held->reason;
            state["lock_timestamp"] = held->since;
            state["lock_activations"] = count_on(state, "lock_activations");
        }
        if (!change(state, damaged)) {
            error = "the equity guard state cannot be read: " + first.error;
            return false;
        }
        // Another writer may have written since: then work on what it wrote.
        if (!same_read(first, guard_.read_state_file())) continue;
        std::optional<fs::path> aside;
        if (damaged) {
            aside = keep_aside(guard_.state_file(), error);
            if (!aside) return false;
        }
        if (!guard_.save_state(state)) {
            // The damaged file is still in place: its copy would only pile up with every retry.
            std::error_code ignored;
            if (aside) fs::remove(*aside, ignored);
            if (carry && !damaged) unwritten_ = Unwritten{first, written, state};
            error = "the equity guard state cannot be written";
            return false;
        }
        unwritten_.reset();
        last_good_ = state;
        guard_.release_held_lock();
        return true;
    }
    error = "the equity guard state kept changing while it was written";
    return false;
}

EquityReading EquityMonitor::on_equity(double equity, const std::string& account) {
    EquityReading reading;
    if (!std::isfinite(equity) || equity <= 0) {
        reading.reason = "the equity is not a positive number";
        return reading;
    }
    const SystemTime now = get_clock().now();
    const std::string today = format_local(now, "%Y-%m-%d");

    bool on_damaged_file = false;
    auto change = [&](ordered_json& state, bool damaged) {
        on_damaged_file = damaged;
        EquityReading r;
        r.outcome = EquityReading::Outcome::Measured;
        bool locked = state_value_is_set(state["is_trading_locked"]);
        const std::string reason = text_of(state, "lock_reason");
        const bool own_daily_lock = locked && reason.starts_with(DAILY_LOCK_PREFIX);

        // Only a later date is a new day: a clock set back over midnight neither lifts the day's
        // lock nor moves its start. A reset time that is no date starts a new day.
        const std::string last_day = text_of(state, "last_daily_reset").substr(0, 10);
        SystemTime last_day_start;
        const bool later_day = parse_local_iso(last_day, last_day_start) && last_day > today;
        if (last_day != today && !later_day) {
            state["daily_start_equity"] = equity;
            state["last_daily_reset"] = local_iso(now);
            if (own_daily_lock) {
                state["is_trading_locked"] = false;
                state["lock_reason"] = "";
                state["lock_timestamp"] = nullptr;
                state["reactivations"] = count_on(state, "reactivations");
                locked = false;
                r.outcome = EquityReading::Outcome::Unlocked;
            }
        }
        if (!account.empty()) {
            const std::string measured = text_of(state, MEASURED_ACCOUNT_KEY);
            if (!measured.empty() && measured != account) {
                // Another account's figures: neither its peak nor its day's start is this one's.
                state["daily_start_equity"] = equity;
                state["peak_equity"] = equity;
            }
            state[MEASURED_ACCOUNT_KEY] = account;
        }
        const double start = positive_number(state, "daily_start_equity", equity);
        double peak = positive_number(state, "peak_equity", equity);
        if (equity > peak) peak = equity;
        state["daily_start_equity"] = start;
        state["peak_equity"] = peak;
        state["baseline_established"] = true;
        r.daily_drawdown = percent_down(start, equity);
        r.total_drawdown = percent_down(peak, equity);
        state["current_daily_drawdown"] = r.daily_drawdown;
        state["current_total_drawdown"] = r.total_drawdown;

        const double max_daily = positive_number(state, "max_daily_drawdown", 5.0);
        const double max_total = positive_number(state, "max_total_drawdown", 10.0);
        const bool total_hit = r.total_drawdown >= max_total;
        const bool daily_hit = r.daily_drawdown >= max_daily;
        std::string lock_reason;
        if (total_hit && (!locked || text_of(state, "lock_reason").starts_with(DAILY_LOCK_PREFIX)))
            lock_reason = TOTAL_LOCK_PREFIX + two_decimals(r.total_drawdown) + "% reached the limit of " +
                          two_decimals(max_total) + "% (peak " + two_decimals(peak) + ", equity " +
                          two_decimals(equity) + ")";
        else if (daily_hit && !locked)
            lock_reason = DAILY_LOCK_PREFIX + two_decimals(r.daily_drawdown) + "% reached the limit of " +
                          two_decimals(max_daily) + "% (day start " + two_decimals(start) + ", equity " +
                          two_decimals(equity) + ")";
        if (!lock_reason.empty()) {
            // A daily lock that turns into a total one stays the same activation.
            if (!locked) state["lock_activations"] = count_on(state, "lock_activations");
            state["is_trading_locked"] = true;
            state["lock_reason"] = lock_reason;
            state["lock_timestamp"] = local_iso(now);
            r.outcome = EquityReading::Outcome::Locked;
            r.reason = lock_reason;
        }
        reading = r;
        // A damaged file is replaced only to set a lock.
        return !damaged || r.outcome == EquityReading::Outcome::Locked;
    };

    std::string error;
    if (!update(change, error, true)) {
        if (reading.outcome == EquityReading::Outcome::Locked && !on_damaged_file) {
            // The limit is reached even though the file cannot say so: the guard holds the lock in
            // this process, and the next change that can be written puts it into the file. (A
            // damaged file left in place holds trading itself.)
            guard_.hold_lock({reading.reason, local_iso(now)});
            reading.reason += " (held in this session only: " + error + ")";
            return reading;
        }
        EquityReading failed;
        failed.outcome = EquityReading::Outcome::StateUnusable;
        failed.reason = error;
        failed.daily_drawdown = reading.daily_drawdown;
        failed.total_drawdown = reading.total_drawdown;
        return failed;
    }
    return reading;
}

bool EquityMonitor::set_limits(double max_daily_drawdown, double max_total_drawdown) {
    auto valid = [](double v) { return std::isfinite(v) && v > 0 && v <= 100; };
    if (!valid(max_daily_drawdown) || !valid(max_total_drawdown)) return false;
    std::string error;
    return update(
        [&](ordered_json& state, bool damaged) {
            if (damaged) return false;
            state["max_daily_drawdown"] = max_daily_drawdown;
            state["max_total_drawdown"] = max_total_drawdown;
            return true;
        },
        error);
}

}  // namespace mvx::journal
