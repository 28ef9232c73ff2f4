#include "orvane/utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <curl/curl.h>
#include <fmt/format.h>

#include "orvane/logging.h"

namespace orvane::utils {
namespace {

// One libcurl URL handle (CURLU).
class UrlHandle {
public:
    UrlHandle() : handle_(curl_url()) {}
    ~UrlHandle() { curl_url_cleanup(handle_); }
    UrlHandle(const UrlHandle&) = delete;
    UrlHandle& operator=(const UrlHandle&) = delete;
    explicit operator bool() const { return handle_ != nullptr; }
    CURLU* get() const { return handle_; }

private:
    CURLU* handle_;
};

constexpr char B64_ALPHABET[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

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

std::size_t encoded_size(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

// Every 12-bit value as its two base64 characters: two lookups per 3 bytes.
struct PairTable {
    char pairs[4096][2];
    PairTable() {
        for (unsigned v = 0; v < 4096; ++v) {
            pairs[v][0] = B64_ALPHABET[v >> 6];
            pairs[v][1] = B64_ALPHABET[v & 63];
        }
    }
};
const PairTable PAIRS;

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big);

// Encodes `n` bytes (a multiple of 3 unless this is the end) to `dest`.
void encode(const unsigned char* src, std::size_t n, char* dest) {
    std::size_t i = 0;
    // Six bytes per step from one 8-byte load, read as big-endian.
    for (; i + 8 <= n; i += 6) {
        std::uint64_t word;
        std::memcpy(&word, src + i, 8);
        if constexpr (std::endian::native == std::endian::little) {
            word = __builtin_bswap64(word);
        }
        std::memcpy(dest, PAIRS.pairs[(word >> 52) & 0xFFF], 2);
        std::memcpy(dest + 2, PAIRS.pairs[(word >> 40) & 0xFFF], 2);
        std::memcpy(dest + 4, PAIRS.pairs[(word >> 28) & 0xFFF], 2);
        std::memcpy(dest + 6, PAIRS.pairs[(word >> 16) & 0xFFF], 2);
        dest += 8;
    }
    for (; i + 3 <= n; i += 3) {
        const unsigned v = (unsigned{src[i]} << 16) | (unsigned{src[i + 1]} << 8) | src[i + 2];
        std::memcpy(dest, PAIRS.pairs[v >> 12], 2);
        std::memcpy(dest + 2, PAIRS.pairs[v & 0xFFF], 2);
        dest += 4;
    }
    if (const std::size_t rest = n - i; rest > 0) {
        const unsigned v = (unsigned{src[i]} << 16) | (rest == 2 ? unsigned{src[i + 1]} << 8 : 0u);
        *dest++ = B64_ALPHABET[(v >> 18) & 63];
        *dest++ = B64_ALPHABET[(v >> 12) & 63];
        *dest++ = rest == 2 ? B64_ALPHABET[(v >> 6) & 63] : '=';
        *dest++ = '=';
    }
}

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

spdlog::logger& logger() {
    static auto instance = log::get_logger("utils");
    return *instance;
}

std::string parse_status_str(std::string_view status) {
    if (status == "Success") {
        return "PASSED";
    }
    if (status == "Failure") {
        return "FAILED";
    }
    return "N/A";
}

std::string add_auth_to_URL(std::string_view host, std::string_view project_id,
                            std::string_view token) {
    std::string url = host.find("//") != std::string_view::npos ? std::string(host)
                                                                 : "wss://" + std::string(host);
    std::string_view rest(url);
    const auto colon = rest.find(':');
    if (colon != std::string_view::npos && colon > 0 &&
        rest.substr(0, colon).find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                                "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") ==
            std::string_view::npos) {
        rest.remove_prefix(colon + 1);
    }
    std::string_view netloc;
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        netloc = rest.substr(0, rest.find_first_of("/?#"));
    }
    const std::string base = "wss://" + std::string(netloc);
    const std::string path = "/ws/1/updates/" + std::string(project_id);
    const std::string query = "token=" + std::string(token);

    UrlHandle feed;
    if (feed && curl_url_set(feed.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_set(feed.get(), CURLUPART_PATH, path.c_str(), CURLU_URLENCODE) == CURLUE_OK &&
        curl_url_set(feed.get(), CURLUPART_QUERY, query.c_str(), CURLU_URLENCODE | CURLU_APPENDQUERY) ==
            CURLUE_OK) {
        char* text = nullptr;
        if (curl_url_get(feed.get(), CURLUPART_URL, &text, 0) == CURLUE_OK) {
            const std::unique_ptr<char, decltype(&curl_free)> owned(text, &curl_free);
            return owned.get();
        }
    }
    // A network location no client could connect to: the URL only names it in
    // the error lines, but the token is encoded all the same.
    const std::unique_ptr<char, decltype(&curl_free)> encoded(
        curl_easy_escape(nullptr, token.data(), static_cast<int>(token.size())), &curl_free);
    return base + path + "?token=" + (encoded ? encoded.get() : "");
}

std::vector<std::string> files_in_dir(const std::string& path) noexcept {
    namespace fs = std::filesystem;
    try {
        std::vector<std::string> names;
        if (path.empty()) {
            return names;
        }
        std::error_code ec;
        fs::directory_iterator it(path, ec);
        if (ec) {
            return {};
        }
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) {
                return {};
            }
            std::error_code type_ec;
            // Follows links; a link that leads nowhere is not a directory.
            if (!it->is_directory(type_ec)) {
                names.push_back(it->path().filename().string());
            }
        }
        if (ec) {
            return {};
        }
        return names;
    } catch (const std::exception&) {
        return {};
    }
}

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
    if (out.capacity() < out.size() + encoded_size(size)) {
        out.reserve(out.size() + encoded_size(size));
    }
    // A multiple of 3 above the file's size, so that a short read marks its end.
    const std::size_t chunk = std::min(CHUNK, (size / 3 + 1) * 3);
    const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(chunk);
    for (;;) {
        const std::size_t got = read_full(fd.get(), buffer.get(), chunk, path);
        const std::size_t at = out.size();
        out.resize(at + encoded_size(got));
        encode(buffer.get(), got, out.data() + at);
        if (got < chunk) {
            break;
        }
    }
    restore.done = true;
}

std::string b64_encode(std::string_view bytes) {
    std::string out(encoded_size(bytes.size()), '\0');
    encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
    return out;
}

std::string b64_encoded_file(const std::string& path) {
    std::string out;
    append_b64_encoded_file(path, out);
    return out;
}

std::string parse_duration_time(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0 || seconds > 1e15) {
        throw std::invalid_argument(fmt::format("Not a duration: {}", seconds));
    }
    // Seconds are rounded before minutes and hours are taken, so 59.5 s carries
    // into the next minute instead of reading 00:00:60.
    const double below_minute = std::fmod(seconds, 60.0);
    const auto total =
        static_cast<unsigned long long>(seconds - below_minute + std::nearbyint(below_minute));
    return fmt::format("{:02}:{:02}:{:02}", total / 3600, total / 60 % 60, total % 60);
}

}  // namespace orvane::utils
