/*
 * Builds the fixed set of simulated brokers from the market model's instrument table and looks
 * them up by key or server, and their accounts and symbols by login or name. Each builder fills in
 * accounts and trading conditions, then hands make_symbols() two callbacks, one that names an
 * instrument and one that adjusts its defaults, so a profile carries a symbol list of its own. The
 * profiles are built once, on the first call to broker_profiles(), and stay constant, so pointers
 * from the lookups on them remain valid while the program runs.
 */
#include "simulator/terminal/broker_profiles.h"

#include <functional>
#include <set>

#include "simulator/market/instrument_table.h"
#include "terminal/terminal_api.h"

namespace mvx::sim {

namespace {

using terminal::ORDER_FILLING_FOK;
using terminal::ORDER_FILLING_IOC;
using terminal::ORDER_FILLING_RETURN;
using terminal::SYMBOL_TRADE_MODE_CLOSEONLY;
using terminal::SYMBOL_TRADE_MODE_DISABLED;

// Compares with the market model's name exactly, so it needs the canonical name: EURUSD is found,
// a broker's EURUSDm is not.
bool is_major(const std::string& name) {
    static const std::set<std::string> majors = {"EURUSD", "GBPUSD", "USDJPY", "USDCHF",
                                                 "AUDUSD", "USDCAD", "NZDUSD"};
    return majors.count(name) != 0;
}

// Gives the middle part of a symbol's path. Each doubled backslash is one separator, so forex and
// stocks sit two levels deep and the other kinds one.
const char* group_of(const InstrumentSpec& instr) {
    switch (instr.kind) {
        case InstrumentKind::Forex:
            return is_major(instr.name) ? "Forex\\Majors" : "Forex\\Minors";
        case InstrumentKind::Metal:
            return "Metals";
        case InstrumentKind::Energy:
            return "Energies";
        case InstrumentKind::Index:
            return "Indices";
        case InstrumentKind::Crypto:
            return "Crypto";
        case InstrumentKind::Stock:
            return "Stocks\\US";
    }
    // Reached only by a kind without a case. The switch has no default, so a compiler can warn
    // when a new kind lacks a group.
    return "Other";
}

// One broker symbol per market instrument, named and conditioned by the broker's rules.
struct Rules {
    // Gets the instrument under its market name and returns the broker's name. It is called
    // without a check, so it must be set.
    std::function<std::string(const InstrumentSpec&)> name;
    // Runs after the defaults by kind are in place, so it sets only what differs.
    std::function<void(const InstrumentSpec&, BrokerSymbol&)> conditions;
    // Joined to the group as it stands, so a root that is not empty must end in its own backslash.
    std::string path_root;
};

std::vector<BrokerSymbol> make_symbols(const Rules& rules) {
    std::vector<BrokerSymbol> out;
    for (const auto& def : detail::instrument_table()) {
        const InstrumentSpec& instr = def.instr;
        BrokerSymbol s;
        s.canonical = instr.name;
        s.name = rules.name(instr);
        s.description = instr.description;
        // The name must be set before this line, since the path ends in it. EURUSD gives
        // "Forex\Majors\EURUSDm" with an empty root and an "m" suffix, and
        // "Aurelia\Forex\Majors\EURUSD.a" with Aurelia's rules.
        s.path = rules.path_root + group_of(instr) + "\\" + s.name;
        s.stops_level = instr.stops_level_points;
        // A kind without a case here would keep BrokerSymbol's own limits, 0.01 to 100 lots in
        // steps of 0.01.
        switch (instr.kind) {
            case InstrumentKind::Forex:
            case InstrumentKind::Metal:
                s.volume_min = 0.01;
                s.volume_max = 100.0;
                s.volume_step = 0.01;
                break;
            case InstrumentKind::Energy:
            case InstrumentKind::Index:
                s.volume_min = 0.01;
                s.volume_max = 50.0;
                s.volume_step = 0.01;
                break;
            case InstrumentKind::Crypto:
                s.volume_min = 0.01;
                s.volume_max = 10.0;
                s.volume_step = 0.01;
                break;
            case InstrumentKind::Stock:
                s.volume_min = 1.0;
                s.volume_max = 500.0;
                s.volume_step = 1.0;
                s.hidden = true;  // stocks are listed but not shown until asked for
                break;
        }
        // Last, so that the broker's rules win over the defaults: a Kestrel stock starts with a
        // minimum of 1 lot and ends with 0.1, while its maximum of 500 stays.
        rules.conditions(instr, s);
        out.push_back(s);
    }
    return out;
}

BrokerProfile kestrel() {
    BrokerProfile p;
    p.key = "kestrel";
    p.company = "Kestrel Trade Ltd";
    p.terminal_name = "Kestrel Trade MetaTrader 5";
    p.servers = {"KestrelTrade-MT5Trial", "KestrelTrade-MT5Real"};
    p.accounts = {
        {51000101, "Kestrel#Demo1", "Demo Trader", "KestrelTrade-MT5Trial", "USD", 500, 10000.0},
        {51000102, "Kestrel#Demo2", "Demo Trader EUR", "KestrelTrade-MT5Trial", "EUR", 200, 5000.0},
        {51000103, "Kestrel#Small", "Small Demo", "KestrelTrade-MT5Trial", "USD", 100, 100.0},
        {81000201, "Kestrel#Real1", "Live Trader", "KestrelTrade-MT5Real", "USD", 200, 2500.0},
    };
    p.filling_modes = {ORDER_FILLING_FOK, ORDER_FILLING_IOC};
    p.margin_call = 100.0;
    p.stop_out = 50.0;
    p.hedged_larger_leg = true;
    p.market_execution = true;
    p.slippage_ticks = 1.0;
    // A share between 0 and 1: about two market orders in a hundred.
    p.requote_rate = 0.02;
    p.book_lots = 50.0;
    Rules rules;
    rules.path_root = "";
    // The rename comes before the suffix, so GER40 becomes DE30m, while other instruments only
    // gain the "m".
    rules.name = [](const InstrumentSpec& s) {
        return (s.name == "GER40" ? std::string("DE30") : s.name) + "m";
    };
    // The tests compare s.name, the market's name. The broker's name in b.name already has its
    // suffix and would not match.
    rules.conditions = [](const InstrumentSpec& s, BrokerSymbol& b) {
        if (s.kind == InstrumentKind::Energy) b.stops_level = 20;
        if (s.kind == InstrumentKind::Stock) {
            b.volume_min = 0.1;
            b.volume_step = 0.1;
            b.stops_level = 10;
        }
        // Both symbols stay in the list although CHFJPY takes only closing orders and GBPNZD none,
        // so finding a symbol does not mean that it can be traded.
        if (s.name == "CHFJPY") b.trade_mode = SYMBOL_TRADE_MODE_CLOSEONLY;
        if (s.name == "GBPNZD") b.trade_mode = SYMBOL_TRADE_MODE_DISABLED;
        if (s.name == "ETHUSD" || s.name == "AUDNZD" || s.name == "NZDJPY") b.hidden = true;
        if (s.kind == InstrumentKind::Metal) b.volume_max = 200.0;
    };
    p.symbols = make_symbols(rules);
    return p;
}

BrokerProfile harbor() {
    BrokerProfile p;
    p.key = "harbor";
    p.company = "Harbor Point Securities Pty Ltd";
    p.terminal_name = "Harbor Point MetaTrader 5";
    p.servers = {"HarborPoint-Demo", "HarborPoint-Live"};
    p.accounts = {
        {7700001, "Harbor!Demo1", "Paper Trader", "HarborPoint-Demo", "USD", 500, 25000.0},
        {7700002, "Harbor!Demo2", "Paper Trader EUR", "HarborPoint-Demo", "EUR", 100, 10000.0},
        {7900001, "Harbor!Live1", "Live Trader", "HarborPoint-Live", "USD", 100, 1000.0},
    };
    p.filling_modes = {ORDER_FILLING_IOC};
    // A raw-spread account: commission on every deal, a deep but finite book.
    p.commission_per_lot = 3.5;
    p.margin_call = 80.0;
    p.stop_out = 50.0;
    p.market_execution = true;
    p.slippage_ticks = 0.5;
    p.requote_rate = 0.01;
    // In liquid hours an IOC order for 8 lots gets 5 of them at most.
    p.book_lots = 5.0;
    Rules rules;
    rules.path_root = "";
    // The return type is spelled out because the branches return both string literals and a
    // std::string, from which a lambda cannot deduce one type.
    rules.name = [](const InstrumentSpec& s) -> std::string {
        if (s.name == "USOIL") return "XTIUSD";
        if (s.name == "UKOIL") return "XBRUSD";
        return s.name;
    };
    rules.conditions = [](const InstrumentSpec& s, BrokerSymbol& b) {
        // Any value but 0 replaces the instrument's own contract size, so a lot of oil is 100
        // units here whatever the table says.
        if (s.kind == InstrumentKind::Energy) b.contract_size = 100.0;
        if (s.kind == InstrumentKind::Index) {
            b.volume_min = 0.1;
            b.volume_step = 0.1;
            b.volume_max = 50.0;
            b.stops_level = 10;
        }
        if (s.kind == InstrumentKind::Metal) b.stops_level = 5;
        if (s.name == "CADJPY") b.trade_mode = SYMBOL_TRADE_MODE_CLOSEONLY;
        if (s.name == "ETHUSD") b.trade_mode = SYMBOL_TRADE_MODE_DISABLED;
        if (s.name == "GBPNZD" || s.name == "NZDJPY") b.hidden = true;
    };
    p.symbols = make_symbols(rules);
    return p;
}

BrokerProfile aurelia() {
    BrokerProfile p;
    p.key = "aurelia";
    p.company = "Aurelia Capital Markets";
    p.terminal_name = "Aurelia Capital MT5 Terminal";
    p.servers = {"AureliaCapital-Demo", "AureliaCapital-Server"};
    p.accounts = {
        {3100501, "Aurelia-Demo-1", "Demo Account", "AureliaCapital-Demo", "USD", 30, 3000.0},
        {3100502, "Aurelia-Demo-2", "Demo Account EUR", "AureliaCapital-Demo", "EUR", 30, 2000.0},
        {3200701, "Aurelia-Live-1", "Live Account", "AureliaCapital-Server", "EUR", 30, 1500.0},
    };
    p.filling_modes = {ORDER_FILLING_FOK, ORDER_FILLING_RETURN};
    p.margin_call = 100.0;
    p.stop_out = 50.0;
    // market_execution keeps its default of false, which gives instant execution, and book_lots
    // stays 0, so orders are not cut to a book depth.
    p.slippage_ticks = 1.5;
    p.requote_rate = 0.03;
    Rules rules;
    rules.path_root = "Aurelia\\";
    rules.name = [](const InstrumentSpec& s) -> std::string {
        // The renamed indices must come before the test by kind, which would return USTEC
        // unchanged. GER40 and crypto keep their plain names; the other kinds get the suffix, as
        // in XAUUSD.a.
        if (s.name == "USTEC") return "NAS100";
        if (s.name == "US500") return "SPX500";
        if (s.name == "JP225") return "JPN225";
        if (s.kind == InstrumentKind::Index || s.kind == InstrumentKind::Crypto) return s.name;
        return s.name + ".a";
    };
    rules.conditions = [](const InstrumentSpec& s, BrokerSymbol& b) {
        // Each of these kinds gets a stops level, so the one from the instrument table is
        // replaced. Limits not set here keep their defaults: forex still starts at 0.01 lots.
        switch (s.kind) {
            case InstrumentKind::Forex:
                b.stops_level = 10;
                b.volume_max = 50.0;
                break;
            case InstrumentKind::Metal:
                b.stops_level = 50;
                break;
            case InstrumentKind::Energy:
                b.stops_level = 30;
                break;
            case InstrumentKind::Index:
                b.stops_level = 40;
                b.volume_min = 0.1;
                b.volume_step = 0.1;
                b.volume_max = 20.0;
                break;
            case InstrumentKind::Crypto:
                b.stops_level = 100;
                b.volume_max = 5.0;
                break;
            case InstrumentKind::Stock:
                b.stops_level = 20;
                b.volume_max = 100.0;
                break;
        }
        if (s.name == "UKOIL") b.trade_mode = SYMBOL_TRADE_MODE_CLOSEONLY;
        // JP225 is the market's name; the symbol this disables is listed as JPN225.
        if (s.name == "JP225") b.trade_mode = SYMBOL_TRADE_MODE_DISABLED;
        if (s.name == "ETHUSD" || s.name == "EURNZD") b.hidden = true;
    };
    p.symbols = make_symbols(rules);
    return p;
}

}  // namespace

// Expects the broker's own name, case included. The pointer leads into symbols, so it is lost when
// that vector changes or the profile is destroyed.
const BrokerSymbol* BrokerProfile::symbol(const std::string& name) const {
    for (const auto& s : symbols)
        if (s.name == name) return &s;
    return nullptr;
}

// Only the login is compared; checking password and server is left to the caller.
const BrokerAccount* BrokerProfile::account(long long login) const {
    for (const auto& a : accounts)
        if (a.login == login) return &a;
    return nullptr;
}

bool BrokerProfile::has_server(const std::string& server) const {
    for (const auto& s : servers)
        if (s == server) return true;
    return false;
}

// A local static is initialised once even when several threads make the first call together.
const std::vector<BrokerProfile>& broker_profiles() {
    static const std::vector<BrokerProfile> profiles = {kestrel(), harbor(), aurelia()};
    return profiles;
}

const BrokerProfile* find_broker_profile(const std::string& key) {
    for (const auto& p : broker_profiles())
        if (p.key == key) return &p;
    return nullptr;
}

// The first profile with the server wins, so a server name must not be shared by two brokers.
const BrokerProfile* profile_for_server(const std::string& server) {
    for (const auto& p : broker_profiles())
        if (p.has_server(server)) return &p;
    return nullptr;
}

}  // namespace mvx::sim
