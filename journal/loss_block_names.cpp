/*
 * Turns a broker's symbol into the key under which loss blocks are kept. The symbol is upper-cased
 * and trimmed, loses at most one broker suffix, and is looked up in a table from variant to
 * standard name, first without the suffix and then with it. That table is built once, from the
 * rows of MAPPINGS, and is only read afterwards. A symbol found neither way becomes its own key.
 */
#include "journal/loss_block_names.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace mvx::journal {

namespace {

// The list in a row only points at its elements. They live as long as MAPPINGS because the rows
// are brace-initialised there; a Mapping filled from a temporary list elsewhere would be left
// dangling.
struct Mapping {
    const char* standard;
    std::initializer_list<const char*> variants;
};

// Standard name -> broker variants. Earlier rows win when a variant is listed twice (every USTECH
// variant is also a USTEC variant, so they all block USTEC).
const Mapping MAPPINGS[] = {
    {"USOIL",
     {"USOIL",    "WTI",    "XTIUSD",  "OIL",       "CRUDEOIL", "USOILm",      "WTI.",    "USOIL.",
      "OIL.cash", "USOUSD", "CL",      "CLm",       "WTICOUSD", "USOIL.a",     "WTI_OIL", "OIL_WTI",
      "USO",      "CRUDE",  "USCrude", "USOILspot", "OILUSD",   "CRUDEOILUSD", "USOil",   "USCRUDE",
      "USOILc",   "XTI",    "XTIUSD.", "USO.",      "OILcash",  "WTIUSD",      "USWTI",   "CrudeOil"}},
    {"UKOIL", {"UKOIL", "BRENT", "XBRUSD", "UKOILm", "BRENT.", "UKOIL.", "UKOUSD", "XBR", "BRENTOIL"}},
    {"XAUUSD", {"XAUUSD", "GOLD", "XAUUSDm", "XAUUSD.", "GOLD.", "GOLDm", "GOLDUSD", "XAU", "GoldUSD"}},
    {"XAGUSD", {"XAGUSD", "SILVER", "XAGUSDm", "XAGUSD.", "SILVER.", "SILVERm", "SILVERUSD", "XAG"}},
    {"BTCUSD", {"BTCUSD", "BITCOIN", "BTCUSDm", "BTCUSD.", "BTC/USD", "BTC", "BTCUSDT"}},
    {"ETHUSD", {"ETHUSD", "ETHEREUM", "ETHUSDm", "ETHUSD.", "ETH/USD", "ETH", "ETHUSDT"}},
    {"US30",
     {"US30", "DJ30", "DJI30", "US30m", "US30.", "DOW30", "DJIA", "WS30", "DowJones", "US30_x100",
      "DJ30_x100", "US30.a", "US30.r"}},
    {"US500",
     {"US500", "SP500", "SPX500", "US500m", "US500.", "SPX", "S&P500", "SandP500", "US500_x100",
      "SPX500_x100", "US500.a", "US500.r"}},
    {"USTEC",
     {"USTEC", "NAS100", "NASDAQ", "USTECm", "USTEC.", "NDX100", "NASDAQ100", "US100", "USTEC_x100",
      "NAS100_x100", "US100_x100", "USTEC.a", "USTEC.r", "USTECH"}},
    {"USTECH",
     {"USTEC", "USTEC_x100", "NAS100", "NASDAQ", "USTECm", "USTEC.", "NDX100", "NASDAQ100", "US100",
      "NAS100_x100", "US100_x100", "USTEC.a", "USTEC.r", "USTECH"}},
    {"DE30",
     {"DE30", "DAX30", "GER30", "DE30m", "DE30.", "DAX40", "GER40", "DAX", "GERMANY40", "DE30_x100",
      "GER40_x100", "DE30.a"}},
    {"UK100", {"UK100", "FTSE100", "UK100m", "UK100.", "FTSE", "FTSE100m", "UK100_x100", "UK100.a"}},
    {"JP225",
     {"JP225", "NIKKEI", "JPN225", "JP225m", "JP225.", "NI225", "NIKKEI225", "JP225_x100", "JP225.a"}},
};

// Broker suffixes removed before the lookup (at most one, the first that matches).
constexpr std::array<std::string_view, 18> SUFFIXES = {"M",   ".A",    ".R",   ".E",   ".I",   ".S",
                                                       ".P",  ".Z",    "C",    "-STD", "-PRO", "-ECN",
                                                       "_SB", "_X100", "_X10", ".RAW", ".STD", "."};

// The cast to unsigned char is required: toupper is undefined for negative char values.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Built on the first call, while other threads calling at that moment wait. Keys are upper-cased
// like the symbols looked up, and emplace keeps an existing key, which is what lets the earlier
// row win.
const std::unordered_map<std::string, std::string>& reverse_table() {
    static const std::unordered_map<std::string, std::string> table = [] {
        std::unordered_map<std::string, std::string> t;
        for (const auto& m : MAPPINGS)
            for (const char* v : m.variants) t.emplace(upper(v), m.standard);
        return t;
    }();
    return table;
}

std::string trim(const std::string& s) {
    auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    auto b = std::find_if_not(s.begin(), s.end(), blank);
    // For a blank or empty string b ends up at the end and e at the beginning, so the comparison
    // below yields an empty string.
    auto e = std::find_if_not(s.rbegin(), s.rend(), blank).base();
    return b < e ? std::string(b, e) : std::string();
}

}  // namespace

std::string loss_block_name(const std::string& symbol) {
    const std::string name = trim(upper(symbol));
    std::string stripped = name;
    for (std::string_view suffix : SUFFIXES) {
        // A name as short as the suffix is left alone, so "M" is not cut to nothing. No suffix
        // ends in another one, so at most one can match.
        if (name.size() > suffix.size() && std::string_view(name).ends_with(suffix)) {
            stripped = name.substr(0, name.size() - suffix.size());
            break;
        }
    }
    const auto& table = reverse_table();
    // "XAUUSDm" becomes "XAUUSDM", is stripped to "XAUUSD" and found here.
    if (auto it = table.find(stripped); it != table.end()) return it->second;
    // Needed for names that merely end like a suffix: "BTC" is stripped to "BT", which is unknown,
    // but the whole name gives "BTCUSD".
    if (auto it = table.find(name); it != table.end()) return it->second;
    return name;
}

}  // namespace mvx::journal
