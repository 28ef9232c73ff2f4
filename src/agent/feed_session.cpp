#include "feed_session.h"

#include <random>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "feed_connection.h"
#include "reconnect_policy.h"
#include "orvane/system_trust.h"

namespace orvane::wss_interface {

namespace beast = boost::beast;
namespace net = boost::asio;
using std::chrono::milliseconds;

struct FeedSession::Impl {
    Impl(const std::string& url_text, Callbacks cbs, SessionTimings t) {
        tls::use_system_trust(ctx.native_handle());
        ctx.set_verify_mode(net::ssl::verify_peer);
        settings.url = read_feed_url(url_text);
        settings.timings = t;
        settings.callbacks = cbs;
        settings.callbacks.on_open = [this, on_open = std::move(cbs.on_open)] {
            on_open();
            if (status) {
                status->connected();
            }
        };
    }

    // Runs the loop's handlers until `done` holds or a stop is requested (the
    // stop callback posts a handler, so a blocked loop wakes up).
    template <class Done>
    void run_until(const std::stop_token& stop, Done done) {
        while (!done() && !stop.stop_requested() && ioc.run_one() > 0) {
        }
    }

    // One connection attempt, until it ends. True when an error ended it.
    bool run_once(const std::stop_token& stop) {
        connection = std::make_shared<FeedConnection>(ioc, ctx, settings);
        connection->start();
        run_until(stop, [this] { return connection->finished(); });
        connection->abort();
        // Lets the cancelled operations of this attempt finish.
        ioc.poll();
        return connection->ended_by_error();
    }

    // The wait before the next attempt; false when a stop ended it.
    bool wait(const std::stop_token& stop, milliseconds delay) {
        waited = false;
        wait_timer.expires_after(delay);
        wait_timer.async_wait([this](beast::error_code ec) { waited = !ec; });
        run_until(stop, [this] { return waited; });
        wait_timer.cancel();
        ioc.poll();
        return waited;
    }

    // Beats for as long as run() lasts, from the loop itself: a loop that
    // hangs, in any step, stops the beats.
    void beat() {
        heartbeat_timer.expires_after(settings.timings.heartbeat_interval);
        heartbeat_timer.async_wait([this](beast::error_code ec) {
            if (ec) {
                return;
            }
            if (status) {
                status->heartbeat();
            }
            beat();
        });
    }

    net::io_context ioc;
    net::steady_timer wait_timer{ioc};
    bool waited = false;
    net::steady_timer heartbeat_timer{ioc};
    net::ssl::context ctx{net::ssl::context::tls_client};
    // What every attempt starts from: the callbacks, with the open also reported.
    ConnectionSettings settings;
    status::AgentStatusReporter* status = nullptr;
    std::shared_ptr<FeedConnection> connection;
};

FeedSession::FeedSession(std::string url, Callbacks callbacks, SessionTimings timings)
    : impl_(std::make_unique<Impl>(url, std::move(callbacks), timings)) {}

FeedSession::~FeedSession() = default;

void FeedSession::enable_trace() {
    impl_->settings.trace = true;
}

void FeedSession::report_to(status::AgentStatusReporter* status) {
    impl_->status = status;
}

FeedSession::End FeedSession::run(const std::stop_token& stop) {
    auto& log = logger();
    Impl& impl = *impl_;
    std::mt19937 rng(std::random_device{}());
    std::uniform_real_distribution<double> jitter(JITTER_LOW, JITTER_HIGH);
    impl.ioc.restart();
    std::stop_callback wake(stop, [&impl] { net::post(impl.ioc, [] {}); });
    impl.beat();
    // However run() ends, the beats end with it and the session is over for good.
    struct Ending {
        Impl& impl;
        ~Ending() {
            impl.heartbeat_timer.cancel();
            if (impl.status) {
                impl.status->stopped();
            }
        }
    } const ending{impl};

    FailedAttempt failed;  // the last one, in the streak since the feed was last open
    int attempt = 1;  // since the feed was last open
    while (!stop.stop_requested()) {
        if (impl.status) {
            impl.status->connecting(attempt);
        }
        if (!impl.run_once(stop)) {
            return stop.stop_requested() ? End::stopped : End::closed_by_server;
        }
        if (stop.stop_requested()) {
            break;
        }
        const FeedConnection& last = *impl.connection;
        // An unavailable service was already reported as such: it is no error of ours.
        if (!last.unavailable()) {
            log.error("An error has occurred. Reconnecting...");
        }
        if (last.opened()) {
            attempt = 1;
        }
        ++attempt;
        failed = {last.opened() ? 1 : failed.streak + 1, last.unavailable(), last.retry_after()};
        const auto wait = reconnect_delay(failed, impl.settings.timings, jitter(rng));
        if (wait.count() > 0) {
            log.info(fmt::format("Waiting {:.2f} seconds before reconnecting",
                                 static_cast<double>(wait.count()) / 1000.0));
            if (impl.status) {
                impl.status->reconnecting(wait, attempt);
            }
            if (!impl.wait(stop, wait)) {
                break;
            }
        }
    }
    return End::stopped;
}

void FeedSession::close() {
    auto& ioc = impl_->ioc;
    if (!impl_->connection) {
        return;
    }
    ioc.restart();
    if (impl_->connection->begin_close()) {
        ioc.run_for(std::chrono::milliseconds(500));
    }
    impl_->connection->teardown();
    // Lets the cancelled operations finish so that nothing refers to the connection.
    ioc.restart();
    ioc.run_for(std::chrono::milliseconds(200));
    impl_->connection.reset();
}

}  // namespace orvane::wss_interface
