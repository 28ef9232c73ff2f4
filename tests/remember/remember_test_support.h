#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QLineEdit>
#include <QObject>
#include <QString>
#include <QWidget>

#include <spdlog/logger.h>

#include "orvane/remembered_values.h"

namespace orvane::test {

// A keyring in memory: answers from the event loop, or fails every request
// as a missing keyring does. Reads can be held back until release_reads().
class FakeSecretStore final : public remember::SecretStore {
public:
    struct State {
        std::map<QString, QString> entries;
        bool available = true;
        // Why requests fail while not available.
        remember::SecretResult::Failure failure = remember::SecretResult::Failure::no_service;
        bool hold_reads = false;
        std::vector<std::function<void()>> held;
        int writes = 0;
    };

    explicit FakeSecretStore(std::shared_ptr<State> state) : state_(std::move(state)) {}
    ~FakeSecretStore() override;

    void read(const QString& key, Callback done) override;
    void write(const QString& key, const QString& value, Callback done) override;
    void remove(const QString& key, Callback done) override;

    static void release_reads(State& state);

private:
    // Requests are carried out from the event loop; answers reach a living store only.
    static void answer(std::function<void()> fn);

    std::shared_ptr<State> state_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The input rows of a small layout: two texts, a check box, a hidden token,
// with the labels the user reads.
struct Rows {
    QWidget window;
    QLineEdit* host = new QLineEdit(QStringLiteral("prod.example"), &window);
    QLineEdit* machine = new QLineEdit(&window);
    QCheckBox* ssl = new QCheckBox(QStringLiteral("TLS"), &window);
    QLineEdit* token = new QLineEdit(&window);

    Rows() { token->setEchoMode(QLineEdit::Password); }
    std::vector<remember::RememberedValues::Row> rows() const {
        return {{QStringLiteral("wss_host"), host, QStringLiteral("Feed host")},
                {QStringLiteral("machine"), machine, QStringLiteral("Machine name")},
                {QStringLiteral("ssl"), ssl, QStringLiteral("TLS")},
                {QStringLiteral("accessToken"), token, QStringLiteral("API token")}};
    }
};

// A logger whose lines (level and message) are collected.
struct CollectedLog {
    std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<spdlog::logger> logger;

    CollectedLog();
    int count(const std::string& level) const;
    std::string all() const;  // every line, for failure messages
};

// Runs the event loop until `done` holds or `timeout_ms` passes.
bool wait_until(const std::function<bool()>& done, int timeout_ms = 10000);

// The whole text of a file; empty when it does not exist.
std::string file_text(const QString& path);

}  // namespace orvane::test
