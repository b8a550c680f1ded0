#pragma once
// The brokers the simulated terminal can be logged in to. Each names its symbols its own way,
// accepts its own order filling modes and sets its own trading conditions, the way real brokers
// differ: the program must cope with all of them.
//
//   kestrel  "Kestrel Trade Ltd", servers KestrelTrade-MT5Trial / KestrelTrade-MT5Real: symbols
//            with an "m" suffix (EURUSDm, XAUUSDm, USOILm, DE30m), FOK and IOC filling, hedged
//            positions charged by their larger leg, market execution.
//   harbor   "Harbor Point Securities Pty Ltd", servers HarborPoint-Demo / HarborPoint-Live: plain
//            names, XTIUSD and XBRUSD for oil, IOC filling only, commission per lot, a book
//            of 5 lots beyond which orders fill in part, market execution.
//   aurelia  "Aurelia Capital Markets", servers AureliaCapital-Demo / AureliaCapital-Server:
//            ".a" suffixes (EURUSD.a, XAUUSD.a), index names GER40, NAS100, SPX500, JPN225,
//            FOK and RETURN filling, wide stops levels, leverage 1:30, instant execution (a fill
//            beyond the request's deviation is requoted).

#include <string>
#include <vector>

namespace mvx::sim {

struct BrokerAccount {
    long long login = 0;
    std::string password;
    std::string name;      // account holder
    std::string server;    // the server the account lives on
    std::string currency;  // deposit currency
    int leverage = 100;
    double balance = 0.0;  // opening balance of a fresh account
};

struct BrokerSymbol {
    std::string name;       // the broker's name
    std::string canonical;  // the market model's name
    std::string description;
    std::string path;     // position in the terminal's symbol tree
    int trade_mode = 4;   // SYMBOL_TRADE_MODE_*
    int stops_level = 0;  // points
    double volume_min = 0.01;
    double volume_max = 100.0;
    double volume_step = 0.01;
    double contract_size = 0.0;  // 0: the instrument's own
    bool hidden = false;         // not in Market Watch until symbol_select
};

struct BrokerProfile {
    std::string key;
    std::string company;
    std::string terminal_name;
    std::vector<std::string> servers;  // the first is the demo server
    std::vector<BrokerAccount> accounts;
    std::vector<int> filling_modes;  // ORDER_FILLING_* the broker accepts
    std::vector<BrokerSymbol> symbols;

    // Trading conditions.
    double commission_per_lot = 0.0;  // per lot and side, in the deposit currency, booked on each deal
    int margin_so_mode = 0;           // ACCOUNT_STOPOUT_MODE_*: the levels below in percent or money
    double margin_call = 100.0;       // margin level at which the account is warned
    double stop_out = 50.0;           // margin level at which losing positions are closed
    // Hedging accounts: opposite positions on one symbol are charged by their larger side only,
    // instead of both sides in full.
    bool hedged_larger_leg = false;
    // Execution of market orders. Slippage: the fill differs from the quote by up to this many
    // typical tick moves, more when spreads are wide. With instant execution a fill beyond the
    // request's deviation is requoted; with market execution, as most forex brokers run it, the
    // deviation is not used and the order fills at the market. A share of market orders is requoted
    // or answered "Prices changed" outright.
    bool market_execution = false;
    double slippage_ticks = 0.0;
    double requote_rate = 0.0;
    // Lots the book holds at the quote in liquid hours (fewer when spreads widen); an IOC order for
    // more is filled in part. 0: as much as asked.
    double book_lots = 0.0;

    const BrokerSymbol* symbol(const std::string& name) const;
    const BrokerAccount* account(long long login) const;
    bool has_server(const std::string& server) const;
};

const std::vector<BrokerProfile>& broker_profiles();
// By key ("kestrel", "harbor", "aurelia"); nullptr when unknown.
const BrokerProfile* find_broker_profile(const std::string& key);
// The broker running that server; nullptr when none does.
const BrokerProfile* profile_for_server(const std::string& server);

}  // namespace mvx::sim
