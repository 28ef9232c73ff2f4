// A minimal HTTP/1.1 sink on 127.0.0.1: reads each request's body and throws
// it away, answers 200 "{}". Prints "READY <port>", then "BODY <bytes>" per
// request. One connection at a time, so it costs next to nothing beside the
// client it measures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace {

// Accepts connections in turn and answers requests on each until the peer closes or a call fails.
// For each request it collects bytes up to the blank line, takes the body length from the head,
// counts that many bytes off and then replies. Header names are matched without regard to case and
// only after a CRLF, so the request line is not searched; with no length header the body counts as
// empty.
std::size_t content_length(const std::string& head) {
    for (std::size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos;) {
        at += 2;
        if (strncasecmp(head.c_str() + at, "Content-Length:", 15) == 0) {
            return std::strtoull(head.c_str() + at + 15, nullptr, 10);
        }
    }
    return 0;
}

bool wants_continue(const std::string& head) {
    for (std::size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos;) {
        at += 2;
        if (strncasecmp(head.c_str() + at, "Expect: 100-continue", 20) == 0) {
            return true;
        }
    }
    return false;
}

// Loops because send may take only part of the data; MSG_NOSIGNAL turns a closed peer into a false
// result instead of a SIGPIPE that ends the process.
bool send_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        data += sent;
        n -= static_cast<std::size_t>(sent);
    }
    return true;
}

void serve(int fd) {
    std::vector<char> buffer(1 << 20);
    // Outlives one request: bytes received beyond a body are the start of the next head.
    std::string pending;
    for (;;) {
        std::size_t end;
        while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                return;
            }
            pending.append(buffer.data(), static_cast<std::size_t>(n));
        }
        const std::string head = pending.substr(0, end + 4);
        pending.erase(0, end + 4);
        std::size_t left = content_length(head);
        const std::size_t total = left;
        // The client may hold its body back until this interim reply, so it must go out before the
        // body is read.
        if (wants_continue(head) && !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n", 25)) {
            return;
        }
        // Part of the body may have come with the head: of 10 bytes with 4 already here, 6 are
        // left to receive.
        const std::size_t buffered = std::min(left, pending.size());
        pending.erase(0, buffered);
        left -= buffered;
        while (left > 0) {
            // Capped at what is left, so the next request's bytes are not swallowed.
            const ssize_t n = ::recv(fd, buffer.data(), std::min(left, buffer.size()), 0);
            if (n <= 0) {
                return;
            }
            left -= static_cast<std::size_t>(n);
        }
        static const char answer[] =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
        if (!send_all(fd, answer, sizeof answer - 1)) {
            return;
        }
        std::printf("BODY %zu\n", total);
        std::fflush(stdout);
    }
}

}  // namespace

int main() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // The port stays zero, so the system picks a free one, which getsockname reads back for the
    // READY line.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 8) != 0) {
        std::perror("pt_sink");
        return 1;
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    std::printf("READY %d\n", ntohs(addr.sin_port));
    std::fflush(stdout);
    for (;;) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) {
            continue;
        }
        serve(fd);
        ::close(fd);
    }
}
