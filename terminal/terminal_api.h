#pragma once
// The trading terminal as the program sees it: one abstract interface with the operations of the
// terminal client library, plain records for what they return, and the platform's constants.
// Implementations must accept concurrent calls from several threads.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mvx::terminal {

// ---- constants (numeric values of the real platform) ----
inline constexpr int TRADE_ACTION_DEAL = 1;
inline constexpr int TRADE_ACTION_PENDING = 5;
inline constexpr int TRADE_ACTION_SLTP = 6;
inline constexpr int TRADE_ACTION_MODIFY = 7;
inline constexpr int TRADE_ACTION_REMOVE = 8;
inline constexpr int TRADE_ACTION_CLOSE_BY = 10;

inline constexpr int ORDER_TYPE_BUY = 0;
inline constexpr int ORDER_TYPE_SELL = 1;

inline constexpr int POSITION_TYPE_BUY = 0;
inline constexpr int POSITION_TYPE_SELL = 1;

inline constexpr int ORDER_FILLING_FOK = 0;
inline constexpr int ORDER_FILLING_IOC = 1;
inline constexpr int ORDER_FILLING_RETURN = 2;

// Bit flags of SymbolInfo::filling_mode (not the ORDER_FILLING_* values).
inline constexpr int SYMBOL_FILLING_FOK = 1;
inline constexpr int SYMBOL_FILLING_IOC = 2;

inline constexpr int ORDER_TIME_GTC = 0;
inline constexpr int ORDER_TIME_DAY = 1;
inline constexpr int ORDER_TIME_SPECIFIED = 2;
inline constexpr int ORDER_TIME_SPECIFIED_DAY = 3;

inline constexpr int TIMEFRAME_M1 = 1;
inline constexpr int TIMEFRAME_M5 = 5;
inline constexpr int TIMEFRAME_M15 = 15;
inline constexpr int TIMEFRAME_M30 = 30;
inline constexpr int TIMEFRAME_H1 = 16385;
inline constexpr int TIMEFRAME_H4 = 16388;
inline constexpr int TIMEFRAME_D1 = 16408;
inline constexpr int TIMEFRAME_W1 = 32769;
inline constexpr int TIMEFRAME_MN1 = 49153;

inline constexpr int SYMBOL_TRADE_MODE_DISABLED = 0;
inline constexpr int SYMBOL_TRADE_MODE_LONGONLY = 1;
inline constexpr int SYMBOL_TRADE_MODE_SHORTONLY = 2;
inline constexpr int SYMBOL_TRADE_MODE_CLOSEONLY = 3;
inline constexpr int SYMBOL_TRADE_MODE_FULL = 4;

inline constexpr int SYMBOL_CALC_MODE_FOREX = 0;
inline constexpr int SYMBOL_CALC_MODE_FUTURES = 1;
inline constexpr int SYMBOL_CALC_MODE_CFD = 2;
inline constexpr int SYMBOL_CALC_MODE_CFDINDEX = 3;
inline constexpr int SYMBOL_CALC_MODE_CFDLEVERAGE = 4;
inline constexpr int SYMBOL_CALC_MODE_FOREX_NO_LEVERAGE = 5;

inline constexpr int ACCOUNT_MARGIN_MODE_RETAIL_NETTING = 0;
inline constexpr int ACCOUNT_MARGIN_MODE_EXCHANGE = 1;
inline constexpr int ACCOUNT_MARGIN_MODE_RETAIL_HEDGING = 2;

// AccountInfo::margin_so_mode: margin call and stop-out levels in percent or in money.
inline constexpr int ACCOUNT_STOPOUT_MODE_PERCENT = 0;
inline constexpr int ACCOUNT_STOPOUT_MODE_MONEY = 1;

inline constexpr int DEAL_TYPE_BUY = 0;
inline constexpr int DEAL_TYPE_SELL = 1;
inline constexpr int DEAL_TYPE_BALANCE = 2;
inline constexpr int DEAL_TYPE_CREDIT = 3;
inline constexpr int DEAL_TYPE_CHARGE = 4;
inline constexpr int DEAL_TYPE_CORRECTION = 5;
inline constexpr int DEAL_TYPE_BONUS = 6;
inline constexpr int DEAL_TYPE_COMMISSION = 7;

inline constexpr int DEAL_ENTRY_IN = 0;
inline constexpr int DEAL_ENTRY_OUT = 1;
inline constexpr int DEAL_ENTRY_INOUT = 2;
inline constexpr int DEAL_ENTRY_OUT_BY = 3;

inline constexpr int DEAL_REASON_CLIENT = 0;
inline constexpr int DEAL_REASON_MOBILE = 1;
inline constexpr int DEAL_REASON_WEB = 2;
inline constexpr int DEAL_REASON_EXPERT = 3;
inline constexpr int DEAL_REASON_SL = 4;
inline constexpr int DEAL_REASON_TP = 5;
inline constexpr int DEAL_REASON_SO = 6;
inline constexpr int DEAL_REASON_ROLLOVER = 7;
inline constexpr int DEAL_REASON_VMARGIN = 8;
inline constexpr int DEAL_REASON_SPLIT = 9;

inline constexpr int ORDER_STATE_STARTED = 0;
inline constexpr int ORDER_STATE_PLACED = 1;
inline constexpr int ORDER_STATE_CANCELED = 2;
inline constexpr int ORDER_STATE_PARTIAL = 3;
inline constexpr int ORDER_STATE_FILLED = 4;
inline constexpr int ORDER_STATE_REJECTED = 5;
inline constexpr int ORDER_STATE_EXPIRED = 6;

// ORDER_REASON_* share the values of DEAL_REASON_CLIENT .. DEAL_REASON_SO.
inline constexpr int ORDER_REASON_CLIENT = 0;
inline constexpr int ORDER_REASON_MOBILE = 1;
inline constexpr int ORDER_REASON_WEB = 2;
inline constexpr int ORDER_REASON_EXPERT = 3;
inline constexpr int ORDER_REASON_SL = 4;
inline constexpr int ORDER_REASON_TP = 5;
inline constexpr int ORDER_REASON_SO = 6;

inline constexpr int TRADE_RETCODE_REQUOTE = 10004;
inline constexpr int TRADE_RETCODE_REJECT = 10006;
inline constexpr int TRADE_RETCODE_CANCEL = 10007;
inline constexpr int TRADE_RETCODE_PLACED = 10008;
inline constexpr int TRADE_RETCODE_DONE = 10009;
inline constexpr int TRADE_RETCODE_DONE_PARTIAL = 10010;
inline constexpr int TRADE_RETCODE_ERROR = 10011;
inline constexpr int TRADE_RETCODE_TIMEOUT = 10012;
inline constexpr int TRADE_RETCODE_INVALID = 10013;
inline constexpr int TRADE_RETCODE_INVALID_VOLUME = 10014;
inline constexpr int TRADE_RETCODE_INVALID_PRICE = 10015;
inline constexpr int TRADE_RETCODE_INVALID_STOPS = 10016;
inline constexpr int TRADE_RETCODE_TRADE_DISABLED = 10017;
inline constexpr int TRADE_RETCODE_MARKET_CLOSED = 10018;
inline constexpr int TRADE_RETCODE_NO_MONEY = 10019;
inline constexpr int TRADE_RETCODE_PRICE_CHANGED = 10020;
inline constexpr int TRADE_RETCODE_PRICE_OFF = 10021;
inline constexpr int TRADE_RETCODE_TOO_MANY_REQUESTS = 10024;
inline constexpr int TRADE_RETCODE_NO_CHANGES = 10025;
inline constexpr int TRADE_RETCODE_CLIENT_DISABLES_AT = 10027;
inline constexpr int TRADE_RETCODE_INVALID_FILL = 10030;
inline constexpr int TRADE_RETCODE_CONNECTION = 10031;
inline constexpr int TRADE_RETCODE_POSITION_CLOSED = 10036;
inline constexpr int TRADE_RETCODE_LIMIT_POSITIONS = 10040;
inline constexpr int TRADE_RETCODE_CLOSE_ONLY = 10044;

// last_error() codes
inline constexpr int RES_S_OK = 1;
inline constexpr int RES_E_FAIL = -1;
inline constexpr int RES_E_INVALID_PARAMS = -2;
inline constexpr int RES_E_NOT_FOUND = -4;
inline constexpr int RES_E_AUTH_FAILED = -6;
inline constexpr int RES_E_AUTO_TRADING_DISABLED = -8;
inline constexpr int RES_E_INTERNAL_FAIL = -10000;
inline constexpr int RES_E_INTERNAL_FAIL_SEND = -10001;
inline constexpr int RES_E_INTERNAL_FAIL_RECEIVE = -10002;
inline constexpr int RES_E_INTERNAL_FAIL_INIT = -10003;
inline constexpr int RES_E_INTERNAL_FAIL_CONNECT = -10004;
inline constexpr int RES_E_INTERNAL_FAIL_TIMEOUT = -10005;

// ---- records ----
struct TerminalInfo {
    bool connected = false;
    bool trade_allowed = false;
    bool tradeapi_disabled = false;
    int build = 0;
    int maxbars = 0;
    long long ping_last = 0;  // microseconds
    std::string company;
    std::string name;
    std::string language;
    std::string path;
    std::string data_path;
};

struct AccountInfo {
    long long login = 0;
    int trade_mode = 0;
    int leverage = 0;
    int limit_orders = 0;
    int margin_so_mode = ACCOUNT_STOPOUT_MODE_PERCENT;
    bool trade_allowed = true;
    bool trade_expert = true;
    int margin_mode = 2;  // retail hedging
    int currency_digits = 2;
    double balance = 0.0;
    double credit = 0.0;
    double profit = 0.0;
    double equity = 0.0;
    double margin = 0.0;
    double margin_free = 0.0;
    double margin_level = 0.0;
    double margin_so_call = 0.0;  // margin call level, percent or money by margin_so_mode
    double margin_so_so = 0.0;    // stop-out level, likewise
    std::string name;
    std::string server;
    std::string currency;
    std::string company;
};

struct SymbolInfo {
    std::string name;
    std::string description;
    std::string path;
    bool visible = false;
    bool select = false;
    int digits = 5;
    int spread = 0;  // points
    bool spread_float = true;
    double point = 0.00001;
    int trade_calc_mode = SYMBOL_CALC_MODE_FOREX;
    int trade_mode = SYMBOL_TRADE_MODE_FULL;
    int trade_stops_level = 0;                                   // points
    int filling_mode = SYMBOL_FILLING_FOK | SYMBOL_FILLING_IOC;  // bit flags
    double bid = 0.0;
    double ask = 0.0;
    double trade_tick_value = 0.0;
    double trade_tick_size = 0.0;
    double trade_contract_size = 100000.0;
    double volume_min = 0.01;
    double volume_max = 100.0;
    double volume_step = 0.01;
    double swap_long = 0.0;
    double swap_short = 0.0;
    std::string currency_base;
    std::string currency_profit;
    std::string currency_margin;
    double margin_initial = 0.0;
    double margin_maintenance = 0.0;
};

struct Tick {
    long long time = 0;  // epoch seconds
    double bid = 0.0;
    double ask = 0.0;
    double last = 0.0;
    unsigned long long volume = 0;
    long long time_msc = 0;
    unsigned int flags = 0;
};

struct Bar {
    long long time = 0;  // epoch seconds, bar open
    double open = 0.0;
    double high = 0.0;
    double low = 0.0;
    double close = 0.0;
    long long tick_volume = 0;
    int spread = 0;
    long long real_volume = 0;
};

struct TradeRequest {
    int action = TRADE_ACTION_DEAL;
    std::string symbol;
    double volume = 0.0;
    int type = ORDER_TYPE_BUY;
    double price = 0.0;
    double sl = 0.0;
    double tp = 0.0;
    int deviation = 0;
    long long magic = 0;
    std::string comment;
    int type_time = ORDER_TIME_GTC;
    int type_filling = ORDER_FILLING_FOK;
    unsigned long long position = 0;  // ticket of the position a deal closes or an SLTP change targets
};

struct OrderSendResult {
    int retcode = 0;
    unsigned long long deal = 0;
    unsigned long long order = 0;
    double volume = 0.0;
    double price = 0.0;
    double bid = 0.0;
    double ask = 0.0;
    std::string comment;
    unsigned int request_id = 0;
    TradeRequest request;
};

struct OrderCheckResult {
    int retcode = 0;
    double balance = 0.0;
    double equity = 0.0;
    double profit = 0.0;
    double margin = 0.0;
    double margin_free = 0.0;
    double margin_level = 0.0;
    std::string comment;
    TradeRequest request;
};

struct PositionInfo {
    unsigned long long ticket = 0;
    long long time = 0;  // epoch seconds
    int type = POSITION_TYPE_BUY;
    long long magic = 0;
    unsigned long long identifier = 0;
    double volume = 0.0;
    double price_open = 0.0;
    double sl = 0.0;
    double tp = 0.0;
    double price_current = 0.0;
    double swap = 0.0;
    double profit = 0.0;
    std::string symbol;
    std::string comment;
};

// One deal of the account's history: a fill that opened (entry in) or closed (entry out) volume of
// a position, or a balance operation (type DEAL_TYPE_BALANCE, no symbol). Profit, swap and
// commission are in the deposit currency; the balance moves by their sum.
struct TradeDeal {
    unsigned long long ticket = 0;
    unsigned long long order = 0;  // the order that made the deal (0 for balance operations)
    long long time = 0;            // epoch seconds
    long long time_msc = 0;
    int type = DEAL_TYPE_BUY;
    int entry = DEAL_ENTRY_IN;
    long long magic = 0;
    unsigned long long position_id = 0;  // identifier of the position the deal belongs to
    int reason = DEAL_REASON_CLIENT;
    double volume = 0.0;
    double price = 0.0;
    double commission = 0.0;
    double swap = 0.0;
    double profit = 0.0;
    double fee = 0.0;
    std::string symbol;
    std::string comment;
    std::string external_id;
};

// One finished order of the account's history.
struct TradeOrder {
    unsigned long long ticket = 0;
    long long time_setup = 0;  // epoch seconds
    long long time_setup_msc = 0;
    long long time_done = 0;
    long long time_done_msc = 0;
    int type = ORDER_TYPE_BUY;
    int type_time = ORDER_TIME_GTC;
    int type_filling = ORDER_FILLING_FOK;
    int state = ORDER_STATE_FILLED;
    long long magic = 0;
    unsigned long long position_id = 0;
    int reason = ORDER_REASON_CLIENT;
    double volume_initial = 0.0;
    double volume_current = 0.0;  // the part not filled
    double price_open = 0.0;      // the price asked for (0 for a market order without one)
    double sl = 0.0;
    double tp = 0.0;
    double price_current = 0.0;  // the fill price
    std::string symbol;
    std::string comment;
};

struct InitializeParams {
    std::string path;
    std::optional<long long> login;
    std::string password;
    std::string server;
    int timeout = 60000;  // ms
    bool portable = false;
};

// The terminal client library. Every method may be called from several threads at once.
class TerminalApi {
public:
    virtual ~TerminalApi() = default;

    // Attach to a running terminal.
    virtual bool initialize() = 0;
    // Attach, starting the terminal at params.path if needed, and log in when a login is given.
    virtual bool initialize(const InitializeParams& params) = 0;
    virtual bool login(long long login, const std::string& password, const std::string& server) = 0;
    // (code, message) of the last call; RES_S_OK when it succeeded.
    virtual std::pair<int, std::string> last_error() = 0;
    virtual void shutdown() = 0;

    virtual std::optional<TerminalInfo> terminal_info() = 0;
    virtual std::optional<AccountInfo> account_info() = 0;
    virtual std::optional<std::vector<SymbolInfo>> symbols_get() = 0;
    virtual std::optional<SymbolInfo> symbol_info(const std::string& name) = 0;
    virtual std::optional<Tick> symbol_info_tick(const std::string& name) = 0;
    virtual bool symbol_select(const std::string& name, bool enable = true) = 0;
    // Bars oldest first, the newest (possibly still forming) bar last.
    virtual std::optional<std::vector<Bar>> copy_rates_from_pos(const std::string& name, int timeframe,
                                                                int start_pos, int count) = 0;

    virtual std::optional<OrderCheckResult> order_check(const TradeRequest& request) = 0;
    virtual std::optional<OrderSendResult> order_send(const TradeRequest& request) = 0;

    virtual std::optional<std::vector<PositionInfo>> positions_get() = 0;
    virtual std::optional<std::vector<PositionInfo>> positions_get(const std::string& symbol) = 0;
    virtual std::optional<std::vector<PositionInfo>> positions_get(unsigned long long ticket) = 0;

    // The account's history, oldest first. By time: the deals (orders: those done) with
    // date_from <= time <= date_to, epoch seconds. By position: every deal (order) of the position
    // with that identifier, open or closed. Null on failure; an empty list when there is none.
    virtual std::optional<std::vector<TradeDeal>> history_deals_get(long long date_from,
                                                                    long long date_to) = 0;
    virtual std::optional<std::vector<TradeDeal>> history_deals_get(unsigned long long position) = 0;
    virtual std::optional<std::vector<TradeOrder>> history_orders_get(long long date_from,
                                                                      long long date_to) = 0;
    virtual std::optional<std::vector<TradeOrder>> history_orders_get(unsigned long long position) = 0;
};

}  // namespace mvx::terminal
