/*
 * Builds a fixed-size modal window over the stored sign-in and the saved token list, and signs in
 * again when another token is chosen or entered. Settings are the source of truth: each change
 * writes there first, and load_keys then rebuilds the labels and rows from what was stored. Both
 * sign-in paths validate with the client before anything is written, then store, emit
 * key_switched, reload and close after a short delay. Logging out stores nothing here; it emits a
 * signal and closes at once.
 */
#include "app/screens/api_key_manager_dialog.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <cmath>
#include <exception>
#include <nlohmann/json.hpp>

#include "app/prompts.h"
#include "app/screens/api_keys.h"
#include "app/setting_keys.h"
#include "app/styles.h"
#include "common/money.h"
#include "common/settings.h"
#include "service/api_client.h"
#include "shell/timers.h"
#include "terminal/mt5_executor.h"

namespace mvx::app {

using json = nlohmann::ordered_json;

namespace {

// The label has no parent yet; the layout it is added to gives it one, and with that an owner. A
// null color falls back to the secondary text color.
QLabel* caption(const char* text, const char* color = nullptr) {
    auto* label = new QLabel(text);
    label->setStyleSheet(
        QString("color: %1; font-size: 11px; font-weight: bold;").arg(color ? color : COLORS.text_secondary));
    return label;
}

// The style selects the frame by its object name because QLabel derives from QFrame: a plain
// QFrame rule would also draw the border and background around each label inside the box.
QFrame* box(const char* name) {
    auto* frame = new QFrame;
    frame->setObjectName(name);
    frame->setStyleSheet(
        QString("QFrame#%1 { background-color: %2; border: 1px solid %3; border-radius: 10px; }")
            .arg(name, COLORS.bg_card, COLORS.border));
    return frame;
}

}  // namespace

// The client, settings and timers are kept as references and the executor as a bare pointer, so
// they must outlive the dialog. Widgets are made without a parent and become children of the
// dialog through the layouts.
APIKeyManagerDialog::APIKeyManagerDialog(service::MarovintexAPIClient& client, SettingsProvider& settings,
                                         terminal::MT5Executor* executor, shell::TimerFactory& timers,
                                         QWidget* parent)
    : QDialog(parent), client_(client), settings_(settings), executor_(executor), timers_(timers) {
    setWindowTitle("API Key Manager");
    // Naming the flags explicitly limits the title bar to the title and the close button.
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setFixedSize(520, 680);
    setObjectName("keyManager");
    setAccessibleName("API Key Manager");
    // The background is tied to this dialog's object name, so child dialogs don't match it. The
    // label color does cascade to the labels below, except where a label sets its own.
    setStyleSheet(QString("QDialog#keyManager { background-color: %1; } QLabel { color: %2; }")
                      .arg(COLORS.bg_main, COLORS.text_primary));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(12);

    auto* title = new QLabel("API Key Manager");
    title->setAlignment(Qt::AlignCenter);
    title->setStyleSheet(QString("font-size: 16pt; font-weight: bold; color: %1;").arg(COLORS.green_500));
    layout->addWidget(title);

    QFrame* current = box("currentBox");
    auto* current_layout = new QVBoxLayout(current);
    current_layout->addWidget(caption("Current API Key:"));
    key_label_ = new QLabel("Not logged in");
    key_label_->setObjectName("currentKey");
    key_label_->setStyleSheet(
        QString("color: %1; font-size: 13px; font-weight: bold;").arg(COLORS.green_500));
    current_layout->addWidget(key_label_);
    user_label_ = new QLabel;
    user_label_->setObjectName("currentUser");
    user_label_->setStyleSheet(QString("color: %1; font-size: 12px;").arg(COLORS.text_secondary));
    current_layout->addWidget(user_label_);
    // The divider is text, a run of 40 horizontal box-drawing characters, so its length depends on
    // the font.
    auto* divider = new QLabel(QString(40, QChar(0x2500)));
    divider->setStyleSheet(QString("color: %1;").arg(COLORS.border));
    current_layout->addWidget(divider);
    current_layout->addWidget(caption("MT5 Account:", COLORS.text_primary));
    account_label_ = new QLabel;
    account_label_->setObjectName("mt5AccountLine");
    current_layout->addWidget(account_label_);
    broker_label_ = new QLabel;
    broker_label_->setObjectName("mt5BrokerLine");
    broker_label_->setStyleSheet(QString("color: %1; font-size: 11px;").arg(COLORS.text_secondary));
    current_layout->addWidget(broker_label_);
    layout->addWidget(current);

    layout->addWidget(caption("Saved API Keys:"));
    key_list_ = new QListWidget;
    key_list_->setObjectName("keyList");
    key_list_->setAccessibleName("Saved API Keys");
    key_list_->setMinimumHeight(120);
    key_list_->setStyleSheet(
        QString("QListWidget { background-color: %1; border-radius: 10px; padding: 5px; }"
                "QListWidget::item { background-color: %2; border-radius: 8px; padding: 8px; margin: 2px;"
                " font-size: 12px; }"
                "QListWidget::item:selected { background-color: %3; }"
                "QListWidget::item:hover { background-color: %4; }")
            .arg(COLORS.bg_card, COLORS.bg_input, COLORS.green_600, COLORS.border));
    layout->addWidget(key_list_);

    auto* list_buttons = new QHBoxLayout;
    list_buttons->setSpacing(10);
    switch_button_ = new QPushButton("Switch to Selected");
    switch_button_->setObjectName("switchKeyButton");
    switch_button_->setStyleSheet(PRIMARY_BUTTON_STYLE);
    connect(switch_button_, &QPushButton::clicked, this, &APIKeyManagerDialog::switch_to_selected);
    list_buttons->addWidget(switch_button_);
    remove_button_ = new QPushButton("Remove");
    remove_button_->setObjectName("removeKeyButton");
    remove_button_->setStyleSheet(DANGER_BUTTON_STYLE);
    connect(remove_button_, &QPushButton::clicked, this, &APIKeyManagerDialog::remove_selected);
    list_buttons->addWidget(remove_button_);
    layout->addLayout(list_buttons);

    QFrame* add = box("addBox");
    auto* add_layout = new QVBoxLayout(add);
    add_layout->addWidget(caption("Add New API Key:", COLORS.text_primary));
    auto* add_row = new QHBoxLayout;
    add_edit_ = new QLineEdit;
    add_edit_->setObjectName("newKeyEdit");
    add_edit_->setAccessibleName("New API Key");
    add_edit_->setPlaceholderText("Paste your API key here (Ctrl+V)");
    // The field shows placeholder dots for the token, so the only feedback on a paste is the
    // character count in the status line.
    add_edit_->setEchoMode(QLineEdit::Password);
    add_edit_->setClearButtonEnabled(true);
    add_edit_->setStyleSheet(
        QString("QLineEdit { padding: 8px; border: 1px solid %1; border-radius: 6px; background-color: %2; }"
                "QLineEdit:focus { border-color: %3; background-color: #2D3748; }")
            .arg(COLORS.border, COLORS.bg_input, COLORS.green_500));
    // Replaces the line edit's built-in context menu with the one from build_key_menu.
    add_edit_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(add_edit_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        QMenu* menu = build_key_menu();
        // popup returns at once, so the menu has to free itself on closing. Without this each
        // right-click would leave another menu alive as a child of the dialog.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        // The requested position is in the field's own coordinates, while popup expects screen
        // coordinates.
        menu->popup(add_edit_->mapToGlobal(at));
    });
    add_row->addWidget(add_edit_, 1);
    paste_button_ = new QPushButton("Paste");
    paste_button_->setObjectName("pasteKeyButton");
    paste_button_->setFixedWidth(60);
    paste_button_->setToolTip("Paste from clipboard (Ctrl+V)");
    paste_button_->setStyleSheet(QString("QPushButton { background-color: %1; color: white; border: none;"
                                         " border-radius: 6px; padding: 8px; font-weight: bold; }"
                                         "QPushButton:hover { background-color: %2; }")
                                     .arg(COLORS.green_600, COLORS.green_500));
    connect(paste_button_, &QPushButton::clicked, this, &APIKeyManagerDialog::paste_key);
    add_row->addWidget(paste_button_);
    add_button_ = new QPushButton("Add && Switch");  // "&&": a plain ampersand, not a shortcut mark
    add_button_->setObjectName("addKeyButton");
    // Accessible names have no shortcut marks, so the ampersand is written once here.
    add_button_->setAccessibleName("Add & Switch");
    add_button_->setStyleSheet(PRIMARY_BUTTON_STYLE);
    connect(add_button_, &QPushButton::clicked, this, &APIKeyManagerDialog::add_and_switch);
    add_row->addWidget(add_button_);
    add_layout->addLayout(add_row);
    add_status_ = new QLabel;
    add_status_->setObjectName("addStatus");
    add_status_->setWordWrap(true);
    add_status_->setStyleSheet(QString("color: %1; font-size: 12px;").arg(COLORS.text_secondary));
    add_layout->addWidget(add_status_);
    layout->addWidget(add);

    // The stretch takes the spare height and so keeps the logout button at the bottom edge.
    layout->addStretch();
    logout_button_ = new QPushButton("Logout (Clear Current Key)");
    logout_button_->setObjectName("logoutButton");
    logout_button_->setStyleSheet(DANGER_BUTTON_STYLE);
    connect(logout_button_, &QPushButton::clicked, this, &APIKeyManagerDialog::logout);
    layout->addWidget(logout_button_);

    // The dialog would make its first button the default one, so Return typed in the new key's field
    // switched to the saved key selected in the list. Return presses none of its buttons.
    for (QPushButton* button : findChildren<QPushButton*>()) button->setAutoDefault(false);

    // Comes last because it writes to the labels and the list created above.
    load_keys();
}

// Rebuilds everything shown from the settings, so it is called after each change to them. Clearing
// the list deletes its items: a QListWidgetItem pointer taken earlier must not be used after this
// call.
void APIKeyManagerDialog::load_keys() {
    key_list_->clear();
    // No stored token becomes an empty string, which the rest of the dialog reads as signed out.
    current_token_ = QString::fromStdString(settings_.get_api_token().value_or(""));
    // Settings can hold a value of another JSON type, and get<std::string> throws on those, so the
    // type is tested first and anything but a string counts as empty.
    json name_value = settings_.get(settings::USER_NAME);
    json email_value = settings_.get(settings::USER_EMAIL);
    QString name = name_value.is_string() ? QString::fromStdString(name_value.get<std::string>()) : QString();
    QString email =
        email_value.is_string() ? QString::fromStdString(email_value.get<std::string>()) : QString();
    if (!current_token_.isEmpty()) {
        key_label_->setText(mask_key(current_token_));
        // Without a name the whole line stays blank, even if an e-mail is stored.
        user_label_->setText(name.isEmpty() ? QString() : QString("%1 (%2)").arg(name, email));
    } else {
        key_label_->setText("Not logged in");
        user_label_->setText({});
    }
    // Runs before the saved keys are read, so the account lines are refreshed even when the return
    // below is taken.
    refresh_mt5_info();

    json keys = settings_.get(settings::SAVED_API_KEYS, json::array());
    if (!keys.is_array()) return;
    for (const auto& entry : keys) {
        QString token = member_text(entry, "token");
        // member_text gives an empty string for an entry that is not an object or has no token, so
        // malformed entries are skipped here but stay in the settings.
        if (token.isEmpty()) continue;
        // An entry named Desk with a token ending in wxyz reads "Desk - ****...wxyz", followed by
        // " (Current)" when it is the signed-in one.
        QString text = member_text(entry, "name", "Unknown") + " - " + mask_key(token);
        bool is_current = token == current_token_;
        if (is_current) text += " (Current)";
        // Passing the list to the constructor appends the item and makes the list its owner.
        auto* item = new QListWidgetItem(text, key_list_);
        // Switching and removing read the token back from here, since the visible text holds only
        // its masked form.
        item->setData(Qt::UserRole, token);
        if (is_current) item->setForeground(QColor(COLORS.green_500));
    }
}

// Sets both account lines together, so an empty broker clears the text left from an earlier state.
void APIKeyManagerDialog::set_account(const QString& text, const char* color, const QString& broker) {
    account_label_->setText(text);
    account_label_->setStyleSheet(QString("color: %1; font-size: 12px;").arg(color));
    broker_label_->setText(broker);
}

// Picks one of four states: no connection, connected without account data, account data, or an
// error. A null executor is treated like a disconnected one.
void APIKeyManagerDialog::refresh_mt5_info() {
    if (!executor_ || !executor_->connected()) {
        set_account("Not connected", COLORS.yellow_500, "Click MT5 button to connect");
        return;
    }
    // An exception from the executor or from reading the JSON ends as an error line, so it can't
    // stop the constructor or load_keys.
    try {
        std::optional<json> flat = executor_->get_account_info();
        if (!flat) {
            set_account("Connected (no info)", COLORS.green_500, {});
            return;
        }
        // The default is itself a JSON number, so a missing balance passes the test as 0, while a
        // string or null fails it and gives 0.0 without a throwing conversion.
        double balance =
            flat->value("balance", json(0.0)).is_number() ? (*flat)["balance"].get<double>() : 0.0;
        // An infinite or NaN balance is shown as zero.
        if (!std::isfinite(balance)) balance = 0.0;
        // The server name stands in when the company is missing or empty; with neither, the broker
        // line is blank.
        QString broker = member_text(*flat, "company", member_text(*flat, "server"));
        set_account(
            QString("#%1 - $%2")
                .arg(member_text(*flat, "login", "Unknown"), QString::fromStdString(format_number(balance))),
            COLORS.green_500, broker);
    } catch (const std::exception&) {
        set_account("Error getting info", COLORS.red_500, {});
    }
}

// The accessible name repeats the text so that assistive tools get the same message as the screen.
void APIKeyManagerDialog::set_add_status(const QString& text, const char* color) {
    add_status_->setText(text);
    add_status_->setAccessibleName(text);
    add_status_->setStyleSheet(QString("color: %1; font-size: 12px;").arg(color));
}

// Leaves the success message readable for ACCEPT_DELAY_MS (1.5 seconds) before closing. The dialog
// can be closed and destroyed in that time; the QPointer then turns null and the callback does
// nothing.
void APIKeyManagerDialog::accept_later() {
    QPointer<APIKeyManagerDialog> self(this);
    timers_.single_shot(ACCEPT_DELAY_MS, [self] {
        if (self) self->accept();
    });
}

// Signs in with the selected row's token. Nothing is stored until the service accepts it, so a
// refused token leaves the current sign-in as it was.
void APIKeyManagerDialog::switch_to_selected() {
    QListWidgetItem* item = key_list_->currentItem();
    if (!item) {
        get_prompts().warning(this, "No Selection", "Please select an API key to switch to.");
        return;
    }
    QString token = item->data(Qt::UserRole).toString();
    if (token == current_token_) {
        get_prompts().information(this, "Already Active", "This API key is already active.");
        return;
    }
    set_add_status("Validating...", COLORS.yellow_500);
    // The sign-in blocks the GUI thread, so a normal queued update would show "Validating..." only
    // after the call had ended. repaint draws it immediately.
    repaint();
    json result = client_.login_with_token(token.toStdString());
    // A reply without a success member counts as a failure.
    if (!result.value("success", false)) {
        set_add_status("Error: " + member_text(result, "error", "Invalid API key"), COLORS.red_500);
        return;
    }
    json user = result.value("user", json::object());
    // Stored before the signal, so a directly connected slot that reads the settings already finds
    // the new token. Missing user fields are stored as empty strings, which replaces the previous
    // user's details.
    store_sign_in(settings_, token.toStdString(), member_text(user, "name").toStdString(),
                  member_text(user, "email").toStdString());
    Q_EMIT key_switched(token, true);
    set_add_status("Switched! Connecting MT5...", COLORS.green_500);
    // Moves the "(Current)" mark to the new row, as the stored token has changed.
    load_keys();
    accept_later();
}

// Validates the typed token, makes it the current sign-in and puts it in the saved list. Unlike
// switch_to_selected it doesn't compare with the current token, so entering that one signs in
// again.
void APIKeyManagerDialog::add_and_switch() {
    QString token = add_edit_->text().trimmed();
    if (token.isEmpty()) {
        set_add_status("Please enter an API key", COLORS.red_500);
        return;
    }
    add_button_->setEnabled(false);
    set_add_status("Validating...", COLORS.yellow_500);
    repaint();
    json result = client_.login_with_token(token.toStdString());
    // Enabled again before the result is examined, so the failure return below leaves the button
    // usable. The field keeps its text in that case and can be corrected.
    add_button_->setEnabled(true);
    if (!result.value("success", false)) {
        set_add_status("Error: " + member_text(result, "error", "Invalid API key"), COLORS.red_500);
        return;
    }
    json user = result.value("user", json::object());
    // The fallback "Unknown" is also what gets stored, so the user line is not blank after this
    // path.
    std::string name = member_text(user, "name", "Unknown").toStdString();
    std::string email = member_text(user, "email").toStdString();
    store_sign_in(settings_, token.toStdString(), name, email);
    // The answer is ignored: a token that is already in the list is simply switched to, and no
    // second row appears.
    add_saved_key(settings_, token.toStdString(), name, email);
    set_add_status(QString("Added & switched to %1! Connecting MT5...").arg(QString::fromStdString(name)),
                   COLORS.green_500);
    add_edit_->clear();
    Q_EMIT key_switched(token, true);
    load_keys();
    accept_later();
}

// Only the saved list changes. Removing the row of the current token doesn't sign out, and the
// label above still shows that token.
void APIKeyManagerDialog::remove_selected() {
    QListWidgetItem* item = key_list_->currentItem();
    if (!item) {
        get_prompts().warning(this, "No Selection", "Please select an API key to remove.");
        return;
    }
    // No is the default button, so pressing Enter by reflex keeps the key.
    if (get_prompts().question(this, "Remove API Key", "Are you sure you want to remove this saved API key?",
                               Prompts::Answer::No) != Prompts::Answer::Yes)
        return;
    // Copied out as a string because load_keys below deletes the item.
    std::string token = item->data(Qt::UserRole).toString().toStdString();
    json keys = settings_.get(settings::SAVED_API_KEYS, json::array());
    // Filtering by token rather than by row number stays right when load_keys has skipped
    // malformed entries. Those entries are kept, and duplicates of the token all go.
    json kept = json::array();
    if (keys.is_array())
        for (const auto& entry : keys)
            if (!(entry.is_object() && entry.value("token", json()) == token)) kept.push_back(entry);
    settings_.set(settings::SAVED_API_KEYS, kept);
    load_keys();
}

void APIKeyManagerDialog::logout() {
    if (get_prompts().question(
            this, "Logout", "Are you sure you want to logout?\nYou will need to login again to use the app.",
            Prompts::Answer::No) != Prompts::Answer::Yes)
        return;
    // The receiver of the signal does the actual sign-out; with a direct connection it has
    // finished before the dialog closes.
    Q_EMIT logout_requested();
    accept();
}

// Replaces the field's content with the clipboard text. The paste button and the context menu both
// come here.
void APIKeyManagerDialog::paste_key() {
    try {
        // Trimming drops a line break copied along with the token; text that is only whitespace
        // then counts as empty.
        QString text = clipboard_text().trimmed();
        if (text.isEmpty()) {
            set_add_status("Clipboard is empty - copy your API key first", COLORS.yellow_500);
            return;
        }
        add_edit_->setText(text);
        add_edit_->setFocus();
        set_add_status(QString("Pasted! (%1 chars)").arg(text.size()), COLORS.green_500);
    } catch (const std::exception& e) {
        // clipboard_text throws when there is no clipboard. The reason is cut to 30 characters to
        // keep the status line short.
        set_add_status(QString("Paste error: ") + QString::fromUtf8(e.what()).left(30), COLORS.red_500);
    }
}

// Returns a new menu on each call, owned by the dialog until it is deleted. Its paste entry goes
// through paste_key rather than QLineEdit::paste, so the text is trimmed and the status line
// updated.
QMenu* APIKeyManagerDialog::build_key_menu() {
    auto* menu = new QMenu(this);
    menu->setObjectName("keyMenu");
    menu->setStyleSheet(token_menu_style());
    connect(menu->addAction("Paste (Ctrl+V)"), &QAction::triggered, this, &APIKeyManagerDialog::paste_key);
    connect(menu->addAction("Clear"), &QAction::triggered, add_edit_, &QLineEdit::clear);
    connect(menu->addAction("Select All"), &QAction::triggered, add_edit_, &QLineEdit::selectAll);
    return menu;
}

}  // namespace mvx::app
