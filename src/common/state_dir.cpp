/*
 * Decides where the program keeps its state: a directory set in code wins, then ORVANE_STATE_DIR,
 * then a per-user default for the platform. The chosen directory is shared by the process and is
 * read and written under one mutex.
 */
#include "orvane/state_dir.h"

#ifdef _WIN32
#include <cwchar>
#else
#include <pwd.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <mutex>
#include <string_view>

namespace orvane::state {
namespace {

std::mutex& dir_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::optional<std::filesystem::path>& chosen_dir() {
    // Built on first use, so it can be called even while other static objects are being
    // initialised.
    static std::optional<std::filesystem::path> dir;
    return dir;
}

}  // namespace

// A variable that is set but empty counts as unset.
std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

void set_state_dir(std::filesystem::path dir) {
    const std::lock_guard lock(dir_mutex());
    chosen_dir() = std::move(dir);
}

std::filesystem::path state_dir() {
    {
        const std::lock_guard lock(dir_mutex());
        if (chosen_dir()) {
            return *chosen_dir();
        }
    }
    if (const auto dir = environment("ORVANE_STATE_DIR")) {
        return *dir;
    }
    return default_state_dir("orvane-accelerator");
}

#ifdef _WIN32
// Windows keeps a user's program state in the local application data folder.
std::optional<std::filesystem::path> xdg_state_home() {
    for (const wchar_t* name : {L"LOCALAPPDATA", L"USERPROFILE"}) {
        const wchar_t* value = ::_wgetenv(name);
        // A relative path would depend on the working directory, so it is passed over like an
        // empty one.
        if (value == nullptr || *value == L'\0' || !std::filesystem::path(value).is_absolute()) {
            continue;
        }
        // Only the profile folder needs the subfolders added; LOCALAPPDATA already names the final
        // place.
        return name == std::wstring_view(L"LOCALAPPDATA") ? std::filesystem::path(value)
                                                          : std::filesystem::path(value) / "AppData" / "Local";
    }
    return std::nullopt;
}
#else
std::optional<std::filesystem::path> xdg_state_home() {
    // A relative XDG_STATE_HOME is ignored and the search goes on with HOME.
    if (const auto xdg = environment("XDG_STATE_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) {
        return std::filesystem::path(*xdg);
    }
    if (const auto home = environment("HOME")) {
        return std::filesystem::path(*home) / ".local" / "state";
    }
    // Without HOME, the user database gives the home directory of the effective user.
    if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return std::filesystem::path(entry->pw_dir) / ".local" / "state";
    }
    return std::nullopt;
}
#endif

std::filesystem::path default_state_dir(const std::string& program) {
    // With HOME=/home/u and no XDG_STATE_HOME, program "x" gives /home/u/.local/state/x. The
    // working directory stands in when no home is found.
    return xdg_state_home().value_or(std::filesystem::current_path() / ".local" / "state") / program;
}

}  // namespace orvane::state
