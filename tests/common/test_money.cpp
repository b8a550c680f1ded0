/*
 * Pins the written form of amounts: currency symbol, then sign, then digits rounded and grouped in
 * thousands. A table drives format_money, a plain test covers the symbol lookup and whole numbers,
 * and the last test repeats the formatting under a locale with a decimal comma.
 */
#include <clocale>
#include <cstdlib>

#include "common/money.h"
#include "test_support.h"

using namespace mvx;

struct MoneyCase {
    double amount;
    const char* currency;
    // Asks for a plus on amounts that are not negative; a minus is written either way, so -4.0
    // gives "$-4.00" with both values.
    bool sign;
    const char* expected;
};

class MoneyFormat : public ::testing::TestWithParam<MoneyCase> {};

TEST_P(MoneyFormat, WritesSymbolSignAndGroupedDigits) {
    auto c = GetParam();
    EXPECT_EQ(format_money(c.amount, c.currency, c.sign), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MoneyFormat,
    ::testing::Values(MoneyCase{1234.5, "USD", false, "$1,234.50"}, MoneyCase{12.3, "USD", true, "$+12.30"},
                      MoneyCase{-4.0, "USD", true, "$-4.00"}, MoneyCase{-4.0, "USD", false, "$-4.00"},
                      MoneyCase{1234567.891, "PHP", false, "\u20b11,234,567.89"},
                      MoneyCase{0.0, "PHP", true, "\u20b1+0.00"}, MoneyCase{-0.001, "USD", false, "$0.00"},
                      MoneyCase{999.999, "EUR", false, "$1,000.00"}));

TEST(Money, CurrencySymbol) {
    EXPECT_EQ(get_currency_symbol("PHP"), "\u20b1");
    EXPECT_EQ(get_currency_symbol("USD"), "$");
    EXPECT_EQ(get_currency_symbol(""), "$");
    EXPECT_EQ(format_number(1234567, 0), "1,234,567");
}

// Qt takes the user's locale for the process on start; one with a decimal comma must not change the
// digits. The locale is built for the test, as few machines have one installed.
TEST(Money, DigitsDoNotFollowTheProcessLocale) {
    test::TempDir dir;
    std::string build = "localedef -i de_DE -f UTF-8 " + (dir / "de_DE.UTF-8").string() + " >/dev/null 2>&1";
    if (std::system(build.c_str()) != 0) GTEST_SKIP() << "cannot build a de_DE locale here";
    test::ScopedEnv path("LOCPATH", dir.path().string());
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) GTEST_SKIP() << "de_DE locale not loadable";
    // All three strings are made while the decimal comma is in force and compared after LC_NUMERIC
    // is back to "C", so a failed check cannot leave the locale changed for later tests.
    std::string money = format_money(1234.5, "PHP", true);
    std::string number = format_number(-9876543.216, 2);
    std::string fixed = format_fixed(-9876543.216, 2);
    std::setlocale(LC_NUMERIC, "C");
    EXPECT_EQ(money, "\u20b1+1,234.50");
    EXPECT_EQ(number, "-9,876,543.22");
    EXPECT_EQ(fixed, "-9876543.22");
}
