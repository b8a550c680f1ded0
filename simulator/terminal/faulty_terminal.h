#pragma once
// FaultyTerminal: a TerminalApi that wraps any other one (the simulated terminal, a mock) and
// injects the faults of a flaky link and a busy broker: reads that give no answer, order answers
// that get lost after the order executed, sends lost before they reach the broker, requotes and
// other return codes, fills that the position list shows only some time after the send, and a
// disconnected terminal. Faults are either scheduled one by one ("the next N reads fail") or drawn
// at random from a seed, so a fault campaign can be replayed exactly.
//
// Time is the injectable clock's: a delayed fill becomes visible once the clock has moved past it.
// Thread-safe; no lock is held while calling the wrapped terminal.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "terminal/terminal_api.h"

namespace mvx::sim {

class FaultyTerminal final : public terminal::TerminalApi {
public:
    // Probabilities per call for the random mode; 0 turns a fault off.
    struct Rates {
        double read_failure = 0.0;  // a read answers nothing
        double lost_answer = 0.0;   // an order executes, its answer is lost
        double dropped_send = 0.0;  // an order is lost before it reaches the broker
        double requote = 0.0;       // an order is answered with a requote
        double disconnect = 0.0;    // the link breaks for `outage` of clock time
        Millis outage{60000};
        Millis max_fill_delay{0};  // fills show after a random delay up to this
    };

    // `clock` null: the process clock.
    explicit FaultyTerminal(std::shared_ptr<terminal::TerminalApi> inner,
                            std::shared_ptr<Clock> clock = nullptr);

    // ---- scheduled faults ----
    // Positions opened by later sends are left out of every position list for this long.
    void delay_fills(Millis delay);
    // The next `n` reads (terminal, account, symbols, ticks, bars, order checks, positions, history) answer
    // nothing.
    void fail_next_reads(int n);
    // The next `n` sends execute but their answer is lost; the link that lost it stays broken for
    // the `failing_reads_after` reads that follow.
    void lose_next_answers(int n, int failing_reads_after = 0);
    // The next `n` sends are lost before they reach the broker.
    void drop_next_sends(int n);
    // The next send is answered with this code, without executing (queued in order).
    void answer_next(int retcode, const std::string& comment = {});
    // Every call fails as with a broken link until connected again.
    void set_disconnected(bool disconnected);
    // The next `n` lists of all positions name every position twice (a garbled answer).
    void list_positions_twice(int n);

    // Called (on the sending thread, no lock held) with every deal request just before it reaches
    // the wrapped terminal: a campaign checks what the broker is asked to do at that moment.
    void on_deal(std::function<void(const terminal::TradeRequest&)> observer);

    // ---- random faults ----
    // From `from` on (clock time; the default: at once).
    void set_random_faults(const Rates& rates, std::uint64_t seed, SystemTime from = SystemTime{});
    void stop_random_faults();

    // ---- what happened ----
    struct Figures {
        std::size_t sends = 0;           // order_send calls received
        std::size_t deals_executed = 0;  // deal sends that reached the broker and were answered DONE
        std::size_t lost_answers = 0;
        std::size_t dropped_sends = 0;
        std::size_t injected_codes = 0;
        std::size_t failed_reads = 0;
        std::size_t outages = 0;
    };
    Figures figures() const;
    // Every deal request that reached the wrapped terminal, in order.
    std::vector<terminal::TradeRequest> executed_deals() const;

    // ---- terminal::TerminalApi ----
    bool initialize() override;
    bool initialize(const terminal::InitializeParams& params) override;
    bool login(long long login, const std::string& password, const std::string& server) override;
    std::pair<int, std::string> last_error() override;
    void shutdown() override;
    std::optional<terminal::TerminalInfo> terminal_info() override;
    std::optional<terminal::AccountInfo> account_info() override;
    std::optional<std::vector<terminal::SymbolInfo>> symbols_get() override;
    std::optional<terminal::SymbolInfo> symbol_info(const std::string& name) override;
    std::optional<terminal::Tick> symbol_info_tick(const std::string& name) override;
    bool symbol_select(const std::string& name, bool enable = true) override;
    std::optional<std::vector<terminal::Bar>> copy_rates_from_pos(const std::string& name, int timeframe,
                                                                  int start_pos, int count) override;
    std::optional<terminal::OrderCheckResult> order_check(const terminal::TradeRequest& request) override;
    std::optional<terminal::OrderSendResult> order_send(const terminal::TradeRequest& request) override;
    std::optional<std::vector<terminal::PositionInfo>> positions_get() override;
    std::optional<std::vector<terminal::PositionInfo>> positions_get(const std::string& symbol) override;
    std::optional<std::vector<terminal::TradeDeal>> history_deals_get(long long date_from,
                                                                      long long date_to) override;
    std::optional<std::vector<terminal::TradeDeal>> history_deals_get(unsigned long long position) override;
    std::optional<std::vector<terminal::TradeOrder>> history_orders_get(long long date_from,
                                                                        long long date_to) override;
    std::optional<std::vector<terminal::TradeOrder>> history_orders_get(unsigned long long position) override;
    std::optional<std::vector<terminal::PositionInfo>> positions_get(unsigned long long ticket) override;

private:
    struct Scripted {
        int retcode = 0;
        std::string comment;
    };
    enum class SendFault { None, Lost, Dropped, Code };

    Clock& clock() const;
    // Whether this call fails: an outage or a failed read. Sets the link error when it does.
    bool link_down_locked();
    bool random_on_locked() const { return random_ && clock().now() >= random_from_; }
    bool read_fails();
    std::optional<std::vector<terminal::PositionInfo>> visible(
        std::optional<std::vector<terminal::PositionInfo>> list);

    std::shared_ptr<terminal::TerminalApi> inner_;
    std::shared_ptr<Clock> clock_;

    mutable std::mutex mutex_;
    Millis fill_delay_{0};
    int failing_reads_ = 0;
    int losing_answers_ = 0;
    int reads_failing_after_loss_ = 0;
    int dropping_sends_ = 0;
    int doubled_lists_ = 0;
    std::deque<Scripted> codes_;
    bool disconnected_ = false;
    bool random_ = false;
    SystemTime random_from_{};
    Rates rates_;
    std::mt19937_64 rng_;
    SystemTime outage_until_{};
    std::map<unsigned long long, SystemTime> hidden_until_;  // position ticket -> when it shows
    std::pair<int, std::string> error_;
    bool own_error_ = false;  // last_error answers the injected error, not the wrapped terminal's
    Figures figures_;
    std::vector<terminal::TradeRequest> executed_;
    std::function<void(const terminal::TradeRequest&)> deal_observer_;
};

}  // namespace mvx::sim
