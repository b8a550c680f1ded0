// The strategy selector module: which trader the manager builds from what the module answers, and
// the checks on those answers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "role_based_fixture.h"
#include "strategy/strategy_selector.h"

namespace {

using namespace mvx;
using namespace mvx::strategy;
using namespace mvx::strategy_test;

// The directory becomes a one-element search list, so a case depends only on the module placed in
// that directory.
std::shared_ptr<StrategySelectorLibrary> selector_in(const char* dir) {
    return StrategySelectorLibrary::load({dir});
}

TEST(StrategySelector, TheSelectorsTraderSelectsOnlyTheStrategysSymbols) {
    ManagerFixture f("kestrel", selector_in(FAKE_SELECTOR_DIR_OK));
    // The log callback is attached after construction: the construction lines went to the console
    // and the channel. What counts is the trader that was built.
    auto* selected = dynamic_cast<SelectedStrategyTrader*>(&f.manager->trader());
    // A wrong trader type ends the test here, before the null pointer is used on the next line.
    ASSERT_NE(selected, nullptr);
    EXPECT_EQ(selected->strategy(), "Momentum");
    RoleBasedTrader plain({}, f.sim);
    std::vector<std::string> expected;
    // The expectation comes from an unrestricted trader on the same simulated terminal, so it
    // holds the broker's own spelling and order. The selected trader must reproduce both, not just
    // the same set.
    for (const auto& s : plain.get_tradeable_symbols())
        if (engine::base_symbol(s.symbol) == "EURUSD" || engine::base_symbol(s.symbol) == "XAUUSD")
            expected.push_back(s.symbol);
    std::vector<std::string> names;
    for (const auto& s : f.manager->trader().get_tradeable_symbols()) names.push_back(s.symbol);
    // Two empty lists would compare equal and prove nothing.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(names, expected);
    // The plain trader must find more symbols; otherwise a selection that filters nothing would
    // pass too.
    EXPECT_GT(plain.get_tradeable_symbols().size(), names.size());
}

TEST(StrategySelector, ConstructionSaysWhichStrategyLoaded) {
    struct Case {
        const char* dir;
        std::vector<std::pair<std::string, std::string>> lines;
        bool selected;
    };
    // A module that fails after it was found still announces the loading and then warns. With no
    // module, or one of another interface version, the default trader is built without a line.
    const std::vector<Case> cases = {
        {FAKE_SELECTOR_DIR_OK,
         {{"Loading Momentum strategy...", "INFO"}, {"Momentum strategy loaded successfully", "INFO"}},
         true},
        {FAKE_SELECTOR_DIR_GARBAGE,
         {{"Loading Momentum strategy...", "INFO"}, {"Could not load Momentum, using default", "WARN"}},
         false},
        {FAKE_SELECTOR_DIR_NONE, {}, false},
        {FAKE_SELECTOR_DIR_V99, {}, false},  // another interface version is not loaded at all
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        test::ScopedManualClock clock;
        auto sim = std::make_shared<sim::SimulatedTerminal>(quiet_broker());
        sim->initialize();
        MT5Executor executor(sim);
        service::MarovintexAPIClient api("http://127.0.0.1:9");
        // Declared before the manager, whose callback holds a reference to it, so it is destroyed
        // after the manager.
        std::vector<std::pair<std::string, std::string>> lines;
        ManagerOptions options;
        options.terminal = sim;
        options.selector = selector_in(c.dir);
        options.quellmark = engine::QuellmarkLibrary::load({});
        options.use_equity_guard = false;
        RoleBasedTradingManager manager(
            executor, api, [&](const std::string& m, const std::string& l) { lines.emplace_back(m, l); },
            options);
        // The whole list is compared, so one additional construction line fails the case. For the
        // last two directories the callback must not have been called at all.
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(dynamic_cast<SelectedStrategyTrader*>(&manager.trader()) != nullptr, c.selected);
    }
}

TEST(StrategySelector, AnswersThatAreNotAcceptableAreRefused) {
    struct Case {
        std::string text;
        bool accepted;
    };
    // The refused answers break one rule at a time: trader name, JSON shape, list type, characters
    // or length (the long symbol has 33 characters). The entry with \xff is an ordinary literal
    // because a raw string would keep the backslash as text; that byte never occurs in valid
    // UTF-8.
    const std::vector<Case> cases = {
        {R"({"trader": "role_based"})", true},
        {R"({"trader": "role_based", "symbols": ["EURUSD", "US30.cash", "BTC#"]})", true},
        {R"({"trader": "grid"})", false},
        {R"({"symbols": ["EURUSD"]})", false},
        {R"(["role_based"])", false},
        {R"({"trader": "role_based", "symbols": []})", false},
        {R"({"trader": "role_based", "symbols": "EURUSD"})", false},
        {R"({"trader": "role_based", "symbols": ["EUR USD"]})", false},
        {R"({"trader": "role_based", "symbols": ["../x"]})", false},
        {R"({"trader": "role_based", "symbols": [""]})", false},
        {R"({"trader": "role_based", "symbols": ["ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456"]})", false},
        {"{\"trader\": \"role_based\", \"symbols\": [\"EUR\xff\"]}", false},
        {R"({"trader": "role_based", "symbols": [1]})", false},
        {"not json", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string why;
        const auto choice = StrategySelectorLibrary::parse_trader_choice(c.text, why);
        EXPECT_EQ(choice.has_value(), c.accepted);
        // The reason is fresh for each case, so a refusal has to fill it itself.
        if (!c.accepted) {
            EXPECT_FALSE(why.empty());
        }
    }
    std::string why;
    // Builds S0 to S1000. The names are short and plain, so it is their number, 1001, that gets
    // the answer refused.
    const auto many = [] {
        std::string s = R"({"trader": "role_based", "symbols": [)";
        for (int i = 0; i < 1001; ++i) s += std::string(i ? "," : "") + "\"S" + std::to_string(i) + "\"";
        return s + "]}";
    }();
    EXPECT_FALSE(StrategySelectorLibrary::parse_trader_choice(many, why));

    EXPECT_TRUE(StrategySelectorLibrary::acceptable_strategy_name("Momentum v2"));
    // The name goes into log lines such as "Loading Momentum strategy...", where a line break
    // would make its remainder look like a separate entry.
    EXPECT_FALSE(StrategySelectorLibrary::acceptable_strategy_name("Momentum\nINFO fake line"));
    // \xc3 opens a two-byte UTF-8 sequence that is never completed.
    EXPECT_FALSE(StrategySelectorLibrary::acceptable_strategy_name("Mom\xc3"));
    EXPECT_FALSE(StrategySelectorLibrary::acceptable_strategy_name(std::string(65, 'a')));
}

}  // namespace
