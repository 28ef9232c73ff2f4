/*
 * Drives the HTTP client over loopback against Python peer processes and checks both ends: the
 * answer or exception that the client gives, and the request as the peer received it. A test
 * starts a peer with options that choose its behaviour, performs a request, then reads the peer's
 * JSON lines in the order the requests came in. Unread lines stay queued, so a test has to take
 * the earlier ones before it can show that nothing more was sent. Retry-After and date parsing are
 * tested without a network, and the HTTPS tests share one test CA through their fixture.
 */
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net_util.h"
#include "orvane/http.h"
#include "peer_process.h"
#include "temp_dir.h"
#include "test_ca.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using orvane::http::Client;
using orvane::http::ConnectionError;
using orvane::http::InvalidValueError;
using orvane::http::Method;
using orvane::http::Request;
using orvane::http::TransferError;
using orvane::test::closed_port;
using orvane::test::PeerProcess;
using orvane::test::python_peer;
using Cause = ConnectionError::Cause;

const std::string USER = "me@example.org";
// Goes out with each request made by request(), so expect_no_secret can search the error texts for
// it, here in the clear and below in its encoded form.
const std::string PASSWORD = "s3cret-T0ken";
// base64 of "me@example.org:s3cret-T0ken", as it would appear in an Authorization header.
const std::string BASIC_TOKEN = "bWVAZXhhbXBsZS5vcmc6czNjcmV0LVQwa2Vu";

// Held by pointer so that a case in the failure table can have no peer at all.
std::unique_ptr<PeerProcess> rest_peer(std::vector<std::string> args) {
    return std::make_unique<PeerProcess>(python_peer("rest_peer.py", std::move(args)));
}

std::string base(const PeerProcess& peer, const std::string& scheme = "http",
                 const std::string& host = "127.0.0.1") {
    return scheme + "://" + host + ":" + std::to_string(peer.port());
}

// Returns null JSON when no line comes in time. Tests that expect silence compare with that, and
// those that need a request check for an object.
json next_event(PeerProcess& peer, std::chrono::milliseconds timeout = 10s) {
    const auto line = peer.read_line(timeout);
    return line ? json::parse(*line) : json();
}

Request request(const std::string& url, Method method = Method::get,
                std::string_view body = {}) {
    Request r;
    r.method = method;
    r.url = url;
    r.body = body;
    r.headers = {"Content-type: application/json"};
    // Set on failing requests too, which is what makes the search for secrets in their error texts
    // worthwhile.
    r.auth = orvane::http::BasicAuth{USER, PASSWORD};
    return r;
}

// A name the resolver rejects on its own (a label over 63 characters), so no
// query leaves the machine.
std::string unresolvable_host() { return std::string(64, 'a') + ".invalid"; }

#ifdef _WIN32
using socket_t = SOCKET;
// SOCKET is unsigned, so a test for a negative value would never find an invalid one; code
// compares with this constant instead.
constexpr socket_t NO_SOCKET = INVALID_SOCKET;
void close_socket(socket_t s) { ::closesocket(s); }
// Winsock's socket() has no flag for this mode, so it is switched on afterwards, where any nonzero
// argument means nonblocking.
socket_t nonblocking_socket() {
    const socket_t s = ::socket(AF_INET, SOCK_STREAM, 0);
    u_long on = 1;
    ::ioctlsocket(s, FIONBIO, &on);
    return s;
}
// Gives WSAPoll the POSIX name and argument order, so that FullListener reads the same on both
// platforms.
int poll(pollfd* fds, unsigned long count, int timeout) { return ::WSAPoll(fds, count, timeout); }
#else
using socket_t = int;
constexpr socket_t NO_SOCKET = -1;
void close_socket(socket_t s) { ::close(s); }
socket_t nonblocking_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0); }
#endif

// Owns one socket and closes it once. Moving leaves NO_SOCKET behind, which the destructor skips,
// and the declared move constructor rules out copies that would close the same socket twice.
struct Fd {
    socket_t fd = NO_SOCKET;
    explicit Fd(socket_t f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, NO_SOCKET)) {}
    ~Fd() {
        if (fd != NO_SOCKET) {
            close_socket(fd);
        }
    }
};

// Port and address are stored in network byte order. Port 0, given to bind, lets the system pick a
// free port, which bound_port then reads back.
sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

int bound_port(socket_t fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

// A listener that never accepts, its queue filled so that new connections
// hang in the handshake: connecting to it runs into the connect time limit.
class FullListener {
public:
    FullListener() : listener_(socket(AF_INET, SOCK_STREAM, 0)) {
        auto addr = loopback(0);
        bind(listener_.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // The smallest backlog, so that few connections are needed to fill the queue.
        listen(listener_.fd, 0);
        port_ = bound_port(listener_.fd);
        // Connects until one attempt hangs. A connection that is taken up becomes writable almost
        // at once; one still not writable after 300 ms shows that the queue is full. If two fit,
        // the third times out and the constructor returns with three fillers. Should all 16 get
        // through, the listener is of no use and the constructor throws.
        for (int i = 0; i < 16; ++i) {
            Fd c(nonblocking_socket());
            auto to = loopback(port_);
            connect(c.fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
            pollfd p{c.fd, POLLOUT, 0};
            const bool connected = poll(&p, 1, 300) == 1;
            // Kept, the hanging one included, so that the sockets stay open as long as the
            // listener does.
            fillers_.push_back(std::move(c));
            if (!connected) {
                return;
            }
        }
        throw std::runtime_error("could not fill the listen queue");
    }
    int port() const { return port_; }

private:
    Fd listener_;
    std::vector<Fd> fillers_;
    int port_ = 0;
};

// Changes a variable of the whole process for one scope and then puts back what was there. The
// name is kept as a pointer, so it has to outlive the object, as a string literal does.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            // Copied before setenv, which may invalidate the pointer that getenv returned.
            old_ = old;
        }
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        // An empty optional means the variable was not set, which differs from set to an empty
        // string: the first is removed again, the second restored.
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

void expect_no_secret(const std::string& text) {
    EXPECT_EQ(text.find(PASSWORD), std::string::npos) << text;
    EXPECT_EQ(text.find(BASIC_TOKEN), std::string::npos) << text;
}

TEST(HttpClient, SendsBodyHeadersAndBasicAuthWithTheFirstRequest) {
    auto peer = rest_peer({"--user", USER, "--password", PASSWORD});
    Client client;
    // A character beyond ASCII shows that the bytes and their length are sent unchanged.
    const std::string body = R"({"x": [1, "ü"]})";
    const auto answer = client.perform(request(base(*peer) + "/a.json", Method::post, body));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"data": []})");
    // Names are looked up without regard to case, and an absent header gives nullopt, not an empty
    // string.
    EXPECT_EQ(answer.header("content-TYPE"), "application/json");
    EXPECT_EQ(answer.header("X-Missing"), std::nullopt);

    const auto post = next_event(*peer);
    EXPECT_EQ(post["method"], "POST");
    EXPECT_EQ(post["path"], "/a.json");
    EXPECT_EQ(post["headers"]["Content-type"], "application/json");
    // With "Expect: 100-continue" a client may hold the body back until the server agrees, which
    // costs a wait against servers that do not reply to it.
    EXPECT_FALSE(post["headers"].contains("Expect"));
    EXPECT_EQ(post["auth"]["user"], USER);
    EXPECT_EQ(post["auth"]["password_ok"], true);
    EXPECT_EQ(post["body"], json::parse(body));

    // The same client again, now a GET: no body, auth again without a challenge.
    EXPECT_EQ(client.perform(request(base(*peer) + "/b.json")).status, 200);
    const auto get = next_event(*peer);
    EXPECT_EQ(get["method"], "GET");
    EXPECT_EQ(get["body_size"], 0);
    EXPECT_EQ(get["auth"]["password_ok"], true);
    // A client that waited for a 401 before sending credentials would have caused a further line
    // from the peer.
    EXPECT_EQ(peer->read_line(300ms), std::nullopt) << "a challenge round trip was made";
}

TEST(HttpClient, ReturnsTheFinalAnswerWhateverItsStatusWithItsOwnHeaders) {
    // The peer answers the first request with 429 and those after it with 500, so one client sees
    // two different error answers. Neither may raise an exception.
    auto peer = rest_peer({"--sequence", "429", "--retry-after", "7", "--status", "500",
                           "--body", "boom"});
    Client client;
    const auto limited = client.perform(request(base(*peer) + "/x"));
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.header("retry-after"), "7");
    const auto failed = client.perform(request(base(*peer) + "/x"));
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "boom");
    // The first answer had this header and the second does not; finding it here would mean that
    // headers are carried over between requests of one client.
    EXPECT_EQ(failed.header("Retry-After"), std::nullopt);
}

TEST(HttpClient, RedirectIsFollowedButCredentialsStayWithTheFirstHost) {
    auto second = rest_peer({});
    auto first = rest_peer({"--redirect-to", base(*second, "http", "localhost")});
    Client client;
    const std::string body = R"({"k": 1})";
    const auto answer = client.perform(request(base(*first) + "/runs.json", Method::post, body));
    EXPECT_EQ(answer.status, 200);

    EXPECT_EQ(next_event(*first)["auth"]["user"], USER);
    const auto moved = next_event(*second);
    EXPECT_EQ(moved["method"], "POST");  // 307 keeps the method and the body
    EXPECT_EQ(moved["path"], "/runs.json");
    EXPECT_EQ(moved["body"], json::parse(body));
    // Credentials sent along to another host would show up here as the peer's auth entry.
    EXPECT_TRUE(moved["auth"].is_null()) << moved.dump();
}

// Which of the client's three exception types a failure must arrive as.
enum class Kind { connection, invalid, transfer };

struct FailureCase {
    const char* name;
    std::vector<std::string> peer_args;  // empty: no peer
    // A function, because the peer's port is known only once it runs. It gets null where there is
    // no peer, and those cases ignore the argument.
    std::function<std::string(const PeerProcess*)> url;
    Kind kind;
    // Compared only in the handler for ConnectionError; for the other kinds the default has no
    // meaning.
    Cause cause = Cause::broken;
};

TEST(HttpClient, FailuresAreToldApart) {
    // Has to outlive the loop, since the connect timeout case needs its queue to stay full.
    FullListener full;
    const int closed = closed_port();
    const std::vector<FailureCase> cases = {
        {"refused", {}, [&](auto) { return "http://127.0.0.1:" + std::to_string(closed) + "/"; },
         Kind::connection, Cause::refused},
        {"unresolvable", {}, [](auto) { return "http://" + unresolvable_host() + "/x.json"; },
         Kind::connection, Cause::resolve},
        {"connect timeout", {}, [&](auto) { return "http://127.0.0.1:" + std::to_string(full.port()) + "/"; },
         Kind::connection, Cause::timeout},
        {"closed before any answer", {"--drop"}, [](auto p) { return base(*p) + "/x"; },
         Kind::connection, Cause::broken},
        {"stalled", {"--stall", "60"}, [](auto p) { return base(*p) + "/x"; },
         Kind::connection, Cause::stalled},
        {"body broken off after headers", {"--truncate"}, [](auto p) { return base(*p) + "/x"; },
         Kind::transfer},
        {"too many redirects", {"--redirect-loop"}, [](auto p) { return base(*p) + "/x"; },
         Kind::transfer},
        {"no scheme", {}, [](auto) { return std::string("example.org/x.json"); }, Kind::invalid},
        {"unsupported scheme", {}, [](auto) { return std::string("ftp://example.org/x"); }, Kind::invalid},
        {"no host", {}, [](auto) { return std::string("http://"); }, Kind::invalid},
        {"empty authority", {}, [](auto) { return std::string("https:///x.json"); }, Kind::invalid},
        {"invalid host", {}, [](auto) { return std::string("http://exa mple.org/"); }, Kind::invalid},
        {"bad port", {}, [](auto) { return std::string("http://example.org:99999/"); }, Kind::invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = c.peer_args.empty() ? nullptr : rest_peer(c.peer_args);
        auto r = request(c.url(peer.get()), Method::post, "{}");
        // One second for each limit, against a peer that stalls for 60 s, so the timeout cases end
        // through the client's own limits.
        r.timeouts.connect = 1s;
        r.timeouts.stall = 1s;
        Client client;
        const auto start = std::chrono::steady_clock::now();
        // Each handler checks that the case expected its type, so an exception of the wrong class
        // fails in the handler that catches it. An exception of a further type leaves the test and
        // fails it.
        try {
            client.perform(r);
            ADD_FAILURE() << "no failure";
        } catch (const ConnectionError& e) {
            EXPECT_EQ(c.kind, Kind::connection) << e.what();
            // Compared as integers so that a mismatch prints readable numbers.
            EXPECT_EQ(static_cast<int>(e.cause()), static_cast<int>(c.cause)) << e.what();
            EXPECT_EQ(e.refused(), c.cause == Cause::refused);
            expect_no_secret(e.what());
        } catch (const InvalidValueError& e) {
            EXPECT_EQ(c.kind, Kind::invalid) << e.what();
            expect_no_secret(e.what());
        } catch (const TransferError& e) {
            EXPECT_EQ(c.kind, Kind::transfer) << e.what();
            expect_no_secret(e.what());
        }
        // Far below the 60 s stall, so a limit that had no effect is noticed.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    }
}

TEST(HttpClient, TransferThatKeepsMovingHasNoTimeLimit) {
    // The answer dribbles in for about 2.5 s, longer than the stall limit.
    auto peer = rest_peer({"--trickle", "2.5"});
    auto r = request(base(*peer) + "/slow");
    // The transfer lasts about 2.5 s but is never silent for 1.5 s. A limit on the total time
    // would break it off; a limit on silence must not.
    r.timeouts.stall = 1500ms;
    const auto answer = Client{}.perform(r);
    EXPECT_EQ(answer.status, 200);
    // The end of the answer shows that nothing was cut off. With fewer than two bytes the position
    // would wrap around and substr would throw.
    EXPECT_EQ(answer.body.substr(answer.body.size() - 2), "{}");
}

TEST(HttpClient, FailingProxyIsAConnectionFailure) {
    auto proxy = rest_peer({});  // answers CONNECT with 501
    // An https request through a proxy starts with CONNECT, which this peer turns down. Nothing is
    // sent to port 1 of the target, so the cause must be the proxy and not a refused connection.
    ScopedEnv env("https_proxy", base(*proxy));
    try {
        Client{}.perform(request("https://localhost:1/x.json"));
        ADD_FAILURE() << "no failure";
    } catch (const ConnectionError& e) {
        EXPECT_EQ(e.cause(), Cause::proxy) << e.what();
    }
}

TEST(HttpClient, StopRequestEndsATransferWithinASecond) {
    auto peer = rest_peer({"--stall", "60"});
    std::stop_source stop;
    // Requests the stop while perform is blocked in the main thread. Declared after the stop
    // source, the thread is joined before the source is destroyed.
    std::jthread stopper([&] {
        std::this_thread::sleep_for(300ms);
        stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(Client{}.perform(request(base(*peer) + "/x"), stop.get_token()), orvane::Interrupted);
    // Allows for the 300 ms before the stop and for a slow machine, and is still far from the 60 s
    // that the peer would stall.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

    // Already stopped: nothing is sent.
    EXPECT_THROW(Client{}.perform(request(base(*peer) + "/y"), stop.get_token()), orvane::Interrupted);
    ASSERT_TRUE(next_event(*peer).is_object());  // the first request only
    // The token was stopped before the second call, so /y must not have reached the peer.
    EXPECT_EQ(peer->read_line(300ms), std::nullopt);
}

// A body read from `text` in pieces of at most `piece` bytes, counting reads.
orvane::http::BodySource source_of(const std::string& text, std::size_t piece, int* reads = nullptr) {
    // The offset comes from the client, so the same source can be read again from 0 after a
    // redirect. The text and the counter are captured without a copy and must outlive the
    // transfer.
    return {text.size(), [&text, piece, reads](std::uint64_t offset, char* buffer, std::size_t length) {
                if (reads) {
                    ++*reads;
                }
                // The smallest of the buffer, the piece and what is left. For 2500 bytes in pieces
                // of 1000, offsets 0, 1000 and 2000 give 1000, 1000 and 500 bytes.
                const std::size_t n = std::min({length, piece, text.size() - static_cast<std::size_t>(offset)});
                std::memcpy(buffer, text.data() + offset, n);
                return n;
            }};
}

TEST(HttpClient, StreamedBodyIsSentWholeAndAgainAfterARedirect) {
    std::string body = R"({"data": ")";
    // Small enough for the peer's event line to fit the pipe before we read it.
    for (int i = 0; i < 40000; ++i) {
        body.push_back(static_cast<char>('a' + i % 26));
    }
    body += R"("})";
    auto second = rest_peer({});
    auto first = rest_peer({"--redirect-to", base(*second)});
    // The first round posts straight to the second peer; the next goes to the first peer, which
    // redirects there. Both rounds therefore end with one event at the second peer, and reading it
    // keeps the rounds apart.
    for (PeerProcess* peer : {second.get(), first.get()}) {
        auto r = request(base(*peer) + "/runs.json", Method::post);
        int reads = 0;
        r.body_source = source_of(body, 1000, &reads);
        EXPECT_EQ(Client{}.perform(r).status, 200);
        // The body is 40012 bytes, so at least 40 reads are asked for; a single read could not
        // have delivered it.
        EXPECT_GE(reads, static_cast<int>(body.size() / 1000));
        if (peer == first.get()) {
            // The redirecting peer reports its request too, and its copy of the body must be whole
            // as well.
            EXPECT_EQ(next_event(*first)["body"], json::parse(body));
        }
        const auto got = next_event(*second);  // after the 307 too, the whole body from its start
        EXPECT_EQ(got["method"], "POST");
        // The size declared by the source is sent as the length, also on the repeated request.
        EXPECT_EQ(got["headers"]["Content-Length"], std::to_string(body.size()));
        EXPECT_EQ(got["body"], json::parse(body));
    }
}

TEST(HttpClient, StreamedBodyThatFailsEndsTheTransferBeforeTheBodyIsWhole) {
    // 2 MiB, while the readers below fail once past 1 MiB, so part of the body has been handed
    // over by then.
    const std::string body(2 << 20, 'x');
    auto peer = rest_peer({"--quiet-body"});
    // Has no base class, so it can arrive in the test only if perform lets the reader's own
    // exception through unchanged.
    struct ReadFailed {};
    const struct {
        const char* name;
        std::function<std::size_t(std::uint64_t, char*, std::size_t)> read;
        bool transfer_error;
    } cases[] = {
        {"throws", [](std::uint64_t offset, char* buffer, std::size_t length) -> std::size_t {
             if (offset > (1 << 20)) {
                 throw ReadFailed{};
             }
             std::memset(buffer, 'x', length);
             return length;
         }, false},
        {"ends early", [](std::uint64_t offset, char* buffer, std::size_t length) -> std::size_t {
             // Zero bytes before the declared size means that the source ended too soon. The
             // client has to report that as a TransferError, since the announced length can no
             // longer be met.
             const std::size_t n = offset > (1 << 20) ? 0 : length;
             std::memset(buffer, 'x', n);
             return n;
         }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = request(base(*peer) + "/runs.json", Method::post);
        r.body_source = orvane::http::BodySource{body.size(), c.read};
        r.timeouts.stall = 2s;
        if (c.transfer_error) {
            EXPECT_THROW(Client{}.perform(r), TransferError);
        } else {
            EXPECT_THROW(Client{}.perform(r), ReadFailed);
        }
        // The peer never saw a whole request.
        const auto line = peer->read_line(500ms);
        // Silence is accepted as well as a report of a partial body. The line is read in each
        // round because both cases use the same peer.
        if (line) {
            EXPECT_LT(json::parse(*line)["body_size"].get<std::size_t>(), body.size());
        }
    }
}

TEST(RetryAfter, DelaySecondsOrTheTimeUntilADate) {
    using std::chrono::seconds;
    using namespace std::chrono;
    // 2024-01-02 03:04:05.5 UTC
    const auto now = sys_days{year{2024} / 1 / 2} + hours(3) + minutes(4) + seconds(5) + 500ms;
    // The cap in whole seconds: delays and dates beyond it must come back as exactly this value.
    const auto day = duration_cast<seconds>(orvane::http::RETRY_AFTER_LIMIT);
    const std::pair<std::string, std::optional<seconds>> cases[] = {
        {"42", seconds(42)},
        {" 7 ", seconds(7)},
        {"0", seconds(0)},
        {"000000000000012", seconds(12)},
        {"999999999", day},
        {"99999999999999999999999", day},
        {"Tue, 02 Jan 2024 03:06:05 GMT", seconds(120)},  // 119.5 s away: a second started counts
        {"Tue, 02 Jan 2024 03:04:05 GMT", seconds(0)},
        {"Mon, 01 Jan 2024 00:00:00 GMT", seconds(0)},
        {"Wednesday, 03-Jan-24 03:04:05 GMT", seconds(86400)},
        {"Wed Jan  3 03:04:05 2024", seconds(86400)},
        // Beyond what system_clock holds: once a retry every second for ten minutes.
        {"Wed, 21 Oct 7639 07:28:00 GMT", day},
        {"Fri, 31 Dec 9999 23:59:59 GMT", day},
        {"Thu, 01 Jan 1600 00:00:00 GMT", seconds(0)},
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"1.5", std::nullopt},
        {"soon", std::nullopt},
    };
    for (const auto& [value, expected] : cases) {
        // The time is passed in, so results do not depend on the real clock. A date one day after
        // 03:04:05 is 86399.5 s from now and gives 86400; past dates give 0, and malformed text
        // gives nullopt.
        EXPECT_EQ(orvane::http::parse_retry_after(value, now), expected) << value;
    }
}

TEST(HttpDate, ClampsDatesBeyondTheClockToItsEnds) {
    using namespace std::chrono;
    using orvane::http::parse_http_date;
    EXPECT_EQ(parse_http_date("Wed, 21 Oct 2015 07:28:00 GMT"),
              system_clock::time_point(seconds(1445412480)));
    // Dates have whole seconds, so the upper end is rounded down and the lower end below is
    // rounded up. Rounding the other way would leave the range of the clock.
    EXPECT_EQ(parse_http_date("Wed, 21 Oct 7639 07:28:00 GMT"),
              floor<seconds>(system_clock::time_point::max()));
    EXPECT_EQ(parse_http_date("Thu, 01 Jan 1600 00:00:00 GMT"),
              ceil<seconds>(system_clock::time_point::min()));
    EXPECT_EQ(parse_http_date("not a date"), std::nullopt);
}

// One CA serves all tests of the suite. Trust is not part of the fixture: each test sets it for a
// scope, so the same peer can be tried with and without it.
class HttpsClient : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ca_ = new orvane::test::TestCa(); }
    static void TearDownTestSuite() {
        delete ca_;
        ca_ = nullptr;
    }
    // The host is the address the peer listens on and does not change what the certificate names.
    // Certificate and key are chosen together, since they must belong to the same pair.
    static std::unique_ptr<PeerProcess> tls_peer(bool trusted, const std::string& host = "127.0.0.1") {
        return rest_peer({"--host", host, "--cert", trusted ? ca_->server_cert() : ca_->untrusted_cert(),
                          "--key", trusted ? ca_->server_key() : ca_->untrusted_key()});
    }
    // Returns the failure's text.
    static std::string expect_tls_failure(const std::string& url) {
        try {
            Client{}.perform(request(url));
            ADD_FAILURE() << "no failure for " << url;
        } catch (const ConnectionError& e) {
            EXPECT_EQ(e.cause(), Cause::tls) << e.what();
            return e.what();
        }
        return {};
    }
    static orvane::test::TestCa* ca_;
};
orvane::test::TestCa* HttpsClient::ca_ = nullptr;

TEST_F(HttpsClient, TrustsTheCaNamedBySslCertFileOrSslCertDir) {
    auto peer = tls_peer(true);
    {
        // Ends with the block, so that the next one shows the effect of the folder alone.
        orvane::test::ScopedCertFile trust(ca_->ca_cert());
        EXPECT_EQ(Client{}.perform(request(base(*peer, "https", "localhost") + "/a")).status, 200);
    }
    {
        const auto dir = std::filesystem::path(ca_->dir()) / "trusted-dir";
        std::filesystem::create_directories(dir);
        // The name OpenSSL looks up in a CA folder: the subject's hash and ".0"
        // (a copy, as "openssl rehash" would link it; Wine has no links).
        std::string hash = orvane::test::output_of(
            {"/usr/bin/openssl", "x509", "-hash", "-noout", "-in", ca_->ca_cert()});
        // The tool's output ends with a line break, which would otherwise become part of the file
        // name and make the lookup miss it.
        while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) {
            hash.pop_back();
        }
        std::filesystem::copy_file(ca_->ca_cert(), dir / (hash + ".0"),
                                   std::filesystem::copy_options::overwrite_existing);
        ScopedEnv trust("SSL_CERT_DIR", dir.string());
        EXPECT_EQ(Client{}.perform(request(base(*peer, "https") + "/b")).status, 200);
    }
    // Without them only the system's roots count, and they do not know this CA.
    expect_tls_failure(base(*peer, "https") + "/c");
}

#ifdef _WIN32
// The CA in the current user's ROOT store for the object's life.
class ScopedRootCertificate {
public:
    explicit ScopedRootCertificate(const std::string& pem_file) {
        const std::string pem = orvane::test::read_file(pem_file);
        DWORD size = 0;
        // The first call has no buffer and only reports the size; the second decodes the PEM text
        // into DER bytes, the form in which the store takes a certificate.
        CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr);
        std::vector<BYTE> der(size);
        CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr);
        store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
        if (store_ == nullptr ||
            !CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der.data(), size,
                                              CERT_STORE_ADD_REPLACE_EXISTING, &cert_)) {
            throw std::runtime_error("cannot add the test CA to the ROOT store");
        }
    }
    ~ScopedRootCertificate() {
        // Deleting also frees the context, so it must not be freed again. The store is closed only
        // afterwards.
        CertDeleteCertificateFromStore(cert_);
        CertCloseStore(store_, 0);
    }

    // Whether the ROOT store, opened anew, holds the certificate: Wine builds
    // its ROOT store from the host's certificates and leaves added ones out.
    bool visible() const {
        HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                        CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, L"ROOT");
        PCCERT_CONTEXT found = CertFindCertificateInStore(root, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING,
                                                          cert_, nullptr);
        if (found != nullptr) {
            // The search returns a context of its own that has to be released; afterwards only the
            // pointer's being null or not is used.
            CertFreeCertificateContext(found);
        }
        CertCloseStore(root, 0);
        return found != nullptr;
    }

private:
    HCERTSTORE store_ = nullptr;
    PCCERT_CONTEXT cert_ = nullptr;
};

TEST_F(HttpsClient, TrustsTheWindowsRootStoreUnlessSslCertFileIsSet) {
    auto peer = tls_peer(true);
    // Shows that the CA is unknown beforehand, so the success below can come only from the store.
    expect_tls_failure(base(*peer, "https") + "/before");
    {
        ScopedRootCertificate root(ca_->ca_cert());
        if (!root.visible()) {
            // Skipping returns from the test, and the destructor of root still takes the
            // certificate out.
            GTEST_SKIP() << "this system's ROOT store does not take added certificates (Wine)";
        }
        EXPECT_EQ(Client{}.perform(request(base(*peer, "https", "localhost") + "/root")).status, 200);
        // SSL_CERT_FILE replaces the store: a file that does not hold this CA.
        orvane::test::ScopedCertFile other(ca_->untrusted_cert());
        expect_tls_failure(base(*peer, "https") + "/file");
    }
    // By now the certificate and the variable are both gone, so the CA must be unknown again.
    expect_tls_failure(base(*peer, "https") + "/after");
}
#endif

TEST_F(HttpsClient, RejectsAnUntrustedCertificateAndAnotherHostName) {
    orvane::test::ScopedCertFile trust(ca_->ca_cert());
    auto untrusted = tls_peer(false);
    expect_tls_failure(base(*untrusted, "https") + "/x");
    // The handshake has to fail before any request is written; otherwise the credentials would
    // already have gone to an unverified peer.
    EXPECT_EQ(next_event(*untrusted, 300ms), json()) << "a request got through";

    // The certificate names localhost and 127.0.0.1, not 127.0.0.2.
    auto elsewhere = tls_peer(true, "127.0.0.2");
    // The CA is trusted here, so only the host name can fail, and the error text must name that
    // host.
    EXPECT_NE(expect_tls_failure(base(*elsewhere, "https", "127.0.0.2") + "/x").find("127.0.0.2"),
              std::string::npos);
}

}  // namespace
