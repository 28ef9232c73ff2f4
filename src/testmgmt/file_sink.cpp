/*
 * Gathers the body's bytes, plain or base64, in one string and hands them to the descriptor once a
 * megabyte has come together. Nothing is flushed or closed on destruction, so the caller must call
 * flush() after the last write and close the descriptor itself.
 */
#include "file_sink.h"

#ifdef _WIN32
#include "win_posix.h"
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <system_error>

#include "orvane/utils.h"

namespace orvane::pt_api::detail {
namespace {

constexpr std::size_t BUFFER = 1 << 20;

}  // namespace

FileSink::FileSink(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
    // Half as much room again, because a piece is appended whole before the size is tested: pieces
    // of up to 512 KiB fit without the string growing.
    buffer_.reserve(BUFFER + BUFFER / 2);
}

void FileSink::reserve(std::uint64_t size) {
#ifdef __linux__
    const off_t at = ::lseek(fd_, 0, SEEK_CUR);
    // The room starts after the bytes still buffered. Only a full disk is an error; where
    // fallocate fails otherwise, writing goes on without it.
    if (at >= 0 && size > 0 &&
        ::fallocate(fd_, FALLOC_FL_KEEP_SIZE, at + static_cast<off_t>(buffer_.size()),
                    static_cast<off_t>(size)) != 0 &&
        errno == ENOSPC) {
        throw std::system_error(errno, std::generic_category(), "Could not write '" + path_ + "'");
    }
#else
    (void)size;
#endif
}

void FileSink::write(std::string_view bytes) {
    buffer_.append(bytes);
    flush_if_full();
}

void FileSink::write_b64(std::string_view bytes) {
    utils::b64_append(bytes, buffer_);
    flush_if_full();
}

std::uint64_t FileSink::size() const { return written_ + buffer_.size(); }

void FileSink::flush_if_full() {
    if (buffer_.size() >= BUFFER) {
        flush();
    }
}

void FileSink::flush() {
    const char* data = buffer_.data();
    std::size_t left = buffer_.size();
    while (left > 0) {
        const ssize_t n = ::write(fd_, data, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "Could not write '" + path_ + "'");
        }
        // write() may take only part of the data; the loop goes on with the rest.
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    written_ += buffer_.size();
    buffer_.clear();
    if (on_flush) {
        on_flush();
    }
}

}  // namespace orvane::pt_api::detail
