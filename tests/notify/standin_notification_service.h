/*
 * Gives a test a real message bus to talk to, apart from the one of the user's desktop.
 * PrivateSessionBus launches the daemon and reads the address it prints; StandInService connects
 * to that address and exports a StandInNotifications object there. Incoming calls are stored under
 * a mutex on the service thread and copied out by calls() on the test's thread. The bus has to
 * exist first, since the service needs its address.
 */
#pragma once
// A private D-Bus session bus started by the test (dbus-daemon --session) with a stand-in of the
// desktop's notification service on it, running in a thread of its own and recording what Notify
// received.

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusError>
#include <QObject>
#include <QProcess>
#include <QStringList>
#include <QThread>
#include <QVariantMap>
#include <mutex>
#include <vector>

namespace mvx::test {

class PrivateSessionBus {
public:
    PrivateSessionBus() {
        daemon_.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        // The daemon prints its address on standard output, which QProcess captures. If it does
        // not start or prints nothing in time, address_ stays empty, so callers check address()
        // before using the bus.
        if (daemon_.waitForStarted(10000) && daemon_.waitForReadyRead(10000))
            address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    }
    ~PrivateSessionBus() {
        daemon_.terminate();
        if (!daemon_.waitForFinished(10000)) daemon_.kill();
        daemon_.waitForFinished(10000);
    }
    const QString& address() const { return address_; }

private:
    QProcess daemon_;
    QString address_;
};

struct NotifyCall {
    QString app_name;
    uint replaces_id = 0;
    QString app_icon;
    QString summary;
    QString body;
    QStringList actions;
    QVariantMap hints;
    int expire_timeout = 0;
};

class StandInNotifications : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    StandInNotifications(QStringList capabilities, QString fail_with)
        : capabilities_(std::move(capabilities)), fail_with_(std::move(fail_with)) {}
    std::vector<NotifyCall> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

public Q_SLOTS:
    uint Notify(const QString& app_name, uint replaces_id, const QString& app_icon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints,
                int expire_timeout) {
        std::lock_guard lock(mutex_);
        calls_.push_back({app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout});
        // The call is recorded before the error is sent, so rejected calls count too. After
        // sendErrorReply Qt sends no normal reply, and the value returned below is dropped.
        if (!fail_with_.isEmpty()) sendErrorReply(QDBusError::Failed, fail_with_);
        // Ids are the number of calls so far, so the first one is 1 and 0 is never handed out.
        return static_cast<uint>(calls_.size());
    }
    QStringList GetCapabilities() { return capabilities_; }
    void CloseNotification(uint) {}

private:
    QStringList capabilities_;
    QString fail_with_;
    mutable std::mutex mutex_;
    std::vector<NotifyCall> calls_;
};

// The stand-in service registered on the bus at the given address, answering from its own thread.
// The service object lives and dies on that thread.
class StandInService {
public:
    StandInService(const QString& address, QStringList capabilities = {"body"}, QString fail_with = {})
        : service_(new StandInNotifications(std::move(capabilities), std::move(fail_with))) {
        service_->moveToThread(&thread_);
        // This connection frees the service object, on its own thread when that thread finishes;
        // that is why the destructor has no delete for it.
        QObject::connect(&thread_, &QThread::finished, service_, &QObject::deleteLater);
        thread_.start();
        QDBusConnection bus = QDBusConnection::connectToBus(address, name_);
        // The object is exported only if the name was obtained, and registered() is true only when
        // both steps succeeded.
        registered_ =
            bus.registerService("org.freedesktop.Notifications") &&
            bus.registerObject("/org/freedesktop/Notifications", service_, QDBusConnection::ExportAllSlots);
    }
    ~StandInService() {
        {
            // The inner scope drops this handle before disconnectFromBus, because Qt keeps a
            // connection open while copies of it exist.
            QDBusConnection bus(name_);
            bus.unregisterObject("/org/freedesktop/Notifications");
            bus.unregisterService("org.freedesktop.Notifications");
        }
        QDBusConnection::disconnectFromBus(name_);
        thread_.quit();
        // A QThread must not be destroyed while running, so the destructor waits for it to end.
        thread_.wait();
    }
    bool registered() const { return registered_; }
    std::vector<NotifyCall> calls() const { return service_->calls(); }

private:
    QString name_ = "mvx_standin_notifications";
    QThread thread_;
    StandInNotifications* service_;
    bool registered_ = false;
};

}  // namespace mvx::test
