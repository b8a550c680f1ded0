/*
 * Shows trading signals as cards and lets the user trade them or keep entries of their own. A
 * timer or button starts fetch_signals, whose answer passes through _update_signals_ui to
 * apply_success, an error screen or the reconnect timer. _render_signals rebuilds the cards from
 * the last fetched records followed by the manual ones, and is called again after each change to
 * the manual list. fetching_, reconnecting_ and connected_ keep overlapping requests from undoing
 * each other. Callbacks that may outlive the page hold a weak pointer to alive_ and do nothing
 * once it has expired.
 */
#include "app/screens/signals_page.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStringList>
#include <QTextEdit>
#include <QVBoxLayout>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>

#include "app/dialog_factory.h"
#include "app/prompts.h"
#include "app/screens/signal_entry_dialogs.h"
#include "app/styles.h"
#include "common/clock.h"
#include "common/files.h"
#include "common/logging.h"
#include "common/text.h"
#include "engine/number_text.h"
#include "engine/signal_trading_manager.h"
#include "service/api_client.h"
#include "shell/task_runner.h"
#include "shell/timers.h"
#include "terminal/mt5_executor.h"

namespace mvx::app {

namespace {

Logger& app_log() { return get_logger("marovintex_app"); }

QString q(const std::string& s) { return QString::fromStdString(s); }

// The first `count` characters of a UTF-8 text; a cut never splits a character.
std::string first_characters(const std::string& text, std::size_t count) {
    // Bytes of the form 10xxxxxx continue a character and are not counted, so the cut lands on the
    // first byte of the character after the last one kept. With count 2, "aéb" (four bytes) is cut
    // at byte index 3 and gives "aé". A shorter text comes back whole.
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && characters++ == count)
            return text.substr(0, i);
    return text;
}

// The search is case-sensitive, so callers with mixed-case text lower it first, as
// _update_signals_ui does.
bool contains_any(const std::string& text, std::initializer_list<const char*> words) {
    for (const char* w : words)
        if (text.find(w) != std::string::npos) return true;
    return false;
}

// A number read leniently: a number or numeric text, else the default.
double number_or(const SignalRecord& record, const char* key, double def) {
    // A missing field and one that does not convert to a number are treated alike, so a caller
    // cannot tell them from a real value equal to the default.
    if (const SignalRecord* v = engine::signal_field(record, key))
        if (auto n = engine::to_number(*v)) return *n;
    return def;
}

QString now_hms() { return q(format_local(get_clock().now(), "%H:%M:%S")); }

// Uses the "error" field when it is a non-empty string. A null, a number or an empty string gives
// the default, so the user is not shown a blank message.
std::string error_text(const SignalRecord& result, const char* def) {
    if (auto it = result.find("error");
        it != result.end() && it->is_string() && !it->get<std::string>().empty())
        return it->get<std::string>();
    return def;
}

// Strict on purpose of type: a boolean true counts, while a missing field, the number 1 or the
// text "true" is a failure.
bool succeeded(const SignalRecord& result) {
    auto it = result.find("success");
    return it != result.end() && it->is_boolean() && it->get<bool>();
}

// A missing or non-array "signals" field yields an empty list, not an error. Elements that are not
// objects are dropped here, so the card code can look up fields by key.
std::vector<SignalRecord> signals_of(const SignalRecord& result) {
    std::vector<SignalRecord> out;
    if (auto it = result.find("signals"); it != result.end() && it->is_array())
        for (const auto& s : *it)
            if (s.is_object()) out.push_back(s);
    return out;
}

QString fixed5(double v) { return q(engine::fixed_text(v, 5)); }

QString label_style(const char* colour, int px, bool bold = false) {
    return QString("color: %1; font-size: %2px;%3")
        .arg(colour)
        .arg(px)
        .arg(bold ? " font-weight: bold;" : "");
}

QString badge_style(const char* background, int px) {
    return QString(
               "background-color: %1; color: white; font-weight: bold; font-size: %2px;"
               " border-radius: 4px; padding: 2px 4px;")
        .arg(background)
        .arg(px);
}

// The three values are filled in by one arg call, which matches them by number: %3 is the text
// colour although it stands before %2 in the style text.
QString button_style(const char* colour, const char* hover, const char* text = "white") {
    return QString(
               "QPushButton { background-color: %1; color: %3; border: none; border-radius: 6px;"
               " padding: 8px 16px; font-weight: bold; }"
               "QPushButton:hover { background-color: %2; }")
        .arg(colour, hover, text);
}

}  // namespace

QString card_time_text(const std::string& value) {
    // Text without a 'T' is taken to be in some other form and shown unchanged. Otherwise the
    // offset after '+' and then the fraction are cut off, because the field reader gets the plain
    // date and time: "2030-05-01T14:30:05.123+00:00" becomes "2030-05-01T14:30:05" and shows as
    // "14:30". When there is no '+' or '.', find gives npos and substr keeps the whole text.
    if (value.find('T') == std::string::npos) return q(value);
    std::string cut = value.substr(0, value.find('+'));
    cut = cut.substr(0, cut.find('.'));
    // Only the fields are read: the time is shown as written, whatever year it names.
    std::tm fields{};
    if (!read_iso_fields(cut, fields)) return q(value);
    const auto t = cut.find('T');
    // The five characters after the 'T' are hours and minutes. Nothing is converted to the local
    // zone.
    return q(cut.substr(t + 1, 5));
}

// The match is exact, with the capital letter and the plus sign. Grade "C" shares the muted colour
// with every unknown grade.
const char* grade_colour(const std::string& grade) {
    if (grade == "A+" || grade == "A") return COLORS.green_500;
    if (grade == "B+" || grade == "B") return COLORS.blue_500;
    if (grade == "C+") return COLORS.yellow_500;
    return COLORS.text_muted;
}

// manual_file_ is built from services_, not from the parameter, which has been moved from by then.
// Members are initialised in the order they are declared, so services_ has to stay declared ahead
// of manual_file_.
SignalsPage::SignalsPage(SignalsPageServices services, shell::TaskRunner& runner, shell::TimerFactory& timers,
                         QWidget* parent)
    : QWidget(parent),
      services_(std::move(services)),
      runner_(runner),
      timers_(timers),
      manual_file_(services_.manual_file) {
    // The widgets come first: update_clock and load_manual_signals below write to labels that
    // init_ui creates.
    init_ui();
    refresh_timer_ = timers_.create([this] { fetch_signals(); });
    refresh_timer_->start(REFRESH_INTERVAL_MS);
    // Created but not started. _handle_api_disconnect starts it when a connection is lost, and a
    // later success stops it.
    reconnect_timer_ = timers_.create([this] { _try_api_reconnect(); });
    clock_timer_ = timers_.create([this] { update_clock(); });
    clock_timer_->start(CLOCK_INTERVAL_MS);
    update_clock();
    // The page keeps no handle to the single shot, so it cannot cancel it. The weak pointer tells
    // the callback whether the page still exists before it touches a member.
    std::weak_ptr<int> alive = alive_;
    timers_.single_shot(FIRST_FETCH_DELAY_MS, [this, alive] {
        if (!alive.expired()) fetch_signals();
    });
    load_manual_signals();
}

SignalsPage::~SignalsPage() = default;

// Writes to the application log at the matching level, with any unknown level treated as info.
// Everything except DEBUG also goes to the optional services_.log callback, so DEBUG suits
// messages that repeat on every timer tick.
void SignalsPage::log(const QString& message, const QString& level) const {
    const std::string text = message.toStdString();
    if (level == "ERROR")
        app_log().error(text);
    else if (level == "WARNING")
        app_log().warning(text);
    else if (level == "DEBUG")
        app_log().debug(text);
    else
        app_log().info(text);
    if (services_.log && level != "DEBUG") services_.log(message, level);
}

// Builds the page from top to bottom: header with clock, action buttons, file notice, status card
// and the scrolling card list. Widgets that other methods update later are kept in members; the
// rest are reached only through their layouts.
void SignalsPage::init_ui() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(30, 30, 30, 30);
    layout->setSpacing(20);

    auto* header = new QHBoxLayout;
    auto* title = new QLabel("Trading Signals");
    title->setStyleSheet(QString("font-family: 'Segoe UI'; font-size: 24pt; font-weight: bold; color: %1;")
                             .arg(COLORS.text_primary));
    header->addWidget(title);
    header->addStretch();

    auto* clock_box = new QFrame;
    clock_box->setObjectName("clockBox");
    clock_box->setStyleSheet(
        QString("QFrame#clockBox { background-color: %1; border: 1px solid %2; border-radius: 8px; }")
            .arg(COLORS.bg_input, COLORS.border));
    auto* clock_row = new QHBoxLayout(clock_box);
    clock_row->setContentsMargins(12, 6, 12, 6);
    clock_row->addWidget(new QLabel(QString::fromUtf8("\xF0\x9F\x95\x90")));
    time_label_ = new QLabel("--:-- --");
    time_label_->setStyleSheet(
        QString("font-family: Consolas, monospace; font-size: 12pt; font-weight: bold; color: %1;")
            .arg(COLORS.green_500));
    clock_row->addWidget(time_label_);
    zone_label_ = new QLabel;
    zone_label_->setStyleSheet(label_style(COLORS.text_muted, 10));
    clock_row->addWidget(zone_label_);
    header->addWidget(clock_box);

    last_updated_label_ = new QLabel("Not loaded yet");
    last_updated_label_->setStyleSheet(label_style(COLORS.text_secondary, 12));
    header->addWidget(last_updated_label_);
    layout->addLayout(header);

    auto* actions = new QHBoxLayout;
    refresh_button_ = new QPushButton("Refresh Signals");
    refresh_button_->setStyleSheet(button_style(COLORS.green_600, COLORS.green_700));
    add_button_ = new QPushButton("+ Add Signal");
    add_button_->setStyleSheet(button_style(COLORS.blue_500, "#2563eb"));
    grid_button_ = new QPushButton("Grid Entry");
    grid_button_->setStyleSheet(button_style(COLORS.yellow_500, "#ca8a04", "#1f2937"));
    manual_count_label_ = new QLabel("0 Manual Entries");
    manual_count_label_->setStyleSheet(label_style(COLORS.blue_500, 12));
    clear_button_ = new QPushButton("Clear Manual");
    clear_button_->setStyleSheet(button_style(COLORS.bg_input, COLORS.border, COLORS.text_secondary));
    for (QPushButton* b : {refresh_button_, add_button_, grid_button_}) actions->addWidget(b);
    actions->addStretch();
    actions->addWidget(manual_count_label_);
    actions->addWidget(clear_button_);
    layout->addLayout(actions);
    connect(refresh_button_, &QPushButton::clicked, this, [this] { fetch_signals(); });
    connect(add_button_, &QPushButton::clicked, this, [this] { show_add_signal_dialog(); });
    connect(grid_button_, &QPushButton::clicked, this, [this] { show_grid_entry_dialog(); });
    connect(clear_button_, &QPushButton::clicked, this, [this] { clear_manual_signals(); });

    // Shown only when the manual signals file could not be loaded or saved.
    file_notice_label_ = new QLabel;
    file_notice_label_->setWordWrap(true);
    file_notice_label_->setStyleSheet(label_style(COLORS.yellow_500, 12));
    file_notice_label_->hide();
    layout->addWidget(file_notice_label_);

    auto* status_card = new QFrame;
    status_card->setStyleSheet(CARD_STYLE);
    auto* status_row = new QHBoxLayout(status_card);
    status_row->setContentsMargins(20, 12, 20, 12);
    count_label_ = new QLabel("0 Active Signals");
    count_label_->setStyleSheet(
        QString("font-family: 'Segoe UI'; font-size: 16pt; font-weight: bold; color: %1;")
            .arg(COLORS.green_500));
    status_label_ = new QLabel("API: Not connected");
    status_label_->setStyleSheet(QString("color: %1;").arg(COLORS.text_secondary));
    status_row->addWidget(count_label_);
    status_row->addStretch();
    status_row->addWidget(status_label_);
    layout->addWidget(status_card);

    scroll_ = new QScrollArea;
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setStyleSheet(QString("QScrollArea { border: none; background-color: %1; }"
                                   "QScrollBar:vertical { width: 10px; }")
                               .arg(COLORS.bg_main));
    auto* list = new QWidget;
    list->setObjectName("signalList");
    list->setStyleSheet(QString("QWidget#signalList { background-color: %1; }").arg(COLORS.bg_main));
    cards_layout_ = new QVBoxLayout(list);
    cards_layout_->setSpacing(15);
    // This stretch stays the last item of the list for the life of the page. Cards and the
    // placeholder are inserted at indexes before it, which packs them at the top instead of
    // spreading them over the height.
    cards_layout_->addStretch();
    scroll_->setWidget(list);
    layout->addWidget(scroll_, 1);
    // Has to follow the creation of cards_layout_, which show_placeholder inserts into.
    show_placeholder("Click 'Refresh Signals' to load trading signals from the server");
}

// A null colour changes the text and keeps the colour of the previous state, as fetch_signals does
// while it waits for an answer.
void SignalsPage::set_status(const QString& text, const char* colour) {
    status_label_->setText(text);
    if (colour) status_label_->setStyleSheet(QString("color: %1;").arg(colour));
}

// ---- fetching ----

void SignalsPage::stop() {
    // The flag does more than the two timer stops: it also turns away button clicks and the
    // delayed first fetch, and keeps _handle_api_disconnect from starting the reconnect timer
    // again. A request already under way is not cancelled, and its answer is still shown if the
    // page exists. The clock timer is not touched.
    stopped_ = true;
    refresh_timer_->stop();
    reconnect_timer_->stop();
}

// Entry point for the refresh timer, the delayed first fetch and the Refresh button. It ends early
// when the page is stopped, a fetch is under way or nobody is logged in; otherwise it hands the
// request to the runner and returns, and the callback does the display.
void SignalsPage::fetch_signals() {
    if (stopped_) return;
    log("SignalsPage: fetch_signals called", "DEBUG");
    if (fetching_) {
        log("SignalsPage: Already fetching, ignoring request", "WARNING");
        return;
    }
    if (!services_.api_client || !services_.api_client->is_authenticated()) {
        _show_error_ui("Not logged in. Click the MT5 button in the top bar to connect.");
        // The box comes back with every timed fetch, but never a second one over one still open.
        if (!login_box_open_) {
            // Set before the box opens, because timers can fire while a modal box waits and would
            // come through here again. The page may also be destroyed during that wait, so the
            // member is reset only if alive still holds.
            login_box_open_ = true;
            std::weak_ptr<int> alive = alive_;
            get_prompts().warning(this, "Not Logged In",
                                  "Please click the MT5 button in the top bar to connect your account.");
            if (!alive.expired()) login_box_open_ = false;
        }
        return;
    }
    fetching_ = true;
    last_updated_label_->setText("Loading...");
    set_status("API: Fetching...", nullptr);
    // The pointer is copied so that the work lambda captures the client alone and does not reach
    // into the page. The client has to outlive the task.
    service::MarovintexAPIClient* client = services_.api_client;
    std::weak_ptr<int> alive = alive_;
    shell::run_for<SignalRecord>(
        runner_, [client] { return client->get_active_signals(); },
        [this, alive](std::optional<SignalRecord> result, const std::string& error) {
            // Comes before any use of this: the answer may arrive after the page has been
            // destroyed.
            if (alive.expired()) return;
            // A non-empty error means the request itself did not complete. An answer that arrived
            // but reports a failure has an empty error and is sorted out in _update_signals_ui.
            if (!error.empty()) {
                log(q("SignalsPage: Error fetching signals: " + error), "ERROR");
                _show_error_ui(q(error));
            } else {
                _update_signals_ui(result);
            }
            // Has to be reached on the error path too, or each later fetch would be turned away as
            // already running.
            fetching_ = false;
        });
}

// Sorts an answer into success, lost connection, rejected login or other error. The API gives the
// reason as text, so the choice rests on words found in it.
void SignalsPage::_update_signals_ui(const std::optional<SignalRecord>& result) {
    fetching_ = false;
    try {
        if (!result || !result->is_object()) {
            _show_error_ui("Failed to fetch signals - no response");
            return;
        }
        if (succeeded(*result)) {
            apply_success(*result);
            return;
        }
        const std::string error = error_text(*result, "Failed to fetch signals");
        log(q("SignalsPage: API error: " + error), "WARNING");
        // Lowered once, since the word lists are in lower case: "Request Timeout" becomes "request
        // timeout" and matches "timeout". The connection words are tried first, so "Token check
        // failed: connection refused" leads to a reconnect and not to a request to log in again.
        const std::string e = to_lower(error);
        if (contains_any(
                e, {"connection", "network", "timeout", "refused", "unreachable", "failed to connect"})) {
            _handle_api_disconnect();
        } else if (contains_any(e, {"token", "expired", "invalid"})) {
            _show_auth_error();
        } else {
            _show_error_ui(q(error));
            // The notification gets at most 100 characters, while the placeholder on the page
            // shows the whole text.
            if (services_.notify_error) services_.notify_error("API Error", first_characters(error, 100));
        }
    } catch (const std::exception& ex) {
        // A throw while sorting or displaying the answer ends here as an error screen, so the task
        // callback that called this method still runs to its end.
        log(q(std::string("SignalsPage: Error displaying signals: ") + ex.what()), "ERROR");
        _show_error_ui(q(std::string("Error displaying signals: ") + ex.what()));
        if (services_.notify_error) services_.notify_error("Display Error", first_characters(ex.what(), 100));
    }
}

void SignalsPage::apply_success(const SignalRecord& result) {
    signals_data_ = signals_of(result);
    // Tested before connected_ is set, so the return is announced once per change from
    // disconnected to connected and not on each refresh. _try_api_reconnect sets connected_ and
    // announces by itself before it calls this method, which then stays silent.
    if (!connected_ && services_.notify_connection) services_.notify_connection("API", true);
    connected_ = true;
    // Back to 0 so that the next loss counts as the first again and is announced.
    retry_count_ = 0;
    if (reconnect_timer_->is_active()) reconnect_timer_->stop();
    // Holds the fetched records alone for the moment; _render_signals below replaces it with the
    // total that includes the manual entries.
    count_label_->setText(QString("%1 Active Signals").arg(signals_data_.size()));
    set_status("API: Connected", COLORS.green_500);
    last_updated_label_->setText("Updated: " + now_hms());
    log(QString("SignalsPage: Received %1 signals").arg(signals_data_.size()));
    _render_signals(signals_data_);
}

// Replaces the cards with the message but leaves signals_data_ and connected_ as they were. A
// later change to the manual entries therefore renders the last fetched signals again. The status
// line has room for 50 characters; the placeholder carries the full message.
void SignalsPage::_show_error_ui(const QString& message) {
    count_label_->setText("0 Active Signals");
    set_status("API: Error", COLORS.red_500);
    last_updated_label_->setText("Error: " + message.left(50) + "...");
    show_placeholder("Error: " + message +
                     "\n\nClick the MT5 button in the top bar to connect your account.");
}

// Unlike a lost connection, a rejected token does not start the reconnect timer and leaves
// retry_count_ alone: the way out is a new login by the user.
void SignalsPage::_show_auth_error() {
    count_label_->setText("0 Active Signals");
    set_status("Token Expired", COLORS.red_500);
    last_updated_label_->setText("Please re-login");
    show_placeholder(
        "Authentication Error\n\nYour API token is invalid or has expired.\n\nPlease click the MT5 button to "
        "login "
        "again.");
    if (services_.notify_error) services_.notify_error("Token Expired", "Please re-login with MT5 button");
}

// Leaves the present cards on screen and changes only the status texts, so the last known signals
// stay readable during an outage. retry_count_ grows with each fetch that fails this way; attempts
// by the reconnect timer do not raise it.
void SignalsPage::_handle_api_disconnect() {
    connected_ = false;
    ++retry_count_;
    set_status("API: Reconnecting...", COLORS.yellow_500);
    last_updated_label_->setText(QString("Connection lost - retry %1").arg(retry_count_));
    // Announced on the first loss alone. With three failed fetches in a row the count goes 1, 2,
    // 3, and the last two merely update the label.
    if (retry_count_ == 1 && services_.notify_connection) services_.notify_connection("API", false);
    if (!stopped_ && !reconnect_timer_->is_active()) {
        reconnect_timer_->start(RECONNECT_INTERVAL_MS);
        log("SignalsPage: Started API reconnect timer");
    }
}

// Runs on the reconnect timer until a success stops it. fetch_signals does not wait for
// reconnecting_, so a refresh may start and finish while this request is out; the connected_ tests
// in the callback deal with that.
void SignalsPage::_try_api_reconnect() {
    if (stopped_) return;
    log(QString("SignalsPage: Attempting API reconnect (attempt %1)").arg(retry_count_));
    if (!services_.api_client || !services_.api_client->is_authenticated()) {
        log("SignalsPage: Not authenticated, skipping reconnect");
        return;
    }
    // One attempt at a time: a request still under way when the timer fires again is waited for.
    if (reconnecting_ || fetching_) return;
    // Taken only after the early returns above, so each path that sets it also hands over a task
    // whose callback clears it.
    reconnecting_ = true;
    service::MarovintexAPIClient* client = services_.api_client;
    std::weak_ptr<int> alive = alive_;
    shell::run_for<SignalRecord>(
        runner_, [client] { return client->get_signals(); },
        [this, alive](std::optional<SignalRecord> result, const std::string& error) {
            if (alive.expired()) return;
            // Cleared before the outcome is looked at, since the branches below return at several
            // points.
            reconnecting_ = false;
            if (!error.empty()) {
                log(q("SignalsPage: Reconnect error: " + error), "WARNING");
                // A refresh got through while this request was out, so its "Updated" label must
                // not be overwritten with a failure.
                if (connected_) return;
                last_updated_label_->setText(QString("Retry %1 failed").arg(retry_count_));
                return;
            }
            if (result && result->is_object() && succeeded(*result)) {
                // A refresh asked later got through first: its cards are newer, and it has already
                // announced the return.
                if (connected_) {
                    log("SignalsPage: API reconnected by a refresh meanwhile");
                    return;
                }
                // connected_ is set and the return announced here first; apply_success then finds
                // connected_ true and does not announce it a second time. It still stores the
                // records, renders them and sets the labels.
                connected_ = true;
                retry_count_ = 0;
                reconnect_timer_->stop();
                set_status("API: Connected", COLORS.green_500);
                if (services_.notify_connection) services_.notify_connection("API", true);
                apply_success(*result);
                log("SignalsPage: API reconnected successfully!");
                return;
            }
            // Covers both a missing or non-object answer and an object that reports failure
            // without a usable error text.
            const std::string why =
                result && result->is_object() ? error_text(*result, "No response") : "No response";
            log(q("SignalsPage: Reconnect failed - " + why), "WARNING");
            // A fetch that succeeded while this attempt was under way has the last word.
            if (connected_) return;
            last_updated_label_->setText(QString("Retry %1 - ").arg(retry_count_) + now_hms());
        });
}

// ---- cards ----

void SignalsPage::clear_cards() {
    // Deletion is deferred because this can run inside a click of a card's own button: "X" calls
    // delete_manual_signal, which renders again and lands here. Deleting the card at once would
    // destroy the button while its signal is still being delivered, along with the captured record
    // that delete_manual_signal goes on to read. Removing the parent takes the card out of the
    // page's child tree immediately, so lookups by object name no longer meet it.
    for (QFrame* card : cards_) {
        card->hide();
        cards_layout_->removeWidget(card);
        card->setParent(nullptr);
        card->deleteLater();
    }
    // cards_ and card_records_ run in parallel, index by index, and are emptied together.
    cards_.clear();
    card_records_.clear();
    if (placeholder_) {
        cards_layout_->removeWidget(placeholder_);
        placeholder_->deleteLater();
        // Reset because the label is about to be deleted; a stale pointer would be removed a
        // second time by the next call.
        placeholder_ = nullptr;
    }
}

// Clears first, so the text replaces the cards or an earlier placeholder and does not pile up
// beside them. Index 0 puts it above the trailing stretch.
void SignalsPage::show_placeholder(const QString& text) {
    clear_cards();
    placeholder_ = new QLabel(text);
    placeholder_->setAlignment(Qt::AlignCenter);
    placeholder_->setWordWrap(true);
    placeholder_->setStyleSheet(QString("color: %1; font-size: 14px; padding: 40px;").arg(COLORS.text_muted));
    cards_layout_->insertWidget(0, placeholder_);
}

// Rebuilds the whole list: fetched signals first, manual ones after them in the order they were
// added. It does no fetching, so callers that changed the manual list pass the stored
// signals_data_.
void SignalsPage::_render_signals(const std::vector<SignalRecord>& signals) {
    manual_count_label_->setText(QString("%1 Manual Entries").arg(manual_signals_.size()));
    // A joined copy, built before the old cards go, so the loop below does not depend on either
    // source list staying unchanged.
    std::vector<SignalRecord> all = signals;
    all.insert(all.end(), manual_signals_.begin(), manual_signals_.end());
    clear_cards();
    if (all.empty()) {
        count_label_->setText("0 Active Signals");
        show_placeholder(
            "No active signals available.\n\nClick '+ Add Signal' to add manual entries\nor wait for the "
            "scanner to "
            "generate signals.");
        return;
    }
    // The total of both kinds: 3 fetched and 2 manual records show as "5 Active Signals".
    count_label_->setText(QString("%1 Active Signals").arg(all.size()));
    int k = 0;
    for (const auto& record : all) {
        ++k;
        try {
            QFrame* card = _create_signal_card(record);
            // The number of cards built so far is the next free index: with two cards in place the
            // third goes to index 2, just before the stretch. This holds because clear_cards has
            // removed the placeholder.
            cards_layout_->insertWidget(static_cast<int>(cards_.size()), card);
            // Reached only when the card was built. A record that throws is logged and skipped in
            // both lists, which keeps their indexes matched, and the remaining records still get
            // their cards.
            cards_.push_back(card);
            card_records_.push_back(record);
        } catch (const std::exception& e) {
            log(QString("SignalsPage: Error creating card for signal %1: %2").arg(k).arg(e.what()), "ERROR");
        }
    }
}

// Builds one card and returns it unattached; _render_signals puts it into the list. Missing fields
// get defaults, so a sparse record still yields a card. The parts carry object names, by which
// they can be found as children of the card.
QFrame* SignalsPage::_create_signal_card(const SignalRecord& signal) {
    const std::string source = engine::signal_text(signal, "source", "api");
    // Entries from either dialog get a blue border, a source badge and a delete button. A record
    // without a source counts as "api" and gets none of these.
    const bool manual = source == "manual" || source == "grid";
    const std::string symbol = engine::signal_text(signal, "symbol", "UNKNOWN");
    const std::string direction = engine::signal_text(signal, "direction", "BUY");
    const std::string grade = engine::signal_text(signal, "grade", "C");

    auto* card = new QFrame;
    card->setObjectName("signalCard");
    card->setStyleSheet(
        QString("QFrame#signalCard { background-color: %1; border: 1px solid %2; border-radius: 10px; }")
            .arg(COLORS.bg_card, manual ? COLORS.blue_500 : COLORS.border));
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(20, 15, 20, 15);
    layout->setSpacing(10);

    auto* header = new QHBoxLayout;
    auto* symbol_label = new QLabel(q(symbol));
    symbol_label->setObjectName("symbol");
    symbol_label->setStyleSheet(
        QString("font-family: 'Segoe UI'; font-size: 18pt; font-weight: bold; color: %1;")
            .arg(COLORS.text_primary));
    header->addWidget(symbol_label);
    auto* direction_badge = new QLabel(q("  " + direction + "  "));
    direction_badge->setObjectName("direction");
    direction_badge->setStyleSheet(badge_style(direction == "BUY" ? COLORS.green_500 : COLORS.red_500, 12));
    header->addWidget(direction_badge);
    auto* grade_badge = new QLabel(q(" " + grade + " "));
    grade_badge->setObjectName("grade");
    grade_badge->setStyleSheet(badge_style(grade_colour(grade), 12));
    header->addWidget(grade_badge);
    if (manual) {
        QString text = "MANUAL";
        if (source == "grid") {
            // The grid numbers may be stored as text or as numbers: text is used as it is, since
            // dump would add quotes, and other values are written out by dump. Index 3 of total 5
            // gives "GRID 3/5" either way.
            auto part = [&](const char* key) {
                const SignalRecord* v = engine::signal_field(signal, key);
                if (!v) return QString();
                return v->is_string() ? q(v->get<std::string>()) : q(v->dump());
            };
            text = "GRID " + part("grid_index") + "/" + part("grid_total");
        }
        auto* source_badge = new QLabel(" " + text + " ");
        source_badge->setObjectName("source");
        source_badge->setStyleSheet(badge_style(COLORS.blue_500, 10));
        header->addWidget(source_badge);
    }
    auto* trade = new QPushButton("  TRADE  ");
    trade->setObjectName("tradeButton");
    trade->setCursor(Qt::PointingHandCursor);
    trade->setStyleSheet(
        QString("QPushButton { background-color: %1; color: white; font-weight: bold; font-size: 14px;"
                " border: none; border-radius: 6px; padding: 6px 12px; }"
                "QPushButton:hover { background-color: %2; }"
                "QPushButton:pressed { background-color: %3; }")
            .arg(COLORS.green_600, COLORS.green_500, COLORS.green_700));
    // The record is captured by value. The button therefore trades what its card shows, even if
    // signals_data_ or manual_signals_ has been replaced since.
    connect(trade, &QPushButton::clicked, this, [this, signal] { execute_signal_manually(signal); });
    header->addWidget(trade);
    header->addStretch();
    auto* confidence_title = new QLabel("Confidence: ");
    confidence_title->setStyleSheet(label_style(COLORS.text_secondary, 12));
    header->addWidget(confidence_title);
    auto* confidence = new QLabel(q(engine::whole_percent(number_or(signal, "confidence", 0.0))));
    confidence->setObjectName("confidence");
    confidence->setStyleSheet(label_style(COLORS.green_500, 13, true));
    header->addWidget(confidence);
    if (manual) {
        auto* remove = new QPushButton("X");
        remove->setObjectName("deleteButton");
        remove->setFixedSize(24, 24);
        remove->setStyleSheet(QString("QPushButton { background-color: %1; color: white; border: none;"
                                      " border-radius: 12px; font-weight: bold; }"
                                      "QPushButton:hover { background-color: %2; }")
                                  .arg(COLORS.red_500, COLORS.red_600));
        connect(remove, &QPushButton::clicked, this, [this, signal] { delete_manual_signal(signal); });
        header->addWidget(remove);
    }
    layout->addLayout(header);

    auto* divider = new QFrame;
    divider->setFixedHeight(1);
    divider->setStyleSheet(QString("background-color: %1; border: none;").arg(COLORS.border));
    layout->addWidget(divider);

    auto* prices = new QHBoxLayout;
    // A price that is missing or not numeric is shown as zero; the same fallback is used in the
    // confirmation question and, for the stops, in stops_refusal.
    auto price = [&](const char* title, const char* key, const char* colour, const char* name) {
        auto* l = new QLabel(title + fixed5(number_or(signal, key, 0.0)));
        l->setObjectName(name);
        l->setStyleSheet(label_style(colour, 13));
        prices->addWidget(l);
    };
    price("Entry: ", "entry_price", COLORS.text_primary, "entry");
    price("TP: ", "take_profit", COLORS.green_500, "tp");
    price("SL: ", "stop_loss", COLORS.red_500, "sl");
    prices->addStretch();
    auto* rr = new QLabel("R:R 1:" + q(engine::fixed_text(number_or(signal, "risk_reward_ratio", 0.0), 1)));
    rr->setObjectName("rr");
    rr->setStyleSheet(label_style(COLORS.text_secondary, 13));
    prices->addWidget(rr);
    layout->addLayout(prices);

    auto* details = new QHBoxLayout;
    auto detail = [&](const QString& text, const char* name, int px = 12) {
        auto* l = new QLabel(text);
        l->setObjectName(name);
        l->setStyleSheet(label_style(COLORS.text_muted, px));
        details->addWidget(l);
    };
    detail("Timeframe: " + q(engine::signal_text(signal, "timeframe", "M15")), "timeframe");
    detail("Trend: " + q(engine::signal_text(signal, "trend", "NEUTRAL")), "trend");
    detail("RSI: " + q(engine::fixed_text(number_or(signal, "rsi", 50.0), 1)), "rsi");
    details->addStretch();
    std::string created = engine::signal_text(signal, "created_at", "");
    // signal_timestamp is the fallback for records without created_at. With neither present the
    // label is left out instead of showing an empty time.
    if (created.empty()) created = engine::signal_text(signal, "signal_timestamp", "");
    if (!created.empty()) detail("Generated: " + card_time_text(created), "generated", 11);
    layout->addLayout(details);

    auto* raw_button = new QPushButton("Show Raw JSON");
    raw_button->setObjectName("rawButton");
    raw_button->setFlat(true);
    raw_button->setStyleSheet(
        QString("QPushButton { color: %1; font-size: 11px; text-align: left; border: none; }")
            .arg(COLORS.blue_500));
    auto* raw = new QTextEdit;
    raw->setObjectName("rawJson");
    raw->setReadOnly(true);
    raw->setMaximumHeight(200);
    raw->setPlainText(q(dump_json(signal)));
    raw->setStyleSheet(
        QString("QTextEdit { background-color: %1; color: %2; font-family: Consolas, monospace;"
                " font-size: 11px; }")
            .arg(COLORS.bg_main, COLORS.text_secondary));
    raw->hide();
    // The card is the context object, so the connection ends with it, and both captured widgets
    // are its children through the layout.
    connect(raw_button, &QPushButton::clicked, card, [raw, raw_button] {
        // isHidden reports the editor's own state. isVisible would also be false while the page
        // itself is not showing, and the toggle would then misjudge it.
        const bool show = raw->isHidden();
        raw->setVisible(show);
        raw_button->setText(show ? "Hide Raw JSON" : "Show Raw JSON");
    });
    layout->addWidget(raw_button, 0, Qt::AlignLeft);
    layout->addWidget(raw);
    return card;
}

// ---- trading a card ----

QString SignalsPage::stops_refusal(const SignalRecord& signal) {
    // Returns the text to show the user, or an empty string when the stops are acceptable. It uses
    // services_.executor without a test, so the caller has to have checked it, as
    // execute_signal_manually does.
    const std::string symbol = engine::signal_symbol(signal);
    const auto info = services_.executor->get_symbol_info(symbol);
    const SignalRecord* bid_v = info ? engine::signal_field(*info, "bid") : nullptr;
    const SignalRecord* ask_v = info ? engine::signal_field(*info, "ask") : nullptr;
    const auto bid = bid_v ? engine::to_number(*bid_v) : std::nullopt;
    const auto ask = ask_v ? engine::to_number(*ask_v) : std::nullopt;
    // A quote that is missing, not numeric, zero or negative refuses the trade, since without a
    // market price there is nothing to judge the stops against.
    if (!bid || !ask || *bid <= 0 || *ask <= 0)
        return q("Cannot read the current price of " + symbol + ", so the stops cannot be checked.");
    const bool buy = to_lower(engine::signal_direction(signal)) == "buy";
    const double sl = number_or(signal, "stop_loss", 0.0);
    const double tp = number_or(signal, "take_profit", 0.0);
    // A buy closes at the bid, a sell at the ask: the stops are judged against that price. 0 is "none".
    const double price = buy ? *bid : *ask;
    QString rule;
    // A price below 0 is on no side of the market: the terminal refuses it, and the order would then
    // be opened without any stops.
    if (sl < 0 || tp < 0) rule = "All prices must be positive";
    // Each test runs only while rule is still empty, so the first broken rule is the one reported,
    // with the stop loss ahead of the take profit.
    if (rule.isEmpty() && buy && sl != 0 && sl >= price) rule = "For BUY, Stop Loss must be below Entry";
    if (buy && rule.isEmpty() && tp != 0 && tp <= price) rule = "For BUY, Take Profit must be above Entry";
    if (!buy && rule.isEmpty() && sl != 0 && sl <= price) rule = "For SELL, Stop Loss must be above Entry";
    if (!buy && rule.isEmpty() && tp != 0 && tp >= price) rule = "For SELL, Take Profit must be below Entry";
    if (rule.isEmpty()) return {};
    return rule + "\n\nCurrent price: " + fixed5(price);
}

// The steps go from cheap to final: terminal connected, engine present, stops judged against the
// live price, the user's consent, then the order. Each of the first four can end the method with
// no order sent.
void SignalsPage::execute_signal_manually(const SignalRecord& signal) {
    if (!services_.executor || !services_.executor->is_connected()) {
        get_prompts().warning(
            this, "MT5 Not Connected",
            "Please connect to MT5 first.\n\nClick the MT5 button in the top bar to connect.");
        return;
    }
    if (!services_.engine) {
        get_prompts().warning(this, "Trading Manager Not Available",
                              "Trading manager is not initialized.\n\nPlease restart the application.");
        return;
    }
    // The direction the engine and the terminal will trade: `direction`, else `signal`.
    const QString direction = q(engine::signal_direction(signal));
    const QString symbol = q(engine::signal_text(signal, "symbol", "UNKNOWN"));
    // Comes before the confirmation, so the user is not asked to approve a trade whose stops are
    // already known to be refused.
    const QString refusal = stops_refusal(signal);
    if (!refusal.isEmpty()) {
        log("Manual execution refused: " + direction + " " + symbol + ": " +
                QString(refusal).replace("\n\n", " "),
            "WARNING");
        get_prompts().warning(this, "Validation Error", refusal);
        return;
    }
    const QString question = "Execute " + direction + " " + symbol +
                             "?\n\nEntry: " + fixed5(number_or(signal, "entry_price", 0.0)) +
                             "\nTake Profit: " + fixed5(number_or(signal, "take_profit", 0.0)) +
                             "\nStop Loss: " + fixed5(number_or(signal, "stop_loss", 0.0)) +
                             "\n\nThis will open a real trade on your MT5 account.";
    // No is passed as the default answer, and anything other than Yes leaves without trading.
    if (get_prompts().question(this, "Confirm Trade Execution", question, Prompts::Answer::No) !=
        Prompts::Answer::Yes)
        return;
    log("Manual execution requested: " + direction + " " + symbol);
    // The engine gets a copy marked "manual", even for a signal that came from the API. The card's
    // own record keeps its source, which decides its border, badge and delete button.
    SignalRecord copy = signal;
    copy["source"] = "manual";
    try {
        if (services_.engine->execute_signal(copy))
            get_prompts().information(this, "Trade Executed",
                                      "Successfully opened " + direction + " " + symbol +
                                          " trade!\n\nCheck the Trade page for position details.");
        else
            get_prompts().warning(this, "Trade Failed",
                                  "Failed to execute " + direction + " " + symbol +
                                      " trade.\n\nPlease check the system logs for details.");
    } catch (const std::exception& e) {
        // A refusal comes back as false and is handled above, while a throw ends here. It must not
        // leave this method, which runs in a button's click slot, and Qt does not support
        // exceptions passing through signal delivery.
        log(QString("Error executing manual trade: %1").arg(e.what()), "ERROR");
        get_prompts().critical(this, "Execution Error", QString("Error executing trade:\n%1").arg(e.what()));
    }
}

// ---- manual and grid entries ----

void SignalsPage::show_add_signal_dialog() {
    // The dialog validates its own input and stays open until it passes, so an accepted dialog
    // brings a finished record. The window is run through the dialog factory instead of calling
    // exec directly, which lets a different factory stand in for the user.
    ManualSignalEntryDialog dialog(this);
    if (get_dialog_factory().exec(dialog) != QDialog::Accepted) return;
    auto record = dialog.get_signal();
    if (!record) return;
    manual_signals_.push_back(*record);
    // Saved before the cards are drawn. A failed save does not take the entry back: it stays in
    // the list and the notice line tells the user.
    save_manual_signals();
    _render_signals(signals_data_);
    log(q("Added manual signal: " + engine::signal_symbol(*record) + " " +
          engine::signal_direction(*record)));
}

void SignalsPage::show_grid_entry_dialog() {
    GridEntryDialog dialog(this);
    if (get_dialog_factory().exec(dialog) != QDialog::Accepted) return;
    auto records = dialog.get_signals();
    if (records.empty()) return;
    // The whole grid is appended in entry order with one save and one render, so its cards stand
    // together in the list.
    manual_signals_.insert(manual_signals_.end(), records.begin(), records.end());
    save_manual_signals();
    _render_signals(signals_data_);
    log(QString("Added %1 grid entries for %2")
            .arg(records.size())
            .arg(q(engine::signal_symbol(records.front()))));
}

// The card holds a copy of its record, so the entry is found again by symbol, entry price and
// creation time together. Entries of one grid share the symbol, which is why the price takes part
// in the comparison. The first match is erased, so of two identical entries one click removes one.
void SignalsPage::delete_manual_signal(const SignalRecord& signal) {
    try {
        auto same = [&](const SignalRecord& s) {
            return engine::signal_value_or_null(s, "symbol") ==
                       engine::signal_value_or_null(signal, "symbol") &&
                   engine::signal_value_or_null(s, "entry_price") ==
                       engine::signal_value_or_null(signal, "entry_price") &&
                   engine::signal_value_or_null(s, "created_at") ==
                       engine::signal_value_or_null(signal, "created_at");
        };
        auto it = std::find_if(manual_signals_.begin(), manual_signals_.end(), same);
        // An entry that is already gone is not an error: the list is saved and drawn as it stands,
        // which also removes a card that no longer has a record behind it.
        if (it != manual_signals_.end()) manual_signals_.erase(it);
        save_manual_signals();
        _render_signals(signals_data_);
        log(q("Deleted manual signal: " + engine::signal_text(signal, "symbol", "UNKNOWN")));
    } catch (const std::exception& e) {
        log(QString("Error deleting manual signal: %1").arg(e.what()), "ERROR");
    }
}

// Touches the user's own entries alone; the fetched signals are drawn again from signals_data_.
// With nothing to delete it returns without asking.
void SignalsPage::clear_manual_signals() {
    if (manual_signals_.empty()) return;
    const QString text =
        QString("Are you sure you want to delete all %1 manual entries?").arg(manual_signals_.size());
    if (get_prompts().question(this, "Clear Manual Signals", text, Prompts::Answer::No) !=
        Prompts::Answer::Yes)
        return;
    manual_signals_.clear();
    save_manual_signals();
    _render_signals(signals_data_);
    log("Cleared all manual signals");
}

// Hands the complete list to the file on every change, together with the current time. An empty
// return text means success.
void SignalsPage::save_manual_signals() {
    const std::string error = manual_file_.save(manual_signals_, get_clock().now());
    if (error.empty()) {
        log(QString("Saved %1 manual signals to %2")
                .arg(manual_signals_.size())
                .arg(q(manual_file_.path().string())));
        // A later successful save withdraws the earlier save warning. The warning from loading is
        // held separately in manual_file_problem_ and is not affected.
        manual_save_problem_.clear();
    } else {
        log(q("Error saving manual signals: " + error), "ERROR");
        manual_save_problem_ = q("The manual entries could not be saved (" + error +
                                 "); they are kept until the program closes.");
    }
    show_file_notice();
}

// Joins the load problem and the save problem, one per line, since both can stand at once. With
// neither set the label is hidden and takes up no room in the layout.
void SignalsPage::show_file_notice() {
    QStringList lines;
    for (const QString& line : {manual_file_problem_, manual_save_problem_})
        if (!line.isEmpty()) lines << line;
    file_notice_label_->setText(lines.join("\n"));
    file_notice_label_->setVisible(!lines.isEmpty());
}

// Runs once, from the constructor. It fills the list and the count label; the cards for these
// entries appear with the next _render_signals. There are three outcomes: loaded, damaged with a
// copy kept aside, or not readable at all.
void SignalsPage::load_manual_signals() {
    auto loaded = manual_file_.load();
    // Taken over before the result is checked, because a damaged file can still have given back
    // some of its entries.
    manual_signals_ = std::move(loaded.signals);
    manual_count_label_->setText(QString("%1 Manual Entries").arg(manual_signals_.size()));
    const QString path = q(manual_file_.path().string());
    if (loaded.ok()) {
        log(QString("Loaded %1 manual signals from %2").arg(manual_signals_.size()).arg(path));
        return;
    }
    log(q("Error loading manual signals: " + loaded.error), "ERROR");
    QString text;
    if (loaded.kept_aside) {
        text = q("The manual signals file was damaged (" + loaded.error + ") and has been kept as " +
                 loaded.kept_aside->string() + ". ");
        // With 3 entries recovered and 2 unreadable the text reads "3 entries were recovered; 2
        // that could not be read are only in the kept copy." A count of 1 has its own wording, and
        // the second part is left out when nothing was unreadable.
        const auto n = manual_signals_.size();
        text += n == 1 ? QString("1 entry was recovered") : QString("%1 entries were recovered").arg(n);
        if (const int bad = loaded.unreadable_entries; bad > 0)
            text += bad == 1 ? QString("; 1 that could not be read is only in the kept copy")
                             : QString("; %1 that could not be read are only in the kept copy").arg(bad);
        text += ".";
        // Recovery and writing the recovered entries back are separate steps. When the second
        // fails, the entries are still in the list, and the notice says that they did not reach
        // the file.
        if (!loaded.rewrite_error.empty()) {
            log(q("Error saving manual signals: " + loaded.rewrite_error), "ERROR");
            text += q(" They could not be written back (" + loaded.rewrite_error + ").");
        }
    } else {
        text = q("The manual signals file " + manual_file_.path().string() + " could not be read (" +
                 loaded.error + "); it is left untouched and entries are not saved until it is fixed.");
    }
    log(text, "WARNING");
    // Kept in a member, since show_file_notice rebuilds the label from both problems after every
    // later save.
    manual_file_problem_ = text;
    show_file_notice();
}

// ---- clock ----

void SignalsPage::update_clock() {
    try {
        const SystemTime now = get_clock().now();
        std::string t = format_local(now, "%I:%M:%S %p");
        if (!t.empty() && t[0] == '0') t.erase(0, 1);
        time_label_->setText(q(t));
        // The inner try keeps a failure in the zone name from costing the time, which is already
        // on its label by now; only the zone goes blank.
        try {
            std::string zone = format_local(now, "%Z");
            if (zone.empty()) {
                const std::tm local = to_local_tm(now);
                // Used when the platform gives no zone name. tm_gmtoff is in seconds east of UTC:
                // 7200 gives 2 and "UTC+2", -18000 gives -5 and "UTC-5". to_string writes the
                // minus sign itself, so only the plus is added by hand.
                const long hours = static_cast<long>(std::floor(local.tm_gmtoff / 3600.0));
                zone = "UTC" + std::string(hours >= 0 ? "+" : "") + std::to_string(hours);
            }
            zone_label_->setText(q(zone));
        } catch (const std::exception&) {
            zone_label_->clear();
        }
    } catch (const std::exception& e) {
        // Logged as DEBUG, since a lasting failure would come back on every tick and that level is
        // not passed on to services_.log.
        log(QString("Clock update error: %1").arg(e.what()), "DEBUG");
    }
}

}  // namespace mvx::app
