/*
 * Supplies what the agent tests share: a test CA, a private state folder, peers run as child
 * processes, ready-made parameters and notifications, and a runner that keeps the agent on its own
 * thread. The feed peer takes commands over a local socket and reports events on its output, while
 * the other peers only report. An agent run leaves its outcome in a state guarded by a mutex,
 * which the test polls. The environment settings must be made before an agent starts.
 */
#include "agent_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "orvane/agent.h"
#include "orvane/errors.h"
#include "temp_dir.h"
#include "test_ca.h"

namespace orvane::test {
namespace fs = std::filesystem;

// The files are looked up or renewed once per process, on the first call, but the folder itself is
// shared with other test processes and later runs.
const CaFiles& shared_ca() {
    static const CaFiles files = [] {
        const fs::path dir = fs::path(ORVANE_AGENT_TEST_DIR) / "test-ca";
        std::error_code ec;
        const auto stamp = fs::last_write_time(dir / "untrusted.key", ec);
        // A missing file sets `ec` and leads to renewal just as an age of more than 24 hours does.
        if (ec || fs::file_time_type::clock::now() - stamp > std::chrono::hours(24)) {
            TestCa fresh;
            // The new folder is filled under a name with the process ID, beside the final one, and
            // then renamed. Other processes therefore never see it half filled.
            const fs::path staging = dir.string() + "." + std::to_string(getpid());
            fs::create_directories(staging);
            for (const auto* name : {"ca.pem", "server.pem", "server.key", "untrusted.pem", "untrusted.key"}) {
                fs::copy_file(fs::path(fresh.dir()) / name, staging / name,
                              fs::copy_options::overwrite_existing);
            }
            // Another test process may have renewed it meanwhile; either copy is good.
            fs::remove_all(dir.string() + ".old." + std::to_string(getpid()), ec);
            // A folder cannot be renamed over one that has files in it, so the present one is
            // moved aside first. On a first run there is none, and the next call overwrites the
            // error in `ec`.
            fs::rename(dir, dir.string() + ".old." + std::to_string(getpid()), ec);
            fs::rename(staging, dir, ec);
            // The rename fails if another process put its folder there in between. That folder is
            // then used, and the staging copy is dropped.
            if (ec) {
                fs::remove_all(staging, ec);
            }
            fs::remove_all(dir.string() + ".old." + std::to_string(getpid()), ec);
        }
        return CaFiles{(dir / "ca.pem").string(), (dir / "server.pem").string(),
                       (dir / "server.key").string(), (dir / "untrusted.pem").string(),
                       (dir / "untrusted.key").string()};
    }();
    return files;
}

const std::filesystem::path& private_state_dir() {
    static const TempDir dir("orvane-agent-state");
    // A static so that the variable is set once, on the first call, after `dir` has been created.
    // Later calls return the same folder.
    static const bool set = [] { return setenv("ORVANE_STATE_DIR", dir.path().c_str(), 1) == 0; }();
    (void)set;
    return dir.path();
}

void quiet_logs_and_trust_test_ca() {
    quiet_logs();
    setenv("SSL_CERT_FILE", shared_ca().ca_cert.c_str(), 1);
    private_state_dir();
}

namespace {

int connect_local(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        throw std::runtime_error("cannot connect to the control port");
    }
    return fd;
}

// The certificate and its key are always chosen as a pair. With `trusted` false the peer presents
// the one meant to fail the agent's verification.
std::vector<std::string> feed_args(std::vector<std::string> args, bool trusted) {
    const auto& ca = shared_ca();
    args.insert(args.begin(), {"--cert", trusted ? ca.server_cert : ca.untrusted_cert, "--key",
                               trusted ? ca.server_key : ca.untrusted_key});
    return args;
}

}  // namespace

FeedPeer::FeedPeer(std::vector<std::string> args, bool trusted)
    : process_(python_peer("feed_peer.py", feed_args(std::move(args), trusted))) {
    // The peer's first line has to be its control port: "CONTROL 40123" gives 40123, read from
    // after the 8 characters of the prefix. Event lines follow on the same output.
    const auto line = process_.read_line(10s);
    if (!line || line->rfind("CONTROL ", 0) != 0) {
        throw std::runtime_error("feed peer printed no control port");
    }
    control_fd_ = connect_local(std::stoi(line->substr(8)));
}

FeedPeer::~FeedPeer() {
    if (control_fd_ >= 0) {
        ::close(control_fd_);
    }
}

// One command is one line of JSON: dump() escapes line breaks inside texts, so the added one is
// the only one. The call then blocks until the answer's line ends or the peer closes the
// connection, in which case the answer is whatever came before, possibly empty.
std::string FeedPeer::command(const nlohmann::json& command) {
    const std::string line = command.dump() + "\n";
    if (::write(control_fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        throw std::runtime_error("control write failed");
    }
    std::string answer;
    char ch = 0;
    while (::read(control_fd_, &ch, 1) == 1 && ch != '\n') {
        answer += ch;
    }
    return answer;
}

void FeedPeer::send(const std::string& text) {
    // A failed expectation marks the test as failed but does not stop it; the commands below
    // behave the same way.
    EXPECT_EQ(command({{"cmd", "send"}, {"text", text}}), "OK");
}
void FeedPeer::close(int code) {
    EXPECT_EQ(command({{"cmd", "close"}, {"code", code}}), "OK");
}
void FeedPeer::drop() {
    EXPECT_EQ(command({{"cmd", "drop"}}), "OK");
}
void FeedPeer::silent() {
    EXPECT_EQ(command({{"cmd", "silent"}}), "OK");
}
void FeedPeer::refuse(int status, const std::string& retry_after) {
    nlohmann::json request = {{"cmd", "refuse"}, {"status", status}};
    if (!retry_after.empty()) {
        request["retry_after"] = retry_after;
    }
    EXPECT_EQ(command(request), "OK");
}

std::optional<std::string> FeedPeer::wait_for(const std::string& prefix,
                                              std::chrono::milliseconds timeout) {
    // The deadline is fixed once, so events that do not match cannot prolong the wait. They are
    // kept in `events_`, but a later call reads only new lines and will not find them.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        auto line = process_.read_line(left);
        if (!line) {
            return std::nullopt;
        }
        events_.push_back(*line);
        if (line->rfind(prefix, 0) == 0) {
            return line;
        }
    }
}

JsonPeer::JsonPeer(const std::string& script, std::vector<std::string> args)
    : process_(python_peer(script, std::move(args))) {}

std::optional<nlohmann::json> JsonPeer::next(std::chrono::milliseconds timeout) {
    auto line = process_.read_line(timeout);
    if (!line) {
        return std::nullopt;
    }
    // With exceptions turned off, a line that is not JSON gives a discarded value, so an empty
    // optional means only that no line came.
    return nlohmann::json::parse(*line, nullptr, false);
}

ParameterSet agent_params(int feed_port, const std::string& api_url, int kestrun_port,
                          const std::string& token) {
    ParameterSet params;
    params.set("wss_host", "localhost:" + std::to_string(feed_port));
    // Project 7 is also the one in the feed URL of AgentRig and in the entity URL of
    // notification().
    params.set("projectId", std::int64_t{7});
    params.set("accessToken", token);
    params.set("api_url", api_url);
    params.set("email", std::string("me@example.org"));
    params.set("machine", std::string("test-pc"));
    params.set("kestrunIP", std::string("127.0.0.1"));
    params.set("kestrunPort", std::int64_t{kestrun_port});
    params.set("ssl", false);
    return params;
}

std::function<void(ParameterSet&)> without(const std::string& removed) {
    // The name is captured by value because the returned function can outlive the argument. The
    // set is rebuilt without that entry; a name that is not in it changes nothing.
    return [removed](ParameterSet& params) {
        ParameterSet rest;
        for (const auto& [name, value] : params) {
            if (name != removed) {
                rest.set(name, value);
            }
        }
        params = rest;
    };
}

// The test ID is derived from the instance ID, so instance 42 belongs to test 1042 and the two
// cannot be confused in a log or upload. The machine name equals the one in agent_params().
nlohmann::json notification(int instance_id, const std::string& script) {
    return {{"kind", "test_started_notification"},
            {"entity_url", "https://prod.practitest.com/p/7/sets/3/instances/" +
                               std::to_string(instance_id)},
            {"entity_object",
             {{"id", instance_id}, {"attributes", {{"test-id", 1000 + instance_id}}}}},
            {"automation",
             {{"type", "orvane"},
              {"machine-name", "test-pc"},
              {"SUT-name", "SUT 1"},
              {"suite_path", "/suites/main"},
              {"script_name", script}}}};
}

wss_interface::SessionTimings test_timings() {
    return {};
}

// Shared by the AgentRun and its thread. The outcome and `finished` are written under one lock, so
// whoever sees `finished` also sees the complete outcome.
struct AgentRun::State {
    mutable std::mutex mutex;
    bool finished = false;
    std::optional<int> result;
    std::optional<int> exit_status;
    std::string failure;
    std::chrono::steady_clock::time_point ended;
};

AgentRun::AgentRun(ParameterSet params, wss_interface::SessionTimings timings)
    : state_(std::make_shared<State>()) {
    // The thread holds its own reference to the state and its own copy of the parameters, and
    // std::jthread passes in the stop token that request_stop() triggers.
    thread_ = std::jthread([state = state_, params = std::move(params), timings](std::stop_token stop) {
        std::optional<int> result;
        std::optional<int> exit_status;
        std::string failure;
        // An exception leaving a thread's function would end the whole test program, so the
        // expected kinds are turned into values for the test to check.
        try {
            result = agent::main(params, stop, timings);
        } catch (const ExitRequest& request) {
            exit_status = request.status;
        } catch (const std::exception& e) {
            failure = qualified_type_name(e) + ": " + e.what();
        } catch (const Interrupted&) {
            failure = "Interrupted";
        }
        // The lock is taken only after the agent has ended, so finished() never blocks for the
        // length of a run.
        std::lock_guard lock(state->mutex);
        state->result = result;
        state->exit_status = exit_status;
        state->failure = failure;
        state->finished = true;
        state->ended = std::chrono::steady_clock::now();
    });
}

AgentRun::~AgentRun() {
    // Only asks for the stop; the destructor of `thread_` then joins, so destruction lasts until
    // agent::main has returned.
    thread_.request_stop();
}

bool AgentRun::finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->finished;
}

bool AgentRun::wait(std::chrono::milliseconds timeout) {
    return poll_until([this] { return finished(); }, timeout);
}

std::chrono::milliseconds AgentRun::stop_and_time() {
    const auto start = std::chrono::steady_clock::now();
    thread_.request_stop();
    if (!wait(10s)) {
        // An hour stands for "did not stop within 10 s" and exceeds any limit a test would set.
        return 1h;
    }
    std::lock_guard lock(state_->mutex);
    // Measured up to the time the thread noted itself, so the polling interval of wait() is not
    // included. An agent that ended before the call gives a negative time.
    return std::chrono::duration_cast<std::chrono::milliseconds>(state_->ended - start);
}

// Empty while the agent still runs and also when it ended by an exception; finished() tells the
// two apart.
std::optional<int> AgentRun::result() const {
    std::lock_guard lock(state_->mutex);
    return state_->result;
}

std::optional<int> AgentRun::exit_status() const {
    std::lock_guard lock(state_->mutex);
    return state_->exit_status;
}

std::string AgentRun::failure() const {
    std::lock_guard lock(state_->mutex);
    return state_->failure;
}

StderrCapture::StderrCapture() {
    // Text still buffered belongs to the old target, so it is flushed before descriptor 2 is
    // redirected.
    std::fflush(stderr);
    // An array and not a pointer to a literal, because mkstemp writes the final name over the X
    // characters.
    char name[] = "/tmp/orvane-stderr-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) {
        throw std::runtime_error("mkstemp failed");
    }
    path_ = name;
    // The duplicate keeps the real standard error open for the destructor to put back. After dup2,
    // descriptor 2 refers to the file by itself, so `fd` can be closed.
    saved_fd_ = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    ::close(fd);
}

StderrCapture::~StderrCapture() {
    // Flushed while descriptor 2 still points to the file, so that captured text does not spill
    // onto the real standard error.
    std::fflush(stderr);
    dup2(saved_fd_, STDERR_FILENO);
    ::close(saved_fd_);
    std::remove(path_.c_str());
}

std::string StderrCapture::text() const {
    std::fflush(stderr);
    // Opened anew by its path, so each call returns everything since the capture began and leaves
    // the writing position alone.
    std::ifstream in(path_);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

::testing::AssertionResult in_order(const std::vector<std::string>& entries,
                                    const std::vector<std::string>& expected) {
    // Entries must equal the expected texts in full, and others may lie between them: A, B, C
    // satisfies A, C but not C, A. An expected text listed twice needs two entries.
    std::size_t next = 0;
    for (const auto& entry : entries) {
        if (next < expected.size() && entry == expected[next]) {
            ++next;
        }
    }
    if (next == expected.size()) {
        return ::testing::AssertionSuccess();
    }
    std::string all;
    for (const auto& entry : entries) {
        all += "\n  " + entry;
    }
    return ::testing::AssertionFailure()
           << "missing in order: '" << expected[next] << "'; log was:" << all;
}

bool eventually_logged(const LogCapture& logs, const std::string& text,
                       std::chrono::milliseconds timeout, std::size_t count) {
    // Each poll counts over all captured lines, so those logged before the call count too, and
    // more than `count` matches also satisfy it.
    const auto enough = [&] {
        const auto lines = logs.lines();
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
                   return l.find(text) != std::string::npos;
               })) >= count;
    };
    return poll_until(enough, timeout);
}

}  // namespace orvane::test
