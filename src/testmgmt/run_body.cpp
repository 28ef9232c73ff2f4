/*
 * Builds the JSON body of a run upload and writes it to a sink, piece by piece. write_run_body()
 * puts the run's attributes first and then one object per attachment, whose file is read in chunks
 * and encoded as it goes, so at most one chunk of raw file content is held at a time. It notes
 * where each encoded text lies; build_run_body() stores those places in a Payload, and for_log()
 * needs them to shorten the contents.
 */
#include "run_body.h"

#ifdef _WIN32
#include "win_posix.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <utf8.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "orvane/pt_api.h"
#include "orvane/utf8_path.h"
#include "orvane/utils.h"
#include "string_sink.h"
#include "unique_fd.h"

namespace orvane::pt_api::detail {
namespace {

// Counts code points, not bytes: 255 of them can take up to 1020 bytes of UTF-8.
constexpr std::size_t OUTPUT_LIMIT = 255;
constexpr std::size_t LOGGED_CONTENT = 64;
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
constexpr std::string_view DEFAULT_DURATION = "00:00:00";

// Compact JSON on one line. The replace handler matters: with the default one, a file name holding
// invalid UTF-8 would make dump() throw.
std::string dump(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The result only sizes a reservation, so a failed stat may give 0 here; opening the file later
// reports the error.
std::size_t size_or_zero(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<std::size_t>(info.st_size) : 0;
}

// Read size: a multiple of 3, so whole chunks encode without padding.
constexpr std::size_t CHUNK = 3 * 64 * 1024;

// Reads errno itself, so call it before anything else that may change errno.
[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Fills `buffer` as far as the file allows; returns the bytes read.
std::size_t read_full(int fd, unsigned char* buffer, std::size_t size, const std::string& path) {
    std::size_t got = 0;
    // read() may return less than asked before the end of the file. Looping until the buffer is
    // full keeps every piece but the last a multiple of 3; otherwise padding would land in the
    // middle of the base64 text.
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

void write_b64_encoded_file(const std::string& path, BodySink& sink) {
    UniqueFd fd(::open(utils::path_from_utf8(path).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        throw_errno("Could not open '" + path + "'");
    }
    struct stat info {};
    // Asks the open descriptor, not the path, so type and size belong to the very file that is
    // read, even if the path is replaced meanwhile.
    if (::fstat(fd.get(), &info) != 0) {
        throw_errno("Could not read '" + path + "'");
    }
    // POSIX lets a directory be opened for reading and fails only at read(); this check ends the
    // call before the sink is touched.
    if (S_ISDIR(info.st_mode)) {
        throw std::system_error(EISDIR, std::generic_category(), "Could not read '" + path + "'");
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    // Four characters for each started group of 3 bytes: 10 bytes give (10 + 2) / 3 * 4 = 16.
    sink.reserve((size + 2) / 3 * 4);
    // A multiple of 3 above the file's size, so that a short read marks its end.
    const std::size_t chunk = std::min(CHUNK, (size / 3 + 1) * 3);
    const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(chunk);
    // A file of 10 bytes gets a chunk of 12 and ends after one short read. One of 196608 bytes
    // fills its chunk exactly, so a second read returns 0, adds nothing and ends the loop.
    for (;;) {
        const std::size_t got = read_full(fd.get(), buffer.get(), chunk, path);
        sink.write_b64(std::string_view(reinterpret_cast<const char*>(buffer.get()), got));
        if (got < chunk) {
            break;
        }
    }
}

void append_b64_encoded_file(const std::string& path, std::string& out) {
    // Leaves `out` as it was when reading fails part way.
    struct Restore {
        std::string& out;
        std::size_t size;
        bool done = false;
        // Also runs while an exception unwinds, which is when `done` is still false.
        ~Restore() {
            if (!done) {
                out.resize(size);
            }
        }
    } restore{out, out.size()};
    StringSink sink(out);
    write_b64_encoded_file(path, sink);
    restore.done = true;
}

std::vector<std::string> attachment_names(const RunOutcome& outcome) {
    std::vector<std::string> kept;
    if (!outcome.folder_path) {
        return kept;
    }
    for (auto& name : files_in_dir(*outcome.folder_path)) {
        if (name.empty() || name[0] != '.') {
            kept.push_back(std::move(name));
        }
    }
    return kept;
}

// `count` comes from the built body while the names come from a new listing, so the two can differ
// if the folder changed in between.
void log_attachments(const RunOutcome& outcome, std::size_t count) {
    for (const auto& name : attachment_names(outcome)) {
        logger().debug(name);
    }
    logger().info("Number of attachments = " + std::to_string(count));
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
            // Resumes one byte after the failed start, not after the whole broken sequence, so a
            // sequence cut after two bytes gives two replacements and uses up two of `count`.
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
    // Booleans are not numbers to nlohmann::json, so they fall through to the log line below.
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
        // Needs `contents` in ascending order without overlap, as write_run_body() returns it. For
        // (50, 200) it copies bytes 0 to 49, then 64 characters of content and "...(200
        // characters)", and goes on at 250.
        out.append(body, at, offset - at);
        // Base64 is ASCII: characters are bytes.
        out.append(body, offset, std::min(length, LOGGED_CONTENT));
        out.append("...(" + std::to_string(length) + " characters)");
        at = offset + length;
    }
    out.append(body, at);
    return out;
}

std::vector<std::pair<std::size_t, std::size_t>> write_run_body(
    std::int64_t run_id, const RunOutcome& outcome, const std::string& folder,
    const std::vector<std::string>& names, BodySink& sink) {
    nlohmann::ordered_json attributes;
    attributes["instance-id"] = run_id;
    attributes["exit-code"] = outcome.status == RunStatus::passed ? 0 : 1;
    attributes["run-duration"] = run_duration(outcome.duration);
    attributes["automated-execution-output"] = first_code_points(outcome.output, OUTPUT_LIMIT);

    const std::string head = R"({"data":{"type":"instances","attributes":)" + dump(attributes) +
                             R"(,"files":{"data":[)";
    // Closes, in this order, the attachment array, "files", the outer "data" and the whole object
    // that `head` left open.
    constexpr std::string_view tail = "]}}}";
    constexpr std::string_view name_key = R"({"filename":)";
    constexpr std::string_view content_key = R"(,"content_encoded":")";
    constexpr std::string_view attachment_end = "\"}";

    std::vector<std::string> filenames;
    filenames.reserve(names.size());
    std::uint64_t size = head.size() + tail.size();
    for (const auto& name : names) {
        filenames.push_back(dump(name));
        // The 1 is for a comma. It is counted for the first attachment too, so the estimate is one
        // byte above the need when there are attachments. The sum is only a hint for reserve(); a
        // file that changes size afterwards does no harm to the body.
        size += 1 + name_key.size() + filenames.back().size() + content_key.size() +
                (size_or_zero(utils::path_from_utf8(folder) / utils::path_from_utf8(name)) + 2) / 3 * 4 + attachment_end.size();
    }

    std::vector<std::pair<std::size_t, std::size_t>> contents;
    sink.reserve(size);
    sink.write(head);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            sink.write(",");
        }
        sink.write(name_key);
        sink.write(filenames[i]);
        sink.write(content_key);
        // Measured around the encoding alone, so the quotes stay outside the noted range. The
        // offset counts from the start of the sink, not from this call.
        const auto start = static_cast<std::size_t>(sink.size());
        write_b64_encoded_file(utils::utf8_of(utils::path_from_utf8(folder) / utils::path_from_utf8(names[i])), sink);
        contents.emplace_back(start, static_cast<std::size_t>(sink.size()) - start);
        sink.write(attachment_end);
    }
    sink.write(tail);
    return contents;
}

Payload build_run_body(std::int64_t run_id, const RunOutcome& outcome, const std::string& folder,
                       const std::vector<std::string>& names) {
    Payload payload;
    // The sink appends to the still empty payload.body, which is why the returned offsets can
    // index it directly.
    StringSink sink(payload.body);
    payload.contents = write_run_body(run_id, outcome, folder, names, sink);
    return payload;
}

}  // namespace orvane::pt_api::detail
