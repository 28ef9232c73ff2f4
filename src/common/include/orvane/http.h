#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane/errors.h"

// A small blocking HTTP(S) client on libcurl, shared by the REST client and the
// XML-RPC transport. TLS peers are verified against OpenSSL's default trust
// (the system's roots, SSL_CERT_FILE and SSL_CERT_DIR honoured); there is no
// switch to turn verification off.
namespace orvane::http {

// The request could not reach an answer: the host cannot be resolved; the
// connection is refused, not made within the connect time, or breaks off
// before the answer's status line and headers arrived; the TLS handshake or
// the certificate check fails; a proxy fails; the transfer stalls.
class ConnectionError : public Error {
public:
    enum class Cause { resolve, refused, unreachable, timeout, tls, proxy, broken, stalled };
    ConnectionError(Cause cause, const std::string& message) : Error(message), cause_(cause) {}
    Cause cause() const noexcept { return cause_; }
    // The operating system refused the TCP connection (ECONNREFUSED).
    bool refused() const noexcept { return cause_ == Cause::refused; }
    const char* type_name() const noexcept override { return "ConnectionError"; }
    const char* module_name() const noexcept override { return "http"; }

private:
    Cause cause_;
};

// A malformed URL: no scheme, an unsupported scheme, no host or an invalid host.
// Also raised by callers for a success answer whose body is not JSON.
ORVANE_DECLARE_ERROR(InvalidValueError, Error, "http");

// Any other failure of the transfer (too many redirects, an answer that breaks
// off after its headers, ...).
ORVANE_DECLARE_ERROR(TransferError, Error, "http");

struct BasicAuth {
    std::string user;
    std::string password;
};

struct Timeouts {
    // Time allowed to make the connection (TCP and TLS).
    std::chrono::milliseconds connect{std::chrono::seconds(60)};
    // A transfer that moves no byte for this long is a stalled connection.
    // Zero means no limit; a transfer that keeps moving is never cut.
    std::chrono::milliseconds stall{std::chrono::minutes(5)};
};

// A body read while it is sent, for a POST too large to hold in memory.
struct BodySource {
    std::uint64_t size = 0;
    // Copies up to `length` bytes of the body, from `offset` on, into
    // `buffer` and returns how many it copied; fewer than asked is fine, zero
    // only past the end. It may be asked again for bytes it gave before (a
    // redirect that keeps the method sends the body again). Whatever it throws
    // ends the transfer and leaves perform().
    std::function<std::size_t(std::uint64_t offset, char* buffer, std::size_t length)> read;
};

// The request methods this client sends.
enum class Method { get, post };

// "GET" or "POST".
std::string_view method_name(Method method);

struct Request {
    Method method = Method::get;
    std::string url;
    std::vector<std::string> headers;        // "Name: value"
    std::string_view body;                   // not owned: must outlive perform()
    std::optional<BodySource> body_source;   // a POST's body read in pieces; replaces `body`
    std::optional<BasicAuth> auth;           // sent with the first request, never to another host
    bool follow_redirects = true;
    Timeouts timeouts;
};

struct Response {
    long status = 0;
    std::string body;
    // Headers of the final answer, names as sent.
    std::vector<std::pair<std::string, std::string>> headers;

    // The first header of that name (case-insensitive), if any.
    std::optional<std::string> header(std::string_view name) const;
};

// The time an HTTP-date names (any of the three forms HTTP allows, e.g.
// "Wed, 21 Oct 2015 07:28:00 GMT"); nullopt when the text is not a date. A
// date beyond what system_clock holds (about 1678 to 2261) gives its first or
// last second.
std::optional<std::chrono::system_clock::time_point> parse_http_date(const std::string& text);

// Waits that parse_retry_after gives are at most this long.
inline constexpr std::chrono::hours RETRY_AFTER_LIMIT{24};

// How long a Retry-After value asks to wait from `now`: its delay-seconds, or
// the whole seconds until its HTTP-date (zero for a date gone by), at most
// RETRY_AFTER_LIMIT. nullopt when the value is neither form.
std::optional<std::chrono::seconds> parse_retry_after(
    std::string_view value,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Throws InvalidValueError unless `url` is an http or https URL with a host
// (the check perform() makes before it sends anything).
void check_url(const std::string& url);

// One libcurl easy handle: keeps connections alive between requests.
// Move-only; use from one thread at a time.
class Client {
public:
    Client();
    ~Client();
    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Performs the request and returns the final answer, whatever its status.
    // Throws ConnectionError, InvalidValueError or TransferError; throws
    // Interrupted when `stop` is requested, within a second.
    Response perform(const Request& request, const std::stop_token& stop = {});

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::http
