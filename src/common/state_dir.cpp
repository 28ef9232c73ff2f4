#include "orvane/state_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace orvane::state {
namespace {

std::mutex& dir_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::optional<std::filesystem::path>& chosen_dir() {
    static std::optional<std::filesystem::path> dir;
    return dir;
}

std::filesystem::path home_dir() {
    if (const auto home = environment("HOME")) {
        return *home;
    }
    if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return entry->pw_dir;
    }
    return std::filesystem::current_path();
}

}  // namespace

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

std::filesystem::path default_state_dir(const std::string& program) {
    if (const auto xdg = environment("XDG_STATE_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) {
        return std::filesystem::path(*xdg) / program;
    }
    return home_dir() / ".local" / "state" / program;
}

}  // namespace orvane::state
