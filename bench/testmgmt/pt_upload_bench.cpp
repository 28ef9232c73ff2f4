// Measures one run upload, or the baseline that builds the same body as a JSON
// document and serialises it.
//
//   pt_upload_bench make DIR              fills DIR with ~200 MB of results
//   pt_upload_bench upload API_URL DIR    uploads DIR as a run's attachments
//   pt_upload_bench outbox API_URL DIR STATE  writes DIR's run to an outbox in
//                                         STATE, then streams it from there
//   pt_upload_bench baseline DIR OUT      builds the body as a document, dumps
//                                         it and writes it to OUT
//   pt_upload_bench b64 MB                encodes MB megabytes of random bytes
//                                         with ours and OpenSSL's EVP_EncodeBlock
//
// upload and baseline print "peak_bytes=<P> body_bytes=<B> seconds=<S>": P is
// the growth of the peak resident memory during the work, B the size of the
// encoded body (0 for upload, which does not see it), S the wall time. outbox
// prints "peak_bytes=<P> body_bytes=<B> write_seconds=<W> send_seconds=<S>":
// P over writing and sending, W the durable write, S the send alone. b64
// prints "ours_mb_s=<X> openssl_mb_s=<Y>", the best of several rounds each.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "orvane/outbox.h"
#include "orvane/pt_api.h"
#include "orvane/run_sender.h"
#include "orvane/utils.h"
#include "run_body.h"

namespace {

namespace fs = std::filesystem;

long status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) {
            return std::stol(line.substr(std::strlen(key)));
        }
    }
    return 0;
}

// Starts a measurement: resets the peak to the current size.
long begin_measure() {
    std::ofstream("/proc/self/clear_refs") << "5";
    return status_kib("VmRSS:");
}

void write_random(const fs::path& path, std::size_t size, std::uint64_t& state) {
    std::vector<std::uint64_t> block(1 << 17);
    std::ofstream out(path, std::ios::binary);
    while (size > 0) {
        for (auto& word : block) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        const std::size_t n = std::min(size, block.size() * sizeof(std::uint64_t));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        size -= n;
    }
}

int make(const fs::path& dir) {
    fs::create_directories(dir);
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 3; ++i) {
        write_random(dir / ("video-" + std::to_string(i) + ".bin"), 50u << 20, state);
    }
    for (int i = 0; i < 2000; ++i) {
        write_random(dir / ("step-" + std::to_string(i) + ".log"), 25u << 10, state);
    }
    write_random(dir / ".skipped", 1u << 20, state);
    return 0;
}

std::vector<std::string> attachments(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& name : orvane::pt_api::files_in_dir(dir.string())) {
        if (name[0] != '.') {
            names.push_back(name);
        }
    }
    return names;
}

orvane::RunOutcome outcome(const fs::path& dir) {
    return orvane::RunOutcome{orvane::RunStatus::passed, "Script finished", dir.string(), nlohmann::json(81.25)};
}

void report(long peak_kib, long start_kib, std::size_t body, double seconds) {
    std::printf("peak_bytes=%ld body_bytes=%zu seconds=%.4f\n", (peak_kib - start_kib) * 1024, body,
                seconds);
}

int upload(const std::string& api_url, const fs::path& dir) {
    orvane::ParameterSet params;
    params.set("api_url", api_url);
    params.set("email", std::string("bench@example.org"));
    params.set("accessToken", std::string("bench-token"));
    params.set("projectId", std::int64_t{1});
    orvane::pt_api::PractitestClient client(params);
    const long start = begin_measure();
    const auto t0 = std::chrono::steady_clock::now();
    client.send_test_results(42, outcome(dir));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
    report(status_kib("VmHWM:"), start, 0, took.count());
    return 0;
}

int outbox_upload(const std::string& api_url, const fs::path& dir, const fs::path& state) {
    using Clock = std::chrono::steady_clock;
    orvane::outbox::Outbox outbox(state);
    orvane::outbox::EntryMeta meta;
    meta.instance_id = 42;
    meta.test_id = "T-42";
    meta.project_id = "1";
    meta.api_url = api_url;
    meta.email = "bench@example.org";
    const long start = begin_measure();
    const auto t0 = Clock::now();
    const auto entry = outbox.write_run(meta, outcome(dir));
    const auto t1 = Clock::now();
    {
        orvane::outbox::RunSender sender(outbox, {api_url, meta.email, "bench-token", meta.project_id});
        sender.start();
        if (!sender.wait_idle(std::chrono::hours(1))) {
            std::cerr << "the run was not stored\n";
            return 1;
        }
    }
    const auto t2 = Clock::now();
    const std::chrono::duration<double> write = t1 - t0;
    const std::chrono::duration<double> send = t2 - t1;
    std::printf("peak_bytes=%ld body_bytes=%llu write_seconds=%.4f send_seconds=%.4f\n",
                (status_kib("VmHWM:") - start) * 1024, static_cast<unsigned long long>(entry.body_size),
                write.count(), send.count());
    return 0;
}

int baseline(const fs::path& dir, const fs::path& out_path) {
    const long start = begin_measure();
    const auto t0 = std::chrono::steady_clock::now();
    const auto run = outcome(dir);
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const auto& name : attachments(dir)) {
        std::string encoded;
        orvane::pt_api::detail::append_b64_encoded_file((dir / name).string(), encoded);
        files.push_back({{"filename", name}, {"content_encoded", std::move(encoded)}});
    }
    const nlohmann::ordered_json document = {
        {"data",
         {{"type", "instances"},
          {"attributes",
           {{"instance-id", 42},
            {"exit-code", 0},
            {"run-duration", orvane::utils::parse_duration_time(run.duration->get<double>())},
            {"automated-execution-output", run.output}}},
          {"files", {{"data", std::move(files)}}}}}};
    const std::string body = document.dump();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
    report(status_kib("VmHWM:"), start, body.size(), took.count());
    std::ofstream(out_path, std::ios::binary) << body;
    return 0;
}

// Megabytes per second of the best of `rounds` runs of `encode`.
template <class Encode>
double best_rate(std::size_t bytes, int rounds, Encode&& encode) {
    double best = 0;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        encode();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
        best = std::max(best, static_cast<double>(bytes) / 1e6 / took.count());
    }
    return best;
}

int b64(std::size_t megabytes) {
    std::string input(megabytes << 20, '\0');
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i + 8 <= input.size(); i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(input.data() + i, &state, 8);
    }
    // Each side makes its own output text, as a replacement of ours would.
    std::string ours;
    std::string theirs;
    const auto* from = reinterpret_cast<const unsigned char*>(input.data());
    constexpr int ROUNDS = 20;
    const double openssl = best_rate(input.size(), ROUNDS, [&] {
        std::string out((input.size() + 2) / 3 * 4 + 1, '\0');
        const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), from,
                                            static_cast<int>(input.size()));
        out.resize(static_cast<std::size_t>(written));
        theirs = std::move(out);
    });
    const double mine = best_rate(input.size(), ROUNDS, [&] { ours = orvane::utils::b64_encode(input); });
    if (ours != theirs) {
        std::cerr << "the encoders disagree\n";
        return 1;
    }
    std::printf("ours_mb_s=%.1f openssl_mb_s=%.1f\n", mine, openssl);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "make") {
        return make(args[1]);
    }
    if (args.size() == 3 && args[0] == "upload") {
        return upload(args[1], args[2]);
    }
    if (args.size() == 4 && args[0] == "outbox") {
        return outbox_upload(args[1], args[2], args[3]);
    }
    if (args.size() == 3 && args[0] == "baseline") {
        return baseline(args[1], args[2]);
    }
    if (args.size() == 2 && args[0] == "b64") {
        return b64(std::stoul(args[1]));
    }
    std::cerr << "usage: pt_upload_bench make DIR | upload API_URL DIR | outbox API_URL DIR STATE |"
                 " baseline DIR OUT | b64 MB\n";
    return 2;
}
