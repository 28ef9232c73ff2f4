/*
 * Runs helper programs for the tests as forked children, either to their end or as a lasting peer.
 * A peer's standard output comes through a pipe into buffer_, from which read_line cuts single
 * lines. The constructor returns once await_ready has accepted the peer; stop() ends and reaps it,
 * and the destructor calls it too.
 */
#include "peer_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace orvane::test {
namespace {

using Clock = std::chrono::steady_clock;

// In a forked child: becomes the program argv names, or ends with 127.
[[noreturn]] void exec_child(const std::vector<std::string>& argv) {
    // The pointers refer to the strings in argv, which must stay unchanged until execv.
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv fails. _exit skips the exit handlers and stream buffers copied from
    // the test process; the parent sees a status other than 0.
    _exit(127);
}

}  // namespace

std::string peer_path(const std::string& path) { return path; }

void run_to_end(const std::vector<std::string>& argv) {
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        exec_child(argv);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("command failed: " + argv.front());
    }
}

std::string output_of(const std::vector<std::string>& argv) {
    int fds[2];
    // Close-on-exec keeps the pipe's own descriptors out of the started program; the copy dup2
    // makes as standard output does not have the flag.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        exec_child(argv);
    }
    // While the parent held a write end, read would never report the end of the output.
    close(fds[1]);
    std::string out;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        out.append(chunk, static_cast<std::size_t>(n));
    }
    // The output is read to its end before waitpid, as a child blocked on a full pipe would never
    // exit.
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("command failed: " + argv.front());
    }
    return out;
}

std::vector<std::string> python_peer(const std::string& script, std::vector<std::string> args) {
    // With -u Python does not buffer its output, so a line such as READY reaches the pipe at once.
    std::vector<std::string> argv{ORVANE_PYTHON, "-u", std::string(ORVANE_PEERS_DIR) + "/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

PeerProcess::PeerProcess(std::vector<std::string> argv, std::chrono::milliseconds ready_timeout) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid_ == 0) {
        dup2(fds[1], STDOUT_FILENO);
        exec_child(argv);
    }
    close(fds[1]);
    out_fd_ = fds[0];
    // A throw here skips the destructor, so await_ready has to stop the peer itself.
    await_ready(ready_timeout, argv.back());
}

PeerProcess::~PeerProcess() { stop(); }

void PeerProcess::signal(int sig) {
    // After stop() pid_ is -1, and kill(-1) would signal every process the user may signal.
    if (pid_ > 0) {
        kill(pid_, sig);
    }
}

void PeerProcess::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            usleep(10000);
        }
        pid_ = -1;
    }
    if (out_fd_ >= 0) {
        close(out_fd_);
        out_fd_ = -1;
    }
}

std::optional<std::string> PeerProcess::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Buffered lines go first: if one read brings "A\nB\n", this call returns A and the next
        // returns B without polling.
        if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            return line;
        }
        if (out_fd_ < 0) {
            return std::nullopt;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        pollfd pfd{out_fd_, POLLIN, 0};
        const int ready = poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return std::nullopt;
        }
        char chunk[4096];
        const ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
        // At the end of the output, text without a final line break stays in buffer_ and is not
        // returned.
        if (n <= 0) {
            return std::nullopt;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace orvane::test
