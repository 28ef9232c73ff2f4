// The start handshake of a peer, the same on every system.
#include <stdexcept>

#include "peer_process.h"

namespace orvane::test {

void PeerProcess::await_ready(std::chrono::milliseconds timeout, const std::string& name) {
    const auto line = read_line(timeout);
    if (!line || line->rfind("READY ", 0) != 0) {
        stop();
        throw std::runtime_error("peer did not start: " + name +
                                 (line ? " printed '" + *line + "'" : " printed nothing"));
    }
    port_ = std::stoi(line->substr(6));
}

}  // namespace orvane::test
