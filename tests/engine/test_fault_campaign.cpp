// A seeded fault campaign: the signal engine trades the stand-in service's signals on the simulated
// terminal for many 30-second cycles of the manual clock, while the link to the terminal fails
// reads, loses order answers, drops sends, requotes, shows fills late and breaks for a while, and
// the service answers 5xx, breaks connections and hangs. Whatever happens, no instrument gets a
// second position, no order goes out above its spread limit or past the 15-position limit, and
// every position the terminal holds was reported once as a fill (and journaled) or as unconfirmed.
//
// MVX_CAMPAIGN_CYCLES sets the cycles per seed (default: a short run for the test suite) and
// MVX_CAMPAIGN_SEEDS the seeds ("1,2,3").

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "engine/market_rules.h"
#include "engine/signal_trading_manager.h"
#include "journal/database_manager.h"
#include "journal/equity_guard_manager.h"
#include "service/api_client.h"
#include "simulator/service/web_service.h"
#include "simulator/terminal/faulty_terminal.h"
#include "simulator/terminal/simulated_terminal.h"
#include "terminal/mt5_executor.h"
#include "test_support.h"

namespace mvx::engine_test {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

const std::string TOKEN = "campaign-token-1";

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

std::vector<std::uint64_t> env_seeds() {
    const char* v = std::getenv("MVX_CAMPAIGN_SEEDS");
    std::string text = v && *v ? v : "1,2,3";
    std::vector<std::uint64_t> seeds;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) seeds.push_back(std::stoull(item));
    return seeds;
}

struct Figures {
    int cycles = 0;
    int orders = 0;  // deals opening a position that reached the broker
    int fills = 0;
    int unconfirmed = 0;
    int failed = 0;
    int closes = 0;
    int service_faults = 0;
    // The campaign's verdicts: all must stay 0.
    int duplicates = 0;
    int above_spread = 0;
    int above_limit = 0;
    int unreported = 0;
    int reported_twice = 0;
    int not_journaled = 0;
};

std::string describe(std::uint64_t seed, const Figures& f, const sim::FaultyTerminal::Figures& t) {
    std::ostringstream o;
    o << "seed " << seed << ": " << f.cycles << " cycles, " << f.orders << " orders, " << f.fills
      << " fills, " << f.unconfirmed << " unconfirmed, " << f.failed << " failed, " << f.closes
      << " closes; faults: " << t.lost_answers << " lost answers, " << t.dropped_sends << " dropped sends, "
      << t.injected_codes << " requotes, " << t.failed_reads << " failed reads, " << t.outages << " outages, "
      << f.service_faults << " service faults; verdicts: " << f.duplicates << " duplicates, "
      << f.above_spread << " above spread, " << f.above_limit << " above limit, " << f.unreported
      << " unreported, " << f.reported_twice << " reported twice, " << f.not_journaled << " not journaled";
    return o.str();
}

class FaultCampaign : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(FaultCampaign, NoDuplicateNoOrderPastALimitEveryPositionReported) {
    const std::uint64_t seed = GetParam();
    const int cycles = env_int("MVX_CAMPAIGN_CYCLES", 120);
    std::mt19937_64 rng(seed);
    // Each seed starts at another moment of the week, some before the Friday close.
    const SystemTime starts[] = {test::utc(2026, 1, 9, 13, 0), test::utc(2026, 1, 9, 20, 15),
                                 test::utc(2026, 1, 6, 14, 0)};
    test::ScopedEnv tz{"TZ", std::string("UTC")};
    test::ScopedManualClock clock{starts[seed % 3]};
    test::TempDir dir;

    sim::SimulatedTerminal::Options o;
    o.profile = "kestrel";
    auto terminal = std::make_shared<sim::SimulatedTerminal>(o);
    auto link = std::make_shared<sim::FaultyTerminal>(terminal);
    terminal::MT5Executor executor(link, terminal::TerminalLocator{});
    ASSERT_TRUE(executor.connect(51000101, "Kestrel#Demo1", "KestrelTrade-MT5Trial")["success"].get<bool>());

    sim::WebServiceConfig config;
    sim::ServiceUser user;
    user.token = TOKEN;
    user.user = Json{{"id", 1}, {"name", "Campaign"}};
    config.users.push_back(user);
    config.signals.max_signals = 8;
    auto service = std::make_unique<sim::WebService>(config);
    ASSERT_TRUE(service->start()) << service->error();
    service::ApiClientOptions client_options;
    client_options.read_timeout = 300ms;
    auto client = std::make_unique<service::MarovintexAPIClient>(service->base_url(), client_options);
    ASSERT_TRUE(client->set_token(TOKEN));

    journal::DatabaseManager db(dir / "trading_stats.db");
    journal::EquityGuardManager guard(dir.path());
    engine::SignalTradingManager engine(*client, executor, std::nullopt, nullptr,
                                        engine::EngineServices{&guard, &db, nullptr});

    Figures f;
    std::map<unsigned long long, int> filled;  // ticket -> times reported
    std::set<std::string> unconfirmed_tags;
    engine.on_trade_executed = [&](const Json& trade) {
        ++f.fills;
        const auto ticket = trade["ticket"].get<unsigned long long>();
        if (++filled[ticket] > 1) ++f.reported_twice;
        db.record_trade(static_cast<long long>(ticket), trade["symbol"].get<std::string>(),
                        trade["direction"].get<std::string>(), trade["lot_size"].get<double>(),
                        trade["price"].get<double>());
    };
    engine.on_trade_failed = [&](const Json& failure) {
        if (failure.value("unconfirmed", false)) {
            ++f.unconfirmed;
            unconfirmed_tags.insert(failure["order_comment"].get<std::string>());
        } else {
            ++f.failed;
        }
    };
    // What the broker is asked at the moment an order reaches it, read past the faulty link.
    link->on_deal([&](const terminal::TradeRequest& r) {
        if (r.position != 0) return;
        ++f.orders;
        auto info = terminal->symbol_info(r.symbol);
        if (!info || info->spread > engine::max_spread_for(terminal::normalize_symbol(r.symbol)))
            ++f.above_spread;
        auto open = terminal->positions_get();
        if (!open || open->size() >= 15) ++f.above_limit;
    });

    sim::FaultyTerminal::Rates rates;
    rates.read_failure = 0.10;
    rates.lost_answer = 0.06;
    rates.dropped_send = 0.02;
    rates.requote = 0.06;
    rates.disconnect = 0.0005;
    rates.outage = 90s;
    rates.max_fill_delay = 7000ms;  // some fills show only after the executor stopped looking
    link->set_random_faults(rates, seed);

    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int cycle = 0; cycle < cycles; ++cycle) {
        // The service misbehaves now and then: 5xx through all retries or once, a broken
        // connection, an answer that never comes (a read time-out).
        sim::ServiceFault fault;
        fault.path = "/api/signals/active";
        fault.times = 1;
        const double s = u(rng);
        if (s < 0.04)
            fault.status = 503, fault.times = 1 + service::MarovintexAPIClient::MAX_RETRIES;
        else if (s < 0.07)
            fault.status = 500;
        else if (s < 0.09)
            fault.drop_connection = true;
        else if (s < 0.095)
            fault.hang = true;
        else
            fault.times = 0;
        if (fault.times > 0) {
            service->add_fault(fault);
            ++f.service_faults;
        }

        // One signal cycle, as the main window runs it.
        if (!executor.is_connected()) executor.reconnect();
        if (auto positions = executor.read_positions())
            engine.session_tracker.sync_with_positions(*positions);
        auto signals = engine.fetch_signals();
        if (!signals.empty()) engine.process_signals(signals);
        service->release_hung();
        service->clear_faults();

        // The user (or the global take-profit) closes some positions now and then.
        for (const auto& p : terminal->positions_get().value_or(std::vector<terminal::PositionInfo>{}))
            if (u(rng) < 0.15 && executor.close_position(p.ticket).success) ++f.closes;

        // The verdicts, on the broker's own books.
        auto open = terminal->positions_get().value_or(std::vector<terminal::PositionInfo>{});
        std::map<std::string, int> per_instrument;
        for (const auto& p : open) {
            if (++per_instrument[terminal::normalize_symbol(p.symbol)] == 2) ++f.duplicates;
            if (!filled.count(p.ticket) && !unconfirmed_tags.count(p.comment)) {
                ++f.unreported;
                ADD_FAILURE() << "position " << p.ticket << " " << p.symbol << " " << p.comment
                              << " never reported";
            }
        }
        if (open.size() > 15) ++f.above_limit;
        ++f.cycles;
        clock->advance(30s);
    }
    {
        // Every fill reached the journal.
        SQLite::Database journal((dir / "trading_stats.db").string());
        std::set<long long> journaled;
        SQLite::Statement q(journal, "SELECT ticket FROM trades");
        while (q.executeStep()) journaled.insert(q.getColumn(0).getInt64());
        for (const auto& [ticket, times] : filled)
            if (!journaled.count(static_cast<long long>(ticket))) ++f.not_journaled;
    }
    client.reset();
    service.reset();

    const std::string summary = describe(seed, f, link->figures());
    std::cout << "[campaign] " << summary << std::endl;
    RecordProperty("figures", summary);
    EXPECT_EQ(f.duplicates, 0) << summary;
    EXPECT_EQ(f.above_spread, 0) << summary;
    EXPECT_EQ(f.above_limit, 0) << summary;
    EXPECT_EQ(f.unreported, 0) << summary;
    EXPECT_EQ(f.reported_twice, 0) << summary;
    EXPECT_EQ(f.not_journaled, 0) << summary;
    EXPECT_GT(f.fills, 0) << summary;
}

INSTANTIATE_TEST_SUITE_P(Seeds, FaultCampaign, ::testing::ValuesIn(env_seeds()),
                         [](const auto& info) { return "Seed" + std::to_string(info.param); });

}  // namespace
}  // namespace mvx::engine_test
