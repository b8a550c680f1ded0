// Text from outside: decimal numbers only, and UTF-8 that is always valid.

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "common/text.h"
#include "test_support.h"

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

// Qt takes the user's locale for the process on start, character classes included. Case folding
// stays ASCII whatever it says: a Turkish locale must not keep "i" from becoming "I" in a
// symbol, nor a Latin-1 one change bytes of a UTF-8 text. The locales are built for the test, as few
// machines have them installed.
TEST(Text, CaseFoldingDoesNotFollowTheProcessLocale) {
    test::TempDir dir;
    struct {
        const char* source;
        const char* charmap;
        const char* name;
    } locales[] = {{"tr_TR", "UTF-8", "tr_TR.UTF-8"}, {"de_DE", "ISO-8859-1", "de_DE.ISO-8859-1"}};
    int tried = 0;
    for (const auto& l : locales) {
        std::string build = std::string("localedef -i ") + l.source + " -f " + l.charmap + " " +
                            (dir / l.name).string() + " >/dev/null 2>&1";
        if (std::system(build.c_str()) != 0) continue;
        test::ScopedEnv path("LOCPATH", dir.path().string());
        if (!std::setlocale(LC_CTYPE, l.name)) continue;
        ++tried;
        const std::string upper = to_upper("xtiusd 5 \xE2\x82\xAC");
        const std::string lower = to_lower("XTIUSD \xC3\x89T\xC3\x89");
        std::setlocale(LC_CTYPE, "C");
        EXPECT_EQ(upper, "XTIUSD 5 \xE2\x82\xAC") << l.name;
        EXPECT_EQ(lower, "xtiusd \xC3\x89t\xC3\x89") << l.name;
    }
    if (tried == 0) GTEST_SKIP() << "cannot build a Turkish or Latin-1 locale here";
}

}  // namespace
}  // namespace mvx
