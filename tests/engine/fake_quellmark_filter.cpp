// A small stand-in for the external loss filter module, built as a loadable library for the tests.
//
// Its rules, by symbol:
//   "AUDNZD", "EURTRY"    on the AVOID list
//   "GBPUSD"              fails "trend" for BUY and "hour" always, unless the engine switched
//                         those sub-filters off (with no switches both apply)
//   "BOOM"                filter_signal throws std::runtime_error("filter exploded")
//   anything else         approved with quality 87.5 (BUY) or 62 (SELL)

#include <stdexcept>

#include "engine/quellmark_filter_api.h"

#ifndef FAKE_QUELLMARK_VERSION
#define FAKE_QUELLMARK_VERSION mvx::quellmark::QUELLMARK_API_VERSION
#endif

namespace {

using namespace mvx::quellmark;

bool switched_on(const EnabledFilters* enabled, const char* name) {
    if (!enabled) return true;
    auto it = enabled->find(name);
    return it == enabled->end() || it->second;
}

class FakeFilter final : public QuellmarkFilter {
public:
    FilterResult filter_signal(const std::string& symbol, const std::string& direction,
                               const EnabledFilters* enabled) override {
        if (symbol == "BOOM") throw std::runtime_error("filter exploded");
        FilterResult r;
        if (symbol == "GBPUSD") {
            if (direction == "BUY" && switched_on(enabled, "trend"))
                r.filters_failed.push_back({"trend", "against the EMA50/EMA100 trend"});
            if (switched_on(enabled, "hour")) r.filters_failed.push_back({"hour", "blocked hour"});
        }
        r.approved = r.filters_failed.empty();
        r.quality_score = r.approved ? (direction == "BUY" ? 87.5 : 62.0) : 0.0;
        return r;
    }
};

class FakeModule final : public QuellmarkModule {
public:
    std::vector<std::string> avoid_symbols() const override { return {"AUDNZD", "EURTRY"}; }
    std::vector<std::string> all_tradeable() const override { return {"EURUSD", "GBPUSD", "XAUUSD"}; }
    QuellmarkFilter& get_quellmark_filter() override { return filter_; }
    void record_trade_result(const std::string&, const std::string&, double) override {}

private:
    FakeFilter filter_;
};

}  // namespace

extern "C" {
__attribute__((visibility("default"))) int mvx_quellmark_api_version(void) { return FAKE_QUELLMARK_VERSION; }
__attribute__((visibility("default"))) mvx::quellmark::QuellmarkModule* mvx_quellmark_module(void) {
    static FakeModule module;
    return &module;
}
}
