// Filtering a batch: the external loss filter, market hours, manual entries and open positions.

#include <gtest/gtest.h>

#include <filesystem>

#include "engine_fixture.h"

namespace mvx::engine_test {
namespace {

namespace fs = std::filesystem;

// Reduces records to their symbols in order, so comparing one vector checks both which signals
// survived and that their sequence is unchanged.
std::vector<std::string> symbols_of(const std::vector<SignalRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(engine::signal_symbol(r));
    return out;
}

// Uses the engine as the base fixture sets it up; a test that needs settings replaces it through
// `make_engine`.
class SignalFilter : public EngineFixture {};

TEST_F(SignalFilter, DropsClosedMarketsAndOpenInstrumentsKeepingOrder) {
    broker->add_symbol("EURUSD.m", 1.10000, 1.10010, 10);
    // The position is held under `EURUSD.m` while the signal says `EURUSD`, so the check has to
    // match across the broker's suffix. The position is a sell and the signal a buy: an opposite
    // direction does not let the signal through.
    broker->open_position("EURUSD.m", terminal::POSITION_TYPE_SELL, 1.1);
    std::vector<SignalRecord> batch = {
        {{"symbol", "GBPUSD"}, {"direction", "BUY"}, {"grade", "A"}},
        {{"symbol", "US30"}, {"direction", "BUY"}},  // New York is closed at 10:00 UTC
        {{"symbol", "EURUSD"}, {"direction", "BUY"}},
        {{"symbol", "AUDUSD"}, {"signal", "SELL"}},
    };
    auto passed = engine->filter_signals(batch);
    EXPECT_EQ(symbols_of(passed), (std::vector<std::string>{"GBPUSD", "AUDUSD"}));
    EXPECT_TRUE(logged("Filtering 4 signals...", "INFO"));
    EXPECT_TRUE(logged("Checking GBPUSD (Grade: A)...", "INFO"));
    EXPECT_TRUE(logged("Checking US30 (Grade: N/A)...", "INFO"));
    EXPECT_TRUE(logged("  SKIP: Market closed for US30", "WARNING"));
    EXPECT_TRUE(logged("  SKIP: Already has open position", "WARNING"));
    EXPECT_TRUE(logged("  OK: GBPUSD passed all filters", "SUCCESS"));
    // The dump begins with `symbol` although `direction` sorts before it, so a record has to keep
    // its insertion order when serialised.
    EXPECT_TRUE(logged_prefix("[DEBUG] Processing signal: {\"symbol\":\"GBPUSD\""));
    // Without a filter module and without settings, the filter step passes silently.
    EXPECT_FALSE(logged_prefix("  Quellmark"));
}

TEST_F(SignalFilter, ManualEntriesSkipOnlyThePositionCheck) {
    broker->open_position("EURUSD", terminal::POSITION_TYPE_BUY, 1.1);
    std::vector<SignalRecord> batch = {
        {{"symbol", "EURUSD"}, {"direction", "BUY"}, {"source", "manual"}},
        {{"symbol", "US30"}, {"direction", "BUY"}, {"source", "grid"}},
    };
    // EURUSD passes despite its open position because its source is `manual`. US30 has the equally
    // exempt source `grid` but still falls to market hours, which apply to both kinds.
    EXPECT_EQ(symbols_of(engine->filter_signals(batch)), (std::vector<std::string>{"EURUSD"}));
    EXPECT_TRUE(logged("  OK: Manual/Grid entry - bypassing checks", "INFO"));
    EXPECT_TRUE(logged("  SKIP: Market closed for US30", "WARNING"));

    // Emptied so that the next log check can only be met by the second run.
    lines.clear();
    // With multiple entries disallowed the manual exemption ends: EURUSD now fails on its position
    // and US30 still on market hours, leaving nothing.
    EXPECT_TRUE(engine->filter_signals(batch, /*allow_multiple_entries=*/false).empty());
    EXPECT_TRUE(logged("  SKIP: Already has open position", "WARNING"));
}

TEST_F(SignalFilter, SwitchedOffLossFilterIsSaidForEveryRecord) {
    MemorySettings settings;
    settings.set("quellmark_enabled", false);
    // There is no filter module here, yet the engine has settings, and that is enough for the
    // disabled notice to appear; with neither, the step stays silent.
    make_engine(nullptr, &settings);
    std::vector<SignalRecord> batch = {{{"symbol", "EURUSD"}}, {{"symbol", "GBPUSD"}}};
    EXPECT_EQ(engine->filter_signals(batch).size(), 2u);
    // Two records give two notices, so the message belongs to the record and not to the batch.
    EXPECT_EQ(count_logged("  Quellmark DISABLED - bypassing filters"), 2);
}

class LossFilter : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        fs::copy_file(FAKE_QUELLMARK_FILTER, module_dir / engine::quellmark_filter_file_name());
        library = engine::QuellmarkLibrary::load({module_dir.path()});
        ASSERT_TRUE(library->available()) << library->error();
    }
    // Declared before `library`, so on teardown this fixture's reference to the library is dropped
    // before the directory object is destroyed.
    mvx::test::TempDir module_dir;
    std::shared_ptr<engine::QuellmarkLibrary> library;
};

TEST_F(LossFilter, AvoidListRefusalsAndApprovals) {
    make_engine(library);
    std::vector<SignalRecord> batch = {
        {{"symbol", "audnzd"}, {"direction", "BUY"}},
        {{"symbol", "GBPUSD"}, {"direction", "BUY"}},
        {{"symbol", "EURUSD"}, {"direction", "BUY"}, {"note", "kept"}},
        {{"symbol", "USDJPY"}, {"signal", "SELL"}},
    };
    auto passed = engine->filter_signals(batch);
    EXPECT_EQ(symbols_of(passed), (std::vector<std::string>{"EURUSD", "USDJPY"}));
    // The lower-case `audnzd` still hits the avoid list, and the message repeats the symbol as
    // delivered.
    EXPECT_TRUE(logged("  SKIP: audnzd in Quellmark AVOID list", "WARNING"));
    // Without settings the module applies its own defaults: both failing sub-filters are named.
    EXPECT_TRUE(logged("  SKIP: Quellmark blocked (trend, hour)", "WARNING")) << all_lines();
    EXPECT_TRUE(logged("  Quellmark OK: Quality 87.5%", "INFO"));
    EXPECT_TRUE(logged("  Quellmark OK: Quality 62.0%", "INFO"));
    // The approval is written into the caller's record and the copy; other fields stay.
    EXPECT_EQ(batch[2]["quellmark_quality"], 87.5);
    EXPECT_EQ(passed[0]["quellmark_quality"], 87.5);
    EXPECT_EQ(passed[0]["note"], "kept");
    EXPECT_EQ(passed[1]["quellmark_quality"], 62.0);  // judged as a sell through `signal`
}

TEST_F(LossFilter, SettingsChooseTheSubFilters) {
    MemorySettings settings;
    settings.set("quellmark_trend", false);
    // The engine gets a pointer to the settings, and later changes to them take effect on the next
    // filter call without building a new engine.
    make_engine(library, &settings);
    std::vector<SignalRecord> batch = {{{"symbol", "GBPUSD"}, {"direction", "BUY"}}};
    EXPECT_TRUE(engine->filter_signals(batch).empty());
    EXPECT_TRUE(logged("  SKIP: Quellmark blocked (hour)", "WARNING")) << all_lines();

    settings.set("quellmark_hour", false);
    lines.clear();
    // With trend and hour both off, the same GBPUSD buy that was refused above now passes.
    EXPECT_EQ(engine->filter_signals(batch).size(), 1u);

    // The filter reads `signal` before `direction`: a sell passes the trend rule.
    settings.set("quellmark_hour", true);
    settings.set("quellmark_trend", true);
    lines.clear();
    std::vector<SignalRecord> sell = {{{"symbol", "GBPUSD"}, {"direction", "BUY"}, {"signal", "sell"}}};
    EXPECT_TRUE(engine->filter_signals(sell).empty());
    // Both sub-filters are on again, so a buy would be refused with `(trend, hour)`. Only `hour`
    // is named, which shows the record was judged by `signal` and not by its `direction` of BUY.
    EXPECT_TRUE(logged("  SKIP: Quellmark blocked (hour)", "WARNING")) << all_lines();

    // Switched off, the module is not asked at all.
    settings.set("quellmark_enabled", false);
    lines.clear();
    // This symbol is refused by the avoid list while the filter is on, so its passing shows that
    // the list is skipped too.
    std::vector<SignalRecord> avoided = {{{"symbol", "AUDNZD"}}};
    EXPECT_EQ(engine->filter_signals(avoided).size(), 1u);
    EXPECT_TRUE(logged("  Quellmark DISABLED - bypassing filters", "WARNING"));
}

TEST_F(LossFilter, AnExceptionFromTheFilterEndsTheBatch) {
    make_engine(library);
    std::vector<SignalRecord> batch = {
        {{"symbol", "EURUSD"}, {"direction", "BUY"}},
        {{"symbol", "BOOM"}, {"direction", "BUY"}},
        {{"symbol", "GBPUSD"}, {"direction", "SELL"}},
    };
    // BOOM makes the module throw, and the error leaves `filter_signals` instead of counting as a
    // refusal. The approval of EURUSD just before it is lost with the return value.
    EXPECT_THROW(engine->filter_signals(batch), std::runtime_error);
    EXPECT_FALSE(logged_prefix("Checking GBPUSD"));
    EXPECT_THROW(engine->process_signals(batch), std::runtime_error);
    // EURUSD stands ahead of the failing record, yet no order went out for it: the whole batch is
    // filtered before anything is sent.
    EXPECT_TRUE(broker->sent_orders().empty());
}

}  // namespace
}  // namespace mvx::engine_test
