/*
 * Runs a secure WebSocket client on a Boost.Beast event loop owned by the client. run_forever
 * creates one Session per call and drives it through lookup, connect, TLS handshake, upgrade and
 * then a read loop, with a timer for pings and deadlines beside it. The session reports through
 * the shared callbacks, and its finished_ flag makes the first ending win over whatever handlers
 * still arrive. The session stays after the loop returns, so that last_session_opened can be
 * asked, until close() or the next run_forever replaces it.
 */
#include "ws_client.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <optional>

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

// The space and control characters would split or end the request line; bytes from 0x80 up pass.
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
    // The last @ ends the user info, so an earlier one may be part of it. The user info is dropped
    // and not sent.
    if (const auto at = netloc.rfind('@'); at != std::string_view::npos) {
        netloc = netloc.substr(at + 1);
    }
    ParsedUrl out;
    std::string_view host;
    std::string_view port;
    // An IPv6 address has colons of its own, so its brackets mark where it ends: "[::1]:8443"
    // gives host ::1 and port 8443. After the bracket, nothing but a port may follow.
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
    // Stays 443 when the port is absent or empty, as in "host:". A number too large for unsigned
    // fails in from_chars, one above 65535 in the range check.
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
    // The default port is left out of the header: "h.example" for 443, "h.example:8443" otherwise.
    out.host_header = port_number == 443 ? bracketed : bracketed + ":" + out.port;
    // The fragment is for the client's side and not sent. What is left must start with a slash: ""
    // becomes "/", and "?a=1" becomes "/?a=1".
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
    // Reached by a value outside the enum's three.
    return "control";
}

// stream_truncated means that the peer dropped the TCP connection without ending TLS first, which
// counts as a lost connection here.
bool connection_lost(const beast::error_code& ec) {
    return ec == net::error::eof || ec == net::error::connection_reset ||
           ec == net::error::broken_pipe || ec == net::error::connection_aborted ||
           ec == ssl::error::stream_truncated || ec == websocket::error::closed;
}

// One connection attempt and the session that follows from it. It has to be owned by a shared_ptr:
// pending operations hold shared_from_this(), which keeps the session and its buffers alive until
// their handlers have run. There is no lock, so its methods belong on the thread that runs the
// loop. Whatever ends the session sets finished_ before teardown(), and handlers that complete
// afterwards see the flag and do nothing more.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(net::io_context& ioc, ssl::context& ctx, const std::optional<ParsedUrl>& url,
            WebSocketClient::Callbacks& callbacks, const SessionTimings& timings,
            const std::optional<Masker>& masker)
        : ioc_(ioc),
          resolver_(ioc),
          ws_(ioc, ctx),
          timer_(ioc),
          url_(url),
          callbacks_(callbacks),
          timings_(timings),
          masker_(masker) {}

    void start() {
        if (!url_) {
            // The bad URL is reported through on_error like other failures. Nothing is pending
            // then, so the loop returns at once.
            return fail_with(WebSocketUrlException("url is invalid"), "parsing the URL");
        }
        resolver_.async_resolve(url_->host, url_->port,
                                beast::bind_front_handler(&Session::on_resolve, shared_from_this()));
    }

    // Called on the loop's thread when a stop was requested.
    void abort() {
        if (finished_) {
            return;
        }
        // A requested stop is not an error and runs no callback; run_forever returns false for it.
        finished_ = true;
        ended_by_error_ = false;
        teardown();
        // A host lookup cannot be cancelled; the loop need not wait for it.
        ioc_.stop();
    }

    bool opened() const { return opened_; }
    bool ended_by_error() const { return ended_by_error_; }
    bool is_open() const { return opened_ && !finished_; }

    void send(std::string text, std::function<void()> on_sent) {
        if (!is_open()) {
            throw WebSocketConnectionClosedException("socket is already closed.");
        }
        // The entry stays at the front of the queue until its write completes. With one entry
        // after the push nothing was queued before, so the write starts here; otherwise on_write
        // gets to it.
        outbox_.push_back({std::move(text), std::move(on_sent)});
        if (outbox_.size() == 1) {
            do_write();
        }
    }

    // Starts the close handshake on a connection that is still open.
    bool begin_close() {
        if (!is_open()) {
            return false;
        }
        // Set before the handshake starts, so that the pending read ends quietly and on_close is
        // not called for a close from this side. The 2 in the trace line is the size of the close
        // code.
        finished_ = true;
        ended_by_error_ = false;
        timer_.cancel();
        trace("> close 2 code=1000");
        ws_.async_close(websocket::close_code::normal,
                        [self = shared_from_this()](const beast::error_code&) { self->teardown(); });
        return true;
    }

    // May run more than once, as it does when close() follows begin_close(), so shutdown errors on
    // a socket that is already closed are ignored. The cancelled operations still deliver their
    // handlers, which needs further turns of the loop.
    void teardown() {
        beast::error_code ignored;
        resolver_.cancel();
        timer_.cancel();
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).close();
    }

private:
    struct Outgoing {
        std::string text;
        std::function<void()> on_sent;
    };

    void on_resolve(beast::error_code ec, const tcp::resolver::results_type& results) {
        if (ec) {
            return fail(ec, "resolve");
        }
        // Covers the attempts on the whole list of addresses, not each one. The TLS handshake and
        // the upgrade get the same time anew: with 10 s, the three steps may take up to 30 s after
        // the lookup.
        beast::get_lowest_layer(ws_).expires_after(timings_.connect_timeout);
        beast::get_lowest_layer(ws_).async_connect(
            results, beast::bind_front_handler(&Session::on_connect, shared_from_this()));
    }

    void on_connect(beast::error_code ec, const tcp::endpoint&) {
        if (ec) {
            return fail(ec, "connect");
        }
        // verify_peer checks the certificate's chain; these calls tie it to the host in the URL as
        // well. Without them a valid certificate for some other host would pass. An address is
        // matched as an IP and sent without SNI, which carries host names alone.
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
        // The TLS deadline is still set on the stream and would cut off the open session when it
        // ran out.
        beast::get_lowest_layer(ws_).expires_never();
        // Our own timer keeps the deadlines: Beast's would hold the loop open
        // until it expires, even after the socket was closed.
        ws_.set_option(websocket::stream_base::timeout{
            websocket::stream_base::none(), websocket::stream_base::none(), false});
        // This and the control callback capture a plain `this`: ws_ stores them, and a shared_ptr
        // there would keep the session alive through its own member.
        ws_.set_option(websocket::stream_base::decorator([this](websocket::request_type& req) {
            req.set(bhttp::field::user_agent, "orvane-agent");
            trace_request(req);
        }));
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            // Pings, pongs and close frames do not reach on_read, so they are counted as activity
            // here. This is what lets a feed without messages stay open on pongs.
            last_activity_ = Clock::now();
            trace(std::string("< ") + frame_name(kind) + " " + std::to_string(payload.size()) +
                  (kind == websocket::frame_type::close ? close_text() : " " + std::string(payload)));
        });
        timer_.expires_after(timings_.connect_timeout);
        timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            // on_handshake re-arms timer_, which cancels this wait. A wait that had already
            // expired still arrives without an error, and opened_ tells that it is out of date.
            if (!ec && !self->opened_) {
                self->fail_with(WebSocketTimeoutException("handshake: timed out"), "handshake");
            }
        });
        ws_.async_handshake(response_, url_->host_header, url_->target,
                            beast::bind_front_handler(&Session::on_handshake, shared_from_this()));
    }

    void on_handshake(beast::error_code ec) {
        // The deadline or a stop may have ended the session while the upgrade was pending.
        if (finished_) {
            return;
        }
        if (response_.result_int() != 0) {
            trace_response();
        }
        // Taken out before the general case so that the HTTP status travels with the exception,
        // for example 503 with "Handshake status 503 Service Unavailable".
        if (ec == websocket::error::upgrade_declined) {
            return fail_with(WebSocketBadStatusException(
                                 response_.result_int(),
                                 "Handshake status " + std::to_string(response_.result_int()) +
                                     " " + std::string(response_.reason())),
                             "handshake");
        }
        if (ec) {
            return fail(ec, "handshake");
        }
        // Set before on_open, so that the callback can already send. Reading starts after it
        // returns, so no message comes ahead of it.
        opened_ = true;
        // Both start now: left at the clock's zero point, they could trip the idle check on the
        // first tick.
        last_activity_ = last_ping_ = Clock::now();
        callbacks_.on_open();
        arm_timer();
        do_read();
    }

    void do_read() {
        ws_.async_read(buffer_, beast::bind_front_handler(&Session::on_read, shared_from_this()));
    }

    void on_read(beast::error_code ec, std::size_t) {
        // A completed close handshake is an orderly end: on_close runs without on_error, and
        // run_forever returns false. It is tested before the general error, which connection_lost
        // would turn into a lost connection.
        if (ec == websocket::error::closed) {
            if (finished_) {
                return;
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
        std::string text = beast::buffers_to_string(buffer_.data());
        // async_read appends to the buffer, so the next message would otherwise begin with this
        // one.
        buffer_.consume(buffer_.size());
        trace(std::string("< ") + (ws_.got_text() ? "text " : "binary ") +
              std::to_string(text.size()) + " " + text);
        try {
            callbacks_.on_message(text);
        } catch (const std::exception& e) {
            // An exception from the message callback is reported but does not end the session;
            // reading goes on with the next message.
            callbacks_.on_error(e);
        }
        if (finished_) {
            return;
        }
        // The feed was not read while the message was handled: idle time starts now.
        last_activity_ = Clock::now();
        do_read();
    }

    void do_write() {
        const auto& next = outbox_.front();
        trace("> text " + std::to_string(next.text.size()) + " " + next.text);
        ws_.text(true);
        // The buffer points into the queue's front entry and copies nothing, so that entry must
        // stay in place until on_write. Adding to the back of a deque does not move it.
        ws_.async_write(net::buffer(next.text),
                        beast::bind_front_handler(&Session::on_write, shared_from_this()));
    }

    void on_write(beast::error_code ec, std::size_t) {
        if (ec) {
            // Entries still queued stay there, and their on_sent is not called.
            return fail(ec, "write");
        }
        auto done = std::move(outbox_.front());
        outbox_.pop_front();
        if (done.on_sent) {
            done.on_sent();
        }
        if (!outbox_.empty() && !finished_) {
            do_write();
        }
    }

    // A quarter of the shorter limit, kept from 10 ms to 1 s. Limits of 20 s and 60 s give 5 s,
    // cut to 1 s; 200 ms and 1 s give 50 ms. A deadline is noticed about one tick late at most.
    milliseconds tick() const {
        const auto shortest = std::min(timings_.ping_interval, timings_.idle_timeout) / 4;
        return std::clamp(shortest, milliseconds(10), milliseconds(1000));
    }

    void arm_timer() {
        // Setting a new expiry cancels the wait still pending on timer_, which on the first call
        // is the upgrade deadline.
        timer_.expires_after(tick());
        timer_.async_wait(beast::bind_front_handler(&Session::on_timer, shared_from_this()));
    }

    void on_timer(beast::error_code ec) {
        // A cancelled wait arrives with an error; returning here without re-arming ends the
        // ticking.
        if (ec || finished_) {
            return;
        }
        const auto now = Clock::now();
        // idle_timeout must be longer than ping_interval: a silent feed is otherwise given up
        // before its first ping. With 20 s and 60 s, a ping goes out after 20 s and its pong
        // starts the idle time anew.
        if (now - last_activity_ >= timings_.idle_timeout) {
            const double seconds = static_cast<double>(timings_.idle_timeout.count()) / 1000.0;
            return fail_with(WebSocketTimeoutException(fmt::format(
                                 "No frame or pong from the server for {:g} seconds", seconds)),
                             "waiting for the server");
        }
        // Beast allows one ping at a time, so the next waits for on_ping even when the interval
        // has passed. The interval counts from the start of the last ping.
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

    // Turns an error code into the exception type for on_error. The order decides: a timeout is
    // tested before the connect step, so a slow connect is a timeout and not a network error, and
    // a connection cut during the TLS handshake is an SSL error and not a lost connection.
    void fail(beast::error_code ec, const char* step) {
        // Keeps the aborted operations of an ended session out of the trace.
        if (finished_) {
            return;
        }
        trace(std::string("websocket: ") + step + " failed: " + ec.category().name() + ":" +
              std::to_string(ec.value()) + " " + ec.message());
        const std::string text = std::string(step) + ": " + ec.message();
        // Compared as text: `step` is a plain pointer, and == on it would compare addresses.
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
            // The error code says just that verification failed; this result adds the reason, such
            // as an expired certificate.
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

    // Ends the session with an error, once. The state is set and the connection closed before the
    // callbacks run, so a send() from on_error already throws. on_close follows on_error just for
    // a session that had opened; a refused upgrade gives on_error alone.
    void fail_with(const WebSocketException& error, const char*) {
        if (finished_) {
            return;
        }
        finished_ = true;
        ended_by_error_ = true;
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
        if (masker_) {
            // Masked before the escape, so that the masker sees the text as it was sent or
            // received. Without a masker nothing is traced.
            write_trace(one_line(masker_->apply(line)));
        }
    }

    template <class Message>
    void trace_block(const char* title, const std::string& start_line, const Message& message) const {
        if (!masker_) {
            return;
        }
        // Built as one text and written with one call, so that other threads' trace lines do not
        // land inside the block. Its line breaks are meant to stay, so it skips one_line.
        std::string text = std::string("--- ") + title + " ---\n" + start_line + "\n";
        for (const auto& field : message.base()) {
            text += std::string(field.name_string()) + ": " + std::string(field.value()) + "\n";
        }
        text += "-----------------------\n";
        write_trace(masker_->apply(text));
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

    net::io_context& ioc_;
    tcp::resolver resolver_;
    // WebSocket over TLS over TCP: next_layer() is the TLS stream, get_lowest_layer() the TCP
    // stream with its deadlines.
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
    net::steady_timer timer_;
    beast::flat_buffer buffer_;
    websocket::response_type response_;
    std::deque<Outgoing> outbox_;
    // These four refer to members of Impl, which has to outlive the session.
    const std::optional<ParsedUrl>& url_;
    WebSocketClient::Callbacks& callbacks_;
    const SessionTimings& timings_;
    const std::optional<Masker>& masker_;
    Clock::time_point last_activity_{};
    Clock::time_point last_ping_{};
    bool ping_in_flight_ = false;
    bool opened_ = false;
    bool finished_ = false;
    bool ended_by_error_ = false;
};

}  // namespace

// Holds what lasts from one session to the next. Members are destroyed in reverse order, so the
// session pointer is released before the settings it refers to, and the loop goes last.
struct WebSocketClient::Impl {
    Impl(std::string url_text, Callbacks cbs, SessionTimings t)
        : url(parse_wss_url(url_text)), callbacks(std::move(cbs)), timings(t) {
        // Trusts the system's certificate authorities; with verify_peer the TLS handshake fails
        // when the chain does not lead to one of them.
        ctx.set_default_verify_paths();
        ctx.set_verify_mode(ssl::verify_peer);
    }

    net::io_context ioc;
    ssl::context ctx{ssl::context::tls_client};
    std::optional<ParsedUrl> url;
    Callbacks callbacks;
    SessionTimings timings;
    std::optional<Masker> masker;
    std::shared_ptr<Session> session;
};

WebSocketClient::WebSocketClient(std::string url, Callbacks callbacks, SessionTimings timings)
    : impl_(std::make_unique<Impl>(std::move(url), std::move(callbacks), timings)) {}

WebSocketClient::~WebSocketClient() = default;

void WebSocketClient::enable_trace(Masker masker) {
    impl_->masker = std::move(masker);
}

// Blocks until the session ends and returns whether an error ended it. An orderly close by the
// server and a requested stop both give false.
bool WebSocketClient::run_forever(const std::stop_token& stop) {
    if (stop.stop_requested()) {
        return false;
    }
    auto& ioc = impl_->ioc;
    impl_->session = std::make_shared<Session>(ioc, impl_->ctx, impl_->url, impl_->callbacks,
                                               impl_->timings, impl_->masker);
    // A loop that has run out of work or was stopped returns from run() at once until it is
    // restarted.
    ioc.restart();
    std::weak_ptr<Session> weak = impl_->session;
    // The stop may be requested on another thread, so the abort is posted to the loop's thread. A
    // request made since the check above runs this callback right here, and run() then finds the
    // abort queued. The weak pointer keeps a queued abort from prolonging the session's life.
    std::stop_callback on_stop(stop, [&ioc, weak] {
        net::post(ioc, [weak] {
            if (auto session = weak.lock()) {
                session->abort();
            }
        });
    });
    impl_->session->start();
    ioc.run();
    return impl_->session->ended_by_error();
}

// Has to be asked before close(), which drops the session and makes this false.
bool WebSocketClient::last_session_opened() const {
    return impl_->session && impl_->session->opened();
}

// Takes up to about 700 ms: 500 for the close handshake and 200 for the cancelled handlers. Asio
// forbids restart() while a run() is active, so call this after run_forever has ended.
void WebSocketClient::close() {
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

void WebSocketClient::send(std::string text, std::function<void()> on_sent) {
    if (!impl_->session) {
        throw WebSocketConnectionClosedException("socket is already closed.");
    }
    impl_->session->send(std::move(text), std::move(on_sent));
}

}  // namespace orvane::wss_interface
