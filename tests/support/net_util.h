#pragma once

namespace orvane::test {

// A TCP port on 127.0.0.1 on which nothing listens: one the kernel has just
// handed out and taken back, so connecting to it is refused.
int closed_port();

}  // namespace orvane::test
