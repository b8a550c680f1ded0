/*
 * Wires the process's components together and hands them to the shell as one struct. The
 * constructor creates some of them, borrows the process-wide ones from their accessor functions,
 * and passes the earlier ones into the later ones, so the order of the steps matters. An exception
 * from the journal or the equity guard is logged and leaves that part out while the rest carries
 * on.
 */
#include "app/app_services.h"

#include "common/logging.h"
#include "engine/signal_trading_manager.h"
#include "journal/database_manager.h"
#include "journal/equity_guard_manager.h"
#include "notify/custom_toast.h"
#include "notify/notification_manager.h"
#include "service/api_client.h"
#include "service/stats_syncer.h"
#include "service/updater.h"
#include "terminal/mt5_executor.h"

namespace mvx::app {

AppServices::AppServices(std::unique_ptr<ConfigManager> config) : config_(std::move(config)) {
    if (!config_) config_ = std::make_unique<ConfigManager>();
    api_client_ = std::make_unique<service::MarovintexAPIClient>();
    executor_ = &terminal::get_executor();
    signals_ = std::make_unique<AppSignals>();
    notifications_ = &notify::get_notification_manager();
    notify::install_custom_toast(*notifications_);
    notify::get_toast_widget();
    try {
        journal_ = &journal::get_database_manager();
    } catch (const std::exception& e) {
        journal_error_ = e.what();
        get_logger("marovintex_app").error("Trading journal unavailable: " + journal_error_);
    }
    engine::TradingConfig trading_config;
    trading_config.max_trades_per_session = 15;
    trading_config.max_concurrent_trades = 15;
    trading_config.cooldown_hours = 2.0;
    trading_manager_ = std::make_unique<engine::SignalTradingManager>(*api_client_, *executor_,
                                                                      trading_config, config_.get());
    // The callback below keeps its own copy of journal_, so the journal must have opened or failed
    // by this point. With a null journal it answers nullopt instead of figures.
    service::StatsSyncerOptions sync_options;
    // The trade counts are those of the statistics page: the closed trades of the last 30 days.
    sync_options.trade_stats =
        [journal = journal_](const std::string& account) -> std::optional<service::TradeStats> {
        if (!journal) return std::nullopt;
        return service::trade_stats_from_statistics(journal->get_statistics(30, account));
    };
    stats_syncer_ = &service::init_stats_syncer(*api_client_, executor_, *config_, std::move(sync_options));
    updater_ = &service::get_updater();
}

// Defined here because the header only forward-declares types held by unique_ptr, and deleting
// them needs the full definitions. Members go in reverse order, so the engine is destroyed before
// the client and settings it was given.
AppServices::~AppServices() = default;

shell::ShellServices AppServices::shell_services() const {
    shell::ShellServices services{*config_, *api_client_,   *executor_,    *trading_manager_,
                                  journal_, notifications_, stats_syncer_, updater_};
    try {
        services.equity_guard = &journal::get_equity_guard_manager();
    } catch (const std::exception& e) {
        get_logger("marovintex_app").error(std::string("Equity monitor unavailable: ") + e.what());
    }
    return services;
}

}  // namespace mvx::app
