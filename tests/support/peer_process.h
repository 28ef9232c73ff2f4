#pragma once

#include <sys/types.h>

#include <cstdint>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvane::test {

// A protocol peer run as a child process (typically a Python script run with
// Debian's /usr/bin/python3). The peer announces itself with a first line
// "READY <port>" on standard output; every later line is an event that the
// test can read. The process is ended (SIGTERM, then SIGKILL) when this
// object is destroyed. Standard error is passed through to the test's.
class PeerProcess {
public:
    explicit PeerProcess(std::vector<std::string> argv,
                         std::chrono::milliseconds ready_timeout = std::chrono::seconds(20));
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }

    // The next line the peer printed, without its line break; nullopt when
    // none arrives within `timeout` or the peer has ended.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Sends a signal to the peer.
    void signal(int sig);
    // Ends the peer now and waits for it.
    void stop();

private:
    // Reads the peer's "READY <port>" line into port_; stops the peer and
    // throws std::runtime_error naming `name` when another line or none comes.
    void await_ready(std::chrono::milliseconds timeout, const std::string& name);

    pid_t pid_ = -1;
#ifdef _WIN32
    bool running_ = false;
    std::filesystem::path output_;   // the peer's standard output, as it grows
    std::filesystem::path lifeline_; // removing it ends the peer
    std::size_t read_ = 0;           // bytes of output_ taken into buffer_
#else
    int out_fd_ = -1;
#endif
    int port_ = 0;
    std::string buffer_;
};

// A path as a Linux program sees it. Under Wine, the Windows test programs
// start Linux programs (Python, openssl) and hand them paths: "Z:\\tmp\\x"
// (Wine's drive for the root) becomes "/tmp/x". Elsewhere the path itself.
std::string peer_path(const std::string& path);

// Runs a program to its end; throws std::runtime_error when it cannot be
// run, or (on Linux) ends with another status than 0. Its output is
// discarded. Under Wine a Linux program's status is not known: check what it
// made.
void run_to_end(const std::vector<std::string>& argv);

// Runs a program to its end and returns what it wrote to standard output;
// throws std::runtime_error as run_to_end does.
std::string output_of(const std::vector<std::string>& argv);

// Runs /usr/bin/python3 with the script from tests/peers and the arguments.
std::vector<std::string> python_peer(const std::string& script, std::vector<std::string> args = {});

}  // namespace orvane::test
