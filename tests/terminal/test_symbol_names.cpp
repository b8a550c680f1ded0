// Standard <-> broker symbol names: the shared tables, normalize, resolve and its cache.

#include <functional>

#include "executor_fixture.h"

namespace mvx::test {
namespace {

using ::testing::_;
using ::testing::AnyNumber;

TEST(SymbolTables, ReverseTableKeepsFirstStandardNameAndHasNoUstechTarget) {
    const auto& reverse = reverse_symbol_mappings();
    EXPECT_EQ(reverse.size(), 136u);
    for (const auto& [variant, standard] : reverse) {
        EXPECT_NE(standard, "USTECH") << variant;
        EXPECT_EQ(variant, [&] {
            std::string u = variant;
            for (auto& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            return u;
        }());
    }
    EXPECT_EQ(reverse.at("CRUDEOIL"), "USOIL");  // "CRUDEOIL" and "CrudeOil" fold into one entry
    EXPECT_EQ(reverse.at("USTEC_X100"), "USTEC");
    EXPECT_EQ(COMMON_SUFFIXES.size(), 29u);
    EXPECT_EQ(COMMON_SUFFIXES.front(), "");
    EXPECT_EQ(NORMALIZE_SUFFIXES.size(), 18u);
}

struct NormalizeCase {
    const char* broker;
    const char* standard;
};

class NormalizeSymbol : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeSymbol, GivesTheStandardName) {
    EXPECT_EQ(normalize_symbol(GetParam().broker), GetParam().standard);
    EXPECT_EQ(MT5Executor::normalize_symbol(GetParam().broker), GetParam().standard);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NormalizeSymbol,
    ::testing::Values(NormalizeCase{"XBRUSD", "UKOIL"}, NormalizeCase{"GOLDm", "XAUUSD"},
                      NormalizeCase{"NAS100", "USTEC"}, NormalizeCase{"USTECH", "USTEC"},
                      NormalizeCase{"SPX500_x100", "US500"}, NormalizeCase{"OIL.cash", "USOIL"},
                      NormalizeCase{"EURUSDm", "EURUSDM"},  // unmapped: suffix kept, only upper-cased
                      NormalizeCase{"BTC", "BTCUSD"},       // "BT" is not a variant, "BTC" is
                      NormalizeCase{" gold ", "XAUUSD"},    // trimmed after upper-casing
                      NormalizeCase{"US30.M", "US30"},      // only "M" is stripped: "US30." is a variant
                      NormalizeCase{"XAUUSD.a", "XAUUSD"}, NormalizeCase{"GER40", "DE30"},
                      NormalizeCase{"xtiusd", "USOIL"}, NormalizeCase{"M", "M"}, NormalizeCase{"", ""}));

class ResolveSymbol : public ExecutorTest {};

TEST_F(ResolveSymbol, WithoutConnectionReturnsTheInputUnchanged) {
    EXPECT_CALL(*api, symbol_info(_)).Times(0);
    EXPECT_EQ(executor->resolve_symbol("EURUSD"), "EURUSD");
    MT5Executor unavailable(nullptr, locator);
    unavailable.set_connected(true);
    EXPECT_EQ(unavailable.resolve_symbol("EURUSD"), "EURUSD");
    EXPECT_FALSE(unavailable.is_available());
    EXPECT_TRUE(unavailable.import_error().has_value());
}

TEST_F(ResolveSymbol, PrioritySuffixFindsTheMicroAccountName) {
    broker.add_symbol("EURUSDm");
    attach();
    EXPECT_EQ(executor->resolve_symbol("EURUSD"), "EURUSDm");
    EXPECT_TRUE(logs.contains("Symbol EURUSD resolved to EURUSDm (priority suffix: m)"));
}

TEST_F(ResolveSymbol, VariantsFindTheBrokersOilName) {
    broker.add_symbol("XTIUSD", 70.10, 70.13, 2);
    attach();
    EXPECT_EQ(executor->resolve_symbol("USOIL"), "XTIUSD");
    EXPECT_TRUE(logs.contains("Symbol USOIL resolved to XTIUSD"));
}

TEST_F(ResolveSymbol, LowerCaseFormOfAnUpperCaseSuffixIsTried) {
    broker.add_symbol("EURUSD-std");
    attach();
    EXPECT_EQ(executor->resolve_symbol("EURUSD"), "EURUSD-std");
    EXPECT_TRUE(logs.contains("(suffix: -std)"));
}

TEST_F(ResolveSymbol, VariantWithSuffixAndHiddenSymbolIsSelected) {
    broker.add_symbol("GER40.cash");
    broker.hidden.insert("GER40.cash");
    attach();
    EXPECT_EQ(executor->resolve_symbol("DE30"), std::nullopt);  // ".cash" is no common suffix
    broker.add_symbol("GER40.pro");
    clock->advance(UNRESOLVED_SYMBOL_TTL);
    broker.hidden.insert("GER40.pro");
    EXPECT_EQ(executor->resolve_symbol("DE30"), "GER40.pro");
    EXPECT_TRUE(logs.contains("Symbol DE30 resolved to GER40.pro (alt+suffix)"));
}

TEST_F(ResolveSymbol, SecondResolveIsServedFromTheCacheWithoutTerminalCalls) {
    broker.add_symbol("EURUSDm");
    attach();
    ASSERT_EQ(executor->resolve_symbol("EURUSD"), "EURUSDm");
    ::testing::Mock::VerifyAndClearExpectations(api.get());
    EXPECT_CALL(*api, symbol_info(_)).Times(0);
    EXPECT_CALL(*api, symbol_select(_, _)).Times(0);
    EXPECT_CALL(*api, symbols_get()).Times(0);
    EXPECT_EQ(executor->resolve_symbol("EURUSD"), "EURUSDm");
    // The cache survives a disconnect.
    executor->disconnect();
    executor->set_connected(true);
    EXPECT_EQ(executor->resolve_symbol("EURUSD"), "EURUSDm");
}

TEST_F(ResolveSymbol, AnotherAccountForgetsTheNamesOfThePreviousBroker) {
    broker.add_symbol("EURUSDm");
    attach();
    ASSERT_EQ(executor->resolve_symbol("EURUSD"), "EURUSDm");
    // The next broker lists the plain name only.
    broker.symbols.clear();
    broker.add_symbol("EURUSD");
    executor->set_login(broker.account->login);  // the same account again keeps the cache
    executor->set_server(broker.account->server);
    EXPECT_EQ(executor->resolve_symbol("EURUSD"), "EURUSDm");
    executor->set_server("Other-Server");
    EXPECT_EQ(executor->resolve_symbol("EURUSD"), "EURUSD");
}

// A symbol the broker lacks costs its long search once per connection and account, not once per
// signal; it is searched again after a while, on a reconnect and for another account.
TEST_F(ResolveSymbol, UnresolvedNameIsRememberedForAWhile) {
    broker.add_symbol("EURUSD");
    attach();
    const std::string not_found = "Symbol XYZABC not found on broker - check MT5 Market Watch";
    EXPECT_EQ(executor->resolve_symbol("XYZABC"), std::nullopt);
    EXPECT_EQ(logs.count(not_found), 1);
    broker.add_symbol("XYZABC");

    ::testing::Mock::VerifyAndClearExpectations(api.get());
    EXPECT_CALL(*api, symbol_info(_)).Times(0);
    EXPECT_CALL(*api, symbol_select(_, _)).Times(0);
    EXPECT_CALL(*api, symbols_get()).Times(0);
    clock->advance(UNRESOLVED_SYMBOL_TTL - Millis(1));
    EXPECT_EQ(executor->resolve_symbol("XYZABC"), std::nullopt);
    EXPECT_EQ(logs.count(not_found), 2);
    ::testing::Mock::VerifyAndClearExpectations(api.get());
    play_broker(*api, broker);

    clock->advance(Millis(1));
    EXPECT_EQ(executor->resolve_symbol("XYZABC"), "XYZABC");

    for (auto forget : std::vector<std::function<void()>>{
             [&] { executor->set_login(broker.account->login + 1); },
             [&] { ASSERT_TRUE(executor->reconnect()); },
         }) {
        EXPECT_EQ(executor->resolve_symbol("QQQZZZ"), std::nullopt);
        broker.add_symbol("QQQZZZ");
        forget();
        EXPECT_EQ(executor->resolve_symbol("QQQZZZ"), "QQQZZZ");
        broker.symbols.pop_back();
        executor->set_login(broker.account->login);
    }
}

// Without the broker's list there is no proof the symbol is missing: it is searched again.
TEST_F(ResolveSymbol, FailedSymbolListIsNotRememberedAsMissing) {
    broker.add_symbol("EURUSD");
    attach();
    ON_CALL(*api, symbols_get()).WillByDefault(::testing::Return(std::nullopt));
    EXPECT_EQ(executor->resolve_symbol("XYZABC"), std::nullopt);
    broker.add_symbol("XYZABC");
    EXPECT_EQ(executor->resolve_symbol("XYZABC"), "XYZABC");
}

// A list that answers with nothing in it proves nothing missing either (a terminal still loading
// its symbols after a reconnect lists none).
TEST_F(ResolveSymbol, EmptySymbolListIsNotRememberedAsMissing) {
    broker.add_symbol("EURUSD");
    attach();
    ON_CALL(*api, symbols_get()).WillByDefault(::testing::Return(std::vector<SymbolInfo>{}));
    EXPECT_EQ(executor->resolve_symbol("XYZABC"), std::nullopt);
    broker.add_symbol("XYZABC");
    EXPECT_EQ(executor->resolve_symbol("XYZABC"), "XYZABC");
}

// No name stands for an instrument: an empty request resolves to nothing (not to the first symbol
// the broker lists), and a broker's entry without a name is never an answer.
TEST_F(ResolveSymbol, EmptyNamesResolveToNothing) {
    broker.add_symbol("EURUSD");
    attach();
    EXPECT_EQ(executor->resolve_symbol(""), std::nullopt);
    EXPECT_EQ(executor->get_symbol_info(""), std::nullopt);
    auto r = executor->execute_signal(nlohmann::ordered_json{{"direction", "BUY"}, {"source", "api"}}, 0.1);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "Symbol  not available on broker");
    EXPECT_TRUE(broker.sent.empty());

    broker.add_symbol("");
    EXPECT_EQ(executor->resolve_symbol("FRA40"), std::nullopt);
    EXPECT_EQ(executor->resolve_symbol(""), std::nullopt);
    EXPECT_EQ(executor->resolve_symbol("EURUSD"), "EURUSD");
}

TEST_F(ResolveSymbol, PrefixMatchInBrokerOrder) {
    broker.add_symbol("EURUSD_ecn2");
    broker.add_symbol("EURUSD_ecn");
    attach();
    EXPECT_EQ(executor->resolve_symbol("eurusd"), "EURUSD_ecn2");
    EXPECT_TRUE(logs.contains("Symbol eurusd matched to EURUSD_ecn2 (prefix match)"));
}

TEST_F(ResolveSymbol, SubstringPassReturnsASymbolWhoseRecordCannotBeRead) {
    broker.add_symbol("XFRA40Z");
    broker.hidden.insert("XFRA40Z");
    // Selecting does not make its record readable; the substring pass returns it all the same and
    // the symbol information read reports it as missing.
    ON_CALL(*api, symbol_info("XFRA40Z")).WillByDefault(::testing::Return(std::nullopt));
    attach();
    EXPECT_EQ(executor->resolve_symbol("FRA40"), "XFRA40Z");
    EXPECT_TRUE(logs.contains("Symbol FRA40 found as XFRA40Z via search"));
    EXPECT_EQ(executor->get_symbol_info("FRA40"), std::nullopt);
}

TEST_F(ResolveSymbol, OilKeywordMatchOnlyForUsoilAndNeverBrent) {
    broker.add_symbol("BRENT_OIL_FUT");
    broker.add_symbol("LIGHT.CRUDE");
    attach();
    EXPECT_EQ(executor->resolve_symbol("USOIL"), "LIGHT.CRUDE");
    EXPECT_TRUE(logs.contains("Symbol USOIL mapped to LIGHT.CRUDE (oil keyword match)"));
    EXPECT_TRUE(logs.contains("OIL/GOLD symbols on broker: BRENT_OIL_FUT, LIGHT.CRUDE"));
    EXPECT_EQ(executor->resolve_symbol("UKOIL"), std::nullopt);
}

TEST_F(ResolveSymbol, CommodityListFollowsBrokerOrder) {
    for (const char* n : {"EURUSD", "XAUUSD", "USDJPY", "WTI.cash", "SILVER", "GC_FUT", "UK100"})
        broker.add_symbol(n);
    EXPECT_TRUE(executor->list_commodity_symbols().empty());  // not connected
    attach();
    EXPECT_EQ(executor->list_commodity_symbols(),
              (std::vector<std::string>{"XAUUSD", "WTI.cash", "SILVER", "GC_FUT"}));
}

}  // namespace
}  // namespace mvx::test
