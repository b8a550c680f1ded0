#include "app/keychain_credential_store.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QString>
#include <qt5keychain/keychain.h>

namespace mvx {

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

CredentialStore::Result no_application() {
    return {Status::Unavailable, {}, "no Qt application object"};
}

CredentialStore::Result failure(const QKeychain::Job& job) {
    return {Status::Unavailable, {}, job.errorString().toStdString()};
}

}  // namespace

KeychainCredentialStore::KeychainCredentialStore(std::string service) : service_(std::move(service)) {}

CredentialStore::Result KeychainCredentialStore::read(const std::string& key) {
    if (!QCoreApplication::instance()) return no_application();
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
    if (!QCoreApplication::instance()) return no_application();
    QKeychain::WritePasswordJob job(QString::fromStdString(service_));
    job.setAutoDelete(false);
    job.setKey(QString::fromStdString(key));
    job.setTextData(QString::fromStdString(value));
    run_job(job);
    if (job.error() == QKeychain::NoError) return {Status::Ok, {}, {}};
    return failure(job);
}

CredentialStore::Result KeychainCredentialStore::remove(const std::string& key) {
    if (!QCoreApplication::instance()) return no_application();
    QKeychain::DeletePasswordJob job(QString::fromStdString(service_));
    job.setAutoDelete(false);
    job.setKey(QString::fromStdString(key));
    run_job(job);
    if (job.error() == QKeychain::NoError || job.error() == QKeychain::EntryNotFound) return {Status::Ok, {}, {}};
    return failure(job);
}

}  // namespace mvx
