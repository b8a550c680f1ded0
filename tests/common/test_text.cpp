// Text from outside: decimal numbers only, and UTF-8 that is always valid.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/text.h"

namespace mvx {
namespace {

TEST(Text, ParseDecimalTakesOnlyDecimalNotation) {
    struct {
        const char* text;
        std::optional<double> value;
    } cases[] = {
        {"12", 12.0},
        {" -0.5 ", -0.5},
        {"1.2e3", 1200.0},
        {"+.25", 0.25},
        {"7.", 7.0},
        {"1e-400", 0.0},
        {"", std::nullopt},
        {" ", std::nullopt},
        {"0x10", std::nullopt},
        {"0X1p4", std::nullopt},
        {"inf", std::nullopt},
        {"nan", std::nullopt},
        {"1e400", std::nullopt},
        {"1,5", std::nullopt},
        {"1e", std::nullopt},
        {".", std::nullopt},
        {"--1", std::nullopt},
        {"1 2", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_decimal(c.text), c.value) << "'" << c.text << "'";
}

TEST(Text, InvalidUtf8BytesAreReplaced) {
    const std::string R = "\xEF\xBF\xBD";
    struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a" + R + "b"},
        {"\xC3", R},                          // cut short
        {"\xC0\xAF", R + R},                  // overlong
        {"\xED\xA0\x80", R + R + R},          // a surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},  // beyond U+10FFFF
        {"\xE2\x82"
         "x",
         R + R + "x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_valid_utf8(c.in), c.out);
        EXPECT_NO_THROW((void)nlohmann::json(to_valid_utf8(c.in)).dump());
    }
}

TEST(Text, ControlCharacters) {
    EXPECT_TRUE(has_control_character("a\r\nb"));
    EXPECT_TRUE(has_control_character(std::string("a\0b", 3)));
    EXPECT_TRUE(has_control_character("\x7F"));
    EXPECT_FALSE(has_control_character("tok-\xC3\xA9 x"));
}

}  // namespace
}  // namespace mvx
