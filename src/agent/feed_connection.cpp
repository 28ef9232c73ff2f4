/*
 * Carries one attempt through a chain of asynchronous steps: host lookup, TCP connect, TLS
 * handshake, websocket handshake, then a loop of reads beside a repeating timer that sends pings
 * and checks for silence. Each step's completion handler starts the next one and holds a shared
 * pointer that keeps the object alive. Errors meet in fail, which picks a cause, and fail_with,
 * which reports it. finished_ marks the end and is set before the socket is torn down, so that the
 * operations this cancels are not reported as new errors.
 */
#include "feed_connection.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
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
using Step = FeedConnection::Step;
using Cause = FeedError::Cause;

const char* step_name(Step step) {
    switch (step) {
        case Step::resolve: return "resolve";
        case Step::connect: return "connect";
        case Step::tls_handshake: return "ssl handshake";
        case Step::handshake: return "handshake";
        case Step::read: return "read";
        case Step::ping: return "ping";
    }
    return "feed";
}

const char* frame_name(websocket::frame_type kind) {
    switch (kind) {
        case websocket::frame_type::ping: return "ping";
        case websocket::frame_type::pong: return "pong";
        case websocket::frame_type::close: return "close";
    }
    return "control";
}

// stream_truncated belongs here: the peer dropped the TCP connection without ending TLS properly,
// which for the feed is just another lost connection.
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

// Requests and responses are different Beast types that share the field list behind base(). Their
// start lines differ, so the caller builds that part.
template <class Message>
std::string header_block(const char* title, const std::string& start_line, const Message& message) {
    std::string text = std::string("--- ") + title + " ---\n" + start_line + "\n";
    for (const auto& field : message.base()) {
        text += std::string(field.name_string()) + ": " + std::string(field.value()) + "\n";
    }
    return text + "-----------------------\n";
}

}  // namespace

FeedConnection::FeedConnection(net::io_context& ioc, ssl::context& ctx, ConnectionSettings settings)
    : resolver_(ioc), ws_(ioc, ctx), timer_(ioc), settings_(std::move(settings)) {
    // Messages over the limit are counted and dropped by on_read, which
    // Beast's own limit would not allow: it fails the connection instead.
    ws_.read_message_max(0);
}

// The object must already be owned by a shared_ptr, as the handlers call shared_from_this. With an
// unusable URL on_error is called from within start(), before the loop has run anything.
void FeedConnection::start() {
    if (!settings_.url) {
        return fail_with(FeedError(Cause::url, "url is invalid"));
    }
    resolver_.async_resolve(settings_.url->host, settings_.url->port,
                            beast::bind_front_handler(&FeedConnection::on_resolve, shared_from_this()));
}

void FeedConnection::abort() {
    // The session calls abort() after each attempt, including one that has already ended; its
    // recorded outcome must then stay as it is.
    if (finished_) {
        return;
    }
    finished_ = true;
    ended_by_error_ = false;
    teardown();
}

bool FeedConnection::begin_close() {
    if (!is_open()) {
        return false;
    }
    // Set before the close is sent, so that the pending read, which ends with an error once the
    // connection closes, reports neither an error nor on_close. The caller has to keep running the
    // loop for the close handshake to proceed; teardown follows whether it succeeds or not.
    finished_ = true;
    ended_by_error_ = false;
    timer_.cancel();
    trace("> close 2 code=1000");
    ws_.async_close(websocket::close_code::normal,
                    [self = shared_from_this()](const beast::error_code&) { self->teardown(); });
    return true;
}

// Does not set finished_ itself: an attempt still in progress must be marked first, or its
// cancelled operations would reach fail as errors. The shutdown error is ignored because the
// socket may not be connected.
void FeedConnection::teardown() {
    beast::error_code ignored;
    resolver_.cancel();
    timer_.cancel();
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
}

void FeedConnection::on_resolve(beast::error_code ec, const tcp::resolver::results_type& results) {
    if (ec) {
        return fail(ec, Step::resolve);
    }
    // This limit covers the TCP connect alone. The TLS and websocket handshakes each get a fresh
    // one, so with a limit of 10 s the three steps may take almost 30 s together.
    beast::get_lowest_layer(ws_).expires_after(settings_.timings.connect_timeout);
    beast::get_lowest_layer(ws_).async_connect(
        results, beast::bind_front_handler(&FeedConnection::on_connect, shared_from_this()));
}

void FeedConnection::on_connect(beast::error_code ec, const tcp::endpoint&) {
    if (ec) {
        return fail(ec, Step::connect);
    }
    SSL* handle = ws_.next_layer().native_handle();
    const std::string& host = settings_.url->host;
    // The expected name or address must be set before the handshake, when OpenSSL compares it with
    // the certificate; otherwise a valid certificate for another host would pass. A literal
    // address is not sent as a server name, since SNI carries host names only.
    if (settings_.url->host_is_ip) {
        // The certificate holds the address without an IPv6 zone.
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), host.substr(0, host.find('%')).c_str());
    } else {
        SSL_set_tlsext_host_name(handle, host.c_str());
        SSL_set1_host(handle, host.c_str());
    }
    beast::get_lowest_layer(ws_).expires_after(settings_.timings.connect_timeout);
    ws_.next_layer().async_handshake(
        ssl::stream_base::client,
        beast::bind_front_handler(&FeedConnection::on_tls_handshake, shared_from_this()));
}

void FeedConnection::on_tls_handshake(beast::error_code ec) {
    if (ec) {
        return fail(ec, Step::tls_handshake);
    }
    // The limit set for the TLS step would otherwise keep running and cut off the open feed.
    beast::get_lowest_layer(ws_).expires_never();
    // Our own timer keeps the deadlines: Beast's would hold the loop open
    // until it expires, even after the socket was closed.
    ws_.set_option(websocket::stream_base::timeout{
        websocket::stream_base::none(), websocket::stream_base::none(), false});
    // The decorator and the control callback are stored inside ws_, a member, so they capture
    // plain this. A shared pointer there would make the object own itself and never be freed.
    ws_.set_option(websocket::stream_base::decorator([this](websocket::request_type& req) {
        req.set(bhttp::field::user_agent, "orvane-agent");
        trace_request(req);
    }));
    // Beast calls this while a read is in progress. Stamping the time here lets a pong count as
    // activity, so a feed without messages stays open as long as its pings are answered.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
        last_activity_ = Clock::now();
        trace(std::string("< ") + frame_name(kind) + " " + std::to_string(payload.size()) +
              (kind == websocket::frame_type::close ? close_text() : " " + std::string(payload)));
    });
    timer_.expires_after(settings_.timings.connect_timeout);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
        // On success arm_timer sets the same timer anew, which cancels this wait. An expiry
        // already queued at that moment arrives without an error, and opened_ then stops it from
        // ending a good connection.
        if (!ec && !self->opened_) {
            self->fail_with(FeedError(Cause::timeout, "handshake: timed out"));
        }
    });
    // response_ is a member because it must outlive this call: Beast fills it during the
    // handshake, and refusal reads it afterwards.
    ws_.async_handshake(response_, settings_.url->host_header, settings_.url->target,
                        beast::bind_front_handler(&FeedConnection::on_handshake, shared_from_this()));
}

void FeedConnection::on_handshake(beast::error_code ec) {
    if (finished_) {
        return;
    }
    if (response_.result_int() != 0) {
        trace_response();
    }
    // Checked before other errors because here the server did answer, and its status and
    // Retry-After decide how the session waits. A 503 with the reason "Service Unavailable" gives
    // "Handshake status 503 Service Unavailable".
    if (ec == websocket::error::upgrade_declined) {
        return fail_with(refusal());
    }
    if (ec) {
        return fail(ec, Step::handshake);
    }
    opened_ = true;
    // Both times start at the opening; left at their initial values, they could make the first
    // timer tick see a long silence or an overdue ping.
    last_activity_ = last_ping_ = Clock::now();
    // Called before the first read is started, so on_open comes ahead of any on_message.
    settings_.callbacks.on_open();
    arm_timer();
    do_read();
}

// The server's refusing answer, with the wait its Retry-After header asks for.
FeedError FeedConnection::refusal() const {
    const auto field = response_.find(bhttp::field::retry_after);
    const auto asked = field == response_.end()
                           ? std::nullopt
                           : http::parse_retry_after(std::string_view(field->value().data(), field->value().size()));
    const int status = static_cast<int>(response_.result_int());
    return FeedError(status, "Handshake status " + std::to_string(status) + " " + std::string(response_.reason()),
                     asked);
}

// One read is pending at a time, since on_read starts the next. The limit of 0 leaves the size of
// a piece to Beast.
void FeedConnection::do_read() {
    // Piece by piece, so that a message over the limit can be dropped as it comes.
    ws_.async_read_some(buffer_, 0, beast::bind_front_handler(&FeedConnection::on_read, shared_from_this()));
}

void FeedConnection::on_read(beast::error_code ec, std::size_t bytes) {
    if (ec == websocket::error::closed) {
        if (finished_) {
            return;
        }
        // The code decides whether the session goes on: 1012 becomes an error and leads to a new
        // attempt, while 1000 takes the path below, which calls on_close without on_error and
        // makes FeedSession::run return.
        if (closed_by_fault(ws_.reason().code)) {
            return fail_with(FeedError(Cause::lost, "The service closed the connection with" + close_text()));
        }
        finished_ = true;
        ended_by_error_ = false;
        teardown();
        settings_.callbacks.on_close();
        return;
    }
    if (ec) {
        return fail(ec, Step::read);
    }
    if (finished_) {
        return;
    }
    last_activity_ = Clock::now();
    message_size_ += bytes;
    // The count keeps growing while the buffer is emptied after each further piece. Memory thus
    // stays bounded, and on_message_done still learns the full size of the message it refuses.
    if (message_size_ > MESSAGE_LIMIT) {
        buffer_.clear();
    }
    if (ws_.is_message_done()) {
        on_message_done();
        // The on_message callback may have ended this connection, in which case no further read
        // may start.
        if (finished_) {
            return;
        }
    }
    do_read();
}

void FeedConnection::on_message_done() {
    const char* kind = ws_.got_text() ? "text " : "binary ";
    const auto size = message_size_;
    // Reset before either way out, so a refused message does not count against the next one.
    message_size_ = 0;
    if (size > MESSAGE_LIMIT) {
        trace(std::string("< ") + kind + std::to_string(size) + " (dropped: over the limit)");
        logger().error(fmt::format("A feed message of {} bytes was refused: the limit is {} bytes. "
                                   "It is dropped and the feed is read on",
                                   size, MESSAGE_LIMIT));
        return;
    }
    std::string text = beast::buffers_to_string(buffer_.data());
    buffer_.clear();
    trace(std::string("< ") + kind + std::to_string(text.size()) + " " + text);
    settings_.callbacks.on_message(std::move(text));
}

void FeedConnection::arm_timer() {
    const auto& timings = settings_.timings;
    // Checks four times within the shorter of the two periods, but at least 10 ms and at most 1 s
    // apart. Periods of 30 s and 60 s give 7.5 s, cut to 1 s; 200 ms and 1 s give 50 ms. A
    // deadline is noticed about one tick late at worst.
    const auto tick = std::clamp(std::min(timings.ping_interval, timings.idle_timeout) / 4, milliseconds(10),
                                 milliseconds(1000));
    timer_.expires_after(tick);
    timer_.async_wait(beast::bind_front_handler(&FeedConnection::on_timer, shared_from_this()));
}

void FeedConnection::on_timer(beast::error_code ec) {
    if (ec || finished_) {
        return;
    }
    const auto& timings = settings_.timings;
    const auto now = Clock::now();
    // idle_timeout has to be longer than ping_interval: with 20 s against 30 s, a quiet feed would
    // be ended before its first ping.
    if (now - last_activity_ >= timings.idle_timeout) {
        const double seconds = static_cast<double>(timings.idle_timeout.count()) / 1000.0;
        return fail_with(FeedError(
            Cause::timeout, fmt::format("No frame or pong from the server for {:g} seconds", seconds)));
    }
    // Beast allows one outstanding ping write at a time. The flag clears when the ping has been
    // written, not when the pong arrives; a missing pong shows up as silence above.
    if (!ping_in_flight_ && now - last_ping_ >= timings.ping_interval) {
        ping_in_flight_ = true;
        last_ping_ = now;
        trace("> ping 0");
        ws_.async_ping({}, [self = shared_from_this()](beast::error_code ec) {
            self->ping_in_flight_ = false;
            if (ec) {
                self->fail(ec, Step::ping);
            }
        });
    }
    arm_timer();
}

// The order of the tests matters, as one error can fit several. A lookup error names the host, and
// a timeout is taken before the connect and TLS steps, so a connect that ran out of time is
// reported as a timeout and not as a network error.
void FeedConnection::fail(beast::error_code ec, Step step) {
    if (finished_) {
        return;
    }
    const char* name = step_name(step);
    trace(std::string("websocket: ") + name + " failed: " + ec.category().name() + ":" +
          std::to_string(ec.value()) + " " + ec.message());
    const std::string text = std::string(name) + ": " + ec.message();
    if (step == Step::resolve) {
        return fail_with(FeedError(Cause::address, settings_.url->host + ": " + ec.message()));
    }
    if (ec == beast::error::timeout) {
        return fail_with(FeedError(Cause::timeout, text));
    }
    if (step == Step::connect) {
        return fail_with(FeedError(Cause::network, text));
    }
    if (step == Step::tls_handshake) {
        std::string detail = text;
        // The handshake error says only that verification failed; this result adds the reason,
        // such as an expired certificate.
        const long verify = SSL_get_verify_result(ws_.next_layer().native_handle());
        if (verify != X509_V_OK) {
            detail += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
        }
        return fail_with(FeedError(Cause::tls, detail));
    }
    if (connection_lost(ec)) {
        return fail_with(FeedError(Cause::lost, "Connection to remote host was lost. (" + text + ")"));
    }
    if (ec == websocket::condition::protocol_violation || ec == websocket::condition::handshake_failed) {
        return fail_with(FeedError(Cause::protocol, text));
    }
    fail_with(FeedError(Cause::other, text));
}

// The first error wins, and later calls do nothing. The outcome is stored and the socket closed
// before the callbacks run, so they see a finished connection. on_close follows on_error only if
// the feed had opened, pairing it with on_open.
void FeedConnection::fail_with(const FeedError& error) {
    if (finished_) {
        return;
    }
    finished_ = true;
    ended_by_error_ = true;
    unavailable_ = error.unavailable();
    retry_after_ = error.retry_after();
    teardown();
    settings_.callbacks.on_error(error);
    if (opened_) {
        settings_.callbacks.on_close();
    }
}

// Begins with a space so that callers can append it directly: " code=1000", or " code=1000
// reason=bye" when the peer gave a reason.
std::string FeedConnection::close_text() const {
    const auto& reason = ws_.reason();
    return " code=" + std::to_string(reason.code) +
           (reason.reason.empty() ? "" : " reason=" + std::string(reason.reason.c_str()));
}

// The switch comes from this attempt's own copy of the settings, so turning the trace on in the
// session takes effect with the next attempt.
void FeedConnection::trace(const std::string& line) const {
    if (settings_.trace) {
        write_trace_line(line);
    }
}

void FeedConnection::trace_request(const websocket::request_type& req) const {
    if (settings_.trace) {
        write_trace(header_block(
            "request header", std::string(req.method_string()) + " " + std::string(req.target()) + " HTTP/1.1",
            req));
    }
}

void FeedConnection::trace_response() const {
    if (settings_.trace) {
        write_trace(header_block(
            "response header",
            "HTTP/1.1 " + std::to_string(response_.result_int()) + " " + std::string(response_.reason()),
            response_));
    }
}

}  // namespace orvane::wss_interface
