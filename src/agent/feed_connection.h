#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "feed_session.h"
#include "feed_url.h"

namespace orvane::wss_interface {

// What one connection attempt works with. Each attempt holds its own copy.
struct ConnectionSettings {
    std::optional<FeedUrl> url;  // nullopt: the URL cannot be used
    FeedSession::Callbacks callbacks;
    SessionTimings timings;
    bool trace = false;  // whether the trace is written
};

// One connection attempt to the feed, from the host lookup to its end: an
// error (reported to on_error), the server's close (on_close), or abort().
// Its handlers run on the io_context's thread; it keeps itself alive while
// one of them is pending.
class FeedConnection : public std::enable_shared_from_this<FeedConnection> {
public:
    // The steps of an attempt that can fail, named in the trace and in error texts.
    enum class Step { resolve, connect, tls_handshake, handshake, read, ping };

    FeedConnection(boost::asio::io_context& ioc, boost::asio::ssl::context& ctx,
                   ConnectionSettings settings);

    void start();
    // Ends the attempt without an error and without callbacks. A host lookup
    // cannot be cancelled; the loop does not wait for it.
    void abort();
    // Starts the close handshake on a connection that is still open; false
    // when there is none.
    bool begin_close();
    // Drops the connection at once.
    void teardown();

    bool finished() const { return finished_; }
    bool opened() const { return opened_; }
    bool ended_by_error() const { return ended_by_error_; }
    // Whether the server refused the upgrade as unavailable (429, 5xx), and
    // the wait it asked for.
    bool unavailable() const { return unavailable_; }
    std::optional<std::chrono::seconds> retry_after() const { return retry_after_; }

private:
    using Socket = boost::beast::ssl_stream<boost::beast::tcp_stream>;

    bool is_open() const { return opened_ && !finished_; }
    void on_resolve(boost::beast::error_code ec, const boost::asio::ip::tcp::resolver::results_type& results);
    void on_connect(boost::beast::error_code ec, const boost::asio::ip::tcp::endpoint&);
    void on_tls_handshake(boost::beast::error_code ec);
    void on_handshake(boost::beast::error_code ec);
    FeedError refusal() const;
    void do_read();
    void on_read(boost::beast::error_code ec, std::size_t bytes);
    void on_message_done();
    void arm_timer();
    void on_timer(boost::beast::error_code ec);
    void fail(boost::beast::error_code ec, Step step);
    void fail_with(const FeedError& error);
    std::string close_text() const;
    void trace(const std::string& line) const;
    void trace_request(const boost::beast::websocket::request_type& req) const;
    void trace_response() const;

    boost::asio::ip::tcp::resolver resolver_;
    boost::beast::websocket::stream<Socket> ws_;
    boost::asio::steady_timer timer_;
    boost::beast::flat_buffer buffer_;
    boost::beast::websocket::response_type response_;
    const ConnectionSettings settings_;
    std::chrono::steady_clock::time_point last_activity_{};
    std::chrono::steady_clock::time_point last_ping_{};
    std::uint64_t message_size_ = 0;  // of the message being read, so far
    bool ping_in_flight_ = false;
    bool opened_ = false;
    bool finished_ = false;
    bool ended_by_error_ = false;
    bool unavailable_ = false;
    std::optional<std::chrono::seconds> retry_after_;
};

}  // namespace orvane::wss_interface
