#pragma once
// The "System" page: one card with the heading "System Log", the network monitor, a "Clear"
// button and the terminal log view.

#include <QWidget>

class QHBoxLayout;
class QPushButton;

namespace mvx::app {

class NetworkSpeedMonitor;
class TerminalWidget;

class SystemPage : public QWidget {
    Q_OBJECT
public:
    // The page shows the window's one terminal view; it does not own it beyond Qt parenting.
    explicit SystemPage(TerminalWidget* terminal, QWidget* parent = nullptr);
    // The same with the network monitor between the heading and "Clear".
    SystemPage(TerminalWidget* terminal, NetworkSpeedMonitor* network_monitor, QWidget* parent = nullptr);

    QPushButton* clear_button() const { return clear_; }
    // The row of the heading; the network monitor goes between the heading and "Clear".
    QHBoxLayout* header_row() const { return header_; }
    NetworkSpeedMonitor* network_monitor() const { return network_monitor_; }

private:
    TerminalWidget* terminal_;
    NetworkSpeedMonitor* network_monitor_ = nullptr;
    QPushButton* clear_ = nullptr;
    QHBoxLayout* header_ = nullptr;
};

}  // namespace mvx::app
