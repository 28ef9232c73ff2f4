#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// Paths and the UTF-8 texts that the agent passes around (folder and file
// names from the Kestrun server, names sent to the service). On Linux a path
// is its bytes; on Windows a path is UTF-16 and its plain string() is in the
// ANSI code page, which cannot hold every name, so these convert explicitly.
namespace orvane::utils {

inline std::filesystem::path path_from_utf8(std::string_view text) {
#ifdef _WIN32
    return std::filesystem::path(
        std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
#else
    return std::filesystem::path(text);
#endif
}

inline std::string utf8_of(const std::filesystem::path& path) {
#ifdef _WIN32
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
#else
    return path.string();
#endif
}

}  // namespace orvane::utils
