#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::pt_api::detail {

// Where a run body goes while it is built: a text in memory or an outbox
// entry's file. The builder writes the JSON around the attachments with
// write() and each attachment's content, a piece at a time, with write_b64().
class BodySink {
public:
    virtual ~BodySink() = default;
    // About `size` more bytes follow (a hint; the sink may make room).
    virtual void reserve(std::uint64_t size) = 0;
    virtual void write(std::string_view bytes) = 0;
    // Writes the base64 of `bytes`. The pieces of one file encode to the whole
    // file's base64 because each piece but the last is a multiple of 3 long.
    virtual void write_b64(std::string_view bytes) = 0;
    // Bytes written so far.
    virtual std::uint64_t size() const = 0;
};

}  // namespace orvane::pt_api::detail
