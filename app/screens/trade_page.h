#pragma once
// The Trade page: the home trading controls on the left (when given) and, on the right, the open
// positions of the connected account with their profit, the total, the free margin, a close button
// per row and the three bulk close buttons. It shows what the position monitor hands it and turns
// each button press into a signal; the window does the closing.
//
// Tests find the parts by object name: "positionsTable", "positionsEmpty", "positionsCount",
// "freeMarginLabel", "totalPnlLabel", "closeNegativeButton", "closePositiveButton",
// "closeAllButton", and in each row's Action cell a button "closePosition_{ticket}".

#include <QString>
#include <QWidget>
#include <nlohmann/json.hpp>
#include <vector>

class QLabel;
class QPushButton;
class QTableWidget;

namespace mvx {
class SettingsProvider;
namespace terminal {
class MT5Executor;
}
}  // namespace mvx

namespace mvx::app {

// "+$12.30" for a profit of 0 or more, "-$4.00" for a loss: the sign before the currency symbol,
// two decimals, no thousands separators.
QString signed_pnl_text(double profit, const QString& currency_symbol);

class TradePage : public QWidget {
    Q_OBJECT
public:
    TradePage(SettingsProvider& settings, QWidget* home_controls = nullptr,
              terminal::MT5Executor* executor = nullptr, QWidget* parent = nullptr);

    // Rebuilds the table from the snapshots; `settings` (else the page's own) gives the currency.
    void update_positions(const std::vector<nlohmann::ordered_json>& positions,
                          const SettingsProvider* settings = nullptr);
    void update_free_margin(double free_margin);

    void close_position(long long ticket);
    void close_all_positions();
    void close_negative_positions();
    void close_positive_positions();

    const std::vector<nlohmann::ordered_json>& positions_data() const { return positions_data_; }
    QTableWidget* table() const { return table_; }

Q_SIGNALS:
    void close_position_requested(long long ticket);
    void close_all_requested();
    void close_negative_requested();
    void close_positive_requested();

private:
    QString currency_symbol(const SettingsProvider* settings) const;
    QWidget* build_positions_card();
    void fill_row(int row, const nlohmann::ordered_json& position, const QString& symbol);

    SettingsProvider& settings_;
    QWidget* home_controls_;
    terminal::MT5Executor* executor_;
    std::vector<nlohmann::ordered_json> positions_data_;

    QLabel* count_badge_ = nullptr;
    QLabel* free_margin_label_ = nullptr;
    QLabel* total_label_ = nullptr;
    QPushButton* close_negative_button_ = nullptr;
    QPushButton* close_positive_button_ = nullptr;
    QPushButton* close_all_button_ = nullptr;
    QTableWidget* table_ = nullptr;
    QWidget* empty_state_ = nullptr;
};

}  // namespace mvx::app
