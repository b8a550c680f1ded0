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

#include <memory>

#include "simulator/terminal/simulated_terminal.h"
#include "terminal/terminal_api.h"

namespace mvx::sim {

// The options the environment asks for (see above). Bad values are logged and replaced by the
// defaults.
SimulatedTerminal::Options sim_options_from_environment();

std::shared_ptr<terminal::TerminalApi> make_terminal_from_environment();

}  // namespace mvx::sim
