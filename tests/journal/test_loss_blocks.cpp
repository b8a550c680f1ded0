/*
 * Checks how the journal blocks a symbol after a loss: how long a block lasts, which rows it
 * leaves, what message it gives and which spellings of a name share it. A test picks a local time,
 * writes through block_symbol, and reads back through is_symbol_blocked or raw SQL on
 * blocked_symbols. The time has to be chosen before the block is written, because the stored reset
 * time follows from it. The parameterized tests build a fixture of their own, while the LossBlocks
 * tests use the one held by their fixture class.
 */
#include <gtest/gtest.h>

#include "journal_test_support.h"
#include "terminal/mt5_executor.h"

using namespace mvx;
using namespace mvx::journal;
using test::local;

namespace {

class LossBlocks : public ::testing::Test {
protected:
    test::JournalFixture f{"Europe/Berlin"};
    // Refers into f, so f has to stay declared above it: members are initialised in declaration
    // order.
    DatabaseManager& db = f.db();
};

struct ResetCase {
    const char* name;
    // A function rather than a value, so the local time is worked out inside the running test and
    // not while the parameter list is being set up.
    SystemTime (*loss_at)();
    const char* resets_at;
};

class BlockResetTime : public ::testing::TestWithParam<ResetCase> {};

}  // namespace

TEST_P(BlockResetTime, ABlockLastsUntilTheNextFiveInTheMorning) {
    test::JournalFixture f("Europe/Berlin");
    auto& db = f.db();
    f.at(GetParam().loss_at());
    ASSERT_TRUE(db.block_symbol("EURUSD", "loss", 12.5));
    EXPECT_EQ(f.raw().execAndGet("SELECT reset_at FROM blocked_symbols").getString(), GetParam().resets_at);
    auto status = db.is_symbol_blocked("EURUSD");
    EXPECT_TRUE(status.blocked);
    // The message shows the amount with two decimals and the reset time without seconds: the first
    // 16 characters of "2026-03-11T05:00:00" are "2026-03-11T05:00".
    EXPECT_EQ(status.message.value_or(""), "Symbol blocked due to loss ($12.50). Resets at " +
                                               std::string(GetParam().resets_at).substr(0, 16));
}

// Five o'clock itself already belongs to the next day's block: a loss at 04:59:59 is blocked for
// one second, a loss at 05:00:00 for a full day. The last case carries the date over into a new
// month and year.
INSTANTIATE_TEST_SUITE_P(
    Times, BlockResetTime,
    ::testing::Values(
        ResetCase{"LateEvening", [] { return local(2026, 3, 10, 23, 30, 0); }, "2026-03-11T05:00:00"},
        ResetCase{"SmallHours", [] { return local(2026, 3, 10, 3, 10, 0); }, "2026-03-10T05:00:00"},
        ResetCase{"JustBeforeFive", [] { return local(2026, 3, 10, 4, 59, 59); }, "2026-03-10T05:00:00"},
        ResetCase{"FiveExactly", [] { return local(2026, 3, 10, 5, 0, 0); }, "2026-03-11T05:00:00"},
        ResetCase{"LastOfTheYear", [] { return local(2026, 12, 31, 23, 30, 0); }, "2027-01-01T05:00:00"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LossBlocks, AtFiveTheBlockIsPurgedAndTheSymbolTradesAgain) {
    f.at(local(2026, 3, 10, 3, 10, 0));
    db.block_symbol("EURUSD", "loss", 4.0);
    // One millisecond before the reset the block still holds, so the comparison must not round the
    // current time up to the next second.
    f.at(local(2026, 3, 10, 4, 59, 59) + std::chrono::milliseconds(999));
    EXPECT_TRUE(db.is_symbol_blocked("EURUSD").blocked);
    f.at(local(2026, 3, 10, 5, 0, 0));
    auto status = db.is_symbol_blocked("GBPUSD");  // any check purges every expired block
    EXPECT_FALSE(status.blocked);
    EXPECT_FALSE(status.message);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM blocked_symbols"), 0);
    EXPECT_FALSE(db.is_symbol_blocked("EURUSD").blocked);
}

// Losses at 23:30 on the 10th and 01:00 on the 11th both run until 05:00 on the 11th. Without an
// account the second block is added beside the first, and the message keeps the first amount,
// $12.50 and not $30.00. The lower-case name is stored in upper case, which is why the query
// counts both rows.
TEST_F(LossBlocks, TwoLossesBeforeOneFiveKeepTwoRowsAndReportTheFirst) {
    f.at(local(2026, 3, 10, 23, 30, 0));
    db.block_symbol("xauusd", "loss", 12.5);
    f.at(local(2026, 3, 11, 1, 0, 0));
    db.block_symbol("XAUUSD", "loss", 30.0);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM blocked_symbols WHERE symbol = 'XAUUSD' AND "
                      "reset_at = '2026-03-11T05:00:00'"),
              2);
    EXPECT_EQ(db.is_symbol_blocked("XAUUSD").message.value_or(""),
              "Symbol blocked due to loss ($12.50). Resets at 2026-03-11T05:00");
}

// With an account given, a later block on the same symbol overwrites the earlier one even when the
// reason differs, so one row with the spread text remains. No time is picked here, so the expected
// date rests on the fixture's starting time.
TEST_F(LossBlocks, BlocksOfAnAccountReplaceEachOther) {
    db.block_symbol("EURUSD", "loss", 1.0, "111");
    db.block_symbol("EURUSD", "spread", 2.0, "111");
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM blocked_symbols"), 1);
    EXPECT_EQ(db.is_symbol_blocked("EURUSD", "111").message.value_or(""),
              "Symbol blocked due to spread ($2.00). Resets at 2026-01-06T05:00");
    EXPECT_FALSE(db.is_symbol_blocked("EURUSD", "222").blocked);
    EXPECT_TRUE(db.is_symbol_blocked("EURUSD").blocked);  // without an account every account's block counts
}

// With the table gone the two calls fail differently: block_symbol turns the error into false and
// a line on stdout, while is_symbol_blocked lets the exception out, so a failed check cannot pass
// for an unblocked symbol.
TEST_F(LossBlocks, AFailedBlockIsReportedNotThrown) {
    f.raw().exec("DROP TABLE blocked_symbols");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(db.block_symbol("EURUSD", "loss", 3.0));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[DB] Error blocking symbol EURUSD: "), std::string::npos) << out;
    EXPECT_THROW(db.is_symbol_blocked("EURUSD"), DatabaseError);
}

// A block under any broker name of an instrument stops every other name of it.
struct NameCase {
    const char* blocked;
    const char* checked;
    bool stops;
};

class BlockNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(BlockNames, BrokerNamesShareTheirInstrumentsBlock) {
    test::JournalFixture f("UTC");
    auto& db = f.db();
    db.block_symbol(GetParam().blocked, "loss", 5.0);
    EXPECT_EQ(db.is_symbol_blocked(GetParam().checked).blocked, GetParam().stops)
        << GetParam().blocked << " -> " << GetParam().checked;
}

// The false cases mark the limits of the sharing: XBRUSD and USOIL are different oils, and EURUSDm
// is not a known alias, so it stays apart from EURUSD. Case and surrounding spaces do not matter,
// as " gold " shows.
INSTANTIATE_TEST_SUITE_P(
    Names, BlockNames,
    ::testing::Values(NameCase{"XBRUSD", "UKOIL", true}, NameCase{"UKOIL", "BRENT", true},
                      NameCase{"XBRUSD", "USOIL", false}, NameCase{"OIL.cash", "XTIUSD", true},
                      NameCase{"GOLDm", "XAUUSD", true}, NameCase{" gold ", "XAU", true},
                      NameCase{"NAS100", "USTECH", true}, NameCase{"eurusd", "EURUSD", true},
                      NameCase{"EURUSDm", "EURUSD", false}));

TEST(LossBlockName, BlocksAreKeyedByTheStandardName) {
    EXPECT_EQ(terminal::normalize_symbol("XBRUSD"), "UKOIL");
    EXPECT_EQ(terminal::normalize_symbol("UKOILm"), "UKOIL");
    EXPECT_EQ(terminal::normalize_symbol("USTECH"), "USTEC");
    EXPECT_EQ(terminal::normalize_symbol("SPX500_x100"), "US500");
    EXPECT_EQ(terminal::normalize_symbol("BTC"), "BTCUSD");
    EXPECT_EQ(terminal::normalize_symbol("EURUSDm"), "EURUSDM");  // unknown names keep their suffix
    // Normalising twice must give the same result as once, or a stored key would no longer match a
    // name normalised again.
    for (const char* standard : {"USOIL", "UKOIL", "XAUUSD", "US30", "USTEC", "EURUSDM"})
        EXPECT_EQ(terminal::normalize_symbol(standard), standard);  // a standard name stays as it is
}
