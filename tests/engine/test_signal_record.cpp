// How the engine reads a signal record: aliases, per-consumer defaults, numeric text, and the
// confidence ranking of a batch.

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/number_text.h"
#include "engine/signal_record.h"

namespace mvx::engine {
namespace {

using Json = SignalRecord;

TEST(SignalRecord, DirectionAliasesDependOnTheReader) {
    // With no `direction` present, both readers fall back on `signal`; they differ only when a
    // record carries both fields.
    Json sell_by_signal = {{"symbol", "EURUSD"}, {"signal", "SELL"}};
    EXPECT_EQ(signal_direction(sell_by_signal), "SELL");
    EXPECT_EQ(signal_filter_direction(sell_by_signal), "SELL");

    Json both = {{"direction", "buy"}, {"signal", "sell"}};
    EXPECT_EQ(signal_direction(both), "buy");          // execution reads `direction` first
    EXPECT_EQ(signal_filter_direction(both), "SELL");  // the loss filter reads `signal` first, upper-cased

    Json none = Json::object();
    EXPECT_EQ(signal_direction(none), "BUY");
    EXPECT_EQ(signal_filter_direction(none), "BUY");
    // A null `direction` counts as absent, so the reader moves on to `signal` instead of stopping
    // at the BUY default.
    EXPECT_EQ(signal_direction(Json{{"direction", nullptr}, {"signal", "SELL"}}), "SELL");
}

TEST(SignalRecord, DefaultsOfTheEngine) {
    Json empty = Json::object();
    EXPECT_EQ(signal_symbol(empty), "");
    // The default source is not a manual kind, so a record that names no source gets no exemption
    // from the position check.
    EXPECT_EQ(signal_source(empty), "api");
    EXPECT_EQ(signal_grade(empty), std::nullopt);
    EXPECT_FALSE(is_manual_kind("api"));
    EXPECT_TRUE(is_manual_kind("manual"));
    EXPECT_TRUE(is_manual_kind("grid"));
    // Kinds are matched by exact case, unlike the loss filter's direction, which is upper-cased
    // first.
    EXPECT_FALSE(is_manual_kind("GRID"));
}

TEST(SignalRecord, EntryPriceAcceptsNumericText) {
    // Text must convert as a whole once surrounding blanks are ignored: " 2.5 " gives 2.5, but
    // "1.2x" gives 0.0 and not 1.2. Text too large for a double, non-finite words, booleans and
    // null also end as 0.0, so a caller cannot tell an unusable price from a missing one.
    struct {
        Json value;
        double expected;
    } cases[] = {
        {1.2345, 1.2345},
        {"1.2345", 1.2345},
        {" 2.5 ", 2.5},
        {"", 0.0},
        {"abc", 0.0},
        {"1.2x", 0.0},
        {nullptr, 0.0},
        {true, 0.0},
        {"nan", 0.0},
        {"inf", 0.0},
        {"1e400", 0.0},
        {7, 7.0},
        // Only decimal notation converts.
        {"0x10", 0.0},
        {"0x1p3", 0.0},
        {"1e2", 100.0},
        {"-.5", -0.5},
        {"+3.", 3.0},
        {"infinity", 0.0},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(signal_entry_price(Json{{"entry_price", c.value}}), c.expected) << c.value.dump();
    EXPECT_DOUBLE_EQ(signal_entry_price(Json::object()), 0.0);
}

TEST(SignalRecord, LotSizingTakesOnlyRealNumbersAsConfidence) {
    // Numbers above 1 here are read as percentages, so 85 becomes 0.85, while 1 itself stays 1.0
    // and does not become 0.01. Text is not converted, unlike the entry price: "0.9" yields the
    // default 0.5.
    struct {
        Json value;
        double expected;
    } cases[] = {
        {0.8, 0.8},   {85, 0.85},  {75.0, 0.75},   {1, 1.0},
        {"0.9", 0.5}, {"85", 0.5}, {nullptr, 0.5}, {false, 0.5},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(signal_lot_confidence(Json{{"confidence", c.value}}), c.expected) << c.value.dump();
    EXPECT_DOUBLE_EQ(signal_lot_confidence(Json::object()), 0.5);
}

TEST(SignalRecord, RankingComparesConfidenceAsDelivered) {
    std::vector<Json> batch = {
        {{"symbol", "A"}, {"confidence", 0.7}},    {{"symbol", "B"}},  // absent counts as 0
        {{"symbol", "C"}, {"confidence", 0.9}},    {{"symbol", "D"}, {"confidence", "0.95"}},
        {{"symbol", "E"}, {"confidence", 0.7}},    {{"symbol", "F"}, {"confidence", 85}},
        {{"symbol", "G"}, {"confidence", "0.99"}}, {{"symbol", "H"}, {"confidence", nullptr}},
    };
    // The sort has to be stable because A and E tie at 0.7 and must keep their delivered order. B
    // has no confidence and ranks as 0, still above the texts G and D, whereas the explicit null
    // of H is not treated as absent and comes last.
    std::stable_sort(batch.begin(), batch.end(), confidence_ranks_above);
    std::string order;
    for (const auto& r : batch) order += r["symbol"].get<std::string>();
    // Numbers by value (85 is not read as a percentage here; equal values keep their order), then
    // texts as texts, then anything else.
    EXPECT_EQ(order, "FCAEBGDH");
}

TEST(NumberText, WritesTheShortestRoundTripForm) {
    EXPECT_EQ(number_text(0.05), "0.05");
    EXPECT_EQ(number_text(0.1), "0.1");
    // A whole number keeps its ".0", so the text still reads as a floating-point value.
    EXPECT_EQ(number_text(2.0), "2.0");
    EXPECT_EQ(number_text(1.10012), "1.10012");
    EXPECT_EQ(number_text(2350.5), "2350.5");
    // Small values switch to exponent form with a two-digit exponent, so code that reads this text
    // must accept that notation.
    EXPECT_EQ(number_text(0.00001), "1e-05");
    // The input is a fraction, not a percentage: 0.8 is scaled by 100 and written without
    // decimals.
    EXPECT_EQ(whole_percent(0.8), "80%");
    EXPECT_EQ(whole_percent(0.5), "50%");
}

}  // namespace
}  // namespace mvx::engine
