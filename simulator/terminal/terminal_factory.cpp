/*
 * Turns environment variables into a ready terminal: settings are read first, the simulated
 * terminal is built from them, and a fault-injecting wrapper goes around it only when faults are
 * asked for. Each option starts at its built-in default and is overwritten only by a value that
 * parses, so a bad setting costs a warning and never stops the start. The fault text is stricter:
 * one bad entry discards all of it. The parser reports through its return value and an error
 * string together, and the caller needs both to tell a refused text from an empty one.
 */
#include "simulator/terminal/terminal_factory.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "common/logging.h"
#include "common/money.h"
#include "common/paths.h"
#include "common/text.h"

namespace mvx::sim {

namespace {

// An unset variable and one set to nothing both come back as an empty string, so callers test only
// for empty.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// The digits-only test comes first because strtoull accepts leading spaces and signs: "-1" would
// wrap to the largest value instead of failing. errno is cleared beforehand since strtoull sets it
// on overflow but never resets it. After an overflow `out` has still been written, so it counts
// only when the result is true.
bool unsigned_number(const std::string& text, unsigned long long& out) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    char* end = nullptr;
    out = std::strtoull(text.c_str(), &end, 10);
    return errno == 0 && end && *end == '\0';
}

bool chance(const std::string& text, double& out) {
    std::optional<double> value = parse_decimal(text);
    if (!value || *value < 0.0 || *value > 1.0) return false;
    out = *value;
    return true;
}

}  // namespace

std::optional<SimFaults> parse_sim_faults(const std::string& text, std::string& error) {
    error.clear();
    SimFaults faults;
    bool any = false;
    std::stringstream entries(text);
    std::string entry;
    while (std::getline(entries, entry, ',')) {
        entry = trim(entry);
        // Blank entries are skipped, so a trailing or doubled comma is harmless.
        if (entry.empty()) continue;
        const auto eq = entry.find('=');
        if (eq == std::string::npos) {
            error = "'" + entry + "' is not NAME=VALUE";
            return std::nullopt;
        }
        // Only the entry as a whole was trimmed: a space before the '=' stays in the name, which
        // then matches no fault.
        const std::string name = entry.substr(0, eq);
        const std::string value = entry.substr(eq + 1);
        FaultyTerminal::Rates& r = faults.rates;
        // Points into `faults.rates`, so a valid chance is stored directly; when a name is
        // repeated, the last entry wins.
        double* rate = name == "read_failure"   ? &r.read_failure
                       : name == "lost_answer"  ? &r.lost_answer
                       : name == "dropped_send" ? &r.dropped_send
                       : name == "requote"      ? &r.requote
                       : name == "disconnect"   ? &r.disconnect
                                                : nullptr;
        unsigned long long n = 0;
        if (rate) {
            if (!chance(value, *rate)) {
                error = name + " '" + value + "' is not a chance from 0 to 1";
                return std::nullopt;
            }
        } else if (name == "outage_ms" || name == "fill_delay_ms" || name == "after_ms" || name == "seed") {
            // 86400000 is 24 * 60 * 60 * 1000. The seed is exempt from this limit and may use the
            // full 64 bits.
            if (!unsigned_number(value, n) || (name != "seed" && n > 86400000ULL)) {
                error = name + " '" + value + "' is not a whole number" +
                        (name == "seed" ? "" : " of milliseconds up to a day");
                return std::nullopt;
            }
            if (name == "outage_ms") r.outage = Millis(static_cast<long long>(n));
            if (name == "fill_delay_ms") r.max_fill_delay = Millis(static_cast<long long>(n));
            if (name == "after_ms") faults.after = Millis(static_cast<long long>(n));
            if (name == "seed") faults.seed = n;
        } else {
            error = "'" + name + "' is no fault of the simulated terminal";
            return std::nullopt;
        }
        any = true;
    }
    // `error` is still empty here, which tells the caller that nothing was asked for, also for a
    // text of commas alone.
    if (!any) return std::nullopt;
    // Each chance passed its own range test, but together they may not exceed 1: read_failure=0.6
    // with requote=0.5 gives 1.1 and is refused. The disconnect chance is not part of the sum.
    if (faults.rates.read_failure + faults.rates.lost_answer + faults.rates.dropped_send +
            faults.rates.requote >
        1.0) {
        error = "the chances of one call's faults add up to more than 1";
        return std::nullopt;
    }
    return faults;
}

SimulatedTerminal::Options sim_options_from_environment() {
    Logger& log = get_logger("sim_terminal");
    SimulatedTerminal::Options options;

    std::string profile = env("MAROVINTEX_SIM_PROFILE");
    if (!profile.empty()) {
        // A profile key is tried before a server name, and a server name is replaced by its
        // profile's key, so the option holds a key either way.
        if (find_broker_profile(profile)) {
            options.profile = profile;
        } else if (const BrokerProfile* by_server = profile_for_server(profile)) {
            options.profile = by_server->key;
        } else {
            log.warning("MAROVINTEX_SIM_PROFILE '" + profile + "' names no simulated broker, using '" +
                        options.profile + "'");
        }
    }

    std::string seed = env("MAROVINTEX_SIM_SEED");
    if (!seed.empty()) {
        unsigned long long value = 0;
        if (unsigned_number(seed, value))
            options.seed = value;
        else
            log.warning("MAROVINTEX_SIM_SEED '" + seed + "' is not an unsigned integer, using " +
                        std::to_string(options.seed));
    }

    std::string volatility = env("MAROVINTEX_SIM_VOLATILITY");
    if (!volatility.empty()) {
        if (auto value = parse_market_volatility(volatility))
            options.volatility = *value;
        else
            log.warning("MAROVINTEX_SIM_VOLATILITY '" + volatility +
                        "' is not a factor above 0 up to 100, using 1");
    }

    std::string trends = env("MAROVINTEX_SIM_TRENDS");
    if (!trends.empty()) {
        if (auto names = parse_market_trends(trends))
            options.trends = std::move(*names);
        else
            log.warning("MAROVINTEX_SIM_TRENDS '" + trends +
                        "' names an instrument the market does not have, no instrument trends");
    }

    std::string state = env("MAROVINTEX_SIM_STATE");
    // An empty path would keep the accounts in memory only; an empty variable selects the default
    // file instead. The data folder is requested only in that case.
    options.state_file =
        state.empty() ? ensure_app_data_dir() / "simulated_terminal.json" : std::filesystem::path(state);
    return options;
}

namespace {
// For EURUSD and GBPUSD this gives ", trending EURUSD,GBPUSD"; with no names it is empty and the
// log line stays unchanged.
std::string trending_note(const std::vector<std::string>& names) {
    std::string note;
    for (const auto& name : names) note += (note.empty() ? ", trending " : ",") + name;
    return note;
}
}  // namespace

std::shared_ptr<terminal::TerminalApi> make_terminal_from_environment() {
    Logger& log = get_logger("sim_terminal");
    SimulatedTerminal::Options options = sim_options_from_environment();
    // Logged before the terminal is built, because the options are moved into it below.
    log.info(
        "Simulated terminal: broker profile " + options.profile + ", seed " + std::to_string(options.seed) +
        (options.volatility != 1.0 ? ", volatility x" + format_number(options.volatility) : std::string()) +
        trending_note(options.trends) + ", state " + options.state_file.string());
    auto terminal = std::make_shared<SimulatedTerminal>(std::move(options));

    const std::string text = env("MAROVINTEX_SIM_FAULTS");
    std::string error;
    std::optional<SimFaults> faults = parse_sim_faults(text, error);
    if (!error.empty()) log.warning("MAROVINTEX_SIM_FAULTS: " + error + "; no faults are injected");
    if (!faults) return terminal;
    log.warning("Simulated terminal with injected faults: " + text);
    auto faulty = std::make_shared<FaultyTerminal>(terminal);
    // The start is counted from this moment, after the terminal is built; with a delay of zero the
    // faults may begin at once.
    faulty->set_random_faults(faults->rates, faults->seed, get_clock().now() + faults->after);
    return faulty;
}

}  // namespace mvx::sim
