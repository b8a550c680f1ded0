/*
 * Builds the token form and carries a sign-in from the field to the stored settings. The Connect
 * button, Return in the field and the demo button all end in handle_login(), which reads the token
 * from the field, asks the client and turns a refusal or an exception into one red status line. On
 * success it stores the sign-in first, then emits login_success, and leaves closing the dialog to
 * a timer. The paste and clear menu only edits the field and never signs in.
 */
#include "app/screens/login_dialog.h"

#include <QCursor>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <cstdlib>
#include <exception>

#include "app/screens/api_keys.h"
#include "app/styles.h"
#include "common/logging.h"
#include "common/settings.h"
#include "service/api_client.h"
#include "shell/timers.h"

namespace mvx::app {

using json = nlohmann::ordered_json;

namespace {

Logger& log() { return get_logger("marovintex_app"); }

}  // namespace

// The client, settings and timers are held by reference and not owned, so they must outlive the
// dialog.
LoginDialog::LoginDialog(service::MarovintexAPIClient& client, SettingsProvider& settings,
                         shell::TimerFactory& timers, QWidget* parent)
    : QDialog(parent), client_(client), settings_(settings), timers_(timers) {
    setWindowTitle("Login to Marovintex");
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setFixedSize(400, 480);
    // The style sheet below selects the dialog by this name; changing one without the other loses
    // the background colour.
    setObjectName("loginDialog");
    setAccessibleName("Login to Marovintex");
    setStyleSheet(QString("QDialog#loginDialog { background-color: %1; } QLabel { color: %2; }")
                      .arg(COLORS.bg_main, COLORS.text_primary));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(40, 40, 40, 40);
    layout->setSpacing(15);

    auto* logo =
        new QLabel(QString("<span style=\"color:%1;\">M</span><span style=\"color:%2;\">arovintex</span>")
                       .arg(COLORS.green_500, COLORS.text_primary));
    logo->setTextFormat(Qt::RichText);
    logo->setAlignment(Qt::AlignCenter);
    logo->setStyleSheet("font-size: 32px; font-weight: bold;");
    logo->setMinimumHeight(44);
    layout->addWidget(logo);

    auto* subtitle = new QLabel("Trading Bot");
    subtitle->setAlignment(Qt::AlignCenter);
    subtitle->setStyleSheet(QString("font-size: 14pt; color: %1;").arg(COLORS.green_500));
    layout->addWidget(subtitle);

    layout->addSpacing(10);
    auto* heading = new QLabel("Welcome");
    heading->setAlignment(Qt::AlignCenter);
    heading->setStyleSheet("font-size: 18pt; font-weight: bold;");
    layout->addWidget(heading);

    auto* description = new QLabel(
        QString("Enter your API token to connect. Get your token from your MT5 account on %1").arg(SITE));
    description->setWordWrap(true);
    description->setAlignment(Qt::AlignCenter);
    description->setStyleSheet(QString("color: %1;").arg(COLORS.text_secondary));
    layout->addWidget(description);

    layout->addSpacing(15);
    // Kept at hand because the demo button, when there is one, is added to this row further down,
    // behind the stretch and so at the right edge.
    auto* caption_row = new QHBoxLayout;
    auto* caption = new QLabel("API Token");
    caption->setStyleSheet(QString("color: %1; font-size: 12px;").arg(COLORS.text_secondary));
    caption_row->addWidget(caption);
    caption_row->addStretch();
    layout->addLayout(caption_row);

    token_edit_ = new QLineEdit;
    token_edit_->setObjectName("tokenEdit");
    token_edit_->setAccessibleName("API Token");
    token_edit_->setPlaceholderText("Paste your API token here");
    token_edit_->setEchoMode(QLineEdit::Password);
    token_edit_->setStyleSheet(INPUT_STYLE);
    token_edit_->setMinimumHeight(44);
    // Replaces the field's built-in menu with a signal. The position arrives in the field's own
    // coordinates, hence the mapping to the screen before the popup.
    token_edit_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(token_edit_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        QMenu* menu = build_token_menu();
        // popup() returns at once, so the menu has to live on the heap, and it is a child of the
        // dialog. Without this attribute each right click would leave one more menu behind until
        // the dialog itself is destroyed.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(token_edit_->mapToGlobal(at));
    });
    // A saved token is only filled in; nothing is sent until the user presses Connect or Return.
    if (auto saved = settings_.get_api_token()) token_edit_->setText(QString::fromStdString(*saved));
    layout->addWidget(token_edit_);

    layout->addSpacing(10);
    connect_button_ = new QPushButton("Connect");
    connect_button_->setObjectName("loginConnectButton");
    connect_button_->setAccessibleName("Connect");
    connect_button_->setFixedHeight(50);
    connect_button_->setCursor(Qt::PointingHandCursor);
    connect_button_->setStyleSheet(
        QString("QPushButton { background-color: %1; color: white; border: none; border-radius: 8px;"
                " font-size: 15px; font-weight: 600; }"
                "QPushButton:hover { background-color: %2; }"
                "QPushButton:disabled { background-color: %3; color: %4; }")
            .arg(COLORS.green_600, COLORS.green_700, COLORS.bg_input, COLORS.text_muted));
    connect(connect_button_, &QPushButton::clicked, this, &LoginDialog::handle_login);
    // Return in the token field signs in through returnPressed; the dialog must not press a default
    // button with the same key as well (a second sign-in, or one with the demo token).
    connect_button_->setAutoDefault(false);
    connect(token_edit_, &QLineEdit::returnPressed, this, &LoginDialog::handle_login);
    layout->addWidget(connect_button_);

    // The demo token of a stand-in service on this machine; never offered for a real service.
    const char* demo = std::getenv(DEMO_TOKEN_ENV);
    // getenv returns null for an unset variable, so the pointer is tested before its first
    // character. If any of the three conditions fails, demo_button_ stays null and demo_button()
    // hands out that null.
    if (demo && *demo && is_local_service(client_.base_url())) {
        demo_token_ = QString::fromUtf8(demo).trimmed();
        demo_button_ = new QPushButton("Use Demo Token");
        demo_button_->setObjectName("demoTokenButton");
        demo_button_->setAccessibleName("Use Demo Token");
        demo_button_->setCursor(Qt::PointingHandCursor);
        demo_button_->setFlat(true);
        demo_button_->setAutoDefault(false);
        demo_button_->setStyleSheet(
            QString("QPushButton { color: %1; border: none; font-size: 12px; text-decoration: underline; }"
                    "QPushButton:hover { color: %2; }")
                .arg(COLORS.blue_400, COLORS.green_500));
        demo_button_->setToolTip("Sign in to the local stand-in service with its demo token " +
                                 mask_key(demo_token_));
        connect(demo_button_, &QPushButton::clicked, this, &LoginDialog::sign_in_with_demo_token);
        caption_row->addWidget(demo_button_);
    }

    status_label_ = new QLabel;
    status_label_->setObjectName("loginStatus");
    status_label_->setWordWrap(true);
    status_label_->setAlignment(Qt::AlignCenter);
    status_label_->setStyleSheet(QString("color: %1; font-size: 13px;").arg(COLORS.text_secondary));
    layout->addWidget(status_label_);

    layout->addStretch();
    auto* footer =
        new QLabel(QString("Get your API token from %1 \u2192 My Account \u2192 MT5 Accounts").arg(SITE));
    footer->setWordWrap(true);
    footer->setAlignment(Qt::AlignCenter);
    footer->setStyleSheet(QString("color: %1; font-size: 11px;").arg(COLORS.text_muted));
    layout->addWidget(footer);
}

// Replaces the label's whole style sheet, so the font size has to be repeated with the colour. The
// accessible name follows the text, which keeps assistive tools in step with what is shown.
void LoginDialog::set_status(const QString& text, const char* color) {
    status_label_->setText(text);
    status_label_->setStyleSheet(QString("color: %1; font-size: 13px;").arg(color));
    status_label_->setAccessibleName(text);
}

// handle_login() takes the token from the field alone, so the demo token is written there first
// and replaces whatever was typed.
void LoginDialog::sign_in_with_demo_token() {
    token_edit_->setText(demo_token_);
    handle_login();
}

// Outer white space is dropped before the check, so a field of blanks is refused like an empty one
// and the client is not called.
void LoginDialog::handle_login() {
    const std::string token = token_edit_->text().trimmed().toStdString();
    if (token.empty()) {
        set_status("Please enter your API token", COLORS.red_500);
        return;
    }
    connect_button_->setEnabled(false);
    connect_button_->setText("Connecting...");
    set_status("Please wait...", COLORS.yellow_500);
    // Paints the waiting state now: the call below blocks the GUI thread, and an ordinary queued
    // repaint would wait until the answer is in.
    repaint();
    json result;
    try {
        result = client_.login_with_token(token);
    } catch (const std::exception& e) {
        // Given the shape of a refused reply, so the button is enabled again and the error shown
        // by the same code for both.
        result = json{{"success", false}, {"error", e.what()}};
    }
    connect_button_->setEnabled(true);
    connect_button_->setText("Connect");

    if (!result.value("success", false)) {
        set_status(member_text(result, "error", "Invalid token. Please check and try again."),
                   COLORS.red_500);
        return;
    }
    json user = result.value("user", json::object());
    // value() falls back to the default only when the key is absent. A reply with "user": null
    // would pass the null on, so anything but an object is replaced by an empty one here.
    if (!user.is_object()) user = json::object();
    QString name = member_text(user, "name", "User");
    QString email = member_text(user, "email", "");
    // Both calls come before the signal, so a slot of login_success can count on them having run.
    store_sign_in(settings_, token, name.toStdString(), email.toStdString());
    add_saved_key(settings_, token, name.toStdString(), email.toStdString());
    set_status("Welcome, " + name + "!", COLORS.green_500);
    Q_EMIT login_success(
        json{{"token", token}, {"name", name.toStdString()}, {"email", email.toStdString()}, {"user", user}});
    // The dialog may be destroyed during the delay; the guarded pointer is then null and the timer
    // does nothing.
    QPointer<LoginDialog> self(this);
    timers_.single_shot(ACCEPT_DELAY_MS, [self] {
        if (self) self->accept();
    });
}

// The menu belongs to the dialog. A caller that shows it decides whether it goes sooner, as the
// context menu handler does with its delete-on-close attribute.
QMenu* LoginDialog::build_token_menu() {
    auto* menu = new QMenu(this);
    menu->setObjectName("tokenMenu");
    menu->setStyleSheet(token_menu_style());
    connect(menu->addAction("Paste"), &QAction::triggered, this, &LoginDialog::paste_token);
    connect(menu->addAction("Clear"), &QAction::triggered, token_edit_, &QLineEdit::clear);
    return menu;
}

void LoginDialog::paste_token() {
    try {
        QString text = clipboard_text();
        if (text.isEmpty()) return;
        // Replaces the whole field instead of inserting at the cursor. Trimming comes before the
        // cut, so blanks do not use up the limit: 3 spaces and 510 characters give the first 500
        // of the 510.
        token_edit_->setText(text.trimmed().left(MAX_PASTE_CHARS));
    } catch (const std::exception& e) {
        log().error(std::string("Paste error: ") + e.what());
        set_status("Paste failed - try Ctrl+V", COLORS.red_500);
    }
}

}  // namespace mvx::app
