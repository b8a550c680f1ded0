/*
 * Turns equity readings into log lines and notifications by way of the equity monitor. An account
 * map is first reduced to a number and a login text, then takes the same path as a direct reading.
 * The outcome the monitor returns picks what is shown, and one flag kept between readings holds
 * back repeated warnings. The shell is held by reference and asked for its services at each
 * reading, so it must outlive this object.
 */
#include "shell/equity_protection.h"

#include <limits>

#include "common/logging.h"
#include "common/settings.h"
#include "journal/equity_monitor.h"
#include "notify/notification_manager.h"
#include "shell/setting_keys.h"
#include "shell/shell.h"

namespace mvx::shell {

using journal::EquityReading;

EquityProtection::EquityProtection(Shell& shell) : shell_(shell) {
    if (journal::EquityGuardManager* guard = shell_.services().equity_guard)
        monitor_ = std::make_unique<journal::EquityMonitor>(*guard);
}

// Defined here because the header only forward-declares EquityMonitor, and unique_ptr needs the
// complete type to delete it.
EquityProtection::~EquityProtection() = default;

bool EquityProtection::enabled() const {
    return setting_bool(shell_.services().settings, settings::EQUITY_MONITOR_ENABLED,
                        settings::DEFAULT_EQUITY_MONITOR_ENABLED);
}

void EquityProtection::on_account(const nlohmann::ordered_json& account) {
    auto it = account.find("equity");
    auto login = account.find("login");
    // NaN stands for a missing equity, since 0 would look like a real, emptied account. A login
    // that is not an integer becomes the empty text.
    on_equity(
        it != account.end() && it->is_number() ? it->get<double>() : std::numeric_limits<double>::quiet_NaN(),
        login != account.end() && login->is_number_integer() ? std::to_string(login->get<long long>())
                                                             : std::string());
}

void EquityProtection::on_equity(double equity, const std::string& account) {
    if (!monitor_ || !enabled()) return;
    const EquityReading reading = monitor_->on_equity(equity, account);
    ShellView& view = shell_.view();
    switch (reading.outcome) {
        case EquityReading::Outcome::Locked:
            unusable_reported_ = false;
            view.add_log(QString::fromStdString("Equity Guard LOCKED: " + reading.reason), "ERROR");
            if (notify::NotificationManager* notifications = shell_.services().notifications)
                notifications->notify_error("Equity Guard", reading.reason);
            break;
        case EquityReading::Outcome::Unlocked:
            unusable_reported_ = false;
            view.add_log("Equity Guard unlocked: a new trading day", "INFO");
            break;
        case EquityReading::Outcome::Measured:
            unusable_reported_ = false;
            break;
        // Leaves unusable_reported_ alone: unusable, ignored, unusable gives one WARNING, while a
        // measured reading in between would allow a second.
        case EquityReading::Outcome::Ignored:
            get_logger("marovintex_app").debug("Equity reading ignored: " + reading.reason);
            break;
        case EquityReading::Outcome::StateUnusable:
            if (!unusable_reported_)
                view.add_log(QString::fromStdString("Equity monitor paused: " + reading.reason), "WARNING");
            unusable_reported_ = true;
            break;
    }
}

}  // namespace mvx::shell
