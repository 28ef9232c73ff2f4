/*
 * Holds the process-wide list of secrets and hides them in plain text and in log lines. add swaps
 * in a larger copy of the list, while mask and MaskingSink take a snapshot under the lock and do
 * the replacing outside it.
 */
#include "orvane/secrets.h"

#include <mutex>

#include "orvane/masker.h"

namespace orvane::secrets {
namespace {

std::mutex list_mutex;
// Replaced, never changed, when a secret is added: a line being masked keeps
// the list it started with.
std::shared_ptr<const Masker> list;  // guarded by list_mutex; null while empty

std::shared_ptr<const Masker> current() {
    std::lock_guard lock(list_mutex);
    return list;
}

}  // namespace

void add(std::string_view secret) {
    if (secret.empty()) {
        return;
    }
    std::lock_guard lock(list_mutex);
    auto grown = list ? std::make_shared<Masker>(*list) : std::make_shared<Masker>();
    grown->add(secret);
    list = std::move(grown);
}

std::string mask(std::string_view text) {
    const auto masker = current();
    return masker ? masker->apply(text) : std::string(text);
}

void MaskingSink::log(const spdlog::details::log_msg& msg) {
    if (!inner_->should_log(msg.level)) {
        return;
    }
    const auto masker = current();
    if (!masker) {
        inner_->log(msg);
        return;
    }
    const std::string text = masker->apply(std::string_view(msg.payload.data(), msg.payload.size()));
    // The copy keeps the level, time and other fields; its payload only points into text, which
    // must therefore live until the inner sink returns.
    spdlog::details::log_msg copy = msg;
    copy.payload = spdlog::string_view_t(text.data(), text.size());
    inner_->log(copy);
}

spdlog::sink_ptr masked(spdlog::sink_ptr sink) {
    // A sink that already masks is returned as it is, so lines are not masked twice.
    if (std::dynamic_pointer_cast<MaskingSink>(sink)) {
        return sink;
    }
    return std::make_shared<MaskingSink>(std::move(sink));
}

}  // namespace orvane::secrets
