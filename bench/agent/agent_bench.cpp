// Agent benchmark, against C++ stand-ins on 127.0.0.1 (Beast servers), so
// that no Python peer dominates the figures:
//  1. latency from a notification leaving the feed server to the startsession
//     call reaching the Kestrun stand-in, median and 99th percentile over
//     1,000 notifications, as ratios to a plain TLS WebSocket echo round trip;
//  2. the rate at which notifications for another machine are dropped (each
//     with its INFO line formatted), against a Python websockets client
//     (bench/agent/py_drop_client.py on /usr/bin/python3) that only receives
//     and JSON-parses the same frames (the goal: at least 2x), against a bare
//     Beast client that only receives them, and against 20,000 a second.
// The feed server writes the frames of the drop test in batches, so that the
// clients, not the server, set the pace.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/base_sink.h>

#include "orvane/agent.h"
#include "orvane/logging.h"
#include "orvane/state_dir.h"
#include "test_ca.h"

namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using WsStream = websocket::stream<beast::ssl_stream<tcp::socket>>;

// Counts formatted log lines that contain a marker.
class CountingSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::atomic<long> dropped{0};
    // When the handler last logged that the fields are present (just before
    // the driver client is made).
    std::atomic<Clock::rep> fields_checked{0};

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        const std::string_view line(buf.data(), buf.size());
        if (line.find("for a different machine") != std::string_view::npos) {
            dropped.fetch_add(1, std::memory_order_relaxed);
        } else if (line.find("All relevant fields present!") != std::string_view::npos) {
            fields_checked.store(Clock::now().time_since_epoch().count());
        }
    }
    void flush_() override {}
};

// A TLS WebSocket server for one client at a time: pushes what it is given,
// or echoes what it reads.
class FeedServer {
public:
    FeedServer(ssl::context& ctx, bool echo) : ctx_(ctx), echo_(echo), acceptor_(ioc_, {net::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this] { serve(); });
    }
    ~FeedServer() { thread_.detach(); }

    int port() const { return acceptor_.local_endpoint().port(); }

    void wait_connected() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return ws_ != nullptr; });
    }

    void push(const std::string& text) {
        ws_->text(true);
        ws_->write(net::buffer(text));
    }

    // Writes `count` text frames holding `text`, many frames per TLS write.
    void push_many(const std::string& text, int count) {
        std::string frame = "\x81";
        if (text.size() < 126) {
            frame += static_cast<char>(text.size());
        } else {
            frame += static_cast<char>(126);
            frame += static_cast<char>((text.size() >> 8) & 0xFF);
            frame += static_cast<char>(text.size() & 0xFF);
        }
        frame += text;
        constexpr int PER_WRITE = 64;
        std::string batch;
        for (int i = 0; i < PER_WRITE; ++i) {
            batch += frame;
        }
        for (int left = count; left > 0; left -= PER_WRITE) {
            const std::size_t frames = static_cast<std::size_t>(std::min(left, PER_WRITE));
            net::write(ws_->next_layer(), net::buffer(batch.data(), frames * frame.size()));
        }
    }

private:
    void serve() {
        tcp::socket socket(ioc_);
        acceptor_.accept(socket);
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

const std::string INT_ANSWER =
    "<?xml version=\"1.0\"?><methodResponse><params><param><value><i4>0</i4></value></param>"
    "</params></methodResponse>";
const std::string RUN_ANSWER =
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

std::string notification(int n, const std::string& machine) {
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

double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[index];
}

// Runs the Python client against the server on `port` until it has parsed
// `count` frames; returns how many it took per second, counted from the
// moment it was connected.
double python_client_rate(FeedServer& server, int count, const std::string& ca) {
    const std::string command = std::string("/usr/bin/python3 ") + ORVANE_BENCH_DIR +
                                "/py_drop_client.py " + std::to_string(server.port()) + " " +
                                std::to_string(count) + " " + ca;
    FILE* client = popen(command.c_str(), "r");
    if (!client) {
        return 0;
    }
    char line[256];
    server.wait_connected();
    const auto t0 = Clock::now();
    // Pushed on a thread of its own: the client reads back pressure as it comes.
    std::thread pusher([&] { server.push_many(notification(1, "other-pc"), count); });
    bool done = false;
    while (std::fgets(line, sizeof line, client)) {
        if (std::string_view(line).rfind("DONE", 0) == 0) {
            done = true;
            break;
        }
    }
    const auto t1 = Clock::now();
    pusher.join();
    pclose(client);
    return done ? count / std::chrono::duration<double>(t1 - t0).count() : 0;
}

// A bare Beast client: TLS WebSocket to the server on `port`.
std::unique_ptr<WsStream> connect_client(net::io_context& ioc, ssl::context& ctx, int port) {
    tcp::socket socket(ioc);
    socket.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    auto ws = std::make_unique<WsStream>(std::move(socket), ctx);
    SSL_set_tlsext_host_name(ws->next_layer().native_handle(), "localhost");
    SSL_set1_host(ws->next_layer().native_handle(), "localhost");
    ws->next_layer().handshake(ssl::stream_base::client);
    ws->handshake("localhost", "/");
    return ws;
}

}  // namespace

int main(int argc, char** argv) {
    const int notifications = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int drops = argc > 2 ? std::atoi(argv[2]) : 100000;

    orvane::test::TestCa ca;
    setenv("SSL_CERT_FILE", ca.ca_cert().c_str(), 1);
    auto sink = std::make_shared<CountingSink>();
    orvane::log::set_sink_factory([sink] { return sink; });
    // The agent's protocol trace goes to standard error: keep it, but out of the way.
    const int null_fd = open("/dev/null", O_WRONLY);
    const int saved_stderr = dup(STDERR_FILENO);
    dup2(null_fd, STDERR_FILENO);

    ssl::context server_ctx(ssl::context::tls_server);
    server_ctx.use_certificate_chain_file(ca.server_cert());
    server_ctx.use_private_key_file(ca.server_key(), ssl::context::pem);
    ssl::context client_ctx(ssl::context::tls_client);
    client_ctx.set_default_verify_paths();
    client_ctx.set_verify_mode(ssl::verify_peer);

    // Servers live until the end: their threads may still be winding down.
    auto echo_server = std::make_unique<FeedServer>(server_ctx, true);
    auto push_server = std::make_unique<FeedServer>(server_ctx, false);

    // Baseline 1: echo round trips of a notification-sized text.
    std::vector<double> echo;
    {
        net::io_context ioc;
        auto ws = connect_client(ioc, client_ctx, echo_server->port());
        const std::string text = notification(1, "bench-pc");
        beast::flat_buffer buffer;
        for (int i = 0; i < notifications + 50; ++i) {
            // Paced as the notifications below: both ends idle before each round trip.
            std::this_thread::sleep_for(2ms);
            const auto t0 = Clock::now();
            ws->text(true);
            ws->write(net::buffer(text));
            ws->read(buffer);
            buffer.consume(buffer.size());
            if (i >= 50) {
                echo.push_back(micros(Clock::now() - t0));
            }
        }
    }

    // Baseline 2: a bare client receiving the drop-test frames.
    double raw_rate = 0;
    {
        auto& server = *push_server;
        net::io_context ioc;
        auto ws = connect_client(ioc, client_ctx, server.port());
        server.wait_connected();
        const std::string text = notification(1, "other-pc");
        std::thread reader([&] {
            beast::flat_buffer buffer;
            for (int i = 0; i < drops; ++i) {
                ws->read(buffer);
                buffer.consume(buffer.size());
            }
        });
        const auto t0 = Clock::now();
        server.push_many(text, drops);
        reader.join();
        raw_rate = drops / std::chrono::duration<double>(Clock::now() - t0).count();
    }

    // Baseline 3: a Python websockets client receiving and parsing the same frames.
    auto python_server = std::make_unique<FeedServer>(server_ctx, false);
    const double python_rate = python_client_rate(*python_server, drops, ca.ca_cert());

    // The agent against the stand-ins.
    KestrunStandIn kestrun;
    HttpStandIn rest([](const std::string&) {
        return std::pair<std::string, std::string>{"application/json", "{\"data\": {}}"};
    });
    FeedServer feed(server_ctx, false);
    orvane::ParameterSet params;
    params.set("wss_host", "localhost:" + std::to_string(feed.port()));
    params.set("projectId", std::int64_t{7});
    params.set("accessToken", std::string("bench-token"));
    params.set("api_url", "http://127.0.0.1:" + std::to_string(rest.port()) + "/api/v2");
    params.set("email", std::string("me@example.org"));
    params.set("machine", std::string("bench-pc"));
    params.set("kestrunIP", std::string("127.0.0.1"));
    params.set("kestrunPort", std::int64_t{kestrun.port()});
    params.set("ssl", false);
    // An outbox of the bench's own, never the user's.
    char state_template[] = "/tmp/orvane-bench-state-XXXXXX";
    const std::filesystem::path state_dir = ::mkdtemp(state_template);
    orvane::state::set_state_dir(state_dir);
    std::jthread agent([&](std::stop_token stop) { orvane::agent::main(params, stop); });
    feed.wait_connected();

    std::vector<double> latency;
    std::vector<double> to_checked;  // the part until the fields were checked
    const int warmup = 20;
    for (int n = 1; n <= notifications + warmup; ++n) {
        // Lets the agent finish the previous notification and wait on the feed again.
        std::this_thread::sleep_for(2ms);
        const auto t0 = Clock::now();
        feed.push(notification(n, "bench-pc"));
        const auto t1 = kestrun.wait_startsession(n);
        kestrun.wait_endsessions(n);
        if (n > warmup) {
            latency.push_back(micros(t1 - t0));
            to_checked.push_back(micros(Clock::time_point(Clock::duration(sink->fields_checked.load())) - t0));
        }
    }

    const std::string other = notification(1, "other-pc");
    const long dropped_before = sink->dropped.load();
    const auto t0 = Clock::now();
    feed.push_many(other, drops);
    while (sink->dropped.load() - dropped_before < drops) {
        std::this_thread::sleep_for(1ms);
    }
    const double drop_rate = drops / std::chrono::duration<double>(Clock::now() - t0).count();

    dup2(saved_stderr, STDERR_FILENO);
    const double echo_median = percentile(echo, 0.5);
    const double echo_p99 = percentile(echo, 0.99);
    const double median = percentile(latency, 0.5);
    const double p99 = percentile(latency, 0.99);
    std::printf("notification -> startsession over %d notifications (C++ Beast stand-ins)\n", notifications);
    std::printf("  median %.1f us, p99 %.1f us; TLS WebSocket echo round trip median %.1f us, p99 %.1f us\n",
                median, p99, echo_median, echo_p99);
    std::printf("  of which until the notification was checked: median %.1f us\n", percentile(to_checked, 0.5));
    std::printf("  ratio median/echo median: %.2f\n", median / echo_median);
    std::printf("  ratio p99/echo p99:       %.2f\n", p99 / echo_p99);
    std::printf("notifications for another machine dropped, %d with their INFO lines\n", drops);
    std::printf("  %.0f per second; a Python websockets client parses %.0f per second;"
                " a bare Beast client receives %.0f per second\n",
                drop_rate, python_rate, raw_rate);
    std::printf("  ratio to the Python client (goal >= 2): %.2f\n",
                python_rate > 0 ? drop_rate / python_rate : 0.0);
    std::printf("  ratio to the bare client: %.2f\n", drop_rate / raw_rate);
    std::printf("  ratio to the goal of 20000/s: %.2f\n", drop_rate / 20000.0);
    std::fflush(stdout);
    std::error_code ec;
    std::filesystem::remove_all(state_dir, ec);
    // The stand-in servers block in accept(); the figures are out, so end here.
    std::_Exit(0);
}
