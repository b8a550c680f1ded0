// Symbol name tables and the broker name -> standard name translation.

#include <algorithm>
#include <cctype>
#include <mutex>

#include "common/logging.h"
#include "common/text.h"
#include "terminal/executor_format.h"
#include "terminal/mt5_executor.h"

namespace mvx::terminal {

// Translates broker-specific instrument names into standard ones and holds the suffix tables that
// go with this. Each entry here maps a standard name to the spellings brokers use for it. On first
// use the table is inverted into an upper-case variant lookup, which normalize_symbol then
// consults after stripping at most one suffix. Two small helpers at the end classify comments and
// print order types.
const SymbolMappings SYMBOL_MAPPINGS = {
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

// Case matters here, unlike in NORMALIZE_SUFFIXES: "m" and "M" are separate entries. The empty
// entry stands for the bare name.
const std::vector<std::string> COMMON_SUFFIXES = {
    "",     "m",   "M",  ".m",   "micro", ".micro", "c",    "C",  ".c",   ".cent",
    ".",    ".a",  ".r", ".e",   ".i",    ".s",     ".p",   ".z", "-STD", "-PRO",
    "-ECN", "_SB", "_",  ".raw", ".std",  ".pro",   ".ecn", "#",  "-"};

const std::vector<std::string> PRIORITY_SUFFIXES = {"m", "M", ".m", "micro", "c", "C"};

// Entries must be upper case, because normalize_symbol compares them with an upper-cased name; a
// lower-case entry would never match.
const std::vector<std::string> NORMALIZE_SUFFIXES = {"M",   ".A",    ".R",   ".E",   ".I",   ".S",
                                                     ".P",  ".Z",    "C",    "-STD", "-PRO", "-ECN",
                                                     "_SB", "_X100", "_X10", ".RAW", ".STD", "."};

namespace {

bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// Built once, on the first call; C++ makes that initialization thread-safe, and later callers
// share the same read-only map.
const std::map<std::string, std::string>& reverse_symbol_mappings() {
    static const std::map<std::string, std::string> table = [] {
        std::map<std::string, std::string> t;
        // emplace keeps an existing key, so a variant listed under two standards belongs to
        // whichever is visited first. With USTEC visited before USTECH, even "USTECH" maps to
        // USTEC. Spellings differing only in case, such as "GOLDUSD" and "GoldUSD", collapse into
        // one key.
        for (const auto& [standard, variants] : SYMBOL_MAPPINGS)
            for (const auto& variant : variants) t.emplace(to_upper(variant), standard);  // first one wins
        get_logger("mt5_executor")
            .info("Built reverse symbol mappings: " + std::to_string(t.size()) + " entries");
        return t;
    }();
    return table;
}

// An unknown name comes back trimmed and upper-cased with its suffix intact: "EURUSDm" gives
// "EURUSDM".
std::string normalize_symbol(const std::string& broker_symbol) {
    const auto& reverse = reverse_symbol_mappings();
    const std::string upper_input = to_upper(broker_symbol);
    const std::string name = trim(upper_input);

    std::string stripped = name;
    for (const auto& suffix : NORMALIZE_SUFFIXES) {
        // The strict size check keeps a name that is itself a suffix, such as "M", from being
        // stripped to nothing.
        if (name.size() > suffix.size() && ends_with(name, suffix)) {
            stripped = name.substr(0, name.size() - suffix.size());
            // Only one suffix comes off: "XAUUSD.m" becomes "XAUUSD.", which still resolves
            // because that spelling is a listed variant.
            break;
        }
    }

    std::string standard = name;
    // The full name is the fallback when stripping cut into a real name: "BTC" loses its "C", "BT"
    // is not found, and "BTC" then yields BTCUSD.
    if (auto it = reverse.find(stripped); it != reverse.end())
        standard = it->second;
    else if (auto full = reverse.find(name); full != reverse.end())
        standard = full->second;

    // Compared with the untrimmed upper-case input, so a pure case change is not logged but
    // removed whitespace is.
    if (standard != upper_input)
        get_logger("mt5_executor").debug("Symbol normalized: " + broker_symbol + " -> " + standard);
    return standard;
}

// An empty comment counts as own; otherwise the marker may appear anywhere, in exactly this case.
bool is_own_comment(const std::string& comment) {
    return comment.empty() || comment.find("Marovintex") != std::string::npos;
}

// Any value other than BUY prints as "SELL".
const char* to_string(OrderType type) { return type == OrderType::BUY ? "BUY" : "SELL"; }

}  // namespace mvx::terminal
