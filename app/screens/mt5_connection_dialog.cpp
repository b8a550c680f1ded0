/*
 * Collects the login, password and server of a trading account, checks them through the executor
 * and keeps them once they have worked. The constructor builds the form and ends in prefill(),
 * which fills it from the service or the settings and may start a connect by timer. That timer and
 * the Connect button both lead to connect_mt5(), which validates the fields and hands the check to
 * the task runner; handle_connect_result() then shows the outcome. connecting_ is shared by all of
 * them and holds back a second attempt while one is pending.
 */
#include "app/screens/mt5_connection_dialog.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>

#include "app/prompts.h"
#include "app/screens/api_keys.h"
#include "app/styles.h"
#include "common/logging.h"
#include "common/money.h"
#include "common/settings.h"
#include "service/api_client.h"
#include "shell/task_runner.h"
#include "shell/timers.h"
#include "terminal/mt5_executor.h"

namespace mvx::app {

using json = nlohmann::ordered_json;

namespace {

Logger& log() { return get_logger("marovintex_app"); }

// Yields 0 for a map that is not an object, a missing key, a value that is not a number (the text
// "100" included) and a number that is not finite. The last matters to the leverage, which is cast
// to an integer: that cast is undefined for infinity or NaN.
double member_number(const json& map, const char* key) {
    if (!map.is_object()) return 0.0;
    auto it = map.find(key);
    if (it == map.end() || !it->is_number()) return 0.0;
    double d = it->get<double>();
    return std::isfinite(d) ? d : 0.0;
}

// Serves as a marker as well as a text: connect_mt5() compares the status label with it to see
// whether a refused attempt was an automatic one.
const char* const AUTO_CONNECTING = "Auto-connecting...";

QLabel* form_label(const char* text) {
    auto* label = new QLabel(text);
    label->setStyleSheet(QString("color: %1; font-weight: bold;").arg(COLORS.text_secondary));
    return label;
}

}  // namespace

// The executor, settings, client, runner and timers are kept as references and must outlive the
// dialog. The executor and the client are also used by tasks that can go on after the dialog has
// closed, so they must outlive those tasks too.
MT5ConnectionDialog::MT5ConnectionDialog(terminal::MT5Executor& executor, SettingsProvider& settings,
                                         service::MarovintexAPIClient& client, shell::TaskRunner& runner,
                                         shell::TimerFactory& timers, QWidget* parent)
    : QDialog(parent),
      executor_(executor),
      settings_(settings),
      client_(client),
      runner_(runner),
      timers_(timers) {
    setWindowTitle("MT5 Connection");
    setFixedSize(440, 620);
    setObjectName("mt5Dialog");
    setAccessibleName("MT5 Connection");
    setStyleSheet(QString("QDialog#mt5Dialog { background-color: %1; } QLabel { color: %2; }")
                      .arg(COLORS.bg_card, COLORS.text_primary));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(25, 25, 25, 25);
    layout->setSpacing(15);
    // With a theme font's stand-in that is taller than the theme font the controls still fit.
    auto fit = [layout] {
        if (layout->minimumSize().height() > 620) layout->setSpacing(8);
    };

    auto* title = new QLabel("MT5 Trading Account");
    title->setAlignment(Qt::AlignCenter);
    title->setStyleSheet(QString("font-size: 16pt; font-weight: bold; color: %1;").arg(COLORS.green_500));
    layout->addWidget(title);

    // The linked account is read here for the note and again in prefill() for the login field. The
    // note is built only when the reply names an account; a missing broker becomes "your broker".
    json linked = client_.mt5_account_info();
    QString linked_id = member_text(linked, "mt5_account_id");
    if (!linked_id.isEmpty()) {
        QString broker = member_text(linked, "broker");
        linked_note_ = new QLabel(QString("Your API token is linked to MT5 account %1 (%2)")
                                      .arg(linked_id, broker.isEmpty() ? QString("your broker") : broker));
        linked_note_->setWordWrap(true);
        linked_note_->setAlignment(Qt::AlignCenter);
        linked_note_->setStyleSheet(
            QString("background-color: %1; color: %2; font-size: 11px; padding: 8px; border-radius: 6px;")
                .arg(COLORS.bg_input, COLORS.text_secondary));
        layout->addWidget(linked_note_);
    }

    layout->addWidget(form_label("Login ID:"));
    login_edit_ = new QLineEdit;
    login_edit_->setObjectName("mt5Login");
    login_edit_->setAccessibleName("Login ID");
    login_edit_->setPlaceholderText("Enter MT5 Login ID");
    login_edit_->setStyleSheet(INPUT_STYLE);
    layout->addWidget(login_edit_);

    layout->addWidget(form_label("Password:"));
    auto* password_row = new QHBoxLayout;
    // No gap, because the field and the eye button are drawn as one box: both are 45 high, the
    // field has no right border, the button no left one, and each rounds only its outer corners.
    password_row->setSpacing(0);
    password_edit_ = new QLineEdit;
    password_edit_->setObjectName("mt5Password");
    password_edit_->setAccessibleName("Password");
    password_edit_->setPlaceholderText("Enter MT5 Password");
    password_edit_->setEchoMode(QLineEdit::Password);
    QFont password_font = password_edit_->font();
    password_font.setPointSize(11);
    password_edit_->setFont(password_font);
    password_edit_->setFixedHeight(45);
    password_edit_->setStyleSheet(
        QString("QLineEdit { padding: 0 15px; border: 2px solid %1; border-right: none;"
                " border-top-left-radius: 8px; border-bottom-left-radius: 8px; background-color: %2; }"
                "QLineEdit:focus { border-color: %3; }")
            .arg(COLORS.border, COLORS.bg_main, COLORS.green_500));
    password_row->addWidget(password_edit_, 1);
    eye_button_ = new QPushButton("\U0001F441");
    eye_button_->setObjectName("eyeButton");
    eye_button_->setAccessibleName("Show password");
    eye_button_->setFixedSize(45, 45);
    eye_button_->setCursor(Qt::PointingHandCursor);
    // The first button of the dialog would become its default one: Return in a field would show the
    // password. Return connects instead.
    eye_button_->setAutoDefault(false);
    eye_button_->setStyleSheet(
        QString("QPushButton { background-color: %1; border: 2px solid %2; border-left: none;"
                " border-top-right-radius: 8px; border-bottom-right-radius: 8px; font-size: 16px; }"
                "QPushButton:hover { background-color: %2; }")
            .arg(COLORS.bg_input, COLORS.border));
    connect(eye_button_, &QPushButton::clicked, this, &MT5ConnectionDialog::toggle_password_visibility);
    password_row->addWidget(eye_button_);
    layout->addLayout(password_row);

    layout->addWidget(form_label("Server:"));
    server_edit_ = new QLineEdit;
    server_edit_->setObjectName("mt5Server");
    server_edit_->setAccessibleName("Server");
    server_edit_->setPlaceholderText("e.g., Exness-MT5Real, ICMarketsSC-Demo");
    server_edit_->setStyleSheet(INPUT_STYLE);
    layout->addWidget(server_edit_);

    auto* notes = new QFrame;
    notes->setObjectName("algoNotes");
    notes->setStyleSheet(
        QString("QFrame#algoNotes { border: 2px solid %1; border-radius: 8px; }").arg(COLORS.yellow_500));
    auto* notes_layout = new QVBoxLayout(notes);
    notes_layout->setSpacing(3);
    auto* notes_title = new QLabel("\u26a0\ufe0f Enable Algo Trading in MT5");
    notes_title->setStyleSheet(
        QString("color: %1; font-weight: bold; font-size: 12px;").arg(COLORS.yellow_500));
    notes_layout->addWidget(notes_title);
    for (const char* line :
         {"1. Open your MT5 terminal application", "2. Find the 'Algo Trading' button in toolbar",
          "3. Click it until the button turns GREEN", "4. If it's RED = disabled, GREEN = enabled"}) {
        auto* l = new QLabel(line);
        l->setStyleSheet(QString("color: %1; font-size: 11px;").arg(COLORS.text_secondary));
        notes_layout->addWidget(l);
    }
    auto* notes_warning = new QLabel("Without enabling Algo Trading, the bot CANNOT execute trades!");
    notes_warning->setWordWrap(true);
    notes_warning->setStyleSheet(
        QString("color: %1; font-size: 10px; font-weight: bold;").arg(COLORS.red_500));
    notes_layout->addWidget(notes_warning);
    // Keeps the layout from squeezing the notes below their natural height, since the dialog has a
    // fixed size and cannot grow to make room.
    notes->setMinimumHeight(notes->sizeHint().height());
    layout->addWidget(notes);

    status_label_ = new QLabel;
    status_label_->setObjectName("mt5Status");
    status_label_->setAlignment(Qt::AlignCenter);
    set_status("Not Connected", COLORS.red_500);
    layout->addWidget(status_label_);

    account_label_ = new QLabel;
    account_label_->setObjectName("mt5AccountLabel");
    account_label_->setWordWrap(true);
    account_label_->setAlignment(Qt::AlignCenter);
    account_label_->setStyleSheet(QString("color: %1; font-size: 12px;").arg(COLORS.text_secondary));
    layout->addWidget(account_label_);

    auto* buttons = new QHBoxLayout;
    connect_button_ = new QPushButton("Connect");
    connect_button_->setObjectName("mt5ConnectButton");
    connect_button_->setAccessibleName("Connect");
    connect_button_->setStyleSheet(PRIMARY_BUTTON_STYLE);
    connect(connect_button_, &QPushButton::clicked, this, &MT5ConnectionDialog::connect_mt5);
    buttons->addWidget(connect_button_);
    close_button_ = new QPushButton("Close");
    close_button_->setObjectName("mt5CloseButton");
    close_button_->setAccessibleName("Close");
    close_button_->setStyleSheet(
        QString("QPushButton { background-color: %1; color: %2; font-weight: bold; font-size: 14px;"
                " border: none; border-radius: 8px; padding: 14px 30px; }"
                "QPushButton:hover { background-color: %3; }")
            .arg(COLORS.bg_input, COLORS.text_primary, COLORS.border));
    // Close accepts the dialog just as a successful connect does, so an accepted result does not
    // prove a connection; connection_success does.
    connect(close_button_, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(close_button_);
    layout->addLayout(buttons);

    // Has to wait until the widgets are in the layout, because the minimum height covers only what
    // has been added. Above the fixed 620 the spacing drops from 15 to 8.
    fit();
    // Comes last because it writes to the fields created above and may set the timer for the
    // automatic connect.
    prefill();
}

// Takes its values in order of preference: the credentials held by the service, the number of the
// linked account, then the local settings. auto_login_ is set only by a source that supplies
// login, server and password together, and it decides at the end whether the timer is started.
void MT5ConnectionDialog::prefill() {
    json credentials = client_.mt5_credentials();
    QString login = member_text(credentials, "login");
    QString server = member_text(credentials, "server");
    QString password = member_text(credentials, "password");
    // All or nothing: a reply that lacks one of the three is passed over whole, so half a set does
    // not hide the saved one.
    if (!login.isEmpty() && !server.isEmpty() && !password.isEmpty()) {
        login_edit_->setText(login);
        server_edit_->setText(server);
        password_edit_->setText(password);
        auto_login_ = true;
        log().info("Auto-login credentials loaded from website");
    }

    json linked = client_.mt5_account_info();
    if (QString id = member_text(linked, "mt5_account_id"); !id.isEmpty()) {
        // Written even over a login filled in above. The server is not known from this reply, so
        // the broker's name only picks a fitting example for the placeholder.
        login_edit_->setText(id);
        QString broker = member_text(linked, "broker").toLower();
        if (!broker.isEmpty() && server_edit_->text().isEmpty()) {
            // The name was lower-cased and is searched for a fragment, so capitals and extra words
            // do not matter. The first match wins, and an unknown broker leaves the general
            // example in place.
            if (broker.contains("exness"))
                server_edit_->setPlaceholderText("e.g., Exness-MT5Real, Exness-MT5Real2");
            else if (broker.contains("lite"))
                server_edit_->setPlaceholderText("e.g., LiteFinance-MT5-Live");
            else if (broker.contains("icmarket"))
                server_edit_->setPlaceholderText("e.g., ICMarketsSC-Demo, ICMarketsSC-Live");
        }
    }

    // Reached only when the service gave no full set. The saved login and server go into empty
    // fields only, so the linked number stays; the password needs no such test, as nothing has
    // filled it yet.
    if (!auto_login_) {
        json saved = settings_.get_mt5_credentials();
        QString saved_login = member_text(saved, "login");
        QString saved_server = member_text(saved, "server");
        QString saved_password = member_text(saved, "password");
        if (!saved_login.isEmpty() && login_edit_->text().isEmpty()) login_edit_->setText(saved_login);
        if (!saved_server.isEmpty() && server_edit_->text().isEmpty()) server_edit_->setText(saved_server);
        if (!saved_password.isEmpty()) {
            password_edit_->setText(saved_password);
            if (!saved_login.isEmpty() && !saved_server.isEmpty()) auto_login_ = true;
        }
    }

    if (auto_login_) {
        QPointer<MT5ConnectionDialog> self(this);
        timers_.single_shot(AUTO_LOGIN_DELAY_MS, [self] {
            // The form may have changed during the delay. A dialog that is gone, a connect the
            // user has already started or a field emptied meanwhile ends the automatic attempt
            // here quietly, without the warning that connect_mt5() would raise.
            if (!self || self->connecting_) return;
            if (self->login_edit_->text().isEmpty() || self->password_edit_->text().isEmpty() ||
                self->server_edit_->text().isEmpty())
                return;
            log().info("Attempting auto-login to MT5...");
            // Must come before the call, which looks for this very text when it refuses the input.
            self->set_status(AUTO_CONNECTING, COLORS.blue_500);
            self->connect_mt5();
        });
    }
}

void MT5ConnectionDialog::set_status(const QString& text, const char* background, const char* foreground) {
    status_label_->setText(text);
    status_label_->setAccessibleName(text);
    status_label_->setStyleSheet(
        QString("background-color: %1; color: %2; font-weight: bold; padding: 10px; border-radius: 8px;")
            .arg(background, foreground));
}

// The icon and the accessible name describe what the next press will do, not the present state:
// while the password is visible the button offers to hide it.
void MT5ConnectionDialog::toggle_password_visibility() {
    password_visible_ = !password_visible_;
    password_edit_->setEchoMode(password_visible_ ? QLineEdit::Normal : QLineEdit::Password);
    eye_button_->setText(password_visible_ ? "\U0001F512" : "\U0001F441");
    eye_button_->setAccessibleName(password_visible_ ? "Hide password" : "Show password");
}

// Turns the reply's error into advice for the user. The order of the tests decides, as one text
// can match several: "No connection to server" also contains "server" but gets the connection
// advice because that is tested first. Text that matches nothing is returned as it came, and a
// reply that is no object or has no error reads "Unknown error".
QString MT5ConnectionDialog::error_message(const json& result) {
    QString error = result.is_object() ? member_text(result, "error") : QString();
    if (error.isEmpty()) error = "Unknown error";
    QString lower = error.toLower();
    if (lower.contains("invalid account") || lower.contains("authorization") || error.contains("10004"))
        return "Invalid login credentials. Please check your account number, password, and server name.";
    if (lower.contains("no connection") || lower.contains("network"))
        return "Cannot connect to server. Please check your internet connection and server name.";
    if (lower.contains("server"))
        return "Server error: " + error +
               "\n\nPlease verify the server name is correct (e.g., 'Exness-MT5Real3').";
    return error;
}

// Checks the input on the spot and runs the connect itself as a task, so it returns before the
// outcome is known. Callers learn of that through handle_connect_result() and its signals. A call
// during a pending connect does nothing.
void MT5ConnectionDialog::connect_mt5() {
    if (connecting_) return;
    QString login_text = login_edit_->text().trimmed();
    QString server = server_edit_->text().trimmed();
    // Not trimmed, unlike the other two: a space at either end may be part of the password.
    QString password = password_edit_->text();
    // A refused automatic connect does not leave the status saying that it is connecting.
    auto refuse = [this](const char* title, const char* text) {
        if (status_label_->text() == AUTO_CONNECTING) set_status("Not Connected", COLORS.red_500);
        get_prompts().warning(this, title, text);
    };
    if (login_text.isEmpty() || server.isEmpty() || password.isEmpty()) {
        refuse("Missing Info", "Please fill in all fields");
        return;
    }
    // Any 18-digit number fits a long long, whose largest value has 19 digits, so the conversion
    // below cannot overflow. Comparing with '0' to '9' also rejects signs, inner spaces and digits
    // of other scripts.
    bool digits = login_text.size() <= 18 && std::all_of(login_text.begin(), login_text.end(),
                                                         [](QChar c) { return c >= '0' && c <= '9'; });
    if (!digits) {
        refuse("Invalid Login", "Login ID must be a number");
        return;
    }
    long long login = login_text.toLongLong();
    set_status("Validating account...", COLORS.yellow_500, COLORS.bg_main);
    connect_button_->setEnabled(false);
    // Set, like the disabled button, before the task is handed over, so that
    // handle_connect_result() undoes it whenever the answer comes.
    connecting_ = true;

    // Shared by the task, which writes it, and the completion, which reads it. It lives as long as
    // either of them, even if the dialog is destroyed first; the task therefore captures the
    // executor and copies of the input, not the dialog.
    auto result = std::make_shared<json>();
    terminal::MT5Executor& executor = executor_;
    QPointer<MT5ConnectionDialog> self(this);
    // The result is saved with the password it was verified with, not with what the field holds
    // by then (the field stays editable while the terminal checks the account).
    runner_.run([result, &executor, login, p = password.toStdString(),
                 s = server.toStdString()] { *result = executor.connect(login, p, s); },
                [self, result, login, server, password](const std::string& error) {
                    // The task itself failed, so the result may still be empty. It gets the shape
                    // of a refused connect and takes the same path; if the dialog is gone, the log
                    // entry is all that remains.
                    if (!error.empty()) {
                        log().error("Connect thread error: " + error);
                        *result = json{{"success", false}, {"error", error}};
                    }
                    if (self) self->handle_connect_result(*result, login, server, password);
                });
}

// Receives the login, server and password the attempt was started with. The button and connecting_
// are reset first, before anything that can throw or show a prompt, so another attempt is possible
// after every outcome. connect_finished is emitted last, after a success, a refusal or a caught
// exception alike.
void MT5ConnectionDialog::handle_connect_result(const json& result, long long login, const QString& server,
                                                const QString& password_used) {
    connect_button_->setEnabled(true);
    connecting_ = false;
    try {
        // A "success" that is present but not a boolean makes value() throw, which ends in the
        // handler below instead of counting as a refusal.
        if (result.is_object() && result.value("success", false)) {
            set_status("Connected & Verified", COLORS.green_500);
            connect_button_->setText("Reconnect");
            const std::string password = password_used.toStdString();
            // Only credentials that have just worked are saved, and the local save does not depend
            // on the service update that follows.
            settings_.set_mt5_credentials(login, server.toStdString(), password);
            if (client_.is_authenticated()) {
                service::MarovintexAPIClient& client = client_;
                // Runs as a task of its own with copies of the server and password, so the dialog
                // can close before it is done. A failure is only logged: the connection stands and
                // the local copy has been saved.
                runner_.run([&client, s = server.toStdString(),
                             password] { client.update_mt5_credentials(s, password); },
                            [](const std::string& error) {
                                if (!error.empty())
                                    log().warning("Failed to sync credentials to server: " + error);
                            });
            }
            json account = result.value("account", json::object());
            QString name = member_text(account, "name");
            // The three values go in with a single arg() call, so a "%2" inside an account name is
            // not taken for a placeholder. Without account data the name reads "N/A" and both
            // numbers are 0; a leverage of 500.0 is shown as 1:500.
            account_label_->setText(
                QString("Account: %1 | Balance: $%2 | Leverage: 1:%3")
                    .arg(name.isEmpty() ? QString("N/A") : name,
                         QString::fromStdString(format_number(member_number(account, "balance"))),
                         QString::number(static_cast<long long>(member_number(account, "leverage")))));
            Q_EMIT connection_success(account);
            QPointer<MT5ConnectionDialog> self(this);
            timers_.single_shot(ACCEPT_DELAY_MS, [self] {
                if (self) self->accept();
            });
        } else {
            set_status("Connection Failed", COLORS.red_500);
            account_label_->setText("Error: Check credentials");
            get_prompts().warning(this, "Connection Failed", error_message(result));
        }
    } catch (const std::exception& e) {
        log().error(std::string("Error handling connect result: ") + e.what());
        set_status("Connection Error", COLORS.red_500);
        account_label_->setText("Error occurred");
        get_prompts().warning(this, "Error", QString("An error occurred: ") + e.what());
    }
    Q_EMIT connect_finished();
}

}  // namespace mvx::app
