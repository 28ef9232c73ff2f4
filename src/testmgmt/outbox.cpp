#include "orvane/outbox.h"

#ifdef _WIN32
#include "win_posix.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "file_sink.h"
#include "orvane/pt_api.h"
#include "outbox_detail.h"
#include "run_body.h"
#include "unique_fd.h"

namespace orvane::outbox {

namespace detail {

std::function<void(std::string_view step)> write_step_hook;

void warn_damaged(const std::filesystem::path& file, const std::string& reason) {
    static std::mutex mutex;
    static std::set<std::filesystem::path> warned;
    {
        const std::lock_guard lock(mutex);
        if (!warned.insert(file).second) {
            return;
        }
    }
    pt_api::logger().warn("Outbox entry " + file.string() + " is damaged (" + reason + "); it is not sent");
}

}  // namespace detail

namespace {

namespace fs = std::filesystem;
using pt_api::detail::UniqueFd;

constexpr std::string_view ENTRY_SUFFIX = ".run";
constexpr std::string_view SENT_SUFFIX = ".sent";
constexpr std::string_view ANSWER_SUFFIX = ".answer";
constexpr std::string_view RECORD_SUFFIX = ".json";
constexpr std::string_view TEMP_PREFIX = ".tmp-";
constexpr const char* REFUSED = "refused";
constexpr const char* INFLIGHT = "inflight";
constexpr int FORMAT = 1;
// A header line longer than this is not a header.
constexpr std::size_t MAX_HEADER = 64 * 1024;

[[noreturn]] void throw_errno(const std::string& what, int code = errno) {
    throw std::system_error(code, std::generic_category(), what);
}

void step(std::string_view name) {
    if (detail::write_step_hook) {
        detail::write_step_hook(name);
    }
}

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

std::string dump(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::int64_t to_us(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

Clock::time_point from_us(std::int64_t us) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(us)));
}

// Now, in microseconds, later than any earlier call in this process: names
// made from it sort in the order of making even when the clock steps back.
std::int64_t next_time_us() {
    static std::mutex mutex;
    static std::int64_t last = 0;
    std::int64_t now = to_us(Clock::now());
    const std::lock_guard lock(mutex);
    now = std::max(now, last + 1);
    last = now;
    return now;
}

// "20240501T140203.123456Z": UTC, fixed width, so names sort by time.
std::string stamp(std::int64_t us) {
    const std::time_t seconds = static_cast<std::time_t>(us / 1'000'000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d.%06lldZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<long long>(us % 1'000'000));
    return text;
}

void make_dir(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        throw_errno("Could not make the folder '" + dir.string() + "'");
    }
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0) {
        throw_errno("Could not make the folder '" + dir.string() + "'");
    }
    if (!S_ISDIR(info.st_mode)) {
        throw_errno("Could not make the folder '" + dir.string() + "'", ENOTDIR);
    }
    if ((info.st_mode & 077) != 0 && info.st_uid == ::geteuid()) {
        ::chmod(dir.c_str(), 0700);
    }
}

// Makes `dir` and the folders above it that are missing, owner-only.
void make_dirs(const fs::path& dir) {
    fs::path at;
    for (const auto& part : dir) {
        at /= part;
        if (part == at.root_path() || at.empty()) {
            continue;
        }
        struct stat info {};
        if (::stat(at.c_str(), &info) != 0) {
            make_dir(at);
        }
    }
    make_dir(dir);
}

void sync_dir(const fs::path& dir) {
#ifdef _WIN32
    // Windows cannot sync a folder; its renames are written through instead.
    (void)dir;
#else
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid() || ::fsync(fd.get()) != 0) {
        throw_errno("Could not sync the folder '" + dir.string() + "'");
    }
#endif
}

void unlink_if_there(const fs::path& file) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
        throw_errno("Could not remove '" + file.string() + "'");
    }
}

void write_all(int fd, std::string_view bytes, const fs::path& file) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno("Could not write '" + file.string() + "'");
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// A file being written in `dir` under a name that readers skip; it is
// removed unless commit() gives it its final name.
class TempFile {
public:
    explicit TempFile(fs::path dir) : dir_(std::move(dir)) {
        static std::atomic<std::uint64_t> counter{0};
        path_ = dir_ / (std::string(TEMP_PREFIX) + std::to_string(::getpid()) + "-" +
                        std::to_string(++counter));
        fd_ = UniqueFd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd_.valid()) {
            throw_errno("Could not write '" + path_.string() + "'");
        }
        step("created");
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (!committed_) {
            fd_.close();
            ::unlink(path_.c_str());
        }
    }

    int fd() const { return fd_.get(); }
    const fs::path& path() const { return path_; }

    // Syncs the content, gives the file its name in the folder and syncs
    // the folder. `name_for(attempt)` names it; a name that is taken is
    // tried again with the next attempt unless `replace`.
    fs::path commit(const std::function<std::string(int attempt)>& name_for, bool replace) {
        if (::fsync(fd_.get()) != 0) {
            throw_errno("Could not write '" + path_.string() + "'");
        }
        if (fd_.close() != 0) {
            throw_errno("Could not write '" + path_.string() + "'");
        }
        step("synced");
        fs::path final_path;
        for (int attempt = 0;; ++attempt) {
            final_path = dir_ / name_for(attempt);
            if (replace) {
                if (::rename(path_.c_str(), final_path.c_str()) != 0) {
                    throw_errno("Could not write '" + final_path.string() + "'");
                }
                break;
            }
            if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE) == 0) {
                break;
            }
            if (errno == EEXIST && attempt < 100) {
                continue;
            }
            if (errno != EINVAL && errno != ENOSYS) {
                throw_errno("Could not write '" + final_path.string() + "'");
            }
            // The file system cannot refuse to replace; the names are unique anyway.
            if (::rename(path_.c_str(), final_path.c_str()) != 0) {
                throw_errno("Could not write '" + final_path.string() + "'");
            }
            break;
        }
        committed_ = true;
        step("renamed");
        sync_dir(dir_);
        step("dir-synced");
        return final_path;
    }

private:
    fs::path dir_;
    fs::path path_;
    UniqueFd fd_;
    bool committed_ = false;
};

// Writes `content` durably as dir/name (replacing a file of that name).
fs::path write_small(const fs::path& dir, const std::string& name, std::string_view content) {
    TempFile file(dir);
    write_all(file.fd(), content, file.path());
    step("body");
    return file.commit([&](int) { return name; }, true);
}

// Removes what a killed process left half written: temporary files of
// processes that no longer run.
void clean_temp_files(const fs::path& dir) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(TEMP_PREFIX, 0) != 0) {
            continue;
        }
        const long pid = std::strtol(name.c_str() + TEMP_PREFIX.size(), nullptr, 10);
        if (pid > 0 && pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
            ::unlink(it->path().c_str());
        }
    }
}

// ".sent" marks whose entry is gone (a process ended between the two removals).
void clean_lone_marks(const fs::path& dir) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (ends_with(name, std::string(ENTRY_SUFFIX) + std::string(SENT_SUFFIX))) {
            fs::path entry = it->path();
            entry.replace_extension();
            std::error_code exists_ec;
            if (!fs::exists(entry, exists_ec) && !exists_ec) {
                ::unlink(it->path().c_str());
            }
        }
    }
}

std::string header_text(const EntryMeta& meta, std::uint64_t body_size) {
    nlohmann::ordered_json header;
    header["orvane_outbox"] = FORMAT;
    header["instance_id"] = meta.instance_id;
    header["test_id"] = meta.test_id;
    header["project_id"] = meta.project_id;
    header["api_url"] = meta.api_url;
    header["email"] = meta.email;
    header["created_us"] = to_us(meta.created);
    header["body_size"] = body_size;
    return dump(header);
}

struct Damaged {
    std::string reason;
};

template <class T>
T member(const nlohmann::json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end()) {
        throw Damaged{std::string("the header has no ") + name};
    }
    try {
        return it->get<T>();
    } catch (const nlohmann::json::exception&) {
        throw Damaged{std::string("the header's ") + name + " is not valid"};
    }
}

nlohmann::json parse_object(const std::string& text, const char* what) {
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception&) {
        throw Damaged{std::string("the ") + what + " is not JSON"};
    }
    if (!value.is_object()) {
        throw Damaged{std::string("the ") + what + " is not a JSON object"};
    }
    return value;
}

// Reads an entry's header and checks the file holds the whole body.
Entry read_entry(const fs::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0) {
        throw Damaged{std::string("it cannot be read: ") + std::generic_category().message(errno)};
    }
    std::string head(std::min<std::uint64_t>(MAX_HEADER, static_cast<std::uint64_t>(info.st_size)), '\0');
    std::size_t got = 0;
    while (got < head.size()) {
        const ssize_t n = ::pread(fd.get(), head.data() + got, head.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw Damaged{std::string("it cannot be read: ") + std::generic_category().message(errno)};
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    head.resize(got);
    const auto end = head.find('\n');
    if (end == std::string::npos) {
        throw Damaged{"it has no header line"};
    }
    const auto header = parse_object(head.substr(0, end), "header");
    if (member<int>(header, "orvane_outbox") != FORMAT) {
        throw Damaged{"the header is of another format"};
    }
    Entry entry;
    entry.file = file;
    entry.meta.instance_id = member<std::int64_t>(header, "instance_id");
    entry.meta.test_id = member<std::string>(header, "test_id");
    entry.meta.project_id = member<std::string>(header, "project_id");
    entry.meta.api_url = member<std::string>(header, "api_url");
    entry.meta.email = member<std::string>(header, "email");
    entry.meta.created = from_us(member<std::int64_t>(header, "created_us"));
    entry.body_offset = end + 1;
    entry.body_size = member<std::uint64_t>(header, "body_size");
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (entry.body_size > size || size - entry.body_size < entry.body_offset) {
        throw Damaged{"cut short: " + std::to_string(size - std::min(size, entry.body_offset)) + " of " +
                      std::to_string(entry.body_size) + " body bytes"};
    }
    if (size - entry.body_size != entry.body_offset) {
        throw Damaged{"longer than its header says"};
    }
    std::error_code ec;
    entry.sent_before = fs::exists(fs::path(file.string() + std::string(SENT_SUFFIX)), ec);
    return entry;
}

std::string record_text(const InFlight& record) {
    nlohmann::ordered_json json;
    json["orvane_inflight"] = FORMAT;
    json["instance_id"] = record.instance_id;
    json["test_id"] = record.test_id;
    json["project_id"] = record.project_id;
    json["api_url"] = record.api_url;
    json["email"] = record.email;
    json["started_us"] = to_us(record.started);
    return dump(json) + "\n";
}

InFlight read_record(const fs::path& file) {
    std::string text;
    {
        UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) {
            throw Damaged{std::string("it cannot be read: ") + std::generic_category().message(errno)};
        }
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                throw Damaged{std::string("it cannot be read: ") + std::generic_category().message(errno)};
            }
            if (n == 0 || text.size() > MAX_HEADER) {
                break;
            }
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }
    const auto json = parse_object(text, "record");
    if (member<int>(json, "orvane_inflight") != FORMAT) {
        throw Damaged{"the record is of another format"};
    }
    InFlight record;
    record.file = file;
    record.instance_id = member<std::int64_t>(json, "instance_id");
    record.test_id = member<std::string>(json, "test_id");
    record.project_id = member<std::string>(json, "project_id");
    record.api_url = member<std::string>(json, "api_url");
    record.email = member<std::string>(json, "email");
    record.started = from_us(member<std::int64_t>(json, "started_us"));
    return record;
}

// The files of `dir` whose names end in `suffix` and do not begin with ".".
std::vector<fs::path> listed(const fs::path& dir, std::string_view suffix) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code type_ec;
        if (name[0] != '.' && ends_with(name, suffix) && it->is_regular_file(type_ec)) {
            files.push_back(it->path());
        }
    }
    if (ec) {
        throw_errno("Could not list the folder '" + dir.string() + "'", ec.value());
    }
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

Outbox::Outbox(std::filesystem::path dir) : dir_(std::move(dir)) {
    make_dirs(dir_);
    make_dir(dir_ / REFUSED);
    make_dir(dir_ / INFLIGHT);
    for (const auto& folder : {dir_, dir_ / REFUSED, dir_ / INFLIGHT}) {
        clean_temp_files(folder);
    }
    clean_lone_marks(dir_);
}

const std::filesystem::path& Outbox::dir() const { return dir_; }

Entry Outbox::write_run(const EntryMeta& meta, const RunOutcome& outcome) {
    Entry entry;
    entry.meta = meta;
    const std::int64_t created = next_time_us();
    entry.meta.created = from_us(created);

    const auto names = pt_api::detail::attachment_names(outcome);
    TempFile file(dir_);
    // The header goes first in the file but is written last, when the body's
    // size is known; it is padded to the room the largest size would take.
    const std::size_t room = header_text(entry.meta, std::numeric_limits<std::uint64_t>::max()).size();
    entry.body_offset = room + 1;
    if (::lseek(file.fd(), static_cast<off_t>(entry.body_offset), SEEK_SET) < 0) {
        throw_errno("Could not write '" + file.path().string() + "'");
    }
    pt_api::detail::FileSink sink(file.fd(), file.path().string());
    sink.on_flush = [] { step("body"); };
    const auto contents = pt_api::detail::write_run_body(meta.instance_id, outcome,
                                                         outcome.folder_path.value_or(""), names, sink);
    sink.flush();
    entry.body_size = sink.size();

    std::string header = header_text(entry.meta, entry.body_size);
    header.resize(room, ' ');
    header.push_back('\n');
    for (std::size_t at = 0; at < header.size();) {
        const ssize_t n = ::pwrite(file.fd(), header.data() + at, header.size() - at, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw_errno("Could not write '" + file.path().string() + "'");
        }
        at += static_cast<std::size_t>(n);
    }
    step("header");
    const std::string base = stamp(created) + "-" + std::to_string(meta.instance_id);
    entry.file = file.commit(
        [&](int attempt) {
            return attempt == 0 ? base + std::string(ENTRY_SUFFIX)
                                : base + "." + std::to_string(attempt) + std::string(ENTRY_SUFFIX);
        },
        false);

    auto& log = pt_api::logger();
    log.debug("Sending results to Practitest for test " + meta.test_id);
    pt_api::detail::log_attachments(outcome, contents.size());
    return entry;
}

std::vector<Entry> Outbox::waiting() const {
    std::vector<Entry> entries;
    for (const auto& file : listed(dir_, ENTRY_SUFFIX)) {
        try {
            entries.push_back(read_entry(file));
        } catch (const Damaged& e) {
            detail::warn_damaged(file, e.reason);
        }
    }
    return entries;
}

void Outbox::remove(const Entry& entry) {
    // The entry before its mark: a process that ends between the two leaves
    // a lone mark, never an entry that lost the news that it went out.
    unlink_if_there(entry.file);
    unlink_if_there(entry.file.string() + std::string(SENT_SUFFIX));
    sync_dir(dir_);
}

void Outbox::mark_sent(Entry& entry) {
    const fs::path mark = entry.file.string() + std::string(SENT_SUFFIX);
    {
        UniqueFd fd(::open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        if (!fd.valid() || ::fsync(fd.get()) != 0) {
            throw_errno("Could not write '" + mark.string() + "'");
        }
    }
    sync_dir(dir_);
    entry.sent_before = true;
}

void Outbox::unmark_sent(Entry& entry) {
    unlink_if_there(entry.file.string() + std::string(SENT_SUFFIX));
    sync_dir(dir_);
    entry.sent_before = false;
}

std::filesystem::path Outbox::move_to_refused(const Entry& entry, long status, const std::string& body) {
    const fs::path refused = dir_ / REFUSED;
    const std::string name = entry.file.filename().string();
    // The answer first: a process that ends before the entry moves sends it
    // again at the next start, and the answer is written again.
    write_small(refused, name + std::string(ANSWER_SUFFIX), std::to_string(status) + "\n" + body);
    const fs::path moved = refused / name;
    if (::rename(entry.file.c_str(), moved.c_str()) != 0) {
        throw_errno("Could not move '" + entry.file.string() + "' to '" + moved.string() + "'");
    }
    step("renamed");
    sync_dir(refused);
    unlink_if_there(entry.file.string() + std::string(SENT_SUFFIX));
    sync_dir(dir_);
    return moved;
}

std::filesystem::path Outbox::begin_test(const InFlight& record) {
    const fs::path dir = dir_ / INFLIGHT;
    const std::string base = std::to_string(record.instance_id) + "-" + stamp(next_time_us());
    TempFile file(dir);
    write_all(file.fd(), record_text(record), file.path());
    step("body");
    return file.commit(
        [&](int attempt) {
            return attempt == 0 ? base + std::string(RECORD_SUFFIX)
                                : base + "." + std::to_string(attempt) + std::string(RECORD_SUFFIX);
        },
        false);
}

void Outbox::end_test(const std::filesystem::path& record) {
    unlink_if_there(record);
    sync_dir(record.parent_path());
}

std::vector<InFlight> Outbox::in_flight() const {
    std::vector<InFlight> records;
    for (const auto& file : listed(dir_ / INFLIGHT, RECORD_SUFFIX)) {
        try {
            records.push_back(read_record(file));
        } catch (const Damaged& e) {
            detail::warn_damaged(file, e.reason);
        }
    }
    std::stable_sort(records.begin(), records.end(),
                     [](const InFlight& a, const InFlight& b) { return a.started < b.started; });
    return records;
}

}  // namespace orvane::outbox
