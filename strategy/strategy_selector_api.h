#pragma once
// The C interface of the optional strategy selector module "strategy_selector": a shared library
// that names the strategy to run in role-based mode and describes the trader that strategy runs on.
// The program loads it at start of role-based trading from beside the program (or the folder above);
// without it, or when anything it answers is not valid, the program's own RoleBasedTrader serves.
//
// Texts are UTF-8, NUL-terminated, owned by the library and valid until it is unloaded; the program
// copies them at once. The functions must not throw.

#define MVX_STRATEGY_SELECTOR_API_VERSION 1

#ifdef __cplusplus
extern "C" {
#endif

// Must return MVX_STRATEGY_SELECTOR_API_VERSION of the header the module was built against.
int mvx_strategy_selector_api_version(void);

// The name of the active strategy, at most 64 bytes of printable text; NULL or "" for none.
const char* mvx_get_active_strategy(void);

// The trader of that strategy as a JSON object, at most 64 KiB, or NULL when it has none:
//   {"trader": "role_based", "symbols": ["EURUSD", "XAUUSD", ...]}
// "trader" names the program's trader the strategy runs on ("role_based" is the only one).
// "symbols", when present, are the only instruments the strategy may select: at most 1000 names of
// 1 to 32 letters, digits or ".", "_", "-", "#", matched to the broker's names by their base symbol.
const char* mvx_get_role_based_trader(const char* strategy);

#ifdef __cplusplus
}
#endif
