#pragma once

// The servers and clients that the agent's benchmarks share: TLS WebSocket
// feed and echo servers, HTTP stand-ins for Kestrun and the REST API (Beast,
// on 127.0.0.1), notifications, and the Python baseline clients.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "test_ca.h"

namespace orvane::bench {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using WsStream = websocket::stream<beast::ssl_stream<tcp::socket>>;

// The servers' TLS context: the test CA's server certificate and key.
inline ssl::context server_context(const test::TestCa& ca) {
    ssl::context ctx(ssl::context::tls_server);
    ctx.use_certificate_chain_file(ca.server_cert());
    ctx.use_private_key_file(ca.server_key(), ssl::context::pem);
    return ctx;
}

// Sends standard error to /dev/null, where the agent's protocol trace then
// goes; returns a descriptor of the real one, for dup2 before the figures.
inline int quiet_stderr() {
    const int null_fd = open("/dev/null", O_WRONLY);
    const int saved = dup(STDERR_FILENO);
    dup2(null_fd, STDERR_FILENO);
    close(null_fd);
    return saved;
}

// A TLS WebSocket server for one client at a time: pushes what it is given,
// or echoes what it reads.
class FeedServer {
public:
    FeedServer(ssl::context& ctx, bool echo) : ctx_(ctx), echo_(echo), acceptor_(ioc_, {net::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this] { serve(); });
    }
    ~FeedServer() { thread_.detach(); }

    int port() const { return acceptor_.local_endpoint().port(); }

    bool connected() {
        std::lock_guard lock(mutex_);
        return ws_ != nullptr;
    }

    void wait_connected() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return ws_ != nullptr; });
    }

    void push(const std::string& text) {
        ws_->text(true);
        ws_->write(net::buffer(text));
    }

    // Writes `count` text frames holding `text`, then the frame `last` if
    // there is one, as a WebSocket server sends them: each frame in a TLS
    // record of its own, on a socket without Nagle's delay, the next one as
    // soon as the client has taken the last (blocking writes).
    void push_many(const std::string& text, int count, const std::string& last = {}) {
        ws_->text(true);
        for (int i = 0; i < count; ++i) {
            ws_->write(net::buffer(text));
        }
        if (!last.empty()) {
            ws_->write(net::buffer(last));
        }
    }

private:
    void serve() {
        tcp::socket socket(ioc_);
        acceptor_.accept(socket);
        socket.set_option(tcp::no_delay(true));
        auto ws = std::make_unique<WsStream>(std::move(socket), ctx_);
        ws->next_layer().handshake(ssl::stream_base::server);
        ws->accept();
        if (echo_) {
            beast::flat_buffer buffer;
            beast::error_code ec;
            for (;;) {
                ws->read(buffer, ec);
                if (ec) {
                    return;
                }
                ws->text(ws->got_text());
                ws->write(buffer.data(), ec);
                buffer.consume(buffer.size());
            }
        }
        std::lock_guard lock(mutex_);
        ws_ = std::move(ws);
        ready_.notify_all();
    }

    ssl::context& ctx_;
    bool echo_;
    net::io_context ioc_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::unique_ptr<WsStream> ws_;
};

// A plain HTTP server answering every request with answer(body). It serves
// one connection at a time on one thread, which is all one client needs, and
// keeps thread start-ups out of the figures.
class HttpStandIn {
public:
    using Answer = std::function<std::pair<std::string, std::string>(const std::string& body)>;

    explicit HttpStandIn(Answer answer)
        : answer_(std::move(answer)), acceptor_(ioc_, {net::ip::make_address("127.0.0.1"), 0}) {
        std::thread([this] { accept_loop(); }).detach();
    }
    int port() const { return acceptor_.local_endpoint().port(); }

private:
    void accept_loop() {
        for (;;) {
            tcp::socket socket(ioc_);
            acceptor_.accept(socket);
            socket.set_option(tcp::no_delay(true));
            serve(std::move(socket));
        }
    }

    void serve(tcp::socket socket) {
        beast::flat_buffer buffer;
        beast::error_code ec;
        for (;;) {
            bhttp::request<bhttp::string_body> req;
            bhttp::read(socket, buffer, req, ec);
            if (ec) {
                return;
            }
            auto [type, body] = answer_(req.body());
            bhttp::response<bhttp::string_body> res{bhttp::status::ok, req.version()};
            res.set(bhttp::field::content_type, type);
            res.keep_alive(req.keep_alive());
            res.body() = std::move(body);
            res.prepare_payload();
            bhttp::write(socket, res, ec);
            if (ec || !req.keep_alive()) {
                return;
            }
        }
    }

    Answer answer_;
    net::io_context ioc_;
    tcp::acceptor acceptor_;
};

inline const std::string INT_ANSWER =
    "<?xml version=\"1.0\"?><methodResponse><params><param><value><i4>0</i4></value></param>"
    "</params></methodResponse>";
inline const std::string RUN_ANSWER =
    "<?xml version=\"1.0\"?><methodResponse><params><param><value><struct>"
    "<member><name>Output</name><value><string>ok</string></value></member>"
    "<member><name>Result</name><value><struct>"
    "<member><name>Status</name><value><string>Success</string></value></member>"
    "<member><name>LogFile</name><value><string>/nonexistent/run/log.txt</string></value></member>"
    "<member><name>Duration</name><value><i4>1</i4></value></member>"
    "</struct></value></member></struct></value></param></params></methodResponse>";

// Records when each startsession (suite "/suite/<n>") arrives and counts endsessions.
class KestrunStandIn {
public:
    KestrunStandIn()
        : server_([this](const std::string& body) { return answer(body); }) {}
    int port() const { return server_.port(); }

    Clock::time_point wait_startsession(int n) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return started_.count(n) != 0; });
        return started_[n];
    }
    void wait_endsessions(int count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return ended_ >= count; });
    }

private:
    std::pair<std::string, std::string> answer(const std::string& body) {
        const auto now = Clock::now();
        if (body.find("startsession") != std::string::npos) {
            const auto at = body.find("/suite/");
            const int n = std::atoi(body.c_str() + at + 7);
            std::lock_guard lock(mutex_);
            started_[n] = now;
            changed_.notify_all();
        } else if (body.find("endsession") != std::string::npos) {
            std::lock_guard lock(mutex_);
            ++ended_;
            changed_.notify_all();
        } else if (body.find("runWithNewResults") != std::string::npos) {
            return {"text/xml", RUN_ANSWER};
        }
        return {"text/xml", INT_ANSWER};
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<int, Clock::time_point> started_;
    int ended_ = 0;
    HttpStandIn server_;
};

inline std::string notification(int n, const std::string& machine) {
    return nlohmann::json{
        {"kind", "test_started_notification"},
        {"entity_url", "https://prod.practitest.com/p/7/sets/3/instances/" + std::to_string(n)},
        {"entity_object", {{"id", n}, {"attributes", {{"test-id", 1000 + n}}}}},
        {"automation",
         {{"type", "orvane"},
          {"machine-name", machine},
          {"SUT-name", "SUT 1"},
          {"suite_path", "/suite/" + std::to_string(n)},
          {"script_name", "Scripts/Login"}}}}
        .dump();
}

inline double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

inline double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[index];
}

// The rate that the Python client reports ("DONE <rate> <CPU us per frame>")
// for `count` frames from the server on `port`; 0 when it fails. `push` sends
// the frames once the client is connected (nothing for a server that sends by
// itself). `cpu_us`, when given, receives the client's CPU time per frame.
inline double run_python_client(int port, int count, const std::string& ca, const std::function<void()>& push,
                                double* cpu_us = nullptr) {
    const std::string command = std::string("/usr/bin/python3 ") + ORVANE_BENCH_DIR + "/py_drop_client.py " +
                                std::to_string(port) + " " + std::to_string(count) + " " + ca;
    FILE* client = popen(command.c_str(), "r");
    if (!client) {
        return 0;
    }
    std::thread pusher;
    if (push) {
        pusher = std::thread(push);
    }
    double rate = 0;
    char line[256];
    while (std::fgets(line, sizeof line, client)) {
        if (std::string_view(line).rfind("DONE ", 0) == 0) {
            char* end = nullptr;
            rate = std::strtod(line + 5, &end);
            if (cpu_us != nullptr) {
                *cpu_us = std::strtod(end, nullptr);
            }
            break;
        }
    }
    if (pusher.joinable()) {
        pusher.join();
    }
    pclose(client);
    return rate;
}

// The Python client against our feed server.
inline double python_client_rate(FeedServer& server, int count, const std::string& ca, double* cpu_us = nullptr) {
    return run_python_client(
        server.port(), count, ca,
        [&] {
            server.wait_connected();
            server.push_many(notification(1, "other-pc"), count);
        },
        cpu_us);
}

// CPU time used so far by the whole process or by the calling thread.
inline double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
inline double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The Python client against a python3-websockets server sending the same
// frames (bench/agent/py_feed_server.py): what the client reaches when its
// server is no bottleneck of ours.
inline double python_client_rate_with_websockets_server(const orvane::test::TestCa& ca, int count,
                                                        const std::filesystem::path& work) {
    const auto text_file = work / "frame.json";
    std::ofstream(text_file) << notification(1, "other-pc");
    const std::string command = std::string("/usr/bin/python3 ") + ORVANE_BENCH_DIR + "/py_feed_server.py " +
                                ca.server_cert() + " " + ca.server_key() + " " + text_file.string() + " " +
                                std::to_string(count);
    FILE* server = popen(command.c_str(), "r");
    if (!server) {
        return 0;
    }
    char line[256];
    int port = 0;
    if (std::fgets(line, sizeof line, server) && std::string_view(line).rfind("PORT ", 0) == 0) {
        port = std::atoi(line + 5);
    }
    const double rate = port > 0 ? run_python_client(port, count, ca.ca_cert(), {}) : 0;
    pclose(server);
    return rate;
}

// A bare Beast client: TLS WebSocket to the server on `port`.
inline std::unique_ptr<WsStream> connect_client(net::io_context& ioc, ssl::context& ctx, int port) {
    tcp::socket socket(ioc);
    socket.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    socket.set_option(tcp::no_delay(true));
    auto ws = std::make_unique<WsStream>(std::move(socket), ctx);
    SSL_set_tlsext_host_name(ws->next_layer().native_handle(), "localhost");
    SSL_set1_host(ws->next_layer().native_handle(), "localhost");
    ws->next_layer().handshake(ssl::stream_base::client);
    ws->handshake("localhost", "/");
    return ws;
}

}  // namespace orvane::bench
