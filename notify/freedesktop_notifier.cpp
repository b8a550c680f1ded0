/*
 * Sends system toasts as blocking D-Bus calls, over the shared session bus or over a named
 * connection of its own when an address was given. prepare checks that the notification service is
 * present or can be started, and asks whether it reads markup. show uses that answer to decide on
 * escaping, so it should run after prepare. The answer is the one member that changes after
 * construction, and the mutex guards it because show may run on several threads.
 */
#include "notify/freedesktop_notifier.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QStringList>
#include <QVariantMap>
#include <atomic>

namespace mvx::notify {

namespace {

// Connections are found by name in Qt's own registry, so the notifier keeps just the name and
// fetches a handle for each use.
QDBusConnection bus(bool own, const QString& name) {
    return own ? QDBusConnection(name) : QDBusConnection::sessionBus();
}

// Each name is used once in the process ("mvx_notify_1", then "mvx_notify_2"), so one notifier's
// destructor cannot close another's connection.
QString fresh_connection_name() {
    static std::atomic<int> counter{0};
    return QString("mvx_notify_%1").arg(++counter);
}

// Falls back from message to error name to a fixed text, so the result is never empty.
std::string error_text(const QDBusError& error) {
    QString text = error.message().isEmpty() ? error.name() : error.message();
    return text.isEmpty() ? std::string("no answer") : text.toStdString();
}

}  // namespace

FreedesktopNotifier::FreedesktopNotifier(const QString& bus_address) {
    if (!bus_address.isEmpty()) {
        own_connection_ = true;
        connection_name_ = fresh_connection_name();
        // A failed connection is not reported here: it shows later, as available() being false and
        // as an error from prepare().
        QDBusConnection::connectToBus(bus_address, connection_name_);
    }
}

FreedesktopNotifier::~FreedesktopNotifier() {
    // The session bus connection is shared with the rest of the process and is left open.
    if (own_connection_) QDBusConnection::disconnectFromBus(connection_name_);
}

bool FreedesktopNotifier::available() const { return bus(own_connection_, connection_name_).isConnected(); }

std::optional<std::string> FreedesktopNotifier::prepare() {
    QDBusConnection conn = bus(own_connection_, connection_name_);
    if (!conn.isConnected()) return "no D-Bus session bus: " + error_text(conn.lastError());
    QDBusConnectionInterface* iface = conn.interface();
    if (!iface) return std::string("no D-Bus session bus");
    QDBusReply<bool> registered = iface->isServiceRegistered(FREEDESKTOP_SERVICE);
    // A query that fails counts as "not registered" and leads on to the list of startable
    // services.
    bool present = registered.isValid() && registered.value();
    if (!present) {
        // A service the bus starts on demand counts as present.
        QDBusReply<QStringList> names = conn.call(QDBusMessage::createMethodCall(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListActivatableNames"));
        present = names.isValid() && names.value().contains(FREEDESKTOP_SERVICE);
    }
    if (!present) return std::string("no ") + FREEDESKTOP_SERVICE + " service on the session bus";
    // Also starts a service that the bus launches on demand. It can block for up to the call
    // timeout of 5 seconds.
    QDBusReply<QStringList> caps =
        conn.call(QDBusMessage::createMethodCall(FREEDESKTOP_SERVICE, FREEDESKTOP_PATH, FREEDESKTOP_SERVICE,
                                                 "GetCapabilities"),
                  QDBus::Block, FREEDESKTOP_CALL_TIMEOUT_MS);
    if (!caps.isValid()) return "GetCapabilities failed: " + error_text(caps.error());
    // Locked only after the blocking calls, so a slow service does not hold up show() on the
    // mutex.
    std::lock_guard lock(mutex_);
    body_markup_ = caps.value().contains("body-markup");
    return std::nullopt;
}

std::optional<std::string> FreedesktopNotifier::show(const SystemToast& toast) {
    bool markup;
    {
        // The flag is copied and the lock released before the call, so several toasts can wait for
        // the service at once.
        std::lock_guard lock(mutex_);
        markup = body_markup_;
    }
    QString body = QString::fromStdString(toast.message);
    // A service that reads markup would take "<" and "&" in a message for tags.
    if (markup) body = body.toHtmlEscaped();
    QDBusMessage call =
        QDBusMessage::createMethodCall(FREEDESKTOP_SERVICE, FREEDESKTOP_PATH, FREEDESKTOP_SERVICE, "Notify");
    // The order and the types are fixed by the Notify method: 0u must stay unsigned, and it means
    // that no earlier notification is replaced. The empty list and map stand for no actions and no
    // hints.
    call << QString::fromStdString(toast.app_name) << 0u << QString::fromStdString(toast.icon_path)
         << QString::fromStdString(toast.title) << body << QStringList() << QVariantMap()
         << static_cast<int>(toast.timeout_ms);
    QDBusMessage reply =
        bus(own_connection_, connection_name_).call(call, QDBus::Block, FREEDESKTOP_CALL_TIMEOUT_MS);
    // A call that times out also arrives here, as an error message made by Qt.
    if (reply.type() == QDBusMessage::ErrorMessage) {
        QString text = reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage();
        return text.toStdString();
    }
    if (reply.type() != QDBusMessage::ReplyMessage)
        return std::string("no answer from ") + FREEDESKTOP_SERVICE;
    return std::nullopt;
}

}  // namespace mvx::notify
