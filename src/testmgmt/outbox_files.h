#pragma once

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "unique_fd.h"

// The outbox's files on disk: folders made owner-only, files written
// durably under a temporary name and then given their own, and the clean-up
// of what a killed process left behind.
namespace orvane::outbox::detail {

// Readers skip files whose names begin with this: they are being written.
inline constexpr std::string_view TEMP_PREFIX = ".tmp-";

[[noreturn]] void throw_errno(const std::string& what, int code = errno);

// Reports one step of a durable write to write_step_hook.
void step(std::string_view name);

bool ends_with(std::string_view text, std::string_view end);

void make_dir(const std::filesystem::path& dir);
// Makes `dir` and the folders above it that are missing, owner-only.
void make_dirs(const std::filesystem::path& dir);
void sync_dir(const std::filesystem::path& dir);
void unlink_if_there(const std::filesystem::path& file);
void write_all(int fd, std::string_view bytes, const std::filesystem::path& file);

// A file being written in `dir` under a name that readers skip; it is
// removed unless commit() gives it its final name.
class TempFile {
public:
    explicit TempFile(std::filesystem::path dir);
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();

    int fd() const { return fd_.get(); }
    const std::filesystem::path& path() const { return path_; }

    // Syncs the content, gives the file its name in the folder and syncs
    // the folder. `name_for(attempt)` names it; a name that is taken is
    // tried again with the next attempt unless `replace`.
    std::filesystem::path commit(const std::function<std::string(int attempt)>& name_for, bool replace);

private:
    std::filesystem::path dir_;
    std::filesystem::path path_;
    pt_api::detail::UniqueFd fd_;
    bool committed_ = false;
};

// Writes `content` durably as dir/name (replacing a file of that name).
std::filesystem::path write_small(const std::filesystem::path& dir, const std::string& name,
                                  std::string_view content);

// Removes what a killed process left half written: temporary files of
// processes that no longer run.
void clean_temp_files(const std::filesystem::path& dir);

// The files of `dir` whose names end in `suffix` and do not begin with ".",
// sorted.
std::vector<std::filesystem::path> listed(const std::filesystem::path& dir, std::string_view suffix);

}  // namespace orvane::outbox::detail
