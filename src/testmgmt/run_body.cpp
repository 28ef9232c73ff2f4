#include "run_body.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utf8.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "orvane/pt_api.h"
#include "orvane/utils.h"

namespace orvane::pt_api::detail {
namespace {

constexpr std::size_t OUTPUT_LIMIT = 255;
constexpr std::size_t LOGGED_CONTENT = 64;
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
constexpr std::string_view DEFAULT_DURATION = "00:00:00";

std::string dump(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Faults the whole reserved body in with one call instead of one fault per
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

std::size_t size_or_zero(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<std::size_t>(info.st_size) : 0;
}

// Read size: a multiple of 3, so whole chunks encode without padding.
constexpr std::size_t CHUNK = 3 * 64 * 1024;

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }

private:
    int fd_;
};

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Fills `buffer` as far as the file allows; returns the bytes read.
std::size_t read_full(int fd, unsigned char* buffer, std::size_t size, const std::string& path) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, buffer + got, size - got);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno("Could not read '" + path + "'");
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return got;
}

}  // namespace

void append_b64_encoded_file(const std::string& path, std::string& out) {
    // Leaves `out` as it was when reading fails part way.
    struct Restore {
        std::string& out;
        std::size_t size;
        bool done = false;
        ~Restore() {
            if (!done) {
                out.resize(size);
            }
        }
    } restore{out, out.size()};

    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        throw_errno("Could not open '" + path + "'");
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        throw_errno("Could not read '" + path + "'");
    }
    if (S_ISDIR(info.st_mode)) {
        throw std::system_error(EISDIR, std::generic_category(), "Could not read '" + path + "'");
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    if (const std::size_t encoded = (size + 2) / 3 * 4; out.capacity() < out.size() + encoded) {
        out.reserve(out.size() + encoded);
    }
    // A multiple of 3 above the file's size, so that a short read marks its end.
    const std::size_t chunk = std::min(CHUNK, (size / 3 + 1) * 3);
    const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(chunk);
    for (;;) {
        const std::size_t got = read_full(fd.get(), buffer.get(), chunk, path);
        utils::b64_append(std::string_view(reinterpret_cast<const char*>(buffer.get()), got), out);
        if (got < chunk) {
            break;
        }
    }
    restore.done = true;
}

std::string first_code_points(std::string_view text, std::size_t count) {
    std::string out;
    out.reserve(std::min(text.size(), count * 4));
    auto it = text.begin();
    for (std::size_t taken = 0; taken < count && it != text.end(); ++taken) {
        const auto start = it;
        try {
            utf8::next(it, text.end());
            out.append(start, it);
        } catch (const utf8::exception&) {
            it = start + 1;
            out.append(REPLACEMENT);
        }
    }
    return out;
}

std::string run_duration(const std::optional<nlohmann::json>& duration) {
    if (!duration) {
        return std::string(DEFAULT_DURATION);
    }
    if (duration->is_string()) {
        return duration->get<std::string>();
    }
    if (duration->is_number()) {
        try {
            return utils::parse_duration_time(duration->get<double>());
        } catch (const std::invalid_argument&) {
            // Negative, not finite or beyond any run: reported below.
        }
    }
    logger().info("Duration " + duration->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                  " is not a number of seconds; run-duration " + std::string(DEFAULT_DURATION) +
                  " is sent");
    return std::string(DEFAULT_DURATION);
}

std::string Payload::for_log() const {
    std::string out;
    std::size_t at = 0;
    for (const auto& [offset, length] : contents) {
        out.append(body, at, offset - at);
        // Base64 is ASCII: characters are bytes.
        out.append(body, offset, std::min(length, LOGGED_CONTENT));
        out.append("...(" + std::to_string(length) + " characters)");
        at = offset + length;
    }
    out.append(body, at);
    return out;
}

Payload build_run_body(std::int64_t run_id, const RunOutcome& outcome, const std::string& folder,
                       const std::vector<std::string>& names) {
    nlohmann::ordered_json attributes;
    attributes["instance-id"] = run_id;
    attributes["exit-code"] = outcome.status == RunStatus::passed ? 0 : 1;
    attributes["run-duration"] = run_duration(outcome.duration);
    attributes["automated-execution-output"] = first_code_points(outcome.output, OUTPUT_LIMIT);

    const std::string head = R"({"data":{"type":"instances","attributes":)" + dump(attributes) +
                             R"(,"files":{"data":[)";
    constexpr std::string_view tail = "]}}}";
    constexpr std::string_view name_key = R"({"filename":)";
    constexpr std::string_view content_key = R"(,"content_encoded":")";
    constexpr std::string_view attachment_end = "\"}";

    std::vector<std::string> filenames;
    filenames.reserve(names.size());
    std::size_t size = head.size() + tail.size();
    for (const auto& name : names) {
        filenames.push_back(dump(name));
        size += 1 + name_key.size() + filenames.back().size() + content_key.size() +
                (size_or_zero(std::filesystem::path(folder) / name) + 2) / 3 * 4 + attachment_end.size();
    }

    Payload payload;
    payload.body.reserve(size);
    prefault(payload.body);
    payload.body.append(head);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            payload.body.push_back(',');
        }
        payload.body.append(name_key).append(filenames[i]).append(content_key);
        const std::size_t start = payload.body.size();
        append_b64_encoded_file((std::filesystem::path(folder) / names[i]).string(), payload.body);
        payload.contents.emplace_back(start, payload.body.size() - start);
        payload.body.append(attachment_end);
    }
    payload.body.append(tail);
    return payload;
}

}  // namespace orvane::pt_api::detail
