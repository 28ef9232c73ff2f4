#include <QMetaObject>
#include <QObject>

#include <qt5keychain/keychain.h>

#include "orvane/secret_store.h"

namespace orvane::remember {
namespace {

// QtKeychain reports most faults of the Secret Service as OtherError; its
// text tells the missing service apart (GLib's and D-Bus's words for it).
SecretResult::Failure failure_of(QKeychain::Error code, const QString& text) {
    switch (code) {
    case QKeychain::NoBackendAvailable:
        return SecretResult::Failure::no_service;
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser:
        return SecretResult::Failure::locked;
    default:
        break;
    }
    static const char* const NO_SERVICE[] = {
        "Could not connect",                  // a session bus address that leads nowhere
        "dbus-launch",                        // no session bus, and none can be started
        "autolaunch",                         // likewise, without X11
        "was not provided by any .service",   // a bus without a Secret Service
        "org.freedesktop.DBus.Error.ServiceUnknown",
        "org.freedesktop.DBus.Error.NoServer",
        "D-Bus is not running",
        "No keychain service available",
        "No keyring daemon",
    };
    for (const char* words : NO_SERVICE) {
        if (text.contains(QLatin1String(words), Qt::CaseInsensitive)) {
            return SecretResult::Failure::no_service;
        }
    }
    if (text.contains(QLatin1String("locked"), Qt::CaseInsensitive)) {
        return SecretResult::Failure::locked;
    }
    return SecretResult::Failure::other;
}

SecretResult result_of(QKeychain::Job& job) {
    SecretResult result;
    switch (job.error()) {
    case QKeychain::NoError:
        result.status = SecretResult::Status::ok;
        break;
    case QKeychain::EntryNotFound:
        result.status = SecretResult::Status::not_found;
        break;
    default:
        result.status = SecretResult::Status::failed;
        result.error = job.errorString();
        if (result.error.isEmpty()) {
            result.error = QStringLiteral("keyring error %1").arg(static_cast<int>(job.error()));
        }
        result.failure = failure_of(job.error(), result.error);
        break;
    }
    return result;
}

class KeychainStore final : public SecretStore {
public:
    explicit KeychainStore(QString service) : service_(std::move(service)) {}

    void read(const QString& key, Callback done) override {
        schedule([service = service_] { return new QKeychain::ReadPasswordJob(service); }, key,
                 [done = std::move(done)](QKeychain::Job& job) {
                     SecretResult result = result_of(job);
                     if (result.status == SecretResult::Status::ok) {
                         result.value = static_cast<QKeychain::ReadPasswordJob&>(job).textData();
                     }
                     done(result);
                 });
    }

    void write(const QString& key, const QString& value, Callback done) override {
        schedule(
            [service = service_, value] {
                auto* job = new QKeychain::WritePasswordJob(service);
                job->setTextData(value);
                return job;
            },
            key, [done = std::move(done)](QKeychain::Job& job) { done(result_of(job)); });
    }

    void remove(const QString& key, Callback done) override {
        schedule([service = service_] { return new QKeychain::DeletePasswordJob(service); }, key,
                 [done = std::move(done)](QKeychain::Job& job) { done(result_of(job)); });
    }

    ~KeychainStore() override { *alive_ = false; }

private:
    // QtKeychain may answer inside start(); starting from the event loop keeps
    // every answer out of the caller's call. A request is carried out also
    // when the store goes first; only its answer is dropped then.
    void schedule(std::function<QKeychain::Job*()> make, const QString& key,
                  std::function<void(QKeychain::Job&)> finished) {
        QKeychain::Job* job = make();
        // Never a clear-text copy in a settings file when the keyring fails.
        job->setInsecureFallback(false);
        job->setAutoDelete(true);
        job->setKey(key);
        QObject::connect(job, &QKeychain::Job::finished, job,
                         [alive = alive_, finished = std::move(finished)](QKeychain::Job* done) {
                             if (*alive) {
                                 finished(*done);
                             }
                         });
        QMetaObject::invokeMethod(job, [job] { job->start(); }, Qt::QueuedConnection);
    }

    QString service_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

std::unique_ptr<SecretStore> make_keychain_store(const QString& service) {
    return std::make_unique<KeychainStore>(service);
}

}  // namespace orvane::remember
