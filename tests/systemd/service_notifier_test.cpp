#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvane/service_notifier.h"
#include "orvane/status_board.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono;
using orvane::systemd::ServiceNotifier;

// The service manager's end: a datagram socket at a path, as systemd binds it.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
        }
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) {
            throw std::runtime_error("socket path too long: " + path);
        }
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("bind: " + std::string(std::strerror(errno)));
        }
    }
    ~NotifySocket() { ::close(fd_); }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    // The datagrams received so far; sd_notify has sent them before it returned.
    std::vector<std::string> received() {
        std::vector<std::string> messages;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0) {
                return messages;
            }
            messages.emplace_back(buffer, static_cast<std::size_t>(n));
        }
    }

private:
    std::string path_;
    int fd_ = -1;
};

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        apply(value);
    }
    ~ScopedEnv() { apply(old_); }

private:
    void apply(const std::optional<std::string>& value) {
        if (value) {
            setenv(name_.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    std::string name_;
    std::optional<std::string> old_;
};

class ServiceNotifierTest : public testing::Test {
protected:
    orvane::test::TempDir dir{"orvane-notify"};
    NotifySocket socket{(dir.path() / "notify").string()};
};

TEST_F(ServiceNotifierTest, OutsideSystemdNothingIsSent) {
    ScopedEnv no_socket("NOTIFY_SOCKET", std::nullopt);
    ServiceNotifier notifier;
    EXPECT_FALSE(orvane::systemd::notify_socket_set());
    EXPECT_FALSE(notifier.ready());
    EXPECT_FALSE(notifier.status("Stopped"));
    EXPECT_FALSE(notifier.watchdog());
    EXPECT_FALSE(notifier.stopping());
    EXPECT_TRUE(socket.received().empty());
}

TEST_F(ServiceNotifierTest, FollowsTheStatusBoardOfTheJob) {
    ScopedEnv notify("NOTIFY_SOCKET", (dir.path() / "notify").string());
    ServiceNotifier notifier;
    orvane::status::StatusBoard board;
    auto forwarding = notifier.follow(board);
    const auto job = board.publisher();

    job.publish("Connecting to the feed; no runs since Start");
    job.publish("Feed connected since 14:02; no runs since Start");
    job.mark_ready();
    job.heartbeat();
    job.publish("two\nlines\tand a tab");
    EXPECT_EQ(socket.received(), (std::vector<std::string>{
                                     "STATUS=Connecting to the feed; no runs since Start",
                                     "STATUS=Feed connected since 14:02; no runs since Start",
                                     "READY=1",
                                     "WATCHDOG=1",
                                     "STATUS=two lines and a tab",
                                 }));

    // READY=1 is said once, also when a later job gets ready.
    board.reset();
    board.publisher().mark_ready();
    EXPECT_FALSE(notifier.ready());
    EXPECT_EQ(socket.received(), std::vector<std::string>{"STATUS="});

    forwarding.reset();
    job.heartbeat();
    EXPECT_TRUE(notifier.stopping());
    EXPECT_EQ(socket.received(), std::vector<std::string>{"STOPPING=1"});
}

TEST(WatchdogInterval, HalfTheUnitsTimeoutForThisProcessOnly) {
    const std::string self = std::to_string(getpid());
    const struct {
        std::optional<std::string> usec;
        std::optional<std::string> pid;
        std::optional<microseconds> interval;
    } cases[] = {
        {"120000000", self, seconds(60)},
        {"120000000", std::nullopt, seconds(60)},
        {"120000000", std::to_string(getpid() + 1), std::nullopt},  // another process's
        {std::nullopt, std::nullopt, std::nullopt},
        {"0", self, std::nullopt},
        {"soon", self, std::nullopt},
    };
    for (const auto& c : cases) {
        ScopedEnv usec("WATCHDOG_USEC", c.usec);
        ScopedEnv pid("WATCHDOG_PID", c.pid);
        EXPECT_EQ(orvane::systemd::watchdog_interval(), c.interval)
            << c.usec.value_or("-") << " " << c.pid.value_or("-");
    }
}

}  // namespace
