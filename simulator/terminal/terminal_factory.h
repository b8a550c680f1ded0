#pragma once
// The terminal the program trades against when it starts: the simulated broker terminal (paper
// trading), configured from the environment.
//
// Environment variables:
//   MAROVINTEX_SIM_PROFILE  The broker the simulated terminal is logged in to at start: "kestrel"
//                           (symbols with an "m" suffix, the default), "harbor" (plain names,
//                           XTIUSD/XBRUSD, IOC filling only) or "aurelia" (".a" suffixes, GER40,
//                           NAS100); a server name of one of them (e.g. "HarborPoint-Demo") works too.
//                           The terminal starts on that broker's first account; logging in to any
//                           account of any of them switches broker.
//   MAROVINTEX_SIM_STATE    The file that keeps the simulated accounts (balances, open positions,
//                           ticket numbers) across restarts. Default: "simulated_terminal.json" in
//                           the application data folder.
//   MAROVINTEX_SIM_SEED     The market's seed, an unsigned integer (default 20240611). Every
//                           program and service started with the same seed sees the same prices.
//   MAROVINTEX_SIM_VOLATILITY  How lively the market is: a factor on every instrument's usual
//                           moves, above 0 up to 100 (default 1); spreads stay as they are. The
//                           stand-in service reads it too, so its signals' stops follow. 10 reaches
//                           stops a few spreads away within seconds.
//   MAROVINTEX_SIM_TRENDS   Instruments that trend steadily, for a demo of the role-based strategy:
//                           canonical names separated by commas, e.g. "EURUSD,GBPUSD,USDJPY". Each
//                           moves a fifth of its usual amount at a fifth of its spread, drifting up
//                           for three weeks, then down for three (MarketModel). The stand-in service
//                           reads it too. A name the market lacks refuses the setting, with a warning.
//   MAROVINTEX_SIM_FAULTS   Faults of a flaky link and a busy broker between the program and the
//                           simulated terminal (FaultyTerminal), to watch the program recover:
//                           comma-separated NAME=VALUE entries, e.g.
//                           "requote=0.05,lost_answer=0.03,read_failure=0.01,disconnect=0.002".
//                           Chances per call, from 0 to 1: read_failure (a read answers nothing),
//                           lost_answer (an order executes, its answer is lost), dropped_send (an
//                           order never reaches the broker), requote, disconnect (the terminal goes
//                           away for outage_ms, default 8000, then comes back). fill_delay_ms: the
//                           longest time a new position stays out of the position lists. seed: the
//                           draws' seed (default 1), so a run can be replayed. after_ms: the faults
//                           begin this long after the program started (default at once), so that a
//                           sign-in and its connection can be watched first. Empty or unset: none.
//                           A setting with a bad entry is refused whole, with a warning: no faults.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "simulator/terminal/faulty_terminal.h"
#include "simulator/terminal/simulated_terminal.h"
#include "terminal/terminal_api.h"

namespace mvx::sim {

struct SimFaults {
    FaultyTerminal::Rates rates;
    std::uint64_t seed = 1;
    Millis after{0};  // from the terminal's making
};

// The faults a MAROVINTEX_SIM_FAULTS text asks for; nullopt with `error` set when an entry is not
// understood, nullopt with `error` empty for an empty text.
std::optional<SimFaults> parse_sim_faults(const std::string& text, std::string& error);

// The options the environment asks for (see above). Bad values are logged and replaced by the
// defaults.
SimulatedTerminal::Options sim_options_from_environment();

// The simulated terminal, behind a FaultyTerminal when MAROVINTEX_SIM_FAULTS asks for faults.
std::shared_ptr<terminal::TerminalApi> make_terminal_from_environment();

}  // namespace mvx::sim
