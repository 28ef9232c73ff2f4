#include "feed_session.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <random>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "orvane/http.h"

namespace orvane::wss_interface {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct ParsedUrl {
    std::string host;         // without brackets
    std::string port;         // decimal
    std::string host_header;  // host[:port], brackets kept
    std::string target;       // path and query
    bool host_is_ip = false;
};

bool has_unsafe_char(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c <= 0x20 || c == 0x7F;
    });
}

// Splits "wss://[userinfo@]host[:port]/path?query". nullopt when it cannot be
// used: another scheme, no host, a bad port, or characters that would break
// the request line.
std::optional<ParsedUrl> parse_wss_url(std::string_view url) {
    constexpr std::string_view scheme = "wss://";
    if (url.substr(0, scheme.size()) != scheme || has_unsafe_char(url)) {
        return std::nullopt;
    }
    std::string_view rest = url.substr(scheme.size());
    const auto netloc_end = rest.find_first_of("/?#");
    std::string_view netloc = rest.substr(0, netloc_end);
    std::string_view tail = netloc_end == std::string_view::npos ? "" : rest.substr(netloc_end);
    if (const auto at = netloc.rfind('@'); at != std::string_view::npos) {
        netloc = netloc.substr(at + 1);
    }
    ParsedUrl out;
    std::string_view host;
    std::string_view port;
    if (!netloc.empty() && netloc.front() == '[') {
        const auto close = netloc.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        host = netloc.substr(1, close - 1);
        const auto after = netloc.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                return std::nullopt;
            }
            port = after.substr(1);
        }
    } else {
        const auto colon = netloc.rfind(':');
        host = netloc.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = netloc.substr(colon + 1);
        }
    }
    if (host.empty()) {
        return std::nullopt;
    }
    unsigned port_number = 443;
    if (!port.empty()) {
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), port_number);
        if (ec != std::errc() || end != port.data() + port.size() || port_number == 0 ||
            port_number > 65535) {
            return std::nullopt;
        }
    }
    out.host = std::string(host);
    out.port = std::to_string(port_number);
    boost::system::error_code ec;
    net::ip::make_address(out.host, ec);
    out.host_is_ip = !ec;
    const std::string bracketed = host.find(':') != std::string_view::npos
                                      ? "[" + out.host + "]"
                                      : out.host;
    out.host_header = port_number == 443 ? bracketed : bracketed + ":" + out.port;
    tail = tail.substr(0, tail.find('#'));
    out.target = tail.empty() || tail.front() != '/' ? "/" + std::string(tail) : std::string(tail);
    return out;
}

const char* frame_name(websocket::frame_type kind) {
    switch (kind) {
        case websocket::frame_type::ping: return "ping";
        case websocket::frame_type::pong: return "pong";
        case websocket::frame_type::close: return "close";
    }
    return "control";
}

bool connection_lost(const beast::error_code& ec) {
    return ec == net::error::eof || ec == net::error::connection_reset ||
           ec == net::error::broken_pipe || ec == net::error::connection_aborted ||
           ec == ssl::error::stream_truncated || ec == websocket::error::closed;
}

// Close codes by which the service reports its own failure or a restart
// (internal error, service restart, try again later): the feed is not over, so
// the session reconnects as after a lost connection.
bool closed_by_fault(std::uint16_t code) {
    return code >= 1011 && code <= 1013;
}

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(net::io_context& ioc, ssl::context& ctx, const std::optional<ParsedUrl>& url,
            FeedSession::Callbacks& callbacks, const SessionTimings& timings, bool trace)
        : resolver_(ioc),
          ws_(ioc, ctx),
          timer_(ioc),
          url_(url),
          callbacks_(callbacks),
          timings_(timings),
          trace_(trace) {}

    void start() {
        if (!url_) {
            return fail_with(WebSocketUrlException("url is invalid"), "parsing the URL");
        }
        resolver_.async_resolve(url_->host, url_->port,
                                beast::bind_front_handler(&Session::on_resolve, shared_from_this()));
    }

    // Called on the loop's thread when a stop was requested. A host lookup
    // cannot be cancelled; the loop does not wait for it.
    void abort() {
        if (finished_) {
            return;
        }
        finished_ = true;
        ended_by_error_ = false;
        teardown();
    }

    bool finished() const { return finished_; }
    bool opened() const { return opened_; }
    bool ended_by_error() const { return ended_by_error_; }
    bool is_open() const { return opened_ && !finished_; }
    // Whether the server refused the handshake as unavailable (429, 5xx), and
    // the wait it asked for.
    bool unavailable() const { return unavailable_; }
    std::optional<std::chrono::seconds> retry_after() const { return retry_after_; }

    // Starts the close handshake on a connection that is still open.
    bool begin_close() {
        if (!is_open()) {
            return false;
        }
        finished_ = true;
        ended_by_error_ = false;
        timer_.cancel();
        trace("> close 2 code=1000");
        ws_.async_close(websocket::close_code::normal,
                        [self = shared_from_this()](const beast::error_code&) { self->teardown(); });
        return true;
    }

    void teardown() {
        beast::error_code ignored;
        resolver_.cancel();
        timer_.cancel();
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).close();
    }

private:
    void on_resolve(beast::error_code ec, const tcp::resolver::results_type& results) {
        if (ec) {
            return fail(ec, "resolve");
        }
        beast::get_lowest_layer(ws_).expires_after(timings_.connect_timeout);
        beast::get_lowest_layer(ws_).async_connect(
            results, beast::bind_front_handler(&Session::on_connect, shared_from_this()));
    }

    void on_connect(beast::error_code ec, const tcp::endpoint&) {
        if (ec) {
            return fail(ec, "connect");
        }
        SSL* handle = ws_.next_layer().native_handle();
        if (url_->host_is_ip) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), url_->host.c_str());
        } else {
            SSL_set_tlsext_host_name(handle, url_->host.c_str());
            SSL_set1_host(handle, url_->host.c_str());
        }
        beast::get_lowest_layer(ws_).expires_after(timings_.connect_timeout);
        ws_.next_layer().async_handshake(
            ssl::stream_base::client,
            beast::bind_front_handler(&Session::on_ssl_handshake, shared_from_this()));
    }

    void on_ssl_handshake(beast::error_code ec) {
        if (ec) {
            return fail(ec, "ssl handshake");
        }
        beast::get_lowest_layer(ws_).expires_never();
        // Our own timer keeps the deadlines: Beast's would hold the loop open
        // until it expires, even after the socket was closed.
        ws_.set_option(websocket::stream_base::timeout{
            websocket::stream_base::none(), websocket::stream_base::none(), false});
        ws_.set_option(websocket::stream_base::decorator([this](websocket::request_type& req) {
            req.set(bhttp::field::user_agent, "orvane-agent");
            trace_request(req);
        }));
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            last_activity_ = Clock::now();
            trace(std::string("< ") + frame_name(kind) + " " + std::to_string(payload.size()) +
                  (kind == websocket::frame_type::close ? close_text() : " " + std::string(payload)));
        });
        timer_.expires_after(timings_.connect_timeout);
        timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec && !self->opened_) {
                self->fail_with(WebSocketTimeoutException("handshake: timed out"), "handshake");
            }
        });
        ws_.async_handshake(response_, url_->host_header, url_->target,
                            beast::bind_front_handler(&Session::on_handshake, shared_from_this()));
    }

    void on_handshake(beast::error_code ec) {
        if (finished_) {
            return;
        }
        if (response_.result_int() != 0) {
            trace_response();
        }
        if (ec == websocket::error::upgrade_declined) {
            return fail_with(WebSocketBadStatusException(
                                 response_.result_int(),
                                 "Handshake status " + std::to_string(response_.result_int()) +
                                     " " + std::string(response_.reason()),
                                 asked_wait()),
                             "handshake");
        }
        if (ec) {
            return fail(ec, "handshake");
        }
        opened_ = true;
        last_activity_ = last_ping_ = Clock::now();
        callbacks_.on_open();
        arm_timer();
        do_read();
    }

    void do_read() {
        ws_.async_read(buffer_, beast::bind_front_handler(&Session::on_read, shared_from_this()));
    }

    // The wait the refusing answer's Retry-After header asks for: seconds, or an HTTP date.
    std::optional<std::chrono::seconds> asked_wait() const {
        const auto field = response_.find(bhttp::field::retry_after);
        if (field == response_.end()) {
            return std::nullopt;
        }
        const std::string value(field->value());
        if (!value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            // Beyond a day is as good as a day: the caller caps it far lower.
            return value.size() > 5 ? std::chrono::seconds(86400)
                                    : std::chrono::seconds(std::stol(value));
        }
        if (const auto when = http::parse_http_date(value)) {
            return std::max(std::chrono::seconds(0),
                            std::chrono::ceil<std::chrono::seconds>(*when - std::chrono::system_clock::now()));
        }
        return std::nullopt;
    }

    void on_read(beast::error_code ec, std::size_t) {
        if (ec == websocket::error::closed) {
            if (finished_) {
                return;
            }
            if (closed_by_fault(ws_.reason().code)) {
                return fail_with(WebSocketConnectionClosedException(
                                     "The service closed the connection with" + close_text()),
                                 "read");
            }
            finished_ = true;
            ended_by_error_ = false;
            teardown();
            callbacks_.on_close();
            return;
        }
        if (ec) {
            return fail(ec, "read");
        }
        if (finished_) {
            return;
        }
        last_activity_ = Clock::now();
        std::string text = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        trace(std::string("< ") + (ws_.got_text() ? "text " : "binary ") +
              std::to_string(text.size()) + " " + text);
        callbacks_.on_message(std::move(text));
        if (finished_) {
            return;
        }
        do_read();
    }

    milliseconds tick() const {
        const auto shortest = std::min(timings_.ping_interval, timings_.idle_timeout) / 4;
        return std::clamp(shortest, milliseconds(10), milliseconds(1000));
    }

    void arm_timer() {
        timer_.expires_after(tick());
        timer_.async_wait(beast::bind_front_handler(&Session::on_timer, shared_from_this()));
    }

    void on_timer(beast::error_code ec) {
        if (ec || finished_) {
            return;
        }
        const auto now = Clock::now();
        if (now - last_activity_ >= timings_.idle_timeout) {
            const double seconds = static_cast<double>(timings_.idle_timeout.count()) / 1000.0;
            return fail_with(WebSocketTimeoutException(fmt::format(
                                 "No frame or pong from the server for {:g} seconds", seconds)),
                             "waiting for the server");
        }
        if (!ping_in_flight_ && now - last_ping_ >= timings_.ping_interval) {
            ping_in_flight_ = true;
            last_ping_ = now;
            trace("> ping 0");
            ws_.async_ping({}, beast::bind_front_handler(&Session::on_ping, shared_from_this()));
        }
        arm_timer();
    }

    void on_ping(beast::error_code ec) {
        ping_in_flight_ = false;
        if (ec) {
            return fail(ec, "ping");
        }
    }

    void fail(beast::error_code ec, const char* step) {
        if (finished_) {
            return;
        }
        trace(std::string("websocket: ") + step + " failed: " + ec.category().name() + ":" +
              std::to_string(ec.value()) + " " + ec.message());
        const std::string text = std::string(step) + ": " + ec.message();
        if (std::string_view(step) == "resolve") {
            return fail_with(WebSocketAddressException(url_->host + ": " + ec.message()), step);
        }
        if (ec == beast::error::timeout) {
            return fail_with(WebSocketTimeoutException(text), step);
        }
        if (std::string_view(step) == "connect") {
            return fail_with(WebSocketNetworkException(text), step);
        }
        if (std::string_view(step) == "ssl handshake") {
            std::string detail = text;
            const long verify = SSL_get_verify_result(ws_.next_layer().native_handle());
            if (verify != X509_V_OK) {
                detail += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
            }
            return fail_with(WebSocketSSLException(detail), step);
        }
        if (connection_lost(ec)) {
            return fail_with(WebSocketConnectionClosedException("Connection to remote host was lost. (" + text + ")"), step);
        }
        if (ec == websocket::condition::protocol_violation || ec == websocket::condition::handshake_failed) {
            return fail_with(WebSocketProtocolException(text), step);
        }
        fail_with(WebSocketException(text), step);
    }

    void fail_with(const WebSocketException& error, const char*) {
        if (finished_) {
            return;
        }
        finished_ = true;
        ended_by_error_ = true;
        if (const auto* refused = dynamic_cast<const WebSocketBadStatusException*>(&error)) {
            unavailable_ = refused->unavailable();
            retry_after_ = refused->retry_after();
        }
        teardown();
        callbacks_.on_error(error);
        if (opened_) {
            callbacks_.on_close();
        }
    }

    std::string close_text() const {
        const auto& reason = ws_.reason();
        return " code=" + std::to_string(reason.code) +
               (reason.reason.empty() ? "" : " reason=" + std::string(reason.reason.c_str()));
    }

    void trace(const std::string& line) const {
        if (trace_) {
            write_trace_line(line);
        }
    }

    template <class Message>
    void trace_block(const char* title, const std::string& start_line, const Message& message) const {
        if (!trace_) {
            return;
        }
        std::string text = std::string("--- ") + title + " ---\n" + start_line + "\n";
        for (const auto& field : message.base()) {
            text += std::string(field.name_string()) + ": " + std::string(field.value()) + "\n";
        }
        text += "-----------------------\n";
        write_trace(text);
    }

    void trace_request(const websocket::request_type& req) const {
        trace_block("request header",
                    std::string(req.method_string()) + " " + std::string(req.target()) + " HTTP/1.1",
                    req);
    }

    void trace_response() const {
        trace_block("response header",
                    "HTTP/1.1 " + std::to_string(response_.result_int()) + " " +
                        std::string(response_.reason()),
                    response_);
    }

    tcp::resolver resolver_;
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
    net::steady_timer timer_;
    beast::flat_buffer buffer_;
    websocket::response_type response_;
    const std::optional<ParsedUrl>& url_;
    FeedSession::Callbacks& callbacks_;
    const SessionTimings& timings_;
    const bool trace_;
    Clock::time_point last_activity_{};
    Clock::time_point last_ping_{};
    bool ping_in_flight_ = false;
    bool opened_ = false;
    bool finished_ = false;
    bool ended_by_error_ = false;
    bool unavailable_ = false;
    std::optional<std::chrono::seconds> retry_after_;
};

// The wait before reconnecting after `failures` attempts in a row that did not
// open a session: none after the first, then doubling from backoff_first, with
// jitter, never above backoff_max.
milliseconds backoff_delay(int failures, const SessionTimings& timings, std::mt19937& rng) {
    if (failures <= 0) {
        return milliseconds(0);
    }
    double base = static_cast<double>(timings.backoff_first.count());
    const double cap = static_cast<double>(timings.backoff_max.count());
    for (int i = 1; i < failures && base < cap; ++i) {
        base *= 2;
    }
    base = std::min(base, cap);
    std::uniform_real_distribution<double> jitter(0.8, 1.2);
    return milliseconds(static_cast<long long>(std::min(cap, base * jitter(rng))));
}

}  // namespace

struct FeedSession::Impl {
    Impl(std::string url_text, Callbacks cbs, SessionTimings t)
        : url(parse_wss_url(url_text)), callbacks(std::move(cbs)), timings(t) {
        ctx.set_default_verify_paths();
        ctx.set_verify_mode(ssl::verify_peer);
        session_callbacks = callbacks;
        session_callbacks.on_open = [this] {
            callbacks.on_open();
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
        session = std::make_shared<Session>(ioc, ctx, url, session_callbacks, timings, trace);
        session->start();
        run_until(stop, [this] { return session->finished(); });
        session->abort();
        // Lets the cancelled operations of this attempt finish.
        ioc.poll();
        return session->ended_by_error();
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
        heartbeat_timer.expires_after(timings.heartbeat_interval);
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
    ssl::context ctx{ssl::context::tls_client};
    std::optional<ParsedUrl> url;
    Callbacks callbacks;
    Callbacks session_callbacks;  // callbacks, with the open also reported
    SessionTimings timings;
    bool trace = false;
    status::AgentStatusReporter* status = nullptr;
    std::shared_ptr<Session> session;
};

FeedSession::FeedSession(std::string url, Callbacks callbacks, SessionTimings timings)
    : impl_(std::make_unique<Impl>(std::move(url), std::move(callbacks), timings)) {}

FeedSession::~FeedSession() = default;

void FeedSession::enable_trace() {
    impl_->trace = true;
}

void FeedSession::report_to(status::AgentStatusReporter* status) {
    impl_->status = status;
}

FeedSession::End FeedSession::run(const std::stop_token& stop) {
    auto& log = logger();
    Impl& impl = *impl_;
    std::mt19937 rng(std::random_device{}());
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

    int failures = 0;  // attempts in a row that did not open a session
    int attempt = 1;   // since the feed was last open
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
        const Session& last = *impl.session;
        // An unavailable service was already reported as such: it is no error of ours.
        if (!last.unavailable()) {
            log.error("An error has occurred. Reconnecting...");
        }
        if (last.opened()) {
            failures = 0;
            attempt = 1;
        }
        ++attempt;
        auto wait = backoff_delay(failures++, impl.timings, rng);
        if (last.unavailable() && last.retry_after()) {
            wait = std::min<milliseconds>(std::max<milliseconds>(wait, *last.retry_after()),
                                          impl.timings.backoff_max);
        }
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
    if (!impl_->session) {
        return;
    }
    ioc.restart();
    if (impl_->session->begin_close()) {
        ioc.run_for(std::chrono::milliseconds(500));
    }
    impl_->session->teardown();
    // Lets the cancelled operations finish so that nothing refers to the session.
    ioc.restart();
    ioc.run_for(std::chrono::milliseconds(200));
    impl_->session.reset();
}

}  // namespace orvane::wss_interface
