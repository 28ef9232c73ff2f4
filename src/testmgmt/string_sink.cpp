#include "string_sink.h"

#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstdint>

#include "orvane/utils.h"

namespace orvane::pt_api::detail {
namespace {

// Faults the whole reserved text in with one call instead of one fault per
// page while attachments are encoded into it. Linux 5.14 and later; elsewhere
// a no-op, and the pages fault in as they are written.
void prefault(std::string& buffer) {
#ifdef __linux__
    constexpr int POPULATE_WRITE = 23;  // MADV_POPULATE_WRITE
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
    const auto first = (begin + page - 1) / page * page;
    const auto last = (begin + buffer.capacity()) / page * page;
    if (last > first + (1u << 20)) {
        ::madvise(reinterpret_cast<void*>(first), last - first, POPULATE_WRITE);
    }
#else
    (void)buffer;
#endif
}

}  // namespace

void StringSink::reserve(std::uint64_t size) {
    if (out_.capacity() - out_.size() < size) {
        out_.reserve(out_.size() + static_cast<std::size_t>(size));
        prefault(out_);
    }
}

void StringSink::write(std::string_view bytes) { out_.append(bytes); }

void StringSink::write_b64(std::string_view bytes) { utils::b64_append(bytes, out_); }

std::uint64_t StringSink::size() const { return out_.size(); }

}  // namespace orvane::pt_api::detail
