// Agent benchmark, against C++ stand-ins on 127.0.0.1 (Beast servers), so
// that no Python peer dominates the figures:
//  1. latency from a notification leaving the feed server to the startsession
//     call reaching the Kestrun stand-in, median and 99th percentile over
//     1,000 notifications, as ratios to a plain TLS WebSocket echo round trip,
//     with the median time at which each of the agent's log lines was written
//     (the stages of the path). It is measured twice: with the agent's outbox
//     in a memory-backed folder (/dev/shm), which shows the agent's own path,
//     and on the disk (/tmp), where the durable record that each notification
//     gets on arrival waits for the disk;
//  2. the rate at which notifications for another machine are dropped (each
//     with its INFO line formatted), against a Python websockets client
//     (bench/agent/py_drop_client.py on /usr/bin/python3) that only receives
//     and JSON-parses the same frames (the goal: at least 2x), and against a
//     bare Beast client that only receives them.
// The baseline is checked: the Python client's rate against our feed server
// is printed beside its rate against a python3-websockets server
// (py_feed_server.py). Ours must not be the lower one, or our server, not
// the client, sets the pace.
// agent_dialog_bench measures the drop path through the dialog and its pane.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>

#include <spdlog/sinks/base_sink.h>

#include "bench_support.h"
#include "orvane/agent.h"
#include "orvane/logging.h"
#include "orvane/state_dir.h"
#include "temp_dir.h"

namespace {

using namespace orvane::bench;

// Counts formatted log lines that contain a marker, and while `recording`
// notes when each line was written.
class CountingSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::atomic<long> dropped{0};
    std::atomic<bool> recording{false};

    // The lines written since the last call, with their times.
    std::vector<std::pair<Clock::time_point, std::string>> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        const std::string_view line(buf.data(), buf.size());
        if (line.find("for a different machine") != std::string_view::npos) {
            dropped.fetch_add(1, std::memory_order_relaxed);
        }
        if (recording.load(std::memory_order_relaxed)) {
            lines_.emplace_back(Clock::now(), std::string(msg.payload.data(), msg.payload.size()));
        }
    }
    void flush_() override {}

private:
    std::vector<std::pair<Clock::time_point, std::string>> lines_;  // under the base sink's mutex
};

// The agent against stand-ins of its own (each serves one connection at a
// time), its outbox in a folder of its own made in `parent`; it runs until
// the bench ends.
struct AgentRun {
    AgentRun(ssl::context& server_ctx, const std::filesystem::path& parent)
        : rest([](const std::string&) {
              return std::pair<std::string, std::string>{"application/json", "{\"data\": {}}"};
          }),
          feed(server_ctx, false) {
        const int kestrun_port = kestrun.port();
        const int rest_port = rest.port();
        params.set("wss_host", "localhost:" + std::to_string(feed.port()));
        params.set("projectId", std::int64_t{7});
        params.set("accessToken", std::string("bench-token"));
        params.set("api_url", "http://127.0.0.1:" + std::to_string(rest_port) + "/api/v2");
        params.set("email", std::string("me@example.org"));
        params.set("machine", std::string("bench-pc"));
        params.set("kestrunIP", std::string("127.0.0.1"));
        params.set("kestrunPort", std::int64_t{kestrun_port});
        params.set("ssl", false);
        std::string state_template = (parent / "orvane-bench-state-XXXXXX").string();
        state_dir = ::mkdtemp(state_template.data());
        orvane::state::set_state_dir(state_dir);
        thread = std::jthread([this](std::stop_token stop) { orvane::agent::main(params, stop); });
        feed.wait_connected();
    }

    KestrunStandIn kestrun;
    HttpStandIn rest;
    FeedServer feed;
    orvane::ParameterSet params;
    std::filesystem::path state_dir;
    std::jthread thread;
};

struct Latency {
    std::vector<double> micros;                         // push -> startsession
    std::map<std::string, std::vector<double>> stages;  // log line -> when, after the push
    std::vector<std::string> stage_order;
};

// Pushes `count` notifications (after a warm-up), one at a time, each once
// the previous one's session has ended.
Latency measure_latency(AgentRun& run, CountingSink& sink, int count) {
    Latency result;
    auto& kestrun = run.kestrun;
    const int warmup = 20;
    for (int i = 0; i < count + warmup; ++i) {
        const int n = i + 1;
        // Lets the agent finish the previous notification and wait on the feed again.
        std::this_thread::sleep_for(2ms);
        sink.take();
        sink.recording = true;
        const std::string text = notification(n, "bench-pc");
        const auto t0 = Clock::now();
        run.feed.push(text);
        const auto t1 = kestrun.wait_startsession(n);
        kestrun.wait_endsessions(n);
        sink.recording = false;
        if (n > warmup) {
            result.micros.push_back(micros(t1 - t0));
            for (const auto& [at, line] : sink.take()) {
                // The test ID ends some lines; stages are named by the words before it.
                const std::string stage = line.substr(0, line.find_first_of("0123456789"));
                if (result.stages.find(stage) == result.stages.end()) {
                    result.stage_order.push_back(stage);
                }
                result.stages[stage].push_back(micros(at - t0));
            }
        }
    }
    return result;
}

void print_latency(const char* title, const Latency& latency, double echo_median, double echo_p99) {
    const double median = percentile(latency.micros, 0.5);
    const double p99 = percentile(latency.micros, 0.99);
    std::printf("  %s: median %.1f us, p99 %.1f us\n", title, median, p99);
    std::printf("    ratio median/echo median (goal <= 3): %.2f\n", median / echo_median);
    std::printf("    ratio p99/echo p99:                   %.2f\n", p99 / echo_p99);
    std::printf("    stages, median time after the push at which the agent logged:\n");
    std::printf("      %8.1f us  startsession reached Kestrun\n", median);
    for (const auto& stage : latency.stage_order) {
        std::printf("      %8.1f us  %s\n", percentile(latency.stages.at(stage), 0.5), stage.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int notifications = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int drops = argc > 2 ? std::atoi(argv[2]) : 100000;

    orvane::test::TestCa ca;
    orvane::test::TempDir work("orvane-agent-bench");
    setenv("SSL_CERT_FILE", ca.ca_cert().c_str(), 1);
    auto sink = std::make_shared<CountingSink>();
    orvane::log::set_sink_factory([sink] { return sink; });
    // The agent's protocol trace goes to standard error: keep it, but out of the way.
    const int saved_stderr = quiet_stderr();

    ssl::context server_ctx = server_context(ca);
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

    // Baseline 3: a Python websockets client receiving and parsing the same
    // frames, from our server and from a python3-websockets server.
    auto python_server = std::make_unique<FeedServer>(server_ctx, false);
    const double python_rate = python_client_rate(*python_server, drops, ca.ca_cert());
    const double python_reference = python_client_rate_with_websockets_server(ca, drops, work.path());

    // The agent against the stand-ins: first with its outbox in memory, then on the disk.
    const std::filesystem::path memory_backed = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    auto in_memory = std::make_unique<AgentRun>(server_ctx, memory_backed);
    const Latency memory_latency = measure_latency(*in_memory, *sink, notifications);
    auto on_disk = std::make_unique<AgentRun>(server_ctx, "/tmp");
    const Latency disk_latency = measure_latency(*on_disk, *sink, notifications);
    auto& feed = on_disk->feed;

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
    std::printf("notification -> startsession over %d notifications (C++ Beast stand-ins)\n", notifications);
    std::printf("  TLS WebSocket echo round trip median %.1f us, p99 %.1f us\n", echo_median, echo_p99);
    print_latency(("outbox in " + memory_backed.string()).c_str(), memory_latency, echo_median, echo_p99);
    print_latency("outbox in /tmp", disk_latency, echo_median, echo_p99);
    std::printf("notifications for another machine dropped, %d with their INFO lines\n", drops);
    std::printf("  %.0f per second; a Python websockets client parses %.0f per second;"
                " a bare Beast client receives %.0f per second\n",
                drop_rate, python_rate, raw_rate);
    std::printf("  the Python client against a python3-websockets server: %.0f per second;"
                " against ours / against it: %.2f\n",
                python_reference, python_reference > 0 ? python_rate / python_reference : 0.0);
    std::printf("  ratio to the Python client (goal >= 2): %.2f\n",
                python_rate > 0 ? drop_rate / python_rate : 0.0);
    std::printf("  ratio to the bare client: %.2f\n", drop_rate / raw_rate);
    std::fflush(stdout);
    std::error_code ec;
    std::filesystem::remove_all(in_memory->state_dir, ec);
    std::filesystem::remove_all(on_disk->state_dir, ec);
    // The stand-in servers block in accept(); the figures are out, so end here.
    std::_Exit(0);
}
