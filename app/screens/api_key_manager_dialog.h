#pragma once
// Keeps several API tokens and moves between them: shows the current token (masked) and the
// connected terminal account, lists the saved tokens, switches to one, adds and switches to a new
// one, removes one, and asks for a sign-out. The sign-ins run on the GUI thread; the window reacts
// to key_switched (sign in with the token, connect the terminal) and logout_requested.
//
// Each list row keeps its entry's full token as hidden data (Qt::UserRole); the row's text shows
// it masked. Tokens are never logged.

#include <QDialog>
#include <QString>

class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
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
class TimerFactory;
}

namespace mvx::app {

class APIKeyManagerDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int ACCEPT_DELAY_MS = 1500;

    // executor may be null.
    APIKeyManagerDialog(service::MarovintexAPIClient& client, SettingsProvider& settings,
                        terminal::MT5Executor* executor, shell::TimerFactory& timers,
                        QWidget* parent = nullptr);

    void load_keys();
    void refresh_mt5_info();
    void switch_to_selected();
    void add_and_switch();
    void remove_selected();
    void logout();
    void paste_key();
    QMenu* build_key_menu();

    QLabel* key_label() const { return key_label_; }
    QLabel* user_label() const { return user_label_; }
    QLabel* account_label() const { return account_label_; }
    QLabel* broker_label() const { return broker_label_; }
    QListWidget* key_list() const { return key_list_; }
    QPushButton* switch_button() const { return switch_button_; }
    QPushButton* remove_button() const { return remove_button_; }
    QLineEdit* add_edit() const { return add_edit_; }
    QPushButton* paste_button() const { return paste_button_; }
    QPushButton* add_button() const { return add_button_; }
    QLabel* add_status() const { return add_status_; }
    QPushButton* logout_button() const { return logout_button_; }

Q_SIGNALS:
    void key_switched(const QString& token, bool auto_connect);
    void logout_requested();

private:
    void set_add_status(const QString& text, const char* color);
    void set_account(const QString& text, const char* color, const QString& broker);
    void accept_later();

    service::MarovintexAPIClient& client_;
    SettingsProvider& settings_;
    terminal::MT5Executor* executor_;
    shell::TimerFactory& timers_;
    QString current_token_;
    QLabel* key_label_ = nullptr;
    QLabel* user_label_ = nullptr;
    QLabel* account_label_ = nullptr;
    QLabel* broker_label_ = nullptr;
    QListWidget* key_list_ = nullptr;
    QPushButton* switch_button_ = nullptr;
    QPushButton* remove_button_ = nullptr;
    QLineEdit* add_edit_ = nullptr;
    QPushButton* paste_button_ = nullptr;
    QPushButton* add_button_ = nullptr;
    QLabel* add_status_ = nullptr;
    QPushButton* logout_button_ = nullptr;
};

}  // namespace mvx::app
