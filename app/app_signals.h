#pragma once
// The main window's signal hub: work from any thread reaches the GUI through these signals
// (queued across threads).

#include <QObject>
#include <QString>
#include <QVariantMap>

namespace mvx::app {

class AppSignals : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

Q_SIGNALS:
    // A line for the terminal view: message and level ("INFO", "SUCCESS", ...).
    void log_message(const QString& message, const QString& level);
    // Figures for the home controls; the position monitor sends "positions" and "total_pnl".
    void status_update(const QVariantMap& stats);
};

}  // namespace mvx::app
