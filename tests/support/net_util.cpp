/*
 * Finds a free TCP port by binding a loopback socket, reading back its number and closing it
 * again. The Windows and POSIX versions take the same steps and throw when the socket or the port
 * cannot be had.
 */
#include "net_util.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace orvane::test {

#ifdef _WIN32
int closed_port() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) {
        throw std::runtime_error("socket: error " + std::to_string(WSAGetLastError()));
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    // sin_port is still 0, which asks the system to choose a free port; getsockname then writes
    // the chosen one into addr.
    const bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
                       ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    ::closesocket(s);
    if (!bound) {
        throw std::runtime_error("cannot bind a local port");
    }
    return ntohs(addr.sin_port);
}
#else
int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    // Saved before close, which may change errno.
    const int error = errno;
    ::close(fd);
    if (!bound) {
        throw std::runtime_error(std::string("cannot bind a local port: ") + std::strerror(error));
    }
    // The port is in network byte order: on a little-endian machine 50000 (0xC350) would otherwise
    // read as 20675 (0x50C3).
    return ntohs(addr.sin_port);
}

#endif

}  // namespace orvane::test
