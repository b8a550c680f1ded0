/*
 * Reports the trading account's figures to the web service, in rounds from a background thread and
 * on demand. One round reads the account and its positions from the terminal, folds them into the
 * day's figures under a lock, builds a JSON body and posts it with the stored API token; a failure
 * ends the round. The day's figures live in memory only, so a new syncer begins them anew. Core
 * and Loop are shared with the thread, so stop() can leave behind a thread stuck in a terminal
 * call while their memory stays valid.
 */
#include "service/stats_syncer.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "common/files.h"
#include "common/logging.h"
#include "common/money.h"
#include "common/settings.h"
#include "common/text.h"
#include "service/http_session.h"
#include "terminal/mt5_executor.h"

namespace mvx::service {

namespace {

using Json = StatsSyncer::Json;

Logger& log() { return get_logger("stats_syncer"); }

double round2(double v) { return std::round(v * 100.0) / 100.0; }

// A number of a map; 0 when missing, not a number or not finite.
double number_or_zero(const Json& map, const char* key) {
    if (!map.is_object()) return 0.0;
    auto it = map.find(key);
    if (it == map.end() || !it->is_number()) return 0.0;
    const double v = it->get<double>();
    return std::isfinite(v) ? v : 0.0;
}

// A login may come as text or as a number: 12345 and "12345" give the same text, so comparing
// accounts does not depend on the form. Missing or null gives an empty text, which turns off the
// trade counts in payload().
std::string login_text(const Json& map) {
    auto it = map.find("login");
    if (it == map.end() || it->is_null()) return "";
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

// A service body as one log line: valid UTF-8 and of bounded length.
std::string body_for_log(const std::string& body) {
    constexpr size_t MAX = 1000;
    std::string text = to_valid_utf8(body.size() > MAX ? body.substr(0, MAX) + "..." : body);
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

}  // namespace

// The names do not match one to one: total_profit comes from gross_profit, and net_profit from
// total_profit. A gross_loss of -120 becomes a total_loss of 120. Anything but a map gives a
// default TradeStats.
TradeStats trade_stats_from_statistics(const Json& statistics) {
    auto whole = [&](const char* key) {
        return static_cast<long long>(std::llround(number_or_zero(statistics, key)));
    };
    TradeStats t;
    if (!statistics.is_object()) return t;
    t.total_trades = whole("total_trades");
    t.winning_trades = whole("winning_trades");
    t.losing_trades = whole("losing_trades");
    t.win_rate = number_or_zero(statistics, "win_rate");
    t.total_profit = number_or_zero(statistics, "gross_profit");
    t.total_loss = std::abs(number_or_zero(statistics, "gross_loss"));
    t.net_profit = number_or_zero(statistics, "total_profit");
    return t;
}

// What a sync works with. The client is only handed out by StatsSyncer::client(); the sync itself
// posts through http, a connection pool of its own, with address and token from the settings. The
// executor may be null, and sync() then does nothing.
struct StatsSyncer::Core {
    MarovintexAPIClient& client;
    terminal::MT5Executor* executor;
    SettingsProvider& settings;
    StatsSyncerOptions options;
    HttpSession http;

    std::mutex mutex;  // one sync at a time; guards the day's figures below
    std::optional<double> day_start_balance;
    std::string last_sync_date;   // local "YYYY-MM-DD" of the last daily reset; empty: none yet
    std::string last_sync_login;  // the account the day's figures belong to
    std::optional<double> peak_equity;
    double max_drawdown = 0.0;
    double max_drawdown_percent = 0.0;

    // options must stay declared before http: members are initialised in declaration order, and
    // http reads ca_file from it.
    Core(MarovintexAPIClient& c, terminal::MT5Executor* e, SettingsProvider& s, StatsSyncerOptions o)
        : client(c),
          executor(e),
          settings(s),
          options(std::move(o)),
          http(HttpSessionOptions{options.ca_file}) {}

    // `wanted`: the run's flag, cleared by stop(); the loop's syncs end once it is.
    bool sync(const std::atomic<bool>* wanted = nullptr);
    Json payload(const Json& account, size_t open_positions, double floating_pnl);
    bool send(const Json& payload);
};

// The running thread and how stop() learns that it ended.
struct StatsSyncer::Loop {
    std::atomic<bool> running{true};  // of this run only: a later start() makes a new one
    std::thread thread;
    std::mutex mutex;
    std::condition_variable cv;
    bool finished = false;
};

// The caller must hold the mutex, as the day's figures are read and replaced here. A call has
// lasting effects: it can start a new day, raise the peak and deepen the largest drawdown.
Json StatsSyncer::Core::payload(const Json& account, size_t open_positions, double floating_pnl) {
    const double balance = number_or_zero(account, "balance");
    const double equity = number_or_zero(account, "equity");
    const double margin = number_or_zero(account, "margin");
    const double free_margin = number_or_zero(account, "free_margin");
    const std::string login = login_text(account);
    std::string currency;
    if (auto it = account.find("currency"); it != account.end() && it->is_string())
        currency = it->get<std::string>();
    if (currency.empty()) currency = "USD";

    // The day's figures start over at the first sync of each local date, and at the first sync of
    // another account (the terminal was connected elsewhere): they are never one account's figures
    // measured against another's balance and peak.
    const std::string today = format_local(get_clock().now(), "%Y-%m-%d");
    if (last_sync_date != today || last_sync_login != login) {
        day_start_balance = balance;
        last_sync_date = today;
        last_sync_login = login;
        peak_equity = equity;
        max_drawdown = 0.0;
        max_drawdown_percent = 0.0;
    }
    if (!peak_equity || equity > *peak_equity) peak_equity = equity;
    double drawdown = 0.0;
    double drawdown_percent = 0.0;
    // With a peak of 10500 and equity of 10290 the drawdown is 210, or 2 percent. A peak of zero
    // or less leaves both at 0, since a share of it would have no meaning.
    if (*peak_equity > 0) {
        drawdown = *peak_equity - equity;
        drawdown_percent = drawdown / *peak_equity * 100.0;
        // Amount and percentage are stored as a pair: the percentage is the one that belongs to
        // the deepest amount and is not compared by itself.
        if (drawdown > max_drawdown) {
            max_drawdown = drawdown;
            max_drawdown_percent = drawdown_percent;
        }
    }

    const double start = day_start_balance.value_or(0.0);
    // Measured on the balance, so an open position's floating profit is not part of it. From 10000
    // to 10150 is 150, or 1.5 percent; a start of 0 gives 0 for both and avoids the division.
    const double daily_pnl = start != 0.0 ? balance - start : 0.0;
    const double daily_pnl_percent = start != 0.0 ? round2(daily_pnl / start * 100.0) : 0.0;

    TradeStats trades;
    // The counts are an extra: without a callback, a login or an answer, or when the callback
    // throws, they stay at their defaults and the rest is still sent. The callback runs with the
    // mutex held, so it must not call back into a sync or build_payload().
    if (options.trade_stats && !login.empty()) {
        try {
            if (auto counted = options.trade_stats(login)) trades = *counted;
        } catch (const std::exception& e) {
            log().debug(std::string("Trade counts unavailable: ") + e.what());
        }
    }

    Json p = Json::object();
    p["mt5_account_id"] = login;
    p["balance"] = balance;
    p["equity"] = equity;
    p["margin"] = margin;
    p["free_margin"] = free_margin;
    p["margin_level"] = margin > 0 ? Json(equity / margin * 100.0) : Json(nullptr);
    p["open_positions"] = open_positions;
    p["floating_pnl"] = floating_pnl;
    p["currency"] = currency;
    p["daily_starting_balance"] = start;
    p["daily_pnl"] = daily_pnl;
    p["daily_pnl_percent"] = daily_pnl_percent;
    p["total_trades"] = trades.total_trades;
    p["winning_trades"] = trades.winning_trades;
    p["losing_trades"] = trades.losing_trades;
    p["win_rate"] = round2(trades.win_rate);
    p["total_profit"] = round2(trades.total_profit);
    p["total_loss"] = round2(trades.total_loss);
    p["net_profit"] = round2(trades.net_profit);
    p["peak_equity"] = *peak_equity;
    p["current_drawdown"] = round2(drawdown);
    p["current_drawdown_percent"] = round2(drawdown_percent);
    p["max_drawdown"] = round2(max_drawdown);
    p["max_drawdown_percent"] = round2(max_drawdown_percent);
    p["synced_at"] = local_iso(get_clock().now());
    return p;
}

bool StatsSyncer::Core::sync(const std::atomic<bool>* wanted) {
    // A terminal call can take longer than stop() waits; the settings store, the service client and
    // the journal belong to the window, which may be gone once such a call returns.
    auto stopped = [wanted] { return wanted && !wanted->load(); };
    try {
        if (!executor || !executor->connected()) return false;
        if (!settings.get_api_token()) return false;

        Json refreshed = executor->refresh_account_info();
        if (stopped()) return false;
        if (!refreshed.value("success", false)) {
            log().warning("Failed to get MT5 account info: " +
                          refreshed.value("error", std::string("Unknown error")));
            return false;
        }
        const Json account = refreshed.value("account", Json::object());
        // A terminal answering nonsense must not poison the day's figures.
        for (const char* key : {"balance", "equity", "margin", "free_margin"}) {
            auto it = account.find(key);
            if (it != account.end() && it->is_number() && !std::isfinite(it->get<double>())) {
                log().warning(std::string("Failed to get MT5 account info: invalid ") + key);
                return false;
            }
        }

        // A failed read is not an account without positions.
        auto positions = executor->read_positions();
        if (stopped()) return false;
        if (!positions) {
            log().warning("Failed to get MT5 positions");
            return false;
        }
        // A profit that is not finite is left out of the sum, but its position still counts in
        // open_positions.
        double floating = 0.0;
        for (const auto& p : *positions)
            if (std::isfinite(p.profit)) floating += p.profit;

        Json body;
        {
            // Held only for the figures: the terminal calls before it and the request after it can
            // take long and run unlocked.
            std::lock_guard lock(mutex);
            body = payload(account, positions->size(), floating);
        }
        return send(body);
    } catch (const std::exception& e) {
        log().error(std::string("Stats sync error: ") + e.what());
        return false;
    }
}

// Returns true only for status 200 with a JSON map whose success is the boolean true; other
// outcomes give false and, except for a missing token, a log line. Nothing is retried here: the
// loop's next round sends newer figures.
bool StatsSyncer::Core::send(const Json& body) {
    auto token = settings.get_api_token();
    if (!token) return false;
    if (has_control_character(*token)) {
        log().error("Stats sync error: the stored API token contains a control character");
        return false;
    }
    std::string base = settings.get_api_url();
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (auto refused = secret_address_error(base)) {
        log().error("Stats sync error: " + *refused);
        return false;
    }

    // Redirects stay off, the default of HttpRequest, so the token goes to the checked address
    // alone; a 3xx answer fails the status test below.
    HttpRequest request;
    request.method = "POST";
    request.url = base + SYNC_PATH;
    request.headers = {{"Authorization", "Bearer " + *token},
                       {"Content-Type", "application/json"},
                       {"Accept", "application/json"}};
    // A text of the terminal's (the currency) with a byte that is not UTF-8 goes as U+FFFD instead
    // of failing every sync.
    request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    request.connect_timeout = options.connect_timeout.value_or(REQUEST_TIMEOUT);
    request.read_timeout = options.read_timeout.value_or(REQUEST_TIMEOUT);
    HttpResponse response = http.perform(request);

    switch (response.failure) {
        case HttpFailure::None:
            break;
        case HttpFailure::ConnectionFailed:
        case HttpFailure::ConnectTimeout:
            log().debug("Stats sync: Cannot connect to API server");
            return false;
        case HttpFailure::ReadTimeout:
            log().warning("Stats sync: API request timed out");
            return false;
        case HttpFailure::Tls:
        case HttpFailure::Other:
            log().error("Stats sync error: " + response.error);
            return false;
    }

    if (response.status != 200) {
        log().warning("Stats sync API error " + std::to_string(response.status) + ": " +
                      body_for_log(response.body));
        return false;
    }
    try {
        Json data = parse_json(to_valid_utf8(response.body));
        // Compared as JSON values, so a success of 1 or "true" is not taken for true, and a
        // missing one counts as false.
        if (data.is_object() && data.value("success", Json(false)) == Json(true)) {
            log().debug("Stats synced successfully: balance=$" +
                        format_number(body.value("balance", 0.0), 2));
            return true;
        }
        std::string error = "Unknown error";
        if (data.is_object())
            if (auto it = data.find("error"); it != data.end() && it->is_string())
                error = it->get<std::string>();
        log().warning("Stats sync failed: " + error);
        return false;
    } catch (const std::exception& e) {
        log().error(std::string("Stats sync error: ") + e.what());
        return false;
    }
}

StatsSyncer::StatsSyncer(MarovintexAPIClient& client, terminal::MT5Executor* executor,
                         SettingsProvider& settings, StatsSyncerOptions options)
    : core_(std::make_shared<Core>(client, executor, settings, std::move(options))) {}

StatsSyncer::~StatsSyncer() { stop(); }

bool StatsSyncer::is_running() const { return loop_ && loop_->running.load(); }

MarovintexAPIClient& StatsSyncer::client() const { return core_->client; }

// loop_ has no lock of its own, so start(), stop() and is_running() belong on one thread. The
// first round runs at once; the waiting comes after it.
void StatsSyncer::start() {
    if (is_running()) return;
    auto loop = std::make_shared<Loop>();
    // The thread owns a share of Core and Loop and holds no pointer to the StatsSyncer, so both
    // outlast it if stop() has to detach.
    loop->thread = std::thread([core = core_, loop] {
        while (loop->running.load()) {
            try {
                core->sync(&loop->running);
            } catch (const std::exception& e) {
                log().error(std::string("Stats sync error: ") + e.what());
            }
            // Sleeps in slices of one second so that a stop is noticed between them, not at the
            // end of the whole interval.
            for (int i = 0; i < SYNC_INTERVAL_SECONDS && loop->running.load(); ++i)
                get_clock().sleep_for(Millis(1000));
        }
        // Set under the lock that stop() waits with, so the wake-up cannot slip in between its
        // test and its wait.
        std::lock_guard lock(loop->mutex);
        loop->finished = true;
        loop->cv.notify_all();
    });
    loop_ = std::move(loop);
    log().info("Stats syncer started");
}

void StatsSyncer::stop() {
    if (!loop_) return;
    loop_->running.store(false);
    if (loop_->thread.joinable()) {
        bool finished = false;
        {
            std::unique_lock lock(loop_->mutex);
            // An upper bound on the wait at shutdown; the loop itself leaves within a second.
            finished = loop_->cv.wait_for(lock, STOP_WAIT, [&] { return loop_->finished; });
        }
        // Once finished is set, only the thread's last few steps remain, so join returns promptly.
        // Otherwise the thread is still busy, perhaps in a terminal call, and detaching frees the
        // caller from waiting; the thread finds running cleared when that call returns.
        if (finished)
            loop_->thread.join();
        else
            loop_->thread.detach();
    }
    loop_.reset();
    log().info("Stats syncer stopped");
}

// Runs on the caller's thread and blocks through the terminal calls and the request; with no flag
// passed, stop() does not cut it short.
bool StatsSyncer::sync_stats() { return core_->sync(); }

StatsSyncer::Json StatsSyncer::build_payload(const Json& account, size_t open_positions,
                                             double floating_pnl) {
    std::lock_guard lock(core_->mutex);
    return core_->payload(account, open_positions, floating_pnl);
}

namespace {
std::mutex g_instance_mutex;
std::unique_ptr<StatsSyncer> g_instance;
}  // namespace

StatsSyncer& init_stats_syncer(MarovintexAPIClient& client, terminal::MT5Executor* executor,
                               SettingsProvider& settings, StatsSyncerOptions options) {
    auto made = std::make_unique<StatsSyncer>(client, executor, settings, std::move(options));
    // Declared before the lock and so destroyed after it: the earlier syncer's stop(), which may
    // wait up to STOP_WAIT, runs with the mutex free. References to that earlier syncer end here.
    std::unique_ptr<StatsSyncer> earlier;
    std::lock_guard lock(g_instance_mutex);
    earlier = std::move(g_instance);
    g_instance = std::move(made);
    return *g_instance;
}

}  // namespace mvx::service
