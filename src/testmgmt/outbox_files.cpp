/*
 * Writes files so that a crash leaves either the whole file under its final name or a leftover
 * that readers skip. A TempFile creates the temporary file, the caller fills it through write_all,
 * and commit then syncs the content, renames the file and syncs the folder, in that order.
 * write_small runs that path for content already in memory. Leftovers carry their writer's process
 * id in their name, by which clean_temp_files tells them from files still being written.
 */
#include "outbox_files.h"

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
#include <cstdlib>
#include <system_error>

#include "outbox_detail.h"

namespace orvane::outbox::detail {

namespace fs = std::filesystem;
using pt_api::detail::UniqueFd;

void throw_errno(const std::string& what, int code) {
    throw std::system_error(code, std::generic_category(), what);
}

void step(std::string_view name) {
    if (write_step_hook) {
        write_step_hook(name);
    }
}

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// EEXIST from mkdir is accepted because the folder may be there already; stat then decides whether
// the path really is a folder. A folder of this user that is open to others gets a chmod: for mode
// 0755, 0755 & 077 is 055, not 0.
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
    // The loop leaves folders that exist as they are; this last call also checks the mode of dir
    // itself when nothing had to be made.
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

TempFile::TempFile(fs::path dir) : dir_(std::move(dir)) {
    static std::atomic<std::uint64_t> counter{0};
    // In process 4321 the seventh file is .tmp-4321-7: clean_temp_files reads the process id back,
    // and the counter keeps files of one process apart.
    path_ = dir_ / (std::string(TEMP_PREFIX) + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    fd_ = UniqueFd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd_.valid()) {
        throw_errno("Could not write '" + path_.string() + "'");
    }
    step("created");
}

TempFile::~TempFile() {
    if (!committed_) {
        fd_.close();
        ::unlink(path_.c_str());
    }
}

fs::path TempFile::commit(const std::function<std::string(int attempt)>& name_for, bool replace) {
    // The content must be on disk before the rename, or a crash could leave the final name on a
    // file with missing bytes.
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
        // Attempts 0 to 99 go on to the next name when theirs is taken; a clash at attempt 100
        // falls through and throws EEXIST.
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
    // From here the destructor leaves the file alone: if sync_dir fails, commit throws but the
    // file stays under its final name.
    committed_ = true;
    step("renamed");
    sync_dir(dir_);
    step("dir-synced");
    return final_path;
}

fs::path write_small(const fs::path& dir, const std::string& name, std::string_view content) {
    TempFile file(dir);
    write_all(file.fd(), content, file.path());
    step("body");
    return file.commit([&](int) { return name; }, true);
}

void clean_temp_files(const fs::path& dir) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(TEMP_PREFIX, 0) != 0) {
            continue;
        }
        const long pid = std::strtol(name.c_str() + TEMP_PREFIX.size(), nullptr, 10);
        // Signal 0 only tests whether the process exists. ESRCH means it is gone; EPERM means it
        // runs as another user, so its file stays. Ids of 0 or less are left out because kill
        // would address process groups.
        if (pid > 0 && pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
            ::unlink(it->path().c_str());
        }
    }
}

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
    // A failure to open or to read on ends the loop early, so it is thrown here rather than
    // passing off a partial list as complete.
    if (ec) {
        throw_errno("Could not list the folder '" + dir.string() + "'", ec.value());
    }
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace orvane::outbox::detail
