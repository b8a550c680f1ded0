#include "app/keychain_credential_store.h"

#include <qt5keychain/keychain.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QString>
#include <QtGlobal>
#include <optional>

namespace mvx::app {

namespace {

using Status = CredentialStore::Status;

// Starts the job and waits for its finished signal. The job may finish inside start() when it
// fails at once, so the loop only runs while the job is still pending.
void run_job(QKeychain::Job& job) {
    bool done = false;
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, [&done, &loop](QKeychain::Job*) {
        done = true;
        loop.quit();
    });
    job.start();
    if (!done) loop.exec(QEventLoop::ExcludeUserInputEvents);
}

// The keyring is reached through the session bus. Without one (a bare virtual display, a service
// account) a job would start a bus of its own and wait for a keyring prompt nobody can answer.
std::optional<CredentialStore::Result> unusable() {
    if (!QCoreApplication::instance())
        return CredentialStore::Result{Status::Unavailable, {}, "no Qt application object"};
#if defined(__linux__)
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return CredentialStore::Result{Status::Unavailable, {}, "no D-Bus session bus"};
#endif
    return std::nullopt;
}

CredentialStore::Result failure(const QKeychain::Job& job) {
    return {Status::Unavailable, {}, job.errorString().toStdString()};
}

}  // namespace

KeychainCredentialStore::KeychainCredentialStore(std::string service) : service_(std::move(service)) {}

CredentialStore::Result KeychainCredentialStore::read(const std::string& key) {
    if (auto r = unusable()) return *r;
    QKeychain::ReadPasswordJob job(QString::fromStdString(service_));
    job.setAutoDelete(false);
    job.setKey(QString::fromStdString(key));
    run_job(job);
    switch (job.error()) {
        case QKeychain::NoError:
            return {Status::Ok, job.textData().toStdString(), {}};
        case QKeychain::EntryNotFound:
            return {Status::NotFound, {}, {}};
        default:
            return failure(job);
    }
}

CredentialStore::Result KeychainCredentialStore::write(const std::string& key, const std::string& value) {
    if (auto r = unusable()) return *r;
    QKeychain::WritePasswordJob job(QString::fromStdString(service_));
    job.setAutoDelete(false);
    job.setKey(QString::fromStdString(key));
    job.setTextData(QString::fromStdString(value));
    run_job(job);
    if (job.error() == QKeychain::NoError) return {Status::Ok, {}, {}};
    return failure(job);
}

CredentialStore::Result KeychainCredentialStore::remove(const std::string& key) {
    if (auto r = unusable()) return *r;
    QKeychain::DeletePasswordJob job(QString::fromStdString(service_));
    job.setAutoDelete(false);
    job.setKey(QString::fromStdString(key));
    run_job(job);
    if (job.error() == QKeychain::NoError || job.error() == QKeychain::EntryNotFound)
        return {Status::Ok, {}, {}};
    return failure(job);
}

}  // namespace mvx::app
