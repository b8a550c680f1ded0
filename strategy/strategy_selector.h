#pragma once
// Finding and loading the optional strategy selector module (strategy/strategy_selector_api.h), and
// the trader a selected strategy runs on. Everything the module answers is checked here; what does
// not pass reads as "no strategy" or "no trader", with the reason.

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "strategy/role_based_trader.h"

namespace mvx::strategy {

// The trader a strategy asked for.
struct TraderChoice {
    // Upper-case base symbols the strategy may select; empty: no restriction.
    std::set<std::string> symbols;
};

class StrategySelectorLibrary {
public:
    ~StrategySelectorLibrary();
    StrategySelectorLibrary(const StrategySelectorLibrary&) = delete;
    StrategySelectorLibrary& operator=(const StrategySelectorLibrary&) = delete;

    bool available() const { return handle_ != nullptr; }
    const std::string& error() const { return error_; }
    const std::filesystem::path& path() const { return path_; }

    // The active strategy's name; empty for none, when the module is not available, or when the
    // name it gave is not acceptable.
    std::string get_active_strategy() const;
    // The strategy's trader; nullopt (with the reason in `why`) when it has none or its answer is
    // not acceptable.
    std::optional<TraderChoice> get_role_based_trader(const std::string& strategy,
                                                      std::string* why = nullptr) const;

    // Loads the first file named strategy_selector_file_name() in the folders, in order. Never throws.
    static std::shared_ptr<StrategySelectorLibrary> load(const std::vector<std::filesystem::path>& folders);

    // Checks of the module's answers, open to tests.
    static bool acceptable_strategy_name(const std::string& name);
    static std::optional<TraderChoice> parse_trader_choice(const std::string& text, std::string& why);

private:
    StrategySelectorLibrary() = default;

    void* handle_ = nullptr;
    const char* (*active_strategy_)() = nullptr;
    const char* (*role_based_trader_)(const char*) = nullptr;
    std::string error_;
    std::filesystem::path path_;
};

// "libstrategy_selector.so", "strategy_selector.dll", ...
std::string strategy_selector_file_name();
// The process-wide module, loaded on first use from beside the program and the folder above.
std::shared_ptr<StrategySelectorLibrary> get_strategy_selector();

// A RoleBasedTrader for a selected strategy: the selection considers only the strategy's symbols.
class SelectedStrategyTrader final : public RoleBasedTrader {
public:
    SelectedStrategyTrader(std::string strategy, TraderChoice choice, LogCallback on_log,
                           std::shared_ptr<terminal::TerminalApi> terminal);
    const std::string& strategy() const { return strategy_; }
    const TraderChoice& choice() const { return choice_; }
    std::vector<SymbolInfo> get_tradeable_symbols() override;

private:
    std::string strategy_;
    TraderChoice choice_;
};

}  // namespace mvx::strategy
