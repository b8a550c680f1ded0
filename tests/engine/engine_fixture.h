/*
 * SetUp gives the broker its symbols, connects the executor and calls make_engine, which builds
 * the engine around the fixture's members. The engine's callbacks append to lines, executed and
 * failed, and the helpers search or count those records. A test can call make_engine again to use
 * another filter, settings or configuration.
 */
#pragma once
// A signal engine on a scripted broker, with a real journal and equity guard file in a temporary
// folder, the manual clock and a record of everything the engine reports.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/signal_trading_manager.h"
#include "journal/database_manager.h"
#include "journal/equity_guard_manager.h"
#include "scripted_terminal.h"
#include "service/api_client.h"
#include "support/memory_settings.h"
#include "terminal/mt5_executor.h"
#include "test_support.h"

namespace mvx::engine_test {

using engine::SignalRecord;
using Json = nlohmann::ordered_json;

// Wednesday 7 January 2026, 10:00 UTC: forex and EU markets open, New York not yet.
inline SystemTime wednesday_morning() { return mvx::test::utc(2026, 1, 7, 10, 0); }

class EngineFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The spread is in points and agrees with the two prices: 1.10010 - 1.10000 is 10 points
        // of 0.00001, and for USDJPY 0.012 is 12 points of 0.001. Keep the three values in step
        // when changing one.
        broker->add_symbol("EURUSD", 1.10000, 1.10010, 10);
        broker->add_symbol("GBPUSD", 1.27000, 1.27012, 12);
        broker->add_symbol("USDJPY", 150.000, 150.012, 12, 3, 0.001);
        broker->add_symbol("AUDUSD", 0.66000, 0.66010, 10);
        broker->add_symbol("XAGUSD", 30.000, 30.030, 30, 3, 0.001);
        broker->add_symbol("USOIL", 70.00, 70.05, 5, 2, 0.01);
        broker->add_symbol("US30", 42000.0, 42002.0, 20, 1, 0.1);
        auto connected = executor.connect(5001, "secret", "Scripted-Demo");
        // A reply without "success" counts as a failure. A failed assertion in SetUp keeps the
        // test body from running, so no test goes on without an engine.
        ASSERT_TRUE(connected.value("success", false)) << connected.dump();
        make_engine();
    }

    // Replaces the current engine but keeps the guard, the journal and the records gathered so
    // far; a test that needs empty records has to clear them itself.
    void make_engine(std::shared_ptr<engine::QuellmarkLibrary> filter = nullptr,
                     mvx::SettingsProvider* app_config = nullptr,
                     std::optional<engine::TradingConfig> config = std::nullopt) {
        engine = std::make_unique<engine::SignalTradingManager>(
            api, executor, config, app_config, engine::EngineServices{&guard, &db, std::move(filter)});
        engine->on_log = [this](const std::string& message, const std::string& level) {
            lines.emplace_back(message, level);
        };
        engine->on_trade_executed = [this](const Json& trade) { executed.push_back(trade); };
        engine->on_trade_failed = [this](const Json& failure) { failed.push_back(failure); };
    }

    bool logged(const std::string& message, const std::string& level) const {
        for (const auto& l : lines)
            if (l.first == message && l.second == level) return true;
        return false;
    }
    // Searching backwards from position 0 can match only at the start, so text further inside a
    // message does not count.
    bool logged_prefix(const std::string& prefix) const {
        for (const auto& l : lines)
            if (l.first.rfind(prefix, 0) == 0) return true;
        return false;
    }
    int count_logged(const std::string& message) const {
        int n = 0;
        for (const auto& l : lines) n += l.first == message;
        return n;
    }
    std::string all_lines() const {
        std::string s;
        for (const auto& l : lines) s += "[" + l.second + "] " + l.first + "\n";
        return s;
    }
    // Counts the pauses of exactly 2000 ms that the manual clock recorded; those of other lengths
    // are left out.
    int two_second_pauses() {
        int n = 0;
        for (auto ms : clock->sleeps()) n += ms == std::chrono::milliseconds(2000);
        return n;
    }

    // Members are built in this order and destroyed in reverse. The time zone and clock are set
    // before the journal and guard exist, the folder exists before their files, and the engine
    // goes before the api, executor, guard and db it was given.
    mvx::test::ScopedEnv tz{"TZ", std::string("UTC")};
    mvx::test::ScopedManualClock clock{wednesday_morning()};
    mvx::test::TempDir dir;
    std::shared_ptr<ScriptedTerminal> broker = std::make_shared<ScriptedTerminal>();
    terminal::MT5Executor executor{broker};
    // Never reached by these tests: the service is only asked by fetch_signals.
    mvx::service::MarovintexAPIClient api{"http://127.0.0.1:9"};
    mvx::journal::DatabaseManager db{dir / "trading_stats.db"};
    mvx::journal::EquityGuardManager guard{dir.path()};
    std::unique_ptr<engine::SignalTradingManager> engine;
    std::vector<std::pair<std::string, std::string>> lines;
    std::vector<Json> executed;
    std::vector<Json> failed;
};

}  // namespace mvx::engine_test
