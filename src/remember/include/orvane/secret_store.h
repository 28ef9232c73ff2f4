#pragma once

#include <functional>
#include <memory>

#include <QString>

namespace orvane::remember {

// The answer of a secret store to one request.
struct SecretResult {
    enum class Status { ok, not_found, failed };
    // Why a request failed, as far as the store can tell.
    enum class Failure {
        no_service,  // no keyring service answers (no session bus, no Secret Service)
        locked,      // the keyring is locked, or access to it was refused
        other,
    };

    Status status = Status::failed;
    QString value;  // read: the secret, when ok
    QString error;  // failed: the store's own words, for a trace
    Failure failure = Failure::other;  // failed only
};

// Where secrets are kept: the operating system's keyring, never a file.
// Requests are answered later, from the event loop of the thread that made
// them, never inside the call. Only use it from one thread.
class SecretStore {
public:
    using Callback = std::function<void(const SecretResult&)>;

    virtual ~SecretStore() = default;

    virtual void read(const QString& key, Callback done) = 0;
    virtual void write(const QString& key, const QString& value, Callback done) = 0;
    // Removing a key that is not there answers not_found.
    virtual void remove(const QString& key, Callback done) = 0;
};

// The keyring through QtKeychain (the Secret Service on Linux, the Credential
// Manager on Windows), with its entries under `service`. Its file fallback is
// off: without a keyring every request fails. Answers that arrive after the
// store is gone are dropped; the requests themselves are still carried out.
std::unique_ptr<SecretStore> make_keychain_store(const QString& service = QStringLiteral("orvane-accelerator"));

}  // namespace orvane::remember
