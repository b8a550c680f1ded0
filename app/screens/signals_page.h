#pragma once
// The "Signals" page: one card per signal the service offers now, followed by the user's own
// manual and grid entries (kept in the manual signals file, engine/manual_signals_file.h). Every
// card can be traded by hand through the signal engine after a confirmation. The page fetches once
// 1 s after it is made and then every minute; after a network failure it retries every 15 s until
// the service answers again. A local clock ticks once a second.
//
// The service calls run through the TaskRunner, so the window never waits on the network: the
// request runs on a worker and its result is applied on the GUI thread; while one fetch is under
// way a second one is turned away. The trade call runs on the GUI thread.
//
// Tests: give the page an InlineTaskRunner and ManualTimers (tests/shell/shell_doubles.h), a
// service client on the stand-in service, install ScriptedPrompts and ScriptedDialogs, and either
// advance the timers or call the operations directly.

#include <QString>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/manual_signals_file.h"
#include "engine/signal_record.h"

class QFrame;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace mvx {
namespace service {
class MarovintexAPIClient;
}
namespace terminal {
class MT5Executor;
}
namespace engine {
class SignalTradingManager;
}
namespace shell {
class TaskRunner;
class Timer;
class TimerFactory;
}  // namespace shell
}  // namespace mvx

namespace mvx::app {

using engine::SignalRecord;

struct SignalsPageServices {
    service::MarovintexAPIClient* api_client = nullptr;
    engine::SignalTradingManager* engine = nullptr;
    terminal::MT5Executor* executor = nullptr;
    // The notification manager's connection and error notices.
    std::function<void(const std::string& name, bool up)> notify_connection;
    std::function<void(const std::string& title, const std::string& message)> notify_error;
    // The window's log view; every line also goes to the debug log.
    std::function<void(const QString& message, const QString& level)> log;
    std::filesystem::path manual_file;  // "manual_signals.json" beside the program's files
};

class SignalsPage : public QWidget {
    Q_OBJECT
public:
    static constexpr int REFRESH_INTERVAL_MS = 60000;
    static constexpr int RECONNECT_INTERVAL_MS = 15000;
    static constexpr int CLOCK_INTERVAL_MS = 1000;
    static constexpr int FIRST_FETCH_DELAY_MS = 1000;

    SignalsPage(SignalsPageServices services, shell::TaskRunner& runner, shell::TimerFactory& timers,
                QWidget* parent = nullptr);
    ~SignalsPage() override;

    void fetch_signals();
    // The window shuts down: no timed fetch, reconnect attempt or Refresh sends a request from now
    // on (the program's exit would wait for it, on an unresponsive service for minutes).
    void stop();
    bool stopped() const { return stopped_; }
    void _update_signals_ui(const std::optional<SignalRecord>& result);
    void _show_error_ui(const QString& message);
    void _show_auth_error();
    void _handle_api_disconnect();
    void _try_api_reconnect();
    void _render_signals(const std::vector<SignalRecord>& signals);
    QFrame* _create_signal_card(const SignalRecord& signal);
    void show_add_signal_dialog();
    void show_grid_entry_dialog();
    void delete_manual_signal(const SignalRecord& signal);
    void clear_manual_signals();
    void execute_signal_manually(const SignalRecord& signal);
    void show_placeholder(const QString& text);
    void update_clock();

    const std::vector<SignalRecord>& signals_data() const { return signals_data_; }
    const std::vector<SignalRecord>& manual_signals() const { return manual_signals_; }
    bool is_fetching() const { return fetching_; }
    bool is_connected() const { return connected_; }
    int retry_count() const { return retry_count_; }
    // Why the manual signals file could not be loaded, what was recovered and where the damaged
    // file was kept; empty when it loaded.
    const QString& manual_file_problem() const { return manual_file_problem_; }
    // Why the last save failed; empty once a save succeeds.
    const QString& manual_save_problem() const { return manual_save_problem_; }

    // The cards on screen, top to bottom, and the record each shows.
    const std::vector<QFrame*>& cards() const { return cards_; }
    const std::vector<SignalRecord>& card_records() const { return card_records_; }
    QLabel* placeholder() const { return placeholder_; }
    QLabel* time_label() const { return time_label_; }
    QLabel* zone_label() const { return zone_label_; }
    QLabel* last_updated_label() const { return last_updated_label_; }
    QLabel* manual_count_label() const { return manual_count_label_; }
    QLabel* count_label() const { return count_label_; }
    QLabel* status_label() const { return status_label_; }
    QLabel* file_notice_label() const { return file_notice_label_; }
    QPushButton* refresh_button() const { return refresh_button_; }
    QPushButton* add_button() const { return add_button_; }
    QPushButton* grid_button() const { return grid_button_; }
    QPushButton* clear_button() const { return clear_button_; }
    shell::Timer* refresh_timer() const { return refresh_timer_.get(); }
    shell::Timer* reconnect_timer() const { return reconnect_timer_.get(); }
    shell::Timer* clock_timer() const { return clock_timer_.get(); }

private:
    void init_ui();
    void log(const QString& message, const QString& level = "INFO") const;
    void set_status(const QString& text, const char* colour);
    void save_manual_signals();
    void load_manual_signals();
    void show_file_notice();
    void apply_success(const SignalRecord& result);
    void clear_cards();
    // The current price side check before a trade: the refusal text, empty when the stops fit.
    QString stops_refusal(const SignalRecord& signal);

    SignalsPageServices services_;
    shell::TaskRunner& runner_;
    shell::TimerFactory& timers_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    engine::ManualSignalsFile manual_file_;

    std::vector<SignalRecord> signals_data_;
    std::vector<SignalRecord> manual_signals_;
    bool fetching_ = false;
    bool reconnecting_ = false;  // a reconnect request is under way
    bool stopped_ = false;
    bool login_box_open_ = false;
    bool connected_ = true;
    int retry_count_ = 0;
    QString manual_file_problem_;
    QString manual_save_problem_;
    std::unique_ptr<shell::Timer> refresh_timer_;
    std::unique_ptr<shell::Timer> reconnect_timer_;
    std::unique_ptr<shell::Timer> clock_timer_;

    std::vector<QFrame*> cards_;
    std::vector<SignalRecord> card_records_;
    QLabel* placeholder_ = nullptr;
    QVBoxLayout* cards_layout_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QLabel* time_label_ = nullptr;
    QLabel* zone_label_ = nullptr;
    QLabel* last_updated_label_ = nullptr;
    QLabel* manual_count_label_ = nullptr;
    QLabel* count_label_ = nullptr;
    QLabel* status_label_ = nullptr;
    QLabel* file_notice_label_ = nullptr;
    QPushButton* refresh_button_ = nullptr;
    QPushButton* add_button_ = nullptr;
    QPushButton* grid_button_ = nullptr;
    QPushButton* clear_button_ = nullptr;
};

// The card's "Generated: " time: an ISO date and time shown as "%H:%M" as written (no zone
// conversion); anything else unchanged.
QString card_time_text(const std::string& value);
// The grade badge's colour.
const char* grade_colour(const std::string& grade);

}  // namespace mvx::app
