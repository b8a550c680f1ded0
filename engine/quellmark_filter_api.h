#pragma once
// The interface of the optional external loss filter module "quellmark_filter". A filter module is a
// shared library built against this header that exports the two C functions declared at the end.
// The engine loads it at run time from beside the program (or the folder above); without it the
// engine trades unfiltered.
//
// Ownership: the module object returned by mvx_quellmark_module() belongs to the library and stays
// valid until the library is unloaded. Every call happens on the engine's thread and answers
// synchronously. Exceptions thrown by filter_signal reach the engine's caller.

#include <map>
#include <string>
#include <vector>

namespace mvx::quellmark {

// Raised whenever this interface changes incompatibly; the engine refuses any other version.
inline constexpr int QUELLMARK_API_VERSION = 1;

// The engine's switches for the four sub-filters: "trend", "volatility", "adx", "hour".
using EnabledFilters = std::map<std::string, bool>;

struct FilterResult {
    bool approved = false;
    // One entry per failed sub-filter: its name first, then any detail the filter adds.
    std::vector<std::vector<std::string>> filters_failed;
    double quality_score = 0.0;  // percent
};

class QuellmarkFilter {
public:
    virtual ~QuellmarkFilter() = default;
    // direction is "BUY" or "SELL"; enabled null means the filter's own defaults.
    virtual FilterResult filter_signal(const std::string& symbol, const std::string& direction,
                                       const EnabledFilters* enabled) = 0;
};

class QuellmarkModule {
public:
    virtual ~QuellmarkModule() = default;
    // Upper-case symbol names never to trade.
    virtual std::vector<std::string> avoid_symbols() const = 0;
    // Every symbol the filter knows how to judge.
    virtual std::vector<std::string> all_tradeable() const = 0;
    virtual QuellmarkFilter& get_quellmark_filter() = 0;
    // Feedback about a closed trade, for filters that learn from results.
    virtual void record_trade_result(const std::string& symbol, const std::string& direction,
                                     double profit) = 0;
};

}  // namespace mvx::quellmark

extern "C" {
// Must return QUELLMARK_API_VERSION of the header the module was built against.
int mvx_quellmark_api_version(void);
// The module's one instance.
mvx::quellmark::QuellmarkModule* mvx_quellmark_module(void);
}
