/*
 * Exercises a simulated MetaTrader 5 terminal through its API: attaching, logging in, losing the
 * account or the process, symbol and quote records, price history, and construction from
 * environment variables. Two states run through the session tests: whether the terminal process
 * runs and whether the client is attached to it. Calls made while detached return empty optionals,
 * and last_error() then tells why. Fixture tests share one clock that they move by hand, so prices
 * and times are repeatable. The factory tests build their terminals from scoped variables instead.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <optional>

#include "common/paths.h"
#include "sim_terminal_fixture.h"
#include "simulator/terminal/terminal_factory.h"

namespace mvx::sim {
namespace {

using namespace test_support;

// The list is stored in a local before the loop, because a range-for directly over
// symbols_get().value() would walk a destroyed temporary. value() throws when the terminal gives
// no list, so a detached session cannot pass for a broker without symbols.
std::vector<std::string> names(TerminalApi& api) {
    std::vector<std::string> out;
    const auto symbols = api.symbols_get().value();
    for (const auto& s : symbols) out.push_back(s.name);
    return out;
}

bool has(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// last_error() returns code and text as a pair, and the tests compare both. This pair is what
// calls report while the client is detached; the next one comes from an initialize() that finds no
// terminal to attach to.
const std::pair<int, std::string> kNoIpc{RES_E_INTERNAL_FAIL_CONNECT, "No IPC connection"};
const std::pair<int, std::string> kNoTerminal{RES_E_INTERNAL_FAIL_INIT,
                                              "IPC initialize failed, MetaTrader 5 x64 not found"};
// Shared by initialize() and login(): a refused login gives the same pair by either route. What
// differs is the session afterwards, which stays detached in the first case and keeps the old
// account in the second.
const std::pair<int, std::string> kAuthFailed{RES_E_AUTH_FAILED, "Terminal: Authorization failed"};

TEST_F(SimTerminalTest, WithNoTerminalRunningInitializeFailsWithTheIpcError) {
    auto o = options(clock);
    // The options are read at construction, so the terminal has to be built anew here to begin its
    // life stopped.
    o.running = false;
    sim = std::make_shared<SimulatedTerminal>(o);
    EXPECT_FALSE(api().initialize());
    EXPECT_EQ(api().last_error(), kNoTerminal);
    EXPECT_FALSE(api().terminal_info());
    EXPECT_EQ(api().last_error(), kNoIpc);
    EXPECT_FALSE(api().account_info());
    EXPECT_FALSE(api().symbol_info("EURUSDm"));

    // Without a path nothing can be started; with one the terminal starts and logs in.
    InitializeParams params;
    // Valid credentials without a path still fail with the "not found" error rather than the
    // authorization one: the terminal has to be started before a login can be judged.
    params.login = 7700001;
    params.password = "Harbor!Demo1";
    params.server = "HarborPoint-Demo";
    EXPECT_FALSE(api().initialize(params));
    EXPECT_EQ(api().last_error(), kNoTerminal);
    // A path alone is not enough either. With launching switched off the same parameters fail, and
    // switching it back on is the one change before the call that succeeds.
    sim->set_launchable(false);
    params.path = "C:\\Program Files\\Harbor Point MetaTrader 5\\terminal64.exe";
    EXPECT_FALSE(api().initialize(params));
    sim->set_launchable(true);
    ASSERT_TRUE(api().initialize(params));
    EXPECT_EQ(api().account_info()->login, 7700001);
    // Success clears the error left by the failed attempts above, so a caller does not see a stale
    // failure after recovering.
    EXPECT_EQ(api().last_error(), (std::pair<int, std::string>{RES_S_OK, "Success"}));
}

// The terminal itself runs and had an account before shutdown(), yet a refused initialize() must
// not fall back to attaching with that old account. A caller that ignored the return value would
// otherwise trade on the wrong login.
TEST_F(SimTerminalTest, InitializeWithWrongCredentialsFailsAndStaysDetached) {
    start();
    api().shutdown();
    InitializeParams params;
    params.login = 7700001;
    params.password = "wrong";
    params.server = "HarborPoint-Demo";
    EXPECT_FALSE(api().initialize(params));
    EXPECT_EQ(api().last_error(), kAuthFailed);
    EXPECT_FALSE(api().account_info());
}

// One refused login. The name becomes the suffix of the generated test's name, so it has to be
// unique and made of letters, digits or underscores.
struct BadLogin {
    const char* name;
    long long login;
    const char* password;
    const char* server;
};

class LoginRefused : public SimTerminalTest, public ::testing::WithParamInterface<BadLogin> {};

// The check on 51000101, the account start() logs in, shows that credentials are verified before
// the current session is given up.
TEST_P(LoginRefused, WithTheAuthorizationErrorAndKeepsTheSession) {
    const BadLogin& c = GetParam();
    start();
    EXPECT_FALSE(api().login(c.login, c.password, c.server));
    EXPECT_EQ(api().last_error(), kAuthFailed);
    EXPECT_EQ(api().account_info()->login, 51000101);
}

// The first five rows each change one part of a login that works in other tests here. The wrong
// password is the real one of the neighbouring account 7700002, which would expose a check that
// accepts a password belonging to a different login.
INSTANTIATE_TEST_SUITE_P(
    SimulatedTerminal, LoginRefused,
    ::testing::Values(BadLogin{"WrongPassword", 7700001, "Harbor!Demo2", "HarborPoint-Demo"},
                      BadLogin{"WrongServer", 7700001, "Harbor!Demo1", "HarborPoint-Live"},
                      BadLogin{"OtherBrokersServer", 7700001, "Harbor!Demo1", "KestrelTrade-MT5Trial"},
                      BadLogin{"UnknownServer", 7700001, "Harbor!Demo1", "Nowhere-Demo"},
                      BadLogin{"UnknownLogin", 12345, "Harbor!Demo1", "HarborPoint-Demo"},
                      BadLogin{"EmptyPassword", 51000102, "", "KestrelTrade-MT5Trial"}),
    [](const auto& info) { return std::string(info.param.name); });

// Logs in to three brokers in turn on one terminal, without a shutdown between them. Each login
// has to replace the symbol list, account figures and company together; the negative checks catch
// names left over from the broker before.
TEST_F(SimTerminalTest, TheServerAtLoginPicksTheBroker) {
    start();
    auto kestrel = names(api());
    EXPECT_TRUE(has(kestrel, "EURUSDm"));
    EXPECT_TRUE(has(kestrel, "XAUUSDm"));
    EXPECT_TRUE(has(kestrel, "USOILm"));
    EXPECT_FALSE(has(kestrel, "EURUSD"));
    EXPECT_EQ(api().terminal_info()->company, "Kestrel Trade Ltd");
    EXPECT_EQ(api().account_info()->currency, "USD");

    ASSERT_TRUE(api().login(7700002, "Harbor!Demo2", "HarborPoint-Demo"));
    auto harbor = names(api());
    EXPECT_TRUE(has(harbor, "EURUSD"));
    // The same instruments carry different names at each broker: US crude is USOILm at the first,
    // XTIUSD here and USOIL.a at the third. Code that only strips a suffix would not find it.
    EXPECT_TRUE(has(harbor, "XTIUSD"));
    EXPECT_TRUE(has(harbor, "XBRUSD"));
    EXPECT_FALSE(has(harbor, "USOIL"));
    EXPECT_FALSE(has(harbor, "EURUSDm"));
    auto account = api().account_info();
    EXPECT_EQ(account->login, 7700002);
    EXPECT_EQ(account->currency, "EUR");
    EXPECT_EQ(account->leverage, 100);
    EXPECT_EQ(account->server, "HarborPoint-Demo");
    EXPECT_EQ(account->company, "Harbor Point Securities Pty Ltd");
    EXPECT_EQ(account->balance, 10000.0);
    EXPECT_EQ(api().terminal_info()->company, "Harbor Point Securities Pty Ltd");
    // This broker takes IOC alone and the third one FOK alone, so a filling mode cannot be carried
    // over from one login to the next.
    EXPECT_EQ(api().symbol_info("EURUSD")->filling_mode, SYMBOL_FILLING_IOC);
    EXPECT_EQ(api().symbol_info("XTIUSD")->trade_contract_size, 100.0);

    ASSERT_TRUE(api().login(3100501, "Aurelia-Demo-1", "AureliaCapital-Demo"));
    auto aurelia = names(api());
    for (const char* n : {"EURUSD.a", "XAUUSD.a", "USOIL.a", "GER40", "NAS100", "SPX500", "JPN225", "BTCUSD"})
        EXPECT_TRUE(has(aurelia, n)) << n;
    EXPECT_EQ(api().symbol_info("EURUSD.a")->trade_stops_level, 10);
    EXPECT_EQ(api().symbol_info("EURUSD.a")->filling_mode, SYMBOL_FILLING_FOK);
    EXPECT_EQ(api().account_info()->leverage, 30);
}

// Finds out which filling modes a symbol accepts by checking small orders without sending them.
// The session changes broker halfway, and the probe follows because it calls api() afresh each
// time.
TEST_F(SimTerminalTest, FillingModesAsTheExecutorProbesThem) {
    start("harbor");
    auto probe = [&](const std::string& symbol, int filling) {
        // The symbol's own minimum volume keeps the size valid, so that a refusal can be put down
        // to the filling mode.
        TradeRequest r = deal(symbol, ORDER_TYPE_BUY, api().symbol_info(symbol)->volume_min, filling);
        r.comment = "FillingTest";
        r.deviation = 100;
        return api().order_check(r)->retcode;
    };
    EXPECT_EQ(probe("EURUSD", ORDER_FILLING_FOK), TRADE_RETCODE_INVALID_FILL);
    // An accepted order_check answers retcode 0, unlike order_send, which answers
    // TRADE_RETCODE_DONE. Testing a check against DONE would reject each good mode.
    EXPECT_EQ(probe("EURUSD", ORDER_FILLING_IOC), 0);
    EXPECT_EQ(probe("XAUUSD", ORDER_FILLING_RETURN), TRADE_RETCODE_INVALID_FILL);
    ASSERT_TRUE(api().login(51000101, "Kestrel#Demo1", "KestrelTrade-MT5Trial"));
    EXPECT_EQ(probe("EURUSDm", ORDER_FILLING_FOK), 0);
    // filling_mode is a set of SYMBOL_FILLING flags, while a request carries one ORDER_FILLING
    // value. The two enumerations number their modes differently: FOK is flag 1 but order value 0,
    // so they must not be compared directly.
    EXPECT_EQ(api().symbol_info("EURUSDm")->filling_mode, SYMBOL_FILLING_FOK | SYMBOL_FILLING_IOC);
    EXPECT_EQ(api().order_check(deal("EURUSDm", ORDER_TYPE_BUY, 0.01))->comment, "Done");
    EXPECT_EQ(sim->order_send_count(), 0u);  // probing never trades
    EXPECT_EQ(api().positions_get()->size(), 0u);
}

// The terminal keeps running here but has no account. Account calls return nothing while
// terminal_info() still answers with connected false, which is how a caller tells this state from
// a stopped terminal.
TEST_F(SimTerminalTest, AnAccountLostAndBack) {
    start();
    OrderSendResult opened = send_ok(deal("EURUSDm", ORDER_TYPE_BUY, 0.1));
    sim->set_account_lost(true);
    EXPECT_FALSE(api().account_info());
    // An empty optional means the positions are unknown, not that there are none. Reading it as an
    // empty list would make the open position seem closed.
    EXPECT_FALSE(api().positions_get());
    auto info = api().terminal_info();
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->connected);
    // With the terminal attached, a send still yields a result, and the failure is in its retcode.
    // When the terminal itself is stopped there is no result at all, as a later test shows, so
    // callers have to handle both.
    EXPECT_EQ(api().order_send(deal("EURUSDm", ORDER_TYPE_BUY, 0.1))->retcode, TRADE_RETCODE_CONNECTION);
    // Reattaching does not bring the account back; the account coming back does.
    EXPECT_TRUE(api().initialize());
    EXPECT_FALSE(api().account_info());
    sim->set_account_lost(false);
    EXPECT_TRUE(api().terminal_info()->connected);
    EXPECT_EQ(api().account_info()->login, 51000101);
    // The position opened before the loss is found again by its order ticket, so losing the
    // account did not close or forget it.
    EXPECT_EQ(api().positions_get(opened.order)->size(), 1u);
}

// An explicit login restores the account while the loss is still set, which a plain initialize()
// does not do. The same account is used, so logging in must not be skipped as already done.
TEST_F(SimTerminalTest, LoggingInAgainAfterTheAccountWasLost) {
    start();
    sim->set_account_lost(true);
    ASSERT_TRUE(api().login(51000101, "Kestrel#Demo1", "KestrelTrade-MT5Trial"));
    EXPECT_EQ(api().account_info()->login, 51000101);
}

// Running and attached are separate states. Stopping the terminal breaks the attachment, and
// starting it again does not mend it; the client has to call initialize() once more.
TEST_F(SimTerminalTest, ATerminalThatStopsAndComesBack) {
    start();
    sim->set_terminal_running(false);
    EXPECT_FALSE(api().terminal_info());
    EXPECT_EQ(api().last_error(), kNoIpc);
    // No result comes back at all, so dereferencing it to read a retcode would be undefined
    // behaviour in a caller that did not check first.
    EXPECT_FALSE(api().order_send(deal("EURUSDm", ORDER_TYPE_BUY, 0.1)));
    EXPECT_FALSE(api().initialize());
    EXPECT_EQ(api().last_error(), kNoTerminal);
    sim->set_terminal_running(true);
    EXPECT_FALSE(api().account_info());  // still detached
    ASSERT_TRUE(api().initialize());
    EXPECT_EQ(api().account_info()->login, 51000101);  // the terminal kept its account
}

// shutdown() cuts the client off but leaves the terminal and its login alone. That is why
// initialize() without credentials is enough to get the account back.
TEST_F(SimTerminalTest, ShutdownDetaches) {
    start();
    api().shutdown();
    EXPECT_FALSE(api().account_info());
    EXPECT_EQ(api().last_error(), kNoIpc);
    EXPECT_FALSE(api().symbols_get());
    EXPECT_FALSE(api().copy_rates_from_pos("EURUSDm", TIMEFRAME_M15, 0, 10));
    ASSERT_TRUE(api().initialize());
    EXPECT_TRUE(api().account_info());
}

TEST_F(SimTerminalTest, HiddenSymbolsNeedSelectingAndStayWhileTheyHavePositions) {
    start();
    // 16:00 UTC in January is 11:00 in New York, so the share order further down meets an open
    // market.
    clock->set(mvx::test::utc(2026, 1, 6, 16, 0));  // US cash hours
    bool listed = false;
    const auto symbols = api().symbols_get().value();
    for (const auto& s : symbols)
        if (s.name == "AAPLm") {
            listed = true;
            EXPECT_FALSE(s.visible);
        }
    // Guards the check inside the loop: if the symbol were absent from the list, its visibility
    // would not have been tested at all.
    EXPECT_TRUE(listed);
    // Described without being in Market Watch; quotes come only once it is selected.
    auto hidden = api().symbol_info("AAPLm");
    ASSERT_TRUE(hidden);
    EXPECT_FALSE(hidden->visible);
    EXPECT_FALSE(hidden->select);
    EXPECT_EQ(hidden->name, "AAPLm");
    EXPECT_EQ(hidden->digits, 2);
    EXPECT_GT(hidden->volume_min, 0.0);
    // An empty tick here means the symbol is not selected, although it exists. For an unknown name
    // symbol_info() is empty as well, and that tells the two cases apart.
    EXPECT_FALSE(api().symbol_info_tick("AAPLm"));
    EXPECT_FALSE(api().symbol_info("NOSUCHm"));
    EXPECT_FALSE(api().symbol_select("NOSUCHm", true));
    ASSERT_TRUE(api().symbol_select("AAPLm", true));
    auto info = api().symbol_info("AAPLm");
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->visible);
    EXPECT_EQ(info->description, "Apple Inc.");
    // From here on the open position holds the symbol in Market Watch: deselecting is refused, and
    // quotes needed to value the position stay available.
    send_ok(deal("AAPLm", ORDER_TYPE_BUY, 1.0));
    EXPECT_FALSE(api().symbol_select("AAPLm", false));
    EXPECT_TRUE(api().symbol_info("AAPLm"));
    // EURJPYm has no position, so it can be hidden. Its description remains but its ticks stop,
    // the same state AAPLm started in.
    EXPECT_TRUE(api().symbol_select("EURJPYm", false));
    EXPECT_FALSE(api().symbol_info("EURJPYm")->visible);
    EXPECT_FALSE(api().symbol_info_tick("EURJPYm"));
}

TEST_F(SimTerminalTest, SymbolRecordsDescribeTheBrokersConditions) {
    start();
    auto eurusd = api().symbol_info("EURUSDm").value();
    EXPECT_EQ(eurusd.name, "EURUSDm");
    EXPECT_EQ(eurusd.digits, 5);
    EXPECT_DOUBLE_EQ(eurusd.point, 0.00001);
    EXPECT_EQ(eurusd.trade_contract_size, 100000.0);
    EXPECT_EQ(eurusd.currency_base, "EUR");
    EXPECT_EQ(eurusd.currency_profit, "USD");
    EXPECT_EQ(eurusd.currency_margin, "EUR");
    EXPECT_EQ(eurusd.trade_calc_mode, SYMBOL_CALC_MODE_FOREX);
    EXPECT_EQ(eurusd.trade_mode, SYMBOL_TRADE_MODE_FULL);
    // One point is 0.00001 and a lot is 100000 units, so a point is worth 0.00001 * 100000 = 1
    // USD. The account is in USD too, so no conversion enters.
    EXPECT_NEAR(eurusd.trade_tick_value, 1.0, 1e-12);  // one point of a lot in a USD account
    // spread counts points, not price: at five digits an ask 0.00012 above the bid reads as 12.
    // The tolerance absorbs the rounding of the subtraction and division.
    EXPECT_NEAR((eurusd.ask - eurusd.bid) / eurusd.point, eurusd.spread, 1e-6);
    EXPECT_GT(eurusd.spread, 0);
    EXPECT_LT(eurusd.spread, 25);
    EXPECT_EQ(eurusd.path, "Forex\\Majors\\EURUSDm");
    EXPECT_FALSE(eurusd.description.empty());
    // A symbol can be listed and described and still not be open for new trades, so callers have
    // to read trade_mode as well.
    EXPECT_EQ(api().symbol_info("CHFJPYm")->trade_mode, SYMBOL_TRADE_MODE_CLOSEONLY);
    EXPECT_EQ(api().symbol_info("GBPNZDm")->trade_mode, SYMBOL_TRADE_MODE_DISABLED);
    EXPECT_EQ(api().symbol_info("XAUUSDm")->digits, 2);
    EXPECT_EQ(api().symbol_info("XAUUSDm")->trade_contract_size, 100.0);
    EXPECT_EQ(api().symbol_info("USOILm")->trade_stops_level, 20);
    EXPECT_FALSE(api().symbol_info("EURUSD"));  // not this broker's name
    auto tick = api().symbol_info_tick("EURUSDm").value();
    // The clock has not moved since the record was taken, so both calls have to price the same
    // instant.
    EXPECT_EQ(tick.bid, eurusd.bid);
    EXPECT_EQ(tick.time, mvx::to_epoch_seconds(clock->now()));
}

// Ticks are withheld by the market's instrument name, EURUSD, and the broker's EURUSDm loses its
// quotes. GBPUSDm keeps its own, so the effect is limited to the named instrument.
TEST_F(SimTerminalTest, WithheldTicksLeaveTheSymbolWithoutPrices) {
    start();
    sim->withhold_ticks("EURUSD");
    EXPECT_FALSE(api().symbol_info_tick("EURUSDm"));
    // The symbol record still exists without quotes, but its bid is 0. Callers have to treat that
    // as no price, not as a price of zero.
    EXPECT_EQ(api().symbol_info("EURUSDm")->bid, 0.0);
    EXPECT_TRUE(api().symbol_info_tick("GBPUSDm"));
    sim->withhold_ticks("");
    EXPECT_FALSE(api().symbol_info_tick("GBPUSDm"));
    sim->withhold_ticks("", false);
    EXPECT_TRUE(api().symbol_info_tick("EURUSDm"));
}

TEST_F(SimTerminalTest, RatesComeOldestFirstAndEndAtTheCurrentBid) {
    start();
    // 377 seconds is 6 minutes 17 seconds, well inside the first M15 bar. The newest bar therefore
    // still carries the opening time tuesday() while its close follows the current bid.
    clock->advance(std::chrono::seconds(377));
    auto bars = api().copy_rates_from_pos("EURUSDm", TIMEFRAME_M15, 0, 1000);
    ASSERT_TRUE(bars);
    ASSERT_EQ(bars->size(), 1000u);
    EXPECT_LT(bars->front().time, bars->back().time);
    EXPECT_EQ(bars->back().time, mvx::to_epoch_seconds(tuesday()));
    EXPECT_EQ(bars->back().close, api().symbol_info_tick("EURUSDm")->bid);
    // Position 0 is the bar still forming and counting runs backwards in time. Starting at 1 drops
    // that bar, so the last of these 999 bars is index 998 of the 1000 fetched before.
    auto older = api().copy_rates_from_pos("EURUSDm", TIMEFRAME_M15, 1, 999);
    ASSERT_TRUE(older);
    ASSERT_EQ(older->size(), 999u);
    EXPECT_EQ(older->back().time, (*bars)[998].time);
    EXPECT_EQ(older->back().close, (*bars)[998].close);
    // An unknown timeframe, a count of zero and an unknown symbol are refused with an empty
    // optional, which is distinct from an empty list of bars.
    EXPECT_FALSE(api().copy_rates_from_pos("EURUSDm", 12345, 0, 10));
    EXPECT_FALSE(api().copy_rates_from_pos("EURUSDm", TIMEFRAME_M15, 0, 0));
    EXPECT_FALSE(api().copy_rates_from_pos("NOPE", TIMEFRAME_M15, 0, 10));
    // A pinned price shows in the forming bar.
    sim->pin_price("EURUSDm", 1.23456);
    EXPECT_EQ(api().copy_rates_from_pos("EURUSDm", TIMEFRAME_M15, 0, 2)->back().close, 1.23456);
    EXPECT_EQ(api().symbol_info_tick("EURUSDm")->bid, 1.23456);
}

// Counts at the edges of the int range: the terminal's own limit of bars applies, and nothing
// overflows on the way (the sanitizers watch).
TEST_F(SimTerminalTest, RatesRequestsAtTheEdgesOfTheRangeAreCappedOrRefused) {
    start();
    struct Case {
        // Counted back from the newest bar, which is position 0.
        int start_pos;
        int count;
        std::optional<std::size_t> bars;  // nullopt: refused
    };
    // With 100000 bars held, the expected size is what remains behind start_pos, cut to count:
    // start 1 leaves 99999, and start 99999 leaves 1 even though 5 are asked for. A start past the
    // end is a valid request with zero bars, while negative starts and counts below 1 are refused.
    const Case cases[] = {
        {0, 0, std::nullopt},
        {0, -1, std::nullopt},
        {0, INT_MIN, std::nullopt},
        {-1, 10, std::nullopt},
        {INT_MIN, INT_MAX, std::nullopt},
        {0, INT_MAX, 100000u},
        {1, INT_MAX, 99999u},
        {INT_MAX, 1, 0u},
        {INT_MAX, INT_MAX, 0u},
        {99999, 5, 1u},
    };
    // The full history serves as the reference for the cases below. The clock stands still during
    // the test, so the bars do not shift between requests.
    auto all = api().copy_rates_from_pos("EURUSDm", TIMEFRAME_M1, 0, 100000).value();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "start " << c.start_pos << ", count " << c.count);
        auto bars = api().copy_rates_from_pos("EURUSDm", TIMEFRAME_M1, c.start_pos, c.count);
        ASSERT_EQ(bars.has_value(), c.bars.has_value());
        if (!bars) continue;
        ASSERT_EQ(bars->size(), *c.bars);
        // Besides having no back(), an empty result comes from a start far beyond the history, for
        // which the index below would wrap around.
        if (bars->empty()) continue;
        // The newest bar returned has to be the one start_pos bars before the end: for start 99999
        // that is 100000 - 1 - 99999 = 0, the oldest bar.
        EXPECT_EQ(bars->back().time, all[all.size() - 1 - static_cast<std::size_t>(c.start_pos)].time);
    }
}

// Prices depend on the seed and the clock, not on the broker. The harbor terminal shares seed 7
// with the fixture's and must match it tick for tick under other symbol names; the kestrel one
// differs by its seed, 8.
TEST_F(SimTerminalTest, TerminalsWithTheSameSeedAgreeOnPrices) {
    start();
    SimulatedTerminal same(options(clock, "harbor", {}, 7));
    SimulatedTerminal other(options(clock, "kestrel", {}, 8));
    ASSERT_TRUE(same.initialize());
    ASSERT_TRUE(other.initialize());
    EXPECT_EQ(sim->seed(), 7u);
    int differing = 0;
    for (int k = 0; k < 30; ++k) {
        clock->advance(std::chrono::seconds(611));
        auto a = api().symbol_info_tick("XAUUSDm"), b = same.symbol_info_tick("XAUUSD"),
             c = other.symbol_info_tick("XAUUSDm");
        ASSERT_TRUE(a && b && c);
        EXPECT_EQ(a->bid, b->bid);
        EXPECT_EQ(a->ask, b->ask);
        // Two seeds may land on the same rounded bid by chance, so differences are counted rather
        // than demanded each time. At least 26 of the 30 samples must differ, which leaves room
        // for four coincidences.
        if (a->bid != c->bid) ++differing;
    }
    EXPECT_GT(differing, 25);
    // USOILm and XTIUSD are two brokers' names for one instrument, so history has to agree as well
    // as live ticks.
    auto x = api().copy_rates_from_pos("USOILm", TIMEFRAME_H1, 0, 200).value();
    auto y = same.copy_rates_from_pos("XTIUSD", TIMEFRAME_H1, 0, 200).value();
    ASSERT_EQ(x.size(), y.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        EXPECT_EQ(x[i].time, y[i].time);
        EXPECT_EQ(x[i].close, y[i].close);
    }
}

// Builds a terminal from a full set of valid variables. The temporary folder is declared first so
// that it outlives the terminal, which keeps its state file there.
TEST(SimTerminalFactory, BuildsTheTerminalTheEnvironmentAsksFor) {
    mvx::test::TempDir dir;
    mvx::test::ScopedEnv profile("MAROVINTEX_SIM_PROFILE", "harbor");
    mvx::test::ScopedEnv seed("MAROVINTEX_SIM_SEED", "42");
    mvx::test::ScopedEnv state("MAROVINTEX_SIM_STATE", (dir / "sim.json").string());
    mvx::test::ScopedEnv trends("MAROVINTEX_SIM_TRENDS", "EURUSD, USDJPY");
    auto terminal = make_terminal_from_environment();
    // The factory returns the general interface, and with faults configured it returns a wrapper
    // instead. The cast proves that this is the plain simulator and gives access to its seed and
    // market.
    auto sim = std::dynamic_pointer_cast<SimulatedTerminal>(terminal);
    ASSERT_TRUE(sim);
    EXPECT_EQ(sim->seed(), 42u);
    // The space after the comma in the setting is trimmed; kept, it would make " USDJPY" an
    // unknown instrument.
    EXPECT_EQ(sim->market()->trending(), (std::vector<std::string>{"EURUSD", "USDJPY"}));
    sim->set_seed(43);
    EXPECT_EQ(sim->market()->trending(), (std::vector<std::string>{"EURUSD", "USDJPY"}))
        << "a new seed keeps them";
    EXPECT_EQ(sim->profile_key(), "harbor");
    ASSERT_TRUE(terminal->initialize());
    EXPECT_EQ(terminal->account_info()->login, 7700001);
    // No order has been placed, so the file has to be there by the end of initialize() and not
    // wait for a first trade.
    EXPECT_TRUE(std::filesystem::exists(dir / "sim.json"));
}

TEST(SimTerminalFactory, AcceptsAServerNameAndFallsBackOnBadValues) {
    mvx::test::TempDir dir;
    // The default state file lies below the application data folder. Pointing HOME at a temporary
    // folder keeps the user's real one out of the test.
    mvx::test::ScopedEnv home("HOME", dir.path().string());
    mvx::test::ScopedEnv state("MAROVINTEX_SIM_STATE", std::nullopt);
    {
        // A server name is accepted in place of a profile key and resolved to that broker's key.
        // The inner scope ends these settings before the bad ones are tried.
        mvx::test::ScopedEnv profile("MAROVINTEX_SIM_PROFILE", "AureliaCapital-Demo");
        mvx::test::ScopedEnv seed("MAROVINTEX_SIM_SEED", std::nullopt);
        auto o = sim_options_from_environment();
        EXPECT_EQ(o.profile, "aurelia");
        EXPECT_EQ(o.seed, DEFAULT_SIM_SEED);
        EXPECT_EQ(o.state_file, app_data_dir() / "simulated_terminal.json");
    }
    mvx::test::LogCapture logs;
    mvx::test::ScopedEnv profile("MAROVINTEX_SIM_PROFILE", "nosuchbroker");
    // A negative seed has to be refused explicitly: the C library's unsigned parsing would take
    // "-5" and wrap it to a huge number.
    mvx::test::ScopedEnv seed("MAROVINTEX_SIM_SEED", "-5");
    // EURUSDm is a broker's symbol, not a market instrument. One bad name drops the whole list,
    // including the valid EURUSD, so a run does not start with half of the requested trends.
    mvx::test::ScopedEnv trends("MAROVINTEX_SIM_TRENDS", "EURUSD,EURUSDm");
    auto o = sim_options_from_environment();
    EXPECT_TRUE(o.trends.empty());
    EXPECT_TRUE(
        logs.contains("MAROVINTEX_SIM_TRENDS 'EURUSD,EURUSDm' names an instrument the market does not have"));
    EXPECT_EQ(o.profile, "kestrel");
    EXPECT_EQ(o.seed, DEFAULT_SIM_SEED);
    EXPECT_TRUE(logs.contains("MAROVINTEX_SIM_PROFILE 'nosuchbroker' names no simulated broker"));
    EXPECT_TRUE(logs.contains("MAROVINTEX_SIM_SEED '-5' is not an unsigned integer"));
}

// One settings text with the expected verdict; error_part is a fragment, so the message around it
// can be reworded without breaking the test.
struct FaultText {
    const char* text;
    bool accepted;
    const char* error_part;  // in the error when refused
};

class SimFaultsText : public ::testing::TestWithParam<FaultText> {};

// The parser returns its settings or nothing, and explains a refusal through the error argument.
// There is no partial result: one bad entry refuses the entire text.
TEST_P(SimFaultsText, IsReadWholeOrRefusedWithAReason) {
    std::string error;
    auto faults = parse_sim_faults(GetParam().text, error);
    EXPECT_EQ(faults.has_value(), GetParam().accepted) << error;
    if (!GetParam().accepted) {
        EXPECT_NE(error.find(GetParam().error_part), std::string::npos) << error;
    }
}

// Blanks around entries and exponents such as 1e-3 are accepted. "nan" needs its own row because
// it is neither below 0 nor above 1, so a plain range check lets it through. In the last row each
// chance is valid but they add up to 1.2, and together they may not exceed 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimFaultsText,
    ::testing::Values(
        FaultText{"requote=0.1, lost_answer=0.05 ,read_failure=0,disconnect=1e-3", true, ""},
        FaultText{"outage_ms=5000,fill_delay_ms=2000,seed=99,dropped_send=0.01,after_ms=100", true, ""},
        FaultText{"", false, ""}, FaultText{" , ", false, ""}, FaultText{"requote", false, "NAME=VALUE"},
        FaultText{"requote=1.5", false, "chance from 0 to 1"},
        FaultText{"requote=-0.1", false, "chance from 0 to 1"},
        FaultText{"requote=nan", false, "chance from 0 to 1"},
        FaultText{"lost_answer=0x1", false, "chance from 0 to 1"},
        FaultText{"outage_ms=-1", false, "whole number"}, FaultText{"seed=abc", false, "whole number"},
        FaultText{"earthquake=0.1", false, "no fault of the simulated terminal"},
        FaultText{"requote=0.6,lost_answer=0.6", false, "more than 1"}));

TEST(SimTerminalFactory, InjectsTheFaultsTheEnvironmentAsksForAndRefusesABadSetting) {
    mvx::test::TempDir dir;
    mvx::test::ScopedEnv state("MAROVINTEX_SIM_STATE", (dir / "sim.json").string());
    {
        // A chance of 1 makes the requote certain, so the outcome does not depend on the fault
        // seed.
        mvx::test::ScopedEnv faults("MAROVINTEX_SIM_FAULTS", "requote=1,seed=3");
        auto terminal = make_terminal_from_environment();
        auto faulty = std::dynamic_pointer_cast<FaultyTerminal>(terminal);
        ASSERT_TRUE(faulty);
        ASSERT_TRUE(terminal->initialize());
        ASSERT_TRUE(terminal->symbol_select("EURUSDm"));
        auto tick = terminal->symbol_info_tick("EURUSDm");
        ASSERT_TRUE(tick);
        terminal::TradeRequest r;
        r.symbol = "EURUSDm";
        r.type = terminal::ORDER_TYPE_BUY;
        r.volume = 0.01;
        r.price = tick->ask;
        auto sent = terminal->order_send(r);
        ASSERT_TRUE(sent);
        // The injected answer takes the place of the trade: the caller sees a requote and no
        // position exists. The order is otherwise a plain one at the current ask, so nothing else
        // explains the refusal.
        EXPECT_EQ(sent->retcode, terminal::TRADE_RETCODE_REQUOTE);
        EXPECT_TRUE(terminal->positions_get()->empty());
        EXPECT_EQ(faulty->figures().injected_codes, 1u);
    }
    mvx::test::LogCapture logs;
    // The block above has ended, so the faulty terminal has let go of the state file before
    // another one opens it.
    mvx::test::ScopedEnv faults("MAROVINTEX_SIM_FAULTS", "requote=2");
    auto terminal = make_terminal_from_environment();
    // A bad setting yields the plain simulator without the fault wrapper, plus a logged reason.
    // Nothing is thrown, so the log is where the mistake shows.
    EXPECT_TRUE(std::dynamic_pointer_cast<SimulatedTerminal>(terminal));
    EXPECT_TRUE(logs.contains(
        "MAROVINTEX_SIM_FAULTS: requote '2' is not a chance from 0 to 1; no faults are injected"));
}

}  // namespace
}  // namespace mvx::sim
