#pragma once
// The program's equity monitor (journal/equity_monitor.h) on the position monitor's equity
// readings: each reading goes to the monitor unless the setting equity_monitor_enabled is off, in
// which case the equity guard's file is not touched at all. A lock it sets shows one ERROR line in
// the log view and an error notification; a daily lock lifted on a new day one INFO line; a state
// file that cannot be used one WARNING line until it can be used again. It never closes positions.
//
// Without an equity guard in the shell's services (tests that do not look at it) readings are
// dropped.

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace mvx::journal {
class EquityMonitor;
}

namespace mvx::shell {

class Shell;

class EquityProtection {
public:
    explicit EquityProtection(Shell& shell);
    ~EquityProtection();

    bool enabled() const;
    // One reading of the account's equity; `account`, its login (empty when not known).
    void on_equity(double equity, const std::string& account = {});
    // The same from the executor's flat account map, with its login; a missing or non-numeric
    // equity is no reading.
    void on_account(const nlohmann::ordered_json& account);

private:
    Shell& shell_;
    std::unique_ptr<journal::EquityMonitor> monitor_;
    bool unusable_reported_ = false;
};

}  // namespace mvx::shell
