#include "app/app_services.h"

#include "common/logging.h"
#include "engine/signal_trading_manager.h"
#include "journal/database_manager.h"
#include "notify/custom_toast.h"
#include "notify/notification_manager.h"
#include "service/api_client.h"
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
}

AppServices::~AppServices() = default;

shell::ShellServices AppServices::shell_services() const {
    return shell::ShellServices{*config_,          *api_client_, *executor_,
                                *trading_manager_, journal_,     notifications_};
}

}  // namespace mvx::app
