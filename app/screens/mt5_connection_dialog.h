#pragma once
// Connects the trading terminal to the user's broker account. The fields are filled from the
// terminal credentials the service gave, the linked account and the saved credentials; with a
// complete set the dialog connects by itself 500 ms after it is built. The connect runs on a worker
// (the runner) and its result is handled on the GUI thread; a verified connection saves the
// credentials (password to the credential store), sends server and password to the service on a
// worker, emits connection_success and accepts the dialog a second later.
//
// Closing the dialog does not cancel a connect in progress: while connecting() is true the owner
// keeps the dialog alive, and connect_finished says when it may go.

#include <QDialog>
#include <nlohmann/json.hpp>

class QLabel;
class QLineEdit;
class QPushButton;

namespace mvx {
class SettingsProvider;
namespace service {
class MarovintexAPIClient;
}
namespace terminal {
class MT5Executor;
}
}  // namespace mvx

namespace mvx::shell {
class TaskRunner;
class TimerFactory;
}  // namespace mvx::shell

namespace mvx::app {

class MT5ConnectionDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int AUTO_LOGIN_DELAY_MS = 500;
    static constexpr int ACCEPT_DELAY_MS = 1000;

    MT5ConnectionDialog(terminal::MT5Executor& executor, SettingsProvider& settings,
                        service::MarovintexAPIClient& client, shell::TaskRunner& runner,
                        shell::TimerFactory& timers, QWidget* parent = nullptr);

    // The user-facing text of a failed connect's error.
    static QString error_message(const nlohmann::ordered_json& result);

    void connect_mt5();
    void toggle_password_visibility();
    // Saves login, server and the password the connect was made with when it succeeded.
    void handle_connect_result(const nlohmann::ordered_json& result, long long login, const QString& server,
                               const QString& password_used);

    bool auto_login() const { return auto_login_; }
    bool connecting() const { return connecting_; }
    QLineEdit* login_edit() const { return login_edit_; }
    QLineEdit* password_edit() const { return password_edit_; }
    QLineEdit* server_edit() const { return server_edit_; }
    QPushButton* eye_button() const { return eye_button_; }
    QPushButton* connect_button() const { return connect_button_; }
    QPushButton* close_button() const { return close_button_; }
    QLabel* status_label() const { return status_label_; }
    QLabel* account_label() const { return account_label_; }
    QLabel* linked_note() const { return linked_note_; }  // null without a linked account

Q_SIGNALS:
    // The account map of the executor's connect.
    void connection_success(const nlohmann::ordered_json& account);
    // A connect that was started has reported (success or not).
    void connect_finished();

private:
    void prefill();
    void set_status(const QString& text, const char* background, const char* foreground = "white");

    terminal::MT5Executor& executor_;
    SettingsProvider& settings_;
    service::MarovintexAPIClient& client_;
    shell::TaskRunner& runner_;
    shell::TimerFactory& timers_;
    bool auto_login_ = false;
    bool password_visible_ = false;
    bool connecting_ = false;
    QLineEdit* login_edit_ = nullptr;
    QLineEdit* password_edit_ = nullptr;
    QLineEdit* server_edit_ = nullptr;
    QPushButton* eye_button_ = nullptr;
    QPushButton* connect_button_ = nullptr;
    QPushButton* close_button_ = nullptr;
    QLabel* status_label_ = nullptr;
    QLabel* account_label_ = nullptr;
    QLabel* linked_note_ = nullptr;
};

}  // namespace mvx::app
