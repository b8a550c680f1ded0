#pragma once
// The name under which a loss block is kept. Brokers call one instrument by many names (XBRUSD,
// BRENT, UKOILm ...); a block recorded under any of them must stop every other one, so blocks are
// keyed by the instrument's standard name.
//
// This is the journal's own copy of the broker-name table so that it does not depend on the
// terminal layer. It gives the same answer as the executor's symbol normalisation, and it leaves an
// already standard name unchanged, so callers that normalise first get the same key.

#include <string>

namespace mvx::journal {

// Upper-cased, trimmed standard name of a broker symbol ("XBRUSD" -> "UKOIL", "eurusd" -> "EURUSD").
std::string loss_block_name(const std::string& symbol);

}  // namespace mvx::journal
