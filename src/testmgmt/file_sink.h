#pragma once

#include <functional>
#include <string>

#include "body_sink.h"

namespace orvane::pt_api::detail {

// Writes the body to an open file from its current position through a
// buffer of about a megabyte, so an attachment of any size never lies whole
// in memory. Failures throw std::system_error naming `path`.
class FileSink final : public BodySink {
public:
    FileSink(int fd, std::string path);

    // Allocates the room on disk, so a full disk shows before the work.
    void reserve(std::uint64_t size) override;
    void write(std::string_view bytes) override;
    void write_b64(std::string_view bytes) override;
    std::uint64_t size() const override;
    // Writes what the buffer holds.
    void flush();
    // Called after each write to the file (a seam for tests).
    std::function<void()> on_flush;

private:
    void flush_if_full();

    int fd_;
    std::string path_;
    std::string buffer_;
    std::uint64_t written_ = 0;  // bytes handed to the file
};

}  // namespace orvane::pt_api::detail
