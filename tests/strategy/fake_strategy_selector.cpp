// A stand-in for the external strategy selector, built as a loadable library for the tests. Its
// variant is chosen at build time:
//   FAKE_SELECTOR_OK        "Momentum", on the role-based trader, trading EURUSD and XAUUSD only
//   FAKE_SELECTOR_GARBAGE   "Momentum", whose trader description is not valid
//   FAKE_SELECTOR_NONE      no active strategy
//   FAKE_SELECTOR_V99       built for another interface version

#include <cstring>

#include "strategy/strategy_selector_api.h"

#ifndef FAKE_SELECTOR_VERSION
#define FAKE_SELECTOR_VERSION MVX_STRATEGY_SELECTOR_API_VERSION
#endif

extern "C" {

__attribute__((visibility("default"))) int mvx_strategy_selector_api_version(void) {
    return FAKE_SELECTOR_VERSION;
}

__attribute__((visibility("default"))) const char* mvx_get_active_strategy(void) {
#if defined(FAKE_SELECTOR_NONE)
    return "";
#else
    return "Momentum";
#endif
}

__attribute__((visibility("default"))) const char* mvx_get_role_based_trader(const char* strategy) {
    if (!strategy || std::strcmp(strategy, "Momentum") != 0) return nullptr;
#if defined(FAKE_SELECTOR_GARBAGE)
    return "{\"trader\": \"role_based\", \"symbols\": [\"EURUSD\", \"../../etc\", 7]}";
#else
    return "{\"trader\": \"role_based\", \"symbols\": [\"EURUSD\", \"XAUUSD\"]}";
#endif
}
}
