#pragma once
// The "Settings" page: the sign-in state and Disconnect, the currency symbol of money displays, the
// equity guard's state and its reset, the global trailing stop's switch and amounts, and the loss
// filter's switches. Every change is stored in the settings store at once; the trailing stop and the
// engine read their settings afresh, so a change applies at their next poll or cycle. Each change
// of a trailing-stop control also mirrors the four trailing-stop settings into a file for programs
// outside this one (write_trailing_stop_sidecar).
//
// Disconnect signs out on the page itself: the stored token, the user's name and e-mail and the
// client's token go, no request reaches the service and no sign-in dialog opens; signed_out then
// lets the window mark the session signed out. The window calls update_login_state after every
// sign-in and sign-out.
//
// The equity guard card reads the guard's state file, which an equity monitor writes: when the page
// is built, after a reset, and each time the page is shown, so a lock set meanwhile is on screen.
// The card also holds the switch of the program's own equity monitor (a setting) and the two
// drawdown limits, which live in the state file.
//
// Tests: build the page on a settings store in a temporary folder, a service client, an
// EquityGuardManager in a temporary folder and a sidecar path in a temporary folder; install a
// ScriptedPrompts for the reset question.

#include <QWidget>
#include <filesystem>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QFrame;
class QLabel;
class QPushButton;

namespace mvx {
class SettingsProvider;
namespace app {
class ConfigManager;
}
namespace service {
class MarovintexAPIClient;
}
namespace journal {
class EquityGuardManager;
}
namespace engine {
class QuellmarkLibrary;
}
}  // namespace mvx

namespace mvx::app {

// global_trailing_stop.json in the folder "config" beside the program's folder.
std::filesystem::path trailing_stop_sidecar_path();
// Writes the four trailing-stop settings (defaults where absent) to `file` atomically, creating its
// folder; a failure prints "Error syncing GTS config: {e}" to standard output and returns false.
bool write_trailing_stop_sidecar(const SettingsProvider& settings, const std::filesystem::path& file);

struct SettingsPageServices {
    service::MarovintexAPIClient& api_client;
    ConfigManager& settings;
    journal::EquityGuardManager& equity_guard;
    // The loss filter module; null or not available: its switches are shown disabled with the reason.
    const engine::QuellmarkLibrary* filter_module = nullptr;
    std::filesystem::path sidecar_file = trailing_stop_sidecar_path();
};

class SettingsPage : public QWidget {
    Q_OBJECT
public:
    explicit SettingsPage(SettingsPageServices services, QWidget* parent = nullptr);

    // Shows the signed-in user and Disconnect, or the sign-in guide.
    void update_login_state();
    // Reads the equity guard's summary into its card.
    void refresh_equity_guard_status();
    // Asks, resets the guard, reports and refreshes.
    void reset_equity_guard();
    // Clears the stored sign-in and the client's token, shows the sign-in guide, emits signed_out.
    void disconnect();

    QLabel* user_name_label() const { return user_name_; }
    QLabel* user_email_label() const { return user_email_; }
    QWidget* user_row() const { return user_row_; }
    QLabel* login_status_label() const { return login_status_; }
    QFrame* guide_box() const { return guide_box_; }
    QPushButton* disconnect_button() const { return disconnect_; }
    QComboBox* currency_combo() const { return currency_; }
    QLabel* guard_status_label() const { return guard_status_; }
    QLabel* guard_reason_label() const { return guard_reason_; }
    QLabel* guard_drawdown_label() const { return guard_drawdown_; }
    QPushButton* guard_reset_button() const { return guard_reset_; }
    QCheckBox* equity_monitor_box() const { return guard_monitor_; }
    QDoubleSpinBox* max_daily_drawdown_box() const { return guard_max_daily_; }
    QDoubleSpinBox* max_total_drawdown_box() const { return guard_max_total_; }
    QCheckBox* trailing_enabled_box() const { return gts_enabled_; }
    QDoubleSpinBox* trailing_trigger_box() const { return gts_trigger_; }
    QDoubleSpinBox* trailing_distance_box() const { return gts_distance_; }
    QDoubleSpinBox* trailing_min_lock_box() const { return gts_min_lock_; }
    QLabel* trailing_status_label() const { return gts_status_; }
    QCheckBox* filter_enabled_box() const { return filter_enabled_; }
    // trend, volatility, adx, hour
    QCheckBox* filter_box(int index) const { return filter_boxes_[index]; }
    // Why the filter switches are disabled; hidden while the module is loaded.
    QLabel* filter_unavailable_label() const { return filter_unavailable_; }

Q_SIGNALS:
    // Disconnect has cleared the sign-in.
    void signed_out();

protected:
    void showEvent(QShowEvent* event) override;

private:
    QFrame* build_account_card();
    QFrame* build_display_card();
    QFrame* build_equity_guard_card();
    QFrame* build_trailing_card();
    QFrame* build_filter_card();
    void apply_trailing_enabled(bool enabled);
    void apply_filter_enabled(bool enabled);
    void sync_sidecar();
    void store_guard_limits();

    SettingsPageServices services_;
    bool filter_available_ = false;

    QWidget* user_row_ = nullptr;
    QLabel* user_name_ = nullptr;
    QLabel* user_email_ = nullptr;
    QLabel* login_status_ = nullptr;
    QFrame* guide_box_ = nullptr;
    QPushButton* disconnect_ = nullptr;
    QComboBox* currency_ = nullptr;
    QLabel* guard_status_ = nullptr;
    QLabel* guard_reason_ = nullptr;
    QLabel* guard_drawdown_ = nullptr;
    QPushButton* guard_reset_ = nullptr;
    QCheckBox* guard_monitor_ = nullptr;
    QDoubleSpinBox* guard_max_daily_ = nullptr;
    QDoubleSpinBox* guard_max_total_ = nullptr;
    QCheckBox* gts_enabled_ = nullptr;
    QDoubleSpinBox* gts_trigger_ = nullptr;
    QDoubleSpinBox* gts_distance_ = nullptr;
    QDoubleSpinBox* gts_min_lock_ = nullptr;
    QLabel* gts_status_ = nullptr;
    QCheckBox* filter_enabled_ = nullptr;
    QCheckBox* filter_boxes_[4] = {};
    QLabel* filter_unavailable_ = nullptr;
};

}  // namespace mvx::app
