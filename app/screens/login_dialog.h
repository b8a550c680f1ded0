#pragma once
// Signs the user in to the service with an API token. The sign-in call runs on the GUI thread (the
// dialog waits for the service's answer, bounded by the client's time-outs); a success stores the
// token (credential store), the user's name and e-mail and the saved-keys entry, emits
// login_success and accepts the dialog a second later.
//
// When the service is a stand-in on this machine and MAROVINTEX_DEMO_TOKEN names one of its demo
// tokens, a "Use Demo Token" button signs in with it, so a demo needs nothing typed.

#include <QDialog>
#include <nlohmann/json.hpp>

class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;

namespace mvx {
class SettingsProvider;
namespace service {
class MarovintexAPIClient;
}
}  // namespace mvx

namespace mvx::shell {
class TimerFactory;
}

namespace mvx::app {

class LoginDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int ACCEPT_DELAY_MS = 1000;
    static constexpr int MAX_PASTE_CHARS = 500;
    static constexpr const char* DEMO_TOKEN_ENV = "MAROVINTEX_DEMO_TOKEN";
    static constexpr const char* SITE = "marovintex.com";

    LoginDialog(service::MarovintexAPIClient& client, SettingsProvider& settings, shell::TimerFactory& timers,
                QWidget* parent = nullptr);

    void handle_login();
    void sign_in_with_demo_token();
    void paste_token();
    QMenu* build_token_menu();

    QLineEdit* token_edit() const { return token_edit_; }
    QPushButton* connect_button() const { return connect_button_; }
    QPushButton* demo_button() const { return demo_button_; }  // null without a demo token
    QLabel* status_label() const { return status_label_; }

Q_SIGNALS:
    // {token, name, email, user}
    void login_success(const nlohmann::ordered_json& result);

private:
    void set_status(const QString& text, const char* color);

    service::MarovintexAPIClient& client_;
    SettingsProvider& settings_;
    shell::TimerFactory& timers_;
    QLineEdit* token_edit_ = nullptr;
    QPushButton* connect_button_ = nullptr;
    QPushButton* demo_button_ = nullptr;
    QLabel* status_label_ = nullptr;
    QString demo_token_;
};

}  // namespace mvx::app
